// The mailbox tree of the Envelope Index store: mailbox urls of every layout version become the
// folder tree, with account folders under their readable names; folder identities and counts.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/testing/AppleMailFixtures.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

// What the tests compare for one folder; the map that holds it is keyed by the full display path.
// In the expected trees a mailbox carries its row id and kFolderMail, a plain directory between
// mailboxes carries -1, and an account folder with a readable name carries -2.
struct Shown {
  std::string sourcePath;  // relative to the mail folder
  int64_t mailboxId;
  AssetFolderType type;
  // Compares all three fields, so a folder with the right path but the wrong place on disk, id or
  // type still fails the map comparison.
  bool operator==(const Shown&) const = default;
};

// Every folder below the root: full path -> where it lies, its mailbox id and type.
void Collect(const boost::shared_ptr<IAssetFolder>& folder, const fs::path& root, std::map<std::wstring, Shown>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    // GetMailboxId is read through the concrete class, hence the cast from the interface pointer.
    const auto typed = boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(child);
    EXPECT_TRUE(typed);
    // lexically_relative works on the text of the two paths and never asks the disk, so a wrong
    // source path shows up in the failure output as it was reported. The map is keyed by full
    // path: if two siblings had the same one, the later would replace the earlier.
    out[child->GetFullPath()] = {fs::path(child->GetSourcePath()).lexically_relative(root).string(),
                                 typed->GetMailboxId(), child->GetFolderType()};
    Collect(child, root, out);
  }
}

// Opens a new store on each call, so the result reflects the disk and index at that moment; the
// Version3 test relies on this when it calls twice. A failed Open is recorded as a test failure
// and the function still returns, with an empty map when there is no root folder. The root itself
// is not an entry.
std::map<std::wstring, Shown> Tree(const fs::path& root) {
  auto store = boost::make_shared<AppleMailDBStoreSQLITE>(root.string(), L"", 0, "");
  EXPECT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  std::map<std::wstring, Shown> tree;
  if (store->GetRootFolder()) Collect(store->GetRootFolder(), root, tree);
  return tree;
}

void Folder(const fs::path& path) { fs::create_directories(path); }

// In this layout the index lies directly in the mail folder and the account folders keep their
// directory names, so their id is -1 and not -2. The mailbox suffix (.imapmbox, .rssmbox, .mbox)
// stays in the source path but is dropped from the shown path.
TEST(MailboxTreeTest, Version1Urls) {
  TempFolder folder;
  const fs::path root = folder.Path();
  EnvelopeIndex index(root / "Envelope Index");
  Folder(root / "IMAP-ann@mail.example.com/Sent.imapmbox");
  Folder(root / "AosIMAP-cat/INBOX.imapmbox");
  Folder(root / "RSSnews.example.com/Feed.rssmbox");
  Folder(root / "Mailboxes/Archive.mbox");
  Folder(root / "POP-bob@pop.example.com/INBOX.mbox");
  Folder(root / "EWS-dan@ews.example.com/Inbox.mbox");
  const int64_t sent = index.AddMailbox("imap://ann@mail.example.com/Sent");
  const int64_t hosted = index.AddMailbox("imap://cat@me.com/INBOX");
  const int64_t feed = index.AddMailbox("feed://news.example.com/Feed");
  const int64_t archive = index.AddMailbox("local:///Archive");
  const int64_t pop = index.AddMailbox("pop://bob@pop.example.com/INBOX");
  const int64_t ews = index.AddMailbox("ews://dan@ews.example.com/Inbox");
  // Neither this url nor the empty one below has a folder on disk, and both are missing from the
  // expected tree: a row in the index is not enough to make a folder appear.
  index.AddMailbox("imap://nobody@nowhere.example.com/Gone");
  index.AddMailbox("");
  const std::map<std::wstring, Shown> expected = {
      {L"/IMAP-ann@mail.example.com", {"IMAP-ann@mail.example.com", -1, kFolderPlain}},
      {L"/IMAP-ann@mail.example.com/Sent", {"IMAP-ann@mail.example.com/Sent.imapmbox", sent, kFolderMail}},
      {L"/AosIMAP-cat", {"AosIMAP-cat", -1, kFolderPlain}},
      {L"/AosIMAP-cat/INBOX", {"AosIMAP-cat/INBOX.imapmbox", hosted, kFolderMail}},
      {L"/RSSnews.example.com", {"RSSnews.example.com", -1, kFolderPlain}},
      {L"/RSSnews.example.com/Feed", {"RSSnews.example.com/Feed.rssmbox", feed, kFolderMail}},
      {L"/Mailboxes", {"Mailboxes", -1, kFolderPlain}},
      {L"/Mailboxes/Archive", {"Mailboxes/Archive.mbox", archive, kFolderMail}},
      {L"/POP-bob@pop.example.com", {"POP-bob@pop.example.com", -1, kFolderPlain}},
      {L"/POP-bob@pop.example.com/INBOX", {"POP-bob@pop.example.com/INBOX.mbox", pop, kFolderMail}},
      {L"/EWS-dan@ews.example.com", {"EWS-dan@ews.example.com", -1, kFolderPlain}},
      {L"/EWS-dan@ews.example.com/Inbox", {"EWS-dan@ews.example.com/Inbox.mbox", ews, kFolderMail}},
  };
  EXPECT_EQ(expected, Tree(root));
}

