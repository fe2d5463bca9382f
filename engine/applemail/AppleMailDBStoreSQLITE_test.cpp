// The Envelope Index store: opening the index from copies with and without its write-ahead log
// and from a read-only folder without creating anything beside it, refusing what is not a usable
// index, the account names of every source, and the store's own operations.
#include "engine/applemail/AppleMailDBStoreSQLITE.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <set>

#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/testing/AppleMailFixtures.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

// The names go into a sorted set because a directory iterator gives entries in no fixed order, so
// two listings of the same folder compare equal. Subfolders are not entered, and a missing folder
// throws.
std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Checks the result of Open against `expected` without ending the test, and hands the store back
// even after a failed open, so that callers can examine what a refused index leaves behind.
// Whatever the store is to find on disk must be written before this call, because the constructor
// already looks for the index.
boost::shared_ptr<AppleMailDBStoreSQLITE> OpenStore(const fs::path& root,
                                                    OperationResultCode expected = kOperationSucceeded,
                                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
  auto store = boost::make_shared<AppleMailDBStoreSQLITE>(root.string(), L"", 0, "");
  EXPECT_EQ(expected, store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr));
  return store;
}

// An index in WAL mode whose last mailbox is only in the log, copied as a program that still has
// it open would leave it: "Envelope Index", "-wal" and "-shm".
void BuildWalCopy(const fs::path& live, const fs::path& copy) {
  {
    // This connection has to be open while the folder is copied. When the last connection to a WAL
    // database closes, SQLite moves the log into the main file and deletes "-wal" and "-shm".
    EnvelopeIndex index(live / "V9/MailData/Envelope Index");
    // What the fixture wrote before this line is in the main file; what follows goes to the log.
    // With automatic checkpoints off, the mailbox row stays there, so a copy without "-wal" is
    // still a valid index, but with no mailbox.
    index.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    fs::create_directories(live / "V9/Mailboxes/Box.mbox");
    index.AddMailbox("local:///Box");
    fs::copy(live, copy, fs::copy_options::recursive);
  }
}

// Opens four variants of one copy and compares the number of mailboxes seen and the files beside
// the index. "-shm" can be missing without loss, since it is an index over the log that holds no
// content of its own; "-wal" holds the mailbox row.
TEST(EnvelopeIndexOpenTest, FromCopiesWithAndWithoutTheLog) {
  TempFolder folder;
  BuildWalCopy(folder.Path() / "live", folder.Path() / "copy");
  const fs::path mailData = folder.Path() / "copy/V9/MailData";
  const std::set<std::string> full = {"Envelope Index", "Envelope Index-shm", "Envelope Index-wal"};
  // The variants mean something only if the copy really has the three files, so the test stops
  // here when the log was folded back into the index.
  ASSERT_EQ(full, Listing(mailData));

  struct Variant {
    std::vector<std::string> removed;
    size_t mailboxes;  // the mailbox in the log is seen whenever the log came along
  } variants[] = {{{}, 1},
                  {{"Envelope Index-shm"}, 1},
                  {{"Envelope Index-wal"}, 0},
                  {{"Envelope Index-shm", "Envelope Index-wal"}, 0}};
  for (const Variant& variant : variants) {
    // Gives the four roots different names: "variant0", "variant1Envelope Index-shm",
    // "variant1Envelope Index-wal" and "variant2Envelope Index-shm". The count alone would not do,
    // as two variants remove one file.
    const fs::path root = folder.Path() / ("variant" + std::to_string(variant.removed.size()) +
                                           (variant.removed.empty() ? "" : variant.removed[0]));
    fs::copy(folder.Path() / "copy", root, fs::copy_options::recursive);
    for (const std::string& name : variant.removed) fs::remove(root / "V9/MailData" / name);
    // Taken after the removals and before the open, so that a "-shm" or "-wal" created or deleted
    // by the store shows up as a difference below.
    const std::set<std::string> before = Listing(root / "V9/MailData");
    {
      const auto store = OpenStore(root);
      ASSERT_TRUE(store->GetRootFolder());
      EXPECT_EQ(variant.mailboxes, store->GetRootFolder()->GetSubFolders().size()) << root;
      store->Close(nullptr, nullptr);
    }
    // Compared after the inner block has closed and released the store, so that files made or
    // removed while closing the index count too.
    EXPECT_EQ(before, Listing(root / "V9/MailData")) << root;
  }
}

