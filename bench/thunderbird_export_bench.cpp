// A generated Thunderbird profile with one large folder, exported into PST side by side with an
// mbox export of the same mail file; then the folder's summary synchronisation, first and again
// with nothing changed. Prints both times and their ratios.
//
//   thunderbird_export_bench <work folder> [messages, 100000 by default]
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target thunderbird_export_bench
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/CommonLib/GMimeStartup.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyBytes = 1500;
constexpr size_t kAttachmentBytes = 4 * 1024;
constexpr char kRecorded[] = "/Users/old/Library/Thunderbird/Profiles/abcd.default";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The profile's Inbox: the mbox file and its summary, written message by message.
fs::path GenerateProfile(const fs::path& profile, uint64_t count) {
  const fs::path inbox = profile / "Mail" / "Local Folders" / "Inbox";
  fs::create_directories(inbox.parent_path());
  tb_testing::WriteFile(profile / "prefs.js",
                        tb_testing::PrefsText(kRecorded, {{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
  tb_testing::WriteFile(profile / "folderCache.json",
                        tb_testing::FolderCacheJson(
                            {{std::string(kRecorded) + "/Mail/Local Folders/Inbox.msf", "Inbox", "", 0, 0x1000}}));
  std::ofstream mbox(inbox, std::ios::binary);
  std::ofstream summary(inbox.string() + ".msf", std::ios::binary);
  summary << tb_testing::SummaryText({}).substr(0, tb_testing::SummaryText({}).size() - 2);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string entry =
        "From - Mon Sep 12 15:04:05 2022\n" + generated_mail::MessageText(i, kBodyBytes, kAttachmentBytes) + "\n";
    mbox << entry;
    tb_testing::TestMessage row;
    row.key = static_cast<uint32_t>(i + 1);
    row.sender = "Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) + "@example.com>";
    row.subject = generated_mail::Subject(i);
    row.messageId = std::to_string(i) + "@generated.example.com";
    row.date = 1662987845;
    row.offset = offset;
    row.size = static_cast<uint32_t>(entry.size());
    const std::string text = tb_testing::SummaryText({row});
    // Only the row line of the one-row summary.
    const size_t start = text.find("\n  [") + 1;
    summary << text.substr(start, text.rfind("}\n") - start);
    offset += entry.size();
  }
  summary << "}\n";
  return inbox;
}

std::vector<boost::shared_ptr<IAssetFolder>> AllFolders(const boost::shared_ptr<IAssetFolder>& root) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  std::vector<boost::shared_ptr<IAssetFolder>> pending{root};
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    for (const auto& child : folder->GetSubFolders()) {
      folders.push_back(child);
      pending.push_back(child);
    }
  }
  return folders;
}

// Opens the store, exports every folder into `output`; the seconds taken, or -1 on failure.
double Export(const boost::shared_ptr<AssetStoreBase>& store, const fs::path& output, int64_t& written) {
  const Clock::time_point start = Clock::now();
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return -1;
  PSTExportRequest request;
  request.chosenFolder = output.string();
  fs::create_directories(output);
  request.folders = AllFolders(store->GetRootFolder());
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  store->Close({}, {});
  written = result.outcome.processedCount;
  return result.outcome.code == kOperationSucceeded ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: thunderbird_export_bench <work folder> [messages]\n");
    return 2;
  }
  InitializeGMime();
  const fs::path work = argv[1];
  const uint64_t count = argc == 3 ? std::stoull(argv[2]) : 100000;
  fs::remove_all(work);
  const fs::path profile = work / "profile";
  const fs::path inbox = GenerateProfile(profile, count);
  std::printf("profile: %llu messages, mail file %.1f MB, summary %.1f MB\n", static_cast<unsigned long long>(count),
              static_cast<double>(fs::file_size(inbox)) / 1048576.0,
              static_cast<double>(fs::file_size(inbox.string() + ".msf")) / 1048576.0);

  int64_t mboxWritten = 0;
  const double mboxSeconds =
      Export(boost::make_shared<MBOXAssetStore>(inbox.string(), L"MBOX Files", "", kStoreMBOXFiles), work / "out-mbox",
             mboxWritten);
  int64_t tbWritten = 0;
  const double tbSeconds =
      Export(boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true),
             work / "out-thunderbird", tbWritten);
  std::printf("mbox export: %lld messages in %.2f s\n", static_cast<long long>(mboxWritten), mboxSeconds);
  std::printf("Thunderbird export: %lld messages in %.2f s\n", static_cast<long long>(tbWritten), tbSeconds);
  std::printf("Thunderbird / mbox: %.2f (at most 1.30 wanted)\n", tbSeconds / mboxSeconds);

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
  std::printf("synchronisation: first %.3f s, unchanged %.6f s, ratio %.4f (under 0.1 wanted)\n", first, again,
              again / first);
  const bool ok = mboxSeconds > 0 && tbSeconds > 0 && tbWritten == mboxWritten && tbSeconds <= 1.3 * mboxSeconds &&
                  again < 0.1 * first;
  return ok ? 0 : 1;
}
