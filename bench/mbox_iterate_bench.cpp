// Walking a large mbox file: a generated mailbox of about 1 GB (messages of 2 KB to 200 KB, some
// with quoted "From " lines, some with CR LF line ends) is cut into messages by the mbox folder's
// iterator, and the rate is reported in MB/s with the peak memory of the process, which stays at
// the size of the largest message however large the file is. A second, shorter pass also builds
// each message's asset (a GMime parse), which is what an export pays per message.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target mbox_iterate_bench && build/release/bench/mbox_iterate_bench [MB] [file]
#include <gmime/gmime.h>
#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/MBOXAssetFolder.h"

namespace {

using ZentrelMIMEEngineCommon::MBOXAssetFolder;
using ZentrelMIMEEngineCommon::MBOXAssetFolderIterator;

constexpr uint64_t kMB = 1024 * 1024;

// Writes messages until the file holds `bytes`; returns the number of messages.
uint64_t GenerateMailbox(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> lines(30, 3000);
  std::string message;
  uint64_t written = 0;
  uint64_t count = 0;
  while (written < bytes) {
    const bool crlf = count % 5 == 0;
    const char* eol = crlf ? "\r\n" : "\n";
    message = "From sender@example.com Mon Sep 12 15:04:05 2022";
    message += eol;
    message += "From: Sender <sender@example.com>";
    message += eol;
    message += "Subject: message " + std::to_string(count);
    message += eol;
    message += "Date: Mon, 12 Sep 2022 15:04:05 +0000";
    message += eol;
    message += eol;
    const int bodyLines = lines(random);
    for (int i = 0; i < bodyLines; ++i) {
      message +=
          i % 97 == 13 ? ">From the quoted line of a body" : "The quick brown fox jumps over the lazy dog, again.";
      message += eol;
    }
    message += eol;
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    written += message.size();
    ++count;
  }
  return count;
}

long PeakMemoryMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

struct Pass {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

// Walks the mailbox; with `parse`, builds each message's asset too, for at most `limit` bytes.
Pass Walk(const std::string& path, bool parse, uint64_t limit) {
  auto folder =
      boost::make_shared<MBOXAssetFolder>(path, L"", false, boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetStore>(),
                                          boost::weak_ptr<ZentrelMIMEEngineCommon::IAssetFolder>(), 0);
  folder->UpdateUnitCount();
  auto iterator = boost::dynamic_pointer_cast<MBOXAssetFolderIterator>(
      folder->GetAssetIterator(ZentrelMIMEEngineCommon::kIterateAll, nullptr, nullptr, nullptr));
  Pass pass;
  const auto start = std::chrono::steady_clock::now();
  for (iterator->Begin(); iterator->HasCurrent() && pass.bytes < limit; iterator->Increment()) {
    ++pass.messages;
    pass.bytes += iterator->CurrentMessage().size();
    if (parse && !iterator->GetCurrent()->GetAsset()) std::abort();
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return pass;
}

void Report(const char* what, const Pass& pass) {
  std::printf("%-34s %8llu messages %8.1f MB in %6.2f s: %8.1f MB/s, peak memory %ld MB\n", what,
              static_cast<unsigned long long>(pass.messages), static_cast<double>(pass.bytes) / kMB, pass.seconds,
              static_cast<double>(pass.bytes) / kMB / pass.seconds, PeakMemoryMB());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  InitializeGMime();
  TempFolder folder;
  const std::string path = argc > 2 ? argv[2] : folder.File("large.mbox");
  const uint64_t generated = GenerateMailbox(path, megabytes * kMB);
  std::printf("generated %llu messages, %llu MB; peak memory %ld MB\n", static_cast<unsigned long long>(generated),
              static_cast<unsigned long long>(megabytes), PeakMemoryMB());
  Report("cutting messages (file cached)", Walk(path, false, ~uint64_t{0}));
  Report("cutting and parsing (first 256 MB)", Walk(path, true, 256 * kMB));
  g_mime_shutdown();
  return 0;
}
