/*
 * Holds the header text helpers to two kinds of expectation: fixed texts written out in the tests,
 * and what GMime gives for the same input. The comparing tests run an input through GMime and
 * through the helper, then require equal text, so they also pin where the two are meant to part.
 * For a mailbox this includes refusing a shape, which leaves the writing to GMime. Header blocks
 * are compared for messages read whole, cut short, changed after reading, and built without
 * reading at all.
 */
#include "engine/mime/HeaderText.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mime/EncodedWords.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

TEST(HeaderText, APlainMailboxIsWrittenAsGMimeWritesIt) {
  // Each From value: whether it has the plain shape. Either way the text is GMime's own.
  const struct {
    const char* from;
    bool plain;
  } cases[] = {
      {"Sender 0 <sender0@example.com>", true},
      {"sender0@example.com", true},
      {"<a.b+c_d-e@mail.example-host.org>", true},
      {"John Smith <JOHN.SMITH@example.com>", true},
      {"X <x@a1.b2>", true},
      {"\"Doe, John\" <john@example.com>", false},
      {"J. Smith <j@example.com>", false},
      {"O'Brien <o@example.com>", false},
      {"=?UTF-8?B?w6l0w6k=?= <e@example.com>", false},
      {"user@Example.COM", false},
      {"user@m\xC3\xBCnchen.de", false},
      {"user@xn--mnchen-3ya.de", false},
      {"user@ex--ample.com", false},
      {"user@-example.com", false},
      {"a@b.c, d@e.f", false},
      {"Friends: a@b.c, d@e.f;", false},
      {"no address at all", false},
  };
  for (const auto& c : cases) {
    InternetAddressList* list = internet_address_list_parse(g_mime_parser_options_get_default(), c.from);
    // A null list is a valid argument of PlainMailboxText and gives an empty result; there is
    // nothing to write or release, so the case ends here.
    if (list == nullptr) {
      EXPECT_FALSE(c.plain) << c.from;
      EXPECT_EQ(std::nullopt, PlainMailboxText(list));
      continue;
    }
    // FALSE asks for the unencoded form, the one PlainMailboxText imitates. The caller owns the
    // returned string, so it is copied before being freed.
    char* written = internet_address_list_to_string(list, g_mime_format_options_get_default(), FALSE);
    const std::string gmime = written != nullptr ? written : "";
    g_free(written);
    const std::optional<std::string> plain = PlainMailboxText(list);
    // The list can go before the checks, because both texts are already strings of their own.
    g_object_unref(list);
    // The shape is checked for each parsed case, the text only where there is one: a refused list
    // has nothing to compare.
    EXPECT_EQ(c.plain, plain.has_value()) << c.from << " -> " << gmime;
    if (plain) EXPECT_EQ(gmime, *plain) << c.from;
  }
}

TEST(HeaderText, SemicolonPieces) {
  struct Case {
    std::string value;
    std::string before;
    std::string after;
  };
  // The two cuts are independent: " text/html ;a=1;b=2" gives " text/html " up to the first
  // semicolon and "b=2" after the last, so "a=1" is in neither. Spaces stay, since neither
  // function trims.
  const Case cases[] = {
      {"text/plain; charset=utf-8", "text/plain", " charset=utf-8"},
      {" text/html ;a=1;b=2", " text/html ", "b=2"},
      {"application/pdf", "application/pdf", "application/pdf"},
      {";x", "", "x"},
      {"from a; by b;", "from a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextBeforeSemicolon(c.value), c.before) << c.value;
    EXPECT_EQ(TextAfterLastSemicolon(c.value), c.after) << c.value;
  }
}

TEST(HeaderText, DecodesEncodedWords) {
  // Byte E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8; the base64 word holds "lait". The
  // spaces around "au" stay because plain text stands between the encoded words.
  EXPECT_EQ(DecodeHeaderText("=?ISO-8859-1?Q?caf=E9?= au =?UTF-8?B?bGFpdA==?="), "caf\xC3\xA9 au lait");
  EXPECT_EQ(DecodeHeaderText("plain"), "plain");
  // An empty value is still a value; only a null pointer means that there is none.
  EXPECT_EQ(DecodeHeaderText(""), "");
  EXPECT_EQ(DecodeHeaderText(nullptr), std::nullopt);
  EXPECT_EQ(DecodeHeaderText("=?x-unknown?Q?abc?="), "abc") << "an unknown charset still gives its bytes";
}

// Values are unfolded and decoded by our own decoder; where GMime's decoder is right (no run of
// adjacent base64 words with padding), both give the same text.
TEST(HeaderText, DecodesAsGMimeDoesWhereGMimeIsRight) {
  const char* const values[] = {
      "  leading and trailing  ",
      "tabs\tand  runs   of spaces",
      "folded\r\n line\n\tand more",
      "a = b ? c",
      "= ?not encoded? =",
      "?=a=",
      "=?",
      "x=?utf-8?q?y?=",
      "=?utf-8?q?a?= =?utf-8?q?b?=",
      "=?utf-8?q?a?=  plain",
      "=?utf-8?b?broken",
      "=?iso-8859-1?q?=E9?=",
      "\"quoted =?utf-8?q?x?=\" (comment)",
      "caf\xC3\xA9 raw UTF-8",
      "raw latin-1 caf\xE9",
      "broken \xC3( UTF-8",
      "control \x01\x7F bytes",
      "",
  };
  for (const char* value : values) {
    // GMime is handed the value already unfolded, so that the comparison is about decoding and not
    // about line folds.
    char* expected =
        g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), UnfoldHeaderText(value).c_str());
    ASSERT_NE(expected, nullptr) << value;
    EXPECT_EQ(DecodeHeaderText(value), std::string(expected)) << value;
    g_free(expected);
  }
}

