// The stores of the two folder layouts: the trees they build from the mailbox folders, the
// message folders and counts of their mailboxes, and the files their walks yield.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <map>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/applemail/testing/MailboxSamples.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/testing/DeferredWalk.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

constexpr char kUuid[] = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Full path -> {type, unit count} of every folder below the root.
using Tree = std::map<std::wstring, std::pair<AssetFolderType, int64_t>>;

void Collect(const boost::shared_ptr<IAssetFolder>& folder, Tree& tree) {
  for (const auto& child : folder->GetSubFolders()) {
    tree[child->GetFullPath()] = {child->GetFolderType(), child->GetUnitCount()};
    Collect(child, tree);
  }
}

template <class Store>
Tree Open(const fs::path& root, boost::shared_ptr<Store>* kept = nullptr) {
  auto store = boost::make_shared<Store>(root.string(), L"", "");
  EXPECT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  EXPECT_EQ(L"Apple Mail Database", store->GetDisplayName());
  Tree tree;
  if (store->GetRootFolder()) Collect(store->GetRootFolder(), tree);
  if (kept) *kept = store;
  return tree;
}

std::vector<std::string> Walk(const boost::shared_ptr<IAssetFolder>& folder) {
  const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  EXPECT_EQ(kOperationSucceeded, iterator->Begin());
  std::vector<std::string> names;
  for (; iterator->HasCurrent(); iterator->Increment()) {
    names.push_back(iterator->GetCurrentAssetInfo().itemId);
    EXPECT_TRUE(iterator->GetCurrent()->GetAsset());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Message(const fs::path& path) { WriteBytes(path, EmlxBytes(SimpleMessage(path.filename().string()))); }

TEST(FirstLayoutStoreTest, TreeOfMailboxes) {
  TempFolder folder;
  const fs::path root = folder.Path();
  for (const char* name : {"1.emlx", "2.partial.emlx", "3.EMLX", "._4.emlx", ".hidden.emlx"}) {
    Message(root / "Mailboxes/INBOX.mbox/Messages" / name);
  }
  WriteBytes(root / "Mailboxes/INBOX.mbox/Messages/Info.plist", "x");
  fs::create_directories(root / "IMAP-ann@x/Work.imapmbox/Messages");
  fs::create_directories(root / "Feeds/News.RSSMBOX");
  fs::create_directories(root / "Projects.MBOX/Sub.mbox/Messages");
  // A mailbox's "Messages" folder is searched for mailboxes like any other folder.
  fs::create_directories(root / "Projects.MBOX/Messages/Odd.mbox/Messages");
  fs::create_directories(root / "Empty/Deeper/Nothing");
  fs::create_directories(root / "Both.mbox/Messages");
  fs::create_directories(root / "Both.mbox/Messages.mbox");
  fs::create_directories(root / "Both.mbox/Inner/Leaf.mbox");
  fs::create_directories(root / "BothNoMailbox.mbox/Messages");
  fs::create_directories(root / "BothNoMailbox.mbox/Messages.mbox");
  fs::create_directories(root / "Exported/Old.mbox/Messages");
  WriteBytes(root / "Exported/mbox", "From x\n");
  fs::create_directory_symlink(root / "Mailboxes", root / "Mailboxes/INBOX.mbox/loop");
  boost::shared_ptr<AppleMailDBStoreV1> store;
  const Tree expected = {
      {L"/Mailboxes", {kFolderPlain, 0}},
      {L"/Mailboxes/INBOX", {kFolderMail, 4}},
      {L"/IMAP-ann@x", {kFolderPlain, 0}},
      {L"/IMAP-ann@x/Work", {kFolderMail, 0}},
      {L"/Feeds", {kFolderPlain, 0}},
      {L"/Feeds/News", {kFolderMail, 0}},
      {L"/Projects", {kFolderMail, 0}},
      {L"/Projects/Sub", {kFolderMail, 0}},
      {L"/Projects/Messages", {kFolderPlain, 0}},
      {L"/Projects/Messages/Odd", {kFolderMail, 0}},
      {L"/Both.mbox", {kFolderPlain, 0}},
      {L"/Both.mbox/Inner", {kFolderPlain, 0}},
      {L"/Both.mbox/Inner/Leaf", {kFolderMail, 0}},
      // "Messages.mbox" beside "Messages" is itself a mailbox, named Messages.
      {L"/Both.mbox/Messages", {kFolderMail, 0}},
      {L"/BothNoMailbox.mbox", {kFolderPlain, 0}},
      {L"/BothNoMailbox.mbox/Messages", {kFolderMail, 0}},
  };
  EXPECT_EQ(expected, Open<AppleMailDBStoreV1>(root, &store));
  // The count leaves out only AppleDouble companions; the walk passes over every hidden name.
  const auto inbox = store->RetrieveFolderByPath({L"Mailboxes", L"INBOX"});
  ASSERT_TRUE(inbox);
  EXPECT_EQ((std::vector<std::string>{"1.emlx", "2.partial.emlx", "3.EMLX"}), Walk(inbox));
  EXPECT_FALSE(inbox->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, nullptr, nullptr));
  EXPECT_TRUE(Walk(store->GetRootFolder()).empty());
  // Their walks may be begun on the threads that begin folders ahead of the one being written.
  EXPECT_TRUE(inbox->MayBeginAhead());
  EXPECT_TRUE(store->GetRootFolder()->MayBeginAhead());
  EXPECT_TRUE(store->SupportsFolderType(kFolderMail));
  EXPECT_FALSE(store->SupportsFolderType(kFolderPlain));

  const auto mailbox = boost::dynamic_pointer_cast<AppleMailAssetFolderV1>(inbox);
  ASSERT_TRUE(mailbox);
  boost::shared_ptr<IAsset> asset;
  EXPECT_EQ(kOperationSucceeded,
            mailbox->RetrieveAssetFromFile((root / "Mailboxes/INBOX.mbox/Messages/1.emlx").string(), asset));
  EXPECT_TRUE(boost::dynamic_pointer_cast<EMLXEmailAsset>(asset));
  EXPECT_EQ(kOperationFailed,
            mailbox->RetrieveAssetFromFile((root / "IMAP-ann@x/Work.imapmbox/Messages/1.emlx").string(), asset));
  EXPECT_EQ(kOperationFailed,
            mailbox->RetrieveAssetFromFile((root / "Mailboxes/INBOX.mbox/../../x.emlx").string(), asset));
  EXPECT_TRUE(mailbox->ShouldHandleThisFile("x.EmLx"));
  EXPECT_FALSE(mailbox->ShouldHandleThisFile("x.emlx.bak"));
  EXPECT_FALSE(mailbox->ShouldHandleThisFile("emlx"));
  EXPECT_THROW(mailbox->MapFileName(), std::runtime_error);
}

// What a mailbox folder holds is told from the walk's listing of it: a "Messages" + extension
// entry that is a link out of the chosen folder is left out and named, and the folder stays a
// mailbox; one inside it, or a real folder, makes the folder a plain one as before.
TEST(FirstLayoutStoreTest, AMailboxIsToldByWhatItsListingHolds) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  const fs::path outside = folder.Path() / "Elsewhere";
  fs::create_directories(outside / "Messages.mbox");
  Message(root / "Linked.mbox/Messages/1.emlx");
  fs::create_directory_symlink(outside / "Messages.mbox", root / "Linked.mbox/Messages.mbox");
  fs::create_directories(root / "Inside.mbox/Messages");
  // The link's target lies in a folder the walk passes over (an archive), so that it is entered
  // through the link alone.
  fs::create_directories(root / "Archive/Target.mbox");
  WriteBytes(root / "Archive/mbox", "From x\n");
  fs::create_directory_symlink(root / "Archive/Target.mbox", root / "Inside.mbox/Messages.mbox");
  fs::create_directories(root / "Archived.mbox/Messages");
  fs::create_directories(root / "Archived.mbox/Messages.mbox");
  WriteBytes(root / "Archived.mbox/mbox", "From x\n");
  const Tree expected = {
      {L"/Linked", {kFolderMail, 1}},
      {L"/Inside.mbox", {kFolderPlain, 0}},
      {L"/Inside.mbox/Messages", {kFolderMail, 0}},
  };
  EXPECT_EQ(expected, Open<AppleMailDBStoreV1>(root));
}

