// The corpus of hand-written messages exported as the application exports a folder of .eml files
// (EML store, export driver, PST output), and read back field by field: by our reader against
// what each message says, and, when they are installed, by readpst and pffexport run as black
// boxes. The fidelity-*.eml messages are the shapes real mail carries that were once read wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/MessageParts.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/ParseRepairs.h"
#include "engine/mime/testing/DatesOfYears.h"
#include "engine/mime/testing/LocalZone.h"
#include "engine/mime/testing/TestMessages.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

// The defaulted comparison covers name and bytes, so one EXPECT_EQ on a vector of these checks the
// number of attachments, their order, their names and their content at once.
struct Attachment {
  std::string name;
  Bytes data;
  bool operator==(const Attachment&) const = default;
};

// The type is the number in the recipient table, 1 for To and 2 for Cc. A missing name or address
// is held as an empty string, so the tests write L"" for a recipient that has no address.
struct Recipient {
  std::wstring name;
  std::wstring address;
  uint32_t type;
  bool operator==(const Recipient&) const = default;
};

// What a reader tells of an attachment beside its bytes.
struct AttachmentDetails {
  std::string name;
  std::wstring contentId;
  bool hidden;
  // Zero also when the property is absent; the tests do not tell the two apart.
  uint32_t flags;
  bool operator==(const AttachmentDetails&) const = default;
};

// An attachment that holds a message: the names it is listed by, and what the message says.
struct AttachedMessage {
  std::wstring fileName;
  std::wstring longFileName;
  std::wstring displayName;
  std::wstring mimeTag;
  std::wstring subject;
  std::wstring body;
  bool operator==(const AttachedMessage&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. The fields are wide strings and are turned to UTF-8 to be readable in a failure
// message.
void PrintTo(const AttachedMessage& a, std::ostream* os) {
  *os << "{" << WStringToUTF8(a.fileName) << ", " << WStringToUTF8(a.longFileName) << ", "
      << WStringToUTF8(a.displayName) << ", " << WStringToUTF8(a.mimeTag) << ", " << WStringToUTF8(a.subject) << ", "
      << WStringToUTF8(a.body) << "}";
}

// Shows the size in place of the bytes, which keeps a failure on a large attachment short. Two
// attachments of the same name and size but different content therefore print alike.
void PrintTo(const Attachment& a, std::ostream* os) { *os << "{" << a.name << ", " << a.data.size() << " bytes}"; }

void PrintTo(const AttachmentDetails& d, std::ostream* os) {
  *os << "{" << d.name << ", content id \"" << WStringToUTF8(d.contentId) << "\", hidden " << d.hidden << ", flags "
      << d.flags << "}";
}

// One message as our reader finds it in the output file.
struct StoredMessage {
  // The optional fields tell an absent property from an empty one: EXPECT_FALSE on one of them
  // passes when the property is not in the file, and an empty optional compares unequal to any
  // plain value, L"" included.
  std::optional<std::wstring> subject;
  std::optional<std::wstring> messageClass;
  std::optional<std::wstring> senderName;
  std::optional<std::wstring> senderAddress;
  // PidTagSenderName, PidTagImportance, PidTagReadReceiptRequested.
  std::optional<std::wstring> sender;
  std::optional<uint32_t> importance;
  bool readReceipt = false;
  std::optional<int64_t> sent;
  std::optional<std::wstring> body;
  // Here and in the transport headers an absent property and an empty one look the same, as both
  // give an empty string.
  std::string html;
  std::wstring transportHeaders;
  std::vector<Recipient> recipients;
  std::vector<Attachment> attachments;     // by value, top level, in order
  std::vector<AttachmentDetails> details;  // of the same attachments
  // Kept apart from the attachments by value, so the order between an attached message and a file
  // beside it is not recorded.
  std::vector<AttachedMessage> attachedMessages;
};

// Asks for the property before reading it, so absence comes back as a value of its own. Callers
// that do not care for the difference add value_or(L"").
std::optional<std::wstring> TextOf(pstcore::property_bag& bag, pstcore::prop_tag tag) {
  if (!bag.prop_exists(tag)) return std::nullopt;
  return pstcore::const_property_object::read_prop_wstring(bag, tag);
}

// Copies what the tests compare out of the open message: first the properties of the message
// itself, then the rows of its recipient table, then its attachments, split into those by value
// and those that hold a message. The result holds no reference to the PST, so it can outlive the
// open file.
StoredMessage ReadStored(pstcore::message& m) {
  StoredMessage stored;
  pstcore::property_bag& bag = m.get_property_bag();
  stored.subject = TextOf(bag, kTagSubject);
  stored.messageClass = TextOf(bag, kTagMessageClass);
  stored.senderName = TextOf(bag, kTagSentRepresentingName);
  stored.senderAddress = TextOf(bag, kTagSentRepresentingEmailAddress);
  stored.sender = TextOf(bag, kTagSenderName);
  if (bag.prop_exists(kTagImportance)) stored.importance = bag.get_value_4(kTagImportance);
  // An absent property and a stored zero both read as "no receipt asked for".
  stored.readReceipt = bag.prop_exists(kTagReadReceiptRequested) && bag.get_value_1(kTagReadReceiptRequested) != 0;
  if (bag.prop_exists(kTagClientSubmitTime)) {
    // Held as seconds since 1970 in UTC, which lets the tests compare it with literal numbers and
    // with g_date_time_to_unix.
    stored.sent = pstcore::const_property_object::read_prop_time_t(bag, kTagClientSubmitTime);
  }
  stored.body = TextOf(bag, kTagBody);
  if (bag.prop_exists(kTagHtml)) {
    // The HTML is a binary property: its bytes are taken over one for one without any charset
    // conversion, so the tests compare them with UTF-8 literals.
    const Bytes html = bag.get_value_variable(kTagHtml);
    stored.html.assign(html.begin(), html.end());
  }
  stored.transportHeaders = TextOf(bag, kTagTransportMessageHeaders).value_or(L"");
  pstcore::table& recipients = m.get_recipient_table();
  // Rows are read in table order, and the tests compare the resulting vector as a whole, so the
  // order in which To and Cc were written is part of what they check.
  for (uint64_t row = 0; row < recipients->size(); ++row) {
    const auto text = [&](pstcore::prop_tag tag) {
      // A recipient without an address has no cell for it.
      if (!recipients->prop_exists(row, tag)) return std::wstring();
      // A text cell is read as raw bytes in UTF-16LE; without the conversion each character would
      // come out as two bytes.
      const Bytes bytes = recipients->read_cell(row, tag);
      return ZentrelStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size());
    };
    stored.recipients.push_back({text(kTagDisplayName), text(kTagEmailAddress),
                                 static_cast<uint32_t>(recipients->get_cell_value(row, kTagRecipientType))});
  }
  // The attachments are read when the message's own flag says there are some. A message whose flag
  // was not set thus reads as having none, and a test that expects its attachments fails.
  if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
    for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
      pstcore::attachment a = *it;
      pstcore::property_bag& attached = a.get_property_bag();
      // The method decides which list an attachment goes to, and has to be looked at first: an
      // embedded message is opened as a message and not read as bytes.
      if (attached.get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
        // One level is read: the subject and body of the inner message are taken, its own
        // recipients and attachments are not.
        const boost::shared_ptr<pstcore::message> inner = a.open_as_message();
        pstcore::property_bag& innerBag = inner->get_property_bag();
        stored.attachedMessages.push_back({TextOf(attached, pstcore::tag_attach_filename).value_or(L""),
                                           TextOf(attached, pstcore::tag_attach_long_filename).value_or(L""),
                                           TextOf(attached, pstcore::tag_display_name).value_or(L""),
                                           TextOf(attached, pstcore::tag_attach_mime_tag).value_or(L""),
                                           TextOf(innerBag, kTagSubject).value_or(L""),
                                           TextOf(innerBag, kTagBody).value_or(L"")});
        continue;
      }
      // An attachment stored by any other method goes into no list, so it shows up in a test as a
      // missing entry.
      if (attached.get_value_4(pstcore::tag_attach_method) != pstcore::attach_by_value) continue;
      EXPECT_TRUE(attached.prop_exists(pstcore::tag_attach_data_binary)) << "every attachment keeps its data";
      const std::string name = WStringToUTF8(TextOf(attached, pstcore::tag_attach_long_filename).value_or(L""));
      // When the data property is missing, the expectation above has already failed the test; the
      // empty bytes stored here let the reading go on to the remaining attachments. An attachment
      // whose data is present but empty gives the same empty bytes without a failure.
      stored.attachments.push_back({name, attached.prop_exists(pstcore::tag_attach_data_binary)
                                              ? attached.get_value_variable(pstcore::tag_attach_data_binary)
                                              : Bytes{}});
      // Added in the same step as the attachment itself, so the two vectors have the same length
      // and the same index means the same attachment.
      stored.details.push_back(
          {name, TextOf(attached, pstcore::tag_attach_content_id).value_or(L""),
           attached.prop_exists(pstcore::tag_attachment_hidden) && attached.get_value_1(pstcore::tag_attachment_hidden),
           attached.prop_exists(pstcore::tag_attach_flags) ? attached.get_value_4(pstcore::tag_attach_flags) : 0u});
    }
  }
  return stored;
}