// The log must be read even where SQLite cannot write a "-shm" file: the one mailbox expected
// below is in the log, not in the main file.
TEST(EnvelopeIndexOpenTest, FromAReadOnlyFolder) {
  TempFolder folder;
  BuildWalCopy(folder.Path() / "live", folder.Path() / "copy");
  const fs::path mailData = folder.Path() / "copy/V9/MailData";
  for (const auto& entry : fs::directory_iterator(mailData)) fs::permissions(entry.path(), fs::perms::owner_read);
  // Read and search rights let the store list the folder and open the files in it, while the
  // missing write right keeps new files from being created there.
  fs::permissions(mailData, fs::perms::owner_read | fs::perms::owner_exec);
  {
    const auto store = OpenStore(folder.Path() / "copy");
    ASSERT_TRUE(store->GetRootFolder());
    EXPECT_EQ(1u, store->GetRootFolder()->GetSubFolders().size());
  }
  EXPECT_EQ(3u, Listing(mailData).size());
  // Deleting the files needs the write right on their folder, so it is given back before the
  // temporary folder goes out of scope.
  fs::permissions(mailData, fs::perms::owner_all);
}

// Three ways for an index to be unusable, each with the text that has to reach the diagnostic
// channel. A refused open must leave the store closed, without a root and without a database
// handle.
TEST(EnvelopeIndexOpenTest, RefusesWhatIsNoUsableIndex) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing. In the last case the
    // fixture's connection closes when the lambda returns, before the store opens the file.
    void (*build)(const fs::path& index);
    const char* logged;
  } cases[] = {
      {"NotADatabase", [](const fs::path& p) { WriteBytes(p, std::string(4096, 'x')); },
       "is not a readable SQLite database"},
      {"Empty", [](const fs::path& p) { WriteBytes(p, ""); }, "has no table \"properties\""},
      {"NoMessagesTable",
       [](const fs::path& p) {
         EnvelopeIndex index(p);
         index.Exec("DROP TABLE messages");
       },
       "has no table \"messages\""},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    c.build(folder.Path() / "V6/MailData/Envelope Index");
    DiagnosticCapture diagnostics;
    const auto logger = boost::make_shared<RecordingLogger>();
    const auto store = OpenStore(folder.Path(), kOperationFailed, logger);
    EXPECT_FALSE(store->IsOpen()) << c.name;
    EXPECT_FALSE(store->GetRootFolder()) << c.name;
    EXPECT_EQ(nullptr, store->GetEnvelopeIndexDatabase()) << c.name;
    // Exactly one line is expected, so a failure that is reported twice on its way out of Open
    // fails the test as well.
    EXPECT_EQ(1, diagnostics.Count(c.logged)) << c.name << diagnostics.Text();
    // Ends the test when nothing was logged, because front() of an empty list is undefined.
    ASSERT_FALSE(logger->Messages().empty()) << c.name;
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // the line begins with "[Error]".
    EXPECT_EQ(0u, logger->Messages().front().rfind(L"[Error]", 0)) << c.name;
  }
}