// The message folders of mailboxes beside each other are opened from the folder they lie in, which
// the store keeps: as the chosen folder opens them, a link inside it followed, one out of it refused.
TEST(FolderLayoutStoreTest, OpensFromTheFolderItKeepsAsFromTheChosenFolder) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  const fs::path mailboxes = root / "Mailboxes";
  for (const char* mailbox : {"A.mbox", "B.mbox", "C.mbox"}) Message(mailboxes / mailbox / "Messages/1.emlx");
  Message(root / "Moved/B.mbox/Messages/2.emlx");
  Message(folder.Path() / "Outside/C.mbox/Messages/3.emlx");
  boost::shared_ptr<AppleMailDBStoreV1> store;
  Open<AppleMailDBStoreV1>(root, &store);
  // Swapped for links after the load: one that leads inside the chosen folder, one that leads out.
  fs::remove_all(mailboxes / "B.mbox");
  fs::create_directory_symlink(root / "Moved/B.mbox", mailboxes / "B.mbox");
  fs::remove_all(mailboxes / "C.mbox");
  fs::create_directory_symlink(folder.Path() / "Outside/C.mbox", mailboxes / "C.mbox");
  struct Case {
    const char* below;  // the path below the chosen folder
    int flags;
    const char* file;  // the file the folder opened holds; none when the open fails
    int error;
  };
  const Case cases[] = {
      {"Mailboxes/A.mbox/Messages", O_RDONLY | O_DIRECTORY, "1.emlx", 0},
      {"Mailboxes/B.mbox/Messages", O_RDONLY | O_DIRECTORY, "2.emlx", 0},
      {"Mailboxes/C.mbox/Messages", O_RDONLY | O_DIRECTORY, nullptr, ZTFileSystem::kLeadsOut},
      {"Mailboxes/A.mbox/Messages", O_PATH | O_DIRECTORY, "1.emlx", 0},
      {"Mailboxes/C.mbox/Messages", O_PATH | O_DIRECTORY, nullptr, ZTFileSystem::kLeadsOut},
      {"Mailboxes/D.mbox/Messages", O_RDONLY | O_DIRECTORY, nullptr, ENOENT},
      {"Mailboxes/A.mbox/../B.mbox/Messages", O_RDONLY | O_DIRECTORY, "2.emlx", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    const int fd = store->OpenFromKeptFolder(mailboxes.string(), (root / c.below).string(), c.flags);
    if (c.file == nullptr) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.error, errno);
      continue;
    }
    ASSERT_GE(fd, 0);
    struct stat status;
    EXPECT_EQ(0, ::fstatat(fd, c.file, &status, 0));
    ::close(fd);
  }
}

