/*
 * Checks how opening a Thunderbird profile turns its preferences, its folder cache and the mail
 * folders on disk into one tree of folders. The fixture tests write a made-up profile into a
 * temporary folder first, then open a new store on it and compare the tree, printed as text, with
 * the expected lines; the messages the store logs are compared too. The files have to be in place
 * before the store opens, since the tree is built and its messages are counted within that call.
 * The last tests compare the path helpers with std::filesystem, which gives the expected values. A
 * replacement of the system's rights check counts the questions asked about one file name, for the
 * one test that reads this count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DeepFolders.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace {

// The rights checks this program asks for by the path of a file named "Readable".
std::atomic<int> readableChecks{0};

}  // namespace

// The system's rights check, counted for the files named "Readable", then asked of the kernel.
extern "C" int faccessat(int folder, const char* path, int mode, int flags) {
  const size_t length = std::strlen(path);
  // The 9 is the length of "/Readable". The separator is part of the comparison, so a summary
  // ("/Readable.msf") or a name that merely ends in "Readable" is not counted. The counter is
  // atomic because folders may be counted on a second thread while the tree is built.
  if (length >= 9 && std::strcmp(path + length - 9, "/Readable") == 0) ++readableChecks;
  // Goes to the kernel directly: calling faccessat here would call this very function again.
  // syscall returns -1 and sets errno on failure, as the library's function does, so callers
  // notice no difference.
  return static_cast<int>(::syscall(SYS_faccessat2, folder, path, mode, flags));
}

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using tb_testing::CacheEntry;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;

// Where the profile says it was when its files were written. The tests build the profile in a
// temporary folder instead, so paths recorded below this one have to be moved before a file is
// found.
constexpr char kRecorded[] = "/Users/old/Library/Thunderbird/Profiles/abcd.default";

// The tree below `folder`: one line per folder, "  " per level, the name, the special-folder code
// when there is one and the kind.
std::string Describe(const boost::shared_ptr<IAssetFolder>& folder, int depth = 0) {
  // Each child writes its own line and then, by recursion, its subtree one level deeper, so the
  // text follows the order GetSubFolders gives. A child of another class is printed as "k99",
  // which no expected tree contains, so it shows up as a difference instead of ending the test.
  std::string text;
  for (const auto& child : folder->GetSubFolders()) {
    const auto tb = boost::dynamic_pointer_cast<TBMorkFolder>(child);
    text += std::string(static_cast<size_t>(depth) * 2, ' ') + ZentrelStringUtilities::WStringToUTF8(child->GetName());
    // A folder without a code gets no "#" part: "Work k1" against "Inbox #2 k1".
    if (child->GetFolderFlags()) text += " #" + std::to_string(child->GetFolderFlags());
    text += " k" + std::to_string(tb ? tb->FolderKind() : 99) + "\n" + Describe(child, depth + 1);
  }
  return text;
}

// Holds one temporary profile, a logger and the store last opened. The logger lives for the whole
// test, so the lines of several opens add up in it. A test that opens more than once has to
// remember where its own lines begin or look for text that one open alone can give.
class PrepareFoldersTest : public ::testing::Test {
 protected:
  // Writes the mail file together with its summary beside it ("<name>.msf"); a test that needs one
  // without the other removes it afterwards. A count of 0 gives a folder without messages.
  void Mbox(const std::string& relative, int count = 1) {
    std::vector<TestMessage> messages;
    for (int i = 1; i <= count; ++i) messages.push_back(MakeMessage(static_cast<uint32_t>(i), relative));
    tb_testing::WriteMboxFolder(profile_ / relative, messages);
  }
  // Without `bytes` the file is empty, which matters for mail files: a scan without a folder cache
  // takes an empty one as a folder, a walk that adds to a cache's tree does not.
  void File(const std::string& relative, const std::string& bytes = "") {
    tb_testing::WriteFile(profile_ / relative, bytes);
  }

  // A profile with a local, an IMAP and a POP account, a group server and a server without folder.
  void WriteAccountsProfile() {
    // The second value of each account ends up as the kind in the printed tree: "none" is k1,
    // "imap" k2 and "pop3" k3. The ids jump from server2 to server10, so byte order and number
    // order differ.
    std::string prefs =
        tb_testing::PrefsText(kRecorded, {{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                          {"server2", "imap", "ImapMail/imap.example.com", "me@example.com"},
                                          {"server10", "pop3", "Mail/pop.example.org", "POP"}});
    // A group server has no account folder even though a directory is given for it, and its "TRUE"
    // is in capitals. No "News" appears in the expected tree.
    prefs += tb_testing::Pref("mail.server.server3.group", "TRUE");
    prefs += tb_testing::Pref("mail.server.server3.directory-rel", tb_testing::Quoted("[ProfD]News"));
    // Has a name but no directory at all. It is left out of the tree and reported, without failing
    // the open.
    prefs += tb_testing::Pref("mail.server.server4.name", tb_testing::Quoted("No folder"));
    File("prefs.js", prefs);
    Mbox("Mail/Local Folders/Inbox", 2);
    Mbox("Mail/Local Folders/Inbox.sbd/Lists.sbd/Work");
    Mbox("Mail/Local Folders/Trash");
    File("Mail/Local Folders/Unsent Messages");
    Mbox("Mail/Local Folders/Saved Search");
    Mbox("ImapMail/imap.example.com/INBOX");
    Mbox("ImapMail/imap.example.com/INBOX.sbd/Sent");
    Mbox("ImapMail/imap.example.com/INBOX.sbd/&AMQ-rger");
    Mbox("Mail/pop.example.org/Inbox");
  }

  // The same cache as written at the place `recorded`, so one list serves a profile that stayed,
  // one that moved and one from a Windows machine. The last two entries, a path of no account and
  // an empty key, must add nothing. "Unsent Messages" and "Saved Search" are missing from the
  // expected tree too, though their files are on disk: the walk that adds to the cache's tree must
  // not bring them back.
  std::vector<CacheEntry> CacheEntries(const std::string& recorded) {
    const std::string local = recorded + "/Mail/Local Folders/";
    const std::string imap = recorded + "/ImapMail/imap.example.com/";
    return {
        // The child before its parent: the chain makes Inbox and Lists on the way.
        {local + "Inbox.sbd/Lists.sbd/Work.msf", "Work", "", 0, 0},
        {local + "Inbox.msf", "Inbox", "", 0, 0x1000},
        {local + "Trash.msf", "Trash", "", 0, 0x1100},
        {local + "Unsent Messages.msf", "Unsent Messages", "", 0, 0x800},
        {local + "Saved Search.msf", "Saved Search", "", 0, 0x8000000},
        {imap + "INBOX.msf", "Inbox", "INBOX", '/', 0x1000},
        {imap + "INBOX.sbd/Sent.msf", "Sent", "INBOX/Sent", '/', 0x200},
        {imap + "INBOX.sbd/&AMQ-rger.msf", "x", "INBOX/&AMQ-rger", '/', 0},
        {recorded + "/Mail/pop.example.org/Inbox.msf", "Inbox", "", 0, 0x1000},
        {"/somewhere/else/entirely.msf", "Else", "", 0, 0},
        {"", "No key", "", 0, 0},
    };
  }

  // Shows what decides when sources differ. "&AMQ-rger" is modified UTF-7 for a name beginning
  // with U+00C4 and is printed decoded, not as the "x" the cache gives as its name. Trash has the
  // flags 0x1100, so it shares the bit 0x1000 with Inbox (#2), yet is expected as #256. Lists has
  // no cache entry of its own and exists because Work lies below it.
  static constexpr char kAccountsTree[] =
      "Local Folders k1\n"
      "  Inbox #2 k1\n"
      "    Lists k1\n"
      "      Work k1\n"
      "  Trash #256 k1\n"
      "POP k3\n"
      "  Inbox #2 k3\n"
      "me@example.com k2\n"
      "  INBOX #2 k2\n"
      "    \xC3\x84rger k2\n"
      "    Sent #128 k2\n";

  // Makes a new store for each call, so a test may change the profile and open it again without
  // anything kept from the earlier tree. The result code is checked here with EXPECT, which goes
  // on after a failure, and a missing root gives "(no tree)" instead of a null access.
  std::string OpenAndDescribe(OperationResultCode expected = kOperationSucceeded) {
    store_ = boost::make_shared<TBAssetStore>(profile_.string(), L"Thunderbird Database", "", false, true);
    EXPECT_EQ(store_->Open({}, nullptr, nullptr, logger_, false, 0, nullptr, nullptr), expected);
    return store_->GetRootFolder() ? Describe(store_->GetRootFolder()) : std::string("(no tree)");
  }

  // The "Local Folders" account of the accounts profile, opened with an empty folder cache.
  boost::shared_ptr<TBMorkFolder> OpenLocalFolders() {
    // The empty cache is valid and lists nothing, so the account comes from the preferences, not
    // from a bare scan. The folder returned belongs to the tree of `store_`, on which the tests
    // then call CreateFolderChain.
    WriteAccountsProfile();
    File("folderCache.json", "{}");
    OpenAndDescribe();
    return boost::dynamic_pointer_cast<TBMorkFolder>(store_->GetRootFolder()->GetSubFolder(L"Local Folders"));
  }

  DiagnosticCapture quiet_;
  TempFolder temp_;
  // Built from `temp_`, so it has to stay declared after it: members are initialised in the order
  // of their declaration. The space in the name runs every test with a path that contains one.
  fs::path profile_ = temp_.Path() / "copied profile";
  boost::shared_ptr<RecordingLogger> logger_ = boost::make_shared<RecordingLogger>();
  boost::shared_ptr<TBAssetStore> store_;
};

TEST_F(PrepareFoldersTest, AccountsAndTheJsonFolderCacheOfAnotherPlace) {
  WriteAccountsProfile();
  File("folderCache.json", tb_testing::FolderCacheJson(CacheEntries(kRecorded)));
  File("panacea.dat", "not read when the JSON cache is there");
  DiagnosticCapture capture;
  EXPECT_EQ(OpenAndDescribe(), kAccountsTree);
  // The prefix is the recorded place with a closing separator, not the temporary folder the
  // profile is read from.
  EXPECT_EQ(store_->ProfilePrefix(), ZentrelStringUtilities::UTF8ToWString(std::string(kRecorded) + "/"));
  EXPECT_EQ(capture.Count("Unable to determine path for the following account:\n\tname: 'No folder'"), 1);
  // ASSERT, not EXPECT: front() of an empty list on the next line would be undefined.
  ASSERT_FALSE(logger_->Lines().empty());
  EXPECT_NE(logger_->Lines().front().message.find(L"server4"), std::wstring::npos);
  const auto inbox = boost::dynamic_pointer_cast<TBMorkFolder>(
      store_->GetRootFolder()->GetSubFolder(L"Local Folders")->GetSubFolder(L"Inbox"));
  ASSERT_TRUE(inbox);
  // The mail path already points into the temporary profile although the cache recorded another
  // place. The count of 2 tells that the messages of this very folder were counted, since the
  // other folders hold one each.
  EXPECT_EQ(inbox->MailPath(), (profile_ / "Mail/Local Folders/Inbox").string());
  EXPECT_EQ(inbox->GetUnitCount(), 2);
}

TEST_F(PrepareFoldersTest, TheMorkFolderCacheGivesTheSameTree) {
  WriteAccountsProfile();
  // No folderCache.json is written here, so the older Mork file is the one read. It is made from
  // the same entries, so the tree must not differ in anything.
  File("panacea.dat", tb_testing::FolderCacheMork(CacheEntries(kRecorded)));
  EXPECT_EQ(OpenAndDescribe(), kAccountsTree);
}

TEST_F(PrepareFoldersTest, CacheKeysOfAThirdPlaceAreMatchedByTheAccountsRelativeFolder) {
  WriteAccountsProfile();
  // The preferences still name kRecorded, so replacing that prefix does not match these keys; they
  // are matched by the account's relative folder, such as "Mail/Local Folders". The keys also mix
  // both separators, as in "C:\Users\old\AppData\Thunderbird\p/Mail/Local Folders/Inbox.msf".
  File("folderCache.json", tb_testing::FolderCacheJson(CacheEntries("C:\\Users\\old\\AppData\\Thunderbird\\p")));
  EXPECT_EQ(OpenAndDescribe(), kAccountsTree);
}

TEST_F(PrepareFoldersTest, AliasRecordsAndRelativeValuesWithoutTheMarker) {
  // The absolute value sits in an alias record and means the same folder as the relative
  // "[ProfD]Mail" below it. Taking "Mail" off the end of ".../abcd.default/Mail" leaves the place
  // where the profile was.
  std::string prefs = tb_testing::Pref(
      "mail.root.none", tb_testing::Quoted(tb_testing::AliasRecordBase64(std::string(kRecorded) + "/Mail")));
  prefs += tb_testing::Pref("mail.root.none-rel", tb_testing::Quoted("[ProfD]Mail"));
  // This recorded folder exists nowhere, so the account has to be found through its relative
  // value, written here without the "[ProfD]" marker.
  prefs += tb_testing::Pref("mail.server.server1.directory",
                            tb_testing::Quoted(tb_testing::AliasRecordBase64("/gone/Local Folders")));
  prefs += tb_testing::Pref("mail.server.server1.directory-rel", tb_testing::Quoted("Mail/Local Folders"));
  prefs += tb_testing::Pref("Mail.Server.Server1.name", tb_testing::Quoted("Local"));
  File("prefs.js", prefs);
  Mbox("Mail/Local Folders/Inbox");
  File("folderCache.json", tb_testing::FolderCacheJson(
                               {{std::string(kRecorded) + "/Mail/Local Folders/Inbox.msf", "Inbox", "", 0, 0x1000}}));
  EXPECT_EQ(OpenAndDescribe(), "Local Folders k1\n  Inbox #2 k1\n")
      << "a key written with other letter case names another attribute";
}

TEST_F(PrepareFoldersTest, AProfileWhosePlaceCannotBeToldIsRefused) {
  // No root and no directory is given, absolute or relative, so there is nothing to work out the
  // profile's earlier place from.
  File("prefs.js", tb_testing::Pref("mail.server.server1.name", "\"x\""));
  File("folderCache.json", "{}");
  EXPECT_EQ(OpenAndDescribe(kOperationFailed), "(no tree)");
}

TEST_F(PrepareFoldersTest, ACorruptFolderCacheFallsBackToTheScan) {
  for (const char* cache : {"folderCache.json", "panacea.dat"}) {
    // Also removes the cache of the pass before. Otherwise folderCache.json would still be there
    // in the second pass and would be read instead of panacea.dat.
    fs::remove_all(profile_);
    WriteAccountsProfile();
    File(cache, "{ this is not what it should be");
    const size_t before = logger_->Lines().size();
    // A scan knows the disk alone, so this differs from the accounts' tree: the folders Mail and
    // ImapMail are the top level, names are those of the files ("&AMQ-rger" not decoded), no
    // folder has a special code, the POP account is k1 like everything under Mail, and "Saved
    // Search" and the empty "Unsent Messages" appear.
    EXPECT_EQ(OpenAndDescribe(),
              "ImapMail k2\n"
              "  imap.example.com k2\n"
              "    INBOX k2\n"
              "      &AMQ-rger k2\n"
              "      Sent k2\n"
              "Mail k1\n"
              "  Local Folders k1\n"
              "    Inbox k1\n"
              "      Lists k1\n"
              "        Work k1\n"
              "    Saved Search k1\n"
              "    Trash k1\n"
              "    Unsent Messages k1\n"
              "  pop.example.org k1\n"
              "    Inbox k1\n")
        << cache;
    // The logger still holds the lines of the first pass, so the search starts at `before`; the
    // message has to name the cache file of this pass.
    bool logged = false;
    for (size_t i = before; i < logger_->Lines().size(); ++i) {
      logged = logged ||
               logger_->Lines()[i].message.find(ZentrelStringUtilities::UTF8ToWString(cache)) != std::wstring::npos;
    }
    EXPECT_TRUE(logged) << cache;
  }
}

TEST_F(PrepareFoldersTest, TheScanFindsMailFoldersAndNeverLoops) {
  Mbox("Mail/Inbox");
  // A summary without its mail file is enough for a folder; the filter rules on the next line are
  // not one.
  File("Mail/Trash.msf", tb_testing::SummaryText({}));
  File("Mail/msgFilterRules.dat", "version=\"9\"\n");
  File("Mail/Drafts");
  Mbox("Mail/Archives.sbd/2019");
  // Leaves the summary 2019.msf alone in Archives.sbd. Archives has neither mail file nor summary,
  // yet becomes a folder because its directory holds one. Notes.sbd holds just a text file, so no
  // Notes appears.
  fs::remove(profile_ / "Mail/Archives.sbd/2019");
  File("Mail/Notes.sbd/readme.txt", "nothing here\n");
  // A directory with "cur" and "new" is one maildir folder: Work is expected as a single line,
  // without its parts or the message file as folders below it.
  fs::create_directories(profile_ / "Mail/Work/cur");
  fs::create_directories(profile_ / "Mail/Work/new");
  File("Mail/Work/cur/1.eml", "Subject: x\n\nx\n");
  File("Mail/.hidden", "From x\n");
  Mbox("ImapMail/imap.host.com/INBOX");
  // Both links lead back to Mail from inside it. A folder is entered once over the whole walk, so
  // Inbox gets no subfolders and Loop does not appear; following them would go round without end.
  fs::create_directory_symlink(profile_ / "Mail", profile_ / "Mail/Inbox.sbd");
  fs::create_directory_symlink(profile_ / "Mail", profile_ / "Mail/Loop");
  EXPECT_EQ(OpenAndDescribe(),
            "ImapMail k2\n"
            "  imap.host.com k2\n"
            "    INBOX k2\n"
            "Mail k1\n"
            "  Archives k1\n"
            "    2019 k1\n"
            "  Drafts k1\n"
            "  Inbox k1\n"
            "  Trash k1\n"
            "  Work k1\n");
}

TEST_F(PrepareFoldersTest, AProfileWithoutMailFoldersOpensEmptyOrIsRefusedWithoutScanning) {
  fs::create_directories(profile_);
  EXPECT_EQ(OpenAndDescribe(kOperationFailed), "(no tree)") << "nothing of a profile is there";
  // An empty Mail folder makes the difference: the same profile was refused a moment ago and now
  // opens with that single folder.
  fs::create_directories(profile_ / "Mail");
  EXPECT_EQ(OpenAndDescribe(), "Mail k1\n") << "no folder for the ImapMail the profile has not";
  // Same disk as in the successful open above, but without leave to scan. With no preferences and
  // no cache there is nothing else to build a tree from, so the open fails.
  store_ = boost::make_shared<TBAssetStore>(profile_.string(), L"", "", false, /*allowFolderScan=*/false);
  EXPECT_EQ(store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationFailed);
}