using external_tool::OnPath;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The attachment of fidelity-base64-unpadded.eml, whose base64 lacks its "=" padding.
const Bytes& UnpaddedAttachment() {
  // These bytes have to equal what the base64 text in the message file decodes to, down to the
  // final LF, so a change to one of the two needs the same change in the other. The static is
  // built on first use and the reference stays valid for the whole run.
  static const Bytes bytes = BytesOf("%PDF-1.4\n% a stand-in document kept to its last byte\n%%EOF\n");
  return bytes;
}

// The attachment of fidelity-uuencode-stripped.eml: three lines of 45 bytes, each ending in three
// zero bytes (blanks in uuencode, stripped in transit), and a short last line.
const Bytes& UuencodedAttachment() {
  static const Bytes bytes = [] {
    Bytes data;
    for (int line = 0; line < 3; ++line) {
      for (int k = 0; k < 42; ++k) data.push_back(static_cast<uint8_t>((line * 45 + k * 7 + 1) % 251 + 1));
      // Uuencode writes three bytes as four characters, and 45 bytes fill fifteen such groups.
      // Bytes 42 to 44 are the last group, so zeros there become the blanks at the very end of the
      // encoded line.
      data.insert(data.end(), 3, 0);
    }
    // Six bytes, which brings the whole attachment to 3 * 45 + 6 = 141.
    const std::string tail = "PK end";
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
  }();
  return bytes;
}

// The bytes of the first file below `root` whose name ends in `name`; empty when there is none.
std::optional<Bytes> FileNamed(const fs::path& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The end of the name is compared because the tools put a number before it, as in
    // "1_posted-notes.txt". The order of the walk is not specified, so `name` should fit one file:
    // "notes.txt" would also fit "posted-notes.txt".
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(name)) {
      return BytesOf(TempFolder::ReadFile(entry.path().string()));
    }
  }
  // No file is a different result from a file without bytes: compared with expected bytes, an
  // empty optional is unequal even to an empty vector.
  return std::nullopt;
}

// Joins the files in the unspecified order of the walk, so a search in the result can show that a
// text was written but not in which file, nor which of two files came first. The LF after each
// file keeps the end of one and the start of the next from forming one line.
std::string ReadAll(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all += TempFolder::ReadFile(entry.path().string()) + "\n";
  }
  return all;
}

// A source exported as the application exports it (export driver, PST output), and the messages
// of the output file as our reader finds them, by subject.
struct ExportedSource {
  // Everything of one export lives below this folder: the sources, the folder chosen for the
  // output, and what readpst and pffexport write. Two exports therefore do not see each other's
  // files.
  TempFolder folder;
  PSTExportResult result;
  std::string pstPath;
  // A multimap, so that two messages of one subject are both kept and the count of messages stays
  // true. A message without a subject is filed under the empty string.
  std::multimap<std::wstring, StoredMessage> messages;

  // Gives a reference in all cases. When the subject is missing the test is marked failed and an
  // empty message is returned, so the expectations that follow fail one by one and nothing is
  // dereferenced that is not there. When several messages share the subject, the count fails and
  // one of them is returned.
  const StoredMessage& Stored(const std::wstring& subject) const {
    EXPECT_EQ(messages.count(subject), 1u) << WStringToUTF8(subject);
    static const StoredMessage none;
    const auto found = messages.find(subject);
    return found == messages.end() ? none : found->second;
  }

  // The folder readpst (-j 0) wrote the output file into, every item as a file of its own; empty
  // when readpst is not installed.
  std::optional<fs::path> Readpst() {
    if (!OnPath("readpst")) return std::nullopt;
    const fs::path out = folder.Path() / "readpst";
    // The folder also serves as the mark that readpst has run: the first caller runs it, later
    // callers read the same output. It is made before the run, so a failing run is reported once
    // and later calls work with whatever it left.
    if (!fs::exists(out)) {
      fs::create_directories(out);
      std::string output;
      EXPECT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string(), pstPath}, output), 0)
          << output;
    }
    return out;
  }

  // The file readpst wrote for the message of `subject`: its headers and bodies, without its
  // attachments (files of their own, "<number>-<name>"); empty when there is none.
  std::string ReadpstMessage(const fs::path& out, const std::string& subject) const {
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      // Files with a "-" in their name are taken for attachments and passed over, so an attached
      // file that holds mail headers of its own cannot be mistaken for the message.
      if (!entry.is_regular_file() || entry.path().filename().string().find('-') != std::string::npos) continue;
      const std::string text = TempFolder::ReadFile(entry.path().string());
      // The LF put in front lets a Subject line match even as the first line of the file. The LF
      // at both ends asks for the whole line, so "Envelope" does not find "Envelope one", and an
      // empty subject finds a Subject line with nothing after its blank.
      if (("\n" + text).find("\nSubject: " + subject + "\n") != std::string::npos) return text;
    }
    // Returns an empty text after marking the failure, so the caller's searches fail as well and
    // the test goes on to its other checks.
    ADD_FAILURE() << "readpst wrote no message of subject " << subject;
    return {};
  }

  // What pffexport wrote for the message of `subject`: the files of its folder by name
  // (OutlookHeaders.txt, Message.txt, Message.html), and the attachments' file names in order.
  struct PffMessage {
    std::map<std::string, std::string> files;
    std::vector<std::string> attachments;
    std::string File(const std::string& name) const {
      // A file that pffexport did not write reads as empty text. A test that searches it for a
      // piece then fails with a plain message; a test that a piece is absent would pass, so such a
      // test needs a positive check beside it.
      const auto found = files.find(name);
      return found == files.end() ? std::string() : found->second;
    }
  };
  PffMessage PffexportMessage(const fs::path& out, const std::string& subject) const {
    PffMessage message;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.path().filename() != "OutlookHeaders.txt") continue;
      // The heading, its four tabs and the LF are the way pffexport lays out this line. Matching
      // all of it keeps a subject from being found inside a longer one or in other fields.
      if (TempFolder::ReadFile(entry.path().string()).find("Subject:\t\t\t\t" + subject + "\n") == std::string::npos) {
        continue;
      }
      const fs::path folder = entry.path().parent_path();
      // The files that lie directly in the message's folder are read whole into memory.
      // Attachments sit one folder deeper and are listed by name alone; their bytes are compared
      // through FileNamed.
      for (const auto& file : fs::directory_iterator(folder)) {
        if (file.is_regular_file()) {
          message.files[file.path().filename().string()] = TempFolder::ReadFile(file.path().string());
        }
      }
      if (fs::exists(folder / "Attachments")) {
        for (const auto& file : fs::directory_iterator(folder / "Attachments")) {
          message.attachments.push_back(file.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted to compare with a fixed list.
        // The sort is by text: "1_", "2_" and "3_" come in table order, but "10_" sorts before
        // "1_", so a message checked this way should have at most nine attachments.
        std::sort(message.attachments.begin(), message.attachments.end());
      }
      return message;
    }
    ADD_FAILURE() << "pffexport wrote no message of subject " << subject;
    return message;
  }

  // The folder pffexport wrote every item and attachment into; empty when it is not installed.
  std::optional<fs::path> Pffexport() {
    if (!OnPath("pffexport")) return std::nullopt;
    const fs::path target = folder.Path() / "pff";
    // pffexport is given the name without ".export" and adds that ending itself, so the folder to
    // look for differs from the one passed with -t.
    const fs::path out = target.string() + ".export";
    // As with readpst, the output folder marks that the tool has run. Here the tool makes the
    // folder itself, so a run that fails before making it is tried again by the next caller.
    if (!fs::exists(out)) {
      std::string output;
      EXPECT_EQ(
          external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target.string(), pstPath}, output), 0)
          << output;
    }
    return out;
  }

  // The file names pffexport finds in the attachment table of the message of `subject` (its item
  // values, dumped with -d), in table order; empty when it is not installed.
  std::optional<std::vector<std::string>> PffexportAttachmentTableNames(const std::string& subject) {
    if (!OnPath("pffexport")) return std::nullopt;
    // A target of its own, apart from that of Pffexport: this run dumps item values with -d, and
    // sharing one folder would make either call take the other's output for its own.
    const fs::path target = folder.Path() / "pffvalues";
    const fs::path out = target.string() + ".export";
    if (!fs::exists(out)) {
      std::string output;
      EXPECT_EQ(external_tool::Run("pffexport", {"-q", "-d", "-m", "all", "-t", target.string(), pstPath}, output), 0)
          << output;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.path().filename() != "OutlookHeaders.txt" ||
          TempFolder::ReadFile(entry.path().string()).find("Subject:\t\t\t\t" + subject + "\n") == std::string::npos) {
        continue;
      }
      // Entries of type 0x00003704 (PidTagAttachFilename), each value a hex dump of UTF-16LE.
      std::istringstream values(
          TempFolder::ReadFile((entry.path().parent_path() / "Attachments" / "ItemValues.txt").string()));
      bool fileName = false;
      Bytes bytes;
      // A value has no end mark in the dump; it is complete when the next "Entry type:" line
      // appears. The name is therefore stored at that point, and once more after the loop for the
      // last entry. An entry whose value is empty still adds an empty string, which is how an
      // attachment without a file name is seen.
      const auto take = [&] {
        if (fileName)
          names.push_back(WStringToUTF8(ZentrelStringUtilities::UTF16LEBytesToWString(bytes.data(), bytes.size())));
        bytes.clear();
      };
      for (std::string line; std::getline(values, line);) {
        if (line.starts_with("Entry type:")) {
          take();
          // Set anew at each entry, so the dump lines of other properties are passed over until
          // the next file name.
          fileName = line.find("0x00003704") != std::string::npos;
        } else if (fileName && line.starts_with("0x")) {
          // Reads the hex columns after the colon and stops at 49 characters, so that the
          // printable text at the end of a dump line is not taken for more bytes. "66 00 77 00"
          // becomes the bytes 0x66, 0, 0x77, 0, which as UTF-16LE read "fw".
          std::istringstream hex(line.substr(line.find(':') + 1, 49));
          for (std::string byte; hex >> byte;) bytes.push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
        }
      }
      take();
      return names;
    }
    ADD_FAILURE() << "pffexport wrote no message of subject " << subject;
    return names;
  }
};

