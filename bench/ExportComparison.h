// What the export benchmarks share to compare two ways of doing the same work: the wall and
// processor time of a step, runs of two steps alternated in pairs with the ratio of each pair, a
// table of those ratios beside their goals, and the generated Thunderbird profile they export.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/applemail/testing/GeneratedEmlx.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace export_comparison {

using Clock = std::chrono::steady_clock;

// The processor time of the whole process, every thread of it, and of the processes it started and
// waited for, in seconds.
inline double ProcessSeconds() {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return total;
}

// What one step took: on the clock, and of the processors (the sum over the process's threads,
// which on a busy machine says more about the work done than the clock).
struct Times {
  double wall = 0;
  double processor = 0;
};

// Runs `step` and measures it; false (the times unset) when the step answers false.
inline bool Measure(const std::function<bool()>& step, Times& times) {
  const Clock::time_point start = Clock::now();
  const double processorStart = ProcessSeconds();
  if (!step()) return false;
  times.wall = std::chrono::duration<double>(Clock::now() - start).count();
  times.processor = ProcessSeconds() - processorStart;
  return true;
}

// One line of the table: step A against step B on the same input, `pairs` of runs alternated, the
// ratio A / B taken pair by pair, so that the machine's drift during the runs moves both sides of a
// ratio alike.
struct Ratio {
  std::string what;  // "A / B"
  uint64_t messages = 0;
  double goal = 0;          // the wall ratio wanted, at most
  std::string goalNote;     // said beside the goal
  std::vector<Times> a, b;  // per pair
};

// Measures `a` and `b` in `pairs` alternated pairs into `ratio`, calling `after` (unmeasured) after
// each run; false when a step fails. Each step runs once unmeasured first: the first run of a line
// comes right after its input was written and other lines' runs, and is slower than the rest. The
// pairs then take turns at which side runs first (A B, B A, A B, ...), so that whatever the order
// costs falls on both sides alike.
inline bool RunPairs(
    Ratio& ratio, unsigned pairs, const std::function<bool()>& a, const std::function<bool()>& b,
    const std::function<void()>& after = [] {}) {
  const auto failed = [&ratio] {
    std::fprintf(stderr, "%s, %llu messages: a run failed\n", ratio.what.c_str(),
                 static_cast<unsigned long long>(ratio.messages));
    return false;
  };
  const bool warmedA = a();
  after();
  const bool warmedB = warmedA && b();
  after();
  if (!warmedA || !warmedB) return failed();
  for (unsigned pair = 0; pair < pairs; ++pair) {
    Times timesA, timesB;
    const bool aFirst = pair % 2 == 0;
    const bool ranFirst = Measure(aFirst ? a : b, aFirst ? timesA : timesB);
    after();
    const bool ranSecond = ranFirst && Measure(aFirst ? b : a, aFirst ? timesB : timesA);
    after();
    if (!ranFirst || !ranSecond) return failed();
    ratio.a.push_back(timesA);
    ratio.b.push_back(timesB);
  }
  return true;
}

// The median of `values` (the mean of the middle two of an even count), their least and greatest.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

