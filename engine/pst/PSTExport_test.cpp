// Whole exports of generated mbox files and .eml trees into PST files, read back by this
// project's reader and, when they are installed, by readpst and pffexport run as black boxes.
#include "engine/pst/PSTExport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/MBOXAssetFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/ParsedEmailAsset.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/ExportVerdict.h"
#include "engine/pst/testing/FullDiskStore.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr size_t kBody = 600;
constexpr size_t kAttachment = 3000;

// What a reader finds in one output folder: message subject -> attachment bytes (empty without).
using FolderMessages = std::map<std::string, std::vector<uint8_t>>;
// Output folder path below the file's root -> its messages.
using FileContent = std::map<std::wstring, FolderMessages>;

void ReadFolder(const boost::shared_ptr<IAssetFolder>& folder, const std::wstring& path, FileContent& content,
                int& duplicates) {
  for (const auto& child : folder->GetSubFolders()) {
    const std::wstring childPath = path + L"/" + child->GetName();
    const auto pstFolder = boost::dynamic_pointer_cast<PSTAssetFolder>(child);
    if (pstFolder && pstFolder->GetPSTFolder()) {
      pstcore::table& contents = pstcore::ContentsTableLazy(*pstFolder->GetPSTFolder());
      const auto& db = pstFolder->GetPSTFolder()->get_db();
      for (uint64_t row = 0; row < contents->size(); ++row) {
        const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), nullptr);
        const std::string subject = ZentrelStringUtilities::WStringToUTF8(
            pstcore::const_property_object::read_prop_wstring(m->get_property_bag(), pstcore::tag_subject));
        std::vector<uint8_t> bytes;
        if (m->get_property_bag().prop_exists(pstcore::tag_has_attachments) &&
            m->get_property_bag().get_value_1(pstcore::tag_has_attachments) != 0) {
          for (auto it = m->attachment_begin(); it != m->attachment_end(); ++it) {
            pstcore::attachment attached = *it;
            if (attached.get_property_bag().prop_exists(pstcore::tag_attach_data_binary)) {
              bytes = attached.get_property_bag().get_value_variable(pstcore::tag_attach_data_binary);
            }
          }
        }
        if (!content[childPath].emplace(subject, bytes).second) ++duplicates;
      }
      EXPECT_EQ(contents->size(),
                pstFolder->GetPSTFolder()->get_property_bag().get_value_4(pstcore::tag_content_count));
    }
    ReadFolder(child, childPath, content, duplicates);
  }
}

// Every message of every output file, merged; the files must not share a message.
FileContent ReadOutput(const std::vector<fs::path>& files) {
  FileContent content;
  int duplicates = 0;
  for (const fs::path& file : files) {
    const auto store = boost::make_shared<PSTAssetStore>(file.string(), L"", nullptr, 0, kInMemoryStateDatabase);
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {})) << file;
    if (store->GetRootFolder()) ReadFolder(store->GetRootFolder(), L"", content, duplicates);
    store->Close({}, {});
  }
  EXPECT_EQ(0, duplicates);
  for (auto it = content.begin(); it != content.end();) it = it->second.empty() ? content.erase(it) : std::next(it);
  return content;
}

// The messages first .. first + count - 1 as a reader should find them.
FolderMessages Expected(uint64_t first, uint64_t count) {
  FolderMessages messages;
  for (uint64_t i = first; i < first + count; ++i) {
    std::vector<uint8_t> bytes;
    if (generated_mail::HasAttachment(i)) {
      const auto made = generated_mail::AttachmentBytes(i, kAttachment);
      bytes.assign(made.begin(), made.end());
    }
    messages[generated_mail::Subject(i)] = bytes;
  }
  return messages;
}

// The folders of a source below its root, depth first, as the user would tick them.
void Collect(const boost::shared_ptr<IAssetFolder>& folder, std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

std::vector<fs::path> PSTFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".pst") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
  });
  return files;
}

std::set<std::string> SubjectsOf(uint64_t first, uint64_t count) {
  std::set<std::string> subjects;
  for (uint64_t i = first; i < first + count; ++i) subjects.insert(generated_mail::Subject(i));
  return subjects;
}

// The text after the first line that begins with `name`, blanks and tabs skipped, to the line end.
std::string HeaderValue(const std::string& text, const std::string& name) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, name.size(), name) == 0) {
      size_t from = at + name.size();
      while (from < end && (text[from] == ' ' || text[from] == '\t')) ++from;
      size_t to = end;
      while (to > from && (text[to - 1] == '\r' || text[to - 1] == ' ')) --to;
      return text.substr(from, to - from);
    }
    at = end + 1;
  }
  return "";
}

using external_tool::OnPath;

// Folder name -> subjects found in it.
using Found = std::map<std::string, std::set<std::string>>;

// What readpst (run with -j 0) finds in `file`, its messages written as .eml files below `out`.
Found ReadpstSubjects(const std::string& file, const fs::path& out) {
  fs::create_directories(out);
  std::string log;
  EXPECT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-e", "-o", out.string(), file}, log)) << log;
  Found found;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().extension() != ".eml") continue;
    found[entry.path().parent_path().filename().string()].insert(
        HeaderValue(TempFolder::ReadFile(entry.path()), "Subject: "));
  }
  return found;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The room a test disk has for one export file: the new file and a few dozen small messages.
constexpr uint64_t kFullDiskBytes = 600 * 1024;

class PSTExportTest : public testing::Test {
 protected:
  boost::shared_ptr<IAssetStore> OpenMbox(const fs::path& path) {
    auto store = boost::make_shared<MBOXAssetStore>(path.string(), L"MBOX Files", "", kStoreMBOXFiles);
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    return store;
  }

  PSTExportResult Export(const boost::shared_ptr<IAssetStore>& store, uint64_t maxFileBytes = 0,
                         const boost::shared_ptr<RecordingProgress>& progress = nullptr) {
    PSTExportRequest request;
    request.chosenFolder = (temp.Path() / "chosen").string();
    fs::create_directories(request.chosenFolder);
    Collect(store->GetRootFolder(), request.folders);
    request.maxFileBytes = maxFileBytes;
    return RunPSTExport(request, progress, progress);
  }