TEST_F(PrepareFoldersTest, AFolderChainNeverClimbsOutOfItsAccount) {
  const auto account = OpenLocalFolders();
  ASSERT_TRUE(account);
  const std::string accountPath = account->MailPath();
  // The root, a path that climbs out with "..", the account itself, the folder above it and a
  // relative "..". Each gives back the account, so no folder is made for a place outside it.
  for (const std::string& path : {std::string("/"), accountPath + "/../../../etc/passwd.msf", accountPath,
                                  accountPath + "/..", std::string("..")}) {
    EXPECT_EQ(store_->CreateFolderChain(account, path, accountPath), account) << path;
  }
  // The "." element is dropped and makes no folder. Folder names lose ".sbd" and ".msf" (a, b, c),
  // while the mail path keeps the ".sbd" of the directories, as on disk.
  const auto deep = store_->CreateFolderChain(account, accountPath + "/a.sbd/b.sbd/./c.msf", accountPath);
  EXPECT_EQ(deep->MailPath(), accountPath + "/a.sbd/b.sbd/c");
  EXPECT_EQ(Describe(account->GetSubFolder(L"a")), "b k1\n  c k1\n");
}

// A folder cache may name a summary thousands of folders deep; its chain is made on a thread with
// a small stack, which a walk up by one call a level would overflow.
TEST_F(PrepareFoldersTest, ADeepFolderChainIsMadeOnASmallStack) {
  const auto account = OpenLocalFolders();
  ASSERT_TRUE(account);
  const std::string accountPath = account->MailPath();
  // 1500 levels of "/a.sbd" make a path of 9000 characters. The test writes none of these folders
  // to disk; the chain is made from the path alone.
  constexpr int kLevels = 1500;
  std::string path = accountPath;
  for (int level = 0; level < kLevels; ++level) path += "/a.sbd";
  path += "/c.msf";
  boost::shared_ptr<TBMorkFolder> deepest;
  boost::thread::attributes smallStack;
  smallStack.set_stack_size(256 * 1024);
  boost::thread maker(smallStack, [&] { deepest = store_->CreateFolderChain(account, path, accountPath); });
  // The join has to come before `deepest` is read: the thread writes it through a reference, and
  // the account and the paths are used there as well.
  maker.join();
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->MailPath(), path.substr(0, path.size() - 4));
  int levels = 0;
  // Walks down in a loop, so the check itself needs no deep stack. The last folder is named "c"
  // and ends the loop, which leaves exactly the levels named "a".
  for (auto folder = account->GetSubFolder(L"a"); folder; folder = folder->GetSubFolder(L"a")) ++levels;
  EXPECT_EQ(levels, kLevels);
  EXPECT_EQ(store_->CreateFolderChain(account, path, accountPath), deepest) << "made once";
}