// The read-ahead loads each file through the iterator's deferred loading, on another thread while
// the walk goes on: the export sees the items and writes the log of a walk on one thread.
TEST(FirstLayoutStoreTest, ADeferredWalkGivesWhatAWalkOnOneThreadGives) {
  TempFolder folder;
  const fs::path messages = folder.Path() / "Mailboxes/INBOX.mbox/Messages";
  std::map<std::string, ExpectedMessage> expected;
  WriteSampleMailbox(messages, 1, "Sample", expected);
  const std::string text = SimpleMessage("count too large");
  WriteBytes(messages / "90.emlx", std::to_string(text.size() + 7) + "\n" + text + EmlxTrailer(std::nullopt));
  boost::shared_ptr<AppleMailDBStoreV1> store;
  Open<AppleMailDBStoreV1>(folder.Path(), &store);
  const auto inbox = store->RetrieveFolderByPath({L"Mailboxes", L"INBOX"});
  ASSERT_TRUE(inbox);
  const testing::WalkRecord records[] = {testing::WalkItems(*inbox, kIterateAll, false),
                                         testing::WalkItems(*inbox, kIterateAll, true)};
  EXPECT_EQ(records[1].deferred, expected.size() + 2) << "the samples, the blank file and the count too large";
  EXPECT_EQ(records[0].items, records[1].items);
  EXPECT_EQ(records[0].log, records[1].log);
  EXPECT_GE(records[0].log.size(), 5u) << "an incomplete message and the count's note";
}