// Exports the store that `makeStore` opens over the sources it puts into the folder it is given.
std::unique_ptr<ExportedSource> Export(
    const std::function<boost::shared_ptr<IAssetStore>(const fs::path& work)>& makeStore) {
  // On the heap, as the fixtures keep the export for a whole suite through a plain pointer, and so
  // that the temporary folder and the paths into it stay with one object that is not copied.
  auto exported = std::make_unique<ExportedSource>();
  const boost::shared_ptr<IAssetStore> store = makeStore(exported->folder.Path());
  // Checked with EXPECT, since the ASSERT macros need a function that returns nothing. The early
  // return below serves the same end: without a root folder there is nothing to export, and the
  // empty result makes later lookups fail.
  EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  if (!store->GetRootFolder()) return exported;
  PSTExportRequest request;
  request.chosenFolder = (exported->folder.Path() / "chosen").string();
  fs::create_directories(request.chosenFolder);
  // The export is asked for the folders below the root. A store whose root has no folder below it
  // is exported by naming the root itself, so the request holds at least one folder.
  for (const auto& child : store->GetRootFolder()->GetSubFolders()) request.folders.push_back(child);
  if (request.folders.empty()) request.folders.push_back(store->GetRootFolder());
  DiagnosticCapture quiet;
  exported->result = RunPSTExport(request, nullptr, nullptr);
  // The one file the export wrote, named after its source.
  EXPECT_EQ(1u, exported->result.pstFiles.size());
  // Left empty when no file was written, after the count above has failed the test.
  if (!exported->result.pstFiles.empty()) exported->pstPath = exported->result.pstFiles.front().path;

  // Widens the path one char at a time, which gives the same path for ASCII names alone.
  auto db = pstcore::open_database(std::wstring(exported->pstPath.begin(), exported->pstPath.end()), true);
  pstcore::pst pst(db);
  // Walks the folders with a stack of its own in place of recursion, from the root of the file, so
  // a message is found in whatever folder the export put it. The order of the walk does not
  // matter, because the messages are filed by subject.
  std::vector<boost::shared_ptr<pstcore::folder>> pending{pstcore::open_root_folder(pst)};
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    for (const auto& child : pstcore::get_subfolders(folder)) pending.push_back(child);
    pstcore::table& contents = pstcore::ContentsTableLazy(*folder);
    for (uint64_t row = 0; row < contents->size(); ++row) {
      // The row id of a contents table is the id of the message's node, which is looked up in the
      // database to open the message itself.
      const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), folder);
      StoredMessage stored = ReadStored(*m);
      // The subject is copied out by value_or before emplace is entered; std::move is just a cast
      // here, and the message is not emptied until emplace builds the pair. The key is therefore
      // complete.
      exported->messages.emplace(stored.subject.value_or(L""), std::move(stored));
    }
  }
  return exported;
}

// The corpus exported once for the whole suite: every message of the test data folder.
class ExportFidelity : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, as exporting the whole folder for each test
  // would repeat the same work. The tests share the result and read from it; the output of the
  // external tools is added to its folder on first use.
  static void SetUpTestSuite() {
    corpus_ = Export([](const fs::path& work) {
                const fs::path source = work / "eml";
                fs::create_directories(source);
                for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) {
                  // Copies whatever .eml file lies in the test data folder, so adding one there
                  // makes it part of the corpus. It needs a subject no other has, because messages
                  // are looked up by subject and Stored expects exactly one.
                  if (entry.path().extension() == ".eml") fs::copy_file(entry.path(), source / entry.path().filename());
                }
                return boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
              }).release();
  }
  static void TearDownTestSuite() {
    // The suite owns the object that SetUpTestSuite released from its unique_ptr, so it has to be
    // deleted here, after the last test has used it.
    delete corpus_;
    corpus_ = nullptr;
  }

  static const StoredMessage& Stored(const std::wstring& subject) { return corpus_->Stored(subject); }

  static ExportedSource* corpus_;
};

ExportedSource* ExportFidelity::corpus_ = nullptr;

TEST_F(ExportFidelity, EveryMessageIsExported) {
  size_t files = 0;
  // The comparison gives true or false, which adds 1 or 0 to the count.
  for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) files += entry.path().extension() == ".eml";
  EXPECT_EQ(kOperationSucceeded, corpus_->result.outcome.code) << WStringToUTF8(corpus_->result.briefReport);
  EXPECT_EQ(static_cast<int64_t>(files), corpus_->result.outcome.processedCount);
  // The count above is what the export driver says it processed; this one is what was read back
  // from the file. A message counted but not written passes the first and fails here.
  EXPECT_EQ(files, corpus_->messages.size());
}

// Each message once read wrong, as our reader finds it now.
TEST_F(ExportFidelity, EncodedWordsAreDecodedEachOnItsOwn) {
  const StoredMessage& m = Stored(L"Zero width joiners: \u20AC end");
  EXPECT_EQ(m.senderName, L"Ann-Beate");
  // The address and the type are compared with the name, so a decoded name that had swallowed the
  // address would fail as well.
  EXPECT_EQ(m.recipients, (std::vector<Recipient>{{L"J\u00F6rg M\u00FCller", L"jm@example.com", 1}}));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0], (Attachment{"Report f\xC3\xBCr 2022.pdf", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4',
                                                                              '\n', '%', 'f', 'a', 'k', 'e', '\n'}}));
  // The subject, decoded once, is itself text in the shape of an encoded word. Decoding it again
  // would give "x", and the message would not be found under this key.
  EXPECT_EQ(Stored(L"=?utf-8?q?x?=").body, L"The subject only looks encoded.\r\n") << "decoded once";
}

TEST_F(ExportFidelity, AMessageWithoutHeadersKeepsItsBody) {
  // The empty key is that of a message without a subject, and Stored expects it once, so one
  // message of the corpus may lack a subject.
  const StoredMessage& m = Stored(L"");
  EXPECT_EQ(m.body, L"Just a body line, and no header at all.\r\nAnd a second one.\r\n");
  // Tests that the property is absent: a sender name stored as an empty string would fail here.
  EXPECT_FALSE(m.senderName);
  EXPECT_EQ(m.transportHeaders, L"");
}

TEST_F(ExportFidelity, BodiesAndPartsThatFollowTheirHeadersDirectly) {
  EXPECT_EQ(Stored(L"Straight into the body").body, L"This first line is the body.\r\nSecond line.\r\n");
  // The other half of the check above: the line that follows the headers directly has to be in the
  // body and must not be counted as a header too.
  EXPECT_EQ(Stored(L"Straight into the body").transportHeaders.find(L"first line"), std::wstring::npos);
  const StoredMessage& parts = Stored(L"Parts without a blank line");
  // The line end before a boundary belongs to the boundary.
  EXPECT_EQ(parts.body, L"Plain text right after its header.");
  EXPECT_EQ(parts.html, "<p>HTML right after its header.</p>");
  // The accented letter shows that the charset of the part was still applied although its type was
  // incomplete, and the empty attachment list below that the part was taken as the body and not as
  // a file.
  EXPECT_EQ(Stored(L"Text without a subtype").body, L"Caf\u00E9 au lait.\r\n");
  EXPECT_TRUE(Stored(L"Text without a subtype").attachments.empty());
}

TEST_F(ExportFidelity, AnEmptyAttachmentIsKept) {
  const StoredMessage& m = Stored(L"An empty attachment");
  // An empty pair of braces stands for no bytes. ReadStored also fails the test when the data
  // property is missing, so this asks for an attachment that is present, named, and has a data
  // property of length zero.
  EXPECT_EQ(m.attachments, (std::vector<Attachment>{{"empty.txt", {}}}));
}

