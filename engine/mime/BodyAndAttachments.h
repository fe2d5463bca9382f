// What the layout of a message gives its PST message: the plain-text and HTML bodies, and one
// attachment record per inline or attached leaf part, per S/MIME container and per embedded
// message too deep to convert.
#pragma once

#include <gmime/gmime.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/mime/MessageLayout.h"

namespace ZentrelMIMEEngineCommon {

struct BodyProperties {
  // The plain text (UTF-8, CR LF line ends); empty when the message has neither a text nor a
  // formatted body.
  std::optional<std::string> body;
  // The HTML (UTF-8): the HTML part's text, or the conversion of an enriched, richtext or RTF
  // body; empty when there is none or the conversion failed.
  std::string html;
};

// The bodies a reader shows (MessageLayout). The plain text: one text piece as it is (CR LF line
// ends), one formatted piece as HTMLToPlainText makes it of its HTML, several pieces joined in
// their order, each on lines of its own. The HTML, only where the layout holds more than text: one
// formatted piece's HTML, or several pieces joined into one HTML document, in their order: text
// escaped, formatted pieces by the content of their body elements (their style elements kept in
// the head), images as cid: images.
BodyProperties MapBody(const MessageLayout& layout);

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
  // The HTML body shows it by its content id (a cid: reference): stored hidden, as rendered in the
  // body, so that readers do not list it among the attachments as well.
  bool renderedInBody = false;
  // The Content-Type and Content-Disposition values of the MIME part it is made of (the latter
  // empty where the part has none), kept with it so that the way back to MIME gives the part its
  // disposition as it stood, or none; both empty for an attachment made of no single part.
  std::wstring partContentType;
  std::wstring partDisposition;
};

// The bytes that `write` puts into the GMime stream it is handed: a stream over a new byte vector.
std::vector<unsigned char> CaptureStreamBytes(const std::function<void(GMimeStream*)>& write);

// The content ids an HTML text refers to ("cid:" references), found in one pass over the text and
// compared without regard to letter case.
class ContentIdReferences {
 public:
  explicit ContentIdReferences(const std::string& html);
  bool Contains(const std::wstring& contentId) const;

 private:
  std::unordered_set<std::string> ids_;
};

// An inline or attached leaf part: its file name (`madeFileName` when it has none), MIME type and
// decoded content (a large part's content is left to be read as it is written: `largePart`), the
// given content location, its content id (`madeContentId` when it has none), and its Content-Type
// and Content-Disposition values; rendered in the body when `references` holds that content id.
AttachmentContent DescribePartAttachment(GMimePart* part, const std::wstring& contentLocation,
                                         const ContentIdReferences& references,
                                         const std::string& madeContentId = std::string(),
                                         const std::string& madeFileName = std::string());

// The names an attached message is listed by: the file name of its message/rfc822 part (the
// "filename" of its Content-Disposition, else the "name" of its Content-Type; empty without one),
// and its display name: that file name, else the subject of the message it holds (empty without
// either), and its MIME tag: message/global or message/news where the part is of that type, else
// kMessageMimeType; with the part's Content-Type and Content-Disposition values, as
// AttachmentContent keeps them.
struct AttachedMessageNames {
  std::wstring fileName;
  std::wstring displayName;
  std::wstring mimeType;
  std::wstring partContentType;
  std::wstring partDisposition;
};
AttachedMessageNames NamesOfAttachedMessage(GMimeMessagePart* part);
inline constexpr wchar_t kMessageMimeType[] = L"message/rfc822";

// An embedded message kept as a file: the message/rfc822 part's message as MIME text, named by the
// part's file name or "message.eml", shown under its display name (NamesOfAttachedMessage) or that
// file name.
AttachmentContent DescribeMessageFileAttachment(GMimeMessagePart* part);

// The kind of a message by its top-level MIME part alone: multipart/signed, application/pkcs7-mime
// (or x-pkcs7-mime), multipart/encrypted (PGP/MIME), or any other.
enum MessageKind { kPlainMessage = 0, kSignedMessage = 1, kOpaqueSMimeMessage = 2, kEncryptedMessage = 3 };
int ClassifyMessage(GMimeMessage* message);

// A multipart/signed or multipart/encrypted message kept whole, as Outlook keeps it: the entity
// with its Content-Type header as its only header, lines ending in CR LF, named "SMIME.p7m", its
// MIME tag the entity's type.
AttachmentContent DescribeWholeEntityAttachment(GMimeMessage* message);

// An application/pkcs7-mime message kept whole: the decoded blob named by the part's file name or
// "smime.p7m", its MIME type the Content-Type value before the first ";". `contentType` receives
// the part's Content-Type header value as GMime gives it.
AttachmentContent DescribeOpaqueSMimeAttachment(GMimeMessage* message, std::wstring& contentType);

}  // namespace ZentrelMIMEEngineCommon