// How current clients write a profile: prefs.js names each account's folder only relative to the
// profile (no "mail.root.none"), among values of tens of thousands of characters; the folder
// cache records absolute paths, of this place or, for a copied profile, of another.
TEST_F(PrepareFoldersTest, ACurrentProfileHereOrCopiedFromAnotherPlace) {
  for (const bool copied : {false, true}) {
    fs::remove_all(profile_);
    WriteAccountsProfile();
    std::string prefs = tb_testing::Pref("extensions.webextensions.uuids", tb_testing::Quoted(std::string(30000, 'u')));
    prefs += tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                           {"server2", "imap", "ImapMail/imap.example.com", "me@example.com"},
                                           {"server10", "pop3", "Mail/pop.example.org", "POP"}});
    // Replaces the prefs.js that WriteAccountsProfile wrote with recorded absolute paths; its mail
    // files stay.
    File("prefs.js", prefs);
    // For the copied profile the keys of the folder cache are the one place that names the old
    // folder, so the prefix checked below has to be worked out from them.
    const std::string recorded = copied ? "/home/olduser/.thunderbird/abcd.default" : profile_.string();
    File("folderCache.json", tb_testing::FolderCacheJson(CacheEntries(recorded)));
    EXPECT_EQ(OpenAndDescribe(), kAccountsTree) << copied;
    EXPECT_EQ(store_->ProfilePrefix(), ZentrelStringUtilities::UTF8ToWString(recorded + "/")) << copied;
  }
}