TEST_F(ExportFidelity, DatesAddressesAndHeaderBlocks) {
  // 978307200 is the start of 2001 in UTC; the message is sent 60 seconds later.
  EXPECT_EQ(Stored(L"Zone against the time").sent, 978307260) << "2001-01-01 00:01:00 UTC";
  const StoredMessage& bounce = Stored(L"Undelivered mail returned to sender");
  EXPECT_EQ(bounce.senderName, L"MAILER DAEMON");
  EXPECT_FALSE(bounce.senderAddress) << "the null reverse-path has no address";
  const StoredMessage& groups = Stored(L"Group members");
  // The members of a group are listed as recipients of their own and the group's name is not among
  // them. Carol has no display name, so her address stands in its place.
  EXPECT_EQ(groups.recipients,
            (std::vector<Recipient>{{L"Bob", L"bob@example.com", 1}, {L"carol@example.com", L"carol@example.com", 1}}));
  const StoredMessage& raw = Stored(L"Caf\u00E9 cr\u00E8me");
  EXPECT_EQ(raw.senderName, L"Ren\u00E9");
  // The header block below holds no Date line, so the time comes from Received: 20 September 2022,
  // 10:00:00 UTC.
  EXPECT_EQ(raw.sent, 1663668000) << "from the Received line";
  EXPECT_EQ(raw.transportHeaders,
            L"Received: from mx.example.com by mail.example.com; Tue, 20 Sep 2022 10:00:00 +0000\n"
            L"From: Ren\u00E9 <rene@example.com>\nSubject: Caf\u00E9 cr\u00E8me\nX-Note: na\u00EFve\n")
      << "the block as it came: no Date made up, 8-bit bytes read as windows-1252";
}

TEST_F(ExportFidelity, Base64WithoutPaddingAndStrippedUuencodeKeepEveryByte) {
  const StoredMessage& unpadded = Stored(L"Base64 without its padding");
  EXPECT_EQ(unpadded.body, L"hello world");
  // Compared byte for byte with the expected file, so a decoder that drops the incomplete last
  // group of the base64 text would fail on the final bytes.
  EXPECT_EQ(unpadded.attachments, (std::vector<Attachment>{{"kept.pdf", UnpaddedAttachment()}}));
  const StoredMessage& uuencoded = Stored(L"Uuencode whose trailing blanks were stripped");
  // The zeros at the end of the first three lines are the bytes at stake: a decoder that shortens
  // a stripped line would lose them and move all that follows.
  EXPECT_EQ(uuencoded.attachments, (std::vector<Attachment>{{"archive.zip", UuencodedAttachment()}}));
}

// Whether `first` stands before `second` in `text`, both found.
template <class Text>
::testing::AssertionResult InOrder(const Text& text, const std::vector<Text>& pieces) {
  // The position moves past each piece once it is found, so the pieces may not overlap and a piece
  // that also stands earlier does not help. In "b a b" the pieces "a", "b" are found at 2 and 4.
  // Taking the first fit each time leaves the most text for the rest, so an order that exists is
  // found. An empty list of pieces succeeds.
  size_t at = 0;
  for (const Text& piece : pieces) {
    const size_t found = text.find(piece, at);
    if (found == Text::npos) return ::testing::AssertionFailure() << "a piece is missing or out of order";
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ExportFidelity, TheTextAndHTMLPartsOfAMixedMessageAreJoinedInTheirOrder) {
  const StoredMessage& m = Stored(L"Text then HTML in a mixed message");
  // In the HTML the plain part has to be escaped, or its "<tag>" would vanish as markup; in the
  // plain body checked next, the same sentence has to stand unescaped.
  EXPECT_TRUE(InOrder(m.html, {std::string("<style>p {color: navy}</style>"),
                               std::string("First the plain words &amp; a &lt;tag&gt; shown as text."),
                               std::string("<p>Then the HTML words.</p>")}))
      << m.html;
  EXPECT_TRUE(InOrder(m.body.value_or(L""), {std::wstring(L"First the plain words & a <tag> shown as text."),
                                             std::wstring(L"Then the HTML words.")}));
  // A part joined into the body must not be listed as a file as well.
  EXPECT_TRUE(m.attachments.empty());
}

// The joined body keeps the attributes of the first HTML part's body element (its colours, its
// font), as that part alone keeps them.
TEST_F(ExportFidelity, AJoinedBodyKeepsTheBodyAttributesOfItsHTML) {
  const StoredMessage& m = Stored(L"HTML with a list footer");
  // The attributes are looked for as one piece, so their order and quoting count too, and the
  // element has to come before the words of the letter and of the footer.
  EXPECT_TRUE(InOrder(m.html, {std::string("<body text=\"#000000\" bgcolor=\"#FFFFFF\" style=\"font-family: Georgia; "
                                           "font-size: 14px\">"),
                               std::string("<p>The colours of the letter.</p>"), std::string("-- the list's footer")}))
      << m.html;
  // An if in place of a skip: the checks on our own reader above count as a passed test on a
  // machine without readpst.
  if (const std::optional<fs::path> out = corpus_->Readpst()) {
    EXPECT_NE(ReadAll(*out).find("<body text=\"#000000\" bgcolor=\"#FFFFFF\""), std::string::npos);
  }
}

TEST_F(ExportFidelity, PiecesBetweenPicturesStayVisibleInTheBody) {
  const StoredMessage& m = Stored(L"Pieces shown between pictures");
  EXPECT_EQ(m.body, L"Before the first picture. Between the pictures. After the pictures.") << "the plain alternative";
  // The order of the pieces is the point: text, picture, text, picture, text. A body that gathered
  // the three texts and put the pictures at the end would hold all the pieces and still fail.
  EXPECT_TRUE(
      InOrder(m.html, {std::string("Before the first picture."), std::string("src=\"cid:first.1@example.com\""),
                       std::string("Between the pictures."), std::string("src=\"cid:image2.joined@mailconv.invalid\""),
                       std::string("After the pictures.")}))
      << m.html;
  // The id of the second picture has to be the one its image element names above, as that is how a
  // mail reader finds the picture. Both pictures are hidden from the attachment list because the
  // body shows them; the PDF is not shown there and stays visible, without an id or flags.
  EXPECT_EQ(m.details, (std::vector<AttachmentDetails>{
                           {"first.png", L"first.1@example.com", true, pstcore::att_rendered_in_body},
                           {"second.png", L"image2.joined@mailconv.invalid", true, pstcore::att_rendered_in_body},
                           {"Part 1.pdf", L"", false, 0}}));
}

TEST_F(ExportFidelity, AClearSignedMessageHasTheBodyOfItsSignedContent) {
  const StoredMessage& m = Stored(L"A clear-signed message");
  EXPECT_EQ(m.messageClass, L"IPM.Note.SMIME.MultipartSigned");
  // The words have to be readable as an ordinary body although the message is stored as signed.
  // The one attachment checked below shows that the signed content is not also split into separate
  // files.
  EXPECT_EQ(m.body, L"The words under the signature.");
  EXPECT_EQ(m.html, "<p>The words under the signature.</p>");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "SMIME.p7m");
}

TEST_F(ExportFidelity, ContentIdsAreKeptAndThePicturesTheHTMLShowsAreHidden) {
  // A content id alone hides nothing: the text file has one too and stays visible. What counts is
  // whether the HTML shows the part, which the next check tells apart for two pictures of one
  // message.
  EXPECT_EQ(Stored(L"Content ids outside a related part").details,
            (std::vector<AttachmentDetails>{{"chart.png", L"chart.1@example.com", true, pstcore::att_rendered_in_body},
                                            {"notes.txt", L"notes.2@example.com", false, 0}}));
  EXPECT_EQ(Stored(L"A picture the HTML shows and one it does not").details,
            (std::vector<AttachmentDetails>{{"shown.png", L"shown.1@example.com", true, pstcore::att_rendered_in_body},
                                            {"spare.png", L"spare.2@example.com", false, 0}}));
}

TEST_F(ExportFidelity, SenderImportanceAndReadReceipt) {
  const StoredMessage& nameOnly = Stored(L"A sender with a name and no address");
  // The name has to be in both sender properties, the represented sender and the sender itself,
  // since a reader may show either. The address is expected to be absent and not filled with the
  // name.
  EXPECT_EQ(nameOnly.senderName, L"Someone Else");
  EXPECT_EQ(nameOnly.sender, L"Someone Else");
  EXPECT_FALSE(nameOnly.senderAddress);
  const StoredMessage& urgent = Stored(L"High priority by X-Priority alone");
  // 2 is high importance, which pffexport prints as "High" for the same message.
  EXPECT_EQ(urgent.importance, 2u);
  EXPECT_TRUE(urgent.readReceipt);
  // The counterpart: a message that asks for no receipt must not be marked as asking for one.
  EXPECT_FALSE(nameOnly.readReceipt);
}

TEST_F(ExportFidelity, AMultipartWithoutAUsableBoundaryKeepsItsText) {
  EXPECT_TRUE(InOrder(Stored(L"Undeliverable, without a boundary").body.value_or(L""),
                      {std::wstring(L"This message was created automatically by mail delivery software."),
                       std::wstring(L"could not be delivered to one or more of its recipients.")}));
  const StoredMessage& found = Stored(L"A boundary that never occurs");
  EXPECT_EQ(found.body, L"The text of the first part.");
  // The LF before the line that ends the part does not belong to it, so the file ends in "two"
  // without a line end. Attachments keep their LFs, where a plain body is stored with CR LF.
  EXPECT_EQ(found.attachments, (std::vector<Attachment>{{"list.txt", BytesOf("one\ntwo")}}));
  EXPECT_EQ(Stored(L"A boundary parameter cut short").body,
            L"The body of a message whose boundary parameter was cut short.\r\n");
}

