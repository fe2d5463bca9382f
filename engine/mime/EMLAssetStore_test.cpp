/*
 * Exercises an EML store against real folder trees built in a temporary folder: each test writes
 * files, links or pipes, opens a store or folder on them, and compares what is listed, handed out
 * and logged. Message texts carry their subject, so a walk's subjects tell which files were read.
 * Opening lists the tree and walking reads the files, so several tests change the disk between the
 * two to see which step notices. Tests that depend on refused access skip themselves where
 * permissions have no effect. The last tests cover importing, counting from a given listing, and
 * the order of names.
 */
#include "engine/mime/EMLAssetStore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/testing/DeferredWalk.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/testing/ContactItem.h"
#include "engine/mime/testing/SourceWalk.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using testing::AllSubjects;
using testing::ContactItem;
using testing::FolderContent;
using testing::WalkStore;

// The smallest text the tests need: two headers, an empty line and a body, with CRLF line ends.
// The subject is the only part that differs, so Message("s1") is recognised in a walk as L"s1".
// There is no Date header.
std::string Message(const std::string& subject) {
  return "From: a@example.com\r\nSubject: " + subject + "\r\n\r\nBody of " + subject + "\r\n";
}

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// statement finds the bytes on disk. Binary mode keeps the CRLF as given. An existing file is
// truncated; the parent folder must exist, since a failed write is not reported.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Opens without progress or logger, for tests that look only at the result. An EXPECT is used
// because gtest's ASSERT macros cannot return a value: after a failed open the test is marked
// failed but still gets the store and goes on.
boost::shared_ptr<EMLAssetStore> OpenStore(const std::string& path, bool includeEmpty = true) {
  auto store = boost::make_shared<EMLAssetStore>(path, L"EML Files", includeEmpty, "");
  EXPECT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  return store;
}

// A tree with every kind of entry the scan and the walk must get right.
class EMLTreeTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test may remove files without affecting the others.
  void SetUp() override {
    mail_ = temp_.Path() / "Mail";
    // A folder whose name ends like a message's: it has to be entered as a folder, and must not be
    // counted among the messages of Mail.
    fs::create_directories(mail_ / "y.eml");
    fs::create_directories(mail_ / "Sub" / "Inner");
    fs::create_directories(mail_ / "Empty");
    fs::create_directories(mail_ / ".hidden");
    Write(mail_ / "a.eml", Message("a"));
    // The extension in capitals still makes a message.
    Write(mail_ / "B.EML", Message("B"));
    // This file and d.txt hold valid message text, so nothing but their names can keep them out.
    Write(mail_ / "c.emlx", Message("not handed out"));
    Write(mail_ / "d.txt", Message("not handed out"));
    Write(mail_ / "._x.eml", "AppleDouble");
    Write(mail_ / ".x.eml", Message("hidden file"));
    Write(mail_ / "y.eml" / "z.eml", Message("z"));
    Write(mail_ / "Sub" / "s1.eml", Message("s1"));
    Write(mail_ / "Sub" / "Inner" / "s2.eml", Message("s2"));
    // A hidden folder is walked although hidden files are passed over: "h" is expected in
    // /Mail/.hidden, while .x.eml is reported as hidden.
    Write(mail_ / ".hidden" / "h.eml", Message("h"));
    // Opening a FIFO for reading normally blocks until a writer comes, so code that opened this
    // entry like a file would hang the test. A failed ASSERT here keeps the test body from running
    // on an incomplete tree.
    ASSERT_EQ(mkfifo((mail_ / "pipe.eml").c_str(), 0600), 0);
    fs::create_symlink(mail_ / "nowhere.eml", mail_ / "dangling.eml");
    // A link to a regular file counts as a message of its own, which is why the subject "a" is
    // expected twice in /Mail.
    fs::create_symlink(mail_ / "a.eml", mail_ / "link.eml");
    // Leads from inside the tree back to its top. Followed without a check for folders already
    // read, it would make the walk endless.
    fs::create_symlink(mail_, mail_ / "Sub" / "up");
    // A link to itself exists as an entry but can never be resolved; it is reported in the same
    // words as the dangling link.
    fs::create_symlink(mail_ / "loop", mail_ / "loop");
  }

  TempFolder temp_;
  fs::path mail_;
};

