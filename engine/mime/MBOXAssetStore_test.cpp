#include "engine/mime/MBOXAssetStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <random>
#include <regex>
#include <sstream>

#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ReadCalls.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/ContactItem.h"
#include "engine/mime/testing/SourceWalk.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using testing::AllSubjects;
using testing::FolderContent;
using testing::WalkStore;
using ZentrelStringUtilities::UTF8ToWString;

// One message of the generated mailboxes, with line ends `eol`.
std::string Message(const std::string& subject, const std::string& eol = "\n") {
  return "From: a@example.com" + eol + "Subject: " + subject + eol + eol + "Body of " + subject + eol;
}

// An mbox of the messages, each after an envelope line, with line ends `eol`.
std::string Mailbox(const std::vector<std::string>& subjects, const std::string& eol = "\n") {
  std::string text;
  for (const std::string& subject : subjects) {
    text += "From sender@example.com Mon Sep 12 15:04:05 2022" + eol + Message(subject, eol) + eol;
  }
  return text;
}

boost::shared_ptr<MBOXAssetStore> OpenStore(const std::string& path, int type = kStoreMBOXFiles,
                                            const boost::shared_ptr<RecordingProgress>& progress = nullptr) {
  auto store = boost::make_shared<MBOXAssetStore>(path, L"MBOX Files", "", type);
  EXPECT_EQ(store->Open({}, progress, progress, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  return store;
}

// The messages the iterator cuts from a file of `bytes`, and checks on what each result carries.
// `units`, when given, receives each message's units.
int64_t UnitSum(const std::vector<int64_t>& units) { return std::accumulate(units.begin(), units.end(), int64_t{0}); }

std::vector<std::string> Cut(const std::string& bytes, std::vector<int64_t>* units = nullptr) {
  TempFolder folder;
  const std::string path = folder.Write("cut.mbox", bytes);
  auto mailbox = boost::make_shared<MBOXAssetFolder>(path, L"", false, boost::weak_ptr<IAssetStore>(),
                                                     boost::weak_ptr<IAssetFolder>(), 0);
  mailbox->UpdateUnitCount();
  EXPECT_EQ(mailbox->GetUnitCount(), static_cast<int64_t>(bytes.size()));
  auto iterator = boost::dynamic_pointer_cast<MBOXAssetFolderIterator>(
      mailbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr));
  std::vector<std::string> messages;
  for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
    const auto& current = iterator->CurrentMessage();
    messages.emplace_back(current.begin(), current.end());
    const auto result = iterator->GetCurrent();
    // The file bytes a message spans are never fewer than those it keeps.
    EXPECT_GE(result->GetUnits(), static_cast<int64_t>(current.size()));
    if (units) units->push_back(result->GetUnits());
    EXPECT_EQ(result->GetStatus(), kOperationSucceeded);
    EXPECT_EQ(result->GetKind(), kQueryNew);
    EXPECT_EQ(result->GetAsset()->GetSize(), current.size());
  }
  iterator->Increment();
  EXPECT_FALSE(iterator->HasCurrent());
  EXPECT_EQ(iterator->GetCurrent()->GetStatus(), kOperationFailed);
  EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
  EXPECT_FALSE(iterator->HasCurrent()) << "a second Begin does not start again";
  return messages;
}