  // A folder of two mbox files: Inbox with messages 0 to 9, Work with 10 to 16.
  fs::path MboxFolder() {
    const fs::path folder = temp.Path() / "mbox";
    fs::create_directories(folder);
    generated_mail::WriteMbox(folder / "Inbox.mbox", 0, 10, kBody, kAttachment);
    generated_mail::WriteMbox(folder / "Work.mbox", 10, 7, kBody, kAttachment);
    return folder;
  }

  // The export hands items between threads (ReadAhead): a fault there leaves it waiting for good.
  const TestDeadline deadline{std::chrono::seconds(40)};
  TempFolder temp;
};

TEST_F(PSTExportTest, AFolderOfMboxFilesBecomesOneFileWithItsLog) {
  const PSTExportResult result = Export(OpenMbox(MboxFolder()));
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(17, result.outcome.processedCount);
  EXPECT_EQ((temp.Path() / "chosen" / "Exported PST Files").string(), result.exportFolder);
  EXPECT_THAT(PSTFiles(result.exportFolder), ElementsAre(fs::path(result.exportFolder) / "mbox Export.pst"));
  const std::string log = TempFolder::ReadFile(result.logPath);
  EXPECT_EQ(0u, log.find("\xEF\xBB\xBF"));
  EXPECT_THAT(log, HasSubstr("Saved As: "));
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport),
              HasSubstr("Operation completed successfully.\r\n\r\nTotal number of items processed: 17\r\n"));
  // The file as it was read again after the export: its size and the messages it holds.
  const std::string file = (fs::path(result.exportFolder) / "mbox Export.pst").string();
  EXPECT_TRUE(pst_testing::FollowsPstFormat(file));
  ASSERT_EQ(1u, result.pstFiles.size());
  EXPECT_EQ(file, result.pstFiles[0].path);
  EXPECT_EQ(fs::file_size(file), result.pstFiles[0].bytes);
  EXPECT_EQ(17, result.pstFiles[0].messages);
  const std::string fileLine = "PST file: " + file + " - 17 messages, " +
                               Utilities::FileSizeText(static_cast<double>(fs::file_size(file))) + "\r\n";
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport), HasSubstr(fileLine));
  EXPECT_THAT(log, HasSubstr(fileLine));
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport), Not(HasSubstr("The PST files hold")));

  const FileContent content = ReadOutput(PSTFiles(result.exportFolder));
  ASSERT_EQ(2u, content.size());
  EXPECT_EQ(Expected(0, 10), content.at(L"/Inbox"));
  EXPECT_EQ(Expected(10, 7), content.at(L"/Work"));

  // A second export into the same chosen folder gets a folder of its own.
  EXPECT_EQ((temp.Path() / "chosen" / "Exported PST Files (1)").string(), Export(OpenMbox(MboxFolder())).exportFolder);
}

// The tree pages in memory under `page`, itself included.
size_t LoadedPages(const pstcore::nbt_page& page) {
  if (page.get_level() == 0) return 1;
  const auto& nonleaf =
      dynamic_cast<const pstcore::bt_nonleaf_page<pstcore::node_id, pstcore::NBTLEAFENTRY_INFO>&>(page);
  size_t loaded = 1;
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) loaded += LoadedPages(*child);
  }
  return loaded;
}

// The closing count of a file of many folders holds only the tree pages of the last few hundred.
TEST_F(PSTExportTest, CountingAFileOfManyFoldersLetsGoOfTheTreePagesItRead) {
  const std::string path = (temp.Path() / "many.pst").string();
  const auto store = boost::make_shared<PSTAssetStore>(path, L"Export", nullptr, 0, kInMemoryStateDatabase);
  ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, true, 0, {}, {}));
  constexpr int kFolders = 1200;
  for (int i = 0; i < kFolders; ++i) {
    boost::shared_ptr<IAssetFolderMutable> out;
    ASSERT_EQ(kOperationSucceeded, store->GetRootFolderMutable()->CreateSubFolder(
                                       L"F" + std::to_wstring(i), kFolderMail, "", nullptr, nullptr, out));
  }
  ASSERT_EQ(kOperationSucceeded, store->Close({}, {}));

  const auto db = pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true);
  EXPECT_EQ(0, CountMessagesIn(db));
  // Every folder has four nodes, some twenty to a leaf page: the whole tree is some 250 pages.
  EXPECT_LT(LoadedPages(*db->read_nbt_root()), 120u);
}

// The threads of this process.
size_t ThreadCount() {
  const fs::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Notes how many threads the process has each time an item is counted.
class ThreadsAtEachItem : public RecordingProgress {
 public:
  void Advance(int64_t units) override {
    RecordingProgress::Advance(units);
    counts.push_back(ThreadCount());
  }
  std::vector<size_t> counts;
};

// A copy of a PST file of a few messages is written on the export's own thread, with no read-ahead
// thread beside it; an mbox export of as many starts them with its first walk.
TEST_F(PSTExportTest, ACopyOfAFewPSTItemsIsWrittenWithNoThreadBesideTheExport) {
  // A sanitizer's runtime starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  const std::string path = (temp.Path() / "source.pst").string();
  {
    source_pst::SourcePSTWriter w(path);
    w.Folder(L"Mail", kFolderMail);
    for (int i = 0; i < 30; ++i) w.Message(L"Mail", L"IPM.Note", L"Message " + std::to_wstring(i));
    w.Finish();
  }
  const size_t before = ThreadCount();
  {
    const auto store = source_pst::OpenSource(path);
    ASSERT_TRUE(store);
    const auto progress = boost::make_shared<ThreadsAtEachItem>();
    EXPECT_EQ(kOperationSucceeded, Export(store, 0, progress).outcome.code);
    EXPECT_EQ(30u, progress->counts.size());
    EXPECT_THAT(progress->counts, testing::Each(before));
    store->Close({}, {});
  }
  const auto progress = boost::make_shared<ThreadsAtEachItem>();
  EXPECT_EQ(kOperationSucceeded, Export(OpenMbox(MboxFolder()), 0, progress).outcome.code);
  EXPECT_EQ(17u, progress->counts.size());
  EXPECT_THAT(progress->counts, testing::Each(testing::Gt(before)));
}

TEST_F(PSTExportTest, AnEmlTreeKeepsItsFolderPaths) {
  const fs::path source = temp.Path() / "eml";
  generated_mail::WriteEmlFolder(source / "Inbox", 0, 6, kBody, kAttachment);
  generated_mail::WriteEmlFolder(source / "Archive" / "2020", 6, 5, kBody, kAttachment);
  auto store = boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));

  const PSTExportResult result = Export(store);
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(11, result.outcome.processedCount);
  for (const fs::path& file : PSTFiles(result.exportFolder)) EXPECT_TRUE(pst_testing::FollowsPstFormat(file.string()));
  const FileContent content = ReadOutput(PSTFiles(result.exportFolder));
  ASSERT_EQ(2u, content.size());
  EXPECT_EQ(Expected(0, 6), content.at(L"/Inbox"));
  EXPECT_EQ(Expected(6, 5), content.at(L"/Archive/2020"));
  EXPECT_THAT(PSTFiles(result.exportFolder), ElementsAre(fs::path(result.exportFolder) / "EML Export.pst"));
}