std::string GMimeHeaderBlock(GMimeMessage* message) {
  // The result is owned here and may be null, which is read as an empty block.
  char* headers = g_mime_object_get_headers(GMIME_OBJECT(message), g_mime_format_options_get_default());
  const std::string text = headers == nullptr ? std::string() : headers;
  g_free(headers);
  return text;
}

// GMime writes 8-bit header bytes as they are; the block is given as UTF-8, those bytes read as
// unlabelled text is (the same for the whole block here, whose 8-bit headers share a charset).
void ExpectGMimeHeaderBlock(GMimeMessage* message, const std::string& what) {
  EXPECT_EQ(HeaderBlockText(message), UndeclaredTextToUTF8(GMimeHeaderBlock(message))) << what;
}

TEST(HeaderText, HeaderBlockIsTheOneGMimeWrites) {
  const char* const texts[] = {
      "From: a@example.com\nSubject: plain\nMIME-Version: 1.0\nContent-Type: text/plain\n\nbody\n",
      "Content-Type: text/plain\nFrom: a@example.com\nContent-Transfer-Encoding: 7bit\nSubject: mixed order\n\nb\n",
      "From: crlf@example.com\r\nSubject: CR LF line ends\r\nContent-Type: text/plain\r\n\r\nbody\r\n",
      "Subject: folded\n and continued\n\tonce more\nX-Empty:\nX-Spaced :  value  \nContent-Type: text/plain;\n "
      "charset=utf-8\n\nbody\n",
      "Subject: =?utf-8?q?encoded?= raw \xC3\xA9 bytes\nTo: Group: a@example.com;\nReceived: from x; Mon, 1 Jan "
      "2024\n\n",
      "Subject: no body",
      "Subject: cut in a line\nFrom: a@exa",
      "Content-Type: multipart/mixed; boundary=b\nSubject: multipart\n\n--b\nContent-Type: text/plain\n\nx\n--b--\n",
      "",
  };
  for (const char* text : texts) {
    GObjectHandle<GMimeMessage> message = testing::ParseMessage(text);
    // An input that yields no message has no block to compare.
    if (!message) continue;
    ExpectGMimeHeaderBlock(message.get(), text);
    // Setting a header after the read mixes one that GMime must format with others still in their
    // raw form; the block has to reflect the change.
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Date", "Mon, 1 Jan 2024 00:00:00 +0000", "UTF-8");
    ExpectGMimeHeaderBlock(message.get(), std::string("with a Date set: ") + text);
  }
  for (const auto& entry : std::filesystem::directory_iterator(MIME_TESTDATA_DIR)) {
    if (entry.path().extension() != ".eml") continue;
    const std::string name = entry.path().filename().string();
    const std::string bytes = testing::ReadTestFile(name);
    // Each prefix length in steps of seven is parsed afresh, so a 20-byte file is read at 0, 7 and
    // 14 bytes. The cuts can fall inside a header name, a fold or a line end.
    for (size_t cut = 0; cut <= bytes.size(); cut += 7) {
      GObjectHandle<GMimeMessage> message = testing::ParseMessage(bytes.substr(0, cut));
      if (message) ExpectGMimeHeaderBlock(message.get(), name + std::string(" cut at ") + std::to_string(cut));
    }
  }
  // A message that was never parsed has no header text as read, so its block rests on GMime's
  // formatting. The handle takes over the new reference and releases it.
  GObjectHandle<GMimeMessage> built = AdoptGObject(g_mime_message_new(TRUE));
  g_mime_object_set_header(GMIME_OBJECT(built.get()), "Subject", "made, not read", "UTF-8");
  ExpectGMimeHeaderBlock(built.get(), "built message");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