TEST(MBOXAssetFolderIteratorTest, CuttingRule) {
  struct Case {
    std::string bytes;
    std::vector<std::string> messages;
  };
  // Lines whose CR ends the first 1024 bytes, and the first 64 KB read of the walk.
  const std::string edgeLine(1023 - 7, 'e');
  const std::string blockLine(65535 - 7, 'b');
  const Case cases[] = {
      {"", {}},
      {"From a\n", {}},
      {"only one line", {"only one line"}},
      {"From a\nX\n", {"X\n"}},
      {"From a\nno newline at the end", {"no newline at the end"}},
      // A "From " line that neither follows an empty line nor is followed by a header line is text.
      {"first\nFrom a\nX\n", {"first\nFrom a\nX\n"}},
      {"first\n\nFrom a\nX: 1\n", {"first\n\n", "X: 1\n"}},
      {"From a\r\nL1\r\n\r\nFrom b\r\nL2: x", {"L1\n\n", "L2: x"}},
      {"From a\rL1\r\rFrom b\rL2: x\r", {"L1\n\n", "L2: x\n"}},
      {"From a\nFrom b\nFrom c\nX\n", {"From b\nFrom c\nX\n"}},
      // Whole envelope lines open a message after any line; one followed by no header line does
      // not.
      {"From a\nFrom b Mon Sep 12 15:04:05 2022\nFrom c Mon Sep 12 15:04:05 2022\nX: 1\n",
       {"From b Mon Sep 12 15:04:05 2022\n", "X: 1\n"}},
      {"From a\nA\n\nFrom b\nB: 1\n\n\nFrom c\nC: 1\n", {"A\n\n", "B: 1\n\n\n", "C: 1\n"}},
      {"\n\nFrom a\nX: 1\n", {"X: 1\n"}},
      // Empty lines before the first envelope line are no message, after a byte order mark too.
      {"\r\n\r\nFrom a\r\nX: 1\r\n", {"X: 1\n"}},
      {"\r\rFrom a\rX: 1\r", {"X: 1\n"}},
      {"\xEF\xBB\xBF\n\nFrom a\nX: 1\n", {"X: 1\n"}},
      // After an empty line, an envelope line of the writer's shape opens a message whatever
      // follows it: a blank line, a tab, no header block at all, a header name with 8-bit bytes.
      // Another "From " line there still needs a header line after it.
      {"From a\nA: 1\n\nFrom b@example.com Mon Jan  3 10:00:00 2005\n \nbody b\n", {"A: 1\n\n", " \nbody b\n"}},
      {"From a\nA: 1\n\nFrom - Mon Jan 03 10:00:00 2005\n\t\nbody b\n", {"A: 1\n\n", "\t\nbody b\n"}},
      {"From a\nA: 1\n\nFrom MAILER-DAEMON Mon Jan  3 10:00:00 2005\n\nno headers\n", {"A: 1\n\n", "\nno headers\n"}},
      {"From a\nA: 1\n\nFrom b Mon Jan  3 10:00:00 2005\nSub\xE9ject: x\n\nb\n", {"A: 1\n\n", "Sub\xE9ject: x\n\nb\n"}},
      {"From a\nA: 1\n\nFrom here on, Mon Jan  3 10:00:00 2005\n\nb\n",
       {"A: 1\n\nFrom here on, Mon Jan  3 10:00:00 2005\n\nb\n"}},
      {"From a\nFrom\nfrom x\n\nFrom \nY: 1\n", {"From\nfrom x\n\n", "Y: 1\n"}},
      {"From a\n>From q\n>>From r\n", {">From q\n>>From r\n"}},
      {"From a\n" + edgeLine + "\r\n\r\nFrom b\nZ: 1\n", {edgeLine + "\n\n", "Z: 1\n"}},
      {"From a\n" + edgeLine + "\rX\n\nFrom b\nZ: 1\n", {edgeLine + "\nX\n\n", "Z: 1\n"}},
      {"From a\n" + edgeLine + "\r\rX\n", {edgeLine + "\n\nX\n"}},
      {"From a\n" + blockLine + "\r\n\r\nFrom b\nZ: 1\n", {blockLine + "\n\n", "Z: 1\n"}},
      {"From a\n" + blockLine + "\r\rFrom b\r\nZ: 1\n", {blockLine + "\n\n", "Z: 1\n"}},
      // A byte order mark before the first envelope line.
      {"\xEF\xBB\xBF"
       "From a\nX: 1\n",
       {"X: 1\n"}},
      // A Content-Length that ends the body just before an envelope line (or at the end of the
      // file) keeps every "From " line of the body in it; one that does not is passed over.
      {"From a\nContent-Length: 15\n\nx\n\nFrom y\nZ: 1\n\nFrom b\nB: 1\n",
       {"Content-Length: 15\n\nx\n\nFrom y\nZ: 1\n\n", "B: 1\n"}},
      {"From a\nContent-Length: 15\n\nx\n\nFrom y\nZ: 1\n", {"Content-Length: 15\n\nx\n\nFrom y\nZ: 1\n"}},
      {"From a\nContent-Length: 3\n\nx\n\nFrom y\nZ: 1\n", {"Content-Length: 3\n\nx\n\n", "Z: 1\n"}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> units;
    EXPECT_EQ(Cut(c.bytes, &units), c.messages) << c.bytes.substr(0, 60);
    // Every case ends in a message, so its units cover the whole file.
    if (!c.messages.empty()) {
      EXPECT_EQ(UnitSum(units), static_cast<int64_t>(c.bytes.size())) << c.bytes.substr(0, 60);
    }
  }
}

// Progress runs in bytes of the file: each message counts the bytes from its envelope line (or
// from the first byte not yet counted) to the next envelope line or the file's end, in the file's
// own line ends, so that a walked folder reaches its unit count.
TEST(MBOXAssetFolderIteratorTest, UnitsAreTheFileBytesEachMessageSpans) {
  struct Case {
    std::string bytes;
    std::vector<int64_t> units;
  };
  const Case cases[] = {
      {"From a\nX\n", {9}},
      {"first\n\nFrom a\nX: 1\n", {7, 12}},
      {"From a\r\nL1\r\n\r\nFrom b\r\nL2: x", {14, 13}},
      {"From a\rL1\r\rFrom b\rL2: x\r", {11, 13}},
      // Passed-over bytes count with the message after them.
      {"\n\nFrom a\nX: 1\n", {14}},
      {"From a\nA\n\nFrom b\nB: 1\n\nFrom c\nC: 1\n", {10, 13, 12}},
      // A message its Content-Length ends spans its envelope line, header block and body.
      {"From a\nContent-Length: 15\n\nx\n\nFrom y\nZ: 1\n\nFrom b\nB: 1\n", {43, 12}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> units;
    Cut(c.bytes, &units);
    EXPECT_EQ(units, c.units) << c.bytes;
  }
}

// A message is named in the log by its file, its number in it and the offset of its envelope line
// (of its first line when it has none).
TEST(MBOXAssetFolderIteratorTest, EachMessageIsLocatedByItsNumberAndEnvelopeOffset) {
  struct Case {
    std::string bytes;
    std::vector<std::string> locations;
  };
  const Case cases[] = {
      {"From a\nX\n\nFrom b\nY: 1\n", {"message 1 at byte 0", "message 2 at byte 10"}},
      {"first\n\nFrom a\nX: 1\n", {"message 1 at byte 0", "message 2 at byte 7"}},
      {"From a\nFrom b Mon Sep 12 15:04:05 2022\nX: 1\n", {"message 1 at byte 7"}},
      {"\n\nFrom a\nX: 1\n\nFrom b\nB: 1\n", {"message 1 at byte 2", "message 2 at byte 15"}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string path = folder.Write("located.mbox", c.bytes);
    auto mailbox = boost::make_shared<MBOXAssetFolder>(path, L"", false, boost::weak_ptr<IAssetStore>(),
                                                       boost::weak_ptr<IAssetFolder>(), 0);
    auto iterator = mailbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    std::vector<std::string> locations;
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const std::string location = ZentrelStringUtilities::WStringToUTF8(iterator->GetCurrent()->GetSourceLocation());
      EXPECT_EQ(location.rfind(path + ", ", 0), 0u) << location;
      locations.push_back(location.substr(std::min(location.size(), path.size() + 2)));
    }
    EXPECT_EQ(locations, c.locations) << c.bytes;
  }
}

// The cutting rule written the obvious way: lines split at CR, LF and CR LF; a first line that
// begins with "From " dropped; a message ended by every later line that follows an empty line and
// has the writer's shape ("From ", one word, an asctime date), or that begins with "From ", is
// followed by a header line, and follows an empty line or is a whole envelope line (a sender, a
// time, a year); messages of nothing but line ends dropped. (No Content-Length: the pieces below
// never make one.)
std::vector<std::string> ReferenceCut(const std::string& bytes) {
  std::vector<std::pair<std::string, bool>> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      lines.emplace_back(line, true);
      line.clear();
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += bytes[i];
    }
  }
  if (!line.empty()) lines.emplace_back(line, false);
  auto beginsWithFrom = [](const std::string& text) { return text.rfind("From ", 0) == 0; };
  auto isHeader = [](const std::string& text) {
    const size_t colon = text.find(':');
    const size_t name = text.find_first_of(" \t");
    if (colon == std::string::npos || std::min(colon, name) == 0) return false;
    for (size_t i = 0; i < std::min(colon, name); ++i) {
      if (text[i] < '!' || text[i] > '~') return false;
    }
    return text.find_first_not_of(" \t", std::min(colon, name)) == colon;
  };
  auto isWholeEnvelope = [](const std::string& text) {
    const size_t sender = text.find(' ', 5);
    if (sender == std::string::npos || sender == 5) return false;
    bool time = false;
    bool year = false;
    for (size_t i = sender; i < text.size(); ++i) {
      auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
      if (!digit(i) || digit(i - 1)) continue;
      size_t run = i;
      while (digit(run)) ++run;
      time = time || (run - i <= 2 && run < text.size() && text[run] == ':' && digit(run + 1) && digit(run + 2));
      year = year || (run - i == 4 && text[i - 1] != ':' && (run == text.size() || text[run] != ':'));
    }
    return time && year;
  };
  auto hasWriterShape = [](const std::string& text) {
    static const std::regex shape(
        "From [^ \t]+[ \t]+(Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[ \t]+"
        "[0-9]{1,2}[ \t]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?[ \t]+(([+-][0-9]{4}|[A-Za-z]{1,5})[ \t]+)?[0-9]{4}"
        "([ \t]*([+-][0-9]{4}|[A-Za-z]{1,5}))?[ \t]*",
        std::regex::icase);
    return std::regex_match(text, shape);
  };
  std::vector<std::string> messages;
  std::string message;
  auto finish = [&] {
    if (message.find_first_not_of('\n') != std::string::npos) messages.push_back(message);
    message.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool afterEmpty = i > 0 && lines[i - 1].first.empty();
    const bool envelope =
        beginsWithFrom(lines[i].first) && (i == 0 || (afterEmpty && hasWriterShape(lines[i].first)) ||
                                           (lines[i].second && i + 1 < lines.size() && isHeader(lines[i + 1].first) &&
                                            (afterEmpty || isWholeEnvelope(lines[i].first))));
    if (envelope) {
      finish();
      continue;
    }
    message += lines[i].first + (lines[i].second ? "\n" : "");
  }
  finish();
  return messages;
}

