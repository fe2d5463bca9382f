// Completion of partially downloaded messages: part bodies from ".emlxpart" files and from the
// "Attachments" folder, attached folders packed into ZIP archives again, and what stays incomplete.
#include "engine/applemail/EmlxPartCompletion.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <set>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/ScopedEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using namespace applemail::testing;

// The value 100 matches none of the literal bodies the tests supply, yet they expect success, so
// what is pinned is the header's presence and not its number. The line carries its own CRLF so
// that it can be put in front of other header lines.
constexpr char kMissing[] = "X-Apple-Content-Length: 100\r\n";

// The memory stream copies the text, so callers may pass a temporary string. The parts keep their
// own references to the stream they read from, so the message stays usable after the stream and
// parser handles are released here.
GObjectHandle<GMimeMessage> Parse(const std::string& text) {
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  const GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  return AdoptGObject(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The decoded content of a leaf part.
std::string Content(GMimeObject* part) {
  // The bracketed markers keep a wrong part type and a part without a content object apart from an
  // empty body, which comes back as "".
  if (!GMIME_IS_PART(part)) return "<not a part>";
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return "<none>";
  const GObjectHandle<GMimeStream> out = AdoptGObject(g_mime_stream_mem_new());
  // Writing the wrapper out undoes the part's transfer encoding, so a base64 body is compared in
  // its decoded form.
  g_mime_data_wrapper_write_to_stream(content, out.get());
  // The array belongs to the stream, so its bytes are copied while the handle is still alive. The
  // explicit length keeps zero bytes in the result.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The index counts from zero, while the names on disk count from one: child 1 is the part stored
// under "2". The pointer is borrowed from the multipart and must not outlive the message.
GMimeObject* Child(GMimeObject* part, int index) { return g_mime_multipart_get_part(GMIME_MULTIPART(part), index); }

bool HasMissingHeader(GMimeObject* part) { return g_mime_object_get_header(part, "X-Apple-Content-Length") != nullptr; }

// The argument supplies the second part whole: header lines, the blank line, then the body if
// there is one. A left-out part ends right after its blank line and so parses with an empty body.
std::string Mixed(const std::string& second) {
  return "Subject: Partial\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nFirst\r\n--b\r\n" +
         second + "\r\n--b--\r\n";
}

// Each test gets a fresh mailbox folder and a separate, empty temporary folder, so anything left
// behind by packing shows up on its own.
class PartCompletionTest : public ::testing::Test {
 protected:
  // The default boundary is the parent of this folder, "Box.mbox", which also holds the
  // attachments, so both places are readable without setting a boundary.
  fs::path Messages() const { return folder_.Path() / "Box.mbox/Messages"; }
  fs::path Attachments() const { return folder_.Path() / "Box.mbox/Attachments/12345"; }

  // The result is that of ReadEmlxMessage: true means some part stayed without its content, so a
  // test of success expects false. The path starts empty for the top part and must be empty again
  // afterwards, which checks that the walk undoes each step it takes.
  bool Complete(GMimeMessage* message) {
    std::vector<int> path;
    const bool incomplete = ReadEmlxMessage(GMIME_OBJECT(message), path, L"12345", Messages().wstring());
    EXPECT_TRUE(path.empty());
    return incomplete;
  }

  TempFolder folder_;
  TempFolder temporary_;
  // Declared after the folder it points to: members are built in order and destroyed in reverse,
  // so the variable is put back before that folder goes away.
  ScopedEnvironment tmpdir_{"TMPDIR", temporary_.Path().c_str()};
};

TEST_F(PartCompletionTest, MessageWithoutLeftOutPartsIsUnchanged) {
  const auto message = Parse(Mixed("Content-Type: text/plain\r\n\r\nSecond"));
  EXPECT_FALSE(Complete(message.get()));
  EXPECT_EQ("Second", Content(Child(g_mime_message_get_mime_part(message.get()), 1)));
}

TEST_F(PartCompletionTest, PartFileInItsOwnEncoding) {
  // The part file holds the body still in the transfer encoding its header names, so the base64
  // text must be decoded once on reading.
  WriteBytes(Messages() / "12345.2.emlxpart", "SGVsbG8sIHdvcmxkIQ==\r\n");
  // A decoy in the attachment folder for the same part: the ".emlxpart" file must win over it.
  WriteBytes(Attachments() / "2/other.bin", "not this");
  const auto message =
      Parse(Mixed(std::string(kMissing) + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"));
  EXPECT_FALSE(Complete(message.get()));
  GMimeObject* second = Child(g_mime_message_get_mime_part(message.get()), 1);
  EXPECT_EQ("Hello, world!", Content(second));
  EXPECT_FALSE(HasMissingHeader(second));
}

TEST_F(PartCompletionTest, EmptyPartFileLeavesThePartIncomplete) {
  // An empty part file still ends the search. The decoy below is not used instead, the header is
  // removed all the same, and only the return value tells that the content is lacking.
  WriteBytes(Messages() / "12345.2.emlxpart", "");
  WriteBytes(Attachments() / "2/other.bin", "not this");
  const auto message = Parse(Mixed(std::string(kMissing) + "Content-Type: text/plain\r\n\r\n"));
  EXPECT_TRUE(Complete(message.get()));
  GMimeObject* second = Child(g_mime_message_get_mime_part(message.get()), 1);
  EXPECT_FALSE(HasMissingHeader(second));
  EXPECT_EQ("", Content(second));
}

// Files in the attachment folder are already decoded, so the base64 named in the part's header
// must not be applied to them again. The Finder file and the empty file beside the report must be
// passed over.
TEST_F(PartCompletionTest, AttachmentFolderFileAsDecodedBytes) {
  WriteBytes(Attachments() / "2/.DS_Store", "finder");
  WriteBytes(Attachments() / "2/empty.txt", "");
  // The length is given because the text holds a zero byte: four characters of "%PDF" and three
  // more bytes make 7.
  WriteBytes(Attachments() / "2/report.pdf", std::string("%PDF\0\x01\x02", 7));
  const auto message =
      Parse(Mixed(std::string(kMissing) + "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                                          "Content-Disposition: attachment; filename=report.pdf\r\n\r\n"));
  EXPECT_FALSE(Complete(message.get()));
  EXPECT_EQ(std::string("%PDF\0\x01\x02", 7), Content(Child(g_mime_message_get_mime_part(message.get()), 1)));
}

TEST_F(PartCompletionTest, NestedAndTopLevelPartPaths) {
  // Child positions 0 and then 1 become "1.2" in the file name, each raised by one and joined with
  // a dot.
  WriteBytes(Messages() / "12345.1.2.emlxpart", "nested");
  const auto nested = Parse(
      "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\nContent-Type: multipart/alternative; "
      "boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\nA\r\n--i\r\n" +
      std::string(kMissing) + "Content-Type: text/html\r\n\r\n\r\n--i--\r\n--o--\r\n");
  EXPECT_FALSE(Complete(nested.get()));
  EXPECT_EQ("nested", Content(Child(Child(g_mime_message_get_mime_part(nested.get()), 0), 1)));

  // The top part has an empty path, so nothing stands between the two dots of the name.
  WriteBytes(Messages() / "12345..emlxpart", "top");
  const auto single = Parse("Subject: s\r\n" + std::string(kMissing) + "Content-Type: text/plain\r\n\r\n");
  EXPECT_FALSE(Complete(single.get()));
  EXPECT_EQ("top", Content(g_mime_message_get_mime_part(single.get())));
  EXPECT_FALSE(HasMissingHeader(g_mime_message_get_mime_part(single.get())));
}

TEST_F(PartCompletionTest, TopLevelPartLooksInTheMessagesOwnAttachmentFolder) {
  // With an empty path there is no numbered subfolder: the file lies directly in the folder named
  // after the message.
  WriteBytes(Attachments() / "whole.txt", "whole");
  const auto single = Parse("Subject: s\r\n" + std::string(kMissing) + "Content-Type: text/plain\r\n\r\n");
  EXPECT_FALSE(Complete(single.get()));
  EXPECT_EQ("whole", Content(g_mime_message_get_mime_part(single.get())));
}

// The entries of a ZIP archive given as bytes.
std::set<std::string> ZipEntries(const std::string& bytes, const fs::path& scratch) {
  // The archive is opened by path, so the bytes go to a file first. Callers must keep that file
  // out of the temporary folder they check for being empty.
  WriteBytes(scratch, bytes);
  int error = 0;
  zip_t* zip = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
  std::set<std::string> names;
  if (zip == nullptr) return {"<not a zip>"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.insert(zip_get_name(zip, i, 0));
  zip_close(zip);
  return names;
}

// A left-out ZIP part: its Content-Type parameters and further header lines, then the blank line.
std::string ArchivePart(const std::string& parameters, const std::string& moreHeaders = "") {
  // Each further header line must bring its own CRLF, since the last one added here forms the
  // blank line that ends the headers.
  return std::string(kMissing) + "Content-Type: application/zip; " + parameters +
         "\r\nContent-Transfer-Encoding: base64\r\n" + moreHeaders + "\r\n";
}

TEST_F(PartCompletionTest, AutoArchivedFolderIsPackedAgain) {
  WriteBytes(Attachments() / "2/Photos/a.jpg", "A");
  WriteBytes(Attachments() / "2/Photos/b.jpg", "BB");
  WriteBytes(Attachments() / "2/Photos/.DS_Store", "finder");
  WriteBytes(Attachments() / "2/Photos/sub/c.jpg", "C");
  // The Finder file and the subfolder's content are left out of the archive, and the folder's own
  // name leads each entry.
  const std::set<std::string> expected = {"Photos/a.jpg", "Photos/b.jpg"};
  // The folder is found by the file name without ".zip", without any name at all, and by a name
  // with leading "../" steps, of which only the last component counts.
  for (const std::string& disposition :
       {std::string("Content-Disposition: attachment; filename=Photos.zip\r\n"), std::string(),
        std::string("Content-Disposition: attachment; filename=\"../../../Photos.zip\"\r\n")}) {
    const auto message = Parse(Mixed(ArchivePart("x-mac-auto-archive=yes", disposition)));
    EXPECT_FALSE(Complete(message.get())) << disposition;
    // The archive is read only after completion has returned, which shows that the part can still
    // read it although its temporary folder is gone.
    EXPECT_EQ(expected,
              ZipEntries(Content(Child(g_mime_message_get_mime_part(message.get()), 1)), folder_.Path() / "check.zip"))
        << disposition;
    // The archive was made in a temporary folder that is gone again.
    EXPECT_TRUE(fs::is_empty(temporary_.Path())) << disposition;
  }
}

TEST_F(PartCompletionTest, ArchiveNameNeverReachesOutOfTheAttachmentFolder) {
  // Taken literally from "Attachments/12345/2", the name "../../secret" would lead to this very
  // folder. Part 2 has no folder of its own, so the part must stay empty and be reported as
  // incomplete.
  WriteBytes(folder_.Path() / "Box.mbox/Attachments/secret/s.txt", "secret");
  const auto message = Parse(Mixed(
      ArchivePart("x-mac-auto-archive=YES", "Content-Disposition: attachment; filename=\"../../secret.zip\"\r\n")));
  EXPECT_TRUE(Complete(message.get()));
  EXPECT_EQ("", Content(Child(g_mime_message_get_mime_part(message.get()), 1)));
  EXPECT_TRUE(fs::is_empty(temporary_.Path()));
}

TEST_F(PartCompletionTest, ArchiveNotWantedOrNotPossible) {
  WriteBytes(Attachments() / "2/Photos/a.jpg", "A");
  WriteBytes(Attachments() / "2/plain.zip", "PK-ish");
  // With the parameter set to NO the matching folder is ignored and the plain file beside it is
  // delivered as it is.
  const auto no =
      Parse(Mixed(ArchivePart("x-mac-auto-archive=NO", "Content-Disposition: attachment; filename=Photos.zip\r\n")));
  EXPECT_FALSE(Complete(no.get()));
  EXPECT_EQ("PK-ish", Content(Child(g_mime_message_get_mime_part(no.get()), 1)));

  // Without the folder there is nothing to pack, so even a part that asks for an archive falls
  // back to the plain file.
  fs::remove_all(Attachments() / "2/Photos");
  const auto noFolder = Parse(Mixed(ArchivePart("x-mac-auto-archive=YES")));
  EXPECT_FALSE(Complete(noFolder.get()));
  EXPECT_EQ("PK-ish", Content(Child(g_mime_message_get_mime_part(noFolder.get()), 1)));
}

TEST_F(PartCompletionTest, MessagePartsAndMultipartsCarryingTheHeader) {
  // For a message part the stored file is a whole message, which has to be parsed into the
  // embedded message and not attached as raw content.
  WriteBytes(Messages() / "12345.2.emlxpart", "Subject: Inner\r\n\r\nInner body\r\n");
  const auto message = Parse(Mixed(std::string(kMissing) + "Content-Type: message/rfc822\r\n\r\n"));
  EXPECT_FALSE(Complete(message.get()));
  GMimeObject* part = Child(g_mime_message_get_mime_part(message.get()), 1);
  ASSERT_TRUE(GMIME_IS_MESSAGE_PART(part));
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
  ASSERT_NE(nullptr, inner);
  EXPECT_STREQ("Inner", g_mime_message_get_subject(inner));

  WriteBytes(Messages() / "12345.1.emlxpart", "child");
  const auto carrying =
      Parse("Subject: s\r\n" + std::string(kMissing) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
            kMissing + "Content-Type: text/plain\r\n\r\n\r\n--b--\r\n");
  // A multipart cannot take a body of its own, so the header on it makes the result incomplete,
  // yet the walk goes on and its child is still filled from "12345.1.emlxpart".
  EXPECT_TRUE(Complete(carrying.get()));
  EXPECT_EQ("child", Content(Child(g_mime_message_get_mime_part(carrying.get()), 0)));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