TEST_F(PSTExportTest, ASmallLimitSpreadsTheItemsOverNumberedFilesWithoutLossOrRepeat) {
  // Every new file is already past one byte, so each item fills a file of its own.
  const PSTExportResult result = Export(OpenMbox(MboxFolder()), 1);
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(17, result.outcome.processedCount);
  const auto files = PSTFiles(result.exportFolder);
  ASSERT_EQ(17u, files.size());
  EXPECT_EQ("mbox Export (1).pst", files[1].filename().string());
  EXPECT_EQ("mbox Export (16).pst", files[16].filename().string());
  // Every file is listed in the order it was begun, with the one message it holds.
  ASSERT_EQ(17u, result.pstFiles.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].string(), result.pstFiles[i].path);
    EXPECT_EQ(1, result.pstFiles[i].messages) << files[i];
    EXPECT_EQ(fs::file_size(files[i]), result.pstFiles[i].bytes);
    EXPECT_TRUE(pst_testing::FollowsPstFormat(files[i].string()));
  }
  const FileContent content = ReadOutput(files);
  EXPECT_EQ(Expected(0, 10), content.at(L"/Inbox"));
  EXPECT_EQ(Expected(10, 7), content.at(L"/Work"));
}

// Before an item is written, a file that holds a message already and that the item would take past
// the limit is left for the next one; an item larger than the limit alone goes into a file of its
// own, and the report says so.
TEST_F(PSTExportTest, NoFileGoesPastTheLimitButOneThatHoldsALargerItemAlone) {
  constexpr uint64_t kLimit = 1024 * 1024;
  const fs::path folder = temp.Path() / "large";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "Inbox.mbox", std::ios::binary);
    // Messages 0, 4 and 8 carry attachments of 600 KB, 600 KB and 1.5 MB; message 1 none.
    for (const auto& [index, bytes] :
         std::vector<std::pair<uint64_t, uint64_t>>{{0, 600 * 1024}, {4, 600 * 1024}, {8, 1536 * 1024}, {1, 0}}) {
      out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
      generated_mail::WriteMessageText(out, index, kBody, bytes);
      out << "\n";
    }
  }
  const PSTExportResult result = Export(OpenMbox(folder), kLimit);
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << brief;
  EXPECT_EQ(4, result.outcome.processedCount);
  ASSERT_EQ(4u, result.pstFiles.size()) << brief;
  for (size_t i = 0; i < result.pstFiles.size(); ++i) {
    EXPECT_EQ(1, result.pstFiles[i].messages) << result.pstFiles[i].path;
    // Only the file of the larger item is past the limit.
    EXPECT_EQ(i == 2, result.pstFiles[i].bytes > kLimit) << result.pstFiles[i].path;
  }
  const std::string line = "PST file: " + result.pstFiles[2].path + " is larger than the maximum PST file size of " +
                           Utilities::FileSizeText(static_cast<double>(kLimit)) +
                           ": it holds one item larger than that alone.";
  EXPECT_THAT(brief, HasSubstr(line));
  EXPECT_THAT(TempFolder::ReadFile(result.logPath), HasSubstr(line));
  EXPECT_EQ(1u, CountOf(brief, "is larger than the maximum PST file size"));
}

// What was written into a file since its last save counts before the next item, as much as what is
// on the disk already: items that together pass the limit long before the file is saved spread
// over files that each stay within it, each file but the last holding as many as fit.
TEST_F(PSTExportTest, ItemsWrittenSinceTheLastSaveCountTowardsTheLimit) {
  constexpr uint64_t kLimit = 1024 * 1024;
  constexpr uint64_t kItems = 12;
  const fs::path folder = temp.Path() / "near";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "Inbox.mbox", std::ios::binary);
    for (uint64_t index = 0; index < kItems; ++index) {
      out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
      generated_mail::WriteMessageText(out, index, kBody, 150 * 1024);
      out << "\n";
    }
  }
  const PSTExportResult result = Export(OpenMbox(folder), kLimit);
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << brief;
  EXPECT_EQ(static_cast<int64_t>(kItems), result.outcome.processedCount);
  ASSERT_GE(result.pstFiles.size(), 2u) << brief;
  int64_t messages = 0;
  for (size_t i = 0; i < result.pstFiles.size(); ++i) {
    EXPECT_LE(result.pstFiles[i].bytes, kLimit) << result.pstFiles[i].path;
    if (i + 1 < result.pstFiles.size()) EXPECT_GE(result.pstFiles[i].messages, 2) << result.pstFiles[i].path;
    messages += result.pstFiles[i].messages;
  }
  EXPECT_EQ(static_cast<int64_t>(kItems), messages);
  EXPECT_EQ(0u, CountOf(brief, "is larger than the maximum PST file size")) << brief;
}

// Cancels once the given number of items has been written.
class CancelAfter : public RecordingProgress {
 public:
  explicit CancelAfter(int items) : left_(items) {}
  void Advance(int64_t units) override {
    RecordingProgress::Advance(units);
    if (--left_ == 0) Cancel();
  }

 private:
  int left_;
};

TEST_F(PSTExportTest, ACancelledExportLeavesWhatWasWrittenReadable) {
  const auto progress = boost::make_shared<CancelAfter>(4);
  const PSTExportResult result = Export(OpenMbox(MboxFolder()), 0, progress);
  EXPECT_EQ(kOperationAborted, result.outcome.code);
  EXPECT_EQ(4, result.outcome.processedCount);
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport), HasSubstr("Operation canceled by user."));
  const FileContent content = ReadOutput(PSTFiles(result.exportFolder));
  EXPECT_EQ(Expected(0, 4), content.at(L"/Inbox"));
  EXPECT_EQ(0u, content.count(L"/Work"));
}

