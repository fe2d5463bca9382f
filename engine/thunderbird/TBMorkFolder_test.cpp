#include "engine/thunderbird/TBMorkFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <thread>
#include <tuple>

#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/ReadCalls.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/testing/DeferredWalk.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MimePartContent.h"
#include "engine/pst/PSTExport.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;

// One item of a walk as the test sees it.
struct Item {
  AssetQueryKind kind;
  std::string subject;  // the asset's subject, "" without an asset
  bool placeholder;
  std::string text;  // the bytes the asset keeps (MBOXEmailAsset only)

  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "{" << item.kind << ", " << item.subject << ", " << item.placeholder << "}";
}

class TBMorkFolderTest : public ::testing::Test {
 protected:
  boost::shared_ptr<TBMorkFolder> Folder(const std::string& name, uint32_t kind = kTBFolderLocal) {
    const auto folder = boost::make_shared<TBMorkFolder>((temp_.Path() / name).string(), L"", store_, root_,
                                                         store_->GetStateDatabase(), kind);
    root_->AddSubFolder(folder);
    folder->UpdateUnitCount();
    return folder;
  }

  // A walk of every item of a folder whose mail file changed: the subjects of the messages handed
  // out, and the place and reason of each failed item.
  struct ChangedFileWalk {
    std::vector<std::string> subjects;
    std::vector<std::pair<std::wstring, std::wstring>> failed;
  };
  ChangedFileWalk WalkChangedFile(const boost::shared_ptr<TBMorkFolder>& folder,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
    ChangedFileWalk walk;
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
    EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
    for (; iterator->HasCurrent(); iterator->Increment()) {
      const auto result = iterator->GetCurrent();
      if (const auto asset = boost::dynamic_pointer_cast<IEmailAsset>(result->GetAsset())) {
        walk.subjects.push_back(ZentrelStringUtilities::WStringToUTF8(asset->GetSubject()));
      } else {
        EXPECT_EQ(result->GetStatus(), kOperationFailed);
        walk.failed.emplace_back(result->GetSourceLocation(), result->GetFailureReason());
      }
    }
    return walk;
  }

  // Of the lines `logger` holds: how many say a message was not downloaded, and how many begin with
  // `prefix` and went to the report and the log both.
  static std::pair<int, int> NotDownloadedAndNamed(const RecordingLogger& logger, const std::wstring& prefix) {
    std::pair<int, int> counts;
    for (const auto& line : logger.Lines()) {
      counts.first += line.message == L"Thunderbird has not downloaded following email from the server:";
      counts.second += line.message.starts_with(prefix) && line.toMemory && line.toFile;
    }
    return counts;
  }

  std::vector<Item> Walk(const boost::shared_ptr<TBMorkFolder>& folder, AssetIteratorType type,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
    std::vector<Item> items;
    const auto iterator = folder->GetAssetIterator(type, nullptr, nullptr, logger);
    EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
    while (iterator->HasCurrent()) {
      const auto result = iterator->GetCurrent();
      const auto asset = boost::dynamic_pointer_cast<IEmailAsset>(result->GetAsset());
      Item item{result->GetKind(), asset ? ZentrelStringUtilities::WStringToUTF8(asset->GetSubject()) : "",
                asset && (result->GetAsset()->GetAssetFlags() & kAssetFlagIncomplete), ""};
      if (const auto mbox = boost::dynamic_pointer_cast<MBOXEmailAsset>(result->GetAsset())) {
        std::ostringstream out;
        (void)mbox->WriteMBOXEntry(out, nullptr, nullptr);
        item.text = out.str();
      }
      items.push_back(item);
      iterator->Increment();
    }
    return items;
  }

  int64_t Rows(const std::string& where = "1") {
    int64_t count = 0;
    sqlite3_exec(store_->GetStateDatabase(), ("SELECT count(*) FROM `TBStore.MorkAssetsV1` WHERE " + where).c_str(),
                 ExecCallbackInt64, &count, nullptr);
    return count;
  }

  // Rewrites the summary and moves its modification time on, as a mail client's write does.
  void Rewrite(const boost::shared_ptr<TBMorkFolder>& folder, const std::vector<TestMessage>& messages) {
    tb_testing::WriteFile(folder->SummaryPath(), tb_testing::SummaryText(messages));
    fs::last_write_time(folder->SummaryPath(), fs::file_time_type::clock::now() + std::chrono::seconds(++tick_));
  }

  static Item Mail(const std::string& subject, AssetQueryKind kind = kQueryNew) { return {kind, subject, false, ""}; }
  static Item Placeholder(const std::string& subject, AssetQueryKind kind = kQueryNew) {
    return {kind, subject, true, ""};
  }
  static std::vector<Item> WithoutText(std::vector<Item> items) {
    for (Item& item : items) item.text.clear();
    return items;
  }

  DiagnosticCapture quiet_;
  TempFolder temp_;
  boost::shared_ptr<TBAssetStore> store_ =
      boost::make_shared<TBAssetStore>(temp_.Path().string(), L"", "", false, true);
  boost::shared_ptr<TBMorkFolder> root_ = boost::make_shared<TBMorkFolder>(
      "", L"Store Root", store_, boost::weak_ptr<IAssetFolder>(), store_->GetStateDatabase(), kTBFolderRoot);
  int tick_ = 0;
};

