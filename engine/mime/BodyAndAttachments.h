// What the sorted parts of a message give its PST message: the plain-text and HTML bodies, and
// one attachment record per inline or attached leaf part, per S/MIME container and per embedded
// message too deep to convert.
#pragma once

#include <gmime/gmime.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/mime/MessageParts.h"

namespace ZentrelMIMEEngineCommon {

struct BodyProperties {
  // The plain text (UTF-8, CR LF line ends); empty when the message has neither a text nor a
  // formatted body.
  std::optional<std::string> body;
  // The HTML (UTF-8): the HTML part's text, or the conversion of an enriched, richtext or RTF
  // body; empty when there is none or the conversion failed.
  std::string html;
};

// The text part gives the plain text; the formatted part gives the HTML, and the plain text too
// (HTMLToPlainText of the HTML) when there is no text part.
BodyProperties MapBody(const MessageParts& parts);

// An attachment by value as the attachment writer takes it.
struct AttachmentContent {
  std::wstring fileName;  // also the long file name and the display name
  std::wstring displayName;
  std::wstring contentLocation;
  std::wstring contentId;
  std::wstring mimeType;
  std::vector<unsigned char> data;
  // A large part (IsLargePart) whose content is read in pieces as the attachment is written;
  // `data` is empty then. The part belongs to the message.
  GMimePart* largePart = nullptr;
};

// The bytes that `write` puts into the GMime stream it is handed: a stream over a new byte vector.
std::vector<unsigned char> CaptureStreamBytes(const std::function<void(GMimeStream*)>& write);

// The source text of the message's formatted body (before any conversion to HTML), read on the
// first call and kept; empty when the message has none. The content ids of attachments are
// looked for in it.
class FormattedBodyText {
 public:
  explicit FormattedBodyText(const MessageParts& parts) : parts_(parts) {}
  const std::string& Get();

 private:
  const MessageParts& parts_;
  std::optional<std::string> text_;
};

// An inline or attached leaf part: its file name, MIME type and decoded content (a large part's
// content is left to be read as it is written: `largePart`), the given
// content location, and its content id when the part is inline by disposition or the formatted
// body mentions the id (compared without regard to case); otherwise no content id.
AttachmentContent DescribePartAttachment(GMimePart* part, const std::wstring& contentLocation, FormattedBodyText& body);

// An embedded message kept as a file: the message/rfc822 part's message as MIME text, named by the
// part's file name or "message.eml", shown under the inner subject when there is one.
AttachmentContent DescribeMessageFileAttachment(GMimeMessagePart* part);

// The kind of a message by its top-level MIME part alone.
enum MessageKind { kPlainMessage = 0, kSignedMessage = 1, kOpaqueSMimeMessage = 2 };
int ClassifyMessage(GMimeMessage* message);

// A multipart/signed message kept whole: the signed entity with its Content-Type header as its
// only header, lines ending in CR LF, named "SMIME.p7m".
AttachmentContent DescribeSignedAttachment(GMimeMessage* message);

// An application/pkcs7-mime message kept whole: the decoded blob named by the part's file name or
// "smime.p7m", its MIME type the Content-Type value before the first ";". `contentType` receives
// the part's Content-Type header value as GMime gives it.
AttachmentContent DescribeOpaqueSMimeAttachment(GMimeMessage* message, std::wstring& contentType);

}  // namespace ZentrelMIMEEngineCommon