// Asks for the stop in the middle of the writing of the item whose name holds `name`: from the
// `at`-th look at the stop that the thread writing it takes once the item is begun (its name
// posted). The item's writing looks once per MB of its data, so a stop asked at the third look
// comes some MB into an attachment of more.
class StopInsideItem : public RecordingProgress {
 public:
  StopInsideItem(std::wstring name, int at) : name_(std::move(name)), at_(at) {}
  void PostMessage(const std::wstring& message) override {
    RecordingProgress::PostMessage(message);
    if (message.find(name_) != std::wstring::npos) writer_ = std::this_thread::get_id();
  }
  bool IsCancelled() override {
    if (writer_.load() == std::this_thread::get_id() && ++looks_ == at_) Cancel();
    return RecordingProgress::IsCancelled();
  }

 private:
  const std::wstring name_;
  const int at_;
  std::atomic<std::thread::id> writer_{};
  std::atomic<int> looks_{0};
};

// A stop asked while one large message is being written ends the export within that message: the
// message is given up, nothing of it stays in the file, it counts as neither written nor failed,
// and the file, committed with the messages before it, follows the format.
TEST_F(PSTExportTest, AStopDuringALargeMessageGivesItUpAndKeepsTheOnesBefore) {
  // Messages 0 to 5, of which message 4 carries an attachment of 6 MB, read and written in pieces.
  constexpr uint64_t kLarge = 4;
  constexpr uint64_t kLargeBytes = 6 * 1024 * 1024;
  const auto write = [](std::ostream& out, uint64_t index) {
    generated_mail::WriteMessageText(out, index, kBody, index == kLarge ? kLargeBytes : kAttachment);
  };
  const fs::path mbox = temp.Path() / "mbox";
  const fs::path eml = temp.Path() / "eml";
  fs::create_directories(mbox);
  fs::create_directories(eml / "Inbox");
  {
    std::ofstream out(mbox / "Inbox.mbox", std::ios::binary);
    for (uint64_t index = 0; index < 6; ++index) {
      out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
      write(out, index);
      out << "\n";
    }
  }
  for (uint64_t index = 0; index < 6; ++index) {
    std::ofstream out(eml / "Inbox" / ("message" + std::to_string(index) + ".eml"), std::ios::binary);
    write(out, index);
  }
  const auto emlStore = boost::make_shared<EMLAssetStore>(eml.string(), L"EML Files", false, "");
  ASSERT_EQ(kOperationSucceeded, emlStore->Open({}, {}, {}, {}, false, 0, {}, {}));
  // The same messages copied from a PST file: the large one, too large to be read ahead, is
  // copied from the file on the export's thread.
  const PSTExportResult made = Export(OpenMbox(mbox));
  ASSERT_EQ(kOperationSucceeded, made.outcome.code);
  const auto pstStore = boost::make_shared<PSTAssetStore>(PSTFiles(made.exportFolder).at(0).string(), L"", nullptr, 0,
                                                          kInMemoryStateDatabase);
  ASSERT_EQ(kOperationSucceeded, pstStore->Open({}, {}, {}, {}, false, 0, {}, {}));
  const struct {
    const char* source;
    boost::shared_ptr<IAssetStore> store;
  } cases[] = {{"mbox", OpenMbox(mbox)}, {"eml", emlStore}, {"pst", pstStore}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto stop =
        boost::make_shared<StopInsideItem>(ZentrelStringUtilities::UTF8ToWString(generated_mail::Subject(kLarge)), 3);
    const PSTExportResult result = Export(c.store, 0, stop);
    const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    EXPECT_EQ(kOperationAborted, result.outcome.code) << brief;
    EXPECT_EQ(static_cast<int64_t>(kLarge), result.outcome.processedCount) << brief;
    EXPECT_EQ(0, result.outcome.failedCount) << brief;
    const std::string stopped = "Stopped in the folder /Inbox: 4 items of it written, the rest not exported.";
    const std::string log = TempFolder::ReadFile(result.logPath);
    for (const std::string* text : {&brief, &log}) {
      EXPECT_THAT(*text, HasSubstr("Operation canceled by user."));
      EXPECT_EQ(1u, CountOf(*text, stopped)) << *text;
      EXPECT_THAT(*text, Not(HasSubstr("Failed item")));
    }
    ASSERT_EQ(1u, result.pstFiles.size()) << brief;
    EXPECT_EQ(static_cast<int64_t>(kLarge), result.pstFiles[0].messages);
    EXPECT_TRUE(pst_testing::FollowsPstFormat(result.pstFiles[0].path));
    EXPECT_EQ(Expected(0, kLarge), ReadOutput(PSTFiles(result.exportFolder)).at(L"/Inbox"));
    if (OnPath("readpst")) {
      EXPECT_EQ((Found{{"Inbox", SubjectsOf(0, kLarge)}}),
                ReadpstSubjects(result.pstFiles[0].path, temp.Path() / "readpst" / c.source));
    }
  }
}

// Keeps the units each folder is given and advanced, and the fraction of the whole export done
// after every advance.
class UnitLedger : public RecordingProgress {
 public:
  void SetCurrentTotal(int64_t total) override {
    folderTotals.push_back(total);
    folderAdvanced.push_back(0);
  }
  void Advance(int64_t units) override {
    RecordingProgress::Advance(units);
    if (!folderAdvanced.empty()) folderAdvanced.back() += units;
    fractions.push_back(static_cast<double>(advanced) / static_cast<double>(overallTotal));
  }
  std::vector<int64_t> folderTotals, folderAdvanced;
  std::vector<double> fractions;
};

