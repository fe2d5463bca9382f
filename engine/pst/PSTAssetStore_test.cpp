// The PST store over files made from the embedded template: opening, naming, the folder tree,
// default folders and sub-folder creation, read back by our own reader and by two others.
#include "engine/pst/PSTAssetStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTTemplate.h"
#include "engine/pst/testing/FullDiskStore.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/messaging/message.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/FaultyFile.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr pstcore::prop_tag kDisplayName = 0x3001001F;
constexpr pstcore::prop_tag kContainerClass = 0x3613001F;
constexpr pstcore::prop_tag kContentCount = 0x36020003;
constexpr pstcore::prop_tag kUnreadCount = 0x36030003;
constexpr pstcore::prop_tag kSubfolders = 0x360A000B;

using FolderPtr = boost::shared_ptr<IAssetFolderMutable>;

boost::shared_ptr<PSTAssetStore> MakeStore(const std::string& path, const std::wstring& name = L"Export",
                                           uint64_t limit = 0) {
  return boost::make_shared<PSTAssetStore>(path, name, nullptr, limit, kInMemoryStateDatabase);
}

OperationResultCode OpenStore(const boost::shared_ptr<PSTAssetStore>& store, bool create,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr,
                              const boost::shared_ptr<RecordingProgress>& progress = nullptr) {
  return store->Open({}, progress, progress, logger, create, 0, nullptr, nullptr);
}

std::wstring StoreDisplayName(const std::string& path) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true));
  return pstcore::const_property_object::read_prop_wstring(file.get_property_bag(), kDisplayName);
}

// The folder tree below `folder` as "path=type" lines, depth first in UID order.
void Describe(const boost::shared_ptr<IAssetFolder>& folder, const std::wstring& path, std::vector<std::wstring>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    const std::wstring childPath = path + L"/" + child->GetName();
    out.push_back(childPath + L"=" + std::to_wstring(child->GetFolderType()));
    Describe(child, childPath, out);
  }
}

std::vector<std::wstring> Tree(const boost::shared_ptr<PSTAssetStore>& store) {
  std::vector<std::wstring> out;
  Describe(store->GetRootFolder(), L"", out);
  return out;
}

FolderPtr Create(const FolderPtr& parent, const std::wstring& name, AssetFolderType type) {
  FolderPtr out;
  EXPECT_EQ(parent->CreateSubFolder(name, type, "ignored", nullptr, nullptr, out), kOperationSucceeded) << name;
  return out;
}

boost::shared_ptr<pstcore::folder> PstFolderOf(const FolderPtr& folder) {
  return boost::dynamic_pointer_cast<PSTAssetFolder>(folder)->GetPSTFolder();
}

class PSTAssetStoreTest : public ::testing::Test {
 protected:
  std::string NewPath(const std::string& name = "out.pst") const { return folder_.File(name); }

  // A new output file, opened read-write.
  boost::shared_ptr<PSTAssetStore> NewStore(const std::string& path, const std::wstring& name = L"Export") {
    auto store = MakeStore(path, name);
    EXPECT_EQ(OpenStore(store, true), kOperationSucceeded);
    return store;
  }

  TempFolder folder_;
};

TEST(PSTAssetStoreIdentity, TheTypeFollowsTheExtensionAndAnEmptyNameHasTheDefault) {
  const struct {
    const char* path;
    AssetStoreType type;
  } cases[] = {{"/x/a.ost", kStoreOSTFile},     {"/x/a.OST", kStoreOSTFile}, {"/x/a.Ost", kStoreOSTFile},
               {"/x/a.ost.bak", kStorePSTFile}, {"/x/a.pst", kStorePSTFile}, {"/x/ost", kStorePSTFile},
               {"/x.ost/a", kStorePSTFile}};
  for (const auto& c : cases) EXPECT_EQ(MakeStore(c.path)->GetStoreType(), c.type) << c.path;
  EXPECT_EQ(MakeStore("/x/a.pst", L"")->GetDisplayName(), L"Outlook Data File");
}

TEST_F(PSTAssetStoreTest, ANewFileIsNamedOnCreationOnly) {
  const std::string path = NewPath();
  auto store = MakeStore(path, L"First Export");
  EXPECT_FALSE(store->IsUnicode());
  auto progress = boost::make_shared<RecordingProgress>();
  ASSERT_EQ(OpenStore(store, true, nullptr, progress), kOperationSucceeded);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_TRUE(store->IsUnicode());
  EXPECT_TRUE(store->IsOwnOutputFile());
  EXPECT_EQ(progress->filePaths, std::vector<std::wstring>{ZentrelStringUtilities::UTF8ToWString(path)});
  EXPECT_EQ(progress->messages, std::vector<std::wstring>{L"Loading Folders ..."});
  EXPECT_EQ(store->GetRootFolder()->GetName(), L"Store Root");
  EXPECT_EQ(store->GetRootFolder()->GetFolderType(), kFolderStoreRoot);
  EXPECT_EQ(OpenStore(store, true), kOperationSucceeded);  // already open
  EXPECT_EQ(store->Close(progress, nullptr), kOperationSucceeded);
  EXPECT_EQ(progress->messages.back(), L"Closing PST Store.");
  EXPECT_FALSE(store->GetRootFolder());
  EXPECT_EQ(StoreDisplayName(path), L"First Export");

  auto again = MakeStore(path, L"Second Export");
  ASSERT_EQ(OpenStore(again, true), kOperationSucceeded);
  again->Close(nullptr, nullptr);
  EXPECT_EQ(StoreDisplayName(path), L"First Export");
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);  // closed already
}

