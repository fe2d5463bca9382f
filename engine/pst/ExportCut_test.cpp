// An export cut off between any two writes of its PST file, as a killed process leaves it: every
// write of an export of several small folders and of a folder of large messages is cut in turn.
// Each cut file follows the PST format to the letter as its last commit left it, or lies in a
// commit's or a growth's own map writes, which its header marks as such (fAMapValid 0) and the
// next writer restores; it holds exactly the messages the log last says were saved, or those of
// the commit then in flight, never a part of one; it loses no more than the save bounds allow; and
// every item and folder the log tells of at the cut is in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/pst/testing/OutputMessages.h"
#include "pst/messaging/message.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/testing/ReplayableFile.h"
#include "pst/testing/PstChecker.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using pst_testing::ReplayableFile;

constexpr size_t kBody = 600;
constexpr size_t kSmallAttachment = 3000;
constexpr size_t kLargeAttachment = 120 * 1024;
constexpr uint64_t kLargeMessages[] = {12, 16, 20};
// Small folders share a commit; a large message alone passes the bound.
constexpr uint64_t kCutSaveBytes = 60 * 1024;

// Counts the items the export took up: it shows the name of each as it begins writing it.
class ItemsTakenUp : public RecordingProgress {
 public:
  void PostMessage(const std::wstring& message) override {
    if (message.find(L"Subject : ") != std::wstring::npos) ++taken;
  }
  std::atomic<uint64_t> taken{0};
};

// How far the export had come at a write: the log file's size, and the items taken up.
struct Mark {
  uint64_t logSize = 0;
  uint64_t taken = 0;
};

// The output file of the export at hand, as it was opened, and every write made to it, each marked
// with its place in `marks`.
struct Recording {
  std::string logPath;
  std::vector<uint8_t> opened;
  boost::shared_ptr<ReplayableFile> file;
  const ItemsTakenUp* items = nullptr;
  std::vector<Mark> marks;
};

// The export's own store, with the bytes bound of its saves (the time bound far away, so that the
// commits fall where the bytes put them) and its file recorded.
class RecordedStore : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  void GroupSaves() { SetSaveBounds(kCutSaveBytes, std::chrono::hours(24)); }
  static inline Recording* recording = nullptr;

 protected:
  boost::shared_ptr<pstcore::db_context> OpenDatabase(const std::string& path, bool readOnly) override {
    if (readOnly || recording == nullptr || recording->file) return PSTAssetStore::OpenDatabase(path, readOnly);
    recording->logPath = (fs::path(path).parent_path() / ZTFileSystem::kDetailedLogName).string();
    const std::string bytes = TempFolder::ReadFile(path);
    recording->opened.assign(bytes.begin(), bytes.end());
    // Each write keeps how far the log and the export had come when it was made (the marker is
    // asked under the file's lock, one write at a time).
    recording->file = boost::make_shared<ReplayableFile>(path, [r = recording] {
      std::error_code error;
      const uintmax_t size = fs::file_size(r->logPath, error);
      r->marks.push_back({error ? uint64_t{0} : static_cast<uint64_t>(size), r->items->taken.load()});
      return static_cast<uint64_t>(r->marks.size() - 1);
    });
    return pstcore::open_database(recording->file);
  }
};

// What the log says within its first `size` bytes: the items it lists as taken up, in order, the
// count of the last save it reports (0 before any), the folders it says were saved, each with the
// items it counts processed in it, and whether a line about an item or a folder comes after the
// last save it reports.
struct LogState {
  std::vector<std::string> listed;
  uint64_t saved = 0;
  bool anySaved = false;
  std::vector<std::string> savedAs;
  std::map<std::string, uint64_t> processed;
  bool toldAfterLastSave = false;
};

const std::string kSavedLine = "Saved to disk: ";

LogState ReadLog(const std::string& log, uint64_t size) {
  LogState state;
  std::string ended;
  const std::string text = log.substr(0, static_cast<size_t>(std::min<uint64_t>(size, log.size())));
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    // A line the cut left without its end is not there yet.
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const auto startsWith = [&line](const std::string& start) { return line.rfind(start, 0) == 0; };
    if (startsWith("Subject : ") || startsWith("Saved As: ") || startsWith("End processing Folder: ") ||
        startsWith("Processed Item Count: ")) {
      state.toldAfterLastSave = true;
    }
    // An item's lines name its subject.
    if (startsWith("Subject : ")) state.listed.push_back(line.substr(10));
    // A folder is named by its path, ended by its name and then counted.
    if (startsWith("Saved As: ")) state.savedAs.push_back(line.substr(line.rfind('/') + 1));
    if (startsWith("End processing Folder: ")) ended = line.substr(23);
    if (startsWith("Processed Item Count: ")) state.processed[ended] = std::stoull(line.substr(22));
    if (startsWith(kSavedLine)) {
      state.toldAfterLastSave = false;
      const size_t holds = line.find(" holds the ");
      EXPECT_NE(holds, std::string::npos) << line;
      if (holds == std::string::npos) continue;
      state.saved = std::stoull(line.substr(holds + 11));
      state.anySaved = true;
    }
  }
  return state;
}