TEST_F(PSTExportTest, ACompleteExportAdvancesExactlyTheUnitsOfItsFolders) {
  // An mbox file with LF line ends, one with CR LF line ends, and an .eml tree.
  const fs::path mbox = MboxFolder();
  std::string crlf;
  for (char c : TempFolder::ReadFile(mbox / "Work.mbox")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  temp.Write("mbox/Work.mbox", crlf);
  const fs::path eml = temp.Path() / "eml";
  generated_mail::WriteEmlFolder(eml / "Inbox", 0, 6, kBody, kAttachment);
  generated_mail::WriteEmlFolder(eml / "Archive" / "2020", 6, 5, kBody, kAttachment);
  auto emlStore = boost::make_shared<EMLAssetStore>(eml.string(), L"EML Files", false, "");
  ASSERT_EQ(kOperationSucceeded, emlStore->Open({}, {}, {}, {}, false, 0, {}, {}));

  const std::vector<boost::shared_ptr<IAssetStore>> stores = {OpenMbox(mbox), emlStore};
  for (const auto& store : stores) {
    const auto ledger = boost::make_shared<UnitLedger>();
    const PSTExportResult result = Export(store, 0, ledger);
    ASSERT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    EXPECT_EQ(ledger->folderAdvanced, ledger->folderTotals);
    EXPECT_GT(ledger->overallTotal, 0);
    EXPECT_EQ(ledger->advanced, ledger->overallTotal);
    ASSERT_FALSE(ledger->fractions.empty());
    EXPECT_DOUBLE_EQ(1.0, ledger->fractions.back());
  }
}

// What the source could not read when it was loaded is named in the brief report and the log, and
// the export ends with warnings, not as a success; an export that meets no message writes no PST
// file and says so through an empty file list.
TEST_F(PSTExportTest, SourceNotesAreLoggedAndNoMessageMeansNoFile) {
  const fs::path folder = temp.Path() / "empty";
  fs::create_directories(folder);
  temp.Write("empty/Inbox.mbox", "");
  PSTExportRequest request;
  request.chosenFolder = temp.Path().string();
  Collect(OpenMbox(folder)->GetRootFolder(), request.folders);
  request.sourceNotes = {L"Could not read /mail/Locked.mbox: Permission denied"};
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  EXPECT_EQ(kOperationWarnings, result.outcome.code) << "what was left out is no success";
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport),
              testing::Not(HasSubstr("Operation completed successfully")));
  EXPECT_EQ(0, result.outcome.processedCount);
  EXPECT_TRUE(result.pstFiles.empty());
  const std::string line =
      "Not read when the source was loaded: Could not read /mail/Locked.mbox: Permission denied\r\n";
  EXPECT_THAT(ZentrelStringUtilities::WStringToUTF8(result.briefReport), HasSubstr(line));
  EXPECT_THAT(TempFolder::ReadFile(result.logPath), HasSubstr(line));
  // Below the header that says when the export began, in the report and in the log.
  EXPECT_TRUE(result.briefReport.starts_with(L"Export process began at: ")) << result.briefReport.substr(0, 200);
  const std::string log = TempFolder::ReadFile(result.logPath);
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(log.find("Export process began at: "), log.starts_with(bom) ? bom.size() : 0) << log.substr(0, 200);
}

// A message that names more recipients than a message is written with is written with the first
// of them and named in the log with the number left out, in the same line as the Reply-To
// addresses left out past the same bound; the export ends with warnings.
TEST_F(PSTExportTest, RecipientsPastTheBoundAreLeftOutAndNamed) {
  const ZentrelMIMEEngineCommon::ScopedRecipientBound bound(3);
  const fs::path folder = temp.Path() / "mbox";
  fs::create_directories(folder);
  std::string to = "r0@example.com";
  for (int i = 1; i < 5; ++i) to += ", r" + std::to_string(i) + "@example.com";
  temp.Write("mbox/Inbox.mbox",
             "From a@example.org Mon Jan  1 00:00:00 2024\nFrom: a@example.org\nTo: " + to +
                 "\nCc: c@example.com\nReply-To: Team: " + to +
                 ";\nSubject: Many\n\nbody\n\n"
                 "From b@example.org Mon Jan  1 00:00:00 2024\nFrom: b@example.org\nTo: r0@example.com, "
                 "r1@example.com, r2@example.com\nSubject: Few\n\nbody\n");
  const PSTExportResult result = Export(OpenMbox(folder));
  EXPECT_EQ(kOperationWarnings, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(2, result.outcome.processedCount);
  const std::string log = TempFolder::ReadFile(result.logPath);
  const std::string note = ZentrelMIMEEngineCommon::RecipientsLeftOutNote(3, 3);
  EXPECT_THAT(note, HasSubstr("6 recipients"));
  const size_t at = log.find(note);
  ASSERT_NE(std::string::npos, at) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_THAT(line, HasSubstr("[Warning] Written incomplete: "));
  EXPECT_THAT(line, HasSubstr("Inbox"));
  EXPECT_THAT(line, HasSubstr(ZentrelMIMEEngineCommon::ReplyAddressesLeftOutNote(3, 2)));
  size_t named = 0;
  for (size_t from = 0; (from = log.find("[Warning] Written incomplete: ", from)) != std::string::npos; ++from) ++named;
  EXPECT_EQ(1u, named) << "the other message is whole";
}

// A disk that fills up while a folder is written: the report gives the system's reason with the
// file, says that the disk is full, and says how many messages the file really holds (those of its
// last successful save, the first folder's), against the items processed. The report and the log
// then say one verdict, after those lines: the export completed partially.
TEST_F(PSTExportTest, AFullDiskIsReportedWithItsReasonAndWhatTheFileReallyHolds) {
  const fs::path folder = temp.Path() / "mbox";
  fs::create_directories(folder);
  generated_mail::WriteMbox(folder / "Inbox.mbox", 0, 10, kBody, kAttachment);
  generated_mail::WriteMbox(folder / "Work.mbox", 10, 300, kBody, kAttachment);
  PSTExportRequest request;
  request.chosenFolder = temp.Path().string();
  const boost::shared_ptr<IAssetStore> source = OpenMbox(folder);
  Collect(source->GetRootFolder(), request.folders);
  // Room for the new file and the first folder's messages, not for the second folder's.
  constexpr uint64_t kDisk = kFullDiskBytes;
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr, FullDiskProvider<kDisk>);
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  // The first folder's messages are in the file: the export completed, with warnings.
  EXPECT_EQ(kOperationWarnings, result.outcome.code) << brief;
  const std::string file = (fs::path(result.exportFolder) / "mbox Export.pst").string();
  EXPECT_THAT(brief, HasSubstr("Exception occurred during conversion - fwrite failed: " + file +
                               ": No space left on device\r\nThe disk is full: "));
  ASSERT_EQ(1u, result.pstFiles.size());
  EXPECT_EQ(10, result.pstFiles[0].messages) << brief;
  EXPECT_EQ(Expected(0, 10), ReadOutput(PSTFiles(result.exportFolder)).at(L"/Inbox"));
  ASSERT_GT(result.outcome.processedCount, 10) << brief;
  const std::string fileLine = "PST file: " + file + " - 10 messages, ";
  const std::string heldLine =
      "The PST files hold 10 messages of the " + std::to_string(result.outcome.processedCount) + " items processed: ";
  EXPECT_THAT(brief, HasSubstr(fileLine));
  EXPECT_THAT(brief, HasSubstr(heldLine));
  EXPECT_EQ(1u, CountOf(brief, "The disk is full")) << "said once";
  const std::string log = TempFolder::ReadFile(result.logPath);
  EXPECT_THAT(log, HasSubstr("The disk is full: "));
  for (const std::string* text : {&brief, &log}) {
    EXPECT_TRUE(export_verdict::SaysOneVerdict(*text, "Operation completed partially", {fileLine, heldLine}));
  }
}