TEST(EnvelopeIndexStoreTest, PropertiesOpenCloseAndCancel) {
  TempFolder folder;
  {
    // The UUID is stored with three characters percent-encoded: %34%35%36 stands for "456", which
    // is what GetUUID is expected to return further down.
    EnvelopeIndex index(folder.Path() / "V7/MailData/Envelope Index", "0A1B2C3D-%34%35%36-7890-ABCD-EF0123456789");
    fs::create_directories(folder.Path() / "V7/Local/Inbox.mbox");
    index.AddMailbox("local:///Inbox");
  }
  auto store = boost::make_shared<AppleMailDBStoreSQLITE>(folder.Path().string(), L"", 0, "");
  EXPECT_EQ(L"Apple Mail Store", store->GetDisplayName());
  // The layout version is known before Open. It follows the folder "V7" and is separate from the
  // version 9 that the index properties give after the open.
  EXPECT_EQ(7, store->GetLayoutVersion());
  EXPECT_EQ(kOperationFailed, store->Open({}, nullptr, nullptr, nullptr, true, 0, nullptr, nullptr));

  // Reports a cancel from the first time it is asked, so the open is aborted at whichever check
  // comes first.
  class CancelOnAsk : public ZentrelCommon::ICancelable {
   public:
    bool IsCancelled() override { return true; }
    void Cancel() override {}
  };
  EXPECT_EQ(kOperationAborted,
            store->Open({}, nullptr, boost::make_shared<CancelOnAsk>(), nullptr, false, 0, nullptr, nullptr));
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder());
  EXPECT_EQ(nullptr, store->GetEnvelopeIndexDatabase());

  // Opens the same object that has just failed once and been aborted once, which shows that
  // neither attempt left state behind that blocks a later open.
  ASSERT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  EXPECT_EQ(9, store->GetIndexVersion());
  EXPECT_EQ(3, store->GetIndexMinorVersion());
  EXPECT_EQ(L"0A1B2C3D-456-7890-ABCD-EF0123456789", store->GetUUID());
  EXPECT_NE(nullptr, store->GetEnvelopeIndexDatabase());
  // Opening a store that is already open succeeds.
  EXPECT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  EXPECT_TRUE(store->SupportsFolderType(kFolderMail));
  EXPECT_FALSE(store->SupportsFolderType(kFolderPlain));
  boost::shared_ptr<IAssetFolderMutable> mail;
  EXPECT_EQ(kOperationSucceeded, store->GetDefaultFolderForAssetType(kAssetEmail, mail));
  EXPECT_EQ(store->GetRootFolderMutable(), mail);
  // `mail` still holds the root from the call above, so the check after this one proves that a
  // refused type resets the output instead of leaving the old folder in it.
  EXPECT_EQ(kOperationFailed, store->GetDefaultFolderForAssetType(kAssetContact, mail));
  EXPECT_FALSE(mail);
  store->Close(nullptr, nullptr);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(nullptr, store->GetEnvelopeIndexDatabase());
}

// ---- Account names ----

std::wstring W(const fs::path& path) { return path.wstring(); }

// Checks both maps taken from the account list, once for each way of writing the plist. The
// Exchange entry has no "AccountPath" and appears in neither map.
TEST(AccountNamesTest, Version2FromAccountsPlistInBothEncodings) {
  for (const bool binary : {false, true}) {
    TempFolder folder;
    const fs::path root = folder.Path() / "Mail";
    PlistValue accounts = PlistValue::Dict(
        {{"MailAccounts",
          PlistValue::Array({
              PlistValue::Dict({{"AccountType", "LocalAccount"}, {"AccountPath", "~/Library/Mail/Mailboxes"}}),
              PlistValue::Dict({{"AccountType", "IMAPAccount"},
                                {"Username", "ann"},
                                {"Hostname", "mail.example.com"},
                                {"AccountPath", "~/Library/Mail/IMAP-ann@mail"},
                                {"CanonicalEmailAddress", "ann@example.com"}}),
              // The name the user gave the account is the one shown.
              PlistValue::Dict({{"AccountType", "POPAccount"},
                                {"AccountName", "Home mail"},
                                {"Username", "bob"},
                                {"Hostname", "pop.example.com"},
                                {"AccountPath", "/x/POP-bob"}}),
              PlistValue::Dict({{"AccountType", "RSSAccount"}, {"AccountPath", "/x/RSS"}}),
              PlistValue::Dict({{"AccountType", "AosImapAccount"}, {"Username", "cat"}, {"AccountPath", "/x/Aos"}}),
              PlistValue::Dict({{"AccountType", "ExchangeAccount"}, {"Username", "z"}}),
          })}});
    accounts.Write(root / "V2/MailData/Accounts.plist", binary);
    EnvelopeIndex index(root / "V2/MailData/Envelope Index");
    const auto store = OpenStore(root);
    const std::map<std::wstring, std::wstring> folders = {{L"local://", L"Mailboxes"},
                                                          {L"imap://ann@mail.example.com", L"IMAP-ann@mail"},
                                                          {L"pop://bob@pop.example.com", L"POP-bob"},
                                                          {L"feed://", L"RSS"},
                                                          {L"imap://cat@imap.mail.me.com", L"Aos"}};
    EXPECT_EQ(folders, store->AccountFolderNames());
    // The keys are folders below V2 of the chosen root, not the paths written in the plist:
    // "/x/POP-bob" turns into V2/POP-bob. The name shown is the account's own name or its mail
    // address where given, the user name for "cat", and a fixed text for the local and RSS
    // accounts.
    const std::map<std::wstring, std::wstring> shown = {{W(root / "V2/Mailboxes"), L"On My Mac"},
                                                        {W(root / "V2/IMAP-ann@mail"), L"ann@example.com"},
                                                        {W(root / "V2/POP-bob"), L"Home mail"},
                                                        {W(root / "V2/RSS"), L"RSS Feeds"},
                                                        {W(root / "V2/Aos"), L"cat"}};
    EXPECT_EQ(shown, store->FolderDisplayNames());
  }
}