TEST_F(EMLTreeTest, LoadsAndWalksEveryMessageOnce) {
  DiagnosticCapture diagnostics;
  const auto store = OpenStore(mail_.string());
  EXPECT_EQ(store->GetStoreType(), kStoreEMLFiles);
  const std::map<std::wstring, FolderContent> content = WalkStore(*store);
  // A multiset leaves the order of the files out of the comparison but keeps duplicates: with a
  // set, losing either a.eml or link.eml would go unnoticed.
  std::map<std::wstring, std::multiset<std::wstring>> found;
  for (const auto& [path, folder] : content) found[path] = {folder.subjects.begin(), folder.subjects.end()};
  // The chosen folder holds messages of its own: it is the one child of an unnamed root, and its
  // sub-folders stay below it.
  const std::map<std::wstring, std::multiset<std::wstring>> expected = {
      {L"/", {}},
      {L"/Mail", {L"a", L"B", L"a"}},
      {L"/Mail/y.eml", {L"z"}},
      {L"/Mail/Sub", {L"s1"}},
      {L"/Mail/Sub/Inner", {L"s2"}},
      {L"/Mail/Empty", {}},
      {L"/Mail/.hidden", {L"h"}},
  };
  // Whole maps are compared, so a folder too many, such as /Mail/Sub/up, fails as surely as a
  // missing one.
  EXPECT_EQ(found, expected);
  EXPECT_EQ(content.at(L"/").type, kFolderStoreRoot);
  EXPECT_EQ(content.at(L"/Mail").type, kFolderMail);
  EXPECT_EQ(content.at(L"/Mail/Sub").type, kFolderMail);
  // a.eml, B.EML and link.eml, the files the walk hands out; not the hidden .x.eml or ._x.eml, the
  // directory, the FIFO, the dangling link.
  EXPECT_EQ(content.at(L"/Mail").units, 3);
  // Three in Mail and one each in y.eml, Sub, Inner and .hidden: 3 + 4 = 7.
  EXPECT_EQ(AllSubjects(content).size(), 7u);
  EXPECT_GE(diagnostics.Count("dangling.eml"), 1);
  EXPECT_GE(diagnostics.Count("pipe.eml"), 1);
  // Every file the tree holds that is not a message handed out is named, with the reason.
  const std::wstring folder = mail_.wstring() + L"/";
  std::vector<std::wstring> notTaken = store->GetEntriesNotTaken();
  // Sorted because the order of the report is not under test. The expected list follows character
  // codes, so '.' comes before 'S', and 'S' before the small letters.
  std::sort(notTaken.begin(), notTaken.end());
  EXPECT_EQ(notTaken, (std::vector<std::wstring>{
                          folder + L"._x.eml: hidden",
                          folder + L".x.eml: hidden",
                          folder + L"Sub/up: another way to a folder read already",
                          folder + L"c.emlx: not an .eml file",
                          folder + L"d.txt: not an .eml file",
                          folder + L"dangling.eml: a link that leads nowhere",
                          folder + L"loop: a link that leads nowhere",
                          folder + L"pipe.eml: not a regular file",
                      }));
}

TEST_F(EMLTreeTest, EmptyFoldersCanBeLeftOut) {
  const auto store = OpenStore(mail_.string(), false);
  const auto content = WalkStore(*store);
  // Empty is missing only because the store was opened with includeEmpty false; the first test
  // finds it with true. Inner stays because it holds s2.eml.
  EXPECT_FALSE(content.count(L"/Mail/Empty"));
  EXPECT_TRUE(content.count(L"/Mail/Sub/Inner"));
}

