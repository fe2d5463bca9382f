/*
 * Checks the decoding of a part's content by parsing small messages built in memory and comparing
 * the bytes or UTF-8 text that comes out. Some expected values are written out as literals; others
 * come from a second route to the same result, such as the decoded stream or GMime's own line-end
 * filter. The tests also cover state that outlives one call: the position of a shared content
 * stream, content kept with the part, and filters that must not stay behind on it.
 */
#include "engine/mime/MimePartContent.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;

// The top-level part of a message made of the headers and the body.
struct SinglePart {
  // The two line ends added after `headers` close the header block, so `headers` must not end in
  // one itself: an extra one would become the first byte of the body.
  explicit SinglePart(const std::string& headers, const std::string& body)
      : message(ParseMessage("From: a@example.com\nMIME-Version: 1.0\n" + headers + "\n\n" + body)) {}
  // The pointer is borrowed from `message`, so it is good only while this SinglePart lives;
  // callers must not release it.
  GMimePart* part() const { return GMIME_PART(g_mime_message_get_mime_part(message.get())); }
  GObjectHandle<GMimeMessage> message;
};

std::string Base64(const std::string& bytes) {
  std::ostringstream encoded;
  Base64EncodeLines(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int64_t>(bytes.size()), encoded,
                    "\n");
  return encoded.str();
}