// The subjects of every message of a PST file, and the number of them in each folder, by name.
struct FileHolds {
  std::multiset<std::string> subjects;
  std::map<std::string, uint64_t> byFolder;
};

FileHolds HeldIn(const std::string& path) {
  FileHolds holds;
  const auto store = boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, kInMemoryStateDatabase);
  EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {})) << path;
  if (store->GetRootFolder()) {
    output_messages::VisitMessages(
        store->GetRootFolder(),
        [&](const boost::shared_ptr<IAssetFolder>& folder, const std::wstring&, pstcore::message& m) {
          holds.subjects.insert(ZentrelStringUtilities::WStringToUTF8(
              pstcore::const_property_object::read_prop_wstring(m.get_property_bag(), pstcore::tag_subject)));
          ++holds.byFolder[ZentrelStringUtilities::WStringToUTF8(folder->GetName())];
        });
  }
  store->Close({}, {});
  return holds;
}

// The size of the source message of `subject` ("Message N"), as the export counts it.
uint64_t SizeOf(const std::string& subject) {
  const uint64_t index = std::stoull(subject.substr(8));
  return generated_mail::MessageText(index, kBody, index >= 12 ? kLargeAttachment : kSmallAttachment).size();
}

// fAMapValid and ibFileEof of a Unicode header.
constexpr size_t kAMapValidAt = 248;
constexpr size_t kFileEofAt = 184;

uint64_t FileLength(int fd) {
  struct stat status {};
  EXPECT_EQ(0, ::fstat(fd, &status));
  return static_cast<uint64_t>(status.st_size);
}

class ExportCutTest : public testing::Test {
 protected:
  // Three folders of four small messages each, then one of three large ones (12, 16 and 20, which
  // have attachments).
  fs::path Source() {
    const fs::path folder = temp.Path() / "mbox";
    fs::create_directories(folder);
    for (uint64_t f = 0; f < 3; ++f)
      generated_mail::WriteMbox(folder / ("Small" + std::to_string(f) + ".mbox"), 4 * f, 4, kBody, kSmallAttachment);
    std::ofstream large(folder / "Small3Large.mbox", std::ios::binary);
    for (const uint64_t i : kLargeMessages)
      large << "From sender@example.com Mon Sep 12 15:04:05 2022\n"
            << generated_mail::MessageText(i, kBody, kLargeAttachment) << "\n";
    return folder;
  }

  const TestDeadline deadline{std::chrono::seconds(110)};
  TempFolder temp;
};

