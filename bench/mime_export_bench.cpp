// The way back, side by side with the way in: a generated mailbox is exported into a PST file as
// the application runs it, then every message of that PST file is written out as MIME text by the
// PST-to-MIME converter. Prints the time and rate of both and their ratio; the conversion back is
// meant to be at least as fast as the export.
//
//   mime_export_bench <work folder> [messages]      (10000 messages by default)
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target mime_export_bench
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/StringConversion.h"
#include "bench/BenchSupport.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using bench_support::Clock;
using bench_support::Collect;
using bench_support::Seconds;

using bench_support::kAttachmentBytes;
using bench_support::kBodyBytes;

struct Converted {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t failures = 0;
};

// Converts every message of the folder and of the folders below it.
void ConvertFolder(const boost::shared_ptr<pstcore::folder>& folder, bool unicode, Converted& converted) {
  try {
    for (auto it = pstcore::message_begin(*folder), end = pstcore::message_end(*folder); !(it == end); ++it) {
      PSTMessageToMIMEConverter converter(false, false, unicode, 1252);
      std::ostringstream out;
      if (!(converter.Convert(out, *it, {}, {}) == kOperationSucceeded)) ++converted.failures;
      ++converted.messages;
      converted.bytes += out.str().size();
    }
  } catch (const pstcore::key_not_found<unsigned int>&) {
    // A folder without a contents table holds no messages.
  }
  for (const auto& child : pstcore::get_subfolders(folder)) ConvertFolder(child, unicode, converted);
}

int Run(const fs::path& work, uint64_t count) {
  fs::create_directories(work);
  const fs::path source = work / "source";
  fs::create_directories(source);
  generated_mail::WriteMbox(source / "Inbox.mbox", 0, count, kBodyBytes, kAttachmentBytes);

  const Clock::time_point exportStart = Clock::now();
  auto store = boost::make_shared<MBOXAssetStore>(source.string(), L"MBOX Files", "", kStoreMBOXFiles);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) {
    std::fprintf(stderr, "cannot open %s\n", source.c_str());
    return 1;
  }
  PSTExportRequest request;
  request.chosenFolder = (work / "output").string();
  fs::create_directories(request.chosenFolder);
  Collect(store->GetRootFolder(), request.folders);
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  store->Close({}, {});
  const double exportSeconds = Seconds(exportStart);
  if (result.outcome.code != kOperationSucceeded) {
    std::fprintf(stderr, "export ended with %u\n", result.outcome.code);
    return 1;
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(result.exportFolder)) {
    if (entry.path().extension() == ".pst") files.push_back(entry.path());
  }
  const Clock::time_point convertStart = Clock::now();
  Converted converted;
  for (const fs::path& file : files) {
    const std::string path = file.string();
    pstcore::pst pst(pstcore::open_database(std::wstring(path.begin(), path.end()), true));
    const bool unicode = pst.get_db()->get_format_version() > 19;
    ConvertFolder(pstcore::open_root_folder(pst), unicode, converted);
  }
  const double convertSeconds = Seconds(convertStart);

  const auto exported = static_cast<double>(result.outcome.processedCount);
  std::printf("export into PST: %.0f messages in %.2f s: %.0f messages/s\n", exported, exportSeconds,
              exported / exportSeconds);
  std::printf("PST to MIME:     %llu messages (%.1f MB of MIME text, %llu not clean) in %.2f s: %.0f messages/s\n",
              static_cast<unsigned long long>(converted.messages), static_cast<double>(converted.bytes) / 1048576.0,
              static_cast<unsigned long long>(converted.failures), convertSeconds,
              static_cast<double>(converted.messages) / convertSeconds);
  std::printf("PST to MIME time / export time: %.2f\n", convertSeconds / exportSeconds);
  return converted.messages == static_cast<uint64_t>(result.outcome.processedCount) && converted.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeGMime();
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: mime_export_bench <work folder> [messages]\n");
    return 2;
  }
  return Run(argv[1], argc == 3 ? std::stoull(argv[2]) : 10000);
}
