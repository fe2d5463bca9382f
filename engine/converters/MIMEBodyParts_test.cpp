// Body parts of converted messages: character sets, transfer encodings, line ends and the mbox
// quoting of "From " lines.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/ZTContainerData.h"
#include "engine/converters/NewlineWriter.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/testing/MIMEStructure.h"
#include "engine/converters/testing/PSTMessageFixture.h"
#include "engine/mime/testing/LocalZone.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::BytesOf;
using converters_testing::ConvertToMIME;
using converters_testing::Holds;
using converters_testing::LeafContents;
using converters_testing::PSTMessage;
using converters_testing::PSTMessageFixture;

// The text through a NewlineWriter fed in pieces of `piece` bytes.
std::string Rewritten(const std::string& text, const char* newline, bool quoteFrom, size_t piece) {
  std::ostringstream out;
  NewlineWriter writer(out, newline, quoteFrom);
  // The last piece may be shorter than the others. A piece size of 0 would never advance.
  for (size_t at = 0; at < text.size(); at += piece) writer.Write(text.data() + at, std::min(piece, text.size() - at));
  // Text such as ">>>" could still become a quoted line, so it can be settled only when Finish
  // tells that nothing follows.
  writer.Finish();
  return out.str();
}

// The expected text does not depend on how the input is cut, so the writer has to remember a CR or
// a half-read "From " between two calls.
TEST(NewlineWriter, LineEndsAndFromLines) {
  struct Case {
    std::string text;
    bool quoteFrom;
    std::string written;
  };
  // A line gets one more > when it consists of any number of > followed directly by "From " with
  // its space. Fromage, a bare From and "> From x" stay as they are. CR, LF and CRLF each count as
  // one line end, so a\r\rb has an empty line in the middle.
  const Case cases[] = {
      {"From here\n>From here\r\n>>From x\rFromage\nFrom\n> From x", true,
       ">From here\n>>From here\n>>>From x\nFromage\nFrom\n> From x"},
      {"From here\r\nend\n", false, "From here\nend\n"},
      {"a\r\rb\n\nc\r\n", true, "a\n\nb\n\nc\n"},
      {">>>", true, ">>>"},
      {"From ", true, ">From "},
  };
  for (const Case& c : cases) {
    // Pieces of one to three bytes cut CRLF and "From " at different places, while 1000 bytes take
    // each text whole.
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
      EXPECT_EQ(Rewritten(c.text, "\n", c.quoteFrom, piece), c.written) << c.text << " in pieces of " << piece;
    }
  }
  // The other direction: a lone LF and a lone CR both grow to CRLF, and without quoting the From
  // line is left alone.
  EXPECT_EQ(Rewritten("a\nFrom b\rc", "\r\n", false, 1), "a\r\nFrom b\r\nc");
}

// The start of the text counts as the start of a line, so the first From is quoted although no
// line end precedes it.
TEST(NewlineWriter, EscapeMboxFromLines) {
  auto text = boost::make_shared<std::string>("From one\r\nFrom two");
  std::ostringstream out;
  EscapeMboxFromLines(ZTDataLock<ZTDataStreamIn>(boost::make_shared<ZTContainerData<std::string>>(text)), out, "\n");
  EXPECT_EQ(out.str(), ">From one\n>From two");
}

class MIMEBodyPartsTest : public ::testing::Test {
 protected:
  PSTMessageFixture fixture_;
  testing::ScopedDefaultZone zone_{"UTC"};
};