// An attached message is listed by the file name of its part, else by its subject, with the MIME
// tag message/rfc822; readpst shows each, pffexport the file names of the attachment table.
TEST_F(ExportFidelity, AttachedMessagesAreListedByTheirNames) {
  const std::wstring type = L"message/rfc822";
  // The third message has no file name, so both name properties are empty and the display name
  // alone carries its subject. Filling in a made-up file name would fail here.
  EXPECT_EQ(Stored(L"Three attached messages").attachedMessages,
            (std::vector<AttachedMessage>{
                {L"fwd.eml", L"fwd.eml", L"fwd.eml", type, L"Named by its disposition", L"The first attached message."},
                {L"returned.eml", L"returned.eml", L"returned.eml", type, L"Named by its type",
                 L"The second attached message."},
                {L"", L"", L"Shown by its subject", type, L"Shown by its subject", L"The third attached message."}}));
  if (const std::optional<fs::path> out = corpus_->Readpst()) {
    // readpst writes each attached message as a message/rfc822 part (its own way round).
    const std::string message = corpus_->ReadpstMessage(*out, "Three attached messages");
    for (const char* text :
         {"The first attached message.", "The second attached message.", "The third attached message."}) {
      EXPECT_NE(message.find(text), std::string::npos) << text;
    }
  }
  const std::optional<std::vector<std::string>> names =
      corpus_->PffexportAttachmentTableNames("Three attached messages");
  // GTEST_SKIP leaves the test at once, so the checks that do not need pffexport stand before it.
  // A check added below this line does not run where the tool is missing.
  if (!names) GTEST_SKIP() << "pffexport is not installed";
  EXPECT_EQ(*names, (std::vector<std::string>{"fwd.eml", "returned.eml", ""}));
}

// A text part shown inline that names a file is joined into the body, as readers show it, and kept
// as the file; the unnamed footer is joined only.
TEST_F(ExportFidelity, ANamedInlineTextPartIsShownAndKeptAsAFile) {
  const StoredMessage& m = Stored(L"A file posted inline");
  // In the body the note's line end has become CR LF, while the attachment checked next has to
  // keep the LF of the part.
  EXPECT_TRUE(InOrder(m.body.value_or(L""),
                      {std::wstring(L"The notes are below."), std::wstring(L"First note.\r\nSecond note."),
                       std::wstring(L"-- the list's footer")}))
      << WStringToUTF8(m.body.value_or(L""));
  EXPECT_EQ(m.attachments, (std::vector<Attachment>{{"posted-notes.txt", BytesOf("First note.\nSecond note.")}}));
  if (const std::optional<fs::path> out = corpus_->Readpst()) {
    // The file and the message are looked at separately, as the text of the note is in both and a
    // search over all output could not tell which of them was lost.
    EXPECT_EQ(FileNamed(*out, "posted-notes.txt"), BytesOf("First note.\nSecond note."));
    EXPECT_TRUE(InOrder(corpus_->ReadpstMessage(*out, "A file posted inline"),
                        {std::string("The notes are below."), std::string("First note.\nSecond note."),
                         std::string("-- the list's footer")}));
  }
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const auto pff = corpus_->PffexportMessage(*out, "A file posted inline");
  // The "1_" is the number pffexport gives the attachment. The list holds one name, so the unnamed
  // footer was not kept as a file.
  EXPECT_EQ(pff.attachments, (std::vector<std::string>{"1_posted-notes.txt"}));
  EXPECT_TRUE(
      InOrder(pff.File("Message.txt"), {std::string("The notes are below."), std::string("First note.\r\nSecond note."),
                                        std::string("-- the list's footer")}));
  EXPECT_EQ(FileNamed(*out, "posted-notes.txt"), BytesOf("First note.\nSecond note."));
}

TEST_F(ExportFidelity, AddressesThatDoNotParseKeepWhatAReaderShows) {
  const StoredMessage& m = Stored(L"Addresses an archive hid");
  EXPECT_EQ(m.senderName, L"Pasi Pirhonen");
  EXPECT_EQ(m.sender, L"Pasi Pirhonen");
  EXPECT_FALSE(m.senderAddress);
  // Where no address could be read, the text is kept as the name and the address stays empty, so
  // the recipient is not lost from the list. Types 1 and 2 show that the To and Cc entries were
  // not mixed.
  EXPECT_EQ(m.recipients, (std::vector<Recipient>{{L"list-bounces+python=david...@python.org", L"", 1},
                                                  {L"Ann", L"ann@example.com", 2},
                                                  {L"Tom Ek", L"", 2}}));
  // The header block has to hold the original line, not one rebuilt from the name that was found
  // in it.
  EXPECT_NE(m.transportHeaders.find(L"From: upi at papat.org (Pasi Pirhonen)\n"), std::wstring::npos);
  EXPECT_NE(m.transportHeaders.find(L"To: list-bounces+python=david...@python.org\n"), std::wstring::npos);
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const auto pff = corpus_->PffexportMessage(*out, "Addresses an archive hid");
  EXPECT_NE(pff.File("OutlookHeaders.txt").find("Sent representing name:\t\t\tPasi Pirhonen\n"), std::string::npos);
  EXPECT_TRUE(InOrder(pff.File("Recipients.txt"),
                      {std::string("Display name:\t\tlist-bounces+python=david...@python.org\n"),
                       std::string("Display name:\t\tAnn\n"), std::string("Display name:\t\tTom Ek\n")}))
      << pff.File("Recipients.txt");
}