// A new file that cannot take its first save (a full disk of a file system that writes even an
// overwrite to new space, as copy-on-write ones do) is removed, and the system's reason reaches
// the caller, so that an export neither reports a damaged file nor begins another file for
// every item.
TEST_F(PSTAssetStoreTest, ANewFileOnAFullDiskIsRemovedAndTheReasonThrown) {
  const std::string path = NewPath();
  constexpr uint64_t kEmptyFileOnly = 0;  // no write is taken
  auto store = boost::make_shared<FullDiskPSTAssetStore<kEmptyFileOnly>>(path, L"Export", nullptr, 0,
                                                                         std::string(kInMemoryStateDatabase));
  const auto logger = boost::make_shared<RecordingLogger>();
  try {
    OpenStore(store, true, logger);
    ADD_FAILURE() << "no exception";
  } catch (const pstcore::io_error& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(store->IsOpen());
  EXPECT_TRUE(logger->Lines().empty()) << "no damaged file is reported";
}

TEST_F(PSTAssetStoreTest, AMissingFileIsNotCreatedForASource) {
  auto logger = boost::make_shared<RecordingLogger>();
  auto store = MakeStore(NewPath());
  EXPECT_EQ(OpenStore(store, false, logger), kOperationFailed);
  EXPECT_TRUE(logger->Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(NewPath()));
  EXPECT_FALSE(store->IsOpen());
}

TEST_F(PSTAssetStoreTest, AFileThatIsNoPSTIsRefusedWithOneLogLine) {
  const std::string path = NewPath("text.pst");
  std::ofstream(path) << "just some text, long enough to be read as a header or not at all";
  for (const bool create : {false, true}) {
    auto logger = boost::make_shared<RecordingLogger>();
    auto store = MakeStore(path);
    EXPECT_EQ(OpenStore(store, create, logger), kOperationFailed);
    ASSERT_EQ(logger->Lines().size(), 1u);
    // The path stands on a line of its own; the reason follows the sentence.
    EXPECT_TRUE(logger->Lines()[0].message.starts_with(
        L"Failed to open or recover data from following pst file: \r\n" + ZentrelStringUtilities::UTF8ToWString(path) +
        L"\r\nIt does not seem to be a valid pst file. Please contact us if you need assistance. ("))
        << logger->Lines()[0].message;
    EXPECT_TRUE(logger->Lines()[0].toMemory && logger->Lines()[0].toFile);
    EXPECT_FALSE(store->GetPSTFile());
  }
  EXPECT_EQ(TempFolder::ReadFile(path), "just some text, long enough to be read as a header or not at all");
}

// A file cut short after its header opens as a database, but its folders cannot be read: the
// open fails with a log line that says why, and the file is let go.
TEST_F(PSTAssetStoreTest, ATruncatedFileFailsWithAReasonAndIsReleased) {
  const std::string path = NewPath();
  NewStore(path)->Close(nullptr, nullptr);
  std::filesystem::resize_file(path, 0x4400 + 512);
  auto logger = boost::make_shared<RecordingLogger>();
  auto store = MakeStore(path);
  EXPECT_EQ(OpenStore(store, false, logger), kOperationFailed);
  EXPECT_FALSE(store->GetPSTFile());
  EXPECT_FALSE(store->IsOpen());
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_TRUE(logger->Lines()[0].message.starts_with(L"Failed to open or recover data from following pst file: \r\n" +
                                                     ZentrelStringUtilities::UTF8ToWString(path) + L"\r\n"))
      << logger->Lines()[0].message;
  EXPECT_NE(logger->Lines()[0].message.find(L"("), std::wstring::npos) << logger->Lines()[0].message;
}

// A link at the output path is never written through, even when it leads nowhere.
TEST_F(PSTAssetStoreTest, ADanglingLinkIsNotWrittenThrough) {
  const std::string target = NewPath("target.pst");
  const std::string link = NewPath("link.pst");
  std::filesystem::create_symlink(target, link);
  auto store = MakeStore(link);
  EXPECT_EQ(OpenStore(store, true), kOperationFailed);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PSTAssetStoreTest, ACancelledOpenLeavesTheStoreClosed) {
  NewStore(NewPath())->Close(nullptr, nullptr);
  auto progress = boost::make_shared<RecordingProgress>();
  progress->cancelled = true;
  auto store = MakeStore(NewPath());
  EXPECT_EQ(OpenStore(store, false, nullptr, progress), kOperationAborted);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder());
  progress->cancelled = false;
  EXPECT_EQ(OpenStore(store, false, nullptr, progress), kOperationSucceeded);
}

TEST_F(PSTAssetStoreTest, SizeLimitAndEncodingRules) {
  EXPECT_FALSE(MakeStore(NewPath("missing.pst"), L"x", 0)->IsFull());
  EXPECT_THROW(MakeStore(NewPath("missing.pst"), L"x", 1)->IsFull(), std::exception);
  const std::string path = NewPath();
  NewStore(path)->Close(nullptr, nullptr);
  const uint64_t size = std::filesystem::file_size(path);
  EXPECT_TRUE(MakeStore(path, L"x", size)->IsFull());
  EXPECT_FALSE(MakeStore(path, L"x", size + 1)->IsFull());

  auto store = MakeStore(path);
  EXPECT_FALSE(store->GetStringEncoding());
  ASSERT_EQ(OpenStore(store, false), kOperationSucceeded);
  const auto cp1252 = store->GetStringEncoding();
  ASSERT_TRUE(cp1252);
  EXPECT_EQ(store->SetStringEncoding(nullptr), kOperationFailed);
  EXPECT_EQ(store->GetStringEncoding(), cp1252);
  store->Close(nullptr, nullptr);
  EXPECT_EQ(store->SetStringEncoding(nullptr), kOperationSucceeded);
}

TEST_F(PSTAssetStoreTest, DefaultFoldersSitUnderTheRoot) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  const struct {
    AssetType type;
    const wchar_t* name;
    AssetFolderType folderType;
  } cases[] = {{kAssetEmail, L"Inbox", kFolderMail},
               {kAssetContact, L"Contacts", kFolderContacts},
               {kAssetCalendarEvent, L"Calendar", kFolderCalendar},
               {kAssetTask, L"Task", kFolderTasks},
               {kAssetNote, L"Note", kFolderNotes},
               {kAssetJournalEntry, L"Journal", kFolderJournal}};
  for (const auto& c : cases) {
    FolderPtr found;
    EXPECT_EQ(store->GetDefaultFolderMutable(c.type, false, nullptr, nullptr, found), kOperationFailed) << c.name;
    FolderPtr created;
    ASSERT_EQ(store->GetDefaultFolderMutable(c.type, true, nullptr, nullptr, created), kOperationSucceeded);
    EXPECT_EQ(created->GetName(), c.name);
    EXPECT_EQ(created->GetFolderType(), c.folderType);
    EXPECT_EQ(created->GetParentFolder(), store->GetRootFolder());
    ASSERT_EQ(store->GetDefaultFolderMutable(c.type, false, nullptr, nullptr, found), kOperationSucceeded);
    EXPECT_EQ(found, created);
  }
  for (const AssetType other : {kAssetAny, kAssetOtherPSTItem}) {
    FolderPtr out;
    EXPECT_EQ(store->GetDefaultFolderMutable(other, true, nullptr, nullptr, out), kOperationFailed);
    EXPECT_FALSE(out);
  }
  auto progress = boost::make_shared<RecordingProgress>();
  store->GetRootFolderMutable()->EndImport(nullptr, progress, nullptr, nullptr);
  EXPECT_EQ(progress->messages, std::vector<std::wstring>{L"Writing data to disk."});
  store->Close(nullptr, nullptr);

  // Read back: the folders of tasks, notes and journal entries stay out of this application's own
  // files, but are in the file and are found again rather than made twice.
  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader),
            (std::vector<std::wstring>{L"/Calendar=1", L"/Contacts=2", L"/Deleted Items=7", L"/Inbox=4"}));
  reader->Close(nullptr, nullptr);
  auto writer = NewStore(path);
  FolderPtr task;
  ASSERT_EQ(writer->GetDefaultFolderMutable(kAssetTask, true, nullptr, nullptr, task), kOperationSucceeded);
  int named = 0;
  for (const auto child : pstcore::get_subfolders(PstFolderOf(writer->GetRootFolderMutable()))) {
    named += pstcore::folder_name_equals(*child, L"Task");
  }
  EXPECT_EQ(named, 1);
}

