#include "engine/mime/BodyAndAttachments.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/mime/EnrichedToHTML.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/HTMLToPlainText.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/RTFToHTML.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

namespace {

std::wstring WideText(const char* utf8) { return utf8 == nullptr ? std::wstring() : UTF8ToWString(utf8); }

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* contentType = g_mime_object_get_content_type(object);
  return contentType != nullptr && g_mime_content_type_is_type(contentType, type, subtype);
}

std::string PartText(const GObjectHandle<GMimeObject>& part, bool crlf) {
  return part && GMIME_IS_PART(part.get()) ? GetDecodedPartText(GMIME_PART(part.get()), crlf) : std::string();
}

std::wstring MimeTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return {};
  const GCharHandle text(g_mime_content_type_get_mime_type(type));
  return WideText(text.get());
}

// Writes the object as MIME text with the given options into a new byte vector.
std::vector<unsigned char> ObjectBytes(GMimeObject* object, GMimeFormatOptions* options) {
  return CaptureStreamBytes([&](GMimeStream* stream) { g_mime_object_write_to_stream(object, options, stream); });
}

}  // namespace

BodyProperties MapBody(const MessageParts& parts) {
  BodyProperties properties;
  if (parts.textPart) properties.body = PartText(parts.textPart, true);
  if (parts.htmlPart) {
    const std::string source = PartText(parts.htmlPart, false);
    GMimeObject* html = parts.htmlPart.get();
    if (IsType(html, "text", "html")) {
      properties.html = source;
    } else if (IsType(html, "text", "enriched") || IsType(html, "text", "richtext")) {
      EnrichedToHTML(source, properties.html);
    } else if (IsType(html, "text", "rtf")) {
      if (!RTFToHTML(source, properties.html)) properties.html.clear();
    }
    if (!parts.textPart) {
      std::string plain;
      HTMLToPlainText(properties.html, plain);
      properties.body = std::move(plain);
    }
  }
  return properties;
}

std::vector<unsigned char> CaptureStreamBytes(const std::function<void(GMimeStream*)>& write) {
  auto bytes = boost::make_shared<std::vector<unsigned char>>();
  const GObjectUniqueHandle<GMimeStream> stream(
      g_mime_stream_ztdata_new(boost::make_shared<ZTContainerData<std::vector<unsigned char>>>(bytes)));
  write(stream.get());
  return std::move(*bytes);
}

const std::string& FormattedBodyText::Get() {
  if (!text_) text_ = PartText(parts_.htmlPart, false);
  return *text_;
}

AttachmentContent DescribePartAttachment(GMimePart* part, const std::wstring& contentLocation,
                                         FormattedBodyText& body) {
  GMimeObject* object = GMIME_OBJECT(part);
  AttachmentContent attachment;
  attachment.fileName = UTF8ToWString(PartFileName(part));
  attachment.displayName = attachment.fileName;
  attachment.contentLocation = contentLocation;
  attachment.mimeType = MimeTypeOf(object);
  if (IsLargePart(part)) {
    attachment.largePart = part;
  } else {
    GetDecodedContent(part, attachment.data);
  }

  // A content id stays only where something can refer to it: an inline part, or one whose id the
  // formatted body names (a cid: reference).
  const char* contentId = g_mime_object_get_content_id(object);
  if (contentId != nullptr && *contentId != '\0') {
    const char* disposition = g_mime_object_get_disposition(object);
    if ((disposition != nullptr && boost::algorithm::icontains(disposition, "inline")) ||
        boost::algorithm::icontains(body.Get(), contentId)) {
      attachment.contentId = WideText(contentId);
    }
  }
  return attachment;
}

AttachmentContent DescribeMessageFileAttachment(GMimeMessagePart* part) {
  GMimeObject* object = GMIME_OBJECT(part);
  AttachmentContent attachment;
  const std::string fileName = ParameterText(object, "Content-Disposition", "filename").value_or(std::string());
  attachment.fileName = !fileName.empty() ? UTF8ToWString(fileName) : L"message.eml";
  attachment.mimeType = L"message/rfc822";
  GMimeMessage* inner = g_mime_message_part_get_message(part);
  if (inner == nullptr) {
    attachment.displayName = attachment.fileName;
    return attachment;
  }
  const std::string subject = MessageSubject(inner);
  attachment.displayName = !subject.empty() ? UTF8ToWString(subject) : attachment.fileName;
  attachment.data = ObjectBytes(GMIME_OBJECT(inner), g_mime_format_options_get_default());
  return attachment;
}

int ClassifyMessage(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top == nullptr) return kPlainMessage;
  if (IsType(top, "multipart", "signed")) return kSignedMessage;
  if (IsType(top, "application", "pkcs7-mime") || IsType(top, "application", "x-pkcs7-mime")) {
    return kOpaqueSMimeMessage;
  }
  return kPlainMessage;
}

AttachmentContent DescribeSignedAttachment(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  AttachmentContent attachment;
  attachment.fileName = L"SMIME.p7m";
  attachment.displayName = attachment.fileName;
  attachment.mimeType = L"multipart/signed";
  if (top == nullptr) return attachment;

  // Only the Content-Type header goes with the entity: the signature covers the body alone, and
  // the message's other headers are properties already.
  const FormatOptionsHandle options(g_mime_format_options_clone(g_mime_format_options_get_default()));
  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  const int count = g_mime_header_list_get_count(headers);
  for (int index = 0; index < count; ++index) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, index));
    if (name != nullptr && !boost::algorithm::iequals(name, "content-type")) {
      g_mime_format_options_add_hidden_header(options.get(), name);
    }
  }
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  attachment.data = ObjectBytes(top, options.get());
  return attachment;
}

AttachmentContent DescribeOpaqueSMimeAttachment(GMimeMessage* message, std::wstring& contentType) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  AttachmentContent attachment;
  const char* value = top == nullptr ? nullptr : g_mime_object_get_header(top, "Content-Type");
  contentType = WideText(value);
  attachment.mimeType = UTF8ToWString(TextBeforeSemicolon(value == nullptr ? std::string() : std::string(value)));
  const std::string fileName = top != nullptr && GMIME_IS_PART(top) ? PartFileName(GMIME_PART(top)) : std::string();
  attachment.fileName = !fileName.empty() ? UTF8ToWString(fileName) : L"smime.p7m";
  attachment.displayName = attachment.fileName;
  if (top != nullptr && GMIME_IS_PART(top)) GetDecodedContent(GMIME_PART(top), attachment.data);
  return attachment;
}

}  // namespace ZentrelMIMEEngineCommon
