/*
 * Parses small hand-written messages, walks them with CollectMessageParts and compares the filled
 * MessageParts record with what the message should yield. Mixed builds the text and Collect turns
 * text into a record; the tests then recognise the sorted parts by Content-ID or MIME type. Tests
 * that need a second walk, a bound or control over the message's lifetime parse and walk by
 * themselves. What a walk decodes stays attached to the parsed message, so two walks over one
 * message share it, while two calls of Collect share nothing.
 */
#include "engine/mime/MessageParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mime/ParseRepairs.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;

// A multipart/mixed message of the given parts, each written out with its headers and body.
std::string Mixed(const std::vector<std::string>& parts) {
  // The outer boundary is "b", so a container nested in a part must use another one, as the
  // encrypted message does with "e"; otherwise its delimiters would split the outer message.
  std::string text = "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
  // The line end added after a part belongs to the next delimiter, so a body given as "one" stays
  // "one". A part must bring its own blank line between headers and body.
  for (const std::string& part : parts) text += "--b\n" + part + "\n";
  return text + "--b--\n";
}

// The message is released on return, yet the record stays usable because CollectMessageParts
// retains what it stores. A failed parse is reported and gives an empty record. No
// DecodedMessagesBound is in force here, so decoded messages are not counted against a shared
// limit.
MessageParts Collect(const std::string& text) {
  GObjectHandle<GMimeMessage> message = ParseMessage(text);
  EXPECT_TRUE(message);
  MessageParts parts;
  if (message) g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
  return parts;
}

// A null object gives "none", so a missing body shows up as a readable mismatch. GMime hands over
// an allocated string, which is copied before it is freed.
std::string TypeOf(GMimeObject* object) {
  if (object == nullptr) return "none";
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
  std::string text(type);
  g_free(type);
  return text;
}

// The ID comes back without the angle brackets of the header, so "<t1>" is compared as "t1". A
// null object is not handled: callers test an optional handle first.
std::string ContentId(GMimeObject* object) {
  const char* id = g_mime_object_get_content_id(object);
  return id == nullptr ? "" : id;
}