TEST(MailboxTreeTest, Version2AccountsAndPercentEncodedNames) {
  TempFolder folder;
  const fs::path root = folder.Path();
  EnvelopeIndex index(root / "V2/MailData/Envelope Index");
  PlistValue::Dict(
      {{"MailAccounts",
        PlistValue::Array({PlistValue::Dict({{"AccountType", "IMAPAccount"},
                                             {"Username", "ann"},
                                             {"Hostname", "mail.example.com"},
                                             {"AccountPath", "/x/IMAP-ann"},
                                             {"CanonicalEmailAddress", "ann@example.com"}}),
                           PlistValue::Dict({{"AccountType", "LocalAccount"}, {"AccountPath", "/x/Mailboxes"}})})}})
      .Write(root / "V2/MailData/Accounts.plist", false);
  Folder(root / "V2/IMAP-ann/INBOX.mbox");
  // The same name in three spellings: UTF-8 bytes C3 BC on disk, %C3%BC in the url and U+00FC in
  // the shown path. The literal works because the r after \xBC is no hex digit; a letter from a to
  // f there would be taken into the escape.
  Folder(root / "V2/IMAP-ann/Entw\xC3\xBCrfe.mbox");
  // Projects has no row of its own and no .mbox suffix, so it must appear as a plain folder with
  // id -1, between the account and the mailbox Alpha.
  Folder(root / "V2/Mailboxes/Projects/Alpha.mbox");
  const int64_t inbox = index.AddMailbox("imap://ann@mail.example.com/INBOX");
  const int64_t drafts = index.AddMailbox("imap://ann@mail.example.com/Entw%C3%BCrfe");
  const int64_t alpha = index.AddMailbox("local:///Projects/Alpha");
  // Same host but a user without an account folder; this must not end up under ann's INBOX.
  index.AddMailbox("imap://other@mail.example.com/INBOX");
  const std::map<std::wstring, Shown> expected = {
      {L"/ann@example.com", {"V2/IMAP-ann", -2, kFolderPlain}},
      {L"/ann@example.com/INBOX", {"V2/IMAP-ann/INBOX.mbox", inbox, kFolderMail}},
      {L"/ann@example.com/Entw\u00FCrfe", {"V2/IMAP-ann/Entw\xC3\xBCrfe.mbox", drafts, kFolderMail}},
      {L"/On My Mac", {"V2/Mailboxes", -2, kFolderPlain}},
      {L"/On My Mac/Projects", {"V2/Mailboxes/Projects", -1, kFolderPlain}},
      {L"/On My Mac/Projects/Alpha", {"V2/Mailboxes/Projects/Alpha.mbox", alpha, kFolderMail}},
  };
  EXPECT_EQ(expected, Tree(root));
}

