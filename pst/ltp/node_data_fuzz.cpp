// Fuzz target: heaps, property contexts and tables read from raw node bytes.
//
// The input is the data of one node, then, after each separator "\xFF\xFESN", the data of one of
// its subnodes: the i-th (from 0) has node id ((i + 1) << 5) | 0x1F, a large-value subnode. The
// node lives in a database made once per process and is never saved.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ltp/testing/ReadEverything.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"

namespace {

using pst_testing::Attempt;

constexpr std::string_view kSeparator = "\xFF\xFESN";
constexpr size_t kMaxSubnodes = 16;
constexpr pstcore::node_id kNodeId = 0x200024;  // an ordinary message node

// Saving subnodes queues their blocks in the database, which is never committed: a new database
// every so many inputs keeps the queue short.
constexpr int kInputsPerDatabase = 500;

boost::shared_ptr<pstcore::db_context> NewDatabase() {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("node_data_fuzz." + std::to_string(getpid()) + ".pst");
  pstcore::create_unicode_database(path.string(), pstcore::crypt_method_none);
  auto db = pstcore::open_database(path.wstring(), false);
  std::filesystem::remove(path);  // the open file stays readable
  return db;
}

const boost::shared_ptr<pstcore::db_context>& Database() {
  static boost::shared_ptr<pstcore::db_context> db;
  static int inputs = 0;
  if (!db || ++inputs % kInputsPerDatabase == 0) {
    db.reset();
    db = NewDatabase();
  }
  return db;
}

void Fill(const pstcore::node& n, std::string_view bytes) {
  n->resize(bytes.size());
  if (!bytes.empty()) n->write(std::vector<uint8_t>(bytes.begin(), bytes.end()), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const boost::shared_ptr<pstcore::db_context>& db = Database();
  const pstcore::node n = db->create_node(kNodeId);
  size_t end = input.find(kSeparator);
  Fill(n, input.substr(0, end));
  for (pstcore::node_id i = 1; end != std::string_view::npos && i <= kMaxSubnodes; ++i) {
    const size_t begin = end + kSeparator.size();
    end = input.find(kSeparator, begin);
    const pstcore::node subnode = n->create_subnode((i << 5) | 0x1F);
    Fill(subnode, input.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    n->save_subnode(subnode);
  }

  Attempt([&] {
    const boost::shared_ptr<pstcore::heap_impl> heap = pstcore::make_heap(n);
    Attempt([&] { heap->get_client_signature(); });
    Attempt([&] { heap->read_item(heap->get_root_id()); });
    uint64_t pages = 0;
    Attempt([&] { pages = heap->get_page_count(); });
    for (uint64_t page = 0; page < std::min<uint64_t>(pages, 8); ++page) {
      for (uint32_t index = 1; index <= 16; ++index) {
        Attempt([&] { heap->read_item(static_cast<pstcore::heap_id>((page << 16) | (index << 5))); });
      }
    }
  });
  Attempt([&] {
    pstcore::property_bag bag(n);
    pst_testing::ReadProperties(bag);
  });
  Attempt([&] { pst_testing::ReadTable(pstcore::open_table(n)); });
  return 0;
}
