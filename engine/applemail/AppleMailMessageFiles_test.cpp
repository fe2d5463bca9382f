// Where the message of an Envelope Index row lies in every layout version, and the placeholder
// message built from the row when Apple Mail has no file of it.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailAssetFolderSQLITE.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/mime/EMLEmailAsset.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

constexpr char kUuid[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// A file or expected path that opens with "UUID/" gets kUuid in place of that word when the test
// runs; others are used as written.
struct PathCase {
  const char* name;
  int version;  // 1: the index at the top; above: V<n>/MailData
  int64_t rowId;
  const char* file;      // written below the mailbox folder, "" for none
  const char* expected;  // the path handed back, below the mailbox folder
  bool exists;
};

// Above version 1 the folder levels are the digits of the row id divided by 1000, last digit
// first: 123456 gives 123, so 3/2/1; 1000 gives 1; 999 gives 0 and no level. Version1Missing
// expects the .partial.emlx name although no file lies there.
const PathCase kPaths[] = {
    {"Version1", 1, 77, "Messages/77.emlx", "Messages/77.emlx", true},
    {"Version1Partial", 1, 77, "Messages/77.partial.emlx", "Messages/77.partial.emlx", true},
    {"Version1Missing", 1, 77, "", "Messages/77.partial.emlx", false},
    {"ThreeDigitLevels", 3, 123456, "UUID/Data/3/2/1/Messages/123456.emlx", "UUID/Data/3/2/1/Messages/123456.emlx",
     true},
    {"BelowAThousand", 3, 999, "UUID/Data/Messages/999.emlx", "UUID/Data/Messages/999.emlx", true},
    {"OneThousand", 5, 1000, "UUID/Data/1/Messages/1000.emlx", "UUID/Data/1/Messages/1000.emlx", true},
    {"PartialOnly", 10, 123456, "UUID/Data/3/2/1/Messages/123456.partial.emlx",
     "UUID/Data/3/2/1/Messages/123456.partial.emlx", true},
    {"OtherUuidFolderFoundByListing", 8, 5, "01234567-89AB-CDEF-0123-456789ABCDEF/Data/Messages/5.emlx",
     "01234567-89AB-CDEF-0123-456789ABCDEF/Data/Messages/5.emlx", true},
};

class MessagePathTest : public ::testing::TestWithParam<PathCase> {};

// No message row is added to the index, so the path has to come from the row id and the folders on
// disk alone.
TEST_P(MessagePathTest, FindsTheFileOfARow) {
  const PathCase& c = GetParam();
  TempFolder folder;
  const fs::path root = folder.Path();
  const fs::path mailbox =
      c.version == 1 ? root / "Mailboxes/Box.mbox" : root / ("V" + std::to_string(c.version)) / "ACC/Box.mbox";
  {
    EnvelopeIndex index(
        c.version == 1 ? root / "Envelope Index" : root / ("V" + std::to_string(c.version)) / "MailData/Envelope Index",
        kUuid);
    // The first mailbox of a fresh index, hence the id 1 looked up below.
    index.AddMailbox(c.version == 1 ? "local:///Box" : "imap://ACC/Box");
  }
  fs::create_directories(mailbox);
  // An Info.plist listed before any folder is no UUID folder.
  WriteBytes(mailbox / "Info.plist", "x");
  std::string file = c.file;
  // substr(4) drops "UUID" but keeps the slash: "UUID/Data/Messages/999.emlx" becomes kUuid +
  // "/Data/Messages/999.emlx".
  if (file.rfind("UUID/", 0) == 0) file = kUuid + file.substr(4);
  // An empty name is skipped, since joining it would address the mailbox folder itself. The bytes
  // are a count of 1 and a one-byte message.
  if (!file.empty()) WriteBytes(mailbox / file, "1\nx");
  auto store = boost::make_shared<AppleMailDBStoreSQLITE>(root.string(), L"", 0, "");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  const auto box = store->FindFolderByMailboxId(1);
  ASSERT_TRUE(box);
  std::string path;
  EXPECT_EQ(c.exists, box->GetMessageFilePath(c.rowId, path));
  std::string expected = c.expected;
  if (expected.rfind("UUID/", 0) == 0) expected = kUuid + expected.substr(4);
  EXPECT_EQ((mailbox / expected).string(), path);
}

// GoogleTest allows only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Layouts, MessagePathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// Shares one V9 mailbox with a single message file, four rows without a file, a label view, and a
// view whose source does not exist. Each test calls Build first; until then the ids are 0 and
// store_ is null.
class MessageRowTest : public ::testing::Test {
 protected:
  // The order of the mailboxes matters: Orphan must get id 3, which a test looks up, and 77 is no
  // mailbox's id. `uuid` goes into the index and also into the path of the message file, so a
  // value with ".." moves that file out of the mailbox. A failed ASSERT leaves only this function,
  // not the calling test.
  void Build(const std::string& uuid) {
    EnvelopeIndex index(folder_.Path() / "V9/MailData/Envelope Index", uuid);
    box_ = index.AddMailbox("imap://ACC/Box");
    label_ = index.AddMailbox("imap://ACC/Label", box_);
    index.AddMailbox("imap://ACC/Orphan", 77);
    withFile_ = index.AddMessage({box_, "<file@x>", "Ann", "ann@x", "With file", 10, 20});
    placeholder_ = index.AddMessage({box_, "<none@x>", "Ann", "A", "Hi", 0, 20});
    // The one row without a message id, so its identity has to be made from other columns.
    noNameNoAddress_ = index.AddMessage({box_, std::nullopt, std::nullopt, std::nullopt, "Bare", 5, 6});
    addressOnly_ = index.AddMessage({box_, "<a@x>", std::nullopt, "A", "Hi", 0, 0});
    // The name carries a line break and a further header. The last "e" of the subject is written
    // as an escape because the hex escape before it would take a plain e as one more digit.
    unicode_ = index.AddMessage({box_, "<u@x>", "Bj\xC3\xB6rn\r\nBcc: evil@x", "b@x", "Gr\xC3\xBC\xC3\x9F\x65", 0, 0});
    index.AddLabel(label_, withFile_);
    fs::create_directories(Box() / uuid);
    WriteBytes(Box() / uuid / "Data/Messages" / (std::to_string(withFile_) + ".emlx"),
               EmlxBytes(SimpleMessage("With file", "file@x")));
    fs::create_directories(folder_.Path() / "V9/ACC/Label.mbox");
    fs::create_directories(folder_.Path() / "V9/ACC/Orphan.mbox");
    store_ = boost::make_shared<AppleMailDBStoreSQLITE>(folder_.Path().string(), L"", 0, "");
    ASSERT_EQ(kOperationSucceeded, store_->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr));
  }
  fs::path Box() const { return folder_.Path() / "V9/ACC/Box.mbox"; }

  // Returns the MIME text of the asset built for a row of Box, after checking that it is flagged
  // incomplete. A missing asset or one of another type gives a text that matches no expected
  // header, so the caller's comparison fails.
  std::string Placeholder(int64_t rowId, std::string& identity) {
    std::string path;
    const auto asset = store_->FindFolderByMailboxId(box_)->BuildAssetForRow(rowId, path, identity);
    const auto eml = boost::dynamic_pointer_cast<EMLEmailAsset>(asset);
    if (!eml) return "<no placeholder>";
    EXPECT_EQ(kAssetFlagIncomplete, eml->GetAssetFlags());
    const auto bytes = boost::make_shared<std::vector<unsigned char>>();
    EXPECT_TRUE(eml->WriteMIME(boost::make_shared<ZTVectorData>(bytes), nullptr, nullptr).Written());
    return std::string(bytes->begin(), bytes->end());
  }

  TempFolder folder_;
  int64_t box_ = 0, label_ = 0, withFile_ = 0, placeholder_ = 0, noNameNoAddress_ = 0, addressOnly_ = 0, unicode_ = 0;
  boost::shared_ptr<AppleMailDBStoreSQLITE> store_;
};