// An output file whose folders' ends share commits: one once `saveBytes` were written since the
// last save, and none for the time (however slow the machine).
class GroupedSavesStore : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  void GroupSaves() { SetSaveBounds(saveBytes, std::chrono::hours(24)); }
  static inline uint64_t saveBytes = 0;
};

// The export's provider, which copies the output file as a cut would leave it (the process ended
// at once: what was handed to the system is in the file) whenever the export turns to a folder
// after the first: between the end of one folder and the first item of the next.
class CuttingProvider : public IOutputStoreProvider {
 public:
  explicit CuttingProvider(boost::shared_ptr<IOutputStoreProvider> provider, fs::path cuts)
      : provider_(std::move(provider)), cuts_(std::move(cuts)) {}

  OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                      const boost::shared_ptr<IAsset>& asset, bool mergeAll,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& outputFolder) override {
    if (sourceFolder != last_) {
      last_ = sourceFolder;
      const auto stores = provider_->GetOutputStores();
      if (!stores.empty()) {
        files.push_back(cuts_ / ("cut" + std::to_string(files.size()) + ".pst"));
        fs::copy_file(stores.front()->GetSourcePath(), files.back());
      }
    }
    return provider_->GetOutputFolder(sourceFolder, asset, mergeAll, cancelable, logger, outputFolder);
  }
  std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() override { return provider_->GetOutputStores(); }
  OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<void>& handle) override {
    return provider_->CloseOutputStores(presenter, handle);
  }

  // The cuts, in the order the export came to the folders from the second on.
  std::vector<fs::path> files;

 private:
  const boost::shared_ptr<IOutputStoreProvider> provider_;
  const fs::path cuts_;
  boost::shared_ptr<IAssetFolder> last_;
};

// Small folders share commits. An export cut between two folders' commits leaves a file that opens
// whole as its last commit left it: exactly the messages of the folders that commit held, the
// folders after them not even begun. A second export of the same source holds every message: it
// adds exactly what the cut file lacks.
TEST_F(PSTExportTest, AnExportCutBetweenFoldersCommitsOpensAsItsLastCommitLeftIt) {
  const fs::path folder = temp.Path() / "folders";
  fs::create_directories(folder);
  // Seven folders of one message each, of the same size; a commit once two are written.
  for (uint64_t i = 0; i < 7; ++i)
    generated_mail::WriteMbox(folder / ("F" + std::to_string(i) + ".mbox"), i, 1, kBody, 0);
  GroupedSavesStore::saveBytes = fs::file_size(folder / "F1.mbox") * 3 / 2;
  const boost::shared_ptr<IAssetStore> source = OpenMbox(folder);
  PSTExportRequest request;
  request.chosenFolder = temp.Path().string();
  Collect(source->GetRootFolder(), request.folders);
  ASSERT_EQ(7u, request.folders.size());
  const fs::path cuts = temp.Path() / "cuts";
  fs::create_directories(cuts);
  boost::shared_ptr<CuttingProvider> cutting;
  const PSTExportResult cut =
      RunPSTExport(request, nullptr, nullptr,
                   [&](const std::string& exportFolder, const std::vector<AssetType>& merged, uint64_t maxBytes,
                       const std::wstring& baseName) {
                     cutting = boost::make_shared<CuttingProvider>(
                         MakePSTOutputProvider<GroupedSavesStore>(exportFolder, merged, maxBytes, baseName), cuts);
                     return cutting;
                   });
  EXPECT_EQ(kOperationSucceeded, cut.outcome.code) << ZentrelStringUtilities::WStringToUTF8(cut.briefReport);
  ASSERT_EQ(6u, cutting->files.size());
  for (size_t k = 0; k < cutting->files.size(); ++k) {
    SCOPED_TRACE(cutting->files[k]);
    // Cut after folders 0 to k: the commit of every second folder's end holds them.
    const uint64_t held = (k + 1) / 2 * 2;
    EXPECT_TRUE(pst_testing::FollowsPstFormat(cutting->files[k].string()));
    const FileContent content = ReadOutput({cutting->files[k]});
    FileContent expected;
    for (uint64_t i = 0; i < held; ++i) expected[L"/F" + std::to_wstring(i)] = {{generated_mail::Subject(i), {}}};
    EXPECT_EQ(expected, content);
  }

  // A second export of the same source, whole: the first's last cut and what it lacks, nothing twice.
  const FileContent last = ReadOutput({cutting->files.back()});
  const PSTExportResult second = Export(source);
  EXPECT_EQ(kOperationSucceeded, second.outcome.code);
  const FileContent whole = ReadOutput(PSTFiles(second.exportFolder));
  FileContent added;
  for (const auto& [path, messages] : whole) {
    if (!last.count(path)) added[path] = messages;
  }
  FileContent lacking;
  lacking[L"/F6"] = {{generated_mail::Subject(6), {}}};
  EXPECT_EQ(lacking, added);
  for (const auto& [path, messages] : last)
    EXPECT_EQ(messages, whole.at(path)) << ZentrelStringUtilities::WStringToUTF8(path);
  EXPECT_EQ(7u, whole.size());
}