// The folders' messages are counted beside the building of the tree (on a thread of its own where
// there are two processors): every folder has its count once the store is open, whatever its
// summary holds, a damaged one and a mail file without one among them. A folder whose summary
// cannot be read is read from its mail file, whose messages it counts.
TEST_F(PrepareFoldersTest, EveryFolderIsCountedWhenTheTreeIsOpen) {
  std::map<std::string, int64_t> expected;
  // F100 to F159 hold 0 to 6 messages each. i = 13 gives F113 with 6 messages and a damaged
  // summary. i = 35 gives F135 with an empty mail file and no summary, which still has to be a
  // folder, counted as 0.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "F" + std::to_string(100 + i);
    const int messages = i % 7;
    Mbox("Mail/" + name, messages);
    expected[name] = messages;
    if (i % 10 == 3) {
      File("Mail/" + name + ".msf", "no summary at all");
    } else if (i % 10 == 5) {
      fs::remove(profile_ / ("Mail/" + name + ".msf"));
    }
  }
  ASSERT_NE(OpenAndDescribe(), "(no tree)");
  std::map<std::string, int64_t> counted;
  std::list<boost::shared_ptr<IAssetFolder>> folders;
  TBAssetStore::CollectFolders(store_->GetRootFolder(), folders, nullptr);
  for (const auto& folder : folders) {
    const std::string name = ZentrelStringUtilities::WStringToUTF8(folder->GetName());
    // rfind with position 0 tests for a beginning. It passes over the top folder "Mail", so the
    // two maps are equal only when no folder is missing, added or miscounted.
    if (name.rfind("F", 0) == 0) counted[name] = folder->GetUnitCount();
  }
  EXPECT_EQ(counted, expected);
}