TEST_F(EMLTreeTest, ItemInfoAndRetrieval) {
  const auto store = OpenStore(mail_.string());
  // The path starts with Mail because the chosen folder has messages of its own and so hangs below
  // an unnamed root.
  const auto folder = store->RetrieveFolderByPath({L"Mail", L"Sub"});
  ASSERT_TRUE(folder);
  auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  // Until Begin is called the iterator stands on no item, and asking for its info gives an empty
  // id instead of failing.
  EXPECT_EQ(iterator->GetCurrentAssetInfo().itemId, "");
  iterator->Begin();
  ASSERT_TRUE(iterator->HasCurrent());
  const AssetInfo info = iterator->GetCurrentAssetInfo();
  // An item's id is the full path of its file; the same id is handed to RetrieveAsset below.
  EXPECT_EQ(info.itemId, (mail_ / "Sub" / "s1.eml").string());
  EXPECT_EQ(info.folderId, folder->GetUID());
  EXPECT_EQ(info.assetType, kAssetEmail);
  uint64_t units = 0;
  iterator->GetUnitCount(units);
  // Only the folder's own messages count: s2.eml in Inner is not added to s1.eml.
  EXPECT_EQ(units, 1u);
  const auto result = iterator->GetCurrent();
  EXPECT_EQ(result->GetUnits(), 1);
  EXPECT_EQ(result->GetAsset()->GetDescription(), (mail_ / "Sub" / "s1.eml").wstring());

  boost::shared_ptr<IAsset> asset;
  EXPECT_EQ(folder->RetrieveAsset(info.itemId, nullptr, nullptr, nullptr, asset), kOperationSucceeded);
  EXPECT_EQ(boost::dynamic_pointer_cast<IEmailAsset>(asset)->GetSubject(), L"s1");
  // a.eml exists and is a message, but it belongs to the parent folder. An id is accepted only by
  // the folder that holds the file, so an existing path is not enough.
  EXPECT_EQ(folder->RetrieveAsset((mail_ / "a.eml").string(), nullptr, nullptr, nullptr, asset), kOperationFailed);
  EXPECT_EQ(folder->RetrieveAsset((mail_ / "Sub" / "gone.eml").string(), nullptr, nullptr, nullptr, asset),
            kOperationFailed);
}

TEST_F(EMLTreeTest, FileGoneBeforeItIsRead) {
  const auto store = OpenStore(mail_.string());
  auto iterator =
      store->RetrieveFolderByPath({L"Mail", L"Sub"})->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  ASSERT_TRUE(iterator->HasCurrent());
  // The file was listed at the open and the iterator already stands on it, but it is read only by
  // GetCurrent. The loss must come back as a failed result without an asset, not as a null result.
  fs::remove(mail_ / "Sub" / "s1.eml");
  const auto result = iterator->GetCurrent();
  EXPECT_EQ(result->GetStatus(), kOperationFailed);
  EXPECT_FALSE(result->GetAsset());
}

// The read-ahead loads each file through the iterator's deferred loading, on another thread while
// the walk goes on: the export sees the items and writes the log of a walk on one thread.
TEST_F(EMLTreeTest, ADeferredWalkGivesWhatAWalkOnOneThreadGives) {
  const DiagnosticCapture quiet;
  const auto store = OpenStore(mail_.string());
  const auto folder = store->RetrieveFolderByPath({L"Mail"});
  ASSERT_TRUE(folder);
  // The same folder is walked twice, directly and then with deferred loading, so that items and
  // log can be compared one to one. The count of deferred loads proves that the second walk really
  // took the other path.
  const testing::WalkRecord records[] = {testing::WalkItems(*folder, kIterateAll, false),
                                         testing::WalkItems(*folder, kIterateAll, true)};
  EXPECT_EQ(records[1].deferred, 3u) << "a.eml, B.EML and link.eml";
  EXPECT_EQ(records[0].items, records[1].items);
  EXPECT_EQ(records[0].log, records[1].log);
  // The dangling link and the FIFO are no messages of the folder: its load noted them, its walk
  // meets only the files it listed.
  EXPECT_TRUE(records[0].log.empty());

  // A file gone once the walk moved on fails its item, with the file and the reason, and logs
  // nothing itself: the export names the item once.
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto iterator =
      store->RetrieveFolderByPath({L"Mail", L"Sub"})->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  // The load is taken while the iterator stands on the item and called only after Increment, so it
  // has to carry what it needs and may not look at the iterator's current position.
  const DeferredLoad load = iterator->GetCurrentDeferred();
  ASSERT_TRUE(load);
  iterator->Increment();
  fs::remove(mail_ / "Sub" / "s1.eml");
  const DeferredResult loaded = load();
  EXPECT_EQ(loaded.result->GetStatus(), kOperationFailed);
  // A failed item still counts as one unit, so totals agree with the number of files listed.
  EXPECT_EQ(loaded.result->GetUnits(), 1);
  EXPECT_EQ(loaded.result->GetSourceLocation(), (mail_ / "Sub" / "s1.eml").wstring());
  EXPECT_EQ(loaded.result->GetFailureReason(), L"the file is gone since the source was loaded");
  // The log step is a separate callable that may be empty. It is run before the logger is checked,
  // so the check covers lines written by the load and lines put off until now.
  if (loaded.log) loaded.log();
  EXPECT_TRUE(logger->Lines().empty());
}