TEST_F(TBMorkFolderTest, TheSummaryDecidesWhichMessagesAFolderHolds) {
  std::vector<TestMessage> messages = {
      MakeMessage(1, "plain"),
      MakeMessage(2, "unquoted From line", "Before\nFrom the start, a line of the body.\nAfter\n"),
      MakeMessage(3, "line ends", "crlf\r\nlone cr\rend\n"),
      MakeMessage(4, "deleted, not yet compacted"),
      MakeMessage(5, "twin"),
      MakeMessage(6, "twin"),
      MakeMessage(7, "offset misses its message"),
      MakeMessage(8, "beyond the end, no message id"),
      MakeMessage(9, "no offset cell"),
  };
  messages[5].sender = messages[4].sender;
  messages[5].messageId = messages[4].messageId;
  messages[5].date = messages[4].date;
  messages[5].text = messages[4].text;
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages, "");
  // The mail file holds message 4, which the summary no longer lists.
  std::vector<TestMessage> summary = messages;
  summary.erase(summary.begin() + 3);
  // Offsets that name no message: the message is looked for by its Message-ID, else by its date
  // (the Date header's) and subject.
  summary[5].offset = *summary[5].offset + 3;
  summary[6].offset = 1u << 30;
  summary[6].messageId.clear();
  summary[6].date = 1662987845;
  // A summary without offsets keys each message by its offset.
  summary[7].writeOffset = false;
  summary[7].key = static_cast<uint32_t>(*summary[7].offset);
  // A row the client marked expunged is not the folder's any more.
  TestMessage expunged = messages[3];
  expunged.flags = 0x8;
  summary.push_back(expunged);
  // A row whose message the file does not hold at all.
  TestMessage missing = MakeMessage(10, "never in the file");
  missing.offset = 1u << 31;
  summary.push_back(missing);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(summary));

  const auto inbox = Folder("Inbox");
  EXPECT_EQ(inbox->GetUnitCount(), 10) << "every row of the summary counts";
  const auto logger = boost::make_shared<RecordingLogger>();
  const std::vector<Item> items = Walk(inbox, kIterateAll, logger);
  EXPECT_EQ(WithoutText(items),
            (std::vector<Item>{Mail("plain"), Mail("unquoted From line"), Mail("line ends"), Mail("twin"), Mail("twin"),
                               Mail("offset misses its message"), Mail("no offset cell"),
                               Mail("beyond the end, no message id"), Placeholder("never in the file")}));
  EXPECT_NE(items[1].text.find("\nFrom the start, a line of the body.\n"), std::string::npos);
  EXPECT_NE(items[2].text.find("crlf\r\nlone cr\rend\n"), std::string::npos) << "line ends stay as they were";
  EXPECT_EQ(items[5].text.find("deleted, not yet compacted"), std::string::npos) << "each message ends at the next";
  // Each placeholder is reported to the detailed log only.
  int warnings = 0;
  for (const auto& line : logger->Lines()) {
    EXPECT_FALSE(line.toMemory);
    warnings += line.message == L"Thunderbird has not downloaded following email from the server:";
  }
  EXPECT_EQ(warnings, 1);
  // The expunged row is named as left out.
  int deleted = 0;
  for (const auto& line : logger->Lines()) {
    deleted +=
        line.message.starts_with(L"Deleted message left out: " +
                                 ZentrelStringUtilities::UTF8ToWString(inbox->MailPath()) + L", message 4 at byte ");
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(inbox->GetDeferredAssetIds().size(), 1u);
}

// A mail file cut after the load, below the place of its second message: the first message goes
// out, the rows past the cut fail, each named by its place, and the walk says once that the file
// changed while it was exported. None of them is taken for a message the client never downloaded;
// a row that pointed past the file's end at the load still is.
TEST_F(TBMorkFolderTest, RowsPastACutMadeSinceTheLoadFailAndTheFileIsNamedAsChanged) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  std::vector<TestMessage> summary = messages;
  TestMessage missing = MakeMessage(4, "never in the file");
  missing.offset = 1u << 30;
  summary.push_back(missing);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(summary));
  const fs::path mail = temp_.Path() / "Inbox";
  const uintmax_t loaded = fs::file_size(mail);
  const auto inbox = Folder("Inbox");
  const uint64_t keep = *messages[1].offset + 3;
  fs::resize_file(mail, keep);

  const auto logger = boost::make_shared<RecordingLogger>();
  const ChangedFileWalk walk = WalkChangedFile(inbox, logger);
  EXPECT_EQ(walk.subjects, (std::vector<std::string>{"first", "never in the file"}));
  const std::wstring path = ZentrelStringUtilities::UTF8ToWString(mail.string());
  const std::wstring gone = L"the mail file was cut since the source was loaded, and the message is no longer in it";
  EXPECT_EQ(walk.failed, (std::vector<std::pair<std::wstring, std::wstring>>{
                             {path + L", message 2 at byte " + std::to_wstring(*messages[1].offset), gone},
                             {path + L", message 3 at byte " + std::to_wstring(*messages[2].offset), gone}}));
  const std::wstring changedLine = L"[Warning] The mail file " + path + L" changed while it was exported: it held " +
                                   std::to_wstring(loaded) + L" bytes when the source was loaded and holds " +
                                   std::to_wstring(keep) + L" now";
  const auto [notDownloaded, changed] = NotDownloadedAndNamed(*logger, changedLine);
  EXPECT_EQ(notDownloaded, 1) << "the row past the end at the load alone";
  EXPECT_EQ(changed, 1);
}

// A mail file cut after the load inside a message: that message is not written as far as the file
// now goes, as if it were whole; it fails, named by its place, as the rows past the cut do. Where the
// load knew the message to end comes from its row's size, else from the next row's place, else from
// the file's size at the load. A cut at the end of a message leaves that message whole.
TEST_F(TBMorkFolderTest, AMessageACutSinceTheLoadRunsThroughFailsAsCutShort) {
  struct Case {
    const char* name;
    bool sized;      // whether the rows record the messages' sizes
    size_t cutIn;    // the message the cut falls in
    bool atItsEnd;   // the cut falls at the end of that message rather than in its body
    size_t written;  // how many messages go out whole
  };
  const Case cases[] = {
      {"inside the second, sized rows", true, 1, false, 1},
      {"inside the second, rows without sizes", false, 1, false, 1},
      {"inside the last, rows without sizes", false, 2, false, 2},
      {"at the end of the second, sized rows", true, 1, true, 2},
      {"at the end of the second, rows without sizes", false, 1, true, 2},
  };
  const std::string body = std::string(3000, 'x') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestMessage> messages = {MakeMessage(1, "first", body), MakeMessage(2, "second", body),
                                         MakeMessage(3, "third", body)};
    const fs::path mail = temp_.Path() / c.name;
    tb_testing::WriteMbox(mail, messages);
    if (!c.sized) {
      for (TestMessage& message : messages) message.size = 0;
    }
    tb_testing::WriteFile(mail.string() + ".msf", tb_testing::SummaryText(messages));
    const auto folder = Folder(c.name);
    const TestMessage& cut = messages[c.cutIn];
    const uint64_t keep = c.atItsEnd ? *messages[c.cutIn + 1].offset : *cut.offset + cut.text.size() / 2;
    fs::resize_file(mail, keep);

    const ChangedFileWalk walk = WalkChangedFile(folder, nullptr);
    std::vector<std::string> whole;
    std::vector<std::pair<std::wstring, std::wstring>> named;
    const std::wstring path = ZentrelStringUtilities::UTF8ToWString(mail.string());
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i < c.written) {
        whole.push_back(messages[i].subject);
        continue;
      }
      named.emplace_back(
          path + L", message " + std::to_wstring(messages[i].key) + L" at byte " + std::to_wstring(*messages[i].offset),
          i == c.cutIn && !c.atItsEnd
              ? L"the mail file was cut since the source was loaded, and the message is cut short in it"
              : L"the mail file was cut since the source was loaded, and the message is no longer in "
                L"it");
    }
    EXPECT_EQ(walk.subjects, whole);
    EXPECT_EQ(walk.failed, named);
  }
}