TEST(MBOXAssetFolderIteratorTest, AgreesWithTheObviousCutterOnRandomMailboxes) {
  const char* pieces[] = {"From ",
                          "From",
                          ">From ",
                          "from ",
                          "x",
                          "Subject: s",
                          "\n",
                          "\r",
                          "\r\n",
                          "\n\n",
                          " ",
                          "=",
                          "From x Mon Sep 12 15:04:05 2022",
                          " 1:05",
                          " 2022",
                          ":"};
  const size_t pieceCount = sizeof pieces / sizeof pieces[0];
  std::mt19937 random(1213);
  for (int round = 0; round < 150; ++round) {
    std::string bytes;
    const size_t target = round % 25 == 0 ? 70000 : std::uniform_int_distribution<size_t>(0, 600)(random);
    while (bytes.size() < target) bytes += pieces[std::uniform_int_distribution<size_t>(0, pieceCount - 1)(random)];
    const std::vector<std::string> messages = Cut(bytes);
    ASSERT_EQ(messages, ReferenceCut(bytes)) << "round " << round;
    // Closed by a last message, the file is covered by its messages' units, byte for byte.
    const std::string closed = bytes + "\n\nFrom z\nend: 1\n";
    std::vector<int64_t> units;
    Cut(closed, &units);
    EXPECT_EQ(UnitSum(units), static_cast<int64_t>(closed.size())) << "round " << round;
    // Whatever the text, the assets parse it and write it out without fault.
    for (const std::string& message : messages) {
      MBOXEmailAsset asset(std::vector<unsigned char>(message.begin(), message.end()));
      asset.GetAddresses({kAddressFrom, kAddressTo});
      asset.GetAttachmentNames();
      auto text = boost::make_shared<std::string>();
      EXPECT_EQ(asset.WriteMIME(boost::make_shared<ZTStringData>(text), nullptr, nullptr), kOperationSucceeded);
    }
  }
}

TEST(MBOXAssetFolderIteratorTest, LargeMailboxIsCutWhole) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 400; ++i) {
    std::string subject = "m";
    subject += std::to_string(i);
    subject.append(i % 97, 'p');
    subjects.push_back(subject);
  }
  const std::vector<std::string> messages = Cut(Mailbox(subjects, "\r\n"));
  ASSERT_EQ(messages.size(), subjects.size());
  for (size_t i = 0; i < subjects.size(); ++i) EXPECT_EQ(messages[i], Message(subjects[i]) + "\n");
}

// A message with a text and an attachment of base64 lines, `lines` of them (77 bytes each).
std::string MessageWithAttachment(size_t lines) {
  std::string text =
      "From: a@example.com\nSubject: large\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nThe text.\n--b\nContent-Type: application/octet-stream\n"
      "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"a.bin\"\n\n";
  const std::string line = std::string(76, 'A') + "\n";
  text.reserve(text.size() + lines * line.size() + 16);
  for (size_t i = 0; i < lines; ++i) text += line;
  return text + "--b--\n";
}