// Prints the ratios side by side: for each, the median wall and processor ratio of its pairs with
// their least and greatest, the goal, and the median times of the two sides. Answers whether every
// median wall ratio meets its goal.
inline bool PrintRatios(const std::vector<Ratio>& ratios) {
  std::printf("\n%-48s %9s  %-22s %-22s %s\n", "ratio (alternated pairs)", "messages", "wall: median (min-max)",
              "processor: the same", "goal (wall ratio)");
  bool met = true;
  for (const Ratio& ratio : ratios) {
    std::vector<double> wall, processor;
    for (size_t i = 0; i < ratio.a.size(); ++i) {
      wall.push_back(ratio.a[i].wall / ratio.b[i].wall);
      processor.push_back(ratio.a[i].processor / ratio.b[i].processor);
    }
    const Spread w = SpreadOf(wall);
    const Spread p = SpreadOf(processor);
    const bool meets = !wall.empty() && w.median <= ratio.goal;
    met = met && meets;
    char wallText[64], processorText[64];
    std::snprintf(wallText, sizeof(wallText), "%.2f (%.2f-%.2f)", w.median, w.min, w.max);
    std::snprintf(processorText, sizeof(processorText), "%.2f (%.2f-%.2f)", p.median, p.min, p.max);
    std::printf("%-48s %9llu  %-22s %-22s <= %.2f %s%s\n", ratio.what.c_str(),
                static_cast<unsigned long long>(ratio.messages), wallText, processorText, ratio.goal,
                meets ? "met" : "NOT MET", ratio.goalNote.empty() ? "" : ("; " + ratio.goalNote).c_str());
  }
  std::printf("\n%-48s %9s  %-22s %s\n", "the two sides (medians)", "messages", "A: wall, processor",
              "B: wall, processor");
  for (const Ratio& ratio : ratios) {
    std::vector<double> aw, ap, bw, bp;
    for (size_t i = 0; i < ratio.a.size(); ++i) {
      aw.push_back(ratio.a[i].wall);
      ap.push_back(ratio.a[i].processor);
      bw.push_back(ratio.b[i].wall);
      bp.push_back(ratio.b[i].processor);
    }
    char aText[64];
    std::snprintf(aText, sizeof(aText), "%.2f s, %.2f s", SpreadOf(aw).median, SpreadOf(ap).median);
    std::printf("%-48s %9llu  %-22s %.2f s, %.2f s\n", ratio.what.c_str(),
                static_cast<unsigned long long>(ratio.messages), aText, SpreadOf(bw).median, SpreadOf(bp).median);
  }
  return met;
}