// A disk with no room for the new file itself (here a file size limit of the process, which the
// system reports as EFBIG): each folder reports the system's reason with the file, the plain
// sentence comes once, and no part of a PST file is left behind, nor one file for every item.
TEST_F(PSTExportTest, ANewFileThatCannotBeWrittenIsReportedAndLeavesNothingBehind) {
  const boost::shared_ptr<IAssetStore> source = OpenMbox(MboxFolder());
  PSTExportRequest request;
  request.chosenFolder = temp.Path().string();
  Collect(source->GetRootFolder(), request.folders);
  struct FileSizeLimit {
    FileSizeLimit() {
      getrlimit(RLIMIT_FSIZE, &before);
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, &previous);
      struct rlimit small = before;
      small.rlim_cur = 64 * 1024;  // less than the empty PST file, more than the log
      setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &before);
      sigaction(SIGXFSZ, &previous, nullptr);
    }
    struct rlimit before {};
    struct sigaction previous {};
  };
  PSTExportResult result;
  {
    const FileSizeLimit limit;
    result = RunPSTExport(request, nullptr, nullptr);
  }
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  const std::string file = (fs::path(result.exportFolder) / "mbox Export.pst").string();
  EXPECT_EQ(2u, CountOf(brief, "Exception occurred during conversion - writing the new PST file " + file +
                                   ": File too large\r\n"))
      << brief;
  EXPECT_EQ(
      1u,
      CountOf(brief, "The PST file has reached the largest file that this process may write (its file-size limit, "));
  EXPECT_TRUE(result.pstFiles.empty());
  EXPECT_TRUE(PSTFiles(result.exportFolder).empty());
  EXPECT_THAT(TempFolder::ReadFile(result.logPath), HasSubstr("File too large"));
}

TEST_F(PSTExportTest, AnUnwritableChosenFolderFails) {
  PSTExportRequest request;
  request.chosenFolder = temp.Write("not-a-folder", "x");
  Collect(OpenMbox(MboxFolder())->GetRootFolder(), request.folders);
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  EXPECT_EQ(kOperationFailed, result.outcome.code);
  // One plain sentence: where, and why.
  EXPECT_EQ(ZentrelStringUtilities::WStringToUTF8(result.briefReport),
            "The export folder could not be created in " + request.chosenFolder +
                ": Not a directory. Choose a folder where you may write.");
  EXPECT_EQ("", result.exportFolder);
  EXPECT_EQ("", result.logPath);
}

// The output files are named after what they hold.
TEST(OutputFileBaseName, NamesTheFilesAfterTheSource) {
  const struct {
    int32_t storeType;
    const wchar_t* name;
  } cases[] = {{kStoreAppleMailSQLite, L"Apple Mail Export"},
               {kStoreAppleMailArchive, L"Apple Mail Export"},
               {kStoreAppleMailLayout1, L"Apple Mail Export"},
               {kStoreAppleMailLayout2, L"Apple Mail Export"},
               {kStoreThunderbird, L"Thunderbird Export"},
               {kStorePostbox, L"Postbox Export"},
               {kStoreMBOXFiles, L"mbox Export"},
               {kStoreEMLFiles, L"EML Export"},
               {kStorePSTFile, L"PST Export"},
               {kStoreOSTFile, L"OST Export"},
               {2, L"Mail Export"},
               {-1, L"Mail Export"}};
  for (const auto& c : cases) EXPECT_EQ(c.name, OutputFileBaseName(c.storeType)) << c.storeType;
}

// A folder an export made is known by its name and its log; a folder that only shares the name is
// not.
TEST(IsExportFolder, KnowsAnExportFolderByItsNameAndItsLog) {
  TempFolder temp;
  const struct {
    const char* folder;
    bool withLog;
    bool isExport;
  } cases[] = {{"Exported PST Files", true, true},      {"Exported PST Files (1)", true, true},
               {"Exported PST Files (12)", true, true}, {"Exported PST Files", false, false},
               {"Exported PST Files (x)", true, false}, {"Exported PST Files ()", true, false},
               {"Exported PST Files 2", true, false},   {"Inbox", true, false}};
  for (const auto& c : cases) {
    const fs::path folder = temp.Path() / std::to_string(&c - cases) / c.folder;
    fs::create_directories(folder);
    if (c.withLog) temp.Write((folder / kDetailedLogName).string(), "log");
    EXPECT_EQ(c.isExport, IsExportFolder(folder.string())) << c.folder;
    EXPECT_EQ(c.isExport, IsExportFolder(folder.string() + "/")) << c.folder;
  }
  // A file of that name is no folder.
  EXPECT_FALSE(IsExportFolder(temp.Write("Exported PST Files", "x")));
}

// Messages of one body each that made the export grow with the square of their size: an RTF font
// name repeated by every paragraph, HTML nested 20,000 deep, enriched text opening 20,000 bold runs.
// The export of the mailbox now costs time, memory and output in proportion to it (generous bounds).
TEST_F(PSTExportTest, HostileBodiesInAnMboxExportInLinearTimeAndMemory) {
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * times);
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::pair<std::string, std::string> bodies[] = {
      {"text/rtf", "{\\rtf1{\\fonttbl{\\f0 " + std::string(100000, 'A') + ";}}\\f0 " + repeat("x\\par ", 20000) + "}"},
      {"text/html", repeat("<div>", 20000) + "deep"},
      {"text/enriched", repeat("<bold>", 20000) + "bold"},
  };
  std::string mbox;
  for (const auto& [type, body] : bodies) {
    mbox += "From sender@example.com Mon Jan  1 00:00:00 2024\nFrom: sender@example.com\nSubject: " + type +
            "\nMIME-Version: 1.0\nContent-Type: " + type + "\n\n" + body + "\n\n";
  }
  fs::create_directories(temp.Path() / "hostile");
  temp.Write("hostile/Inbox.mbox", mbox);

  rusage before;
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const PSTExportResult result = Export(OpenMbox(temp.Path() / "hostile"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after;
  getrusage(RUSAGE_SELF, &after);

  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(3, result.outcome.processedCount);
  const auto files = PSTFiles(result.exportFolder);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(3u, ReadOutput(files).at(L"/Inbox").size());
  EXPECT_LT(fs::file_size(files[0]), 1024 * 1024 + 64 * mbox.size());
  EXPECT_LT(seconds, 60.0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024) << "kilobytes";
}

TEST_F(PSTExportTest, OtherReadersFindTheSameFoldersMessagesAndAttachments) {
  const PSTExportResult result = Export(OpenMbox(MboxFolder()));
  const std::string file = (fs::path(result.exportFolder) / "mbox Export.pst").string();
  const Found expected = {{"Inbox", SubjectsOf(0, 10)}, {"Work", SubjectsOf(10, 7)}};
  std::string log;
  if (OnPath("readpst")) EXPECT_EQ(expected, ReadpstSubjects(file, temp.Path() / "readpst"));
  if (OnPath("pffexport")) {
    const fs::path target = temp.Path() / "pff";
    ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target.string(), file}, log))
        << log;
    Found found;
    int attachments = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
      if (entry.path().filename() == "OutlookHeaders.txt") {
        found[entry.path().parent_path().parent_path().filename().string()].insert(
            HeaderValue(TempFolder::ReadFile(entry.path()), "Subject:"));
      }
      const std::string name = entry.path().filename().string();
      if (entry.path().parent_path().filename() == "Attachments" && name.starts_with("1_file")) {
        const uint64_t index = std::stoull(name.substr(6));
        const auto bytes = generated_mail::AttachmentBytes(index, kAttachment);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), TempFolder::ReadFile(entry.path())) << name;
        ++attachments;
      }
    }
    EXPECT_EQ(expected, found);
    EXPECT_EQ(5, attachments);  // messages 0, 4, 8, 12 and 16
  }
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

