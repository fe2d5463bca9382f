#include "engine/mime/PreparedMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using testing::ParseMessage;

std::string Text(const std::vector<uint8_t>& utf16) {
  return ZentrelStringUtilities::WStringToUTF8(
      ZentrelStringUtilities::UTF16LEBytesToWString(utf16.data(), utf16.size()));
}

// Where the content of a part landed in a prepared message: the attachments by MIME type, the
// text of the bodies, the bodies of the attached messages by MIME tag.
struct Landed {
  std::vector<std::pair<std::string, std::string>> files;  // (MIME type, data)
  std::string bodies;
  std::vector<std::pair<std::string, std::string>> messages;  // (MIME tag, body)
};

Landed Land(const PreparedMessage& prepared) {
  Landed landed;
  for (const AttachmentContent& a : prepared.attachments) {
    landed.files.emplace_back(ZentrelStringUtilities::WStringToUTF8(a.mimeType),
                              std::string(a.data.begin(), a.data.end()));
  }
  if (prepared.body) landed.bodies += Text(*prepared.body);
  landed.bodies += std::string(prepared.html.begin(), prepared.html.end());
  for (const PreparedMessage::Embedded& e : prepared.embedded) {
    landed.messages.emplace_back(ZentrelStringUtilities::WStringToUTF8(e.names.mimeType),
                                 e.message && e.message->body ? Text(*e.message->body) : std::string());
  }
  return landed;
}

// No part vanishes, whatever its type: after a body text, a part of every top-level type and of
// the subtypes the converter has rules for (and some it has none for), with each disposition, is
// a body piece, an attached message, or kept as a file with its own MIME type.
TEST(PreparedMessage, NoPartOfAnyTypeVanishes) {
  enum Lands { kFile, kBody, kMessage };
  const struct {
    const char* type;
    Lands lands;
  } cases[] = {
      {"text/plain", kBody},
      {"text/html", kBody},
      {"text/enriched", kBody},
      {"text/richtext", kBody},
      {"text/calendar", kFile},
      {"text/csv", kFile},
      {"text/rfc822-headers", kFile},
      {"text/x-unknown", kFile},
      {"image/png", kFile},
      {"image/x-unknown", kFile},
      {"audio/ogg", kFile},
      {"video/mp4", kFile},
      {"font/woff2", kFile},
      {"model/gltf+json", kFile},
      {"haptics/ivs", kFile},
      {"example/example", kFile},
      {"x-unknown/x-unknown", kFile},
      {"application/octet-stream", kFile},
      {"application/pdf", kFile},
      {"application/pgp-encrypted", kFile},
      {"application/pgp-signature", kFile},
      {"application/pgp-keys", kFile},
      {"application/pkcs7-mime", kFile},
      {"application/pkcs7-signature", kFile},
      {"application/ms-tnef", kFile},
      {"application/x-unknown", kFile},
      {"message/rfc822", kMessage},
      {"message/global", kMessage},
      {"message/news", kMessage},
      {"message/partial", kFile},
      {"message/external-body", kFile},
      {"message/delivery-status", kFile},
      {"message/global-delivery-status", kFile},
      {"message/disposition-notification", kFile},
      {"message/global-headers", kFile},
      {"message/feedback-report", kFile},
      {"message/http", kFile},
      {"message/sip", kFile},
      {"message/x-unknown", kFile},
  };
  const char* dispositions[] = {"", "Content-Disposition: inline\n", "Content-Disposition: attachment\n"};
  for (const auto& c : cases) {
    for (const char* disposition : dispositions) {
      const std::string marker = std::string("Content of a ") + c.type + " part.";
      // A message type holds a message; every other a line of its own (whose line end is the
      // delimiter's).
      const std::string content =
          c.lands == kMessage ? "Subject: inner\nFrom: a@example.com\n\n" + marker + "\n" : marker + "\n";
      const std::string text =
          "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n"
          "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
          "The body.\n--b\nContent-Type: " +
          std::string(c.type) + "\n" + disposition + "\n" + content + "--b--\n";
      SCOPED_TRACE(text);
      GObjectHandle<GMimeMessage> message = ParseMessage(text);
      ASSERT_TRUE(message);
      const std::unique_ptr<PreparedMessage> prepared = PrepareMessage(message.get());
      ASSERT_TRUE(prepared);
      const Landed landed = Land(*prepared);
      EXPECT_NE(landed.bodies.find("The body."), std::string::npos);
      const bool asFile = std::find(landed.files.begin(), landed.files.end(),
                                    std::make_pair(std::string(c.type), marker)) != landed.files.end();
      const bool inBody = landed.bodies.find(marker) != std::string::npos;
      switch (c.lands) {
        case kFile:
          EXPECT_TRUE(asFile);
          break;
        case kBody:
          EXPECT_TRUE(inBody || asFile);
          break;
        case kMessage:
          ASSERT_EQ(landed.messages.size(), 1u);
          EXPECT_EQ(landed.messages[0].first, c.type);
          EXPECT_EQ(landed.messages[0].second, marker);
          break;
      }
    }
  }
}

// Every multipart type holds its parts: a part inside one of any subtype is kept too.
TEST(PreparedMessage, NoPartInsideAMultipartOfAnySubtypeVanishes) {
  for (const char* subtype : {"mixed", "alternative", "related", "digest", "parallel", "report", "x-unknown"}) {
    const std::string text =
        std::string(
            "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: "
            "text/plain\n\nThe body.\n--b\nContent-Type: multipart/") +
        subtype + "; boundary=\"i\"\n\n--i\nContent-Type: application/x-inner\n\nInner part.\n--i--\n--b--\n";
    SCOPED_TRACE(text);
    GObjectHandle<GMimeMessage> message = ParseMessage(text);
    ASSERT_TRUE(message);
    const Landed landed = Land(*PrepareMessage(message.get()));
    EXPECT_EQ(landed.files, (std::vector<std::pair<std::string, std::string>>{{"application/x-inner", "Inner part."}}));
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
