// The disk commit against the size of the file: the same small change (ten nodes rewritten) is
// committed into Unicode files of growing size. A commit writes the changed B-tree pages and
// blocks, the changed allocation map pages, the density list and the header, so its cost should
// follow what changed, not the size of the file.
//
// Each size is run with the commit's flushes reaching the disk (fsync) and with the flushes left
// out, which shows the commit's own work apart from the disk's.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target pst_commit_bench && build/release/bench/pst_commit_bench
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/allocation_map.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/node.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/PstFixture.h"

namespace {

using Db = pstcore::database_impl<unsigned long long>;

constexpr uint32_t kSmallNodes = 5000;
constexpr size_t kSmallSize = 300;
constexpr size_t kLargeSize = 1024 * 1024;
constexpr uint32_t kChangedPerCommit = 10;

pstcore::node_id Nid(uint32_t i) { return 0x24 + 32 * i; }

// Counts what reaches the file; with `sync` off, flushes are left out.
class CountingFile : public pstcore::file {
 public:
  CountingFile(const std::string& path, bool sync) : pstcore::file(path, false), sync_(sync) {}
  size_t write(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    ++writes;
    bytes += buffer.size();
    return pstcore::file::write(buffer, offset);
  }
  void flush() override {
    if (sync_) pstcore::file::flush();
  }
  uint64_t writes = 0;
  uint64_t bytes = 0;

 private:
  bool sync_;
};

boost::shared_ptr<Db> Open(const boost::shared_ptr<pstcore::file>& opened) {
  auto db = boost::dynamic_pointer_cast<Db>(pstcore::open_database(opened));
  if (!db) throw std::runtime_error("not a Unicode file");
  return db;
}

void Fill(pstcore::node_impl& n, size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  n.resize(size);
  n.write(bytes, 0);
}

// A Unicode file of `megabytes` 1 MB nodes besides 5000 small ones, made once per size.
const std::string& FileOf(int64_t megabytes) {
  static TempFolder folder;
  static std::map<int64_t, std::string> made;
  auto found = made.find(megabytes);
  if (found != made.end()) return found->second;
  pst_testing::PstFixture fixture(pst_testing::PstVariant::kUnicode);
  const std::string path = folder.Write("file-" + std::to_string(megabytes) + ".pst", pst_testing::Lined(fixture));
  auto db = Open(boost::make_shared<pstcore::file>(path, false));
  for (uint32_t i = 0; i < kSmallNodes; ++i) {
    const pstcore::node n = db->create_node(Nid(i));
    Fill(*n, kSmallSize, i);
    n->save();
  }
  for (uint32_t i = 0; i < megabytes; ++i) {
    const pstcore::node n = db->create_node(Nid(kSmallNodes + i));
    Fill(*n, kLargeSize, i);
    n->save();
    if (i % 64 == 63) db->commit(true);
  }
  db->commit(true);
  return made.emplace(megabytes, path).first->second;
}

void BM_CommitOfTenChangedNodes(benchmark::State& state) {
  const std::string& path = FileOf(state.range(0));
  const bool sync = state.range(1) != 0;
  auto file = boost::make_shared<CountingFile>(path, sync);
  auto db = Open(file);
  // The allocation map reads every map page once, on first use in a session.
  db->get_allocation_map()->ensure_valid();
  uint32_t round = 0;
  uint64_t writes = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t k = 0; k < kChangedPerCommit; ++k) {
      const pstcore::node n = db->lookup_node(Nid((round * kChangedPerCommit + k) * 491 % kSmallNodes));
      Fill(*n, kSmallSize, round * 100 + k);
      n->save();
    }
    ++round;
    const uint64_t writes_before = file->writes;
    const uint64_t bytes_before = file->bytes;
    state.ResumeTiming();
    db->commit(true);
    writes += file->writes - writes_before;
    bytes += file->bytes - bytes_before;
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024);
  state.counters["writes/commit"] = static_cast<double>(writes) / round;
  state.counters["KB/commit"] = static_cast<double>(bytes) / round / 1024;
}

BENCHMARK(BM_CommitOfTenChangedNodes)
    ->ArgNames({"MB", "fsync"})
    ->ArgsProduct({{16, 128, 1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
