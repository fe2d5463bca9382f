// Every hand-written message, and one nested 500 messages deep, converted into one store made from
// the empty template and committed; then the file is read by two independent PST readers run as
// black boxes, when they are installed: readpst (pst-utils) and pffexport (pff-tools). Each must
// find every message with its subject, sender, recipients, dates and bodies, and write out every
// attachment byte for byte as the message carried it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/BodyAndAttachments.h"
#include "engine/mime/GMimeToPSTMessageConverter.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using Bytes = std::vector<unsigned char>;

// The order matters: each entry becomes one row of the contents table, and the reader test
// compares row n with entry n. The 20 names here fill rows 0 to 19, and the nested message
// converted after them takes row 20. A new entry whose attachments are to be checked must also be
// named in ExpectedAttachments, and the count there raised.
const char* const kCorpus[] = {
    "plain-lf.eml",  "plain-crlf.eml",      "alternative.eml",   "related-cid.eml",   "latin1-base64.eml",
    "latin1-qp.eml", "encoded-subject.eml", "received-only.eml", "delivery-date.eml", "address-groups.eml",
    "cjk-names.eml", "enriched.eml",        "rtf-body.eml",      "pgp-encrypted.eml", "undeclared-1252.eml",
    "forwarded.eml", "signed.eml",          "opaque-smime.eml",  "nested-three.eml",  "attachment-names.eml",
};

// readpst is always run as one process ("-j 0"): its default forks a job per message, and those
// jobs lose output (whole message files, or their ends) when other readpst processes run at the
// same time, as they do when the tests run in parallel.
using external_tool::OnPath;

// The contents of every regular file under `root`, by path.
std::vector<std::pair<std::filesystem::path, std::string>> ReadTree(const std::filesystem::path& root) {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // The iterator throws when `root` does not exist, so the tool must have made its output first.
  // The order of the entries is unspecified, which is why the tests search the result and never
  // index it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path(), TempFolder::ReadFile(entry.path().string()));
  }
  return files;
}