// A mail file replaced by another, larger one since the load: the row whose message the new file
// holds (found by its Message-ID) goes out; the others fail, each named by its place, as messages
// the file no longer holds, not as messages the client never downloaded, and the walk says once
// that the file was replaced.
TEST_F(TBMorkFolderTest, RowsWhoseMessagesAFileReplacedSinceTheLoadLacksFail) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
  const fs::path mail = temp_.Path() / "Inbox";
  tb_testing::WriteMbox(mail, messages);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages));
  const auto inbox = Folder("Inbox");
  std::vector<TestMessage> replacement = {MakeMessage(7, "other", std::string(4000, 'o') + "\n"), messages[1],
                                          MakeMessage(8, "another", std::string(4000, 'a') + "\n")};
  tb_testing::WriteMbox(temp_.Path() / "replacement", replacement);
  fs::rename(temp_.Path() / "replacement", mail);

  const auto logger = boost::make_shared<RecordingLogger>();
  const ChangedFileWalk walk = WalkChangedFile(inbox, logger);
  EXPECT_EQ(walk.subjects, (std::vector<std::string>{"second"}));
  const std::wstring path = ZentrelStringUtilities::UTF8ToWString(mail.string());
  std::vector<std::pair<std::wstring, std::wstring>> lacking;
  for (const size_t row : {0u, 2u}) {
    lacking.emplace_back(path + L", message " + std::to_wstring(messages[row].key) + L" at byte " +
                             std::to_wstring(*messages[row].offset),
                         L"the mail file was replaced since the source was loaded, and the message is not in it");
  }
  EXPECT_EQ(walk.failed, lacking);
  const auto [notDownloaded, replaced] =
      NotDownloadedAndNamed(*logger, L"[Warning] The mail file " + path + L" was replaced since the source was loaded");
  EXPECT_EQ(notDownloaded, 0);
  EXPECT_EQ(replaced, 1);
}

// A folder whose files went since the load (the folder renamed or removed while the export ran):
// with its summary gone and its mail file kept, the messages are read from the mail file; with its
// mail file gone, the folder fails, and the log names the mail file and the messages left out, also
// when its summary went with it.
TEST_F(TBMorkFolderTest, AFolderWhoseFilesAreGoneSinceTheLoadNamesWhatIsLeftOut) {
  struct Case {
    const char* name;
    bool summaryGone;
    bool mailGone;
  };
  const Case cases[] = {{"summary gone", true, false}, {"mail file gone", false, true}, {"both gone", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
    const fs::path mail = temp_.Path() / c.name;
    tb_testing::WriteMbox(mail, messages);
    tb_testing::WriteFile(mail.string() + ".msf", tb_testing::SummaryText(messages));
    const auto folder = Folder(c.name);
    ASSERT_EQ(3, folder->GetUnitCount());
    if (c.summaryGone) fs::rename(mail.string() + ".msf", temp_.Path() / (std::string(c.name) + ".moved.msf"));
    if (c.mailGone) fs::rename(mail, temp_.Path() / (std::string(c.name) + ".moved"));

    const auto logger = boost::make_shared<RecordingLogger>();
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
    EXPECT_EQ(c.mailGone ? kOperationFailed : kOperationSucceeded, iterator->Begin());
    int errors = 0;
    for (const auto& line : logger->Lines()) {
      if (!line.message.starts_with(L"[Error] ")) continue;
      ++errors;
      EXPECT_TRUE(line.toMemory && line.toFile);
      EXPECT_TRUE(line.message.starts_with(L"[Error] Could not read the mail file " +
                                           ZentrelStringUtilities::UTF8ToWString(mail.string())))
          << ZentrelStringUtilities::WStringToUTF8(line.message);
      EXPECT_NE(std::wstring::npos, line.message.find(L"the 3 messages"))
          << ZentrelStringUtilities::WStringToUTF8(line.message);
    }
    EXPECT_EQ(c.mailGone ? 1 : 0, errors);
    if (!c.mailGone) {
      EXPECT_EQ(WithoutText(Walk(folder, kIterateAll)),
                (std::vector<Item>{Mail("first"), Mail("second"), Mail("third")}));
    }
  }
}

// Current summaries of mbox folders record a message's offset only in its store token, and their
// keys are no offsets.
TEST_F(TBMorkFolderTest, CurrentSummariesLocateMessagesByTheirStoreToken) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first", "One.\n"), MakeMessage(2, "second", "Two.\n"),
                                       MakeMessage(3, "third", "Three.\n")};
  for (TestMessage& m : messages) m.text = tb_testing::WithMozillaStatus(m.text, 0x0001);
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  tb_testing::UseStoreTokens(messages, 7);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages, /*textsAsAtoms=*/true));
  const std::vector<Item> items = Walk(Folder("Inbox"), kIterateAll);
  EXPECT_EQ(WithoutText(items), (std::vector<Item>{Mail("first"), Mail("second"), Mail("third")}));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_NE(items[i].text.find(messages[i].text), std::string::npos) << i;
    EXPECT_EQ(items[i].text.find(messages[(i + 1) % 3].subject), std::string::npos) << i;
  }
}

// A stale summary: sizes that run past the next message, and rows that all name one message.
TEST_F(TBMorkFolderTest, EachRowGivesItsOwnMessageOnce) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  tb_testing::UseStoreTokens(messages);
  for (TestMessage& m : messages) m.size = static_cast<uint32_t>(fs::file_size(temp_.Path() / "Inbox"));
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages));
  const std::vector<Item> items = Walk(Folder("Inbox"), kIterateAll);
  ASSERT_EQ(WithoutText(items), (std::vector<Item>{Mail("first"), Mail("second"), Mail("third")}));
  EXPECT_EQ(items[0].text.find("Subject: second"), std::string::npos) << items[0].text;
  EXPECT_EQ(items[1].text.find("Subject: third"), std::string::npos) << items[1].text;

  // Offsets that name envelope lines of other messages (a summary older than a compaction of its
  // file): each row still gives its own message, found by its Message-ID.
  const uint64_t second = std::stoull(messages[1].storeToken);
  messages[0].storeToken = messages[2].storeToken = std::to_string(second);
  messages[1].storeToken = "0";
  tb_testing::WriteFile(temp_.Path() / "Moved.msf", tb_testing::SummaryText(messages));
  fs::copy_file(temp_.Path() / "Inbox", temp_.Path() / "Moved");
  EXPECT_EQ(WithoutText(Walk(Folder("Moved"), kIterateAll)),
            (std::vector<Item>{Mail("second"), Mail("first"), Mail("third")}));

  // 200 rows that name the first byte of a 1 MB message, by another Message-ID than its own: it
  // goes out once; the 199 rows that repeat it are passed over and named once, with their count,
  // by one skipped item at the end.
  std::vector<TestMessage> big = {MakeMessage(1, "big", std::string(1 << 20, 'b') + "\n")};
  tb_testing::WriteMbox(temp_.Path() / "Big", big);
  std::vector<TestMessage> rows = tb_testing::RowsNamingOneMessage(big[0], 200);
  for (TestMessage& row : rows) row.messageId = "another@example.org";
  tb_testing::WriteFile(temp_.Path() / "Big.msf", tb_testing::SummaryText(rows));
  const auto logger = boost::make_shared<RecordingLogger>();
  const std::vector<Item> once = Walk(Folder("Big"), kIterateAll, logger);
  ASSERT_EQ(once.size(), 201u);
  EXPECT_EQ(once[0].subject, "big");
  size_t skipped = 0;
  size_t passed = 0;
  for (const Item& item : once) {
    skipped += item.kind == kQuerySkipped;
    passed += item.kind == kQueryDeleted;
  }
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(once.back().kind, kQuerySkipped);
  EXPECT_EQ(passed, 199u);
  size_t logged = 0;
  for (const auto& line : logger->Lines()) {
    logged += line.message.find(
                  L"199 rows of its summary name a message that an earlier row of this folder gave "
                  L"(the first: message 2 at byte 0); each message went out once.") != std::wstring::npos;
  }
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(logger->Lines().size(), 1u);
}