TEST(SecondLayoutStoreTest, TreeOfMailboxesAndTheirMessageFolders) {
  TempFolder folder;
  const fs::path root = folder.Path();
  const fs::path inbox = root / "V2/Mailboxes/Inbox.mbox";
  WriteBytes(inbox / "Info.plist", "x");
  Message(inbox / kUuid / "Data/1/Messages/1001.emlx");
  Message(inbox / kUuid / "Data/2/Messages/2001.emlx");
  Message(inbox / kUuid / "Data/Attachments/Messages/9.emlx");
  Message(inbox / kUuid / "Data/Messages/5.emlx");
  fs::create_directories(root / "V2/Mailboxes/Work/Projects.mbox");
  fs::create_directories(root / "V2/Mailboxes/Archive.MBOX/Nested.mbox");
  fs::create_directories(root / "V2/Mailboxes/Archive.MBOX/Plain/Hidden.mbox");
  fs::create_directories(root / "V2/Mailboxes/.Trash/Gone.mbox");
  fs::create_directories(root / "V2/Mailboxes/._x/Gone.mbox");
  fs::create_directories(root / "V2/Mailboxes/Nothing/Here");
  fs::create_directory_symlink(root / "V2", root / "V2/Mailboxes/Work/up");
  boost::shared_ptr<AppleMailDBStoreV2> store;
  // The one version folder adds no level.
  const Tree expected = {
      {L"/Mailboxes", {kFolderPlain, 0}},        {L"/Mailboxes/Inbox", {kFolderMail, 3}},
      {L"/Mailboxes/Work", {kFolderPlain, 0}},   {L"/Mailboxes/Work/Projects", {kFolderMail, 0}},
      {L"/Mailboxes/Archive", {kFolderMail, 0}}, {L"/Mailboxes/Archive/Nested", {kFolderMail, 0}},
  };
  EXPECT_EQ(expected, Open<AppleMailDBStoreV2>(root, &store));
  const auto box = store->RetrieveFolderByPath({L"Mailboxes", L"Inbox"});
  ASSERT_TRUE(box);
  EXPECT_EQ((std::vector<std::string>{"1001.emlx", "2001.emlx", "5.emlx"}), Walk(box));
}

// The scan counts each mailbox from the listing its walk made of the mailbox's folder; a count
// made anew by the paths finds the same message folders and files, links within the chosen folder
// followed and links out of it left out.
TEST(FolderLayoutStoreTest, AMailboxCountedFromTheScansListingIsCountedAsAnew) {
  TempFolder folder;
  const fs::path root = folder.Path() / "mail";
  const fs::path outside = folder.Path() / "outside";
  Message(outside / "Messages/1.emlx");
  Message(outside / kUuid / "Data/Messages/2.emlx");
  const fs::path mailboxes = root / "V2/Mailboxes";
  Message(mailboxes / "Plain.mbox/Messages/1.emlx");
  Message(mailboxes / "Plain.mbox" / kUuid / "Data/Messages/2.emlx");
  Message(mailboxes / "Kept/Messages/1.emlx");
  Message(mailboxes / "Kept" / kUuid / "Data/Messages/2.emlx");
  Message(mailboxes / "Kept/Messages/3.emlx");
  fs::create_directories(mailboxes / "Linked.mbox");
  fs::create_directory_symlink(mailboxes / "Kept/Messages", mailboxes / "Linked.mbox/Messages");
  fs::create_directory_symlink(mailboxes / "Kept" / kUuid, mailboxes / "Linked.mbox" / kUuid);
  fs::create_directories(mailboxes / "Out.mbox");
  fs::create_directory_symlink(outside / "Messages", mailboxes / "Out.mbox/Messages");
  fs::create_directory_symlink(outside / kUuid, mailboxes / "Out.mbox" / kUuid);
  fs::create_directories(mailboxes / "Broken.mbox");
  fs::create_directory_symlink(mailboxes / "None", mailboxes / "Broken.mbox/Messages");
  WriteBytes(mailboxes / "File.mbox/Messages", "x");
  boost::shared_ptr<AppleMailDBStoreV2> store;
  const Tree tree = Open<AppleMailDBStoreV2>(root, &store);
  const std::map<std::wstring, int64_t> counts = {{L"Plain", 2}, {L"Linked", 3}, {L"Out", 0}, {L"Broken", 0},
                                                  {L"File", 0}};
  for (const auto& [name, count] : counts) {
    SCOPED_TRACE(name);
    const auto box = boost::dynamic_pointer_cast<AppleMailAssetFolderV1>(
        store->RetrieveFolderByPath({L"Mailboxes", name}));
    ASSERT_TRUE(box);
    EXPECT_EQ(count, box->GetUnitCount());
    const std::vector<std::string> scanned = box->MessageFolders();
    EXPECT_EQ(kOperationSucceeded, box->UpdateUnitCount());
    EXPECT_EQ(count, box->GetUnitCount());
    EXPECT_EQ(scanned, box->MessageFolders());
  }
}