TEST_F(ExportCutTest, EveryWriteOfAnExportLeavesTheLastCommitToTheLetterAndALogThatTellsIt) {
  const auto source = boost::make_shared<MBOXAssetStore>(Source().string(), L"MBOX Files", "", kStoreMBOXFiles);
  ASSERT_EQ(kOperationSucceeded, source->Open({}, {}, {}, {}, false, 0, {}, {}));
  PSTExportRequest request;
  request.chosenFolder = temp.Path().string();
  for (const auto& folder : source->GetRootFolder()->GetSubFolders()) request.folders.push_back(folder);
  ASSERT_EQ(4u, request.folders.size());
  const auto items = boost::make_shared<ItemsTakenUp>();
  Recording recording;
  recording.items = items.get();
  RecordedStore::recording = &recording;
  const PSTExportResult result = RunPSTExport(request, items, nullptr, MakePSTOutputProvider<RecordedStore>);
  RecordedStore::recording = nullptr;
  ASSERT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  ASSERT_EQ(15, result.outcome.processedCount);
  ASSERT_TRUE(recording.file);
  const std::vector<ReplayableFile::Write> writes = recording.file->Writes();
  recording.file.reset();
  const std::string log = TempFolder::ReadFile(recording.logPath);
  const LogState whole = ReadLog(log, log.size());
  ASSERT_EQ(15u, whole.listed.size());
  ASSERT_TRUE(whole.anySaved);
  EXPECT_EQ(15u, whole.saved) << "the last save holds every item";
  // The saves the log reports, in order: a cut file holds what one of them saved.
  std::vector<uint64_t> saves{0};
  for (size_t at = log.find(kSavedLine); at != std::string::npos; at = log.find(kSavedLine, at + 1))
    saves.push_back(ReadLog(log, log.find("\r\n", at) + 2).saved);
  EXPECT_GE(saves.size(), 5u) << "the small folders wait under the bound, each large message is saved:\n"
                              << testing::PrintToString(saves);

  const std::string cut = temp.File("cut.pst");
  const std::string restored = temp.File("restored.pst");
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(recording.opened.data()),
              static_cast<std::streamsize>(recording.opened.size()));
  }
  const int fd = ::open(cut.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t flagged = 0;
  // The header's flag as the last write of it left it, and the growths outside a commit: a header
  // naming an end the file does not have yet (a commit grows the file first and names the end
  // with its new trees).
  bool headerFlagged = recording.opened.size() > kAMapValidAt && recording.opened[kAMapValidAt] == 0;
  size_t growthsOutsideACommit = 0;
  for (size_t k = 0; k <= writes.size(); ++k) {
    // The file with the writes before write k: the log may have come as far as it had at write k.
    if (k > 0) {
      const ReplayableFile::Write& w = writes[k - 1];
      const uint64_t length = FileLength(fd);
      ReplayableFile::ApplyWrite(fd, w);
      if (!w.cuts && w.zeros == 0 && w.offset == 0 && w.bytes.size() > kAMapValidAt) {
        headerFlagged = w.bytes[kAMapValidAt] == 0;
        uint64_t end = 0;
        for (size_t b = 0; b < 8; ++b) end |= uint64_t{w.bytes[kFileEofAt + b]} << (8 * b);
        if (end > length) ++growthsOutsideACommit;
      }
      // The length changes only while the header flags the maps.
      if (FileLength(fd) != length) ASSERT_TRUE(headerFlagged) << "write " << k << " makes the file " << FileLength(fd);
    }
    SCOPED_TRACE(testing::Message() << "cut before write " << k << " of " << writes.size());
    const Mark mark = k < writes.size() ? recording.marks.at(writes[k].mark) : Mark{log.size(), items->taken.load()};
    const LogState logged = ReadLog(log, mark.logSize);
    std::string file = cut;
    const std::vector<std::string> faults = pst_testing::CheckPstFile(cut);
    if (!faults.empty()) {
      // Only in a commit's or a growth's own writes to the maps, which the header flags; the next
      // writer rebuilds the maps and the file then follows the format.
      ++flagged;
      const std::string header = TempFolder::ReadFile(cut).substr(0, 568);
      ASSERT_EQ(0, header[kAMapValidAt]) << faults.front();
      fs::copy_file(cut, restored, fs::copy_options::overwrite_existing);
      pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(restored), false)->commit(true);
      const std::vector<std::string> left = pst_testing::CheckPstFile(restored);
      ASSERT_TRUE(left.empty()) << left.front();
      file = restored;
    }
    const FileHolds holds = HeldIn(file);
    const std::multiset<std::string>& held = holds.subjects;
    // Whole messages, the first ones the log lists, as one of the saves it reports left them.
    const std::multiset<std::string> first(whole.listed.begin(), whole.listed.begin() + held.size());
    ASSERT_EQ(first, held);
    ASSERT_NE(std::find(saves.begin(), saves.end(), held.size()), saves.end()) << held.size();
    // The log claims no more than the file holds; it lags by the save in flight at most.
    ASSERT_LE(logged.saved, held.size());
    const auto next = std::upper_bound(saves.begin(), saves.end(), logged.saved);
    ASSERT_TRUE(held.size() == logged.saved || (next != saves.end() && held.size() == *next))
        << "the log says " << logged.saved << ", the file holds " << held.size();
    // Every item and folder the log tells of is in the file, as the log counts it, and nothing of
    // them comes after the last save the log reports.
    ASSERT_LE(logged.listed.size(), held.size()) << "the log names items the file does not hold";
    ASSERT_FALSE(logged.toldAfterLastSave) << "the log tells of an item or a folder after its last save";
    for (const std::string& folder : logged.savedAs) {
      ASSERT_EQ(1u, logged.processed.count(folder)) << folder;
      EXPECT_EQ(logged.processed.at(folder), holds.byFolder.count(folder) ? holds.byFolder.at(folder) : 0) << folder;
    }
    // What a cut loses: the item in flight, the one whose save may be running, and before them less
    // than the bound lets wait for the next save, within a folder as between folders.
    ASSERT_GE(mark.taken, held.size());
    uint64_t waiting = 0;
    for (size_t i = held.size(); i + 2 < mark.taken; ++i) waiting += SizeOf(whole.listed.at(i));
    ASSERT_LT(waiting, kCutSaveBytes) << mark.taken - held.size() << " items lost";
  }
  ::close(fd);
  // The flagged cuts are few: those of the commits' maps, not of the data, nor of a growth.
  EXPECT_EQ(0u, growthsOutsideACommit);
  EXPECT_LT(flagged * 5, writes.size()) << flagged << " of " << writes.size();
  EXPECT_GT(writes.size(), 100u);
  // The finished file gives back its room: it ends with a range in use.
  const fs::path finished = result.pstFiles.at(0).path;
  EXPECT_EQ(pstcore::open_database(finished.wstring(), true)->used_size(), fs::file_size(finished));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