TEST_F(PrepareFoldersTest, MailFilesWithoutSummaryAndFilesPutThereByHandAreFolders) {
  std::string prefs = tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}});
  File("prefs.js", prefs);
  const std::string local = profile_.string() + "/Mail/Local Folders/";
  Mbox("Mail/Local Folders/Inbox");
  Mbox("Mail/Local Folders/Drafts");
  fs::remove(profile_ / "Mail/Local Folders/Drafts.msf");
  Mbox("Mail/Local Folders/Imported");
  fs::remove(profile_ / "Mail/Local Folders/Imported.msf");
  Mbox("Mail/Local Folders/Imported.sbd/Sub");
  // Not in the cache, empty and without a summary. The walk that adds to a cache's tree takes a
  // mail file only when it holds something, so this one stays out while Imported comes in.
  File("Mail/Local Folders/Empty");
  File("Mail/Local Folders/msgFilterRules.dat", "version=\"9\"\n");
  Mbox("Mail/Local Folders/Inbox.sbd/Lists");
  // Lists two of the folders on disk. Drafts keeps its entry and code although its summary is
  // gone; Imported, Sub and Lists come from the walk and therefore have no code.
  File("folderCache.json", tb_testing::FolderCacheJson({{local + "Inbox.msf", "Inbox", "", 0, 0x1000},
                                                        {local + "Drafts.msf", "Drafts", "", 0, 0x400}}));
  EXPECT_EQ(OpenAndDescribe(),
            "Local Folders k1\n"
            "  Drafts #8 k1\n"
            "  Imported k1\n"
            "    Sub k1\n"
            "  Inbox #2 k1\n"
            "    Lists k1\n");
}