TEST(EMLAssetStoreTest, BrokenEntriesDoNotEndTheWalk) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Box");
  for (int i = 0; i < 30; ++i) Write(temp.Path() / "Box" / (std::to_string(i) + ".eml"), Message(std::to_string(i)));
  // The folder now gets 32 entries, of which 30 are messages. Neither this link nor the pipe may
  // stop the walk or enter the unit count.
  fs::create_symlink(temp.Path() / "nowhere.eml", temp.Path() / "Box" / "dangling.eml");
  ASSERT_EQ(mkfifo((temp.Path() / "Box" / "pipe.eml").c_str(), 0600), 0);
  const auto store = OpenStore((temp.Path() / "Box").string());
  const auto content = WalkStore(*store);
  EXPECT_EQ(content.at(L"/Box").subjects.size(), 30u);
  EXPECT_EQ(content.at(L"/Box").units, 30);
  EXPECT_EQ(AllSubjects(content).size(), 30u);
}

// An entry whose status the system refuses (a link to a name longer than it takes) is named for the
// user; the rest loads and its messages are handed out.
TEST(EMLAssetStoreTest, AnEntryThatCannotBeExaminedIsNamedAndTheRestLoads) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Box" / "Deeper");
  Write(temp.Path() / "Box" / "a.eml", Message("a"));
  Write(temp.Path() / "Box" / "Deeper" / "b.eml", Message("b"));
  // A name of 300 characters exceeds the 255 bytes common file systems allow, so following the
  // link fails with "name too long" and not with "no such file". Creating the link works because
  // its target is stored as text and not looked up.
  fs::create_symlink(temp.Path() / std::string(300, 'x') / "c.eml", temp.Path() / "Box" / "long.eml");
  auto store = boost::make_shared<EMLAssetStore>((temp.Path() / "Box").string(), L"EML Files", true, "");
  const auto logger = boost::make_shared<RecordingLogger>();
  const DiagnosticCapture quiet;
  ASSERT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationSucceeded);
  // The whole list is compared, so the good files must not cause any message either.
  EXPECT_EQ(logger->Messages(),
            std::vector<std::wstring>{(temp.Path() / "Box" / "long.eml").wstring() + L" is left out: path too long."});
  const auto content = WalkStore(*store);
  EXPECT_EQ(content.at(L"/Box").subjects, std::vector<std::wstring>{L"a"});
  EXPECT_EQ(content.at(L"/Box/Deeper").subjects, std::vector<std::wstring>{L"b"});
}