// The same text is stored in three ways and must come out as the same UTF-8. Where the message
// names no code page, the one of the store decides.
TEST_F(MIMEBodyPartsTest, TextInEveryEncoding) {
  struct Case {
    const char* what;
    uint32_t bodyTag;
    std::vector<uint8_t> bytes;
    int32_t codePage;  // 0: none
    std::string header;
    std::string decoded;
  };
  // In UTF-8 the accented letter is C3 A9 and the euro sign E2 82 AC; code page 1252 has them as
  // the single bytes E9 and 80.
  const std::string accented = "Caf\xc3\xa9 \xe2\x82\xac";
  const Case cases[] = {
      {"UTF-16LE", kTagBody, ZentrelStringUtilities::WStringToUTF16LEBytes(L"Caf\u00e9 \u20ac"), 0,
       "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n", accented},
      {"8-bit in the message's code page",
       0x1000001E,
       {'C', 'a', 'f', 0xE9, ' ', 0x80},
       1252,
       "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       accented},
      {"8-bit in the store's code page",
       0x1000001E,
       {'C', 'a', 'f', 0xE9, ' ', 0x80},
       0,
       "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       accented},
  };
  for (const Case& c : cases) {
    PSTMessage m = fixture_.NewMessage();
    if (c.bodyTag == kTagBody) {
      m->write_prop(kTagBody, std::wstring(L"Caf\u00e9 \u20ac"));
    } else {
      // The tag 0x1000001E is the body with the type of an 8-bit string, so the bytes are stored
      // as given, without a conversion to UTF-16.
      m->get_property_bag().write_prop(c.bodyTag, c.bytes);
    }
    if (c.codePage != 0) m->write_prop(kTagInternetCodepage, c.codePage);
    m = fixture_.Commit(m);
    const std::string mime = ConvertToMIME(m);
    EXPECT_TRUE(Holds(mime, c.header)) << c.what << "\n" << mime;
    const std::vector<std::string> contents = LeafContents(mime);
    ASSERT_EQ(contents.size(), 1u) << c.what;
    // Only the start is compared, because a line end may follow the decoded text.
    EXPECT_EQ(contents[0].substr(0, c.decoded.size()), c.decoded) << c.what;
  }
}

TEST_F(MIMEBodyPartsTest, BodiesStoredWithTheirTerminatorEndWithTheirText) {
  // Writers of PST files store the NUL that ends a text, and sometimes bytes after it.
  std::wstring longText;
  // Every fiftieth step adds a line break, 60 in all, and the last step is one of them, so the
  // text itself ends with CRLF.
  for (int i = 0; i < 3000; ++i) longText += (i % 50 == 49) ? L"\r\n" : L"\u00e9";
  std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(longText);
  // A UTF-16 NUL and then the letter x: neither may reach the output.
  utf16.insert(utf16.end(), {0, 0, 'x', 0});
  PSTMessage m = fixture_.NewMessage();
  m->get_property_bag().write_prop(kTagBody, utf16);
  m->write_prop(kTagHtml, std::vector<uint8_t>{'<', 'p', '>', 'h', 'i', 0});
  m->write_prop(kTagInternetCodepage, int32_t{65001});
  m = fixture_.Commit(m);
  const std::string mime = ConvertToMIME(m);
  // Quoted-printable would write a NUL as =00.
  EXPECT_FALSE(Holds(mime, "=00")) << mime;
  // The parts as decoded, without the line end that closes each.
  const auto text = [](std::string part) {
    // For a part of nothing but line ends find_last_not_of gives npos, and npos + 1 is 0, so the
    // whole part is erased.
    part.erase(part.find_last_not_of("\r\n") + 1);
    return part;
  };
  const std::vector<std::string> contents = LeafContents(mime);
  ASSERT_EQ(contents.size(), 2u);
  std::string expected = ZentrelStringUtilities::WStringToUTF8(longText);
  // The stored text ends with a line break of its own, which has to go here as well because the
  // lambda removes it from the part.
  expected.erase(expected.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(text(contents[0]), expected);
  EXPECT_EQ(text(contents[1]), "<p>hi");

  PSTMessage ansi = fixture_.NewMessage();
  // The 8-bit body ends with two NULs. No code page is set, so E9 is read in that of the store.
  ansi->get_property_bag().write_prop(0x1000001E, std::vector<uint8_t>{'C', 'a', 'f', 0xE9, 0, 0});
  ansi = fixture_.Commit(ansi);
  const std::vector<std::string> ansiContents = LeafContents(ConvertToMIME(ansi));
  ASSERT_EQ(ansiContents.size(), 1u);
  EXPECT_EQ(text(ansiContents[0]), "Caf\xc3\xa9");
}

TEST_F(MIMEBodyPartsTest, UnknownCodePageIsSentAsItIs) {
  // Neither the message's nor the store's code page is registered: the bytes go out in base64,
  // with no charset to name.
  PSTMessage m = fixture_.NewMessage();
  m->get_property_bag().write_prop(0x1000001E, std::vector<uint8_t>{'a', 0xFF, 'b'});
  m->write_prop(kTagInternetCodepage, int32_t{1});
  m = fixture_.Commit(m);
  // The last argument is the store's code page. It is 1 like the message's, so falling back to it
  // finds no encoding either.
  ZentrelMIMEEngineCommon::PSTMessageToMIMEConverter converter(false, false, false, 1);
  std::ostringstream out;
  converter.Convert(out, m, {}, {});
  // The bytes 61 FF 62 are Yf9i in base64. FF is not valid UTF-8, so its arrival shows that
  // nothing was converted.
  EXPECT_TRUE(Holds(out.str(), "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYf9i\r\n"))
      << out.str();
}

TEST_F(MIMEBodyPartsTest, LongBodiesKeepEveryCharacter) {
  // Multibyte characters cut by every block edge of the conversion and the encoder.
  std::wstring body;
  // The steps add one, two or five bytes of UTF-8, so the characters do not keep to a fixed grid
  // and block edges fall inside some of them.
  for (int i = 0; i < 3000; ++i) body += (i % 7 == 0) ? L"\r\n" : (i % 3 == 0 ? L"\u00e9\u4e2d" : L"x");
  PSTMessage m = fixture_.NewMessage();
  m->write_prop(kTagBody, body);
  m = fixture_.Commit(m);
  for (const bool unix : {false, true}) {
    const std::string mime = ConvertToMIME(m, unix);
    const std::vector<std::string> contents = LeafContents(mime);
    ASSERT_EQ(contents.size(), 1u);
    std::string expected = ZentrelStringUtilities::WStringToUTF8(body);
    if (unix) {
      // With Unix line ends the output has LF where the body had CRLF, so the CR of each pair is
      // taken out of the expected text.
      for (size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.erase(at, 1);
    }
    EXPECT_EQ(contents[0].substr(0, expected.size()), expected);
    // One kind of line end throughout.
    EXPECT_EQ(Holds(mime, "\r"), !unix);
    if (!unix) {
      for (size_t at = mime.find('\n'); at != std::string::npos; at = mime.find('\n', at + 1)) {
        ASSERT_EQ(mime[at - 1], '\r') << at;
      }
    }
  }
}

// Quoted-printable leaves "From " readable, so the quoting is needed in encoded bodies too. It
// applies to the text and the HTML part alike.
TEST_F(MIMEBodyPartsTest, MboxQuotesFromLinesInEncodedBodies) {
  PSTMessage m = fixture_.NewMessage();
  m->write_prop(kTagBody, std::wstring(L"From here\n>From here\n>>From x\nFromage\nFrom\n> From x\n"));
  // The From line is the last one and has no line end after it, but it must be quoted all the
  // same.
  m->write_prop(kTagHtml, std::vector<uint8_t>{'<', 'b', '>', '\n', 'F', 'r', 'o', 'm', ' ', 'x'});
  m->write_prop(kTagInternetCodepage, int32_t{65001});
  m = fixture_.Commit(m);
  const std::string mbox = ConvertToMIME(m, true, true);
  EXPECT_TRUE(Holds(mbox, "\n>From here\n>>From here\n>>>From x\nFromage\nFrom\n> From x\n"));
  EXPECT_TRUE(Holds(mbox, "<b>\n>From x"));
  EXPECT_FALSE(Holds(mbox, "\r"));
  const std::string mime = ConvertToMIME(m);
  // Outside mbox the same lines keep their number of > signs, and just their line ends change to
  // CRLF.
  EXPECT_TRUE(Holds(mime, "\r\nFrom here\r\n>From here\r\n"));
}

// An HTML property without bytes still counts as a body, so the message stays
// multipart/alternative with two parts.
TEST_F(MIMEBodyPartsTest, EmptyBodyStillGetsItsPart) {
  PSTMessage m = fixture_.NewMessage();
  m->write_prop(kTagBody, std::wstring(L"x"));
  m->write_prop(kTagHtml, std::vector<uint8_t>{'<', 'p', '>'});
  m = fixture_.Commit(m);
  // Emptying the HTML value leaves the property with no bytes.
  m->get_property_bag().write_prop(kTagHtml, std::vector<uint8_t>{});
  const std::string mime = ConvertToMIME(m);
  EXPECT_EQ(converters_testing::Structure(mime), "multipart/alternative[text/plain,text/html]");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