// Building the store is done once for the suite, and its tests only read it. They therefore share
// the folder and the path through static members, and can run in any order.
class ConvertedCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    path_ = folder_->File("corpus.pst");
    PSTAssetStore::CreateFromTemplate(path_);
    auto db = pstcore::open_database(std::wstring(path_.begin(), path_.end()), false);
    pstcore::pst store(db);
    // The messages go into the first folder below the root. The reader test looks in that same
    // first folder, so the two choices must stay alike.
    const auto target = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
    DiagnosticCapture quiet;
    auto convert = [&](GMimeMessage* message) {
      const auto m = pstcore::CreatePSTMessage(target, L"IPM.Note");
      GMimeToPSTMessageConverter converter(store);
      // A failed assertion returns from the lambda only: the failure is recorded, the other
      // messages are still converted and the store is still committed.
      ASSERT_EQ(converter.Convert(message, m), 0);
      pstcore::WriteEmbeddedMessageObjects(*m);
    };
    // The handle is a temporary that lives until the whole call has ended, so the raw pointer
    // taken from it stays valid during the conversion.
    for (const char* name : kCorpus) convert(testing::LoadTestMessage(name).get());
    // Converted last, so that the rows before it keep the positions of their names in kCorpus.
    convert(testing::ParseMessage(testing::NestedMessages(500)).get());
    // The table is saved once, when it has the rows of all messages, and before the commit that
    // ends the writing of the file.
    pstcore::ContentsTableLazy(*target)->save();
    db->commit(true);
  }
  static void TearDownTestSuite() {
    delete folder_;
    // With --gtest_repeat the suite is set up again and assigns a new folder; until then the
    // pointer must not keep the deleted one.
    folder_ = nullptr;
  }

  // Runs the program with the store's path appended to its arguments; fails the test on a
  // non-zero exit.
  static bool Run(const std::string& program, std::vector<std::string> arguments) {
    // The list was taken by value, so the caller's arguments stay as they were. The path comes
    // last, after the options and their values.
    arguments.push_back(path_);
    std::string output;
    const int status = external_tool::Run(program, arguments, output);
    // An ASSERT macro cannot be used in a function that returns a value. The failure is recorded
    // here with the full command line and the output, and the returned bool lets the caller stop.
    EXPECT_EQ(status, 0) << external_tool::CommandLine(program, arguments) << "\n" << output;
    return status == 0;
  }

  // Every attachment the corpus gives as bytes, with the name it is stored under.
  static std::vector<std::pair<std::string, Bytes>> ExpectedAttachments() {
    std::vector<std::pair<std::string, Bytes>> expected;
    // The expected bytes come from parsing the source messages again, not from the store, so a
    // loss during the conversion or the writing shows up as a difference.
    for (const char* name :
         {"related-cid.eml", "attachment-names.eml", "forwarded.eml", "signed.eml", "opaque-smime.eml"}) {
      GObjectHandle<GMimeMessage> message = testing::LoadTestMessage(name);
      std::vector<AttachmentContent> contents;
      std::wstring contentType;
      // The kind of message decides what is stored: a signed message gives one attachment holding
      // the whole entity, an opaque S/MIME message gives one too, and any other gives one for each
      // inline and attachment part of its layout.
      if (ClassifyMessage(message.get()) == kSignedMessage) {
        contents.push_back(DescribeWholeEntityAttachment(message.get()));
      } else if (ClassifyMessage(message.get()) == kOpaqueSMimeMessage) {
        contents.push_back(DescribeOpaqueSMimeAttachment(message.get(), contentType));
      } else {
        const MessageLayout layout = LayOutMessage(message.get());
        const ContentIdReferences none("");
        for (const auto& part : layout.inlineParts) contents.push_back(DescribePartAttachment(part.get(), L"", none));
        for (const auto& part : layout.attachmentParts) {
          contents.push_back(DescribePartAttachment(part.get(), L"", none));
        }
      }
      for (const AttachmentContent& content : contents) {
        // The checks look for bytes under a name, so an attachment without one has nothing to be
        // matched by and is left out.
        if (!content.fileName.empty()) {
          expected.emplace_back(ZentrelStringUtilities::WStringToUTF8(content.fileName), content.data);
        }
      }
    }
    // The tests loop over this list, so a list that came out short would make them pass while
    // checking less. The fixed count catches that, and must be changed along with the files named
    // above.
    EXPECT_EQ(expected.size(), 9u);
    return expected;
  }

  // A plain pointer, so that the folder is made and deleted by the suite's set-up and tear-down
  // and not during static initialization and exit.
  static TempFolder* folder_;
  static std::string path_;
};

TempFolder* ConvertedCorpus::folder_ = nullptr;
std::string ConvertedCorpus::path_;

// The file whose name ends in `name` and whose bytes are `bytes`: found or not.
bool HasFile(const std::vector<std::pair<std::filesystem::path, std::string>>& files, const std::string& name,
             const Bytes& bytes) {
  // Name and bytes must match in the same file. A file with the right name and other bytes does
  // not end the search, since several attachments may share a name.
  for (const auto& [path, content] : files) {
    const std::string file = path.filename().string();
    // Only the end of the name is compared, because the tools may put text ahead of it: for
    // "note.txt", the file "12-note.txt" has 11 characters and is compared from position 3. The
    // length is checked first, as the unsigned subtraction would wrap for a shorter file name.
    if (file.size() >= name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0 &&
        content == std::string(bytes.begin(), bytes.end())) {
      return true;
    }
  }
  return false;
}

// The search is by bytes and may span line ends, so a text can pin down several neighbouring
// lines. It tells that some file holds the text, not which one.
bool AnyHolds(const std::vector<std::pair<std::filesystem::path, std::string>>& files, const std::string& text) {
  for (const auto& file : files) {
    if (file.second.find(text) != std::string::npos) return true;
  }
  return false;
}

