// The normal message: what it holds (bodies, an HTML body made from compressed RTF, inline and
// other attachments), the MIME structure that follows from that, and the order of its parts. The
// structure is fixed before anything of the content is written, so every delimiter is written in
// one pass over the message.
#include <gmime/gmime.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "engine/converters/CompressedRTF.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/mime/RTFToHTML.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/io_error.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The longest content id looked for: a header line's limit.
constexpr size_t kLongestContentId = 998;

// The report type a part of a report stands for (RFC 3462, RFC 6533); empty for any other part.
std::string ReportTypeOfPart(const std::wstring& mimeType) {
  for (const char* type :
       {"delivery-status", "disposition-notification", "global-delivery-status", "global-disposition-notification"}) {
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(mimeType,
                                                        L"message/" + ZentrelStringUtilities::UTF8ToWString(type)))
      return type;
  }
  return {};
}

// The iTIP method (RFC 5546) of a meeting message's class, and for a response its answer; empty
// for any other class.
std::pair<std::string, std::string> MeetingMethodOfClass(const std::wstring& messageClass) {
  struct Kind {
    const wchar_t* messageClass;
    const char* method;
    const char* answer;
  };
  static const Kind kKinds[] = {
      {L"IPM.Schedule.Meeting.Request", "REQUEST", ""},
      {L"IPM.Schedule.Meeting.Canceled", "CANCEL", ""},
      {L"IPM.Schedule.Meeting.Resp.Pos", "REPLY", "ACCEPTED"},
      {L"IPM.Schedule.Meeting.Resp.Neg", "REPLY", "DECLINED"},
      {L"IPM.Schedule.Meeting.Resp.Tent", "REPLY", "TENTATIVE"},
  };
  for (const Kind& kind : kKinds) {
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(messageClass, kind.messageClass))
      return {kind.method, kind.answer};
  }
  return {};
}

// Whether an attachment is an iCalendar object: by its type, or by the extension of one of its
// names (`names` holds them separated by "|").
bool IsCalendarAttachment(const std::wstring& mimeType, const std::wstring& names) {
  if (ZentrelStringUtilities::EqualsIgnoringASCIICase(mimeType, L"text/calendar") ||
      ZentrelStringUtilities::EqualsIgnoringASCIICase(mimeType, L"application/ics"))
    return true;
  return boost::icontains(names + L"|", L".ics|") || boost::icontains(names + L"|", L".vcs|");
}