// A folder whose summary lists messages while its mail file is gone, is a FIFO or may not be read
// is named at the load with the reason; a readable one, a maildir folder and an IMAP folder (whose
// messages may rightly not be kept) are not.
TEST_F(PrepareFoldersTest, MailFilesThatCannotBeReadAreNamedAtTheLoad) {
  File("prefs.js", tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                                 {"server2", "imap", "ImapMail/imap.example.com", "IMAP"}}));
  const std::string local = profile_.string() + "/Mail/Local Folders/";
  const std::string imap = profile_.string() + "/ImapMail/imap.example.com/";
  std::vector<CacheEntry> entries;
  for (const char* name : {"Readable", "Gone", "Fifo", "Closed", "Maildir"}) {
    Mbox(std::string("Mail/Local Folders/") + name, 2);
    // All five summaries list two messages and stay as they are. What changes below is the mail
    // file alone, so each folder claims messages that its mail file may not be able to give.
    entries.push_back({local + name + ".msf", name, "", 0, 0x4});
  }
  Mbox("ImapMail/imap.example.com/INBOX", 2);
  entries.push_back({imap + "INBOX.msf", "Inbox", "INBOX", '/', 0x1000});
  File("folderCache.json", tb_testing::FolderCacheJson(entries));
  fs::remove(local + "Gone");
  fs::remove(imap + "INBOX");
  fs::remove(local + "Fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The load has
  // to see what kind of file it is without waiting on it.
  ASSERT_EQ(0, ::mkfifo((local + "Fifo").c_str(), 0600));
  fs::permissions(local + "Closed", fs::perms::none);
  fs::remove(local + "Maildir");
  fs::create_directories(local + "Maildir/cur");
  // Permissions bind this thread, and the threads it starts, as they bind an ordinary user.
  const bound_by_permissions::BoundByPermissions bound;
  ASSERT_NE(OpenAndDescribe(), "(no tree)");
  std::map<std::string, std::string> named;
  const std::wstring lead = L"Could not read the mail file ";
  for (const auto& line : logger_->Lines()) {
    if (line.message.rfind(lead, 0) != 0) continue;
    const std::string rest = ZentrelStringUtilities::WStringToUTF8(line.message.substr(lead.size()));
    // The line ends in "<path>: <reason>", so the last ": " is the one that divides it, even if
    // the path contained another.
    const size_t colon = rest.rfind(": ");
    named[rest.substr(0, colon)] = colon == std::string::npos ? "" : rest.substr(colon + 2);
  }
  std::map<std::string, std::string> expected = {{local + "Gone", std::strerror(ENOENT)},
                                                 {local + "Fifo", "not a regular file"}};
  // Where permissions cannot be made to bind, for example for a privileged user, the closed file
  // can be read after all and is rightly not named.
  if (bound.Binding()) expected[local + "Closed"] = std::strerror(EACCES);
  EXPECT_EQ(named, expected);
}