// Every attachment by value of the message and of the messages attached to it, at any depth, by
// file name.
void CollectAttachments(const boost::shared_ptr<pstcore::message>& m, std::vector<std::pair<std::string, Bytes>>& out) {
  if (!m->get_property_bag().prop_exists(pstcore::tag_has_attachments)) return;
  for (auto it = m->attachment_begin(); !(it == m->attachment_end()); ++it) {
    pstcore::attachment a = *it;
    pstcore::property_bag& bag = a.get_property_bag();
    if (bag.get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
      // The embedded message adds no entry of its own; only the attachments by value found inside
      // it reach `out`.
      CollectAttachments(a.open_as_message(), out);
      continue;
    }
    // A missing name or missing data is kept as an empty value. Such an entry cannot satisfy an
    // expected attachment by accident, because each expected one has a name.
    const std::wstring name = bag.prop_exists(pstcore::tag_attach_filename)
                                  ? pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_attach_filename)
                                  : std::wstring();
    const Bytes data = bag.prop_exists(pstcore::tag_attach_data_binary)
                           ? bag.get_value_variable(pstcore::tag_attach_data_binary)
                           : Bytes{};
    out.emplace_back(ZentrelStringUtilities::WStringToUTF8(name), data);
  }
}

TEST_F(ConvertedCorpus, OurReaderFindsEveryMessageInOrderWithItsAttachments) {
  auto db = pstcore::open_database(std::wstring(path_.begin(), path_.end()), true);
  pstcore::pst store(db);
  const auto folder = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
  pstcore::table& contents = pstcore::ContentsTableLazy(*folder);
  // 20 corpus messages and the nested one make 21 rows. The test stops here on another count,
  // since the rows could then no longer be paired with the names.
  ASSERT_EQ(contents->size(), std::size(kCorpus) + 1);
  std::vector<std::pair<std::string, Bytes>> stored;
  for (uint64_t row = 0; row < contents->size(); ++row) {
    const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), folder);
    // The last row is the nested message, which has no file to compare its subject with; its
    // attachments are still collected below.
    if (row < std::size(kCorpus)) {
      GObjectHandle<GMimeMessage> source = testing::LoadTestMessage(kCorpus[row]);
      // GMime gives a null pointer for a message without a subject, and this is compared as an
      // empty one.
      const char* subject = g_mime_message_get_subject(source.get());
      EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(m->get_property_bag(), kTagSubject),
                ZentrelStringUtilities::UTF8ToWString(subject == nullptr ? "" : subject))
          << kCorpus[row];
    }
    CollectAttachments(m, stored);
  }
  // The check runs one way: each expected pair of name and bytes must be stored, while further
  // stored attachments are allowed.
  for (const auto& expected : ExpectedAttachments()) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), expected), stored.end()) << expected.first;
  }
}

TEST_F(ConvertedCorpus, ReadpstFindsEveryMessageBodyAndAttachment) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  const std::filesystem::path out = folder_->Path() / "readpst";
  // readpst writes into a directory that already exists, whereas pffexport makes its own.
  std::filesystem::create_directories(out);
  // With -S each message gets a file of its own and attachments are saved beside it, their names
  // prefixed, which HasFile allows for. Run has already recorded a failure, so returning is
  // enough.
  if (!Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string()})) return;
  const auto files = ReadTree(out);

  for (const char* subject :
       {"Subject: Plain text with LF line ends", "Subject: Plain text with CRLF line ends",
        "Subject: Related parts with a picture", "Subject: A signed message", "Subject: An encrypted message",
        "Subject: Level one", "Subject: Level two", "Subject: Level three"}) {
    EXPECT_TRUE(AnyHolds(files, subject)) << subject;
  }
  for (const char* text :
       {"From: Ann Example <ann@example.com>", "To: Bob Builder <bob@example.org>, carol@example.net",
        "Date: Mon, 12 Sep 2022 15:04:05 +0200", "this message has LF line ends.", "Line two, with caf\xC3\xA9.",
        "Plain version.", "<p>Our logo:</p>", "Outer text.", "The forwarded text.", "Innermost text with caf",
        "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\nContent-Disposition: "
        "attachment; \n        filename*=utf-8''message.eml;"}) {
    EXPECT_TRUE(AnyHolds(files, text)) << text;
  }
  for (const auto& [name, bytes] : ExpectedAttachments()) {
    EXPECT_TRUE(HasFile(files, name, bytes)) << name << ", " << bytes.size() << " bytes";
  }
  // The outermost message is level 1 and is not embedded in another, so a limit of n embedded
  // levels gives n + 1 readable ones. The line end in the text keeps "Level 3" from being found in
  // "Level 33".
  for (int level = 1; level <= GMimeToPSTMessageConverter::kMaxEmbeddedDepth + 1; ++level) {
    const std::string subject = "Subject: Level " + std::to_string(level) + "\n";
    EXPECT_TRUE(AnyHolds(files, subject)) << subject;
  }
}