TEST_F(MessageRowTest, FileOrPlaceholder) {
  Build(kUuid);
  std::string path;
  std::string identity;
  const auto message = boost::dynamic_pointer_cast<EMLXEmailAsset>(
      store_->FindFolderByMailboxId(box_)->BuildAssetForRow(withFile_, path, identity));
  ASSERT_TRUE(message);
  EXPECT_EQ(L"With file", message->GetSubject());
  EXPECT_EQ("<file@x>", identity);

  const time_t zero = 0;
  // Cleared before each call so that a value left from the row before cannot satisfy the next
  // check.
  identity.clear();
  // The date is the row's first time, 0, and not its second, 20. The subject comes last and has no
  // line end.
  EXPECT_EQ("From: \"Ann\" <A>\r\nDate: " + FormatRFC822Date(&zero, nullptr) + "\r\nSubject: Hi",
            Placeholder(placeholder_, identity));
  EXPECT_EQ("<none@x>", identity);
  identity.clear();
  const std::string bare = Placeholder(noNameNoAddress_, identity);
  EXPECT_EQ(0u, bare.find("From: \r\nDate: "));
  // Without a message id the identity is "UID:", the CRC-32 of the subject started from 0, and the
  // row's two times, 5 and 6.
  EXPECT_EQ("UID:" + std::to_string(applemail::UpdateCrc32(0, "Bare")) + "|5|6", identity);
  identity.clear();
  EXPECT_EQ(0u, Placeholder(addressOnly_, identity).find("From: \"A\" <A>\r\n"));

  identity.clear();
  const std::string unicode = Placeholder(unicode_, identity);
  // Exactly three header lines: no CR or LF of a value reaches the text, and every value that is
  // not plain ASCII is one encoded word.
  EXPECT_EQ(2, std::count(unicode.begin(), unicode.end(), '\n'));
  EXPECT_NE(std::string::npos, unicode.find("From: =?utf-8?B?"));
  EXPECT_NE(std::string::npos, unicode.find("\r\nSubject: =?utf-8?B?"));
  // Base64 has no colon, so the "Bcc:" inside the encoded name cannot show up as text.
  EXPECT_EQ(std::string::npos, unicode.find("Bcc:"));

  identity.clear();
  EXPECT_FALSE(store_->FindFolderByMailboxId(box_)->BuildAssetForRow(9999, path, identity));
  EXPECT_EQ("", identity);
}