TEST(EMLAssetStoreTest, SourceWithoutMessagesOfItsOwn) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail" / "Inbox");
  fs::create_directories(temp.Path() / "Mail" / "Sent");
  Write(temp.Path() / "Mail" / "Inbox" / "1.eml", Message("1"));
  Write(temp.Path() / "Mail" / "Sent" / "2.eml", Message("2"));
  auto progress = boost::make_shared<RecordingProgress>();
  auto store = boost::make_shared<EMLAssetStore>((temp.Path() / "Mail").string(), L"", true, "");
  // An empty name given to the constructor is replaced by a default one.
  EXPECT_EQ(store->GetDisplayName(), L"EML Store");
  EXPECT_EQ(store->Open({}, progress, progress, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  // With no messages directly in it, the chosen folder is itself the root, so paths start at
  // /Inbox and not at /Mail/Inbox.
  EXPECT_EQ(store->GetRootFolder()->GetName(), L"Mail");
  EXPECT_EQ(store->GetRootFolder()->GetFolderType(), kFolderStoreRoot);
  const auto content = WalkStore(*store);
  // The root, Inbox and Sent.
  EXPECT_EQ(content.size(), 3u);
  EXPECT_EQ(content.at(L"/Inbox").subjects, std::vector<std::wstring>{L"1"});
  EXPECT_EQ(content.at(L"/Inbox").type, kFolderMail);
  EXPECT_EQ(progress->messages.size(), 3u);

  boost::shared_ptr<IAssetFolderMutable> out;
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetEmail, false, nullptr, nullptr, out), kOperationSucceeded);
  EXPECT_EQ(out, store->GetRootFolderMutable());
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetContact, false, nullptr, nullptr, out), kOperationFailed);
  // The successful call above left the root folder in out, so this shows that a refused call
  // clears the pointer and does not leave the old value behind.
  EXPECT_FALSE(out);
  EXPECT_TRUE(store->SupportsFolderType(kFolderMail));
  EXPECT_FALSE(store->SupportsFolderType(kFolderContacts));

  auto cancelled = boost::make_shared<RecordingProgress>();
  // Cancelled before the open starts, so the outcome does not depend on timing. A second store is
  // used because the first is open already.
  cancelled->Cancel();
  auto other = boost::make_shared<EMLAssetStore>((temp.Path() / "Mail").string(), L"", true, "");
  EXPECT_EQ(other->Open({}, cancelled, cancelled, nullptr, false, 0, nullptr, nullptr), kOperationAborted);
  EXPECT_FALSE(other->IsOpen());
}

TEST(EMLAssetStoreTest, UnreadableFileIsAFailedItem) {
  const bound_by_permissions::BoundByPermissions bound;
  // A superuser normally reads files whatever their mode, and the expected failure would then not
  // happen.
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  TempFolder temp;
  Write(temp.Path() / "locked.eml", Message("locked"));
  fs::permissions(temp.Path() / "locked.eml", fs::perms::none);
  const auto store = OpenStore(temp.Path().string());
  // locked.eml lies directly in the chosen folder, so the root has that folder as its child and
  // the iterator must come from there. Listing needs rights on the folder only, so the file is an
  // item even though it cannot be read.
  auto iterator =
      store->GetRootFolder()->GetSubFolders().front()->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  ASSERT_TRUE(iterator->HasCurrent());
  EXPECT_EQ(iterator->GetCurrent()->GetStatus(), kOperationFailed);
}

// A file is no EML source, and the logger given to the open says so.
TEST(EMLAssetStoreTest, AFileIsNoSourceAndTheLogSaysWhy) {
  TempFolder temp;
  // The content and the name are those of a valid message, so the refusal rests on the path being
  // a file and not a folder.
  Write(temp.Path() / "note.eml", Message("n"));
  auto store = boost::make_shared<EMLAssetStore>((temp.Path() / "note.eml").string(), L"", true, "");
  const auto logger = boost::make_shared<RecordingLogger>();
  const DiagnosticCapture quiet;
  EXPECT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationFailed);
  EXPECT_EQ(logger->Messages(),
            std::vector<std::wstring>{ZentrelStringUtilities::UTF8ToWString((temp.Path() / "note.eml").string()) +
                                      L" is not a folder: choose the folder that holds the .eml "
                                      L"files."});
}