bool EndsContentId(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::set<std::string> ContentIdsNamedIn(std::istream& html, const std::set<std::string>& contentIds) {
  // Read block by block: only the text after one "cid:" is held, and none longer than a content id.
  static constexpr char kScheme[] = "cid:";
  std::set<std::string> named;
  size_t matched = 0;  // letters of "cid:" met
  bool inId = false;
  bool tooLong = false;
  std::string id;
  const auto endId = [&] {
    if (!tooLong && !id.empty()) {
      if (contentIds.count(id) != 0) named.insert(id);
      // A cid: URL carries its content id with %XX escapes (RFC 2392).
      if (id.find('%') != std::string::npos) {
        if (const std::string decoded = ZentrelStringUtilities::URLUnescape(id); contentIds.count(decoded) != 0) {
          named.insert(decoded);
        }
      }
    }
    inId = false;
    tooLong = false;
    id.clear();
  };
  char block[4096];
  while (html.read(block, sizeof block) || html.gcount() > 0) {
    for (std::streamsize i = 0; i < html.gcount(); ++i) {
      const char c = block[i];
      if (inId) {
        if (!EndsContentId(c)) {
          if (id.size() < kLongestContentId) {
            id += c;
          } else {
            tooLong = true;
          }
          continue;
        }
        endId();
      }
      matched = std::tolower(static_cast<unsigned char>(c)) == kScheme[matched] ? matched + 1
                : std::tolower(static_cast<unsigned char>(c)) == kScheme[0]     ? 1
                                                                                : 0;
      if (matched == sizeof kScheme - 1) {
        inId = true;
        matched = 0;
      }
    }
  }
  if (inId) endId();
  return named;
}

bool HasBodyProperty(pstcore::const_property_object& message) { return message.prop_exists(kTagBody); }

bool PSTMessageToMIMEConverter::HasHtmlBody(pstcore::const_property_object& message) {
  return message.prop_exists(kTagHtml);
}

int PSTMessageToMIMEConverter::WriteNormalMessage(std::ostream& out, const Message& message,
                                                  const std::wstring* subjectPrefix, const Context& context1,
                                                  const Context& context2) {
  pstcore::property_bag& bag = message->get_property_bag();
  messageCodePage_ = bag.prop_exists(kTagInternetCodepage) ? bag.get_value_4(kTagInternetCodepage) : 0;
  htmlCodePage_ = messageCodePage_;
  relatedOpen_ = false;
  endsWithLineEnd_ = true;
  AnalyzeBodyParts(*message);
  WriteHeaderBlock(out, *message, subjectPrefix);
  WriteContentTypeHeader(out);
  WriteBodies(out, *message);
  if (structure_ != kStructureAlternative && (partFlags_ & kPartTextAndHtml) != 0) {
    WriteClosingDelimiter(out, kAlternativeBoundary);
  }
  if (AttachmentCount(*message) > 0) WriteAttachments(out, message, context1, context2);
  if (!rtfPictures_.empty()) {
    WriteRTFPictureAttachments(out);
    rtfPictures_.clear();
  }
  if (structure_ == kStructureMixed) {
    WriteClosingDelimiter(out, kMixedBoundary);
  } else if (structure_ == kStructureRelated) {
    WriteClosingDelimiter(out, kRelatedBoundary);
  } else if (structure_ == kStructureAlternative) {
    WriteClosingDelimiter(out, kAlternativeBoundary);
  }
  const bool singlePart = structure_ == kStructureText || structure_ == kStructureHtml;
  if (unixNewlines_ && addEnvelope_) {
    // An mbox entry ends with a line end and the empty line that parts it from the next entry.
    if (singlePart && !endsWithLineEnd_) out << newline_;
    out << newline_;
  } else if (!singlePart) {
    out << newline_;
  }
  return 0;
}

void PSTMessageToMIMEConverter::AnalyzeBodyParts(pstcore::message& message) {
  partFlags_ = 0;
  rtfHtml_.clear();
  rtfPictures_.clear();
  namedContentIds_.clear();
  reportType_.clear();
  pstcore::property_bag& bag = message.get_property_bag();
  messageClass_ = ReadText(bag, kTagMessageClass);
  std::tie(meetingMethod_, meetingReply_) = MeetingMethodOfClass(messageClass_);
  const bool hasText = HasBodyProperty(bag);
  if (HasHtmlBody(bag)) {
    partFlags_ |= hasText ? kPartTextAndHtml : kPartHtmlOnly;
  } else if (ConvertRtfBodyOrNone(message)) {
    htmlCodePage_ = ZentrelStringUtilities::kCodePageUTF8;
    if (!rtfPictures_.empty()) partFlags_ |= kPartMixedAttachment;
    partFlags_ |= hasText ? kPartTextAndHtml : kPartHtmlOnly;
  } else {
    rtfPictures_.clear();
    rtfHtml_.clear();
    if (hasText) partFlags_ |= kPartTextOnly;
  }

  // Content ids of attachments that say neither that they are hidden nor that they are not: they
  // are inline when the HTML body names them.
  std::set<std::string> unmarked;
  const uint64_t count = AttachmentCount(message);
  for (uint64_t row = 0; row < count; ++row) {
    try {
      pstcore::attachment attachment = *pstcore::attachment_iterator(row, message.shared_from_this());
      const pstcore::property_bag& attached = attachment.get_property_bag();
      if (IsLeftOut(attached)) continue;
      const std::wstring mimeTag = ReadText(attached, kTagAttachMimeTag);
      if (reportType_.empty()) reportType_ = ReportTypeOfPart(mimeTag);
      // A meeting message that carries its iCalendar object as an attachment needs no other.
      if (IsCalendarAttachment(
              mimeTag, ReadText(attached, kTagAttachLongFilename) + L"|" + ReadText(attached, kTagAttachFilename))) {
        meetingMethod_.clear();
      }
      const std::string contentId = ZentrelStringUtilities::WStringToUTF8(ReadText(attached, kTagAttachContentId));
      const std::optional<uint32_t> hidden = ReadValue4(attached, kTagAttachmentHidden);
      if (contentId.empty() || (hidden && *hidden == 0)) {
        partFlags_ |= kPartMixedAttachment;
      } else if (hidden) {
        partFlags_ |= kPartInlineAttachment;
      } else {
        unmarked.insert(contentId);
      }
    } catch (const pstcore::io_error&) {
      throw;
    } catch (const pstcore::pst_error&) {
      // An attachment that cannot be opened is named when the attachments are written.
      partFlags_ |= kPartMixedAttachment;
    }
  }
  if (!meetingMethod_.empty()) {
    // The meeting's iCalendar object is one more alternative of the bodies.
    partFlags_ = (partFlags_ & ~(kPartTextOnly | kPartHtmlOnly)) | kPartTextAndHtml;
  }
  if (unmarked.empty()) return;
  if (HasHtmlBody(bag) || !rtfHtml_.empty()) {
    if (HasHtmlBody(bag)) {
      pstcore::prop_stream html(bag.open_text_stream(kTagHtml));
      namedContentIds_ = ContentIdsNamedIn(html, unmarked);
    } else {
      std::istringstream html(std::string(rtfHtml_.begin(), rtfHtml_.end()));
      namedContentIds_ = ContentIdsNamedIn(html, unmarked);
    }
  }
  for (const std::string& contentId : unmarked) {
    partFlags_ |= namedContentIds_.count(contentId) != 0 ? kPartInlineAttachment : kPartMixedAttachment;
  }
}

bool PSTMessageToMIMEConverter::IsInlineAttachment(const pstcore::const_property_object& attachment) const {
  const std::wstring contentId = ReadText(attachment, kTagAttachContentId);
  if (contentId.empty()) return false;
  const std::optional<uint32_t> hidden = ReadValue4(attachment, kTagAttachmentHidden);
  if (hidden) return *hidden != 0;
  return namedContentIds_.count(ZentrelStringUtilities::WStringToUTF8(contentId)) != 0;
}

bool PSTMessageToMIMEConverter::ConvertRtfBodyOrNone(pstcore::message& message) {
  try {
    return ConvertRtfBody(message);
  } catch (const CompressedRTFError&) {
    // A damaged compressed-RTF body: the message is written as if it had none.
    return false;
  } catch (const pstcore::io_error&) {
    throw;
  } catch (const pstcore::pst_error&) {
    // A compressed-RTF value the file cannot give whole: as a damaged one.
    return false;
  }
}

bool PSTMessageToMIMEConverter::ConvertRtfBody(pstcore::message& message) {
  pstcore::property_bag& bag = message.get_property_bag();
  if (!bag.prop_exists(kTagRtfCompressed)) return false;
  std::vector<unsigned char> rtf;
  std::vector<RTFPicture> pictures;
  DecompressRTF(bag.get_value_variable(kTagRtfCompressed), rtf, pictures);
  std::vector<unsigned char> placeheld;
  MakeRTFAttachmentPlaceholders(rtf, pictures, placeheld, rtfPictures_);
  return RTFToHTML(placeheld, rtfHtml_);
}

std::string PSTMessageToMIMEConverter::ReportParameters() const {
  std::string parameters;
  if (!storedContentType_.empty()) {
    GMimeContentType* type = g_mime_content_type_parse(nullptr, storedContentType_.c_str());
    if (type != nullptr && g_mime_content_type_is_type(type, "multipart", "report")) {
      GMimeParamList* list = g_mime_content_type_get_parameters(type);
      for (int i = 0; i < g_mime_param_list_length(list); ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        const char* name = g_mime_param_get_name(param);
        const char* value = g_mime_param_get_value(param);
        if (name == nullptr || value == nullptr || ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "boundary"))
          continue;
        parameters += "; " + MIMEParameter(name, ZentrelStringUtilities::UTF8ToWString(value), "");
      }
      if (parameters.empty()) parameters = "; report-type=" + (reportType_.empty() ? "delivery-status" : reportType_);
    }
    if (type != nullptr) g_object_unref(type);
    if (!parameters.empty()) return parameters;
  }
  if (!reportType_.empty() && ZentrelStringUtilities::StartsWithIgnoringASCIICase(messageClass_, L"REPORT."))
    return "; report-type=" + reportType_;
  return {};
}

