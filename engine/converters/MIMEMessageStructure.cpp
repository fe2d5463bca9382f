// The normal message: what it holds (bodies, an HTML body made from compressed RTF, inline and
// other attachments), the MIME structure that follows from that, and the order of its parts. The
// structure is fixed before anything of the content is written, so every delimiter is written in
// one pass over the message.
#include <exception>
#include <string>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "engine/converters/CompressedRTF.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/mime/RTFToHTML.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {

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
  AnalyzeBodyParts(*message);
  WriteHeaderBlock(out, *message, subjectPrefix);
  WriteContentTypeHeader(out);
  WriteBodies(out, *message);
  if (structure_ != kStructureAlternative && (partFlags_ & kPartTextAndHtml) != 0) {
    WriteClosingDelimiter(out, kAlternativeBoundary);
  }
  bool hasAttachments = false;
  try {
    hasAttachments = message->get_attachment_table()->size() > 0;
  } catch (const pstcore::key_not_found<unsigned int>&) {
  }
  if (hasAttachments) WriteAttachments(out, message, context1, context2);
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
  out << newline_;
  return 0;
}

void PSTMessageToMIMEConverter::AnalyzeBodyParts(pstcore::message& message) {
  partFlags_ = 0;
  rtfHtml_.clear();
  rtfPictures_.clear();
  bool hasAttachments = false;
  try {
    hasAttachments = message.get_attachment_table()->size() > 0;
  } catch (const pstcore::key_not_found<unsigned int>&) {
  }
  if (hasAttachments) {
    for (auto it = message.attachment_begin(); it != message.attachment_end(); ++it) {
      try {
        pstcore::attachment attachment = *it;
        const pstcore::property_bag& bag = attachment.get_property_bag();
        if (bag.prop_exists(kTagAttachmentFlags) &&
            (bag.get_value_4(kTagAttachmentFlags) & kAttachmentFlagRenderedInBody) != 0) {
          continue;
        }
        partFlags_ |= ReadText(bag, kTagAttachContentId).empty() ? kPartMixedAttachment : kPartInlineAttachment;
      } catch (const std::exception&) {
        // An attachment that cannot be opened is named when the attachments are written.
        partFlags_ |= kPartMixedAttachment;
      }
    }
  }
  pstcore::property_bag& bag = message.get_property_bag();
  const bool hasText = HasBodyProperty(bag);
  if (HasHtmlBody(bag)) {
    partFlags_ |= hasText ? kPartTextAndHtml : kPartHtmlOnly;
    return;
  }
  bool converted = false;
  try {
    converted = ConvertRtfBody(message);
  } catch (const std::exception&) {
    // A damaged compressed-RTF body: the message is written as if it had none.
    converted = false;
  }
  if (converted) {
    htmlCodePage_ = ZentrelStringUtilities::kCodePageUTF8;
    if (!rtfPictures_.empty()) partFlags_ |= kPartMixedAttachment;
    partFlags_ |= hasText ? kPartTextAndHtml : kPartHtmlOnly;
    return;
  }
  rtfPictures_.clear();
  rtfHtml_.clear();
  if (hasText) partFlags_ |= kPartTextOnly;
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
      multipartHeader("mixed", kMixedBoundary);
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
