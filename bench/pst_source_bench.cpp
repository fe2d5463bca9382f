// A PST file read as a source, side by side with readpst: a generated mailbox is exported into a
// PST file (in a child process, so that it leaves no trace in this process's memory), then every
// item of that file is read through the PST source store twice: once taking its subject,
// recipients, bodies and attachment bytes, once writing it out as an mbox entry (one mbox file
// per folder, as readpst writes them); and `readpst -j 0` writes the same file out. Prints the
// time of each and the ratios, and the peak memory of the reads beyond what the process held
// before them.
//
//   pst_source_bench <work folder> [messages]      (20000 messages by default)
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target pst_source_bench
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "bench/BenchSupport.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTAssets.h"
#include "pst/ndb/exceptions.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using bench_support::Clock;
using bench_support::Collect;
using bench_support::PeakMemoryMB;
using bench_support::Seconds;

using bench_support::kAttachmentBytes;
using bench_support::kBodyBytes;

struct ReadCounts {
  uint64_t items = 0;
  uint64_t mail = 0;
  uint64_t recipients = 0;
  uint64_t bytesWritten = 0;
  uint64_t failures = 0;
};

// Every byte of a value, read through its stream.
uint64_t ReadValue(pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!object.prop_exists(tag)) return 0;
  return object.get_value_variable(tag).size();
}

// The bytes of the message's bodies and attachments.
uint64_t ReadBodiesAndAttachments(pstcore::message& message) {
  pstcore::property_bag& bag = message.get_property_bag();
  uint64_t bytes = ReadValue(bag, 0x1000001F) + ReadValue(bag, 0x10130102) + ReadValue(bag, 0x10090102);
  try {
    if (message.get_attachment_table()->size() == 0) return bytes;
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return bytes;
  }
  for (auto it = message.attachment_begin(), end = message.attachment_end(); !(it == end); ++it) {
    pstcore::attachment attachment = *it;
    bytes += ReadValue(attachment.get_property_bag(), pstcore::tag_attach_data_binary);
  }
  return bytes;
}

// Reads every item of every folder through the source store: with `out`, each mail is written as
// an mbox entry there; without, its bodies and attachment bytes are read.
ReadCounts ReadThroughTheStore(const fs::path& pst, const fs::path& out) {
  ReadCounts counts;
  const auto store = boost::make_shared<PSTAssetStore>(pst.string(), L"", nullptr, 0, kInMemoryStateDatabase);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return counts;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  Collect(store->GetRootFolder(), folders);
  int folderNumber = 0;
  for (const auto& folder : folders) {
    std::ofstream mbox;
    if (!out.empty()) mbox.open(out / (std::to_string(++folderNumber) + ".mbox"), std::ios::binary);
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      ++counts.items;
      const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(iterator->GetCurrent()->GetAsset());
      if (!mail) continue;
      ++counts.mail;
      mail->GetSubject();
      counts.recipients += mail->GetAddresses({kAddressTo, kAddressCc, kAddressBcc}).size();
      if (out.empty()) {
        const auto pstMail = boost::dynamic_pointer_cast<PSTEmailAsset>(mail);
        const auto lock = boost::unique_lock<boost::recursive_mutex>(*store->GetReadLock());
        counts.bytesWritten += ReadBodiesAndAttachments(*pstMail->GetPSTMessage());
      } else if (mail->WriteMBOXEntry(mbox, nullptr, nullptr) != kOperationSucceeded) {
        ++counts.failures;
      }
    }
    if (!out.empty()) counts.bytesWritten += static_cast<uint64_t>(mbox.tellp());
  }
  store->Close({}, {});
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: pst_source_bench <work folder> [messages]\n");
    return 2;
  }
  InitializeGMime();
  const fs::path work = fs::absolute(argv[1]);
  const uint64_t messages = argc == 3 ? std::stoull(argv[2]) : 20000;
  fs::create_directories(work);
  const fs::path pst = work / ("generated-" + std::to_string(messages) + ".pst");
  if (!fs::exists(pst)) {
    const Clock::time_point start = Clock::now();
    if (!bench_support::GenerateMailPST(work, pst, messages)) {
      std::fprintf(stderr, "could not generate %s\n", pst.c_str());
      return 1;
    }
    std::printf("generated %s (%.1f MB) in %.1f s\n", pst.c_str(), fs::file_size(pst) / 1048576.0, Seconds(start));
  }
  bench_support::Warm(pst);

  const long before = PeakMemoryMB();
  const Clock::time_point readStart = Clock::now();
  const ReadCounts read = ReadThroughTheStore(pst, fs::path());
  const double readSeconds = Seconds(readStart);
  std::printf(
      "source store, read: %llu items (%llu mail, %llu recipients), %.1f MB of bodies and attachments in %.2f s: "
      "%.0f items/s\n",
      static_cast<unsigned long long>(read.items), static_cast<unsigned long long>(read.mail),
      static_cast<unsigned long long>(read.recipients), read.bytesWritten / 1048576.0, readSeconds,
      read.items / readSeconds);

  const fs::path ours = work / "ours";
  fs::remove_all(ours);
  fs::create_directories(ours);
  const Clock::time_point writeStart = Clock::now();
  const ReadCounts written = ReadThroughTheStore(pst, ours);
  const double writeSeconds = Seconds(writeStart);
  std::printf("source store, written as mbox: %llu items (%llu failed), %.1f MB of mbox text in %.2f s: %.0f items/s\n",
              static_cast<unsigned long long>(written.items), static_cast<unsigned long long>(written.failures),
              written.bytesWritten / 1048576.0, writeSeconds, written.items / writeSeconds);
  std::printf("peak memory of both: %ld MB beyond the %ld MB held before\n", PeakMemoryMB() - before, before);

  if (std::system("command -v readpst >/dev/null 2>&1") != 0) {
    std::printf("readpst is not installed: no comparison\n");
    return 0;
  }
  const fs::path theirs = work / "readpst";
  fs::remove_all(theirs);
  fs::create_directories(theirs);
  const Clock::time_point readpstStart = Clock::now();
  const int status = std::system(("readpst -j 0 -q -o '" + theirs.string() + "' '" + pst.string() + "'").c_str());
  const double readpstSeconds = Seconds(readpstStart);
  uint64_t readpstBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    if (entry.is_regular_file()) readpstBytes += entry.file_size();
  }
  std::printf("readpst -j 0: %.1f MB written in %.2f s (exit %d)\n", readpstBytes / 1048576.0, readpstSeconds, status);
  std::printf("source store / readpst: read %.2f, written as mbox %.2f\n", readSeconds / readpstSeconds,
              writeSeconds / readpstSeconds);
  return 0;
}