TEST(MailboxTreeTest, Version3LocalMailboxesWithoutAccountsDatabase) {
  TempFolder folder;
  const fs::path root = folder.Path();
  EnvelopeIndex index(root / "V3/MailData/Envelope Index");
  // The mailbox lies one layout version behind the index, which is in V3.
  Folder(root / "V2/Mailboxes/Old.mbox");
  Folder(root / "V3/Mailboxes");
  const int64_t old = index.AddMailbox("local:///Old");
  std::map<std::wstring, Shown> tree = Tree(root);
  // "Mailboxes" exists under V3, so V3 is where the account folder lies; Old.mbox is not there.
  const std::map<std::wstring, Shown> inV3 = {{L"/On My Mac (Mailboxes)", {"V3/Mailboxes", -2, kFolderPlain}}};
  EXPECT_EQ(inV3, tree);

  // fs::remove deletes a directory only when it is empty, as this one is. With it gone, the lookup
  // falls back to V2/Mailboxes, and Old.mbox comes into view under the same shown path as before.
  fs::remove(root / "V3/Mailboxes");
  tree = Tree(root);
  const std::map<std::wstring, Shown> expected = {
      {L"/On My Mac (Mailboxes)", {"V2/Mailboxes", -2, kFolderPlain}},
      {L"/On My Mac (Mailboxes)/Old", {"V2/Mailboxes/Old.mbox", old, kFolderMail}},
  };
  EXPECT_EQ(expected, tree);
}

TEST(MailboxTreeTest, Version8AccountsDatabaseDecidesWhichAccountsShow) {
  TempFolder folder;
  // The mail folder is one level below the temporary folder because the accounts database is
  // expected beside it, at ../Accounts/Accounts4.sqlite.
  const fs::path root = folder.Path() / "Mail";
  EnvelopeIndex index(root / "V8/MailData/Envelope Index");
  // ACC-B is deliberately absent: its directory and INBOX exist on disk, so its missing entry in
  // the tree can be put down to the database alone.
  WriteAccountsDatabase(folder.Path() / "Accounts/Accounts4.sqlite", {{1, std::nullopt, "ACC-A", "Work", "ann"}});
  Folder(root / "V8/ACC-A/INBOX.mbox");
  Folder(root / "V8/ACC-A/a/b.mbox");
  Folder(root / "V8/ACC-A/a/c.mbox");
  Folder(root / "V8/ACC-B/INBOX.mbox");
  Folder(root / "V8/Mailboxes/Local.mbox");
  const int64_t inbox = index.AddMailbox("imap://ACC-A/INBOX");
  // Dot and empty path elements are dropped: a/./b becomes a/b and a//c becomes a/c, and both
  // mailboxes share one plain folder a.
  const int64_t b = index.AddMailbox("imap://ACC-A/a/./b");
  const int64_t c = index.AddMailbox("imap://ACC-A/a//c");
  index.AddMailbox("imap://ACC-B/INBOX");
  const int64_t local = index.AddMailbox("local:///Local");
  // A second row with the url of inbox. The tree shows one INBOX, and it carries the id of the
  // later row.
  const int64_t again = index.AddMailbox("imap://ACC-A/INBOX");
  // Has to exist before Tree opens the store, or the messages counted below would be missed.
  DiagnosticCapture diagnostics;
  // "On My Mac" is shown whatever the accounts database holds.
  const std::map<std::wstring, Shown> expected = {
      {L"/ann (Work)", {"V8/ACC-A", -2, kFolderPlain}},
      {L"/ann (Work)/INBOX", {"V8/ACC-A/INBOX.mbox", again, kFolderMail}},
      {L"/ann (Work)/a", {"V8/ACC-A/a", -1, kFolderPlain}},
      {L"/ann (Work)/a/b", {"V8/ACC-A/a/b.mbox", b, kFolderMail}},
      {L"/ann (Work)/a/c", {"V8/ACC-A/a/c.mbox", c, kFolderMail}},
      {L"/On My Mac (Mailboxes)", {"V8/Mailboxes", -2, kFolderPlain}},
      {L"/On My Mac (Mailboxes)/Local", {"V8/Mailboxes/Local.mbox", local, kFolderMail}},
  };
  EXPECT_EQ(expected, Tree(root));
  EXPECT_NE(inbox, again);
  // The first count checks the full text for ACC-B, the second the bare prefix; both being 1 means
  // that no other folder was reported, On My Mac included.
  EXPECT_EQ(1, diagnostics.Count("Invalid account folder: " + (root / "V8/ACC-B").string()));
  EXPECT_EQ(1, diagnostics.Count("Invalid account folder: "));
}