// The work on a large message is reported as it goes: walking it, parsing it and reading its
// attachment's content; the work on a small one is not.
TEST(MBOXAssetFolderIteratorTest, TheWorkOnALargeMessageIsReportedAndOnASmallOneNot) {
  using ZentrelCommon::ItemProgress;
  TempFolder folder;
  const std::string envelope = "From sender@example.com Mon Sep 12 15:04:05 2022\n";
  const std::string small = envelope + Message("small") + "\n";
  const std::string path =
      folder.Write("large.mbox", small + envelope + MessageWithAttachment(160000) + "\n" + small);  // 12 MB
  auto mailbox = boost::make_shared<MBOXAssetFolder>(path, L"", false, boost::weak_ptr<IAssetStore>(),
                                                     boost::weak_ptr<IAssetFolder>(), 0);
  mailbox->UpdateUnitCount();
  auto iterator = boost::dynamic_pointer_cast<MBOXAssetFolderIterator>(
      mailbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr));
  int posts = 0;
  ItemProgress progress([&posts] { ++posts; });
  const ItemProgress::Scope scope(&progress);
  // The small message: nothing.
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  ASSERT_TRUE(iterator->HasCurrent());
  ASSERT_TRUE(LoadNow(iterator->GetCurrentDeferred()));
  EXPECT_EQ(progress.UnitsDone(), 0);
  EXPECT_EQ(posts, 0);

  // The large message: its walk, as a part of its share of the file's bytes.
  iterator->Increment();
  ASSERT_TRUE(iterator->CurrentMessageIsLarge());
  const auto units = static_cast<double>(fs::file_size(path) - 2 * small.size());
  const auto share = [&](uint32_t parts) { return static_cast<int64_t>(units * parts / ItemProgress::kWhole); };
  const int64_t walked = progress.UnitsDone();
  EXPECT_GT(walked, share(ItemProgress::kReadShare) / 2);
  EXPECT_LE(walked, share(ItemProgress::kReadShare));
  // Its parse.
  const auto result = LoadNow(iterator->GetCurrentDeferred());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetUnits(), static_cast<int64_t>(units));
  const int64_t parsed = progress.UnitsDone();
  EXPECT_GT(parsed, share(ItemProgress::kReadShare + ItemProgress::kParseShare * 3 / 4));
  EXPECT_LE(parsed, share(ItemProgress::kReadShare + ItemProgress::kParseShare));
  // The attachment's content read as it is written.
  const auto asset = boost::dynamic_pointer_cast<MBOXEmailAsset>(result->GetAsset());
  ASSERT_TRUE(asset);
  GMimeObject* body = g_mime_message_get_mime_part(asset->Message());
  ASSERT_TRUE(GMIME_IS_MULTIPART(body));
  GMimeObject* attachment = g_mime_multipart_get_part(GMIME_MULTIPART(body), 1);
  ASSERT_TRUE(GMIME_IS_PART(attachment));
  ASSERT_TRUE(IsLargePart(GMIME_PART(attachment)));
  size_t decoded = 0;
  ReadDecodedContentInPieces(GMIME_PART(attachment),
                             [&decoded](const unsigned char*, size_t size) { decoded += size; });
  EXPECT_EQ(decoded, 160000u * 57);
  const int64_t written = progress.UnitsDone();
  EXPECT_GT(written, share(ItemProgress::kReadShare + ItemProgress::kParseShare + ItemProgress::kWriteShare * 9 / 10));
  EXPECT_LE(written, share(ItemProgress::kReadShare + ItemProgress::kParseShare + ItemProgress::kWriteShare));
  EXPECT_GT(posts, 0);

  // The next small message: nothing again.
  progress.Reset();
  const int postsBefore = posts;
  iterator->Increment();
  ASSERT_TRUE(iterator->HasCurrent());
  ASSERT_FALSE(iterator->CurrentMessageIsLarge());
  ASSERT_TRUE(LoadNow(iterator->GetCurrentDeferred()));
  EXPECT_EQ(progress.UnitsDone(), 0);
  EXPECT_EQ(posts, postsBefore);
}

TEST(MBOXAssetFolderIteratorTest, NoItemsWithoutARegularFile) {
  TempFolder folder;
  fs::create_directory(folder.Path() / "dir.mbox");
  ASSERT_EQ(mkfifo(folder.File("pipe.mbox").c_str(), 0600), 0);
  for (const std::string& path : {folder.File("dir.mbox"), folder.File("pipe.mbox"), folder.File("missing.mbox")}) {
    auto mailbox = boost::make_shared<MBOXAssetFolder>(path, L"", false, boost::weak_ptr<IAssetStore>(),
                                                       boost::weak_ptr<IAssetFolder>(), 0);
    EXPECT_EQ(mailbox->UpdateUnitCount(), kOperationSucceeded);
    EXPECT_EQ(mailbox->GetUnitCount(), 0);
    auto iterator = mailbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    iterator->Begin();
    EXPECT_FALSE(iterator->HasCurrent()) << path;
  }
}