void PSTMessageToMIMEConverter::WriteContentTypeHeader(std::ostream& out) {
  if ((partFlags_ & kPartMixedAttachment) != 0) {
    structure_ = kStructureMixed;
  } else if ((partFlags_ & kPartInlineAttachment) != 0) {
    structure_ = kStructureRelated;
  } else if ((partFlags_ & kPartTextAndHtml) != 0) {
    structure_ = kStructureAlternative;
  } else if ((partFlags_ & kPartHtmlOnly) != 0) {
    structure_ = kStructureHtml;
  } else {
    structure_ = kStructureText;
  }
  const auto multipartHeader = [this, &out](const char* subtype, const char* boundary) {
    out << "Content-Type: multipart/" << subtype << ";" << newline_ << " boundary=\"" << Boundary(boundary) << "\""
        << newline_;
  };
  switch (structure_) {
    case kStructureMixed:
      if (const std::string report = ReportParameters(); !report.empty()) {
        out << "Content-Type: multipart/report" << report << ";" << newline_ << " boundary=\""
            << Boundary(kMixedBoundary) << "\"" << newline_;
      } else {
        multipartHeader("mixed", kMixedBoundary);
      }
      break;
    case kStructureRelated:
      multipartHeader("related", kRelatedBoundary);
      break;
    case kStructureAlternative:
      multipartHeader("alternative", kAlternativeBoundary);
      break;
    case kStructureText:
      if ((partFlags_ & kPartTextOnly) == 0) {
        // No body at all: an empty text part in the charset the message names.
        using namespace ZentrelStringUtilities;
        std::string charset;
        const boost::shared_ptr<TextEncodingInfo> encoding = GetTextEncoding(static_cast<int>(messageCodePage_));
        if (encoding && (encoding->supported != 0 || !unicodeStore_)) {
          charset = encoding->converterName;
        } else if (unicodeStore_) {
          charset = "utf-8";
        } else if (const auto store = GetTextEncoding(static_cast<int>(storeCodePage_))) {
          charset = store->converterName;
        }
        out << "Content-Type: text/plain";
        if (!charset.empty()) out << ";charset=\"" << charset << "\"";
        out << newline_ << newline_;
      }
      return;
    default:
      return;
  }
  out << newline_ << "This is a multi-part message in MIME 1.0 format" << newline_ << newline_;
  if (structure_ == kStructureRelated) out << "--" << Boundary(kRelatedBoundary) << newline_;
  if (structure_ == kStructureMixed) out << "--" << Boundary(kMixedBoundary) << newline_;
  if (structure_ == kStructureMixed && (partFlags_ & kPartInlineAttachment) != 0) {
    multipartHeader("related", kRelatedBoundary);
    out << newline_ << "--" << Boundary(kRelatedBoundary) << newline_;
  }
  if ((structure_ == kStructureRelated || structure_ == kStructureMixed) && (partFlags_ & kPartTextAndHtml) != 0) {
    multipartHeader("alternative", kAlternativeBoundary);
    out << "Content-Disposition: inline" << newline_;
  }
}

}  // namespace ZentrelMIMEEngineCommon