TEST(MessageParts, SortsPartsByTypeAndDisposition) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string text;  // Content-ID of the body text part, or "none"
    std::string html;
    // Both lists are in walk order, and the comparison depends on that order.
    std::vector<std::string> attachments;
    std::vector<std::string> inlines;
  };
  // Two rows show the fallback when a body is taken: the second inline text t2 finds textPart held
  // by t1 and ends in inlineParts; r1 and f1 find htmlPart held by e1 and follow the same way.
  const Case cases[] = {
      {"inline text and text attachment",
       {"Content-ID: <t1>\nContent-Type: text/plain\n\none",
        "Content-ID: <t2>\nContent-Type: text/plain\nContent-Disposition: attachment\n\ntwo"},
       "t1",
       "none",
       {"t2"},
       {}},
      {"two inline texts",
       {"Content-ID: <t1>\nContent-Type: text/plain\n\none", "Content-ID: <t2>\nContent-Type: text/plain\n\ntwo"},
       "t1",
       "none",
       {},
       {"t2"}},
      {"INLINE in capitals",
       {"Content-ID: <h1>\nContent-Type: text/html\nContent-Disposition: INLINE\n\n<p>x</p>"},
       "none",
       "h1",
       {},
       {}},
      {"a longer disposition word is not inline",
       {"Content-ID: <h1>\nContent-Type: text/html\nContent-Disposition: inlined\n\n<p>x</p>"},
       "none",
       "none",
       {"h1"},
       {}},
      {"text after html still becomes the text",
       {"Content-ID: <h1>\nContent-Type: text/html\n\n<p>x</p>", "Content-ID: <t1>\nContent-Type: text/plain\n\none"},
       "t1",
       "h1",
       {},
       {}},
      {"enriched, richtext and rtf: the first is the formatted body",
       {"Content-ID: <e1>\nContent-Type: text/enriched\n\n<bold>x</bold>",
        "Content-ID: <r1>\nContent-Type: text/richtext\n\nx", "Content-ID: <f1>\nContent-Type: text/rtf\n\n{\\rtf1 x}"},
       "none",
       "e1",
       {},
       {"r1", "f1"}},
      {"an inline picture and an attached one",
       {"Content-ID: <p1>\nContent-Type: image/png\nContent-Disposition: inline\n\nx",
        "Content-ID: <p2>\nContent-Type: image/png\nContent-Disposition: attachment; filename=a.png\n\nx"},
       "none",
       "none",
       {"p2"},
       {"p1"}},
      {"a text attachment does not become the text",
       {"Content-ID: <t1>\nContent-Type: text/plain\nContent-Disposition: attachment\n\none"},
       "none",
       "none",
       {"t1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageParts parts = Collect(Mixed(c.parts));
    EXPECT_EQ(parts.textPart ? ContentId(parts.textPart.get()) : "none", c.text);
    EXPECT_EQ(parts.htmlPart ? ContentId(parts.htmlPart.get()) : "none", c.html);
    std::vector<std::string> attachments, inlines;
    for (const auto& part : parts.attachmentParts) attachments.push_back(ContentId(GMIME_OBJECT(part.get())));
    for (const auto& part : parts.inlineParts) inlines.push_back(ContentId(GMIME_OBJECT(part.get())));
    EXPECT_EQ(attachments, c.attachments);
    EXPECT_EQ(inlines, c.inlines);
    // No row has a message type, so an entry here would mean that an ordinary leaf was taken for a
    // message.
    EXPECT_TRUE(parts.embeddedMessages.empty());
  }
}

// The walk hands the callback the multipart/alternative object as well as its two children, so the
// empty lists also show that the container itself is not stored.
TEST(MessageParts, AlternativeContainerAddsNothing) {
  const MessageParts parts = Collect(
      "From: a@example.com\nContent-Type: multipart/alternative; boundary=x\n\n--x\nContent-Type: text/plain\n\nt\n"
      "--x\nContent-Type: text/html\n\n<p>h</p>\n--x--\n");
  EXPECT_EQ(TypeOf(parts.textPart.get()), "text/plain");
  EXPECT_EQ(TypeOf(parts.htmlPart.get()), "text/html");
  EXPECT_TRUE(parts.attachmentParts.empty());
  EXPECT_TRUE(parts.inlineParts.empty());
  EXPECT_TRUE(parts.embeddedMessages.empty());
}

TEST(MessageParts, SinglePartMessageIsItsOwnBody) {
  const MessageParts parts = Collect("From: a@example.com\nSubject: s\n\nJust text.\n");
  EXPECT_EQ(TypeOf(parts.textPart.get()), "text/plain") << "no Content-Type means text/plain";
  EXPECT_FALSE(parts.htmlPart);
}

// The outcome depends on whether textPart is free when the walk reaches the control part, so the
// same encrypted container is tried alone and after a text.
TEST(MessageParts, EncryptedControlPartTakesTheTextOnlyWhenFree) {
  const std::string encrypted =
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n\n"
      "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
      "--e\nContent-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\n--e--\n";
  {
    SCOPED_TRACE("alone");
    const MessageParts parts = Collect(Mixed({encrypted}));
    EXPECT_EQ(TypeOf(parts.textPart.get()), "application/pgp-encrypted");
    ASSERT_EQ(parts.inlineParts.size(), 1u);
    EXPECT_EQ(TypeOf(GMIME_OBJECT(parts.inlineParts[0].get())), "application/octet-stream");
  }
  {
    SCOPED_TRACE("after a text part");
    // The order matters: were the note placed after the container, the control part would take
    // textPart first and the note would land in inlineParts.
    const MessageParts parts = Collect(Mixed({"Content-Type: text/plain\n\nnote", encrypted}));
    EXPECT_EQ(TypeOf(parts.textPart.get()), "text/plain") << "the earlier text part stays the body";
    ASSERT_EQ(parts.inlineParts.size(), 2u) << "the control part is kept as a part";
    EXPECT_EQ(TypeOf(GMIME_OBJECT(parts.inlineParts[0].get())), "application/pgp-encrypted");
    EXPECT_EQ(TypeOf(GMIME_OBJECT(parts.inlineParts[1].get())), "application/octet-stream");
  }
}

// Without a transfer encoding GMime parses the inner message itself, and the callback stores such
// an object before it splits leaf parts by disposition.
TEST(MessageParts, ForwardedMessageIsEmbeddedWhateverItsDisposition) {
  const std::string inner = "From: b@example.com\nSubject: inner\n\nInner text.";
  const MessageParts parts =
      Collect(Mixed({"Content-Type: message/rfc822\nContent-Disposition: inline\n\n" + inner,
                     "Content-Type: message/rfc822\nContent-Disposition: attachment\n\n" + inner}));
  EXPECT_EQ(parts.embeddedMessages.size(), 2u);
  EXPECT_TRUE(parts.inlineParts.empty());
  EXPECT_TRUE(parts.attachmentParts.empty());
  EXPECT_FALSE(parts.textPart) << "the walk does not enter an embedded message";
}

// A forwarded message in base64 or quoted-printable: GMime leaves it a leaf part of encoded text.
// Decoded and parsed, it is embedded as any other; content that holds no message stays a part.
TEST(MessageParts, AnEncodedForwardedMessageIsDecodedAndEmbedded) {
  // "From: b@example.com\nSubject: inner one\n\nInner text.\n" in base64.
  const std::string base64 = "RnJvbTogYkBleGFtcGxlLmNvbQpTdWJqZWN0OiBpbm5lciBvbmUKCklubmVyIHRleHQuCg==";
  const MessageParts parts = Collect(Mixed(
      {"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; "
       "filename=\"fwd.eml\"\n\n" +
           base64,
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\nSubject: inner =\ntwo\n\nT=\n"
       "ext.",
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\nDQoNCg=="}));
  ASSERT_EQ(parts.embeddedMessages.size(), 2u);
  GMimeMessage* first = g_mime_message_part_get_message(parts.embeddedMessages[0].get());
  ASSERT_TRUE(first);
  EXPECT_STREQ(g_mime_message_get_subject(first), "inner one");
  // The file name stands in the headers of the encoded part, not in the decoded message; it is
  // found here because DecodedMessagePart copies Content-Disposition to the message part it makes.
  EXPECT_STREQ(
      g_mime_object_get_content_disposition_parameter(GMIME_OBJECT(parts.embeddedMessages[0].get()), "filename"),
      "fwd.eml");
  GMimeMessage* second = g_mime_message_part_get_message(parts.embeddedMessages[1].get());
  ASSERT_TRUE(second);
  // An equals sign at a line end is a soft break in quoted-printable, so "inner =" and "two" join
  // to "inner two" only if decoding comes before the headers are parsed.
  EXPECT_STREQ(g_mime_message_get_subject(second), "inner two");
  // Nothing but line ends: no message, and the part is kept.
  ASSERT_EQ(parts.inlineParts.size(), 1u);
  EXPECT_EQ(TypeOf(GMIME_OBJECT(parts.inlineParts[0].get())), "message/rfc822");
  // Each walk finds the same decoded message.
  GObjectHandle<GMimeMessage> message =
      ParseMessage(Mixed({"Content-Type: message/rfc822\n"
                          "Content-Transfer-Encoding: base64\n\n" +
                          base64}));
  MessageParts once;
  MessageParts again;
  g_mime_message_foreach(message.get(), CollectMessageParts, &once);
  g_mime_message_foreach(message.get(), CollectMessageParts, &again);
  ASSERT_EQ(once.embeddedMessages.size(), 1u);
  // Comparing pointers, not contents, shows that the second walk took the message kept on the
  // encoded part instead of parsing it again.
  EXPECT_EQ(once.embeddedMessages[0].get(), again.embeddedMessages[0].get());
}

// Messages attached in base64 hide their parts from the count made before their container is
// parsed: together they hold no more than one message may. The one that would pass the bound is
// kept as the file it is, on every walk; one of more parts than any message may hold is kept whole
// by the parse and takes nothing from the others.
TEST(MessageParts, MessagesAttachedInBase64ShareOneBoundOfParts) {
  // Builds a base64 message/rfc822 part whose inner message has the given number of empty parts,
  // hidden from a delimiter count of the outer text.
  const auto encoded = [](size_t parts) {
    std::string inner = "Subject: inner\nContent-Type: multipart/mixed; boundary=c\n\n";
    for (size_t part = 0; part < parts; ++part) inner += "--c\n\n";
    inner += "--c--\n";
    GObjectHandle<GMimeStream> out = AdoptGObject(g_mime_stream_mem_new());
    GObjectHandle<GMimeFilter> filter = AdoptGObject(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_BASE64, TRUE));
    GObjectHandle<GMimeStream> filtered = AdoptGObject(g_mime_stream_filter_new(out.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
    g_mime_stream_write(filtered.get(), inner.data(), inner.size());
    // The encoder may hold back an incomplete group of bytes; the flush writes it out, so it must
    // come before the byte array is read.
    g_mime_stream_flush(filtered.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    // The bytes belong to the memory stream, which is released on return, so they are copied into
    // the string here.
    return "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
           std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
  };
  // If the closing delimiter of a message counts too, two of these take 2 * (third + 1) and leave
  // at most third, while the last one needs third + 1.
  const size_t third = kMaxMessageParts / 3;
  // The oversized message stands second on purpose of the count: had it drawn on the shared limit,
  // the next third would no longer fit.
  GObjectHandle<GMimeMessage> message =
      ParseMessage(Mixed({encoded(third), encoded(kMaxMessageParts + 1), encoded(third), encoded(third)}));
  ASSERT_TRUE(message);
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    // Must be alive during the walk, and starts each round with a full limit. In the second round
    // the kept messages are returned uncounted, so the last would now fit; the mark set on its
    // part in the first round keeps it a file.
    const DecodedMessagesBound bound;
    MessageParts parts;
    g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
    ASSERT_EQ(parts.embeddedMessages.size(), 3u);
    ASSERT_EQ(parts.inlineParts.size(), 1u);
    EXPECT_EQ(TypeOf(GMIME_OBJECT(parts.inlineParts[0].get())), "message/rfc822");
  }
}

// The inner block gives up the message handle before the record is read, so the text part must
// live on through the reference the record holds.
TEST(MessageParts, KeptPartsOutliveTheMessage) {
  MessageParts parts;
  {
    GObjectHandle<GMimeMessage> message = ParseMessage(Mixed({"Content-Type: text/plain\n\nkept"}));
    g_mime_message_foreach(message.get(), CollectMessageParts, &parts);
  }
  ASSERT_TRUE(parts.textPart);
  EXPECT_EQ(TypeOf(parts.textPart.get()), "text/plain");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
