#include "engine/mime/BodyAndAttachments.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cctype>
#include <string_view>
#include <unordered_map>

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

// The HTML of each formatted piece, made once: the HTML part's text, or the conversion of an
// enriched, richtext or RTF part (empty when the conversion fails).
class FormattedPieces {
 public:
  const std::string& HTML(GMimePart* part) {
    auto found = html_.find(part);
    if (found != html_.end()) return found->second;
    GMimeObject* object = GMIME_OBJECT(part);
    const std::string source = GetDecodedPartText(part, false);
    std::string html;
    if (IsType(object, "text", "html")) {
      html = source;
    } else if (IsType(object, "text", "enriched") || IsType(object, "text", "richtext")) {
      EnrichedToHTML(source, html);
    } else if (IsType(object, "text", "rtf")) {
      if (!RTFToHTML(source, html)) html.clear();
    }
    return html_.emplace(part, std::move(html)).first->second;
  }

 private:
  std::unordered_map<GMimePart*, std::string> html_;
};

// The plain text of a piece: a text part's text with CR LF line ends, a formatted part's text as
// HTMLToPlainText gives it (with CR LF line ends in a joined body, `joined`); nothing for an image.
std::string PieceText(const BodyPiece& piece, FormattedPieces& formatted, bool joined) {
  switch (piece.kind) {
    case BodyPiece::kText:
      return GetDecodedPartText(piece.part.get(), true);
    case BodyPiece::kFormatted: {
      std::string text;
      HTMLToPlainText(formatted.HTML(piece.part.get()), text);
      return joined ? WithCRLF(text) : text;
    }
    case BodyPiece::kImage:
      break;
  }
  return {};
}

void AppendEscaped(std::string_view text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// Where `what` stands in `text` from `from` on, compared without regard to letter case; npos when
// it does not.
size_t FindIgnoringCase(std::string_view text, std::string_view what, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const auto found = std::search(
      text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), what.begin(), what.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      });
  return found == text.end() ? std::string_view::npos : static_cast<size_t>(found - text.begin());
}

// The attributes of the body element whose start tag runs from `bodyTag` ("<body") to `bodyOpen`
// (its ">"), with the blank before the first; empty when it has none, or when the tag is another
// element's whose name begins with "body".
std::string_view BodyAttributes(std::string_view html, size_t bodyTag, size_t bodyOpen) {
  constexpr size_t kTagName = 5;  // "<body"
  std::string_view attributes = html.substr(bodyTag + kTagName, bodyOpen - bodyTag - kTagName);
  if (!attributes.empty() && attributes.back() == '/') attributes.remove_suffix(1);
  if (attributes.empty() || std::string_view(" \t\r\n").find(attributes.front()) == std::string_view::npos) return {};
  return attributes;
}

// Adds what an HTML document gives a joined document: the style elements of its head to `head`,
// the content of its body element (the whole text when it has none) to `body`, and the attributes
// of its body element (its colours, its style) to `bodyAttributes` when that is given.
void AppendDocument(std::string_view html, std::string& head, std::string& body,
                    std::string* bodyAttributes = nullptr) {
  const size_t bodyTag = FindIgnoringCase(html, "<body");
  const size_t bodyOpen = bodyTag == std::string_view::npos ? std::string_view::npos : html.find('>', bodyTag);
  if (bodyOpen == std::string_view::npos) {
    body += html;
    return;
  }
  if (bodyAttributes != nullptr) *bodyAttributes = BodyAttributes(html, bodyTag, bodyOpen);
  for (size_t style = FindIgnoringCase(html.substr(0, bodyTag), "<style"); style != std::string_view::npos;) {
    const size_t close = FindIgnoringCase(html, "</style>", style);
    if (close == std::string_view::npos || close > bodyTag) break;
    head += html.substr(style, close + 8 - style);
    style = FindIgnoringCase(html.substr(0, bodyTag), "<style", close);
  }
  size_t end = html.size();
  for (size_t close = FindIgnoringCase(html, "</body", bodyOpen); close != std::string_view::npos;
       close = FindIgnoringCase(html, "</body", close + 1)) {
    end = close;
  }
  body += html.substr(bodyOpen + 1, end - bodyOpen - 1);
}

// The pieces of a joined body in one HTML document, in their order. The document's body element
// has the attributes of the first formatted piece's, as that piece alone would show.
std::string JoinedHTML(const MessageLayout& layout, FormattedPieces& formatted) {
  std::string head;
  std::string body;
  std::string bodyAttributes;
  bool firstFormatted = true;
  for (const BodyPiece& piece : layout.html) {
    GMimePart* part = piece.part.get();
    switch (piece.kind) {
      case BodyPiece::kText: {
        const std::string text = GetDecodedPartText(part, false);
        if (text.empty()) break;
        body += "<div><pre style=\"white-space: pre-wrap; word-wrap: break-word\">";
        AppendEscaped(text, body);
        body += "</pre></div>\n";
        break;
      }
      case BodyPiece::kFormatted:
        body += "<div>";
        AppendDocument(formatted.HTML(part), head, body, firstFormatted ? &bodyAttributes : nullptr);
        firstFormatted = false;
        body += "</div>\n";
        break;
      case BodyPiece::kImage: {
        const auto id = layout.imageContentIds.find(part);
        if (id == layout.imageContentIds.end()) break;
        body += "<div><img src=\"cid:";
        AppendEscaped(id->second, body);
        body += "\" alt=\"";
        AppendEscaped(PartFileName(part), body);
        body += "\"></div>\n";
        break;
      }
    }
  }
  return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">" + head + "</head><body" +
         bodyAttributes + ">\n" + body + "</body></html>\n";
}

