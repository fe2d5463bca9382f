// A generated Thunderbird profile with one large folder, exported into PST side by side with an
// mbox export of the same mail file, of 20,000 and of 100,000 messages; then the folder's summary
// synchronisation, first and again with nothing changed. Prints the ratios of the times, on the
// clock and of the processors, beside their goals.
//
//   thunderbird_export_bench <work folder> [messages [pairs]]
//
// Without a count both sizes are run; each comparison is run in `pairs` alternated pairs (3 by
// default) and its median ratio printed with the least and greatest.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target thunderbird_export_bench
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "bench/ExportComparison.h"
#include "engine/thunderbird/TBAssetStore.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using export_comparison::Clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: thunderbird_export_bench <work folder> [messages [pairs]]\n");
    return 2;
  }
  InitializeGMime();
  const fs::path work = argv[1];
  const std::vector<uint64_t> counts =
      argc >= 3 ? std::vector<uint64_t>{std::stoull(argv[2])} : std::vector<uint64_t>{20000, 100000};
  const unsigned pairs = argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 3;
  fs::remove_all(work);
  std::vector<export_comparison::Ratio> ratios;
  for (const uint64_t count : counts) {
    ratios.emplace_back();
    if (!export_comparison::CompareProfileWithMbox(work, count, pairs, ratios.back())) return 1;
  }
  const bool met = export_comparison::PrintRatios(ratios);

  // The synchronisation of the last profile's folder.
  const fs::path profile = work / ("profile-" + std::to_string(counts.back()));
  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"", "", false, true);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return 1;
  const auto folder = boost::dynamic_pointer_cast<TBMorkFolder>(
      store->GetRootFolder()->GetSubFolder(L"Local Folders")->GetSubFolder(L"Inbox"));
  Clock::time_point start = Clock::now();
  folder->SyncMsf(nullptr);
  const double first = Seconds(start);
  start = Clock::now();
  folder->SyncMsf(nullptr);
  const double again = Seconds(start);
  std::printf("\nsynchronisation of %llu messages: first %.3f s, unchanged %.6f s, ratio %.4f (under 0.1 wanted)\n",
              static_cast<unsigned long long>(counts.back()), first, again, again / first);
  store->Close({}, {});
  fs::remove_all(work);
  return met && again < 0.1 * first ? 0 : 1;
}