// Every folder below `root`.
inline std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>> AllFolders(
    const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& root) {
  std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>> folders;
  std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>> pending{root};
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

// Opens the store and exports every folder of it into `output` as the window would; false unless
// the export succeeds with `expected` messages written.
inline bool ExportStore(const boost::shared_ptr<ZentrelMIMEEngineCommon::AssetStoreBase>& store,
                        const std::filesystem::path& output, int64_t expected) {
  using namespace ZentrelMIMEEngineCommon;
  if (!store || store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return false;
  PSTExportRequest request;
  request.chosenFolder = output.string();
  std::filesystem::create_directories(output);
  request.folders = AllFolders(store->GetRootFolder());
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  store->Close({}, {});
  if (result.outcome.processedCount != expected) {
    std::fprintf(stderr, "%lld of %lld messages written\n", static_cast<long long>(result.outcome.processedCount),
                 static_cast<long long>(expected));
  }
  return result.outcome.code == kOperationSucceeded && result.outcome.processedCount == expected;
}

// The generated profile's messages: bodies of this many bytes, every fourth message with an
// attachment of this many; the goal of its export against an mbox export of its mail file.
inline constexpr size_t kProfileBodyBytes = 1500;
inline constexpr size_t kProfileAttachmentBytes = 4 * 1024;
inline constexpr double kThunderbirdGoal = 1.3;
inline constexpr char kRecordedProfile[] = "/Users/old/Library/Thunderbird/Profiles/abcd.default";

// A profile whose one folder, Local Folders' Inbox, holds `count` generated messages: the mbox
// file and its summary, written message by message. Answers the Inbox mail file.
inline std::filesystem::path GenerateProfile(const std::filesystem::path& profile, uint64_t count) {
  const std::filesystem::path inbox = profile / "Mail" / "Local Folders" / "Inbox";
  std::filesystem::create_directories(inbox.parent_path());
  tb_testing::WriteFile(
      profile / "prefs.js",
      tb_testing::PrefsText(kRecordedProfile, {{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
  tb_testing::WriteFile(profile / "folderCache.json",
                        tb_testing::FolderCacheJson({{std::string(kRecordedProfile) + "/Mail/Local Folders/Inbox.msf",
                                                      "Inbox", "", 0, 0x1000}}));
  std::ofstream mbox(inbox, std::ios::binary);
  std::ofstream summary(inbox.string() + ".msf", std::ios::binary);
  const std::string empty = tb_testing::SummaryText({});
  summary << empty.substr(0, empty.size() - 2);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string entry = "From - Mon Sep 12 15:04:05 2022\n" +
                              generated_mail::MessageText(i, kProfileBodyBytes, kProfileAttachmentBytes) + "\n";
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

// The shapes of a generated source of many folders: side by side in one folder, or each inside the
// one before.
enum class FolderShape { kSideBySide, kNested };

// Writes files below a folder through an open descriptor of it, so that a chain of nested folders
// may go deeper than a path can be long.
class FolderWriter {
 public:
  // Opens `folder`, made when missing (with its parents).
  explicit FolderWriter(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "opening " + folder.string());
  }
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;
  ~FolderWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(const std::string& name, const std::string& bytes) const {
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating " + name);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "writing " + name);
      }
      done += static_cast<size_t>(wrote);
    }
    ::close(fd);
  }

  // Makes the folder `name` in this one and moves into it.
  void Enter(const std::string& name) {
    if (::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "making " + name);
    const int inner = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inner < 0) throw std::system_error(errno, std::generic_category(), "opening " + name);
    ::close(fd_);
    fd_ = inner;
  }

 private:
  int fd_ = -1;
};

// The name of generated folder `i`: F00000, F00001, ...
inline std::string GeneratedFolderName(uint64_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "F%05llu", static_cast<unsigned long long>(i));
  return name;
}

// The kinds of source a many-folder source is generated as.
enum class ManyFoldersKind { kMbox, kEml, kThunderbird, kAppleMail };

// Writes `folders` folders of `perFolder` generated messages each (the messages numbered on from
// folder to folder, so that the same messages as one folder are generated message 0 on), shaped
// as `shape`:
//   mbox: <path>/F00000.mbox, F00001.mbox ...; nested, mail files without extension each with
//         its ".sbd" folder holding the next: <path>/F00000, <path>/F00000.sbd/F00001 ...
//   EML:  <path>/F00000/message0.eml ...; nested, <path>/F00000/F00001/...
//   Thunderbird: a profile (as GenerateProfile) whose Local Folders hold F00000, F00001 ... (a
//         mail file and its summary each), listed in its folder cache as Thunderbird lists them;
//         nested through ".sbd" folders (without a cache, whose keys would grow with the depth:
//         the scan of the profile finds them).
//   Apple Mail: a Mail folder of the first layout, <path>/Mailboxes/F00000.mbox/Messages/1.emlx ...;
//         nested, each mailbox inside the one before: <path>/Mailboxes/F00000.mbox/F00001.mbox/...
// Answers the folder that holds the folders: the mbox or EML path, the profile's Local Folders, or
// the Mail folder's Mailboxes.
inline std::filesystem::path GenerateManyFolders(ManyFoldersKind kind, const std::filesystem::path& path,
                                                 uint64_t folders, uint64_t perFolder, FolderShape shape,
                                                 size_t bodyBytes, size_t attachmentBytes) {
  namespace fs = std::filesystem;
  fs::path top = path;
  if (kind == ManyFoldersKind::kThunderbird) {
    top = path / "Mail" / "Local Folders";
    tb_testing::WriteFile(
        path / "prefs.js",
        tb_testing::PrefsText(kRecordedProfile, {{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
  }
  if (kind == ManyFoldersKind::kAppleMail) top = path / "Mailboxes";
  FolderWriter writer(top);
  std::vector<tb_testing::CacheEntry> cached;
  uint64_t message = 0;
  for (uint64_t f = 0; f < folders; ++f) {
    const std::string name = GeneratedFolderName(f);
    if (kind == ManyFoldersKind::kThunderbird && shape == FolderShape::kSideBySide) {
      constexpr uint32_t kMailFolderFlag = 0x4;
      cached.push_back({std::string(kRecordedProfile) + "/Mail/Local Folders/" + name + ".msf", name, "", 0,
                        kMailFolderFlag});
    }
    std::string mail;
    std::vector<tb_testing::TestMessage> rows;
    for (uint64_t m = 0; m < perFolder; ++m, ++message) {
      if (kind == ManyFoldersKind::kAppleMail) {
        if (m == 0) {
          writer.Enter(name + ".mbox");
          writer.Enter("Messages");
        }
        writer.Write(std::to_string(message + 1) + ".emlx",
                     generated_mail::EmlxText(message, bodyBytes, attachmentBytes));
        continue;
      }
      const std::string text = generated_mail::MessageText(message, bodyBytes, attachmentBytes);
      if (kind == ManyFoldersKind::kEml) {
        if (m == 0) writer.Enter(name);
        writer.Write("message" + std::to_string(message) + ".eml", text);
        continue;
      }
      const std::string entry = (kind == ManyFoldersKind::kMbox ? "From sender@example.com Mon Sep 12 15:04:05 2022\n"
                                                                : "From - Mon Sep 12 15:04:05 2022\n") +
                                text + "\n";
      if (kind == ManyFoldersKind::kThunderbird) {
        tb_testing::TestMessage row;
        row.key = static_cast<uint32_t>(m + 1);
        row.sender =
            "Sender " + std::to_string(message % 97) + " <sender" + std::to_string(message % 97) + "@example.com>";
        row.subject = generated_mail::Subject(message);
        row.messageId = std::to_string(message) + "@generated.example.com";
        row.date = 1662987845;
        row.offset = mail.size();
        row.size = static_cast<uint32_t>(entry.size());
        rows.push_back(row);
      }
      mail += entry;
    }
    if (kind == ManyFoldersKind::kAppleMail) {
      // An empty mailbox still is one; the next goes beside it or inside it.
      if (perFolder == 0) {
        writer.Enter(name + ".mbox");
        writer.Enter("Messages");
      }
      writer.Enter("..");
      if (shape == FolderShape::kSideBySide) writer.Enter("..");
      continue;
    }
    if (kind == ManyFoldersKind::kEml) {
      // An empty folder still is one; the next folder goes beside it or inside it.
      if (perFolder == 0) writer.Enter(name);
      if (shape == FolderShape::kSideBySide) writer.Enter("..");
      continue;
    }
    const bool extension = kind == ManyFoldersKind::kMbox && shape == FolderShape::kSideBySide;
    writer.Write(extension ? name + ".mbox" : name, mail);
    if (kind == ManyFoldersKind::kThunderbird) writer.Write(name + ".msf", tb_testing::SummaryText(rows));
    if (shape == FolderShape::kNested) writer.Enter(name + ".sbd");
  }
  if (!cached.empty()) tb_testing::WriteFile(path / "folderCache.json", tb_testing::FolderCacheJson(cached));
  return top;
}

// A profile of `count` messages generated in `work`, exported as a profile and its mail file as an
// mbox file, in `pairs` alternated pairs, into `ratio`; false when an export fails. The profile
// stays in `work` / "profile-<count>".
inline bool CompareProfileWithMbox(const std::filesystem::path& work, uint64_t count, unsigned pairs, Ratio& ratio) {
  using namespace ZentrelMIMEEngineCommon;
  namespace fs = std::filesystem;
  const fs::path profile = work / ("profile-" + std::to_string(count));
  fs::remove_all(profile);
  const fs::path inbox = GenerateProfile(profile, count);
  std::printf("profile: %llu messages, mail file %.1f MB, summary %.1f MB\n", static_cast<unsigned long long>(count),
              static_cast<double>(fs::file_size(inbox)) / 1048576.0,
              static_cast<double>(fs::file_size(inbox.string() + ".msf")) / 1048576.0);
  ratio.what = "Thunderbird profile / the same mbox file";
  ratio.messages = count;
  ratio.goal = kThunderbirdGoal;
  const auto expected = static_cast<int64_t>(count);
  return RunPairs(
      ratio, pairs,
      [&] {
        return ExportStore(boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true),
                           work / "out-thunderbird", expected);
      },
      [&] {
        return ExportStore(boost::make_shared<MBOXAssetStore>(inbox.string(), L"MBOX Files", "", kStoreMBOXFiles),
                           work / "out-mbox", expected);
      },
      [&] {
        fs::remove_all(work / "out-thunderbird");
        fs::remove_all(work / "out-mbox");
      });
}

}  // namespace export_comparison