// A folder that cannot be listed stays in the tree, empty, and is logged; a file that cannot be
// read stays counted and is logged; the rest loads.
TEST(EMLAssetStoreTest, UnreadableEntriesAreLoggedAndTheRestLoads) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail" / "Inbox");
  Write(temp.Path() / "Mail" / "Inbox" / "a.eml", Message("a"));
  Write(temp.Path() / "Mail" / "Inbox" / "b.eml", Message("b"));
  fs::create_directories(temp.Path() / "Mail" / "Closed");
  // Access is taken away only after the tree is complete, since nothing could be created in Closed
  // afterwards.
  fs::permissions(temp.Path() / "Mail" / "Inbox" / "b.eml", fs::perms::none);
  fs::permissions(temp.Path() / "Mail" / "Closed", fs::perms::none);
  auto store = boost::make_shared<EMLAssetStore>((temp.Path() / "Mail").string(), L"", true, "");
  const auto logger = boost::make_shared<RecordingLogger>();
  const DiagnosticCapture quiet;
  ASSERT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationSucceeded);
  std::vector<std::wstring> messages = logger->Messages();
  // The order in which the two problems are met is not fixed; sorted, "Could not list" comes
  // before "Could not read".
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::wstring>{
                L"Could not list the folder " +
                    ZentrelStringUtilities::UTF8ToWString((temp.Path() / "Mail" / "Closed").string()) +
                    L": Permission denied",
                L"Could not read " +
                    ZentrelStringUtilities::UTF8ToWString((temp.Path() / "Mail" / "Inbox" / "b.eml").string()) +
                    L": Permission denied"}));
  std::vector<std::wstring> names;
  for (const auto& folder : store->GetRootFolder()->GetSubFolders()) names.push_back(folder->GetName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Closed", L"Inbox"}));
  // Access is given back once the checks are done, so that the tree can be listed and removed
  // again.
  fs::permissions(temp.Path() / "Mail" / "Inbox" / "b.eml", fs::perms::owner_all);
  fs::permissions(temp.Path() / "Mail" / "Closed", fs::perms::owner_all);
}

TEST(EMLAssetFolderTest, CreateSubFolderAndImport) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Out" / "Box");
  for (const char* name : {"1.eml", "2.eml", "3.eml"}) Write(temp.Path() / "Out" / "Box" / name, Message(name));
  const auto store = OpenStore((temp.Path() / "Out").string());
  // Out holds only a folder, so it is the root and the path to Box does not name it.
  const auto box = store->RetrieveFolderMutableByPath({L"Box"});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->GetUnitCount(), 3);

  boost::shared_ptr<IAssetFolderMutable> child;
  // The separator in the name becomes an underscore, which makes one folder a_b and not a folder b
  // inside a.
  EXPECT_EQ(box->CreateSubFolder(L"a/b", kFolderMail, "", nullptr, nullptr, child), kOperationSucceeded);
  ASSERT_TRUE(child);
  EXPECT_TRUE(fs::is_directory(temp.Path() / "Out" / "Box" / "a_b"));
  boost::shared_ptr<IAssetFolderMutable> same;
  // A_B matches the existing a_b regardless of case, and the same folder object is returned
  // instead of a second one.
  EXPECT_EQ(box->CreateSubFolder(L"A_B", kFolderMail, "", nullptr, nullptr, same), kOperationSucceeded);
  EXPECT_EQ(same, child);
  // Both dots are replaced, so the name cannot lead out to the parent: the folder is Box/__.
  EXPECT_EQ(box->CreateSubFolder(L"..", kFolderMail, "", nullptr, nullptr, same), kOperationSucceeded);
  EXPECT_EQ(same->GetSourcePath(), (temp.Path() / "Out" / "Box" / "__").string());

  // An item read from a file describes itself by its path: the name keeps no separator.
  const std::string source = (temp.Path() / "Out" / "Box" / "1.eml").string();
  auto asset = boost::make_shared<EMLEmailAsset>(source);
  std::wstring expectedName = asset->GetDescription();
  for (wchar_t& c : expectedName) c = c == L'/' ? L'_' : c;
  // The imported file's name is the description followed by the next number: Box counts 3
  // messages, so the number is 4.
  const fs::path target = temp.Path() / "Out" / "Box" / (fs::path(expectedName).string() + "_4.eml");
  // Puts a file under that name after the store was opened, so the count is still 3. It is far
  // longer than the message, so a write that did not cut the old content would leave a tail of 'o'
  // and fail the comparison below.
  Write(target, std::string(5000, 'o'));
  const AssetOperationResult result = box->ImportAsset(asset, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(result.code, kImportWritten);
  EXPECT_EQ(result.message, target.string());
  EXPECT_EQ(TempFolder::ReadFile(target.string()), Message("1.eml"));
  EXPECT_EQ(box->GetUnitCount(), 4);

  // Something other than a regular file under the name is left alone.
  fs::create_symlink(temp.Path() / "elsewhere",
                     temp.Path() / "Out" / "Box" / (fs::path(expectedName).string() + "_5.eml"));
  EXPECT_EQ(box->ImportAsset(asset, nullptr, nullptr, nullptr, "").code, kImportFailed);
  // The link's target does not exist, so writing through the link would have created it.
  EXPECT_FALSE(fs::exists(temp.Path() / "elsewhere"));

  auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(box->ImportAsset(boost::make_shared<ContactItem>(), nullptr, nullptr, logger, "").code, kImportNotAccepted);
  EXPECT_EQ(logger->Messages(),
            std::vector<std::wstring>{L"[Error] Can not copy following item as it is not an email:\nCard"});
}

