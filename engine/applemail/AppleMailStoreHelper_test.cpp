// Layout detection and the store factory over Apple Mail folders of every layout, built here.
#include "engine/applemail/AppleMailStoreHelper.h"

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/mime/MBOXAssetStore.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

// Reports cancelled from the first question on, so a test needs no second thread or timing to
// reach the cancelled paths.
class Cancelled : public ZentrelCommon::ICancelable {
 public:
  bool IsCancelled() override { return true; }
  void Cancel() override {}
};

// The fixture object lives only for this call; the tests rely on the index file it leaves at
// `path`.
void Index(const fs::path& path) { EnvelopeIndex index(path); }
void Folder(const fs::path& path) { fs::create_directories(path); }

// One folder tree and what detection must say about it. `build` receives the root of a fresh
// temporary folder, and the remaining fields are compared with the results.
struct LayoutCase {
  const char* name;
  void (*build)(const fs::path& root);
  int version;            // of DeterminEnvelopIndexInfo
  const char* indexPath;  // relative to the root, "" for none
  int storeType;
};

// Each row becomes a test of its own through ValuesIn, so a new layout needs only a new row.
// Version and store type are given separately because they can disagree: a version-2 index without
// its accounts file still ends in a layout store.
const LayoutCase kLayouts[] = {
    {"NewestVersionFolderWins",
     [](const fs::path& r) {
       // Sorted as text, "V3" would come after "V10"; the expected 10 shows that the numbers are
       // compared.
       Index(r / "V2/MailData/Envelope Index");
       Index(r / "V3/MailData/Envelope Index");
       Index(r / "V10/MailData/Envelope Index");
       PlistValue::Dict({}).Write(r / "V2/MailData/Accounts.plist", false);
     },
     10, "V10/MailData/Envelope Index", kStoreAppleMailSQLite},
    {"LowerCaseVersionFolder", [](const fs::path& r) { Index(r / "v4/MailData/Envelope Index"); }, 4,
     "v4/MailData/Envelope Index", kStoreAppleMailSQLite},
    {"MailDataWithAccounts",
     [](const fs::path& r) {
       Index(r / "MailData/Envelope Index");
       // Writing the plist also creates a V2 folder, but one without an index, so it does not
       // displace the index in "MailData" in either listing order.
       PlistValue::Dict({}).Write(r / "V2/MailData/Accounts.plist", true);
     },
     2, "MailData/Envelope Index", kStoreAppleMailSQLite},
    {"MailDataWithoutAccountsFallsToLayouts", [](const fs::path& r) { Index(r / "MailData/Envelope Index"); }, 2, "",
     kStoreAppleMailLayout1},
    {"IndexInV2Itself",
     [](const fs::path& r) {
       // The index lies directly in V2, a place accepted for number 2 only, while the accounts
       // file stays in V2/MailData.
       Index(r / "V2/Envelope Index");
       PlistValue::Dict({}).Write(r / "V2/MailData/Accounts.plist", false);
     },
     2, "V2/Envelope Index", kStoreAppleMailSQLite},
    {"IndexAtTheTop", [](const fs::path& r) { Index(r / "Envelope Index"); }, 1, "Envelope Index",
     kStoreAppleMailSQLite},
    {"VersionsAndVAreNoVersionFolders",
     [](const fs::path& r) {
       // None of the three gives a number: "ersions" and "+x" do not parse, and "V" alone is too
       // short. The indexes inside them are therefore never looked for.
       Index(r / "Versions/MailData/Envelope Index");
       Index(r / "V/MailData/Envelope Index");
       Index(r / "V+x/MailData/Envelope Index");
     },
     0, "", kStoreAppleMailLayout1},
    {"SecondLayoutWithoutIndex",
     [](const fs::path& r) {
       Folder(r / "V2/Mailboxes");
       Folder(r / "V2/MailData");
     },
     0, "", kStoreAppleMailLayout2},
    {"MailboxArchive", [](const fs::path& r) { WriteBytes(r / "Inbox.mbox/mbox", "From a\n"); }, 0, "",
     kStoreAppleMailArchive},
    {"FirstLayoutAnyCase", [](const fs::path& r) { Folder(r / "Archive/Inbox.MBOX/messages"); }, 0, "",
     kStoreAppleMailLayout1},
    {"UuidFolderMeansSecondLayout",
     [](const fs::path& r) { Folder(r / "Work.imapmbox/01234567-89ab-cdef-0123-456789abcdef"); }, 0, "",
     kStoreAppleMailLayout2},
    {"NothingRecognised", [](const fs::path& r) { Folder(r / "a/b/c"); }, 0, "", kStoreAppleMailLayout1},
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Follows one tree through index search, store type and factory, so a failing row shows at which
// stage the answer went wrong.
TEST_P(LayoutTest, DetectsVersionIndexAndStoreType) {
  const LayoutCase& layout = GetParam();
  TempFolder folder;
  layout.build(folder.Path());
  const std::string root = folder.Path().string();
  // A value the search never answers here, so an expected 0 proves that the output was written.
  int version = -1;
  std::string indexPath;
  EXPECT_EQ(0, AppleMailStoreHelper::DeterminEnvelopIndexInfo(root, version, indexPath));
  EXPECT_EQ(layout.version, version);
  // An empty expectation is compared as it stands, since joining "" to the root would give the
  // root with a trailing separator.
  EXPECT_EQ(*layout.indexPath ? (folder.Path() / layout.indexPath).string() : "", indexPath);
  int storeType = 0;
  EXPECT_EQ(0, AppleMailStoreHelper::DetermineStoreType(root, nullptr, storeType));
  EXPECT_EQ(layout.storeType, storeType);

  const boost::shared_ptr<AssetStoreBase> store = CreateAppleMailStore(root, L"Apple Mail Database", "", 0, nullptr);
  ASSERT_TRUE(store);
  EXPECT_EQ(layout.storeType, store->GetStoreType());
  EXPECT_EQ(root, store->GetSourcePath());
  EXPECT_EQ(L"Apple Mail Database", store->GetDisplayName());
  // The reported type is only a number handed back by the store; the casts check that the object
  // really has the matching class.
  switch (layout.storeType) {
    case kStoreAppleMailSQLite:
      EXPECT_TRUE(boost::dynamic_pointer_cast<AppleMailDBStoreSQLITE>(store));
      break;
    case kStoreAppleMailLayout2:
      EXPECT_TRUE(boost::dynamic_pointer_cast<AppleMailDBStoreV2>(store));
      break;
    case kStoreAppleMailArchive:
      EXPECT_TRUE(boost::dynamic_pointer_cast<MBOXAssetStore>(store));
      break;
    default:
      EXPECT_TRUE(boost::dynamic_pointer_cast<AppleMailDBStoreV1>(store));
  }
}

// The row name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(AppleMailStoreHelperTest, MissingRootAndCancelledDetection) {
  DiagnosticCapture diagnostics;
  // Starts at 0, the type of the index store, so the value expected below proves that a failed
  // detection resets it.
  int storeType = 0;
  EXPECT_EQ(4, AppleMailStoreHelper::DetermineStoreType("/nonexistent/mail", nullptr, storeType));
  EXPECT_EQ(kUndeterminedStoreType, storeType);
  // Counted before the factory call, which runs the detection again and logs a second line.
  EXPECT_EQ(1, diagnostics.Count("Failed to iterate accounts dir"));
  EXPECT_FALSE(CreateAppleMailStore("/nonexistent/mail", L"", "", 0, nullptr));

  TempFolder folder;
  // The "Messages" folder is recognised before the scan first asks about cancellation, so
  // detection succeeds and the empty result comes from the factory's own check.
  Folder(folder.Path() / "Inbox.mbox/Messages");
  EXPECT_FALSE(CreateAppleMailStore(folder.Path().string(), L"", "", 0, boost::make_shared<Cancelled>()));
}

