// What the benchmarks share: clock and memory readings, the folders of a store, a file read into
// the page cache, and a generated mailbox exported into a PST file in a child process (so that it
// leaves no trace in the measuring process's memory).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/framework/IAssetFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"

namespace bench_support {

using Clock = std::chrono::steady_clock;

// The generated mailboxes': the bytes of a body, and of the attachment of every fourth message.
inline constexpr size_t kBodyBytes = 3000;
inline constexpr size_t kAttachmentBytes = 30 * 1024;

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline long PeakMemoryMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Every folder below `folder`, depth first.
inline void Collect(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& folder,
                    std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

// Reads the whole file once, so that the readers compared find it in the page cache.
inline void Warm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
  }
}

// Runs `make` in a child process; true when it returned true there.
template <class Make>
bool InChild(Make make) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(make() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a generated mailbox of `messages` and exports it into the PST file `pst`, in a child
// process; `work` holds what is made on the way.
inline bool GenerateMailPST(const std::filesystem::path& work, const std::filesystem::path& pst, uint64_t messages) {
  using namespace ZentrelMIMEEngineCommon;
  return InChild([&] {
    const std::filesystem::path mbox = work / "mbox";
    std::filesystem::create_directories(mbox);
    generated_mail::WriteMbox(mbox / "Inbox.mbox", 0, messages, kBodyBytes, kAttachmentBytes);
    const auto store = boost::make_shared<MBOXAssetStore>(mbox.string(), L"MBOX Files", "", kStoreMBOXFiles);
    if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return false;
    PSTExportRequest request;
    request.chosenFolder = (work / "export").string();
    std::filesystem::create_directories(request.chosenFolder);
    Collect(store->GetRootFolder(), request.folders);
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    store->Close({}, {});
    if (result.pstFiles.empty()) return false;
    std::filesystem::rename(result.pstFiles.front().path, pst);
    std::filesystem::remove_all(mbox);
    std::filesystem::remove_all(result.exportFolder);
    return result.outcome.code == kOperationSucceeded;
  });
}

}  // namespace bench_support