TEST(AccountNamesTest, Version2WithoutAccountsPlistFailsTheOpen) {
  TempFolder folder;
  EnvelopeIndex index(folder.Path() / "V2/MailData/Envelope Index");
  // The plist exists while the constructor looks for the index and is removed before Open, so that
  // the failure comes from the account-names step.
  PlistValue::Dict({}).Write(folder.Path() / "V2/MailData/Accounts.plist", false);
  auto store = boost::make_shared<AppleMailDBStoreSQLITE>(folder.Path().string(), L"", 0, "");
  fs::remove(folder.Path() / "V2/MailData/Accounts.plist");
  EXPECT_EQ(kOperationFailed, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  EXPECT_FALSE(store->GetRootFolder());
}

TEST(AccountNamesTest, Version3FromBackupTOCAndAccountsDatabase) {
  for (const bool binary : {false, true}) {
    TempFolder folder;
    const fs::path root = folder.Path() / "Mail";
    EnvelopeIndex index(root / "V3/MailData/Envelope Index");
    // The list covers the forms an entry can take: a path with and without "./", a type as number
    // and as text, and an entry nested in another's "mailboxes". ACC-1 occurs twice and keeps the
    // folder of its first entry, FOLDER-1, not OTHER. ACC-3 has the path "V3", which names no
    // folder below the version folder, and gets no entry.
    PlistValue toc = PlistValue::Dict(
        {{"mailboxes",
          PlistValue::Array({
              PlistValue::Dict({{"type", 8}, {"account-id", "ACC-1"}, {"path", "./V3/FOLDER-1/INBOX.mbox"}}),
              PlistValue::Dict({{"type", 8}, {"account-id", "ACC-1"}, {"path", "V3/OTHER/Sent.mbox"}}),
              PlistValue::Dict(
                  {{"type", "3"},
                   {"mailboxes", PlistValue::Array({PlistValue::Dict(
                                     {{"type", "8"}, {"account-id", "ACC-2"}, {"path", "V3/FOLDER-2"}})})}}),
              PlistValue::Dict({{"type", 8}, {"account-id", "ACC-3"}, {"path", "V3"}}),
          })}});
    toc.Write(root / "V3/MailData/BackupTOC.plist", binary);
    // The accounts database is in "Accounts" beside the "Mail" folder, not inside it.
    WriteAccountsDatabase(folder.Path() / "Accounts/Accounts3.sqlite", {{1, std::nullopt, "ACC-1", "Work", "ann"}});
    const auto store = OpenStore(root);
    const std::map<std::wstring, std::wstring> folders = {{L"ACC-1", L"FOLDER-1"}, {L"ACC-2", L"FOLDER-2"}};
    EXPECT_EQ(folders, store->AccountFolderNames());
    // Names from the accounts database are filed under the account id (V3/ACC-1), not under the
    // folder that the table of contents gives for that account (FOLDER-1).
    EXPECT_EQ(L"ann (Work)", store->FolderDisplayNames().at(W(root / "V3/ACC-1")));
    EXPECT_EQ(L"TRUE", store->FolderDisplayNames().at(L"ZACCOUNTS"));
  }
}

TEST(AccountNamesTest, AccountsDatabaseNamesAndChildren) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  EnvelopeIndex index(root / "V8/MailData/Envelope Index");
  // With two accounts databases present, the one with the higher number is read: "OLD" must not
  // appear among the names below.
  WriteAccountsDatabase(folder.Path() / "Accounts/Accounts2.sqlite", {{1, std::nullopt, "OLD", "x", "y"}});
  WriteAccountsDatabase(folder.Path() / "Accounts/Accounts4.sqlite",
                        {{1, std::nullopt, "A", "Work", "ann"},
                         {2, std::nullopt, "B", "bob", "bob"},
                         {3, std::nullopt, "C", "Desc", ""},
                         {4, std::nullopt, "D", std::nullopt, std::nullopt},
                         {5, 1, "A-CHILD", "ignored", "ignored"},
                         {6, 5, "A-GRANDCHILD", std::nullopt, std::nullopt},
                         // Parent links that go round: each account is named once and the walk ends.
                         {7, 8, "LOOP-1", std::nullopt, std::nullopt},
                         {8, 7, "LOOP-2", std::nullopt, std::nullopt},
                         {9, 2, "B-CHILD", std::nullopt, std::nullopt},
                         {10, 9, "B-GRANDCHILD", std::nullopt, std::nullopt},
                         {11, 10, "B-CHILD-LOOP", std::nullopt, std::nullopt}});
  {
    // Turns the chain below B into a ring cut off from it: 9 now has the parent 11, 11 has 10, and
    // 10 has 9. The block closes this connection before the store reads the file.
    FixtureDatabase accounts(folder.Path() / "Accounts/Accounts4.sqlite");
    accounts.Exec("UPDATE ZACCOUNT SET ZPARENTACCOUNT=11 WHERE Z_PK=9");
  }
  const auto store = OpenStore(root);
  // User and description give "ann (Work)", equal ones are shown once ("bob"), and an empty user
  // leaves the description ("Desc"). Child and grandchild of A take A's name over their own. D has
  // neither text, and the accounts in the two rings cannot be reached from an account without a
  // parent, so they are absent.
  const std::map<std::wstring, std::wstring> shown = {{W(root / "V8/A"), L"ann (Work)"},
                                                      {W(root / "V8/B"), L"bob"},
                                                      {W(root / "V8/C"), L"Desc"},
                                                      {W(root / "V8/A-CHILD"), L"ann (Work)"},
                                                      {W(root / "V8/A-GRANDCHILD"), L"ann (Work)"},
                                                      {L"ZACCOUNTS", L"TRUE"}};
  EXPECT_EQ(shown, store->FolderDisplayNames());
}