// Local mailbox urls in the forms indexes hold them: with or without a host part, with or without
// the "Mailboxes" folder itself in the path; a first element "Mailboxes" is a mailbox when one of
// that name is there.
TEST(MailboxTreeTest, LocalMailboxesBelowTheVersionFoldersMailboxes) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  EnvelopeIndex index(root / "V10/MailData/Envelope Index");
  WriteAccountsDatabase(folder.Path() / "Accounts/Accounts4.sqlite", {{1, std::nullopt, "ACC", "Work", "ann"}});
  Folder(root / "V10/Mailboxes/Local.mbox");
  // Archive is a mailbox and a parent at once, so Sub lies inside Archive.mbox and its source path
  // keeps both suffixes.
  Folder(root / "V10/Mailboxes/Archive.mbox/Sub.mbox");
  Folder(root / "V10/Mailboxes/Mailboxes.mbox");
  // Mailboxes.mbox exists as well, yet this must lead to Local.mbox directly under V10/Mailboxes,
  // since Mailboxes.mbox holds no Local.mbox.
  const int64_t local = index.AddMailbox("local:///Mailboxes/Local");
  const int64_t archive = index.AddMailbox("local:///Archive");
  const int64_t sub = index.AddMailbox("local://localhost/Archive/Sub");
  const int64_t named = index.AddMailbox("local:///Mailboxes");
  const std::map<std::wstring, Shown> expected = {
      {L"/On My Mac (Mailboxes)", {"V10/Mailboxes", -2, kFolderPlain}},
      {L"/On My Mac (Mailboxes)/Local", {"V10/Mailboxes/Local.mbox", local, kFolderMail}},
      {L"/On My Mac (Mailboxes)/Archive", {"V10/Mailboxes/Archive.mbox", archive, kFolderMail}},
      {L"/On My Mac (Mailboxes)/Archive/Sub", {"V10/Mailboxes/Archive.mbox/Sub.mbox", sub, kFolderMail}},
      {L"/On My Mac (Mailboxes)/Mailboxes", {"V10/Mailboxes/Mailboxes.mbox", named, kFolderMail}},
  };
  EXPECT_EQ(expected, Tree(root));
}