// A content id ends at a quote, a bracket, white space or the end of an attribute or url().
bool IsReferenceEnd(char c) {
  return c == '"' || c == '\'' || c == '>' || c == '<' || c == ')' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '&';
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

BodyProperties MapBody(const MessageLayout& layout) {
  BodyProperties properties;
  FormattedPieces formatted;
  if (!layout.plain.empty()) {
    std::string plain;
    if (layout.plain.size() == 1) {
      plain = PieceText(layout.plain.front(), formatted, false);
    } else {
      for (const BodyPiece& piece : layout.plain) {
        const std::string text = PieceText(piece, formatted, true);
        if (text.empty()) continue;
        if (!plain.empty() && plain.back() != '\n') plain += "\r\n";
        plain += text;
      }
    }
    properties.body = std::move(plain);
  }
  if (layout.formatted) {
    if (layout.html.size() == 1 && layout.html.front().kind == BodyPiece::kFormatted) {
      properties.html = formatted.HTML(layout.html.front().part.get());
    } else {
      properties.html = JoinedHTML(layout, formatted);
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

ContentIdReferences::ContentIdReferences(const std::string& html) {
  static constexpr std::string_view kScheme = "cid:";
  for (auto at = html.begin(); at != html.end();) {
    const auto found = std::search(at, html.end(), kScheme.begin(), kScheme.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (found == html.end()) break;
    auto end = found + static_cast<std::ptrdiff_t>(kScheme.size());
    const auto start = end;
    while (end != html.end() && !IsReferenceEnd(*end)) ++end;
    if (end != start) ids_.insert(LowerCase(std::string(start, end)));
    at = end;
  }
}

bool ContentIdReferences::Contains(const std::wstring& contentId) const {
  return !contentId.empty() && ids_.count(LowerCase(ZentrelStringUtilities::WStringToUTF8(contentId))) != 0;
}

AttachmentContent DescribePartAttachment(GMimePart* part, const std::wstring& contentLocation,
                                         const ContentIdReferences& references, const std::string& madeContentId,
                                         const std::string& madeFileName) {
  GMimeObject* object = GMIME_OBJECT(part);
  AttachmentContent attachment;
  const std::string fileName = PartFileName(part);
  attachment.fileName = UTF8ToWString(fileName.empty() ? madeFileName : fileName);
  attachment.displayName = attachment.fileName;
  attachment.contentLocation = contentLocation;
  attachment.mimeType = MimeTypeOf(object);
  if (IsLargePart(part)) {
    attachment.largePart = part;
  } else {
    GetDecodedContent(part, attachment.data);
  }
  // Every part keeps its content id: HTML anywhere in the message may refer to it.
  const char* contentId = g_mime_object_get_content_id(object);
  attachment.contentId =
      contentId != nullptr && *contentId != '\0' ? WideText(contentId) : WideText(madeContentId.c_str());
  attachment.renderedInBody = references.Contains(attachment.contentId);
  attachment.partContentType = WideText(g_mime_object_get_header(object, "Content-Type"));
  attachment.partDisposition = WideText(g_mime_object_get_header(object, "Content-Disposition"));
  return attachment;
}

AttachedMessageNames NamesOfAttachedMessage(GMimeMessagePart* part) {
  AttachedMessageNames names;
  names.fileName = UTF8ToWString(PartFileName(GMIME_OBJECT(part)));
  names.displayName = names.fileName;
  names.mimeType = IsType(GMIME_OBJECT(part), "message", "global") ? L"message/global"
                   : IsType(GMIME_OBJECT(part), "message", "news") ? L"message/news"
                                                                   : kMessageMimeType;
  names.partContentType = WideText(g_mime_object_get_header(GMIME_OBJECT(part), "Content-Type"));
  names.partDisposition = WideText(g_mime_object_get_header(GMIME_OBJECT(part), "Content-Disposition"));
  if (names.displayName.empty()) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(part)) {
      names.displayName = UTF8ToWString(MessageSubject(inner));
    }
  }
  return names;
}

AttachmentContent DescribeMessageFileAttachment(GMimeMessagePart* part) {
  AttachmentContent attachment;
  const AttachedMessageNames names = NamesOfAttachedMessage(part);
  attachment.fileName = !names.fileName.empty() ? names.fileName : L"message.eml";
  attachment.displayName = !names.displayName.empty() ? names.displayName : attachment.fileName;
  attachment.mimeType = names.mimeType;
  if (GMimeMessage* inner = g_mime_message_part_get_message(part)) {
    attachment.data = ObjectBytes(GMIME_OBJECT(inner), g_mime_format_options_get_default());
  }
  return attachment;
}

int ClassifyMessage(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top == nullptr) return kPlainMessage;
  if (IsType(top, "multipart", "signed")) return kSignedMessage;
  if (IsType(top, "multipart", "encrypted")) return kEncryptedMessage;
  if (IsType(top, "application", "pkcs7-mime") || IsType(top, "application", "x-pkcs7-mime")) {
    return kOpaqueSMimeMessage;
  }
  return kPlainMessage;
}

AttachmentContent DescribeWholeEntityAttachment(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  AttachmentContent attachment;
  attachment.fileName = L"SMIME.p7m";
  attachment.displayName = attachment.fileName;
  attachment.mimeType =
      top != nullptr && IsType(top, "multipart", "encrypted") ? L"multipart/encrypted" : L"multipart/signed";
  if (top == nullptr) return attachment;

  // Only the Content-Type header goes with the entity: a signature covers the body alone, and
  // the message's other headers are properties already.
  const FormatOptionsHandle options(g_mime_format_options_clone(g_mime_format_options_get_default()));
  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  const int count = g_mime_header_list_get_count(headers);
  for (int index = 0; index < count; ++index) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, index));
    if (name != nullptr && !ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "content-type")) {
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