// A mail file renamed or removed during a walk: the walk reads on from the file it opened, so no
// message after the change becomes a placeholder.
TEST_F(TBMorkFolderTest, AMailFileGoneDuringAWalkStillGivesItsMessages) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  tb_testing::UseStoreTokens(messages);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages));
  const auto iterator = Folder("Inbox")->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  std::vector<Item> items;
  while (iterator->HasCurrent()) {
    const auto result = iterator->GetCurrent();
    const auto asset = boost::dynamic_pointer_cast<IEmailAsset>(result->GetAsset());
    items.push_back({result->GetKind(), asset ? ZentrelStringUtilities::WStringToUTF8(asset->GetSubject()) : "",
                     asset && (result->GetAsset()->GetAssetFlags() & kAssetFlagIncomplete), ""});
    if (items.size() == 1) fs::rename(temp_.Path() / "Inbox", temp_.Path() / "Inbox.old");
    iterator->Increment();
  }
  EXPECT_EQ(items, (std::vector<Item>{Mail("first"), Mail("second"), Mail("third")}));
}

// A row's size bounds its message whether or not it counts the envelope line; it never cuts the
// message's last bytes, and the next envelope line still ends a message whose size runs on.
TEST_F(TBMorkFolderTest, ASizeWithOrWithoutTheEnvelopeLineKeepsTheMessageWhole) {
  std::vector<TestMessage> messages = {MakeMessage(1, "first", "the last line of the first\n"),
                                       MakeMessage(2, "second", "the last line of the second\n")};
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  const std::string box = TempFolder::ReadFile((temp_.Path() / "Inbox").string());
  std::vector<uint32_t> envelopes;
  for (const TestMessage& m : messages)
    envelopes.push_back(static_cast<uint32_t>(box.find('\n', *m.offset) + 1 - *m.offset));
  tb_testing::UseStoreTokens(messages);
  const std::vector<TestMessage> counted = messages;
  for (size_t i = 0; i < messages.size(); ++i) messages[i].size -= envelopes[i];
  for (const auto& [name, rows] : {std::pair{"Counted", counted}, std::pair{"Uncounted", messages}}) {
    fs::copy_file(temp_.Path() / "Inbox", temp_.Path() / name);
    tb_testing::WriteFile(temp_.Path() / (std::string(name) + ".msf"), tb_testing::SummaryText(rows));
    const std::vector<Item> items = Walk(Folder(name), kIterateAll);
    ASSERT_EQ(items.size(), 2u) << name;
    EXPECT_NE(items[0].text.find("the last line of the first"), std::string::npos) << name << items[0].text;
    EXPECT_EQ(items[0].text.find("Subject: second"), std::string::npos) << name << items[0].text;
    EXPECT_NE(items[1].text.find("the last line of the second"), std::string::npos) << name << items[1].text;
  }
}

// A summary whose rows all point their subject and sender at one value of 1 MB.
TEST_F(TBMorkFolderTest, SummaryTextsAreBounded) {
  std::vector<TestMessage> messages;
  for (uint32_t key = 1; key <= 50; ++key) messages.push_back(MakeMessage(key, "short"));
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  tb_testing::UseStoreTokens(messages);
  const std::string huge(1 << 20, 'h');
  for (TestMessage& m : messages) m.subject = m.sender = huge;
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages, /*textsAsAtoms=*/true));
  ASSERT_LT(fs::file_size(temp_.Path() / "Inbox.msf"), 1100u * 1024);
  const auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(WithoutText(Walk(Folder("Inbox"), kIterateAll, logger)), std::vector<Item>(50, Mail("short")));
  int64_t longest = 0;
  sqlite3_exec(store_->GetStateDatabase(), "SELECT max(length(DISPLAYDETAIL)) FROM `TBStore.MorkAssetsV1`",
               ExecCallbackInt64, &longest, nullptr);
  EXPECT_LE(longest, static_cast<int64_t>(2 * kMaxStoredTextBytes + 100));
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].message.find(L"holds 100 subjects, addresses or message ids of more than 64 KB"),
            std::wstring::npos);
}

// A folder whose summary is missing: its mail file is read as the mbox source reads one.
TEST_F(TBMorkFolderTest, AMailFileWithoutSummaryIsReadWhole) {
  std::vector<TestMessage> messages = {MakeMessage(1, "kept"), MakeMessage(2, "expunged"), MakeMessage(3, "also kept")};
  messages[0].text = tb_testing::WithMozillaStatus(messages[0].text, 0x0001);
  messages[1].text = tb_testing::WithMozillaStatus(messages[1].text, 0x0009);
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto inbox = Folder("Inbox");
  EXPECT_EQ(WithoutText(Walk(inbox, kIterateAll, logger)), (std::vector<Item>{Mail("kept"), Mail("also kept")}));
  ASSERT_EQ(logger->Lines().size(), 2u);
  EXPECT_TRUE(logger->Lines()[0].toMemory);
  EXPECT_NE(logger->Lines()[0].message.find(L"has no summary"), std::wstring::npos);
  EXPECT_NE(logger->Lines()[1].message.find(L"Deleted message left out"), std::wstring::npos);
  EXPECT_EQ(Rows(), 0) << "nothing is recorded of a file without summary";
  EXPECT_EQ(inbox->GetUnitCount(), 3) << "the messages the file holds";
  const auto iterator = inbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  uint64_t units = 0;
  iterator->GetUnitCount(units);
  EXPECT_EQ(units, 3u);
  EXPECT_EQ(iterator->GetCurrent()->GetUnits(), 1);

  // A maildir folder names its files only in its summary: without it the folder fails.
  std::vector<TestMessage> maildir = {MakeMessage(1, "in cur")};
  tb_testing::WriteMaildirFolder(temp_.Path() / "Maildir", maildir);
  fs::remove(temp_.Path() / "Maildir.msf");
  const auto failing = Folder("Maildir")->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
  EXPECT_EQ(failing->Begin(), kOperationFailed);
  EXPECT_NE(logger->Lines().back().message.find(L"has no summary"), std::wstring::npos);
}