TEST_F(ExportFidelity, TheNullSenderIsNamedByNothingItDoesNotHold) {
  const StoredMessage& m = Stored(L"A report from the null sender");
  // "<>" stands as the name because readers show a name, and the address property is left out, as
  // there is no address to store.
  EXPECT_EQ(m.senderName, L"<>");
  EXPECT_EQ(m.sender, L"<>");
  EXPECT_FALSE(m.senderAddress);
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const std::string headers =
      corpus_->PffexportMessage(*out, "A report from the null sender").File("OutlookHeaders.txt");
  EXPECT_NE(headers.find("Sent representing name:\t\t\t<>\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("name:\t\t\t-\n"), std::string::npos) << headers;
}

// A charset name only ICU knows (Exchange's "unicode-1-1-utf-7") is decoded.
TEST_F(ExportFidelity, TheUTF7AliasIsDecoded) {
  EXPECT_EQ(Stored(L"A body in unicode-1-1-utf-7").body, L"Caf\u00E9 cr\u00E8me for 5 \u20AC.\r\n");
  const std::string decoded = "Caf\xC3\xA9 cr\xC3\xA8me for 5 \xE2\x82\xAC.";
  if (const std::optional<fs::path> out = corpus_->Readpst()) {
    EXPECT_NE(corpus_->ReadpstMessage(*out, "A body in unicode-1-1-utf-7").find(decoded), std::string::npos);
  }
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  // Compares the whole file, so remains of the UTF-7 shift characters or a second copy of the text
  // would fail too; readpst's message holds headers as well and is therefore just searched.
  EXPECT_EQ(corpus_->PffexportMessage(*out, "A body in unicode-1-1-utf-7").File("Message.txt"), decoded + "\r\n");
}

// A year of three digits is 1900 plus it, as the mail standard reads it, not a date that does not
// parse (which the Received time would stand in for).
TEST_F(ExportFidelity, AYearOfThreeDigitsIs1900PlusIt) {
  // 101 is read as 1900 + 101 = 2001, and the time of day is that of the Date header in UTC.
  EXPECT_EQ(Stored(L"A year of three digits").sent, 986206810) << "2001-04-02 10:20:10 UTC";
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  EXPECT_NE(corpus_->PffexportMessage(*out, "A year of three digits")
                .File("OutlookHeaders.txt")
                .find("Client submit time:\t\t\tApr 02, 2001 10:20:10.000000000 UTC\n"),
            std::string::npos);
}

// The text of every piece a repair recognises is kept, and the log says so: a nested multipart
// whose parts carry no header lines, and the multipart of an attached message.
TEST_F(ExportFidelity, RepairsKeepTheTextOfNestedAndAttachedMultiparts) {
  const StoredMessage& nested = Stored(L"A nested multipart whose parts have no headers");
  EXPECT_EQ(nested.body, L"The plain words of the nested part.");
  // The second alternative had no name to keep, so it is an attachment with an empty name; its
  // text is what has to survive.
  EXPECT_EQ(nested.attachments, (std::vector<Attachment>{{"", BytesOf("The second alternative of the nested part.")}}));
  const StoredMessage& outer = Stored(L"A message attached to a message without a boundary");
  ASSERT_EQ(outer.attachedMessages.size(), 1u);
  EXPECT_EQ(outer.attachedMessages[0].subject, L"The returned message");
  EXPECT_EQ(outer.attachedMessages[0].body, L"The words of the returned message, whose multipart has no boundary.");

  std::string log = TempFolder::ReadFile(corpus_->result.logPath);
  // The log's CRs are removed so that the expected pieces can be written with plain LFs.
  log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
  // Each piece begins with the Subject line and runs into the warning, so it matches when the
  // warning stands directly under the message it is about. The second one also has to say that the
  // multipart was that of an attached message.
  for (const char* lines :
       {"Subject : A nested multipart whose parts have no headers\n\n[Warning] A multipart/mixed part whose parts "
        "could not be told apart by its boundary (missing, cut short, never found, or nested too deep): the 2 parts "
        "found in its text are kept, one after the other.\n",
        "Subject : A message attached to a message without a boundary\n\n[Warning] In an attached message: A "
        "multipart/alternative part without a usable boundary (missing, cut short or never found): its text is kept "
        "as the text of the message.\n"}) {
    EXPECT_NE(log.find(lines), std::string::npos) << lines << "\n" << log;
  }

  const char* texts[] = {"The plain words of the nested part.", "The second alternative of the nested part.",
                         "The words of the returned message, whose multipart has no boundary."};
  if (const std::optional<fs::path> out = corpus_->Readpst()) {
    const std::string all = ReadAll(*out);
    for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const std::string all = ReadAll(*out);
  for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
}

// Every message of the corpus against what GMime reads from the original. What the PST format
// cannot hold is left out of the comparison: line ends (a PST body has CR LF), the charset of the
// formatted body (stored as UTF-8), formats other than HTML (enriched text and RTF become HTML),
// and the insides of signed and encrypted messages (stored whole, as one attachment). The fields
// GMime itself reads wrong on the fidelity messages are checked above instead.
TEST_F(ExportFidelity, TheCorpusMatchesWhatGMimeReads) {
  const auto crlf = [](std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Adds a CR where an LF has none before it and leaves CR LF alone: "a\nb\r\nc" becomes
      // "a\r\nb\r\nc". The test for i == 0 keeps the look back from going before the start of the
      // text.
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
      out += text[i];
    }
    return out;
  };
  for (const auto& entry : fs::directory_iterator(MIME_TESTDATA_DIR)) {
    const std::string name = entry.path().filename().string();
    // The fidelity messages are left out because GMime, which gives the expected values here,
    // misreads some of their fields.
    if (entry.path().extension() != ".eml" || name.starts_with("fidelity-")) continue;
    SCOPED_TRACE(name);
    GObjectHandle<GMimeMessage> original = testing::LoadTestMessage(name);
    // GMime gives null for a message without a subject, which is filed under the empty key.
    const char* subject = g_mime_message_get_subject(original.get());
    const StoredMessage& m = Stored(UTF8ToWString(subject == nullptr ? "" : subject));

    InternetAddressList* from = g_mime_message_get_from(original.get());
    // Just the first From entry is compared, with the name checked when there is one. The entry is
    // cast to a mailbox for its address, so a corpus message whose From begins with a group does
    // not fit this check.
    if (from != nullptr && internet_address_list_length(from) > 0) {
      InternetAddress* first = internet_address_list_get_address(from, 0);
      if (const char* fromName = internet_address_get_name(first); fromName != nullptr && *fromName != '\0') {
        EXPECT_EQ(m.senderName, UTF8ToWString(fromName));
      }
      EXPECT_EQ(m.senderAddress, UTF8ToWString(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first))));
    }
    // A message whose date GMime does not give is not compared here, since the sent time may then
    // come from elsewhere.
    if (GDateTime* date = g_mime_message_get_date(original.get())) {
      EXPECT_EQ(m.sent, g_date_time_to_unix(date));
    }

    size_t mailboxes = 0;
    for (InternetAddressList* list : {g_mime_message_get_to(original.get()), g_mime_message_get_cc(original.get()),
                                      g_mime_message_get_bcc(original.get())}) {
      // The test for null comes first in the condition, so a list that GMime does not give is
      // passed over before its length is asked for.
      for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        // A group counts as its members, as the PST lists them singly: one address and a group of
        // two make 3, and an empty group adds nothing.
        mailboxes +=
            INTERNET_ADDRESS_IS_GROUP(address)
                ? internet_address_list_length(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)))
                : 1;
      }
    }
    EXPECT_EQ(m.recipients.size(), mailboxes);

    GMimeObject* top = g_mime_message_get_mime_part(original.get());
    const bool secure =
        top != nullptr && (g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "signed") ||
                           g_mime_content_type_is_type(g_mime_object_get_content_type(top), "application", "*"));
    // Signed and encrypted messages have had their sender, date and recipients compared by now;
    // what follows would look inside them, where the PST holds a single attachment.
    if (secure) continue;
    MessageParts parts;
    g_mime_message_foreach(original.get(), CollectMessageParts, &parts);
    if (parts.textPart) {
      // GMime's text is brought to CR LF, the form a PST body has. The HTML below is compared as
      // it is, without this step.
      EXPECT_EQ(m.body, UTF8ToWString(crlf(GetDecodedPartText(GMIME_PART(parts.textPart.get()), false))));
    }
    if (parts.htmlPart &&
        g_mime_content_type_is_type(g_mime_object_get_content_type(parts.htmlPart.get()), "text", "html")) {
      EXPECT_EQ(m.html, GetDecodedPartText(GMIME_PART(parts.htmlPart.get()), false));
    }
    std::vector<Bytes> expected;
    for (const auto* list : {&parts.inlineParts, &parts.attachmentParts}) {
      for (const auto& part : *list) {
        Bytes bytes;
        GetDecodedContent(part.get(), bytes);
        expected.push_back(bytes);
      }
    }
    std::vector<Bytes> stored;
    for (const Attachment& attachment : m.attachments) stored.push_back(attachment.data);
    // Sorted, because the inline parts are gathered before the attachments and the stored order
    // may differ. The comparison still counts duplicates: two equal files in the source have to be
    // two in the PST. Names are not part of it.
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
  }
}

// Each multipart whose boundary could not split it is named in the export's log, under the message
// it belongs to, with what was kept.
TEST_F(ExportFidelity, TheLogNamesEachMultipartWithoutAUsableBoundary) {
  std::string log = TempFolder::ReadFile(corpus_->result.logPath);
  log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
  const std::string kept =
      " part without a usable boundary (missing, cut short or never found): its text is kept as "
      "the text of the message.\n";
  // The third entry is wrapped in std::string by hand because all entries of the list need one
  // type: the first two become strings by adding `kept`, and a bare literal would not.
  for (const std::string& lines : {
           "Subject : Undeliverable, without a boundary\n\n[Warning] A multipart/report" + kept,
           "Subject : A boundary parameter cut short\n\n[Warning] A multipart/alternative" + kept,
           std::string("Subject : A boundary that never occurs\n\n[Warning] A multipart/mixed part whose parts could "
                       "not be told apart by its boundary (missing, cut short, never found, or nested too deep): the 2 "
                       "parts found in its text are kept, one after the other.\n"),
       }) {
    EXPECT_NE(log.find(lines), std::string::npos) << lines << "\n" << log;
  }
}