// A folder counts the messages among what the walk listed of it, without listing its directory
// again: a file put there since waits for the next load, and the walk's kinds say what is a file.
TEST(EMLAssetFolderTest, CountsTheMessagesTheWalkListed) {
  using ZTFileSystem::EntryKind;
  const TempFolder temp;
  const fs::path mail = temp.Path() / "Mail";
  fs::create_directories(mail / "d.eml");
  // b.eml is on disk but left out of the listing below, so counting it would show that the
  // directory was read again.
  for (const char* name : {"a.eml", "b.eml", "C.EML", ".h.eml", "x.txt"}) Write(mail / name, Message(name));
  // Only C.EML and a.eml count. The others each fail on one point: d.eml is a directory, .h.eml is
  // hidden, x.txt has another extension, and gone.eml is missing despite its fitting name.
  const std::vector<ZTFileSystem::FolderWalk::Entry> walked = {{"C.EML", EntryKind::kRegularFile},
                                                               {"a.eml", EntryKind::kRegularFile},
                                                               {"d.eml", EntryKind::kDirectory},
                                                               {".h.eml", EntryKind::kRegularFile},
                                                               {"x.txt", EntryKind::kRegularFile},
                                                               {"gone.eml", EntryKind::kMissing}};
  const auto folder = boost::make_shared<EMLAssetFolder>(mail.string(), boost::weak_ptr<IAssetStore>(),
                                                         boost::weak_ptr<IAssetFolder>(), 1);
  const int directory = ::open(mail.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // A listing that ended in an error still counts what it had found. The second call replaces the
  // first result: the count stays 2 and does not grow to 4, and the error returns to 0.
  for (const int error : {EIO, 0}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(kOperationSucceeded, folder->CountWalked(directory, walked, error));
    EXPECT_EQ(2, folder->GetUnitCount());
    EXPECT_EQ(error, folder->ListError());
    EXPECT_TRUE(folder->UnreadableFiles().empty());
  }
  ::close(directory);
  const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_TRUE(iterator);
  ASSERT_EQ(kOperationSucceeded, iterator->Begin());
  std::vector<std::string> items;
  for (; iterator->HasCurrent(); iterator->Increment()) items.push_back(iterator->GetCurrentAssetInfo().itemId);
  // The listing gave C.EML first, but items come in name order without regard to case; by bytes
  // alone 'C' would come before 'a'.
  EXPECT_EQ(items, (std::vector<std::string>{(mail / "a.eml").string(), (mail / "C.EML").string()}));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon

namespace {

// A folder's files are walked in the order a file manager shows their names.
TEST(EMLAssetStoreTest, FilesComeInTheOrderOfTheirNames) {
  // Runs of digits compare as numbers: m3 comes before m10, and m03b follows m3.eml because 3
  // equals 03 and '.' comes before 'b'.
  const std::vector<std::string> ordered = {"a.eml",   "B.eml",   "m3.eml",  "m03b.eml", "m10.eml",
                                            "m31.eml", "m39.eml", "m91.eml", "m91x.eml", "z.eml"};
  // Each pair is tried in both directions and each name against itself, where the answer must be
  // false, as sorting requires of a comparison.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(i < j, ZentrelMIMEEngineCommon::NameComesBefore(ordered[i], ordered[j]))
          << ordered[i] << " / " << ordered[j];
    }
  }
  EXPECT_TRUE(ZentrelMIMEEngineCommon::NameComesBefore("A.eml", "a.eml")) << "a tie goes by the bytes";
  // The numbers are equal, 01 and 1, so the bytes decide again: '0' comes before '1'.
  EXPECT_TRUE(ZentrelMIMEEngineCommon::NameComesBefore("m01.eml", "m1.eml"));
}

}  // namespace