// A message of a mail file read without summary is one unit, however many bytes of the file the
// walk and the parse of a large one report as done.
TEST_F(TBMorkFolderTest, TheProgressOfALargeMessageOfAMailFileReadWholeStaysInItsOneUnit) {
  std::vector<TestMessage> messages = {MakeMessage(1, "large")};
  const std::string line = std::string(76, 'l') + "\n";
  for (size_t i = 0; i < 160000; ++i) messages[0].text += line;  // 12 MB
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  ZentrelCommon::ItemProgress progress;
  const ZentrelCommon::ItemProgress::Scope scope(&progress);
  const auto iterator = Folder("Inbox")->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  const auto result = iterator->GetCurrent();
  ASSERT_TRUE(result && result->GetAsset());
  EXPECT_EQ(result->GetUnits(), 1);
  EXPECT_EQ(progress.UnitsDone(), 0);
}

TEST_F(TBMorkFolderTest, ImapAndMaildirMessagesAreTakenOnlyWhenTheyAreThere) {
  std::vector<TestMessage> imap = {MakeMessage(1, "offline"), MakeMessage(2, "online only")};
  imap[0].flags = 0x81;
  imap[1].flags = 0x01;
  tb_testing::WriteMboxFolder(temp_.Path() / "INBOX", imap);
  EXPECT_EQ(WithoutText(Walk(Folder("INBOX", kTBFolderImap), kIterateAll)),
            (std::vector<Item>{Mail("offline"), Placeholder("online only")}));

  std::vector<TestMessage> maildir = {MakeMessage(1, "whole"), MakeMessage(2, "grown"), MakeMessage(3, "escaping"),
                                      MakeMessage(4, "missing")};
  tb_testing::WriteMaildirFolder(temp_.Path() / "Maildir", maildir);
  tb_testing::WriteFile(temp_.Path() / "Maildir" / "cur" / maildir[1].storeToken, maildir[1].text + "x");
  maildir[2].storeToken = "../Maildir/cur/" + maildir[0].storeToken;
  fs::remove(temp_.Path() / "Maildir" / "cur" / maildir[3].storeToken);
  tb_testing::WriteFile(temp_.Path() / "Maildir.msf", tb_testing::SummaryText(maildir));
  EXPECT_EQ(WithoutText(Walk(Folder("Maildir"), kIterateAll)),
            (std::vector<Item>{Mail("whole"), Placeholder("grown"), Placeholder("escaping"), Placeholder("missing")}));
}

TEST_F(TBMorkFolderTest, AnUnchangedSummaryIsNotReadAgainAndChangesFollowIt) {
  std::vector<TestMessage> messages = {MakeMessage(1, "one"), MakeMessage(2, "two"), MakeMessage(3, "three")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto inbox = Folder("Inbox");
  EXPECT_EQ(WithoutText(Walk(inbox, kIterateChangesSinceLastRun)),
            (std::vector<Item>{Mail("one"), Mail("two"), Mail("three")}));
  EXPECT_EQ(Rows("QUERYSTATUS = 1"), 3);

  // Nothing changed: the summary is not opened (a damaged one with the same time and size goes
  // unnoticed).
  sqlite3* db = store_->GetStateDatabase();
  const auto modified = fs::last_write_time(inbox->SummaryPath());
  tb_testing::WriteFile(inbox->SummaryPath(), std::string(fs::file_size(inbox->SummaryPath()), '#'));
  fs::last_write_time(inbox->SummaryPath(), modified);
  const int changes = sqlite3_total_changes(db);
  EXPECT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(sqlite3_total_changes(db), changes);
  EXPECT_TRUE(Walk(inbox, kIterateChangesSinceLastRun).empty());

  // A message read (its flags change), one removed, one added.
  messages[0].flags = 1;
  messages.erase(messages.begin() + 1);
  messages.push_back(MakeMessage(4, "four"));
  tb_testing::WriteMbox(temp_.Path() / "Inbox", messages);
  Rewrite(inbox, messages);
  EXPECT_EQ(
      WithoutText(Walk(inbox, kIterateChangesSinceLastRun)),
      (std::vector<Item>{
          Mail("one", kQueryModified), {kQueryDeleted, "", false, ""}, Mail("three", kQueryModified), Mail("four")}))
      << "three moved in the file, so its row changed too";
  EXPECT_EQ(Rows(), 3) << "the gone row is deleted once reported";
  EXPECT_EQ(Rows("QUERYSTATUS = 1"), 3);
  EXPECT_EQ(WithoutText(Walk(inbox, kIterateAll)), (std::vector<Item>{Mail("one"), Mail("three"), Mail("four")}));
}

// A first synchronisation hands the walk the rows it recorded instead of having them read back:
// they must be what reading them back gives, in its order, whatever the summary holds.
TEST_F(TBMorkFolderTest, TheRowsAFirstSynchronisationRecordsAreTheRowsReadBack) {
  std::vector<TestMessage> rows;
  for (uint32_t key = 1; key <= 9; ++key) rows.push_back(MakeMessage(key, "row " + std::to_string(key)));
  const uint64_t offsets[] = {900, 0, 900, 17, 18446744073709551000ULL, 40, 5, 0, 300};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].offset = offsets[i];
    rows[i].size = static_cast<uint32_t>(100 + i);
  }
  rows[1].storeToken = "77";                            // the offset from the store token
  rows[2].storeToken = "cur/1700000000.M1P2.host:2,S";  // a maildir file name
  rows[3].flags = 0x80000001;                           // the top bit of the flags
  rows[3].offlineSize = 0xFFFFFFF0;
  rows[4].storeToken = "18446744073709551000";  // beyond the largest signed offset
  rows[5].messageId = std::string(2000, 'i');   // cut where it is stored
  rows[6].messageId.clear();
  rows[7].sender = rows[0].sender + " again";
  rows[8].flags = thunderbird_format::kMessageFlagExpunged;
  // Enough rows for several batches of inserts and a rest, in no order of their offsets, and for
  // the summary to be read on a thread of its own while its rows are recorded.
  for (uint32_t key = 11; key <= 1200; ++key) {
    rows.push_back(MakeMessage(key, "more"));
    rows.back().offset = key * 7919 % 1000;
  }
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(rows));
  const auto inbox = Folder("Inbox");

  std::optional<std::vector<TBMsgRec>> recorded;
  ASSERT_EQ(inbox->SyncMsf(nullptr, nullptr, &recorded), kOperationSucceeded);
  ASSERT_TRUE(recorded);
  const std::vector<TBMsgRec> loaded = inbox->LoadRecords({});
  ASSERT_EQ(loaded.size(), 1199u) << "the expunged row is recorded too: the walks name it";
  ASSERT_EQ(recorded->size(), loaded.size());
  const auto fields = [](const TBMsgRec& r) {
    return std::make_tuple(r.rowId, r.messageKey, r.time, r.offset, r.actualSize, r.diskSize, r.flags, r.messageId,
                           r.identity, r.queryStatus, r.displayDetail, r.storeToken);
  };
  for (size_t i = 0; i < loaded.size(); ++i) EXPECT_TRUE(fields((*recorded)[i]) == fields(loaded[i])) << i;
  EXPECT_EQ(loaded.front().offset, 18446744073709551000ULL) << "read back in the order of the signed offsets";

  // A folder that holds rows already is brought in step in place; its rows are read back. A row
  // added, one changed, one gone: only those three rows change.
  rows.push_back(MakeMessage(10, "added"));
  rows[1100].flags = 1;
  rows.erase(rows.begin() + 600);
  Rewrite(inbox, rows);
  // The store writes the stamps it keeps many at a time: each synchronisation's once written.
  store_->WriteSummaryStamps();
  const int changes = sqlite3_total_changes(store_->GetStateDatabase());
  ASSERT_EQ(inbox->SyncMsf(nullptr, nullptr, &recorded), kOperationSucceeded);
  EXPECT_FALSE(recorded);
  store_->WriteSummaryStamps();
  EXPECT_EQ(sqlite3_total_changes(store_->GetStateDatabase()) - changes, 3 + 1) << "and the summary's stamp";
  EXPECT_EQ(Rows(), 1199);
  EXPECT_EQ(Rows("QUERYSTATUS = 2"), 1);
  EXPECT_EQ(Rows("FLAGS = 1 AND QUERYSTATUS = 2"), 1);
  EXPECT_EQ(Rows("MSGKEY = 10"), 1);
}