TEST(MBOXAssetStoreTest, GeneratedTree) {
  TempFolder temp;
  const fs::path mail = temp.Path() / "Mail";
  fs::create_directories(mail / "Work");
  fs::create_directories(mail / "Archive" / "Deeper");
  fs::create_directories(mail / "Pkg.mbox");
  fs::create_directories(mail / ".hiddendir");
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(mail / "Inbox.mbox", Mailbox({"i1", "i2", "i3"}));
  write(mail / "Notes.MBOX", Mailbox({"n1", "n2"}, "\r\n"));
  write(mail / "Empty.mbox", "");
  write(mail / "work.mbox", Mailbox({"w1"}));
  write(mail / "Work" / "Projects.mbox", Mailbox({"p1", "p2"}, "\r"));
  write(mail / "Archive" / "Old.mbox", Mailbox({"o1"}));
  write(mail / "Archive" / "Deeper" / "Deep.mbox", Mailbox({"d1"}));
  write(mail / "Pkg.mbox" / "mbox", Mailbox({"k1", "k2"}));
  write(mail / "Pkg.mbox" / "Inner.mbox", Mailbox({"never"}));
  write(mail / "Mail.mbox", Mailbox({"self1"}));
  write(mail / ".Hidden.mbox", Mailbox({"hidden"}));
  write(mail / ".hiddendir" / "H.mbox", Mailbox({"hidden2"}));
  write(mail / "Spool", Mailbox({"noext"}));
  write(mail / "text.mbox", "not a mailbox\n");
  write(mail / "notes.txt", "not a mailbox either\n");
  write(mail / "Edge.mbox", "From x\n" + Message("e1") + "\nFrom y Mon Sep 12 15:04:05 2022\n" +
                                "From z Mon Sep 12 15:04:05 2022\n" + Message("e2") + ">From quoted\n" +
                                "\nFrom last\nSubject: e3\n\nno newline");
  ASSERT_EQ(mkfifo((mail / "pipe.mbox").c_str(), 0600), 0);
  fs::create_symlink(mail / "nowhere", mail / "gone.mbox");
  fs::create_symlink(mail / "nowhere", mail / "gonedir");
  fs::create_symlink(mail, mail / "Archive" / "up");
  fs::create_symlink(mail / "loop", mail / "loop");

  auto progress = boost::make_shared<RecordingProgress>();
  DiagnosticCapture diagnostics;
  const auto store = OpenStore(mail.string(), kStoreMBOXFiles, progress);
  // A file named as a mailbox that holds none is named for the user.
  EXPECT_EQ(diagnostics.Count("text.mbox is left out: it is not an mbox file"), 1);
  EXPECT_TRUE(store->IsOpen());
  // gone.mbox, gonedir and loop are noted and passed over; Archive/up leads back to a folder seen.
  EXPECT_EQ(diagnostics.Count("leads nowhere"), 3);
  EXPECT_EQ(diagnostics.Count("already scanned"), 1);
  EXPECT_EQ(store->GetStoreType(), kStoreMBOXFiles);
  EXPECT_EQ(progress->filePaths, std::vector<std::wstring>{mail.wstring()});
  const std::map<std::wstring, FolderContent> content = WalkStore(*store);

  std::map<std::wstring, std::vector<std::wstring>> expected = {
      {L"/", {}},
      {L"/Inbox", {L"i1", L"i2", L"i3"}},
      {L"/Notes", {L"n1", L"n2"}},
      {L"/Empty", {}},
      {L"/work", {L"w1"}},
      {L"/work/Projects", {L"p1", L"p2"}},
      {L"/Archive", {}},
      {L"/Archive/Old", {L"o1"}},
      {L"/Archive/Deeper", {}},
      {L"/Archive/Deeper/Deep", {L"d1"}},
      {L"/Pkg", {L"k1", L"k2"}},
      {L"/Mail", {L"self1"}},
      {L"/Edge", {L"e1", L"e2", L"e3"}},
      {L"/Spool", {L"noext"}},
  };
  std::map<std::wstring, std::vector<std::wstring>> found;
  for (const auto& [path, folder] : content) found[path] = folder.subjects;
  EXPECT_EQ(found, expected);
  EXPECT_EQ(content.at(L"/").type, kFolderStoreRoot);
  EXPECT_EQ(content.at(L"/").units, 0);
  EXPECT_EQ(content.at(L"/Inbox").type, kFolderMail);
  EXPECT_EQ(content.at(L"/Inbox").units, static_cast<int64_t>(fs::file_size(mail / "Inbox.mbox")));
  EXPECT_EQ(content.at(L"/Pkg").units, static_cast<int64_t>(fs::file_size(mail / "Pkg.mbox" / "mbox")));
  EXPECT_EQ(store->GetRootFolder()->GetName(), L"Mail");

  // Every message once: 17 in all, none of the hidden, unlisted or package-inner ones.
  EXPECT_EQ(AllSubjects(content).size(), 17u);
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny),
            content.at(L"/Inbox").units + content.at(L"/Notes").units + content.at(L"/work").units +
                content.at(L"/work/Projects").units + content.at(L"/Archive/Old").units +
                content.at(L"/Archive/Deeper/Deep").units + content.at(L"/Pkg").units + content.at(L"/Mail").units +
                content.at(L"/Edge").units + content.at(L"/Spool").units);
  // What the scan passed over is named with the reason, for the export's log.
  const std::wstring folder = mail.wstring() + L"/";
  std::vector<std::wstring> notTaken = store->GetEntriesNotTaken();
  std::sort(notTaken.begin(), notTaken.end());
  EXPECT_EQ(notTaken, (std::vector<std::wstring>{
                          folder + L".Hidden.mbox: hidden",
                          folder + L".hiddendir: hidden",
                          folder + L"Archive/up: another way to a folder read already",
                          folder + L"gone.mbox: a link that leads nowhere",
                          folder + L"gonedir: a link that leads nowhere",
                          folder + L"loop: a link that leads nowhere",
                          folder + L"notes.txt: not an mbox file (it does not begin with a \"From \" line)",
                          folder + L"pipe.mbox: not a regular file",
                      }));
}

// A folder of many files has them probed beside the scan: each is still taken or left out as
// alone, and the notes come in the order of the listing.
TEST(MBOXAssetStoreTest, AFolderOfManyFilesTakesEachAsAFolderOfFew) {
  TempFolder temp;
  const fs::path mail = temp.Path() / "Mail";
  fs::create_directories(mail);
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  std::map<std::wstring, std::vector<std::wstring>> expected = {{L"/", {}}};
  std::vector<std::wstring> expectedNotTaken;
  for (int each = 0; each < 90; ++each) {
    const std::string name = "F" + std::to_string(100 + each);
    switch (each % 5) {
      case 0:
      case 1:
        write(mail / (name + ".mbox"), Mailbox({name + "a", name + "b"}));
        expected[L"/" + UTF8ToWString(name)] = {UTF8ToWString(name) + L"a", UTF8ToWString(name) + L"b"};
        break;
      case 2:
        write(mail / (name + ".txt"), "not mail\n");
        expectedNotTaken.push_back(UTF8ToWString((mail / (name + ".txt")).string()) +
                                   L": not an mbox file (it does not begin with a \"From \" line)");
        break;
      case 3:
        write(mail / (name + ".dat"), "");
        expectedNotTaken.push_back(UTF8ToWString((mail / (name + ".dat")).string()) + L": an empty file");
        break;
      default:
        write(mail / name, "");
        expected[L"/" + UTF8ToWString(name)] = {};
        break;
    }
  }
  const auto store = OpenStore(mail.string(), kStoreMBOXFiles, nullptr);
  ASSERT_TRUE(store->IsOpen());
  std::map<std::wstring, std::vector<std::wstring>> found;
  for (const auto& [path, folder] : WalkStore(*store)) found[path] = folder.subjects;
  EXPECT_EQ(found, expected);
  std::vector<std::wstring> notTaken = store->GetEntriesNotTaken();
  std::sort(notTaken.begin(), notTaken.end());
  EXPECT_EQ(notTaken, expectedNotTaken);
}