// An accounts database without the expected table does not fail the open, but "ZACCOUNTS" must
// then be absent. With no accounts database at all, the whole map stays empty.
TEST(AccountNamesTest, AccountsTableRecordedOnlyWhenRead) {
  TempFolder folder;
  const fs::path root = folder.Path() / "Mail";
  EnvelopeIndex index(root / "V8/MailData/Envelope Index");
  {
    FixtureDatabase accounts(folder.Path() / "Accounts/Accounts5.sqlite");
    accounts.Exec("CREATE TABLE OTHER (x)");
  }
  EXPECT_EQ(0u, OpenStore(root)->FolderDisplayNames().count(L"ZACCOUNTS"));
  TempFolder none;
  EnvelopeIndex noAccounts(none.Path() / "Mail/V8/MailData/Envelope Index");
  EXPECT_TRUE(OpenStore(none.Path() / "Mail")->FolderDisplayNames().empty());
}

// ---- Store operations over the history and the index ----

TEST(EnvelopeIndexStoreTest, FileIdsAndMessageIds) {
  TempFolder folder;
  EnvelopeIndex index(folder.Path() / "Envelope Index");
  fs::create_directories(folder.Path() / "Mailboxes/Box.mbox");
  const int64_t box = index.AddMailbox("local:///Box");
  const int64_t withId = index.AddMessage({box, "<id-1@x>", "Ann", "ann@x", "Hi", 100, 200});
  index.AddMessage({box, std::nullopt, "Bob", "bob@x", "Same dates", 300, 400});
  // Has the subject and both dates of the message before it, so that only the checksum over the
  // sender tells the two apart. A lookup by dates alone could return the wrong row.
  const int64_t second = index.AddMessage({box, std::nullopt, "Cat", "cat@x", "Same dates", 300, 400});
  const int64_t bare = index.AddMessage({box, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5, 6});
  const auto store = OpenStore(folder.Path());
  EXPECT_EQ(withId, store->GetFileId("<id-1@x>", box));
  EXPECT_EQ(0, store->GetFileId("<id-1@x>", box + 1));
  EXPECT_EQ(0, store->GetFileId("<id-1@x>", 0));
  const std::string identity = store->GetRowIdentity(second);
  EXPECT_EQ(second, store->GetFileId(identity, box));
  // With no name, address or subject, the checksum runs over no bytes and is 0; the dates 5 and 6
  // follow it.
  EXPECT_EQ("UID:0|5|6", store->GetRowIdentity(bare));
  EXPECT_EQ(bare, store->GetFileId("UID:0|5|6", box));
  EXPECT_EQ("<id-1@x>", store->GetMessageIdForRow(withId));
  EXPECT_EQ("", store->GetMessageIdForRow(999));
  EXPECT_EQ("", store->GetRowIdentity(999));
  // The capture starts here, so the count below covers the malformed identities and not the
  // lookups above.
  DiagnosticCapture diagnostics;
  EXPECT_EQ(0, store->GetFileId("UID:x|5|7", box));
  EXPECT_EQ(1, diagnostics.Count("BadCast: While getting date in GetFileId"));
  // An identity with one date too few is answered with 0, like one that matches no message.
  EXPECT_EQ(0, store->GetFileId("UID:1|2", box));
}