// A small summary is read once, by the count of its rows, and recorded from that reading: what it
// records is what a reading of the summary by the synchronisation records. One written after the
// count is read again.
TEST_F(TBMorkFolderTest, ASummaryReadWhenCountedRecordsWhatReadingItAgainRecords) {
  std::vector<TestMessage> rows;
  for (uint32_t key = 1; key <= 6; ++key) rows.push_back(MakeMessage(key, "row " + std::to_string(key)));
  rows[1].storeToken = "77";
  rows[2].storeToken = "cur/1700000000.M1P2.host:2,S";
  rows[3].flags = 0x80000001;
  rows[4].messageId = std::string(kMaxSummaryTextBytes + 10, 'i');  // cut when read
  rows[5].flags = thunderbird_format::kMessageFlagExpunged;
  tb_testing::WriteFile(temp_.Path() / "Counted.msf", tb_testing::SummaryText(rows));
  tb_testing::WriteFile(temp_.Path() / "Read.msf", tb_testing::SummaryText(rows));
  const auto counted = Folder("Counted");
  const auto read = boost::make_shared<TBMorkFolder>((temp_.Path() / "Read").string(), L"", store_, root_,
                                                     store_->GetStateDatabase(), kTBFolderLocal);
  root_->AddSubFolder(read);
  EXPECT_EQ(counted->GetUnitCount(), 6);
  // Not opened again: damaged with the same time and size, it records what the count read.
  const auto modified = fs::last_write_time(counted->SummaryPath());
  tb_testing::WriteFile(counted->SummaryPath(), std::string(fs::file_size(counted->SummaryPath()), '#'));
  fs::last_write_time(counted->SummaryPath(), modified);

  const auto fields = [](const TBMsgRec& r) {
    return std::make_tuple(r.messageKey, r.time, r.offset, r.actualSize, r.diskSize, r.flags, r.messageId, r.identity,
                           r.queryStatus, r.storeToken);
  };
  std::vector<decltype(fields(TBMsgRec{}))> recorded[2];
  size_t cut[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto& folder = i == 0 ? counted : read;
    ASSERT_EQ(folder->SyncMsf(nullptr, &cut[i]), kOperationSucceeded);
    for (const TBMsgRec& row : folder->LoadRecords({})) recorded[i].push_back(fields(row));
  }
  EXPECT_EQ(recorded[0].size(), 6u);
  EXPECT_EQ(recorded[0], recorded[1]);
  EXPECT_EQ(cut[0], 1u);
  EXPECT_EQ(cut[1], 1u);

  // Counted again, then written before the synchronisation: the rows it holds now are recorded.
  rows.push_back(MakeMessage(7, "added after the count"));
  Rewrite(counted, rows);
  counted->UpdateUnitCount();
  rows.erase(rows.begin());
  Rewrite(counted, rows);
  ASSERT_EQ(counted->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(Rows("FOLDERID = " + std::to_string(counted->FolderId())), 6);
  EXPECT_EQ(Rows("FOLDERID = " + std::to_string(counted->FolderId()) + " AND MSGKEY = 1"), 0);
  EXPECT_EQ(Rows("FOLDERID = " + std::to_string(counted->FolderId()) + " AND MSGKEY = 7"), 1);
}

// Answers a synchronisation's question whether it is cancelled, which the thread that reads a large
// summary asks at each row: no for the first `noes` questions, then yes; or, with `throwInstead`,
// throws std::bad_alloc once, as memory running out while the rows are read would, and answers no
// after. Notes the thread of that answer.
class CancelAtRow : public ZentrelCommon::ICancelable {
 public:
  CancelAtRow(int noes, bool throwInstead) : noes_(noes), throwInstead_(throwInstead) {}
  bool IsCancelled() override {
    const int asked = ++asked_;
    if (asked <= noes_) return false;
    if (asked == noes_ + 1) answeredOn_ = std::this_thread::get_id();
    if (!throwInstead_) return true;
    if (asked == noes_ + 1) throw std::bad_alloc();
    return false;
  }
  void Cancel() override {}
  // Read once the synchronisation has returned, its threads joined.
  std::thread::id AnsweredOn() const { return answeredOn_; }

 private:
  const int noes_;
  const bool throwInstead_;
  std::atomic<int> asked_{0};
  std::thread::id answeredOn_;
};

// A summary of 2,000 rows: large enough to be read on a thread of its own while its rows are
// recorded, with many more rows than that thread reads ahead of the recording.
class TBLargeSynchronisationTest : public TBMorkFolderTest {
 protected:
  static constexpr int64_t kRows = 2000;

  boost::shared_ptr<TBMorkFolder> LargeInbox() {
    std::vector<TestMessage> rows;
    for (uint32_t key = 1; key <= kRows; ++key) rows.push_back(MakeMessage(key, "row " + std::to_string(key)));
    tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(rows));
    return Folder("Inbox");
  }

  // Nothing of a synchronisation that did not end was kept: no row, no stamp, so that the next one
  // records every row.
  void ExpectNothingKeptAndTheNextOneWhole(const boost::shared_ptr<TBMorkFolder>& inbox,
                                           const std::optional<std::vector<TBMsgRec>>& recorded) {
    EXPECT_FALSE(recorded);
    EXPECT_EQ(Rows(), 0);
    std::optional<std::vector<TBMsgRec>> again;
    ASSERT_EQ(inbox->SyncMsf(nullptr, nullptr, &again), kOperationSucceeded);
    ASSERT_TRUE(again);
    EXPECT_EQ(static_cast<int64_t>(again->size()), kRows);
    EXPECT_EQ(Rows(), kRows);
  }

  // A reading thread that is not told to stop, or a failure that does not reach the caller, would
  // leave the synchronisation waiting for good.
  const TestDeadline deadline_{std::chrono::seconds(60)};
};