TEST(MBOXAssetStoreTest, QuotedFromLinesReachTheMessageUnquoted) {
  TempFolder temp;
  temp.Write("q.mbox", "From x\nSubject: q\n\n>From the start\n>>From two\n");
  const auto store = OpenStore(temp.File("q.mbox"));
  auto iterator = store->RetrieveFolderByPath({L"q.mbox"})->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  ASSERT_TRUE(iterator->HasCurrent());
  const auto mail = boost::dynamic_pointer_cast<MBOXEmailAsset>(iterator->GetCurrent()->GetAsset());
  ASSERT_TRUE(mail && mail->Message());
  char* body = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_message_get_body(mail->Message())));
  EXPECT_STREQ(body, "From the start\n>From two\n");
  g_free(body);
}

TEST(MBOXAssetStoreTest, AnAssetKeepsItsMessageWhileTheWalkGoesOn) {
  TempFolder temp;
  temp.Write("k.mbox", Mailbox({"first", "second", "third"}));
  const auto store = OpenStore(temp.File("k.mbox"));
  auto iterator = store->RetrieveFolderByPath({L"k.mbox"})->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  const auto first = boost::dynamic_pointer_cast<MBOXEmailAsset>(iterator->GetCurrent()->GetAsset());
  iterator->Increment();
  const auto second = boost::dynamic_pointer_cast<MBOXEmailAsset>(iterator->GetCurrent()->GetAsset());
  iterator->Increment();
  ASSERT_TRUE(first && second && iterator->HasCurrent());
  for (const auto& [mail, subject] :
       {std::pair{first, std::string("first")}, std::pair{second, std::string("second")}}) {
    std::ostringstream entry;
    ASSERT_EQ(mail->WriteMBOXEntry(entry, nullptr, nullptr), kOperationSucceeded);
    EXPECT_EQ(entry.str().substr(entry.str().find('\n') + 1), Message(subject) + "\n\n") << subject;
    EXPECT_EQ(mail->GetSize(), Message(subject).size() + 1) << subject;
  }
}

// The descriptors the process holds open.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A walk reads its file through the one descriptor it opened, however many readers it lets read it,
// and reads a small file in one block, which finds its end too.
TEST(MBOXAssetStoreTest, AWalkReadsItsFileThroughOneDescriptor) {
  TempFolder temp;
  temp.Write("o.mbox", Mailbox({"only"}));
  const auto store = OpenStore(temp.File("o.mbox"));
  const auto begin = [&] {
    auto iterator = store->RetrieveFolderByPath({L"o.mbox"})->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
    EXPECT_TRUE(iterator->HasCurrent());
    return iterator;
  };
  // The first walk also reads what the parse loads once for the process.
  begin();
  const size_t before = OpenDescriptors();
  boost::shared_ptr<IAssetIterator> iterator;
  const uint64_t reads = ReadSystemCalls([&] { iterator = begin(); });
  EXPECT_EQ(before + 1, OpenDescriptors());
  EXPECT_EQ(1u, reads);
  const auto mail = boost::dynamic_pointer_cast<MBOXEmailAsset>(iterator->GetCurrent()->GetAsset());
  ASSERT_TRUE(mail && mail->Message());
  iterator->Increment();
  EXPECT_FALSE(iterator->HasCurrent());
  iterator.reset();
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(MBOXAssetStoreTest, ADeferredLoadParsesItsOwnMessageAfterTheWalkMovedOn) {
  // The second message is larger than a message held whole: it is read from the file.
  const std::string large = "large" + std::string(3000, 'x');
  TempFolder temp;
  temp.Write("d.mbox", Mailbox({"first", large, "third", "fourth"}));
  SetLargePartBytes(1024);
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
  const auto store = OpenStore(temp.File("d.mbox"));
  auto iterator = store->RetrieveFolderByPath({L"d.mbox"})->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  std::vector<DeferredLoad> loads;
  std::vector<std::wstring> locations;
  for (; iterator->HasCurrent(); iterator->Increment()) {
    locations.push_back(iterator->GetCurrent()->GetSourceLocation());
    loads.push_back(iterator->GetCurrentDeferred());
  }
  ASSERT_EQ(loads.size(), 4u);
  const std::vector<std::string> subjects{"first", large, "third", "fourth"};
  for (size_t i = 0; i < loads.size(); ++i) {
    ASSERT_TRUE(loads[i]) << i;
    const auto [result, log] = loads[i]();
    EXPECT_FALSE(log) << "cutting a message has nothing to log";
    EXPECT_EQ(result->GetStatus(), kOperationSucceeded);
    EXPECT_EQ(result->GetSourceLocation(), locations[i]);
    const auto mail = boost::dynamic_pointer_cast<MBOXEmailAsset>(result->GetAsset());
    ASSERT_TRUE(mail) << i;
    EXPECT_EQ(mail->GetSubject(), ZentrelStringUtilities::UTF8ToWString(subjects[i])) << i;
  }
  EXPECT_FALSE(iterator->GetCurrentDeferred()) << "no item, no load";
}

TEST(MBOXAssetStoreTest, SingleFileSource) {
  TempFolder temp;
  const std::string path = temp.Write("Inbox.mbox", Mailbox({"a", "b"}));
  const auto store = OpenStore(path);
  const auto content = WalkStore(*store);
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(store->GetRootFolder()->GetName(), L"Inbox.mbox");
  EXPECT_TRUE(content.at(L"/").subjects.empty());
  EXPECT_EQ(content.at(L"/Inbox.mbox").subjects, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(AllSubjects(content).size(), 2u);
}

// A file chosen on its own must pass the signature test of the folder scan: anything else fails
// the open, and the logger given to it says why.
TEST(MBOXAssetStoreTest, ASingleFileThatIsNoMailboxFailsWithTheReason) {
  TempFolder temp;
  temp.Write("README", "Not mail.\nJust text.\n");
  fs::create_directory(temp.Path() / "Folder.mbox");
  const struct {
    std::string path;
    std::wstring reason;
  } cases[] = {
      {temp.File("README"), ZentrelStringUtilities::UTF8ToWString(temp.File("README")) +
                                L" is not an mbox file: an mbox file begins with a line \"From \"."},
      {temp.File("missing.mbox"), L"Could not read " +
                                      ZentrelStringUtilities::UTF8ToWString(temp.File("missing.mbox")) +
                                      L": No such file or directory"},
  };
  const DiagnosticCapture quiet;
  for (const auto& c : cases) {
    auto store = boost::make_shared<MBOXAssetStore>(c.path, L"MBOX Files", "", kStoreMBOXFiles);
    const auto logger = boost::make_shared<RecordingLogger>();
    EXPECT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationFailed) << c.path;
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(logger->Messages(), std::vector<std::wstring>{c.reason}) << c.path;
  }
  // An empty file is an mbox file without messages.
  temp.Write("Empty", "");
  EXPECT_TRUE(AllSubjects(WalkStore(*OpenStore(temp.File("Empty")))).empty());
}

// Some editors put a UTF-8 byte order mark before the first envelope line: the file is an mbox
// file all the same, chosen on its own or found in a folder.
TEST(MBOXAssetStoreTest, AnMboxFileBehindAByteOrderMarkIsRead) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail");
  const std::string path = temp.Write("Mail/Marked", "\xEF\xBB\xBF" + Mailbox({"a", "b"}));
  EXPECT_EQ(AllSubjects(WalkStore(*OpenStore(path))), (std::multiset<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(WalkStore(*OpenStore(temp.File("Mail"))).at(L"/Marked").subjects, (std::vector<std::wstring>{L"a", L"b"}));
}

// An old mbox writer begins its file with an empty line: the file is an mbox file all the same,
// chosen on its own or found in a folder, whatever its line ends, also after a byte order mark and
// past the first bytes the probe reads. Text before the first envelope line is no mbox file.
TEST(MBOXAssetStoreTest, AnMboxFileThatBeginsWithBlankLinesIsRead) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail");
  const struct {
    const char* name;
    std::string start;
  } cases[] = {
      {"Empty", "\n"},
      {"Crlf", "\r\n\r\n"},
      {"Marked", "\xEF\xBB\xBF\n"},
      {"Long", std::string(600, '\n')},
  };
  for (const auto& c : cases) {
    const std::string path = temp.Write(std::string("Mail/") + c.name, c.start + Mailbox({"a", "b"}));
    EXPECT_EQ(AllSubjects(WalkStore(*OpenStore(path))), (std::multiset<std::wstring>{L"a", L"b"})) << c.name;
  }
  const auto folder = WalkStore(*OpenStore(temp.File("Mail")));
  for (const auto& c : cases) {
    EXPECT_EQ(folder.at(L"/" + UTF8ToWString(c.name)).subjects, (std::vector<std::wstring>{L"a", L"b"})) << c.name;
  }
  temp.Write("Text", "\nA note.\n" + Mailbox({"a"}));
  auto store = boost::make_shared<MBOXAssetStore>(temp.File("Text"), L"MBOX Files", "", kStoreMBOXFiles);
  const DiagnosticCapture quiet;
  EXPECT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationFailed);
}