// The buffer is kept to 7 bytes so that even a short text takes several reads: the 13 bytes of
// "Hello, world!" need at least two, and a decoder has to carry its state from one to the next.
// Reading stops at the end and also at an error, which shows up as missing bytes.
std::string ReadAll(GMimeStream* stream) {
  std::string bytes;
  char buffer[7];
  for (ssize_t n; (n = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

TEST(MimePartContent, DecodedStreamUndoesTheTransferEncoding) {
  struct Case {
    std::string encoding;
    std::string body;
    std::string decoded;
  };
  // In the uuencode case the first character of the data line gives its length: "%" is 37, less 32
  // is 5, the five bytes of "Hello". The 7bit case holds "=41" to show that a quoted-printable
  // escape is left alone under another encoding.
  const Case cases[] = {
      {"base64", "SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
      {"quoted-printable", "caf=C3=A9 =\nau lait=3D", "caf\xC3\xA9 au lait="},
      {"x-uuencode", "begin 644 a.txt\n%2&5L;&\\`\n`\nend", "Hello"},
      {"7bit", "plain =41 text", "plain =41 text"},
      {"8bit", "caf\xE9", "caf\xE9"},
      {"binary", "raw", "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const SinglePart single("Content-Type: application/octet-stream\nContent-Transfer-Encoding: " + c.encoding, c.body);
    GObjectHandle<GMimeStream> stream = AdoptGObject(GetDecodedContentStream(single.part()));
    ASSERT_TRUE(stream);
    std::string decoded = ReadAll(stream.get());
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, c.decoded);
    // A second stream starts from the beginning again.
    GObjectHandle<GMimeStream> again = AdoptGObject(GetDecodedContentStream(single.part()));
    // For 7bit, 8bit and binary both handles are the content stream itself, which the first
    // ReadAll left at its end, so this fails unless the second call rewinds it. Only the beginning
    // is compared, since a line end may follow the body.
    EXPECT_EQ(ReadAll(again.get()).substr(0, c.decoded.size()), c.decoded);
  }
}

// The expected bytes are whatever the decoded stream gives, so malformed input (stray characters,
// "=" in the middle, a lone base64 digit) is checked for agreement between the two routes and not
// against a fixed answer. A change to one decoder has to be matched in the other.
TEST(MimePartContent, OnePassDecodingGivesWhatTheDecodedStreamGives) {
  std::string longBase64;
  // Each line is 28 base64 digits, or 21 bytes, so the body is 87,000 bytes encoded and 63,000
  // decoded, far more than the short cases give the decoder.
  for (int i = 0; i < 3000; ++i) longBase64 += "SGVsbG8sIHdvcmxkIQ0KAAECA/7/\n";
  const std::pair<std::string, std::string> cases[] = {
      {"base64", "SGVsbG8sIHdvcmxkIQ=="},
      {"base64", longBase64},
      {"base64", "SGVs bG8*sI\r\nHdv=cmxk=IQ"},
      {"base64", "SGVsbG8=SGVsbG8="},
      {"base64", "S"},
      {"quoted-printable", "caf=C3=A9 =\nau lait=3D"},
      {"quoted-printable", "bad =ZZ escape =4 and a trailing ="},
      {"quoted-printable", "soft=\r\nbreak  \r\nspaces  "},
      {"x-uuencode", "begin 644 a.txt\n%2&5L;&\\`\n`\nend"},
      {"7bit", "plain =41 text\r\nline"},
      {"base64", ""},
  };
  for (const auto& [encoding, body] : cases) {
    SCOPED_TRACE(encoding + ": " + body.substr(0, 40));
    const SinglePart single("Content-Type: application/octet-stream\nContent-Transfer-Encoding: " + encoding, body);
    GObjectHandle<GMimeStream> stream = AdoptGObject(GetDecodedContentStream(single.part()));
    ASSERT_TRUE(stream);
    const std::string expected = ReadAll(stream.get());
    std::string text = "left over";
    // The stream above has been read to its end and is still held. With 7bit it is the part's own
    // content stream, so this call must start from the beginning by itself. The text already in
    // `text` shows that the output is replaced, not appended to.
    GetDecodedContent(single.part(), text);
    EXPECT_EQ(text, expected);
    std::vector<unsigned char> bytes(3, 'x');
    GetDecodedContent(single.part(), bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // Decoded ahead and kept with the part, the content is the same.
    EXPECT_EQ(KeepDecodedContent(single.part()), expected.size());
    std::vector<unsigned char> kept(3, 'x');
    GetDecodedContent(single.part(), kept);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), expected);
  }
  // A new part has no content object at all, unlike the case with an empty body; the output must
  // still be cleared.
  GObjectHandle<GMimePart> empty = AdoptGObject(g_mime_part_new());
  std::string none = "left over";
  GetDecodedContent(empty.get(), none);
  EXPECT_EQ(none, "");
}

TEST(MimePartContent, KeptContentIsTakenOnceThenThePartIsDecodedAgain) {
  const SinglePart single("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64", Base64("first"));
  EXPECT_EQ(KeepDecodedContent(single.part()), 5u);
  // The part changes after its content was kept: the kept bytes still come first, once.
  GObjectHandle<GMimeStream> other = AdoptGObject(g_mime_stream_mem_new_with_buffer("second", 6));
  // The default encoding marks the new content as not transfer-encoded, so "second" is read as it
  // stands although the part was parsed as base64.
  GObjectHandle<GMimeDataWrapper> content =
      AdoptGObject(g_mime_data_wrapper_new_with_stream(other.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(single.part(), content.get());
  std::vector<unsigned char> bytes;
  GetDecodedContent(single.part(), bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "first");
  // The kept bytes were used up by the call before, so this one reads the content now set on the
  // part. `bytes` still holds "first" and must be replaced.
  GetDecodedContent(single.part(), bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second");
  // Kept content goes with the part when it is never taken.
  const SinglePart unused("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64",
                          Base64(std::string(1000, 'a')));
  EXPECT_EQ(KeepDecodedContent(unused.part()), 1000u);
}

// Both functions must accept a part without content: the stream is NULL, and asking for CR LF adds
// no line end to the empty text.
TEST(MimePartContent, PartWithoutContentGivesNoStreamAndNoText) {
  GObjectHandle<GMimePart> part = AdoptGObject(g_mime_part_new());
  EXPECT_EQ(GetDecodedContentStream(part.get()), nullptr);
  EXPECT_EQ(GetDecodedPartText(part.get(), true), "");
}

TEST(MimePartContent, TextIsDecodedThenConvertedThenGivenCRLF) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    bool crlf;
    std::string text;
  };
  // The order of the steps shows in the first case: the base64 gives 63 61 66 E9 0A 6E E5 6C 0A,
  // then ISO-8859-1 turns E9 into C3 A9 and E5 into C3 A5, and last each 0A gains a 0D. Where the
  // charset is missing or unknown, 80 must come out as the euro sign, E2 82 AC, which windows-1252
  // gives and ISO-8859-1 would not.
  const Case cases[] = {
      {"base64 ISO-8859-1 with CR LF",
       "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: base64", "Y2Fm6Qpu5WwK", true,
       "caf\xC3\xA9\r\nn\xC3\xA5l\r\n"},
      {"without CR LF the LF stays", "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64",
       "Y2Fm6Qpu5WwK", false, "caf\xC3\xA9\nn\xC3\xA5l\n"},
      {"an existing CR LF is kept", "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: base64",
       "YQ0KYgpj", true, "a\r\nb\r\nc"},
      {"utf-8 in lower case is taken as it is", "Content-Type: text/plain; charset=utf-8", "caf\xC3\xA9", false,
       "caf\xC3\xA9"},
      {"utf8 without the hyphen is converted", "Content-Type: text/plain; charset=utf8", "caf\xC3\xA9", false,
       "caf\xC3\xA9"},
      {"windows-1252 quotes", "Content-Type: text/plain; charset=windows-1252", "\x93q\x94 \x80", false,
       "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
      {"Shift_JIS", "Content-Type: text/plain; charset=Shift_JIS", "\x93\xFA\x96\x7B", false,
       "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"quoted-printable without a charset", "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable",
       "a=3Db=\nc", false, "a=bc"},
      {"no charset, UTF-8 bytes stay", "Content-Type: text/plain", "na\xC3\xAFve", false, "na\xC3\xAFve"},
      {"no charset, other bytes are windows-1252", "Content-Type: text/plain", "na\xEFve \x80\n", true,
       "na\xC3\xAFve \xE2\x82\xAC\r\n"},
      {"unknown charset, UTF-8 bytes stay", "Content-Type: text/plain; charset=x-no-such-charset", "\xE2\x82\xAC",
       false, "\xE2\x82\xAC"},
      {"unknown charset, other bytes are windows-1252", "Content-Type: text/plain; charset=x-no-such-charset",
       "\x80 caf\xE9\nx", true, "\xE2\x82\xAC caf\xC3\xA9\r\nx"},
      {"empty body", "Content-Type: text/plain", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SinglePart single(c.headers, c.body);
    std::string text = GetDecodedPartText(single.part(), c.crlf);
    // GMime's parser may end the content with the line end before the end of the message.
    EXPECT_EQ(text, c.text);
  }
}

// The charset labels mail carries under names that are not GMime's: each against the converter
// ICU opens for it, and the text of a part so labelled, decoded from that charset.
TEST(MimePartContent, CharsetAliasesAreDecodedByTheConverterICUNames) {
  // The `icuName` values are ICU's own canonical converter names, so they depend on the alias
  // table of the ICU library linked in; an ICU with other tables can fail the name check while the
  // decoded text is still right.
  const struct {
    const char* label;
    const char* icuName;
    std::string body;
    std::string text;
  } cases[] = {
      {"unicode-1-1-utf-7", "UTF-7", "caf+AOk- +IKw-", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"x-unicode-2-0-utf-7", "UTF-7", "caf+AOk-", "caf\xC3\xA9"},
      {"utf-7", "UTF-7", "caf+AOk-", "caf\xC3\xA9"},
      {"unicode-1-1-utf-8", "UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ks_c_5601-1987", "windows-949-2000", "\xC7\xD1", "\xED\x95\x9C"},
      {"x-mac-roman", "macos-0_2-10.2", "caf\x8E", "caf\xC3\xA9"},
      {"x-gbk", "windows-936-2000", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"x-sjis", "ibm-943_P15A-2003", "\x82\xA0", "\xE3\x81\x82"},
      {"windows-874", "windows-874-2000", "\xA1", "\xE0\xB8\x81"},
      {"tis-620", "windows-874-2000", "\xA1", "\xE0\xB8\x81"},
      {"iso-8859-8-i", "ibm-5012_P100-1999", "\xF9", "\xD7\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(c.label, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_STREQ(ucnv_getName(converter, &status), c.icuName);
    // The name compared above belongs to the converter, so closing has to come after the
    // comparison.
    ucnv_close(converter);
    const SinglePart single(std::string("Content-Type: text/plain; charset=") + c.label, c.body);
    EXPECT_EQ(GetDecodedPartText(single.part(), false), c.text);
  }
}

// GMime's filter serves as the reference. For example "\n\r\n\r\r\n\n" must become
// "\r\n\r\n\r\r\n\r\n": the bare LFs gain a CR, while existing CR LF pairs and the lone CR stay.
TEST(MimePartContent, LineEndsComeOutAsGMimesFilterGivesThem) {
  for (const std::string body : {"a\nb\r\nc\rd\r\r\ne\n\nf", "\n\r\n\r\r\n\n", "no line end", "\r", "\n", "x\n"}) {
    // The filter remembers the last character it saw, so each body gets a new one. FALSE tells it
    // not to add a line end at the end of the text. `out` points into the filter's own buffer and
    // is valid only while the filter lives.
    GObjectHandle<GMimeFilter> filter = AdoptGObject(g_mime_filter_unix2dos_new(FALSE));
    char* out = nullptr;
    size_t outLength = 0;
    size_t outPrespace = 0;
    std::string in = body;
    g_mime_filter_complete(filter.get(), in.data(), in.size(), 0, &out, &outLength, &outPrespace);
    // Base64 carries the CRs and LFs through the message as letters, so the parser cannot take
    // them for line ends of its own.
    const SinglePart single("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64", Base64(body));
    EXPECT_EQ(GetDecodedPartText(single.part(), true), std::string(out, outLength)) << body;
  }
}

// The order of the calls matters: the one with CR LF comes first, so a filter left on the part
// would show as a CR in the second result.
TEST(MimePartContent, TextDoesNotChangeThePart) {
  const SinglePart single("Content-Type: text/plain; charset=iso-8859-1", "caf\xE9\n");
  EXPECT_EQ(GetDecodedPartText(single.part(), true), "caf\xC3\xA9\r\n");
  EXPECT_EQ(GetDecodedPartText(single.part(), false), "caf\xC3\xA9\n") << "no filter stays on the content";
}

// The 20,000 lines of 7 bytes make 140,000 bytes stored and 180,000 expected, as each E9 becomes
// two bytes and each LF gains a CR. A byte lost or doubled where one buffer ends and the next
// begins would break the comparison.
TEST(MimePartContent, LongTextCrossesStreamBuffers) {
  std::string body;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    body += "line \xE9\n";
    expected += "line \xC3\xA9\r\n";
  }
  const SinglePart single("Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: 8bit", body);
  EXPECT_EQ(GetDecodedPartText(single.part(), true), expected);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