TEST(EnvelopeIndexStoreTest, ClearAssetQueryAndSchemaUpdate) {
  TempFolder folder;
  {
    EnvelopeIndex index(folder.Path() / "Envelope Index");
    index.AddMailbox("local:///a");
    index.AddMailbox("local:///b", 1);
  }
  const auto store = OpenStore(folder.Path());
  sqlite3* state = store->GetStateDatabase();
  // `n` keeps its -1 when the statement fails, so -1 means that the table does not exist and 0
  // that it is empty. The backquotes are needed because the table names contain a dot, which SQL
  // would otherwise read as a separator between schema and table.
  auto count = [state](const std::string& table, const std::string& where = "") {
    int64_t n = -1;
    sqlite3_exec(state, ("SELECT count(*) FROM `" + table + "`" + where).c_str(), ExecCallbackInt64, &n, nullptr);
    return n;
  };
  const std::string history = "AppleMailDBStoreSQLITE.FolderAssetHistory";
  // Two rows for folder 1 and one for folder 2: clearing "1" has to leave one row, and clearing ""
  // none.
  sqlite3_exec(state, ("INSERT INTO `" + history + "` VALUES (1, 1, 'a', 1), (1, 2, 'b', 3), (2, 1, 'c', 1)").c_str(),
               nullptr, nullptr, nullptr);
  store->ClearAssetQuery("1");
  EXPECT_EQ(1, count(history));
  store->ClearAssetQuery("");
  EXPECT_EQ(0, count(history));

  // Creates the tables of an older state database. It runs twice, so the tables are created only
  // if they are absent; the second run restores what the upgrade in between dropped.
  auto legacy = [state] {
    sqlite3_exec(state,
                 "CREATE TABLE IF NOT EXISTS `AppleMailDBStoreSQLITE.FolderQueryState` (FOLDERUID, NEXTMESSAGEROWID);"
                 "CREATE TABLE IF NOT EXISTS `AppleMailDBStoreSQLITE.DeferredMessages` (FOLDERUID, MESSAGEROWID);"
                 "INSERT INTO `AppleMailDBStoreSQLITE.FolderQueryState` VALUES ('2', 50), ('1', 60);"
                 "INSERT INTO `AppleMailDBStoreSQLITE.DeferredMessages` VALUES ('2', 7);",
                 nullptr, nullptr, nullptr);
  };
  auto setMinor = [state](int minor) {
    sqlite3_exec(state, ("UPDATE DBSchemaInfo SET value=" + std::to_string(minor)).c_str(), nullptr, nullptr, nullptr);
  };
  legacy();
  // Three upgrades from falling versions. From 212810 the old tables stay with their two rows;
  // from 160927 the query-state table is dropped; from 160926 the deferred messages are gone too
  // and the freeze preference is set. The last two values are neighbours, so they pin down the
  // limit for the freeze.
  setMinor(212810);
  store->UpdateDatabaseSchema();
  EXPECT_EQ(2, count("AppleMailDBStoreSQLITE.FolderQueryState"));
  EXPECT_EQ(kDBSchemaMinorVersion, ReadDBSchemaVersion(state));
  setMinor(160927);
  store->UpdateDatabaseSchema();
  EXPECT_EQ(-1, count("AppleMailDBStoreSQLITE.FolderQueryState"));
  legacy();
  setMinor(160926);
  store->UpdateDatabaseSchema();
  // Starts as false, so the check below passes only if the upgrade stored the preference and the
  // getter read it as true. Once it is set, MapSourceStoreStatus imports nothing.
  bool frozen = false;
  EXPECT_EQ(kOperationSucceeded, store->GetBoolPreference("com.quellbrone.PRE_DB_SCHEMA_FREEZE_2", frozen));
  EXPECT_TRUE(frozen);
  EXPECT_EQ(-1, count("AppleMailDBStoreSQLITE.DeferredMessages"));
  EXPECT_EQ(kDBSchemaMinorVersion, ReadDBSchemaVersion(state));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
