// Messages shaped to make the conversion's work grow faster than their bytes, each exported alone
// from an mbox file into a PST file as the application runs it. Prints, for each, the bytes of the
// message, the seconds of the export and the bytes of the PST file written.
//
//   hostile_input_bench <work folder> [case [scale]]
//
// The cases (all by default): uuencode (an attachment of lines that hold only their count "M",
// 1,000,000 of them), attributes (an HTML body whose one tag has 100,000 distinct attributes),
// end-tags (an HTML body of "</body" 1,000,000 times, never closed), labels (100,000 distinct
// X-Gmail-Labels). `scale` multiplies the counts (1; 0.1 for a quick look).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/CommonLib/GMimeStartup.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using bench_support::Clock;
using bench_support::Seconds;

struct Case {
  const char* name;
  uint64_t count;
  // Writes the message (headers and body, without its envelope line) of `count` repeats.
  std::function<void(std::ostream&, uint64_t)> write;
};

void Headers(std::ostream& out, const char* subject) {
  out << "From: Sender <sender@example.com>\nTo: receiver@example.com\nSubject: " << subject
      << "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\nMessage-ID: <" << subject << "@example.com>\nMIME-Version: 1.0\n";
}

const Case kCases[] = {
    {"uuencode", 1000000,
     [](std::ostream& out, uint64_t count) {
       Headers(out, "uuencode");
       out << "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee the file.\n"
              "--b\nContent-Type: application/octet-stream; name=\"a.bin\"\nContent-Transfer-Encoding: "
              "x-uuencode\nContent-Disposition: attachment; filename=\"a.bin\"\n\nbegin 644 a.bin\n";
       for (uint64_t i = 0; i < count; ++i) out << "M\n";
       out << "`\nend\n--b--\n";
     }},
    {"attributes", 100000,
     [](std::ostream& out, uint64_t count) {
       Headers(out, "attributes");
       out << "Content-Type: text/html; charset=utf-8\n\n<html><body><p>Before<span";
       for (uint64_t i = 0; i < count; ++i) out << " a" << i;
       out << ">inside</span> after</p></body></html>\n";
     }},
    {"end-tags", 1000000,
     [](std::ostream& out, uint64_t count) {
       Headers(out, "end-tags");
       out << "Content-Type: text/html; charset=utf-8\n\n<html><body><p>Before</p>";
       for (uint64_t i = 0; i < count; ++i) out << "</body";
       out << "\n";
     }},
    {"labels", 100000,
     [](std::ostream& out, uint64_t count) {
       Headers(out, "labels");
       out << "X-Gmail-Labels: ";
       for (uint64_t i = 0; i < count; ++i) out << (i == 0 ? "" : ",") << "L" << i;
       out << "\nContent-Type: text/plain\n\nA message with many labels.\n";
     }},
};

// Writes the case's mbox into `work`, exports it and prints the figures; false when the export
// did not succeed.
bool RunCase(const Case& c, const fs::path& work, double scale) {
  const fs::path mbox = work / c.name;
  fs::remove_all(mbox);
  fs::create_directories(mbox);
  const fs::path file = mbox / "Inbox.mbox";
  {
    std::ofstream out(file, std::ios::binary);
    out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
    c.write(out, static_cast<uint64_t>(static_cast<double>(c.count) * scale));
    out << "\n";
  }
  const auto store = boost::make_shared<MBOXAssetStore>(mbox.string(), L"MBOX Files", "", kStoreMBOXFiles);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return false;
  PSTExportRequest request;
  request.chosenFolder = (work / "export").string();
  fs::create_directories(request.chosenFolder);
  bench_support::Collect(store->GetRootFolder(), request.folders);
  const Clock::time_point start = Clock::now();
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  const double seconds = Seconds(start);
  store->Close({}, {});
  const uint64_t pstBytes = result.pstFiles.empty() ? 0 : result.pstFiles.front().bytes;
  std::printf("%-10s  message %10llu bytes  export %8.2f s  PST %11llu bytes  (outcome %u)\n", c.name,
              static_cast<unsigned long long>(fs::file_size(file)), seconds, static_cast<unsigned long long>(pstBytes),
              static_cast<unsigned>(result.outcome.code));
  std::fflush(stdout);
  fs::remove_all(mbox);
  if (!result.exportFolder.empty()) fs::remove_all(result.exportFolder);
  return result.outcome.code == kOperationSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: hostile_input_bench <work folder> [case [scale]]\n");
    return 2;
  }
  InitializeGMime();
  const fs::path work = argv[1];
  const char* only = argc >= 3 && std::strcmp(argv[2], "all") != 0 ? argv[2] : nullptr;
  const double scale = argc == 4 ? std::stod(argv[3]) : 1.0;
  bool ok = true;
  for (const Case& c : kCases) {
    if (only == nullptr || std::strcmp(only, c.name) == 0) ok = RunCase(c, work, scale) && ok;
  }
  fs::remove_all(work / "export");
  return ok ? 0 : 1;
}