// The state database fails part of the way through the recording (a row it refuses): the reading
// thread stops, the failure reaches the caller, and nothing of the rows is kept.
TEST_F(TBLargeSynchronisationTest, ARecordingThatFailsStopsTheReadingAndKeepsNoRow) {
  const auto inbox = LargeInbox();
  ExecState(store_->GetStateDatabase(),
            "CREATE TRIGGER refuse BEFORE INSERT ON `TBStore.MorkAssetsV1` WHEN NEW.MSGKEY = 100 "
            "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  std::optional<std::vector<TBMsgRec>> recorded;
  try {
    inbox->SyncMsf(nullptr, nullptr, &recorded);
    ADD_FAILURE() << "a synchronisation whose recording failed ended";
  } catch (const TBStateDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("the disk is full"), std::string::npos) << e.what();
  }
  ExecState(store_->GetStateDatabase(), "DROP TRIGGER refuse;");
  ExpectNothingKeptAndTheNextOneWhole(inbox, recorded);
}

// Cancelled while the other thread reads the rows: the reading stops there, the synchronisation
// ends as cancelled, and nothing of the rows is kept.
TEST_F(TBLargeSynchronisationTest, ACancelledOneStopsTheReadingAndKeepsNoRow) {
  const auto inbox = LargeInbox();
  const auto cancel = boost::make_shared<CancelAtRow>(700, false);
  std::optional<std::vector<TBMsgRec>> recorded;
  EXPECT_EQ(inbox->SyncMsf(cancel, nullptr, &recorded), kOperationAborted);
  EXPECT_NE(cancel->AnsweredOn(), std::this_thread::get_id()) << "read on a thread of its own";
  ExpectNothingKeptAndTheNextOneWhole(inbox, recorded);
}

// The reading thread fails part of the way: the recording stops, the failure reaches the caller as
// it was thrown, and nothing of the rows is kept.
TEST_F(TBLargeSynchronisationTest, AReadingThatFailsReachesTheCallerAndKeepsNoRow) {
  const auto inbox = LargeInbox();
  const auto failing = boost::make_shared<CancelAtRow>(700, true);
  std::optional<std::vector<TBMsgRec>> recorded;
  EXPECT_THROW(inbox->SyncMsf(failing, nullptr, &recorded), std::bad_alloc);
  EXPECT_NE(failing->AnsweredOn(), std::this_thread::get_id()) << "read on a thread of its own";
  ExpectNothingKeptAndTheNextOneWhole(inbox, recorded);
}

TEST_F(TBMorkFolderTest, RowsFollowTheSummaryBetweenWalks) {
  std::vector<TestMessage> messages = {MakeMessage(1, "kept"), MakeMessage(2, "never delivered"),
                                       MakeMessage(3, "excluded")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto inbox = Folder("Inbox");
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  sqlite3_exec(store_->GetStateDatabase(),
               "UPDATE `TBStore.MorkAssetsV1` SET QUERYSTATUS = 4 WHERE DISPLAYDETAIL LIKE '%excluded'", nullptr,
               nullptr, nullptr);
  Rewrite(inbox, {messages[0]});
  ASSERT_EQ(inbox->SyncMsf(nullptr), kOperationSucceeded);
  EXPECT_EQ(Rows(), 2) << "a row never delivered is forgotten, an excluded one kept";
  EXPECT_EQ(Rows("QUERYSTATUS = 4"), 1);
  EXPECT_EQ(inbox->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true), kOperationSucceeded);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(WithoutText(Walk(inbox, kIterateChangesSinceLastRun)), (std::vector<Item>{Mail("kept")}));
}

TEST_F(TBMorkFolderTest, AnOutcomeBelongsToTheRowItWasFetchedFor) {
  std::vector<TestMessage> messages = {MakeMessage(1, "fetched"), MakeMessage(2, "passed over")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto inbox = Folder("Inbox");
  const auto iterator = inbox->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, nullptr, nullptr);
  iterator->Begin();
  uint64_t units = 0;
  iterator->GetUnitCount(units);
  EXPECT_EQ(units, 2u);
  iterator->GetCurrent();
  iterator->Increment();
  iterator->Increment();
  EXPECT_FALSE(iterator->HasCurrent());
  EXPECT_EQ(iterator->GetCurrent()->GetStatus(), kOperationFailed);
  EXPECT_EQ(Rows("QUERYSTATUS = 1"), 1);
  EXPECT_EQ(Rows("QUERYSTATUS = 0"), 1);
}

// A summary that cannot be read is a skipped item with a warning; the mail file is then read alone.
TEST_F(TBMorkFolderTest, AnUnreadableSummaryIsASkippedItemWithAWarning) {
  tb_testing::WriteFile(temp_.Path() / "Inbox", "From - x\nSubject: a\n\na\n");
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n{broken");
  const auto inbox = Folder("Inbox");
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto iterator = inbox->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  ASSERT_TRUE(iterator->HasCurrent());
  EXPECT_EQ(iterator->GetCurrent()->GetKind(), kQuerySkipped);
  EXPECT_EQ(iterator->GetCurrent()->GetUID(), inbox->SummaryPath());
  iterator->Increment();
  ASSERT_TRUE(iterator->HasCurrent());
  const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(iterator->GetCurrent()->GetAsset());
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->GetSubject(), L"a");
  iterator->Increment();
  EXPECT_FALSE(iterator->HasCurrent());
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_TRUE(logger->Lines()[0].toMemory);
  // A folder without a summary simply has nothing.
  EXPECT_TRUE(Walk(Folder("NoSummary"), kIterateAll).empty());
}