// The deeply nested message in a file of its own, where it is the only message readpst walks.
TEST(ConvertedNesting, ReadpstFollowsTheNestingDownToTheMessageFile) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  TempFolder folder;
  const std::string path = folder.File("nested.pst");
  PSTAssetStore::CreateFromTemplate(path);
  {
    // The block ends the life of the database and the store before readpst opens the same file.
    auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
    pstcore::pst store(db);
    const auto target = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
    const auto m = pstcore::CreatePSTMessage(target, L"IPM.Note");
    GMimeToPSTMessageConverter converter(store);
    ASSERT_EQ(converter.Convert(testing::ParseMessage(testing::NestedMessages(500)).get(), m), 0);
    pstcore::WriteEmbeddedMessageObjects(*m);
    pstcore::ContentsTableLazy(*target)->save();
    db->commit(true);
  }
  const std::filesystem::path out = folder.Path() / "readpst";
  std::filesystem::create_directories(out);
  std::string output;
  ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string(), path}, output), 0)
      << output;
  const auto files = ReadTree(out);
  for (int level = 1; level <= GMimeToPSTMessageConverter::kMaxEmbeddedDepth + 1; ++level) {
    const std::string subject = "Subject: Level " + std::to_string(level) + "\n";
    EXPECT_TRUE(AnyHolds(files, subject)) << subject;
  }
  // The levels found above show that the output was read at all; without them this check would
  // also pass on an empty tree. The number 34 is written out, so it must follow a change of
  // kMaxEmbeddedDepth.
  EXPECT_FALSE(AnyHolds(files, "Subject: Level 34\n")) << "level 34 is inside the message file, in base64";
  // Where the embedding stops, the rest of the nesting must still be there, as an attached message
  // file.
  EXPECT_TRUE(AnyHolds(files,
                       "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\nContent-Disposition: "
                       "attachment; \n        filename*=utf-8''message.eml;"));
}

TEST_F(ConvertedCorpus, PffexportFindsRecipientsTimesAndAttachments) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const std::string target = folder_->File("pff");
  if (!Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target})) return;
  // pffexport adds ".export" to the target name it is given.
  const auto files = ReadTree(target + ".export");

  // The texts copy the tool's layout, tabs included, and non-ASCII names are spelled as UTF-8
  // bytes. Times are expected in UTC: a message sent at 15:04:05 +0200 must appear as 13:04:05.
  for (const char* text : {
           "Subject:\t\t\t\tPlain text with LF line ends\n",
           "Client submit time:\t\t\tSep 12, 2022 13:04:05.000000000 UTC\n",
           "Delivery time:\t\t\t\tSep 12, 2022 13:05:10.000000000 UTC\n",
           "Flags:\t\t\t\t\t0x00000001 (Read)\n",
           "Sender name:\t\t\t\tAssistant of Erin\n",
           "Sent representing email address:\terin@example.com\n",
           "Display name:\t\tDan, the Reviewer\nEmail address:\t\tdan@example.com\nAddress type:\t\tSMTP\n"
           "Recipient type:\t\tCC\n",
           "Display name:\t\tTess\nEmail address:\t\ttess@example.com\n",
           "Display name:\t\t\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E\n",
           "Sent representing name:\t\t\t\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E\n",
           "Subject:\t\t\t\tUmlauts \xC3\xA4\xC3\xB6\xC3\xBC and caf\xC3\xA9\n",
           "Subject:\t\t\t\tLevel 33\n",
           "Subject:\t\t\t\tLevel three\n",
           "Innermost text with caf\xC3\xA9.",
           "<p>Second <b>level</b> with <img src=\"cid:pic.2@example.com\"></p>",
       }) {
    EXPECT_TRUE(AnyHolds(files, text)) << text;
  }
  for (const auto& [name, bytes] : ExpectedAttachments()) {
    EXPECT_TRUE(HasFile(files, name, bytes)) << name << ", " << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