// In this application's own files a folder of tasks, notes or journal entries is left out only
// when it is empty: one that holds items, or a folder, is read as any other is.
TEST_F(PSTAssetStoreTest, OwnFilesLeaveOutOnlyEmptyFoldersOfTasksNotesAndJournal) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr tasks = Create(root, L"Tasks", kFolderTasks);
  const FolderPtr journal = Create(root, L"Journal", kFolderJournal);
  Create(root, L"Notes", kFolderNotes);
  Create(Create(root, L"Ideas", kFolderNotes), L"Old", kFolderPlain);
  pstcore::CreatePSTMessage(PstFolderOf(tasks), L"IPM.Task");
  pstcore::CreatePSTMessage(PstFolderOf(journal), L"IPM.Activity");
  for (const FolderPtr& folder : {tasks, journal, root}) folder->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  ASSERT_TRUE(reader->IsOwnOutputFile());
  EXPECT_EQ(Tree(reader),
            (std::vector<std::wstring>{L"/Deleted Items=7", L"/Ideas=5", L"/Ideas/Old=7", L"/Journal=3", L"/Tasks=6"}));
}

// Checks that every folder's row in its parent's hierarchy table holds what the folder itself
// holds, and collects the tree as names.
void CheckRows(const boost::shared_ptr<pstcore::folder>& parent, const std::wstring& path,
               std::vector<std::wstring>& names) {
  pstcore::table& hierarchy = parent->get_hierarchy_table();
  for (const auto child : pstcore::get_subfolders(parent)) {
    const uint64_t row = hierarchy->lookup_row(child->get_id());
    const pstcore::const_table_row cells(row, hierarchy.get_impl());
    pstcore::property_bag& bag = child->get_property_bag();
    for (const pstcore::prop_tag tag : {kDisplayName, kContainerClass, kContentCount, kUnreadCount, kSubfolders}) {
      ASSERT_EQ(cells.prop_exists(tag), bag.prop_exists(tag)) << std::hex << tag;
      if (!bag.prop_exists(tag)) continue;
      if (pstcore::get_tag_type(tag) == pstcore::prop_type_wstring) {
        EXPECT_EQ(cells.get_value_variable(tag), bag.get_value_variable(tag)) << std::hex << tag;
      } else {
        EXPECT_EQ(cells.get_value_4(tag), bag.get_value_4(tag)) << std::hex << tag;
      }
    }
    const std::wstring name = pstcore::const_property_object::read_prop_wstring(bag, kDisplayName);
    names.push_back(path + L"/" + name);
    const bool hasChildren = !(pstcore::get_subfolders(child).begin() == pstcore::get_subfolders(child).end());
    EXPECT_EQ(bag.get_value_1(kSubfolders) != 0, hasChildren) << name;
    CheckRows(child, path + L"/" + name, names);
  }
}

TEST_F(PSTAssetStoreTest, NestedFoldersSurviveAReadOnlyReopen) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr mail = Create(root, L"Mail", kFolderMail);
  const FolderPtr a = Create(mail, L"A", kFolderPlain);
  const FolderPtr b = Create(a, L"B \u00e9\u4e2d", kFolderContacts);
  const FolderPtr c = Create(b, L"C", kFolderCalendar);
  Create(root, L"", kFolderPlain);
  EXPECT_EQ(Create(root, L"", kFolderMail), Create(root, L"-- NO NAME --", kFolderMail));
  EXPECT_EQ(Create(root, L"mail", kFolderPlain), mail);  // letter case ignored by the child index
  EXPECT_EQ(a->GetFolderType(), kFolderPlain);
  EXPECT_FALSE(PstFolderOf(a)->get_property_bag().prop_exists(kContainerClass));
  for (const FolderPtr& f : {c, b, a, mail, root}) f->EndImport(nullptr, nullptr, nullptr, nullptr);
  const std::vector<std::wstring> written = Tree(store);
  store->Close(nullptr, nullptr);

  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), written);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/-- NO NAME --=7", L"/Deleted Items=7", L"/Mail=4", L"/Mail/A=7",
                                                     L"/Mail/A/B \u00e9\u4e2d=2", L"/Mail/A/B \u00e9\u4e2d/C=1"}));
  std::vector<std::wstring> names;
  CheckRows(PstFolderOf(reader->GetRootFolderMutable()), L"", names);
  EXPECT_EQ(names.size(), 6u);
  // The top folder's own row, in the root folder's hierarchy table, says it has subfolders.
  std::vector<std::wstring> all;
  CheckRows(PstFolderOf(reader->GetRootFolderMutable())->get_parent(), L"", all);
}

TEST_F(PSTAssetStoreTest, FoldersOfEqualNamesAreAllKept) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  const FolderPtr root = store->GetRootFolderMutable();
  Create(root, L"Twin", kFolderMail);
  const FolderPtr other = Create(root, L"Other", kFolderMail);
  // Rename the second folder in the file to the first one's name, in its properties and its row.
  const auto renamed = PstFolderOf(other);
  const std::vector<uint8_t> twin = ZentrelStringUtilities::WStringToUTF16LEBytes(L"Twin");
  renamed->get_property_bag().write_prop(kDisplayName, twin);
  pstcore::table& hierarchy = PstFolderOf(root)->get_hierarchy_table();
  hierarchy->write_cell(hierarchy->lookup_row(renamed->get_id()), kDisplayName, twin);
  root->EndImport(nullptr, nullptr, nullptr, nullptr);
  other->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/Deleted Items=7", L"/Twin=4", L"/Twin=4"}));
}

// An output store over a file that counts its reads and flushes.
class CountingStore : public PSTAssetStore {
 public:
  explicit CountingStore(const std::string& path)
      : PSTAssetStore(path, L"Export", nullptr, 0, kInMemoryStateDatabase) {}
  boost::shared_ptr<pst_testing::FaultyFile> file;