TEST_F(TBMorkFolderTest, AnExportOfAFolderWithAnUnreadableSummaryIsPartial) {
  std::vector<TestMessage> messages = {MakeMessage(1, "readable")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Good", messages);
  tb_testing::WriteFile(temp_.Path() / "Bad", "From - x\nSubject: a\n\na\n");
  tb_testing::WriteFile(temp_.Path() / "Bad.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n{broken");
  PSTExportRequest request;
  request.chosenFolder = (temp_.Path() / "out").string();
  fs::create_directories(request.chosenFolder);
  request.folders = {Folder("Good"), Folder("Bad")};
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  EXPECT_EQ(result.outcome.code, kOperationWarnings);
  // The message of the mail file whose summary cannot be read is written; the summary is skipped.
  EXPECT_EQ(result.outcome.processedCount, 2);
  EXPECT_EQ(result.outcome.skippedCount, 1);
  EXPECT_NE(result.briefReport.find(L"Bad.msf is left out: it is no summary this program can read."),
            std::wstring::npos)
      << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
}

// The read-ahead loads each item through the iterator's deferred loading, on another thread while
// the walk goes on: what the export sees of each item, the log it writes and the outcomes a changes
// walk records are those of a walk on one thread.
TEST_F(TBMorkFolderTest, ADeferredWalkGivesWhatAWalkOnOneThreadGives) {
  // Rows found by their offsets and by their keys, two rows that name one message, a placeholder,
  // an offline IMAP message beside one never downloaded.
  std::vector<TestMessage> messages = {MakeMessage(1, "first"), MakeMessage(2, "second"), MakeMessage(3, "third")};
  messages[1].flags = 0x81;
  tb_testing::WriteMbox(temp_.Path() / "Summarised", messages);
  std::vector<TestMessage> rows = messages;
  rows[1].offset = *rows[1].offset + 3;
  rows.push_back(rows[0]);
  rows.back().key = 4;
  rows.back().messageId = "another@example.org";
  rows.push_back(MakeMessage(5, "never downloaded"));
  rows.back().offset = 1u << 31;
  rows.back().flags = 0x01;
  tb_testing::WriteFile(temp_.Path() / "Summarised.msf", tb_testing::SummaryText(rows));
  // A mail file without summary: messages marked deleted, held and too large to hold.
  SetLargePartBytes(1024);
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
  std::vector<TestMessage> alone = {MakeMessage(1, "kept"), MakeMessage(2, "expunged"),
                                    MakeMessage(3, "large", std::string(4000, 'l') + "\n"),
                                    MakeMessage(4, "large expunged", std::string(4000, 'x') + "\n")};
  for (size_t i = 0; i < alone.size(); ++i) alone[i].text = tb_testing::WithMozillaStatus(alone[i].text, i % 2 ? 9 : 1);
  tb_testing::WriteMbox(temp_.Path() / "Alone", alone);
  std::vector<TestMessage> maildir = {MakeMessage(1, "whole"), MakeMessage(2, "missing")};
  tb_testing::WriteMaildirFolder(temp_.Path() / "Maildir", maildir);
  fs::remove(temp_.Path() / "Maildir" / "cur" / maildir[1].storeToken);

  for (const auto& [name, kind] : {std::pair{"Summarised", kTBFolderImap}, std::pair{"Alone", kTBFolderLocal},
                                   std::pair{"Maildir", kTBFolderLocal}}) {
    const auto folder = Folder(name, kind);
    for (const AssetIteratorType type : {kIterateAll, kIterateChangesSinceLastRun}) {
      std::vector<testing::WalkRecord> records;
      std::vector<std::vector<int64_t>> outcomes;
      for (const bool deferred : {false, true}) {
        ASSERT_EQ(folder->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true), kOperationSucceeded);
        records.push_back(testing::WalkItems(*folder, type, deferred));
        std::vector<int64_t> statuses;
        sqlite3_exec(store_->GetStateDatabase(),
                     ("SELECT QUERYSTATUS FROM `TBStore.MorkAssetsV1` WHERE FOLDERID = " +
                      std::to_string(folder->FolderId()) + " ORDER BY MORKASSETUID")
                         .c_str(),
                     ExecCallbackInt64List, &statuses, nullptr);
        outcomes.push_back(statuses);
      }
      const std::string what = std::string(name) + (type == kIterateAll ? ", every item" : ", changes");
      EXPECT_EQ(records[1].deferred, records[1].items.size()) << what << ": every item is loaded deferred";
      if (type == kIterateAll) {
        EXPECT_FALSE(records[0].log.empty()) << what;
      }
      EXPECT_EQ(records[0].items, records[1].items) << what;
      EXPECT_EQ(records[0].log, records[1].log) << what;
      EXPECT_EQ(outcomes[0], outcomes[1]) << what;
    }
  }
}

// The envelope lines of a mail file are told as the mbox source tells them: at a recorded offset in
// any letter case; within a message whose recorded size runs on, an envelope line with its date ends
// it also where no empty line stands before it, and a body line "From ..." after an empty line only
// where a header line follows.
TEST_F(TBMorkFolderTest, EnvelopeLinesAreToldAsTheMboxSourceTellsThem) {
  std::vector<TestMessage> messages = {MakeMessage(1, "capitals"), MakeMessage(2, "no empty line after it"),
                                       MakeMessage(3, "last", "Body.\n\nFrom the start, a paragraph\nthat goes on.\n")};
  const std::string envelope = "From - Mon Sep 12 15:04:05 2022\n";
  const std::string entries[] = {"FROM - Mon Sep 12 15:04:05 2022\n" + messages[0].text + "\n",
                                 envelope + messages[1].text, envelope + messages[2].text};
  std::string box;
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].offset = box.size();
    box += entries[i];
  }
  for (TestMessage& m : messages) m.size = static_cast<uint32_t>(box.size());
  tb_testing::WriteFile(temp_.Path() / "Inbox", box);
  tb_testing::WriteFile(temp_.Path() / "Inbox.msf", tb_testing::SummaryText(messages));
  const std::vector<Item> items = Walk(Folder("Inbox"), kIterateAll);
  ASSERT_EQ(WithoutText(items), (std::vector<Item>{Mail("capitals"), Mail("no empty line after it"), Mail("last")}));
  EXPECT_EQ(items[0].text.find("Subject: no empty line"), std::string::npos) << items[0].text;
  EXPECT_EQ(items[1].text.find("Subject: last"), std::string::npos) << items[1].text;
  EXPECT_NE(items[2].text.find("From the start, a paragraph\nthat goes on."), std::string::npos) << items[2].text;
}

// The messages of a mail file are read by its summary in large blocks, not one read or more each.
TEST_F(TBMorkFolderTest, AMailFileIsReadInLargeBlocks) {
  std::vector<TestMessage> messages;
  for (uint32_t key = 1; key <= 1000; ++key) {
    messages.push_back(MakeMessage(key, "message " + std::to_string(key), std::string(2000, 'b') + "\n"));
  }
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto iterator = Folder("Inbox")->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  size_t walked = 0;
  const uint64_t calls = ReadSystemCalls([&] {
    for (; iterator->HasCurrent(); iterator->Increment()) walked += iterator->GetCurrent()->GetAsset() ? 1 : 0;
  });
  EXPECT_EQ(walked, messages.size());
  // A block is read again at most once, where a message read across its start.
  EXPECT_LE(calls, 2 * (fs::file_size(temp_.Path() / "Inbox") / ZTFileData::kReadBufferBytes + 1));
}

TEST_F(TBMorkFolderTest, RetrieveAssetFindsAMessageByItsIdentity) {
  std::vector<TestMessage> messages = {MakeMessage(1, "one"), MakeMessage(2, "two")};
  tb_testing::WriteMboxFolder(temp_.Path() / "Inbox", messages);
  const auto inbox = Folder("Inbox");
  const uint64_t identity =
      TBMorkFolder::IdentityOf(2, messages[1].messageId, messages[1].sender, messages[1].subject, messages[1].date);
  boost::shared_ptr<IAsset> asset;
  EXPECT_EQ(inbox->RetrieveAsset(std::to_string(identity), nullptr, nullptr, nullptr, asset), kOperationSucceeded);
  ASSERT_TRUE(asset);
  EXPECT_EQ(boost::dynamic_pointer_cast<IEmailAsset>(asset)->GetSubject(), L"two");
  boost::shared_ptr<IAsset> untouched;
  EXPECT_EQ(inbox->RetrieveAsset("1\" OR \"1\"=\"1", nullptr, nullptr, nullptr, untouched), kOperationSucceeded);
  EXPECT_FALSE(untouched);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