// The mended fields as the independent readers show them.
TEST_F(ExportFidelity, ReadpstFindsTheMendedBodiesAndAttachments) {
  const std::optional<fs::path> out = corpus_->Readpst();
  if (!out) GTEST_SKIP() << "readpst is not installed";
  const std::string all = ReadAll(*out);
  for (const char* text : {"Just a body line, and no header at all.", "This first line is the body.",
                           "Plain text right after its header.", "<p>HTML right after its header.</p>", "au lait."}) {
    // Searches all the output at once, so this shows that the text was not lost, not where it
    // stands; the order within a message is checked in a test of its own.
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  bool empty = false;
  bool report = false;
  for (const auto& entry : fs::recursive_directory_iterator(*out)) {
    const std::string file = entry.path().filename().string();
    // More than one file may end in "empty.txt"; one of them without bytes is enough, and it has
    // to have been written at all, which a search for text could not show.
    if (file.ends_with("empty.txt")) empty = empty || fs::file_size(entry.path()) == 0;
    if (file.ends_with("Report f\xC3\xBCr 2022.pdf")) report = true;
  }
  EXPECT_TRUE(empty) << "the empty attachment is written out, with no bytes";
  EXPECT_TRUE(report) << "the attachment keeps its whole name";
  EXPECT_NE(all.find("hello world"), std::string::npos);
  EXPECT_EQ(FileNamed(*out, "kept.pdf"), UnpaddedAttachment());
  EXPECT_EQ(FileNamed(*out, "archive.zip"), UuencodedAttachment());
  for (const char* text :
       {"First the plain words", "Then the HTML words.", "Between the pictures.", "The words under the signature.",
        "could not be delivered", "The text of the first part.", "whose boundary parameter was cut short"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(FileNamed(*out, "list.txt"), BytesOf("one\ntwo"));
}

TEST_F(ExportFidelity, PffexportFindsTheMendedNamesSubjectsAndDates) {
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const std::string all = ReadAll(*out);
  // The tabs and line ends are pffexport's own layout, so each piece checks that the value stands
  // in its field and is complete, not merely that the words occur somewhere.
  for (const char* text : {
           "Subject:\t\t\t\tZero width joiners: \xE2\x82\xAC end\n",
           "Sent representing name:\t\t\tAnn-Beate\n",
           "Display name:\t\tJ\xC3\xB6rg M\xC3\xBC"
           "ller\n",
           "Subject:\t\t\t\t=?utf-8?q?x?=\n",
           "Sent representing name:\t\t\tMAILER DAEMON\n",
           "Display name:\t\tBob\nEmail address:\t\tbob@example.com\n",
           "Client submit time:\t\t\tJan 01, 2001 00:01:00.000000000 UTC\n",
           "Subject:\t\t\t\tCaf\xC3\xA9 cr\xC3\xA8me\n",
       }) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(all.find("Display name:\t\tundisclosed-recipients"), std::string::npos) << "an empty group gives nobody";
  EXPECT_NE(all.find("hello world"), std::string::npos);
  // The numbers before the names do not matter to FileNamed. Comparing the bytes through a second
  // reader shows that the data is whole in the file itself and not just to our own code.
  EXPECT_EQ(FileNamed(*out, "kept.pdf"), UnpaddedAttachment());
  EXPECT_EQ(FileNamed(*out, "archive.zip"), UuencodedAttachment());
  EXPECT_NE(all.find("Display name:\t\tcarol@example.com\nEmail address:\t\tcarol@example.com\n"), std::string::npos);
  for (const char* text :
       {"First the plain words", "Then the HTML words.", "Between the pictures.", "The words under the signature.",
        "could not be delivered", "The text of the first part.", "whose boundary parameter was cut short",
        "Sender name:\t\t\t\tSomeone Else\n", "Sent representing name:\t\t\tSomeone Else\n"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(FileNamed(*out, "list.txt"), BytesOf("one\ntwo"));
}

// The joined and signed bodies in the message itself as readpst writes it (its attachments are
// files of their own, so text found only in an attachment does not count): plain text joined into
// the HTML body is escaped there, which only the HTML alternative shows.
TEST_F(ExportFidelity, ReadpstShowsTheJoinedAndSignedBodiesInTheMessage) {
  const std::optional<fs::path> out = corpus_->Readpst();
  if (!out) GTEST_SKIP() << "readpst is not installed";
  using S = std::string;
  // The sentence is asked for twice, plain after the text/plain heading and escaped after the
  // text/html one. Since the pieces have to come in this order, a body missing from either
  // alternative fails.
  EXPECT_TRUE(
      InOrder(corpus_->ReadpstMessage(*out, "Text then HTML in a mixed message"),
              {S("Content-Type: text/plain"), S("First the plain words & a <tag> shown as text."),
               S("Then the HTML words."), S("Content-Type: text/html"),
               S("First the plain words &amp; a &lt;tag&gt; shown as text."), S("<p>Then the HTML words.</p>")}));
  EXPECT_TRUE(InOrder(corpus_->ReadpstMessage(*out, "Pieces shown between pictures"),
                      {S("Content-Type: text/html"), S("Before the first picture."), S("cid:first.1@example.com"),
                       S("Between the pictures."), S("cid:image2.joined@mailconv.invalid"), S("After the pictures.")}));
  EXPECT_TRUE(InOrder(corpus_->ReadpstMessage(*out, "A clear-signed message"),
                      {S("Content-Type: text/plain"), S("The words under the signature."), S("Content-Type: text/html"),
                       S("<p>The words under the signature.</p>")}));
}

// The bodies, attachments and importance of the mended messages, each from the files pffexport
// writes for that message.
TEST_F(ExportFidelity, PffexportShowsTheBodiesAttachmentsAndImportanceOfEachMessage) {
  const std::optional<fs::path> out = corpus_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  using S = std::string;
  const auto mixed = corpus_->PffexportMessage(*out, "Text then HTML in a mixed message");
  EXPECT_TRUE(InOrder(mixed.File("Message.html"), {S("<style>p {color: navy}</style>"),
                                                   S("First the plain words &amp; a &lt;tag&gt; shown as text."),
                                                   S("<p>Then the HTML words.</p>")}))
      << mixed.File("Message.html");
  EXPECT_TRUE(InOrder(mixed.File("Message.txt"),
                      {S("First the plain words & a <tag> shown as text."), S("Then the HTML words.")}));
  // An empty list also comes back when there is no Attachments folder, which is the expected case
  // here.
  EXPECT_TRUE(mixed.attachments.empty());

  const auto pieces = corpus_->PffexportMessage(*out, "Pieces shown between pictures");
  EXPECT_TRUE(InOrder(pieces.File("Message.html"),
                      {S("Before the first picture."), S("src=\"cid:first.1@example.com\""), S("Between the pictures."),
                       S("src=\"cid:image2.joined@mailconv.invalid\""), S("After the pictures.")}))
      << pieces.File("Message.html");
  EXPECT_EQ(pieces.attachments, (std::vector<S>{"1_first.png", "2_second.png", "3_Part 1.pdf"}));

  const auto signedMessage = corpus_->PffexportMessage(*out, "A clear-signed message");
  // The whole file is compared, so no line end or trace of the signature may have been added to
  // the signed words.
  EXPECT_EQ(signedMessage.File("Message.txt"), "The words under the signature.");
  EXPECT_EQ(signedMessage.File("Message.html"), "<p>The words under the signature.</p>");
  EXPECT_EQ(signedMessage.attachments, (std::vector<S>{"1_SMIME.p7m"}));

  EXPECT_NE(corpus_->PffexportMessage(*out, "High priority by X-Priority alone")
                .File("OutlookHeaders.txt")
                .find("Importance:\t\t\t\tHigh\n"),
            std::string::npos);
}

// An mbox file of envelope lines of the writer's shape followed by lines that are no header line
// (a blank line, a tab, no header block at all, a header name with 8-bit bytes) and of messages
// without a Date header, exported as the application exports an mbox file. The envelope lines
// carry no zone: they are read in the local zone, here New York's.
class MboxExportFidelity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The zone lasts to the end of this function, which spans the whole export, and that is when
    // the envelope lines are read. The tests that run later compare fixed UTC numbers and need no
    // zone.
    testing::ScopedDefaultZone zone("America/New_York");
    mbox_ = Export([](const fs::path& work) {
              // A copy is exported, so the work on the source stays inside the temporary folder
              // and away from the test data.
              const fs::path source = work / "mail.mbox";
              fs::copy_file(fs::path(MIME_TESTDATA_DIR) / "fidelity-envelopes.mbox", source);
              return boost::make_shared<MBOXAssetStore>(source.string(), L"MBOX Files", "", kStoreMBOXFiles);
            }).release();
  }
  static void TearDownTestSuite() {
    delete mbox_;
    mbox_ = nullptr;
  }

  static const StoredMessage& Stored(const std::wstring& subject) { return mbox_->Stored(subject); }

  static ExportedSource* mbox_;
};

ExportedSource* MboxExportFidelity::mbox_ = nullptr;

TEST_F(MboxExportFidelity, EachEnvelopeLineBeginsAMessageWhateverFollowsIt) {
  EXPECT_EQ(kOperationSucceeded, mbox_->result.outcome.code) << WStringToUTF8(mbox_->result.briefReport);
  // The driver's count and the number read back are both six: an envelope line that was not
  // recognised would join two messages and lower them, a body line beginning with "From " taken
  // for one would raise them.
  EXPECT_EQ(mbox_->result.outcome.processedCount, 6);
  EXPECT_EQ(mbox_->messages.size(), 6u);
  // Unquoted "From " lines that are no envelope line stay in their message (with the empty line
  // before the next envelope line, as every message of an mbox).
  EXPECT_EQ(Stored(L"Envelope one").body,
            L"The first message.\r\nFrom here on, a body line that nobody quoted.\r\n\r\nFrom my side: nothing "
            L"more.\r\n\r\n");
  EXPECT_EQ(Stored(L"After a blank line").body, L"Body of the second message.\r\n\r\n");
  EXPECT_EQ(Stored(L"After a blank line").senderName, L"Bob");
  EXPECT_EQ(Stored(L"After a tab line").body, L"Body of the third message.\r\n\r\n");
  EXPECT_EQ(Stored(L"After a tab line").senderName, L"Carol");
  // The one message without a subject in this file, found under the empty key.
  EXPECT_EQ(Stored(L"").body, L"A message without any header, stored at one o'clock.\r\n\r\n");
  EXPECT_EQ(Stored(L"After an 8-bit header name").body, L"Body of the fifth message.\r\n\r\n");
  EXPECT_EQ(Stored(L"After an 8-bit header name").senderName, L"Dan");
}

TEST_F(MboxExportFidelity, AMessageWithoutADateTakesItsEnvelopeLinesDate) {
  // New York is five hours behind UTC in January, so 13:00 is stored as 18:00 UTC.
  EXPECT_EQ(Stored(L"").sent, 1104775200) << "Mon Jan  3 13:00:00 2005 in New York";
  EXPECT_EQ(Stored(L"No Date header").sent, 1104849000) << "Tue Jan  4 09:30:00 2005 in New York";
  // 10:00 UTC on the same day: a message that has a Date header keeps it, and its envelope line's
  // time is not used.
  EXPECT_EQ(Stored(L"Envelope one").sent, 1104746400) << "its own Date header";
}

TEST_F(MboxExportFidelity, ReadpstAndPffexportFindEveryMessage) {
  const char* texts[] = {"From here on, a body line that nobody quoted.",
                         "Body of the second message.",
                         "Body of the third message.",
                         "A message without any header, stored at one o'clock.",
                         "Body of the fifth message.",
                         "Stored on the fourth."};
  if (const std::optional<fs::path> out = mbox_->Readpst()) {
    const std::string all = ReadAll(*out);
    // The first text is a body line that begins with "From ", so finding it through another reader
    // shows that it was not lost as a separator.
    for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
    // The Date of a message without one is its envelope line's, in New York.
    EXPECT_NE(mbox_->ReadpstMessage(*out, "").find("\nDate: Mon, 03 Jan 2005 18:00:00 +0000\n"), std::string::npos);
    EXPECT_NE(mbox_->ReadpstMessage(*out, "No Date header").find("\nDate: Tue, 04 Jan 2005 14:30:00 +0000\n"),
              std::string::npos);
  }
  const std::optional<fs::path> out = mbox_->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const std::string all = ReadAll(*out);
  for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
  // The tools are independent of the reader used above: the times show that the conversion from
  // New York's zone happened when the PST was written and not when it was read back.
  for (const char* text : {"Subject:\t\t\t\tAfter a blank line\n", "Subject:\t\t\t\tAfter a tab line\n",
                           "Subject:\t\t\t\tAfter an 8-bit header name\n",
                           "Client submit time:\t\t\tJan 03, 2005 18:00:00.000000000 UTC\n",
                           "Client submit time:\t\t\tJan 04, 2005 14:30:00.000000000 UTC\n"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
}

// An mbox file that begins with an empty line, as an old mbox library's test box does: the blank
// line is no content, and every message is read.
TEST(MboxWithLeadingBlankLine, EveryMessageIsRead) {
  // Held by the test itself and freed at its end, as no other test uses this export.
  std::unique_ptr<ExportedSource> mbox = Export([](const fs::path& work) {
    const fs::path source = work / "box";
    fs::copy_file(fs::path(MIME_TESTDATA_DIR) / "fidelity-leading-blank-line.mbox", source);
    return boost::make_shared<MBOXAssetStore>(source.string(), L"MBOX Files", "", kStoreMBOXFiles);
  });
  EXPECT_EQ(kOperationSucceeded, mbox->result.outcome.code) << WStringToUTF8(mbox->result.briefReport);
  EXPECT_EQ(mbox->result.outcome.processedCount, 2);
  // The empty line before the second envelope line is part of the first body, which so ends in two
  // line ends; the last message of the file has one.
  EXPECT_EQ(mbox->Stored(L"After a blank first line").body,
            L"The first message of a box that begins with an empty line.\r\n\r\n");
  EXPECT_EQ(mbox->Stored(L"The second of that box").body, L"The second message.\r\n");
  const char* texts[] = {"The first message of a box that begins with an empty line.", "The second message."};
  if (const std::optional<fs::path> out = mbox->Readpst()) {
    const std::string all = ReadAll(*out);
    for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  const std::optional<fs::path> out = mbox->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  const std::string all = ReadAll(*out);
  for (const char* text : texts) EXPECT_NE(all.find(text), std::string::npos) << text;
}

// A message of more parts than are converted one by one is written with its headers, a short text
// saying why and the original message whole as message.eml; the log and the report name it, and
// the export ends with warnings. The other message of the folder is converted as ever.
TEST(MessageOfTooManyParts, IsKeptWholeAndNamed) {
  std::string many =
      "From: Pat <pat@example.com>\nTo: Quinn <quinn@example.com>\nSubject: A message of too many parts\n"
      "Date: Wed, 05 Oct 2022 10:10:00 +0000\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
  // Runs one time more than the limit, so the message has kMaxMessageParts + 1 parts, each with no
  // headers and no content. With the closing line that makes kMaxMessageParts + 2 lines that begin
  // with the boundary, the number the warning has to name.
  for (size_t part = 0; part <= kMaxMessageParts; ++part) many += "--b\n\n";
  many += "--b--\n";
  std::unique_ptr<ExportedSource> exported = Export([&many](const fs::path& work) {
    const fs::path source = work / "eml";
    fs::create_directories(source);
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before the export opens it. Binary mode keeps the LFs, which the comparison with
    // the attachment relies on.
    std::ofstream(source / "many.eml", std::ios::binary) << many;
    // A second, ordinary message, to show that the large one does not stop the rest: two are
    // processed and one of them is incomplete.
    fs::copy_file(fs::path(MIME_TESTDATA_DIR) / "plain-lf.eml", source / "plain-lf.eml");
    return boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
  });
  const PSTExportResult& result = exported->result;
  EXPECT_EQ(result.outcome.code, kOperationWarnings) << WStringToUTF8(result.briefReport);
  EXPECT_EQ(result.outcome.processedCount, 2);
  EXPECT_EQ(result.outcome.incompleteCount, 1);
  const std::string report = WStringToUTF8(result.briefReport);
  std::string log = TempFolder::ReadFile(result.logPath);
  log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
  // Named as written without its parts converted one by one, for that reason: not as a message its
  // source holds only in part.
  const std::string named = "The message has more parts than are converted one by one (" +
                            std::to_string(kMaxMessageParts + 2) +
                            " lines that delimit its MIME parts; at most 10000 parts are converted): it is written "
                            "with its headers, a short text saying why as its body, and the original message whole "
                            "as the attachment message.eml.";
  // The cast gives both list entries one type, as `report` is const and `log` is not. The report
  // and the log have to carry the same wording.
  for (const std::string* text : {&report, static_cast<const std::string*>(&log)}) {
    // The limit of 10000 stands in the expected text as a literal, while the count of lines is
    // worked out from the constant; changing kMaxMessageParts means changing that literal too.
    EXPECT_TRUE(InOrder(*text, {std::string("[Warning] Written incomplete: "), std::string("many.eml - ") + named}))
        << *text;
    EXPECT_EQ(text->find("holds only a part of it"), std::string::npos) << *text;
  }

  const StoredMessage& m = exported->Stored(L"A message of too many parts");
  // Sender, recipient, date and headers are still filled in from the original's header block,
  // although its parts are not converted.
  EXPECT_EQ(m.senderName, L"Pat");
  EXPECT_EQ(m.recipients, (std::vector<Recipient>{{L"Quinn", L"quinn@example.com", 1}}));
  EXPECT_EQ(m.sent, 1664964600);
  EXPECT_NE(m.body.value_or(L"").find(L"It is kept whole as the attached file message.eml"), std::wstring::npos);
  // The attachment has to equal the source byte for byte, LFs and closing boundary included, since
  // it is the one place where the parts are kept.
  EXPECT_EQ(m.attachments, (std::vector<Attachment>{{"message.eml", BytesOf(many)}}));
  EXPECT_NE(m.transportHeaders.find(L"Content-Type: multipart/mixed; boundary=b"), std::wstring::npos);
  EXPECT_TRUE(exported->Stored(L"Plain text with LF line ends").body) << "the other message is converted as ever";

  if (const std::optional<fs::path> out = exported->Readpst()) {
    EXPECT_EQ(FileNamed(*out, "message.eml"), BytesOf(many));
    EXPECT_NE(ReadAll(*out).find("It is kept whole as the attached file message.eml"), std::string::npos);
  }
  const std::optional<fs::path> out = exported->Pffexport();
  if (!out) GTEST_SKIP() << "pffexport is not installed";
  // The same bytes through pffexport, followed by a check that this file is the message's sole
  // attachment.
  EXPECT_EQ(FileNamed(*out, "message.eml"), BytesOf(many));
  EXPECT_EQ(exported->PffexportMessage(*out, "A message of too many parts").attachments,
            (std::vector<std::string>{"1_message.eml"}));
}

// Every year a Date header gives is the message's sent time in the PST, from 1601 (the first a PST
// time holds) on, in four digits or in two (50 to 99 are 1950 to 1999): not the Received time that
// would stand in for a date that does not parse.
TEST(EveryYear, IsTheSentTime) {
  std::unique_ptr<ExportedSource> exported = Export([](const fs::path& work) {
    const fs::path source = work / "eml";
    fs::create_directories(source);
    // One message per date, with the date as file name and in the subject, which gives each an
    // entry of its own to look up and names the date when a check fails.
    for (const auto& c : testing::kDatesOfYears) {
      std::ofstream(source / (std::string(c.date) + ".eml"), std::ios::binary)
          << "From: Pat <pat@example.com>\nSubject: Sent " << c.date << "\nDate: " << c.date
          << "\nReceived: from a by b; Tue, 3 Apr 2001 00:00:00 +0000\n\nDated.\n";
    }
    return boost::make_shared<EMLAssetStore>(source.string(), L"EML Files", false, "");
  });
  EXPECT_EQ(kOperationSucceeded, exported->result.outcome.code) << WStringToUTF8(exported->result.briefReport);
  std::optional<fs::path> pff = exported->Pffexport();
  for (const auto& c : testing::kDatesOfYears) {
    const std::string subject = std::string("Sent ") + c.date;
    // Month, day and time are the same for all the dates; the year alone comes from the table,
    // already in full where the header has two digits.
    GDateTimeHandle expected = AdoptDateTime(g_date_time_new_utc(c.year, 4, 2, 10, 20, 30));
    EXPECT_EQ(exported->Stored(UTF8ToWString(subject)).sent, g_date_time_to_unix(expected.get())) << c.date;
    // No skip here: without pffexport the sent times read by our own reader are still checked for
    // all the dates.
    if (pff) {
      EXPECT_NE(exported->PffexportMessage(*pff, subject)
                    .File("OutlookHeaders.txt")
                    .find("Client submit time:\t\t\tApr 02, " + std::to_string(c.year) + " 10:20:30"),
                std::string::npos)
          << c.date;
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