TEST(MailboxTreeTest, MailboxFoundThroughItsInfoPlist) {
  TempFolder folder;
  const fs::path root = folder.Path();
  EnvelopeIndex index(root / "V9/MailData/Envelope Index");
  Folder(root / "V9/ACC/Other.mbox");
  // Two decoys: a directory called Other.mbox, and a plist that names a different mailbox. X1.mbox
  // matches through its plist's MailboxName, compared with the decoded url (%20 is a space).
  // Neither plist directory is made with Folder, so the test relies on Write to create them.
  PlistValue::Dict({{"MailboxName", "Other"}}).Write(root / "V9/ACC/Unrelated.mbox/Info.plist", false);
  PlistValue::Dict({{"MailboxName", "Renamed Box"}}).Write(root / "V9/ACC/X1.mbox/Info.plist", true);
  const int64_t renamed = index.AddMailbox("imap://ACC/Renamed%20Box");
  const std::map<std::wstring, Shown> tree = Tree(root);
  // Must be an ASSERT: at() on the next line would throw if the key were missing.
  ASSERT_EQ(1u, tree.count(L"/ACC/Renamed Box")) << tree.size();
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas.
  EXPECT_EQ((Shown{"V9/ACC/X1.mbox", renamed, kFolderMail}), tree.at(L"/ACC/Renamed Box"));
}

TEST(MailboxTreeTest, UrlsNeverLeadOutOfTheMailFolder) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  EnvelopeIndex index(root / "V9/MailData/Envelope Index");
  Folder(root / "V9/ACC/INBOX.mbox");
  // A real mailbox as the target, so that a followed url would actually show up. From Mail/V9/ACC,
  // three steps up lead to V9, Mail and the temporary folder, and outside/secret.mbox lies there.
  Folder(folder.Path() / "outside/secret.mbox");
  Folder(folder.Path() / "Mail/V9/escape");
  index.AddMailbox("imap://ACC/../../../outside/secret");
  // Here the separators are percent-encoded and sit in the account part, so they turn into path
  // steps only once that part is decoded.
  index.AddMailbox("imap://..%2F..%2F..%2Foutside/secret");
  index.AddMailbox("imap://ACC/INBOX");
  DiagnosticCapture diagnostics;
  const std::map<std::wstring, Shown> tree = Tree(root);
  for (const auto& [path, shown] : tree) {
    EXPECT_TRUE(ZTFileSystem::ContainedFolder(root.string()).Holds((root / shown.sourcePath).string()))
        << shown.sourcePath;
    EXPECT_EQ(std::string::npos, shown.sourcePath.find("outside")) << shown.sourcePath;
  }
  // The loop above would also pass on an empty tree; this makes sure the ordinary mailbox of the
  // same account is still shown.
  EXPECT_EQ(1u, tree.count(L"/ACC/INBOX"));
}

// ---- Folder identities and counts ----

class FolderIdentityTest : public ::testing::Test {
 protected:
  // Directories, rows, messages and the label are all in place before Open. The three mailboxes
  // differ in their source column: null for Box, the id of Box for Label, and 0 for Empty. The
  // ASSERT at the end keeps the test body from running with a store that did not open.
  void SetUp() override {
    EnvelopeIndex index(folder_.Path() / "Envelope Index");
    fs::create_directories(folder_.Path() / "Mailboxes/Box.mbox");
    fs::create_directories(folder_.Path() / "Mailboxes/Label.mbox");
    fs::create_directories(folder_.Path() / "Mailboxes/Empty.mbox");
    box_ = index.AddMailbox("local:///Box", std::nullopt);
    label_ = index.AddMailbox("local:///Label", box_);
    empty_ = index.AddMailbox("local:///Empty", 0);
    for (int i = 0; i < 3; ++i) index.AddMessage({box_, "<m" + std::to_string(i) + ">", "A", "a@x", "S", i, i});
    index.AddLabel(label_, 1);
    store_ = boost::make_shared<AppleMailDBStoreSQLITE>(folder_.Path().string(), L"", 0, "");
    ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  }

  // Declared before store_ because members are destroyed in reverse order: the store is released
  // first, then the directory it reads from is removed.
  TempFolder folder_;
  int64_t box_ = 0;
  int64_t label_ = 0;
  int64_t empty_ = 0;
  boost::shared_ptr<AppleMailDBStoreSQLITE> store_;
};