// Large messages and parts, with the bound lowered so that a few MB take their way: the message is
// parsed from its file, the attachment decoded and written block by block.
class LargeMessageExportTest : public PSTExportTest {
 protected:
  static constexpr uint64_t kLargeAttachment = 1024 * 1024 + 1234;

  LargeMessageExportTest() { SetLargePartBytes(64 * 1024); }
  ~LargeMessageExportTest() override { SetLargePartBytes(kDefaultLargePartBytes); }

  // Message 0 with the large attachment and a quoted "From " line in its body, then message 1.
  static std::string LargeMessageText() {
    std::string text = generated_mail::MessageText(0, kBody, kLargeAttachment);
    text.insert(text.find("Line of the body"), ">From the past\n");
    return text;
  }

  // Expects the files' message 0 to carry the whole attachment and the unquoted line, and
  // message 1 to be there too; answers the file.
  std::string ExpectWholeAttachment(const PSTExportResult& result) {
    EXPECT_EQ(result.outcome.code, kOperationSucceeded);
    const FileContent content = ReadOutput(PSTFiles(result.exportFolder));
    const auto expected = generated_mail::AttachmentBytes(0, kLargeAttachment);
    EXPECT_EQ(content.size(), 1u);
    for (const auto& [folder, messages] : content) {
      EXPECT_EQ(messages.size(), 2u) << "both messages, the one after the large one too";
      const auto found = messages.find(generated_mail::Subject(0));
      EXPECT_TRUE(found != messages.end() && std::vector<uint8_t>(expected.begin(), expected.end()) == found->second);
    }
    const auto files = PSTFiles(result.exportFolder);
    return files.empty() ? std::string() : files.front().string();
  }
};

TEST_F(LargeMessageExportTest, ALargeMboxMessageIsReadFromItsFileAndItsAttachmentReadsBackWhole) {
  const fs::path folder = temp.Path() / "mbox";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "Inbox.mbox", std::ios::binary);
    out << "From sender@example.com Mon Sep 12 15:04:05 2022\n" << LargeMessageText() << "\n";
    out << "From sender@example.com Mon Sep 12 15:04:05 2022\n" << generated_mail::MessageText(1, kBody, 0);
  }
  const auto store = OpenMbox(folder);
  const auto inbox = boost::dynamic_pointer_cast<MBOXAssetFolder>(store->GetRootFolder()->GetSubFolders().at(0));
  ASSERT_TRUE(inbox);
  const auto iterator = boost::dynamic_pointer_cast<MBOXAssetFolderIterator>(
      inbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr));
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  EXPECT_TRUE(iterator->CurrentMessageIsLarge());
  EXPECT_TRUE(iterator->CurrentMessage().empty()) << "a large message is not held";
  const auto asset = boost::dynamic_pointer_cast<ParsedEmailAsset>(iterator->GetCurrent()->GetAsset());
  ASSERT_TRUE(asset && asset->Message());
  // What is prepared ahead is the body and the headers; the large part is left to be read as it is written.
  EXPECT_LT(asset->PrepareForConversion(), LargePartBytes()) << "a large part is not decoded ahead";
  std::string mime;
  {
    auto bytes = boost::make_shared<std::vector<unsigned char>>();
    EXPECT_TRUE(asset->WriteMIME(boost::make_shared<ZTVectorData>(bytes), nullptr, nullptr).Written());
    mime.assign(bytes->begin(), bytes->end());
  }
  EXPECT_NE(mime.find("\r\nFrom the past\r\n"), std::string::npos) << "the quoting > is dropped";
  iterator->Increment();
  EXPECT_TRUE(iterator->HasCurrent());
  EXPECT_FALSE(iterator->CurrentMessageIsLarge());

  const std::string file = ExpectWholeAttachment(Export(store));
  const auto expected = generated_mail::AttachmentBytes(0, kLargeAttachment);
  const std::string bytes(expected.begin(), expected.end());
  std::string log;
  if (OnPath("readpst")) {
    const fs::path out = temp.Path() / "readpst";
    fs::create_directories(out);
    ASSERT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-o", out.string(), file}, log)) << log;
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.path().filename().string().ends_with("file0.bin")) {
        EXPECT_TRUE(TempFolder::ReadFile(entry.path()) == bytes) << entry.path();
        ++found;
      }
    }
    EXPECT_EQ(found, 1);
  }
  if (OnPath("pffexport")) {
    const fs::path target = temp.Path() / "pff";
    ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target.string(), file}, log))
        << log;
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
      if (entry.path().filename() == "1_file0.bin") {
        EXPECT_TRUE(TempFolder::ReadFile(entry.path()) == bytes) << entry.path();
        ++found;
      }
    }
    EXPECT_EQ(found, 1);
  }
}

TEST_F(LargeMessageExportTest, ALargeEmlFileIsReadFromTheFileAndItsAttachmentReadsBackWhole) {
  const fs::path folder = temp.Path() / "eml" / "Inbox";
  fs::create_directories(folder);
  std::ofstream(folder / "message0.eml", std::ios::binary) << LargeMessageText();
  std::ofstream(folder / "message1.eml", std::ios::binary) << generated_mail::MessageText(1, kBody, 0);
  auto store = boost::make_shared<EMLAssetStore>((temp.Path() / "eml").string(), L"EML Files", false, "");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  ExpectWholeAttachment(Export(store));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