TEST(AppleMailStoreHelperTest, IndexThatCannotBeOpenedFailsDetection) {
  TempFolder folder;
  // A folder where the index file should be: it exists but SQLite cannot open it.
  Folder(folder.Path() / "V5/MailData/Envelope Index");
  int storeType = 0;
  // The existence check accepts the folder as version 5, then opening it fails, and code 2 is
  // passed on without trying the layouts.
  EXPECT_EQ(2, AppleMailStoreHelper::DetermineStoreType(folder.Path().string(), nullptr, storeType));
  EXPECT_EQ(kUndeterminedStoreType, storeType);
  EXPECT_FALSE(CreateAppleMailStore(folder.Path().string(), L"", "", 0, nullptr));
}

TEST(AppleMailStoreHelperTest, ScanSurvivesSymbolicLinkCycles) {
  TempFolder folder;
  Folder(folder.Path() / "a/b");
  // Two cycles: "loop" leads back to its grandparent "a" and "up" to the root. The walk ends
  // because a directory already entered is refused.
  fs::create_directory_symlink(folder.Path() / "a", folder.Path() / "a/b/loop");
  fs::create_directory_symlink(folder.Path(), folder.Path() / "a/up");
  EXPECT_EQ(kLayoutNothing, AppleMailStoreHelper::ScanMailboxLayout(folder.Path().string(), nullptr));
  Folder(folder.Path() / "z/Box.mbox/Messages");
  // The second call starts with a new visited set, so the folders seen by the first do not hide
  // the mailbox, and the cycles are still in place.
  EXPECT_EQ(kLayoutMessagesFolder, AppleMailStoreHelper::ScanMailboxLayout(folder.Path().string(), nullptr));
}

TEST(AppleMailStoreHelperTest, NewestNumberedAccountsDatabase) {
  TempFolder folder;
  // Only 3 and 4 qualify. The others fail by having no number, a number not above 0, text that
  // does not parse, a different prefix or a different extension.
  for (const char* name : {"Accounts.sqlite", "Accounts3.sqlite", "accounts4.SQLITE", "Accounts0.sqlite",
                           "Accounts-2.sqlite", "AccountsX.sqlite", "Other9.sqlite", "Accounts7.db"}) {
    WriteBytes(folder.Path() / "Accounts" / name, "");
  }
  int version = 0;
  std::string path;
  EXPECT_EQ(0, AppleMailStoreHelper::DetermineAccountsInfo(folder.Path().string(), version, path));
  EXPECT_EQ(4, version);
  EXPECT_EQ((folder.Path() / "Accounts/accounts4.SQLITE").string(), path);

  TempFolder plainOnly;
  WriteBytes(plainOnly.Path() / "Accounts/Accounts.sqlite", "");
  // Cleared because an unsuccessful lookup leaves the path alone; the version needs no such step,
  // as it is reset from 4 to 0 by the call.
  path.clear();
  EXPECT_EQ(2, AppleMailStoreHelper::DetermineAccountsInfo(plainOnly.Path().string(), version, path));
  EXPECT_EQ(0, version);
  EXPECT_EQ("", path);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