 protected:
  boost::shared_ptr<pstcore::db_context> OpenDatabase(const std::string& path, bool readOnly) override {
    file = boost::make_shared<pst_testing::FaultyFile>(path, readOnly);
    return pstcore::open_database(file);
  }
};

// An output store whose new file is moved away, and another file put at its path, between the
// file's making and its opening for writing.
class MovedAfterMakingStore : public PSTAssetStore {
 public:
  MovedAfterMakingStore(const std::string& path, std::string movedTo)
      : PSTAssetStore(path, L"Export", nullptr, 0, kInMemoryStateDatabase), movedTo_(std::move(movedTo)) {}

 protected:
  boost::shared_ptr<pstcore::db_context> OpenDatabase(const std::string& path, bool readOnly) override {
    if (!readOnly) {
      std::filesystem::rename(path, movedTo_);
      std::ofstream(path, std::ios::binary) << "another file";
    }
    return PSTAssetStore::OpenDatabase(path, readOnly);
  }

 private:
  std::string movedTo_;
};

// A new file is written through the descriptor it was made with: what is put at its path after it
// took the name is neither opened nor written, and the file written is the one made.
TEST_F(PSTAssetStoreTest, ANewFileIsWrittenAsItWasMadeWhateverIsPutAtItsPathAfter) {
  const std::string path = NewPath();
  const std::string moved = NewPath("moved.pst");
  const auto store = boost::make_shared<MovedAfterMakingStore>(path, moved);
  ASSERT_EQ(OpenStore(store, true), kOperationSucceeded);
  Create(store->GetRootFolderMutable(), L"Made", kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  EXPECT_EQ(TempFolder::ReadFile(path), "another file");
  struct stat made {};
  ASSERT_EQ(::stat(moved.c_str(), &made), 0);
  EXPECT_EQ(store->WrittenFileIdentity(), std::make_optional(std::make_pair(made.st_dev, made.st_ino)));
  const auto reader = MakeStore(moved);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/Deleted Items=7", L"/Made=4"}));
}

// A folder takes a new subfolder without opening the ones it has: each folder is made and committed
// as an export makes it, and the reads of making ten more do not grow with those made before.
TEST_F(PSTAssetStoreTest, ANewSubfolderIsMadeWithoutOpeningItsSiblings) {
  const auto store = boost::make_shared<CountingStore>(NewPath());
  ASSERT_EQ(OpenStore(store, true), kOperationSucceeded);
  // Every folder's end commits: what was made is read from the file again, not from memory.
  store->SetSaveBounds(0, std::chrono::seconds(0));
  const FolderPtr root = store->GetRootFolderMutable();
  int made = 0;
  const auto readsOfMaking = [&](int count) {
    const int before = store->file->reads;
    for (int i = 0; i < count; ++i) {
      const FolderPtr folder = Create(root, L"Folder " + std::to_wstring(made++), kFolderMail);
      folder->EndImport(nullptr, nullptr, nullptr, nullptr);
    }
    return store->file->reads - before;
  };
  const int first = readsOfMaking(10);
  readsOfMaking(80);
  const int later = readsOfMaking(10);
  EXPECT_LE(later, 2 * first + 10) << "the first ten took " << first;
  store->Close(nullptr, nullptr);
  auto reader = MakeStore(NewPath());
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(reader->GetRootFolder()->GetSubFolderCount(), 101u) << "the hundred and Deleted Items";
}

// The ends of folders that follow one another closely share one commit: a folder's end commits
// only once the bytes or the time since the last save call for it, and the store's Close makes
// the commit still owed. A commit waits for the disk twice.
// The room a new file keeps at its end for what is written between saves is no larger than what
// the copies of the PST sources it is told of are estimated to write, before its first save and
// after; a source of another kind, or none told of, leaves it the save bound's room. The last save
// gives the room back.
TEST_F(PSTAssetStoreTest, TheRoomAFileKeepsIsBoundedByWhatItsPSTSourcesCopiesWrite) {
  const std::string sourcePath = NewPath("source.pst");
  NewStore(sourcePath)->Close(nullptr, nullptr);
  const auto source = MakeStore(sourcePath);
  ASSERT_EQ(OpenStore(source, false), kOperationSucceeded);
  const uint64_t sourceBytes = std::filesystem::file_size(sourcePath);
  const auto mbox = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{});
  constexpr uint64_t kWholeRoom = PSTAssetStore::kSaveBytes * 3 / 2;
  ASSERT_LT(3 * sourceBytes, PSTAssetStore::kSaveBytes);
  ASSERT_LE(source->SourceCopyEstimate(), sourceBytes * 3 / 2);

  struct Case {
    const char* name;
    std::vector<boost::shared_ptr<IAssetStore>> told;
    bool wholeRoom;
  };
  const std::vector<Case> cases = {
      {"one PST source", {source}, false},
      {"none told of", {}, true},
      {"a PST source and an mbox one", {source, mbox}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = NewPath(std::string(c.name) + ".pst");
    const auto store = MakeStore(path);
    store->GroupSaves();
    for (const auto& told : c.told) store->ExpectCopyOf(told);
    ASSERT_EQ(OpenStore(store, true), kOperationSucceeded);
    const uint64_t opened = std::filesystem::file_size(path);
    store->CommitFile();
    const uint64_t saved = std::filesystem::file_size(path);
    if (c.wholeRoom) {
      EXPECT_GT(opened, kWholeRoom);
      EXPECT_GT(saved, kWholeRoom);
    } else {
      EXPECT_LT(opened, 3 * sourceBytes);
      EXPECT_LT(saved, 3 * sourceBytes);
    }
    store->Close(nullptr, nullptr);
    EXPECT_LT(std::filesystem::file_size(path), sourceBytes + (1 << 20)) << "the room is given back";
  }
}

// After each save the room kept is what the copies told of have still to write: what the file
// has come to use since it was opened is no longer kept for, and a copy past its estimate keeps
// none (the file grows as it needs), so that the last save has little room to give back.
TEST_F(PSTAssetStoreTest, TheRoomACopyKeepsShrinksWithWhatItHasWritten) {
  // A source of a few hundred folders, whose copy's estimate spans more than one allocation range.
  const std::string sourcePath = NewPath("source.pst");
  {
    const auto made = NewStore(sourcePath);
    const FolderPtr root = made->GetRootFolderMutable();
    for (int i = 0; i < 300; ++i) Create(root, L"Folder " + std::to_wstring(i), kFolderMail);
    made->Close(nullptr, nullptr);
  }
  const auto source = MakeStore(sourcePath);
  ASSERT_EQ(OpenStore(source, false), kOperationSucceeded);
  const uint64_t estimate = source->SourceCopyEstimate();
  ASSERT_GT(estimate, uint64_t{300} * 1024);

  const auto store = MakeStore(NewPath());
  store->GroupSaves();
  store->ExpectCopyOf(source);
  ASSERT_EQ(OpenStore(store, true), kOperationSucceeded);
  const boost::shared_ptr<pstcore::db_context> db = store->GetPSTFile()->get_db();
  const uint64_t usedAtOpen = db->used_size();
  EXPECT_EQ(store->RoomToKeep(), estimate);
  const FolderPtr root = store->GetRootFolderMutable();
  // The file's used end moves a whole allocation range at a time: some saves write within it.
  int made = 0;
  bool short_of_estimate = false;
  bool beyond = false;
  while (!beyond) {
    for (int i = 0; i < 50; ++i) Create(root, L"Folder " + std::to_wstring(made++), kFolderMail);
    store->CommitFile();
    const uint64_t written = db->used_size() - usedAtOpen;
    beyond = written >= estimate;
    short_of_estimate = short_of_estimate || (written > 0 && !beyond);
    EXPECT_EQ(store->RoomToKeep(), beyond ? 0 : estimate - written) << made << " folders";
    ASSERT_LT(made, 5000) << "the folders never wrote the estimate";
  }
  EXPECT_TRUE(short_of_estimate) << "no save wrote part of the estimate";
  store->Close(nullptr, nullptr);
}

// A source's copy is estimated from what its allocation maps hold in use, when its header says
// so and the figures fit the file, twice that where blocks are compressed, and an eighth again:
// room a copy does not use is given back at its end, range by range.
TEST(PSTAssetStoreCopyEstimate, FollowsTheBytesInUseWhereTheHeaderCanBeBelieved) {
  constexpr uint64_t kFile = 1000000;
  const auto root = [](uint32_t valid, uint64_t eof, uint64_t free) {
    pstcore::root_info info;
    info.amap_valid = valid;
    info.file_eof = eof;
    info.amap_free = free;
    return info;
  };
  struct Case {
    const char* name;
    pstcore::root_info root;
    bool compressed;
    uint64_t estimate;
  };
  const std::vector<Case> cases = {
      {"maps valid", root(2, kFile, 800000), false, 225000},
      {"compressed blocks", root(2, kFile, 800000), true, 450000},
      {"maps being rewritten", root(0, kFile, 800000), false, 1125000},
      {"an end past the file", root(2, 2 * kFile, 800000), false, 1125000},
      {"more free than the end", root(2, kFile, kFile), false, 1125000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PSTAssetStore::SourceCopyEstimateOf(kFile, c.root, c.compressed), c.estimate) << c.name;
  }
}

TEST_F(PSTAssetStoreTest, FolderEndsShareACommitThatCloseMakesWhenItIsOwed) {
  const auto store = boost::make_shared<CountingStore>(NewPath());
  ASSERT_EQ(OpenStore(store, true), kOperationSucceeded);
  store->SetSaveBounds(1000, std::chrono::hours(1));
  const FolderPtr root = store->GetRootFolderMutable();
  const int opened = store->file->flushes;
  for (const wchar_t* name : {L"One", L"Two", L"Three"})
    Create(root, name, kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(store->file->flushes, opened) << "nothing is due yet";
  // Bytes written past the bound: the next folder's end commits.
  store->NoteItemWritten(1000);
  Create(root, L"Four", kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(store->file->flushes, opened + 2);
  Create(root, L"Five", kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(store->file->flushes, opened + 2);
  // The time since the last save past the bound.
  store->SetSaveBounds(1000, std::chrono::seconds(0));
  Create(root, L"Six", kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(store->file->flushes, opened + 4);
  store->SetSaveBounds(1000, std::chrono::hours(1));
  Create(root, L"Seven", kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(store->file->flushes, opened + 4);
  const auto file = store->file;
  store->Close(nullptr, nullptr);
  EXPECT_EQ(file->flushes, opened + 6) << "Close makes the commit owed";

  auto reader = MakeStore(NewPath());
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/Deleted Items=7", L"/Five=4", L"/Four=4", L"/One=4",
                                                     L"/Seven=4", L"/Six=4", L"/Three=4", L"/Two=4"}));
}

// A folder's row in its parent's hierarchy table, made with the folder and changed by its end, is
// saved by the next commit: what a commit leaves lists every folder made before it (those not yet
// ended, and their parents made on the way, among them) with the counts their ends gave them.
TEST_F(PSTAssetStoreTest, EveryCommitListsTheFoldersMadeBeforeIt) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  store->SetSaveBounds(0, std::chrono::seconds(0));
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr mail = Create(root, L"Mail", kFolderMail);
  mail->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  // Made on the way to a folder, and not ended before the next commit.
  const FolderPtr a = Create(mail, L"A", kFolderPlain);
  const FolderPtr b = Create(a, L"B", kFolderMail);
  // B's count changes in its row of A's table, which its end leaves to the next commit.
  pstcore::CreatePSTMessage(PstFolderOf(b), L"IPM.Note", pstcore::message_commit::now);
  b->EndImport(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(PstFolderOf(b)->get_property_bag().get_value_4(kContentCount), 1u);
  store->SetSaveBounds(0, std::chrono::seconds(0));
  const FolderPtr other = Create(root, L"Other", kFolderMail);
  other->EndImport(nullptr, nullptr, nullptr, nullptr);
  const std::string cut = NewPath("cut.pst");
  std::filesystem::copy_file(path, cut);
  // Made, or given a message, after the last commit: Close commits them.
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  Create(mail, L"Late", kFolderMail);
  pstcore::CreatePSTMessage(PstFolderOf(other), L"IPM.Note", pstcore::message_commit::now);
  other->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  for (const auto& [file, tree] :
       {std::pair{
            cut, std::vector<std::wstring>{L"/Deleted Items=7", L"/Mail=4", L"/Mail/A=7", L"/Mail/A/B=4", L"/Other=4"}},
        std::pair{path, std::vector<std::wstring>{L"/Deleted Items=7", L"/Mail=4", L"/Mail/A=7", L"/Mail/A/B=4",
                                                  L"/Mail/Late=4", L"/Other=4"}}}) {
    EXPECT_TRUE(pst_testing::FollowsPstFormat(file));
    auto reader = MakeStore(file);
    ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded) << file;
    EXPECT_EQ(Tree(reader), tree) << file;
    std::vector<std::wstring> names;
    CheckRows(PstFolderOf(reader->GetRootFolderMutable()), L"", names);
    reader->Close(nullptr, nullptr);
  }
}

// A folder and its three tables are saved once between two commits, at its end: made, given a
// message and ended, it adds to the commit's node records what the message adds and one record
// for each of its four nodes.
TEST_F(PSTAssetStoreTest, AFolderIsSavedOnceAtItsEnd) {
  auto store = NewStore(NewPath());
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  auto& db = dynamic_cast<pstcore::database_impl<unsigned long long>&>(*store->GetPSTFile()->get_db());
  const auto records = [&db] { return pst_testing::Internals(db).get_nbt_log().size(); };
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr open = Create(root, L"Open", kFolderMail);
  pstcore::CreatePSTMessage(PstFolderOf(open), L"IPM.Note", pstcore::message_commit::now);
  size_t before = records();
  pstcore::CreatePSTMessage(PstFolderOf(open), L"IPM.Note", pstcore::message_commit::now);
  const size_t ofAMessage = records() - before;
  for (const size_t messages : {0u, 1u}) {
    before = records();
    const FolderPtr folder = Create(root, L"Folder " + std::to_wstring(messages), kFolderMail);
    for (size_t i = 0; i < messages; ++i)
      pstcore::CreatePSTMessage(PstFolderOf(folder), L"IPM.Note", pstcore::message_commit::now);
    folder->EndImport(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(records() - before, 4 + messages * ofAMessage) << messages << " messages";
  }
  open->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);
}

// A new folder opens only the tables it is given rows in; the others are saved, at its end, as the
// store's templates made them, and read back as the tables of an empty folder.
TEST_F(PSTAssetStoreTest, ANewFolderOpensOnlyTheTablesItUses) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr parent = Create(root, L"Parent", kFolderMail);
  const FolderPtr leaf = Create(parent, L"Leaf", kFolderMail);
  pstcore::CreatePSTMessage(PstFolderOf(leaf), L"IPM.Note", pstcore::message_commit::now);
  const auto opened = [](const FolderPtr& folder) {
    const auto made = PstFolderOf(folder);
    return std::vector<bool>{made->hierarchy_table_handle() != nullptr, made->contents_table_handle() != nullptr,
                             made->associated_contents_table_handle() != nullptr};
  };
  EXPECT_EQ(opened(parent), (std::vector<bool>{true, false, false})) << "given a subfolder only";
  EXPECT_EQ(opened(leaf), (std::vector<bool>{false, true, false})) << "given a message only";
  leaf->EndImport(nullptr, nullptr, nullptr, nullptr);
  parent->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/Deleted Items=7", L"/Parent=4", L"/Parent/Leaf=4"}));
  const auto read = PstFolderOf(reader->GetRootFolderMutable()->GetSubFolderMutable(L"Parent"));
  const auto readLeaf = pstcore::open_subfolder(read, L"Leaf");
  const auto rows = [](const boost::shared_ptr<pstcore::folder>& folder) {
    return std::vector<uint64_t>{folder->get_hierarchy_table()->size(), pstcore::ContentsTableLazy(*folder)->size(),
                                 pstcore::AssociatedContentsTableLazy(*folder)->size()};
  };
  EXPECT_EQ(rows(read), (std::vector<uint64_t>{1, 0, 0}));
  EXPECT_EQ(rows(readLeaf), (std::vector<uint64_t>{0, 1, 0}));
  // The tables saved unopened hold the columns of the templates they were made from.
  const auto& db = reader->GetPSTFile()->get_db();
  const auto columnsOf = [&db](pstcore::node_id nid) { return pstcore::table(db->lookup_node(nid))->get_prop_list(); };
  EXPECT_EQ(readLeaf->get_hierarchy_table()->get_prop_list(), columnsOf(0x60D));
  EXPECT_EQ(pstcore::ContentsTableLazy(*read)->get_prop_list(), columnsOf(0x60E));
  for (const auto& folder : {read, readLeaf})
    EXPECT_EQ(pstcore::AssociatedContentsTableLazy(*folder)->get_prop_list(), columnsOf(0x60F));
  std::vector<std::wstring> names;
  CheckRows(PstFolderOf(reader->GetRootFolderMutable()), L"", names);
  reader->Close(nullptr, nullptr);
}

// A folder's end saves its tables and lets them go (a source of many folders would otherwise hold
// every folder's tables to the end): written to again, and given a subfolder, after its end, it
// keeps what it held.
TEST_F(PSTAssetStoreTest, AFolderWrittenAgainAfterItsEndKeepsWhatItHeld) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  const FolderPtr folder = Create(store->GetRootFolderMutable(), L"Mail", kFolderMail);
  const auto written = PstFolderOf(folder);
  for (int round = 0; round < 3; ++round) {
    pstcore::CreatePSTMessage(written, L"IPM.Note", pstcore::message_commit::now);
    Create(folder, L"Sub " + std::to_wstring(round), kFolderMail)->EndImport(nullptr, nullptr, nullptr, nullptr);
    folder->EndImport(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(written->contents_table_handle()) << "let go at the folder's end";
  }
  store->Close(nullptr, nullptr);

  EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), (std::vector<std::wstring>{L"/Deleted Items=7", L"/Mail=4", L"/Mail/Sub 0=4",
                                                     L"/Mail/Sub 1=4", L"/Mail/Sub 2=4"}));
  const auto read = PstFolderOf(reader->GetRootFolderMutable()->GetSubFolderMutable(L"Mail"));
  EXPECT_EQ(pstcore::ContentsTableLazy(*read)->size(), 3u);
  EXPECT_EQ(read->get_property_bag().get_value_4(kContentCount), 3u);
  std::vector<std::wstring> names;
  CheckRows(PstFolderOf(reader->GetRootFolderMutable()), L"", names);
  reader->Close(nullptr, nullptr);
}