// An entry whose status the system refuses (here a link to a name longer than it takes) is named
// for the user, and the rest of the tree loads.
TEST(MBOXAssetStoreTest, AnEntryThatCannotBeExaminedIsNamedAndTheRestLoads) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox", Mailbox({"a"}));
  fs::create_symlink(temp.Path() / std::string(300, 'x') / "box", temp.Path() / "Mail" / "Long");
  auto store = boost::make_shared<MBOXAssetStore>(temp.File("Mail"), L"MBOX Files", "", kStoreMBOXFiles);
  const auto logger = boost::make_shared<RecordingLogger>();
  const DiagnosticCapture quiet;
  ASSERT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationSucceeded);
  EXPECT_EQ(logger->Messages(),
            std::vector<std::wstring>{UTF8ToWString(temp.File("Mail/Long")) + L" is left out: path too long."});
  EXPECT_EQ(AllSubjects(WalkStore(*store)), std::multiset<std::wstring>{L"a"});
}

// What cannot be read is never left out silently: an unreadable mailbox stays in the tree and
// fails its walk with the reason; a folder that cannot be listed is logged. The chosen folder
// itself must be listable.
TEST(MBOXAssetStoreTest, UnreadableMailboxesAndFoldersAreLogged) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  TempFolder temp;
  fs::create_directories(temp.Path() / "Mail" / "Closed");
  temp.Write("Mail/Inbox.mbox", Mailbox({"a"}));
  temp.Write("Mail/Locked.mbox", Mailbox({"b"}));
  fs::permissions(temp.Path() / "Mail" / "Locked.mbox", fs::perms::none);
  fs::permissions(temp.Path() / "Mail" / "Closed", fs::perms::none);
  const DiagnosticCapture quiet;
  auto store = boost::make_shared<MBOXAssetStore>(temp.File("Mail"), L"MBOX Files", "", kStoreMBOXFiles);
  const auto logger = boost::make_shared<RecordingLogger>();
  ASSERT_EQ(store->Open({}, nullptr, nullptr, logger, false, 0, nullptr, nullptr), kOperationSucceeded);
  const std::wstring locked = ZentrelStringUtilities::UTF8ToWString(temp.File("Mail/Locked.mbox"));
  EXPECT_EQ(logger->Messages(),
            (std::vector<std::wstring>{L"Could not read " + locked + L": Permission denied",
                                       L"Could not list the folder " +
                                           ZentrelStringUtilities::UTF8ToWString(temp.File("Mail/Closed")) +
                                           L": Permission denied"}));
  boost::shared_ptr<IAssetFolder> lockedFolder;
  for (const auto& folder : store->GetRootFolder()->GetSubFolders()) {
    if (folder->GetName() == L"Locked") lockedFolder = folder;
  }
  ASSERT_TRUE(lockedFolder);
  const auto walkLog = boost::make_shared<RecordingLogger>();
  const auto iterator = lockedFolder->GetAssetIterator(kIterateAll, nullptr, nullptr, walkLog);
  EXPECT_EQ(iterator->Begin(), kOperationFailed);
  EXPECT_FALSE(iterator->HasCurrent());
  ASSERT_EQ(walkLog->Lines().size(), 1u);
  EXPECT_EQ(walkLog->Lines()[0].message, L"[Error] Could not read the mbox file " + locked + L": Permission denied");
  EXPECT_TRUE(walkLog->Lines()[0].toMemory && walkLog->Lines()[0].toFile);

  auto closed = boost::make_shared<MBOXAssetStore>(temp.File("Mail/Closed"), L"MBOX Files", "", kStoreMBOXFiles);
  EXPECT_EQ(closed->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationFailed);
  fs::permissions(temp.Path() / "Mail" / "Locked.mbox", fs::perms::owner_all);
  fs::permissions(temp.Path() / "Mail" / "Closed", fs::perms::owner_all);
}