TEST_F(FolderIdentityTest, UidsPlaceholderNamesAndCounts) {
  const auto box = store_->FindFolderByMailboxId(box_);
  const auto label = store_->FindFolderByMailboxId(label_);
  const auto empty = store_->FindFolderByMailboxId(empty_);
  // The id for "no mailbox" finds the root folder, whose UID is the prefix for the UIDs checked
  // below.
  const auto root = store_->FindFolderByMailboxId(kNoMailboxId);
  ASSERT_TRUE(box && label && empty && root);
  EXPECT_EQ(std::to_string(box_), box->GetUID());
  EXPECT_EQ(std::to_string(box_), box->GetPlaceholderName());
  // The UID of a mailbox is its row id as text, so a new name leaves it unchanged.
  box->SetName(L"Renamed");
  EXPECT_EQ(std::to_string(box_), box->GetUID());
  EXPECT_EQ(3, box->GetUnitCount());
  // Counts one labelled message, although the three messages themselves are stored in Box.
  EXPECT_EQ(1, label->GetUnitCount());
  EXPECT_EQ(box_, label->GetMailboxSource());
  EXPECT_EQ(0, empty->GetUnitCount());
  // The source of Box was stored as null and reads back as 0.
  EXPECT_EQ(0, box->GetMailboxSource());

  const auto mailboxes = boost::dynamic_pointer_cast<AppleMailAssetFolderSQLITE>(box->GetParentFolder());
  ASSERT_TRUE(mailboxes);
  EXPECT_EQ(0, mailboxes->GetUnitCount());
  // A folder without a mailbox row builds its UID from its parent's UID, a dot and the CRC of its
  // own name; the placeholder name uses the same CRC without the parent. The root has no parent,
  // and its CRC covers the whole path, giving placeholder.<root crc>.<Mailboxes crc> for this
  // folder.
  EXPECT_EQ(root->GetUID() + "." + std::to_string(applemail::UpdateCrc32(0, "Mailboxes")), mailboxes->GetUID());
  EXPECT_EQ("placeholder." + std::to_string(applemail::UpdateCrc32(0, "Mailboxes")), mailboxes->GetPlaceholderName());
  EXPECT_EQ("placeholder." + std::to_string(applemail::UpdateCrc32(0, folder_.Path().string())), root->GetUID());

  // With id -1 the CRC is taken from the given name abc and not from the last path element zz;
  // without a parent the prefix is just "placeholder".
  const auto named = boost::make_shared<AppleMailAssetFolderSQLITE>(L"abc", "/x/y/zz", store_, nullptr, 0, -1);
  EXPECT_EQ("placeholder." + std::to_string(applemail::UpdateCrc32(0, "abc")), named->GetUID());
  // With id -2 it is the other way round: the directory name abc counts and the shown name does
  // not, so the UID of an account folder does not depend on its readable name.
  const auto account = boost::make_shared<AppleMailAssetFolderSQLITE>(L"Shown", "/x/y/abc", store_, root, 0, -2);
  EXPECT_EQ(root->GetUID() + "." + std::to_string(applemail::UpdateCrc32(0, "abc")), account->GetUID());
  EXPECT_EQ(L"Not mapped yet", account->MapFileName());
  EXPECT_TRUE(account->ShouldHandleThisFile("/anything"));
  EXPECT_EQ(kImportFailed, account->ImportAsset(nullptr, nullptr, nullptr, nullptr, "").code);
  EXPECT_TRUE(box->GetDeferredAssetIds().empty());
  boost::shared_ptr<IAsset> asset;
  // The message <m1> exists in Box below, but asking the plain parent folder for it fails.
  EXPECT_EQ(kOperationFailed, mailboxes->RetrieveAsset("<m1>", nullptr, nullptr, nullptr, asset));
  // An iterator type of 2 gives a null iterator, even on a mailbox that holds messages.
  EXPECT_FALSE(box->GetAssetIterator(static_cast<AssetIteratorType>(2), nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