TEST_F(MessageRowTest, LabelViewsReadTheFilesOfTheirSourceMailbox) {
  Build(kUuid);
  std::string path;
  EXPECT_TRUE(store_->FindFolderByMailboxId(label_)->GetMessageFilePath(withFile_, path));
  EXPECT_EQ((Box() / kUuid / "Data/Messages" / (std::to_string(withFile_) + ".emlx")).string(), path);
  // A label view whose source mailbox is not in the tree looks in its own folder.
  const auto orphan = store_->FindFolderByMailboxId(3);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->GetMessageFilePath(withFile_, path));
  // Even the failed lookup hands back a path, which shows the folder that was searched.
  EXPECT_EQ(0u, path.find((folder_.Path() / "V9/ACC/Orphan.mbox").string()));
  boost::shared_ptr<IAsset> asset;
  EXPECT_EQ(kOperationSucceeded,
            store_->FindFolderByMailboxId(label_)->RetrieveAsset("<file@x>", nullptr, nullptr, nullptr, asset));
  EXPECT_TRUE(boost::dynamic_pointer_cast<EMLXEmailAsset>(asset));
  asset.reset();
  // An id that is not in the index is no error: the call succeeds with a null asset. The reset
  // above keeps the first asset from hiding that.
  EXPECT_EQ(kOperationSucceeded,
            store_->FindFolderByMailboxId(box_)->RetrieveAsset("<unknown@x>", nullptr, nullptr, nullptr, asset));
  EXPECT_FALSE(asset);
}

TEST_F(MessageRowTest, IndexUuidNeverLeadsOutOfTheMailbox) {
  // A UUID property that would climb out of the mailbox folder is not followed; the UUID-named
  // folder of the mailbox is found instead.
  // Box.mbox, ACC and V9 up: the test's own folder, where the decoy lies.
  Build("../../../outside");
  fs::create_directories(folder_.Path() / "outside/Data/Messages");
  WriteBytes(folder_.Path() / "outside/Data/Messages" / (std::to_string(placeholder_) + ".emlx"),
             EmlxBytes(SimpleMessage("Outside")));
  std::string path;
  // Both lookups must fail although both files exist: Build has already put the file of withFile_
  // in the outside folder, and Box.mbox holds no UUID-named folder here.
  EXPECT_FALSE(store_->FindFolderByMailboxId(box_)->GetMessageFilePath(placeholder_, path));
  EXPECT_EQ(0u, path.find(Box().string())) << path;
  EXPECT_FALSE(store_->FindFolderByMailboxId(box_)->GetMessageFilePath(withFile_, path));
}

TEST_F(MessageRowTest, UuidFolderFoundWhenTheIndexNamesAnother) {
  Build(kUuid);
  fs::rename(Box() / kUuid, Box() / "11111111-2222-3333-4444-555555555555");
  WriteBytes(Box() / "Info.plist", "x");
  std::string path;
  EXPECT_TRUE(store_->FindFolderByMailboxId(box_)->GetMessageFilePath(withFile_, path));
  EXPECT_EQ(
      (Box() / "11111111-2222-3333-4444-555555555555/Data/Messages" / (std::to_string(withFile_) + ".emlx")).string(),
      path);
  // The same store is asked again, so the folder found before must not be reported once it is
  // renamed. The file still exists, but no longer under a UUID name.
  fs::rename(Box() / "11111111-2222-3333-4444-555555555555", Box() / "not-a-uuid");
  EXPECT_FALSE(store_->FindFolderByMailboxId(box_)->GetMessageFilePath(withFile_, path));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