TEST(MBOXAssetStoreTest, OpenOnAnOpenStoreScansNothingAndCancelAborts) {
  TempFolder temp;
  temp.Write("a.mbox", Mailbox({"a"}));
  auto progress = boost::make_shared<RecordingProgress>();
  const auto store = OpenStore(temp.Path().string(), kStoreMBOXFiles, progress);
  const size_t posted = progress->messages.size();
  EXPECT_EQ(store->Open({}, progress, progress, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  EXPECT_EQ(progress->messages.size(), posted);

  auto cancelled = boost::make_shared<RecordingProgress>();
  cancelled->Cancel();
  auto other = boost::make_shared<MBOXAssetStore>(temp.Path().string(), L"", "", kStoreMBOXFiles);
  EXPECT_EQ(other->GetDisplayName(), L"MBOX Store");
  EXPECT_EQ(other->Open({}, cancelled, cancelled, nullptr, false, 0, nullptr, nullptr), kOperationAborted);
  EXPECT_FALSE(other->IsOpen());
}

TEST(MBOXAssetStoreTest, ArchivePackagesAndDefaultFolder) {
  TempFolder temp;
  const fs::path archive = temp.Path() / "Archive";
  fs::create_directories(archive / "Sent.mbox");
  fs::create_directories(archive / "Folder");
  std::ofstream(archive / "Sent.mbox" / "mbox", std::ios::binary) << Mailbox({"s1"});
  const auto store = OpenStore(archive.string(), kStoreAppleMailArchive);
  EXPECT_EQ(boost::make_shared<MBOXAssetStore>(archive.string(), L"", "", 1)->GetDisplayName(),
            L"Apple Mail Mailbox Archive");
  const auto content = WalkStore(*store);
  EXPECT_EQ(content.at(L"/Sent").subjects, std::vector<std::wstring>{L"s1"});
  EXPECT_TRUE(content.count(L"/Folder"));

  boost::shared_ptr<IAssetFolderMutable> out;
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetContact, true, nullptr, nullptr, out), kOperationFailed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->GetName(), L"Mails");
  EXPECT_EQ(out->GetSourcePath(), (archive / "Mails.mbox").string());
  boost::shared_ptr<IAssetFolderMutable> again;
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, again), kOperationSucceeded);
  EXPECT_EQ(again, out);

  const auto plain = OpenStore(temp.Path().string());
  boost::shared_ptr<IAssetFolderMutable> root;
  EXPECT_EQ(plain->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, root), kOperationSucceeded);
  EXPECT_EQ(root, plain->GetRootFolderMutable());
  EXPECT_FALSE(plain->SupportsFolderType(kFolderMail));
}

TEST(MBOXAssetFolderTest, CreateSubFolderAndImport) {
  TempFolder temp;
  temp.Write("Inbox.mbox", Mailbox({"first"}));
  const auto store = OpenStore(temp.Path().string());
  const auto inbox = store->RetrieveFolderMutableByPath({L"Inbox"});
  ASSERT_TRUE(inbox);
  boost::shared_ptr<IAssetFolderMutable> child;
  EXPECT_EQ(inbox->CreateSubFolder(L"a/b", kFolderMail, "", nullptr, nullptr, child), kOperationSucceeded);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->GetName(), L"a_b");
  EXPECT_EQ(child->GetSourcePath(), temp.File("Inbox/a_b.mbox"));
  EXPECT_TRUE(fs::is_regular_file(temp.File("Inbox/a_b.mbox")));
  boost::shared_ptr<IAssetFolderMutable> same;
  EXPECT_EQ(inbox->CreateSubFolder(L"A_B", kFolderMail, "", nullptr, nullptr, same), kOperationSucceeded);
  EXPECT_EQ(same, child);

  auto asset = boost::make_shared<MBOXEmailAsset>(std::vector<unsigned char>{});
  std::string text = Message("imported");
  auto imported = boost::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(text.begin(), text.end()));
  EXPECT_EQ(child->ImportAsset(imported, nullptr, nullptr, nullptr, "").code, kImportWritten);
  child->EndImport(nullptr, nullptr, nullptr, nullptr);
  auto iterator = child->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  iterator->Begin();
  ASSERT_TRUE(iterator->HasCurrent());
  EXPECT_EQ(boost::dynamic_pointer_cast<IEmailAsset>(iterator->GetCurrent()->GetAsset())->GetSubject(), L"imported");

  auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(child->ImportAsset(boost::make_shared<testing::ContactItem>(), nullptr, nullptr, logger, "").code,
            kImportNotAccepted);
  EXPECT_EQ(logger->Messages(),
            std::vector<std::wstring>{L"[Error] Can not copy following item as it is not an email:\nCard"});
  EXPECT_THROW(boost::dynamic_pointer_cast<MBOXAssetFolder>(child)->MapFileName(asset), std::runtime_error);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