// A folder's end lets go of the folder's object in the file (an export of many folders would
// otherwise hold every folder's property context to its end): the store keeps the one ended last,
// with the objects above it. A folder used again is opened again below the object of its parent,
// never beside an object of it that is still alive, and keeps what it held.
TEST_F(PSTAssetStoreTest, AnEndedFolderLetsGoOfItsObjectAndOpensItAgainWhenUsed) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  store->SetSaveBounds(1u << 30, std::chrono::hours(1));
  const FolderPtr root = store->GetRootFolderMutable();
  std::vector<FolderPtr> side;
  std::vector<boost::weak_ptr<pstcore::folder>> objects;
  for (int i = 0; i < 3; ++i) {
    side.push_back(Create(root, L"Side " + std::to_wstring(i), kFolderMail));
    pstcore::CreatePSTMessage(PstFolderOf(side.back()), L"IPM.Note", pstcore::message_commit::now);
    objects.push_back(PstFolderOf(side.back()));
    side.back()->EndImport(nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_TRUE(objects[0].expired());
  EXPECT_TRUE(objects[1].expired());
  EXPECT_FALSE(objects[2].expired()) << "the folder ended last is kept";

  // Each folder of a chain ended before its subfolder is made below it.
  std::vector<FolderPtr> chain{side[0]};
  std::vector<std::wstring> tree{L"/Deleted Items=7", L"/Side 0=4"};
  for (int i = 0; i < 20; ++i) {
    chain.push_back(Create(chain.back(), L"Level " + std::to_wstring(i), kFolderMail));
    tree.push_back(tree.back().substr(0, tree.back().size() - 2) + L"/Level " + std::to_wstring(i) + L"=4");
    pstcore::CreatePSTMessage(PstFolderOf(chain.back()), L"IPM.Note", pstcore::message_commit::now);
    chain.back()->EndImport(nullptr, nullptr, nullptr, nullptr);
  }
  tree.insert(tree.end(), {L"/Side 1=4", L"/Side 2=4"});
  pstcore::CreatePSTMessage(PstFolderOf(side[0]), L"IPM.Note", pstcore::message_commit::now);
  side[0]->EndImport(nullptr, nullptr, nullptr, nullptr);
  for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(PstFolderOf(chain[i])->get_parent(), PstFolderOf(chain[i - 1]));
  EXPECT_EQ(PstFolderOf(side[0])->get_parent(), PstFolderOf(root));
  store->Close(nullptr, nullptr);

  EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_EQ(Tree(reader), tree);
  FolderPtr at = reader->GetRootFolderMutable()->GetSubFolderMutable(L"Side 0");
  EXPECT_EQ(PstFolderOf(at)->get_property_bag().get_value_4(kContentCount), 2u);
  for (int i = 0; i < 20; ++i) {
    at = at->GetSubFolderMutable(L"Level " + std::to_wstring(i));
    ASSERT_TRUE(at) << i;
    EXPECT_EQ(pstcore::ContentsTableLazy(*PstFolderOf(at))->size(), 1u) << i;
  }
  std::vector<std::wstring> names;
  CheckRows(PstFolderOf(reader->GetRootFolderMutable()), L"", names);
  reader->Close(nullptr, nullptr);
}

// Only a missing name leads to a new folder: a hierarchy row naming a node that is not there
// stops the search with its error, and nothing is created.
TEST_F(PSTAssetStoreTest, ABrokenHierarchyIsNotAnsweredWithANewFolder) {
  auto store = NewStore(NewPath());
  const auto top = PstFolderOf(store->GetRootFolderMutable());
  pstcore::table& hierarchy = top->get_hierarchy_table();
  hierarchy->add_row(0x7FFFE2);
  const uint64_t rows = hierarchy->size();
  EXPECT_THROW(pstcore::create_subfolder(top, L"New", L""), pstcore::key_not_found<unsigned int>);
  EXPECT_EQ(hierarchy->size(), rows);
  FolderPtr out;
  EXPECT_THROW(store->GetRootFolderMutable()->CreateSubFolder(L"New", kFolderMail, "", nullptr, nullptr, out),
               pstcore::key_not_found<unsigned int>);
  EXPECT_EQ(hierarchy->size(), rows);
  // Listing the children never throws: the load fails with a diagnostic line, and is tried again.
  DiagnosticCapture diagnostics;
  EXPECT_TRUE(store->GetRootFolder()->GetSubFolders().empty());
  EXPECT_EQ(store->GetRootFolder()->GetSubFolderCount(), 0u);
  EXPECT_EQ(store->GetRootFolder()->LoadSubFolders(), kOperationFailed);
  EXPECT_EQ(diagnostics.Count("ERROR: PSTAssetFolder::LoadSubFolders - reading folder Store Root failed"), 2);

  auto sound = NewStore(NewPath("sound.pst"));
  EXPECT_THROW(pstcore::open_subfolder(PstFolderOf(sound->GetRootFolderMutable()), L"Nothing"),
               pstcore::key_not_found<std::wstring>);
}

// Sub-folders load on first use, after Open has promised that nothing throws: a file cut short
// or damaged anywhere either fails to open or lists what it can read, without an exception.
TEST_F(PSTAssetStoreTest, DamagedFilesListTheirFoldersWithoutThrowing) {
  const std::string path = NewPath();
  {
    auto store = NewStore(path);
    const FolderPtr root = store->GetRootFolderMutable();
    for (const wchar_t* name : {L"One", L"Two", L"Three"}) {
      const FolderPtr folder = Create(root, name, kFolderMail);
      Create(Create(folder, L"Inner", kFolderPlain), L"Deep", kFolderMail)
          ->EndImport(nullptr, nullptr, nullptr, nullptr);
      folder->EndImport(nullptr, nullptr, nullptr, nullptr);
    }
    root->EndImport(nullptr, nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  std::string image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  DiagnosticCapture diagnostics;
  int opened = 0;
  const std::string damaged = NewPath("damaged.pst");
  for (size_t at = 512; at < image.size(); at += 2048) {
    for (const bool cut : {true, false}) {
      std::string bytes = cut ? image.substr(0, at) : image;
      if (!cut) bytes[at] ^= 0x5A;
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
      auto reader = MakeStore(damaged);
      if (OpenStore(reader, false) != kOperationSucceeded) continue;
      ++opened;
      EXPECT_NO_THROW(Tree(reader)) << at << (cut ? " cut" : " flipped");
      reader->Close(nullptr, nullptr);
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(diagnostics.Count("ERROR: PSTAssetFolder::LoadSubFolders"), 0) << "no damage reached a lazy load";
}

TEST_F(PSTAssetStoreTest, AFolderWhoseStoreIsGoneFailsWithoutTouchingIt) {
  auto store = NewStore(NewPath());
  const FolderPtr root = store->GetRootFolderMutable();
  const FolderPtr child = Create(root, L"Child", kFolderMail);
  store.reset();
  ASSERT_FALSE(root->GetAssetStore());
  FolderPtr out;
  EXPECT_EQ(root->CreateSubFolder(L"New", kFolderMail, "", nullptr, nullptr, out), kOperationFailed);
  EXPECT_FALSE(out);
  EXPECT_EQ(child->LoadSubFolders(), kOperationFailed);
  root->EndImport(nullptr, nullptr, nullptr, nullptr);
}

// A top folder holding items becomes the only child of a root without a PST folder, and stands for
// the top of the store (type 9), so that a copy puts its items at the copy's top. Also: a file
// not made by this application shows its folders of tasks, notes and journal entries.
TEST_F(PSTAssetStoreTest, ForeignFilesAndTopFoldersWithItems) {
  const std::string path = NewPath();
  auto store = NewStore(path);
  FolderPtr task;
  ASSERT_EQ(store->GetDefaultFolderMutable(kAssetTask, true, nullptr, nullptr, task), kOperationSucceeded);
  const auto top = PstFolderOf(store->GetRootFolderMutable());
  top->get_property_bag().write_inline_prop(kContentCount, 3);
  source_pst::RemoveOwnFileMark(*store->GetPSTFile());
  store->GetRootFolderMutable()->EndImport(nullptr, nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_FALSE(reader->IsOwnOutputFile());
  const auto root = reader->GetRootFolder();
  EXPECT_EQ(root->GetName(), L"-- No Name --");
  EXPECT_EQ(root->GetUnitCount(), 0);
  ASSERT_EQ(root->GetSubFolders().size(), 1u);
  EXPECT_EQ(root->GetSubFolders()[0]->GetName(), L"Top of Personal Folders");
  EXPECT_EQ(root->GetSubFolders()[0]->GetUnitCount(), 3);
  EXPECT_EQ(Tree(reader),
            (std::vector<std::wstring>{L"/Top of Personal Folders=9", L"/Top of Personal Folders/Deleted Items=7",
                                       L"/Top of Personal Folders/Task=6"}));
}

// The record key of a message store is the provider id inside every entry id of its objects, and
// must be unique to the store: two output files open side by side (the numbered files of one
// export) may not share it. Each new file gets its own, the store's entry ids of its special
// folders carry it, and this application knows its own files by another mark.
TEST_F(PSTAssetStoreTest, EveryNewFileHasARecordKeyOfItsOwnThatItsEntryIdsCarry) {
  const std::vector<uint8_t> templateKey(kEmptyPstRecordKey.begin(), kEmptyPstRecordKey.end());
  std::set<std::vector<uint8_t>> keys{templateKey};
  for (const char* name : {"first.pst", "second.pst"}) {
    const std::string path = NewPath(name);
    NewStore(path)->Close(nullptr, nullptr);
    const auto reader = MakeStore(path);
    ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
    EXPECT_TRUE(reader->IsOwnOutputFile()) << name;
    const std::vector<uint8_t> key = reader->GetRecordKey();
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(keys.insert(key).second) << name << ": a record key another file has";
    pstcore::property_bag& store = reader->GetPSTFile()->get_property_bag();
    for (const pstcore::prop_tag entryId : {0x35E00102u, 0x35E30102u, 0x35E70102u}) {
      const std::vector<uint8_t> id = store.get_value_variable(entryId);
      ASSERT_EQ(id.size(), 24u);
      EXPECT_TRUE(std::equal(key.begin(), key.end(), id.begin() + 4)) << std::hex << entryId;
    }
    // The top folder is still found through the store's own entry id.
    EXPECT_EQ(pstcore::ipm_subtree_id(*reader->GetPSTFile()), 0x8022u);
    reader->Close(nullptr, nullptr);
  }

  // Without its mark, a file of ours reads as one of another origin.
  const std::string path = NewPath("first.pst");
  {
    pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), false));
    source_pst::RemoveOwnFileMark(file);
    file.get_property_bag().get_node()->save();
    file.get_db()->commit(true);
  }
  const auto reader = MakeStore(path);
  ASSERT_EQ(OpenStore(reader, false), kOperationSucceeded);
  EXPECT_FALSE(reader->IsOwnOutputFile());
}

TEST(PSTAssetFolderTypes, ContainerClassesAndFolderTypes) {
  const struct {
    const wchar_t* containerClass;
    int type;
  } cases[] = {
      {L"IPF.Note", 4},       {L"IPF.Imap", 4}, {L"IPF.Appointment", 1}, {L"IPF.Contact", 2}, {L"IPF.Journal", 3},
      {L"IPF.StickyNote", 5}, {L"IPF.Task", 6}, {L"IPF.Note.Extra", 0},  {L"ipf.note", 0},    {L"", 0}};
  for (const auto& c : cases) EXPECT_EQ(FolderTypeOfContainerClass(c.containerClass), c.type) << c.containerClass;
  for (int type = 1; type <= 6; ++type) {
    EXPECT_EQ(FolderTypeOfContainerClass(ContainerClassOfFolderType(static_cast<AssetFolderType>(type))), type);
  }
  EXPECT_EQ(ContainerClassOfFolderType(kFolderPlain), L"");
}

// Two other PST readers, run as black boxes, see the folders we made.
using external_tool::OnPath;

std::set<std::string> FoldersBelow(const std::filesystem::path& base) {
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    if (entry.is_directory()) folders.insert(std::filesystem::relative(entry.path(), base).string());
  }
  return folders;
}

class OtherReadersTest : public PSTAssetStoreTest {
 protected:
  std::string MakeTree() {
    const std::string path = NewPath("tree.pst");
    auto store = NewStore(path);
    const FolderPtr root = store->GetRootFolderMutable();
    const FolderPtr projects = Create(root, L"Projects", kFolderMail);
    const FolderPtr alpha = Create(projects, L"Alpha", kFolderMail);
    Create(alpha, L"Deep", kFolderPlain);
    Create(projects, L"Beta", kFolderMail);
    root->EndImport(nullptr, nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
    return path;
  }
};

TEST_F(OtherReadersTest, PffexportShowsTheTree) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const std::string path = MakeTree();
  const std::string target = NewPath("pff");
  std::string output;
  ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-t", target, path}, output)) << output;
  const std::set<std::string> folders = FoldersBelow(target + ".export");
  for (const char* expected : {"Top of Personal Folders/Projects", "Top of Personal Folders/Projects/Alpha",
                               "Top of Personal Folders/Projects/Alpha/Deep", "Top of Personal Folders/Projects/Beta",
                               "Top of Personal Folders/Deleted Items"}) {
    EXPECT_EQ(folders.count(expected), 1u) << expected;
  }
}

TEST_F(OtherReadersTest, ReadpstShowsTheTree) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  const std::string path = MakeTree();
  const std::string target = NewPath("readpst");
  std::filesystem::create_directory(target);
  std::string output;
  ASSERT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-o", target, path}, output)) << output;
  // readpst names every folder it walks, and after a folder's children says how many it walked,
  // under the store's display name for the top.
  for (const char* line : {"Processing Folder \"Deleted Items\"", "Processing Folder \"Projects\"",
                           "Processing Folder \"Alpha\"", "Processing Folder \"Deep\"", "Processing Folder \"Beta\"",
                           "\"Export\" - 2 items done", "\"Projects\" - 2 items done", "\"Alpha\" - 1 items done"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