// A message folder that a link inside the mailbox leads to as well is counted and read once.
TEST(SecondLayoutStoreTest, AMessageFolderALinkLeadsToIsReadOnce) {
  struct Case {
    const char* name;
    const char* folder;  // below the mailbox, holding 1.emlx
    const char* link;    // below the mailbox, a link to that folder
  };
  const Case cases[] = {
      {"a link in the UUID folder to the mailbox's own", "Messages", "Data/Messages"},
      {"a link beside a message folder of the UUID folder", "Data/1/Messages", "Data/2/Messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path inbox = folder.Path() / "V2/Mailboxes/Inbox.mbox";
    const auto below = [&](const std::string& rest) {
      return rest.rfind("Data/", 0) == 0 ? inbox / kUuid / rest : inbox / rest;
    };
    Message(below(c.folder) / "1.emlx");
    fs::create_directories(below(c.link).parent_path());
    fs::create_directory_symlink(below(c.folder), below(c.link));
    boost::shared_ptr<AppleMailDBStoreV2> store;
    EXPECT_EQ(1, (Open<AppleMailDBStoreV2>(folder.Path(), &store)[L"/Mailboxes/Inbox"].second));
    const auto box =
        boost::dynamic_pointer_cast<AppleMailAssetFolderV1>(store->RetrieveFolderByPath({L"Mailboxes", L"Inbox"}));
    ASSERT_TRUE(box);
    EXPECT_EQ(1u, box->MessageFolders().size());
    EXPECT_EQ(std::vector<std::string>{"1.emlx"}, Walk(box));
  }
}

TEST(FolderLayoutStoreTest, CancelledOpens) {
  class Cancelled : public ZentrelCommon::ICancelable {
   public:
    bool IsCancelled() override { return true; }
    void Cancel() override {}
  };
  TempFolder folder;
  fs::create_directories(folder.Path() / "A.mbox/Messages");
  const auto v1 = boost::make_shared<AppleMailDBStoreV1>(folder.Path().string(), L"Shown", "");
  EXPECT_EQ(kOperationAborted,
            v1->Open({}, nullptr, boost::make_shared<Cancelled>(), nullptr, false, 0, nullptr, nullptr));
  EXPECT_FALSE(v1->IsOpen());
  EXPECT_EQ(L"Shown", v1->GetDisplayName());
  EXPECT_EQ(kOperationSucceeded, v1->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  EXPECT_EQ(kOperationSucceeded, v1->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  const auto v2 = boost::make_shared<AppleMailDBStoreV2>(folder.Path().string(), L"", "");
  EXPECT_EQ(kOperationAborted,
            v2->Open({}, nullptr, boost::make_shared<Cancelled>(), nullptr, false, 0, nullptr, nullptr));
  EXPECT_FALSE(v2->GetRootFolder());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