// A mail file the count opened through the profile's door is readable: it is not asked about again.
TEST_F(PrepareFoldersTest, AMailFileTheCountOpenedIsNotCheckedAgain) {
  File("prefs.js", tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
  Mbox("Mail/Local Folders/Readable", 2);
  File("folderCache.json",
       tb_testing::FolderCacheJson({{profile_.string() + "/Mail/Local Folders/Readable.msf", "Readable", "", 0, 0x4}}));
  // The counter serves the whole program and may already have been raised by another test, so the
  // difference is what counts.
  const int before = readableChecks;
  EXPECT_EQ(OpenAndDescribe(), "Local Folders k1\n  Readable k1\n");
  EXPECT_EQ(readableChecks - before, 0);
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(PrepareFoldersTest, NothingOutsideTheProfileIsRead) {
  TempFolder outsideFolder;
  const fs::path outside = outsideFolder.Path();
  std::vector<TestMessage> messages = {MakeMessage(1, "outside")};
  tb_testing::WriteMboxFolder(outside / "Mail" / "Secret", messages);
  // The scan: links to the root of the disk, to a folder of subfolders and to a mail file elsewhere.
  Mbox("Mail/Local Folders/Inbox");
  // A walk that followed this link would read the whole disk. The time limit below catches that
  // even if the tree still came out right.
  fs::create_directory_symlink("/", profile_ / "Mail" / "root");
  fs::create_directory_symlink(outside / "Mail", profile_ / "Mail/Local Folders/Inbox.sbd");
  fs::create_symlink(outside / "Mail" / "Secret", profile_ / "Mail/Local Folders/Secret");
  fs::create_symlink(outside / "Mail" / "Secret.msf", profile_ / "Mail/Local Folders/Secret.msf");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenAndDescribe(), "Mail k1\n  Local Folders k1\n    Inbox k1\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  int leftOut = 0;
  for (const auto& line : logger_->Lines())
    leftOut += line.message.find(L"leads out of the profile") != std::wstring::npos;
  // One line for each of the four links: root, Inbox.sbd, Secret and Secret.msf. The summary is
  // checked on its own, not just together with its mail file.
  EXPECT_EQ(leftOut, 4);

  // The preferences: an account whose recorded folder lies elsewhere on this machine is read from
  // the profile's own copy, or left out when the profile has none.
  File("prefs.js",
       tb_testing::PrefsText("/nowhere", {}) +
           tb_testing::Pref("mail.server.server1.directory", tb_testing::Quoted((outside / "Mail").string())) +
           tb_testing::Pref("mail.server.server1.directory-rel", tb_testing::Quoted("[ProfD]Mail/Local Folders")) +
           tb_testing::Pref("mail.server.server1.name", tb_testing::Quoted("Local")) +
           tb_testing::Pref("mail.server.server2.directory", tb_testing::Quoted((outside / "Mail").string())) +
           tb_testing::Pref("mail.server.server2.name", tb_testing::Quoted("Elsewhere")));
  // The key lies in the very folder the preferences record for server1, so it matches by its text.
  // Still, Secret must not appear: the account is read from the profile's own Mail/Local Folders,
  // where the walk finds Inbox.
  File("folderCache.json",
       tb_testing::FolderCacheJson({{(outside / "Mail" / "Secret.msf").string(), "Secret", "", 0, 0}}));
  EXPECT_EQ(OpenAndDescribe(), "Local k1\n  Inbox k1\n");
  bool named = false;
  for (const auto& line : logger_->Lines()) {
    named = named || (line.message.find(L"\"server2\"") != std::wstring::npos &&
                      line.message.find(L"not in the profile folder") != std::wstring::npos);
  }
  EXPECT_TRUE(named);
}

// Folders nested deeper than one path the system takes are found, each directory listed relative
// to the one before; a folder that cannot be listed is named.
TEST_F(PrepareFoldersTest, FoldersDeeperThanAPathTheSystemTakesAreFound) {
  Mbox("Mail/Inbox");
  const std::string mailbox = "From a@example.com Mon Sep 12 15:04:05 2022\nSubject: deep\n\nbody\n";
  const std::string name(60, 'b');
  fs::create_directories(profile_ / "Mail/Inbox.sbd");
  File("Mail/Inbox.sbd/" + name, mailbox);
  // Each level a mail file beside the folder of its sub-folders ("<name>.sbd").
  const std::string deepest =
      deep_folders::MakeChain((profile_ / "Mail/Inbox.sbd").string(), 70, name + ".sbd",
                              [&](int folder, int) { deep_folders::WriteFileAt(folder, name, mailbox); });
  // Each level adds 65 characters (a separator, 60 letters and ".sbd"), so 70 levels make 4550,
  // beyond the 4096 of Linux. If the path were shorter, the test would pass without proving
  // anything.
  ASSERT_GT(deepest.size(), size_t{PATH_MAX});
  OpenAndDescribe();
  ASSERT_TRUE(store_->GetRootFolder());
  int depth = 0;
  // Every level has a single folder, so following the last child goes down the whole chain.
  for (boost::shared_ptr<IAssetFolder> at = store_->GetRootFolder(); !at->GetSubFolders().empty(); ++depth) {
    // Mail, Inbox, then each mail file's folder.
    at = at->GetSubFolders().back();
  }
  // 2 for Mail and Inbox, then 71 mail files: the one written directly in Inbox.sbd and one in
  // each of the 70 folders of the chain.
  EXPECT_EQ(2 + 71, depth);
  for (const auto& line : logger_->Lines()) {
    EXPECT_EQ(std::wstring::npos, line.message.find(L"left out")) << line.message;
  }
  // The store is closed and let go before its files are removed. The deep chain is taken away here
  // by its own helper, not left to the temporary folder.
  store_->Close({}, {});
  store_.reset();
  deep_folders::RemoveTree(profile_.string());
}

TEST_F(PrepareFoldersTest, AFolderCacheNestedDeeperThanItsShapeIsRefused) {
  WriteAccountsProfile();
  // The brackets are balanced, so the depth is what has to be refused, not a syntax error. A
  // reader that made one call per level could run out of stack here.
  File("folderCache.json", std::string(44000, '[') + std::string(44000, ']'));
  const std::string tree = OpenAndDescribe();
  // The tree is that of a scan: Inbox is indented by four spaces, as it lies below Mail and Local
  // Folders, and has no "#2".
  EXPECT_NE(tree.find("Local Folders k1\n    Inbox k1\n"), std::string::npos) << tree;
  bool logged = false;
  for (const auto& line : logger_->Lines())
    logged = logged || line.message.find(L"nested deeper") != std::wstring::npos;
  EXPECT_TRUE(logged);
}

TEST(RemapProfilePathTest, RecordedPathsMoveIntoTheProfile) {
  TempFolder temp;
  tb_testing::WriteFile(temp.Path() / "prefs.js", tb_testing::PrefsText("/Users/old/Profiles/abcd.default",
                                                                        {{"server1", "none", "Mail/Local", "Local"}}));
  tb_testing::WriteFile(temp.Path() / "folderCache.json", "{}");
  const auto store = boost::make_shared<TBAssetStore>(temp.Path().string(), L"", "", false, true);
  ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  // The recorded prefix is matched whatever its letter case ("/users/OLD" for "/Users/old"), and
  // what follows it is kept as written. A path that does not begin with it, as below, comes back
  // unchanged.
  EXPECT_EQ(store->RemapProfilePath("/users/OLD/Profiles/abcd.default/Mail/Local Folders/Inbox.msf"),
            temp.Path().string() + "/Mail/Local Folders/Inbox.msf");
  EXPECT_EQ(store->RemapProfilePath("/elsewhere/Inbox.msf"), "/elsewhere/Inbox.msf");
}

// A path joined or normalised is the one the path library makes, for plain paths and for those
// with empty, "." and ".." parts, absolute names and trailing separators.
TEST(ProfilePathsTest, JoinAndNormalizedAgreeWithThePathLibrary) {
  const char* const paths[] = {"/",      "a",       "/a/b",  "a/b/",      "/a/b//", "a//b", "a/./b", "./a",
                               "a/.",    "a/..",    "../a",  "/a/b/../c", ".",      "..",   "//a",   "a/b.sbd/c.msf",
                               "a/.b/c", "a/..b/c", "a/b./c"};
  for (const char* path : paths) {
    // lexically_normal keeps a trailing separator ("a/b/") where Normalized has none, so it is
    // taken off the expected value. The size check keeps the root "/" from becoming empty.
    std::string expected = fs::path(path).lexically_normal().string();
    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(tb_detail::Normalized(path), expected) << path;
  }
  // An absolute name replaces the folder ("a" and "/b" give "/b"), an empty name adds a separator
  // ("a/"), and an existing separator is not doubled ("a/" and "b" give "a/b").
  const std::pair<const char*, const char*> joins[] = {{"a", "b"}, {"a/", "b"}, {"/", "b"},  {"a//", "b"}, {"a", "/b"},
                                                       {"", "b"},  {"a", ""},   {"a", "b/"}, {"a", "b//c"}};
  for (const auto& [folder, name] : joins) {
    EXPECT_EQ(tb_detail::Join(folder, name), (fs::path(folder) / name).string()) << folder << " + " << name;
  }
  // The mail path of a summary path drops the extension the path library sees, and only ".msf".
  const char* const summaries[] = {"/a/b.msf", "b.msf",    ".msf",     "/a/.msf",    "/a/..msf", "/a/b.msf/",
                                   "/a/b.MSF", "/a/b.sbd", "/a.msf/b", "/a/b.x.msf", "..",       ".",
                                   "/",        "",         "a/b.msf.", "/a/..",      "/a/b..msf"};
  for (const char* summary : summaries) {
    const fs::path path(summary);
    // To the path library a leading dot begins a name, not an extension, so "/a/.msf" stays whole.
    // "/a/b.x.msf" loses its last part alone, and "/a/b.MSF" and "/a/b.msf/" stay because the
    // extension is compared exactly and the latter ends in no file name.
    const std::string expected = path.extension() == ".msf" ? fs::path(path).replace_extension().string() : summary;
    EXPECT_EQ(tb_detail::WithoutSummaryExtension(summary), expected) << summary;
  }
}

// A path's elements are counted as they are made, malformed UTF-8 and both separators included,
// and its folder is the one the path library gives.
TEST(ProfilePathsTest, ElementCountsAndFoldersAgreeWithTheirLongWays) {
  const std::string paths[] = {"",     "/",     "a",         "/a/b",      "a/b/",   "/a/b//",      "a//b",
                               "a\\b", "\\a\\", "/a/\xFF/b", "/\x80\x80", "/\xC3/", "/\xC3\xA4/x", "./a",
                               "a/.",  "a/..",  "/a",        "//a",       "a/b/./", "/a/b/.",      "/x.sbd/y.msf"};
  for (const std::string& path : paths) {
    // The count is made without building the elements, so it could drift from them where bytes
    // such as \xFF are no valid UTF-8 or where separators are doubled; both ways have to treat
    // these alike.
    EXPECT_EQ(tb_detail::PathElementCount(path), tb_detail::PathElements(path).size()) << path;
    // ParentOf has a short way for a single last separator past the start ("/a/b" gives "/a").
    // "a//b", "/a" and "//a" are the cases that must not take it.
    EXPECT_EQ(tb_detail::ParentOf(path), fs::path(path).parent_path().string()) << path;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
