// The attachments of a normal message as MIME parts: files by value in base64, embedded messages
// as message/rfc822 (or message/global, message/news) parts converted by a converter of their
// own, and the pictures taken out of the compressed RTF body. Inline attachments (those with a content id) are the
// parts of the multipart/related that holds the HTML body; all others are parts of the multipart/mixed.
#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/NewlineWriter.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "pst/messaging/text_encoders.h"
#include "pst/ndb/io_error.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// Embedded messages nested deeper than this are left out, so that no file can exhaust the stack.
constexpr int kMaxEmbeddedDepth = 64;

constexpr size_t kTextCopyBlock = 57000;
// The longest line a message may hold, without its line end (RFC 5322).
constexpr size_t kLongestLine = 998;

// The types whose content is written as text where it can be: message types, which MIME allows no
// other encoding (RFC 2046, RFC 3464), and the headers part of a delivery report.
bool IsTextOnlyType(const std::wstring& mimeType) {
  return ZentrelStringUtilities::StartsWithIgnoringASCIICase(mimeType, L"message/") ||
         ZentrelStringUtilities::EqualsIgnoringASCIICase(mimeType, L"text/rfc822-headers");
}

// The type of the part that holds an attached message: message/global (a message whose headers
// may be UTF-8) or message/news where its MIME tag says so, else message/rfc822.
const char* AttachedMessageType(const std::wstring& mimeTag) {
  for (const char* type : {"message/global", "message/news"}) {
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(ZentrelStringUtilities::WStringToUTF8(mimeTag), type)) {
      return type;
    }
  }
  return "message/rfc822";
}

// How an attachment's data can stand as text: 7-bit lines, 8-bit lines, or not at all (a NUL or a
// line too long for a message).
enum class TextForm { kNone, kSevenBit, kEightBit };

TextForm TextFormOf(pstcore::const_property_object& attachment) {
  pstcore::prop_stream stream(attachment.open_prop_stream(kTagAttachDataBinary));
  std::vector<char> block(kTextCopyBlock);
  size_t line = 0;
  bool eightBit = false;
  while (stream) {
    stream.read(block.data(), static_cast<std::streamsize>(block.size()));
    for (std::streamsize i = 0; i < stream.gcount(); ++i) {
      const auto c = static_cast<unsigned char>(block[static_cast<size_t>(i)]);
      if (c == 0) return TextForm::kNone;
      if (c == '\r' || c == '\n') {
        line = 0;
        continue;
      }
      if (++line > kLongestLine) return TextForm::kNone;
      eightBit = eightBit || c >= 0x80;
    }
  }
  return eightBit ? TextForm::kEightBit : TextForm::kSevenBit;
}

// The file name an attachment part is given: the long file name where the attachment has one (an
// empty one gives none), else the short one.
std::wstring AttachmentFileName(const pstcore::const_property_object& bag) {
  return ReadText(bag, bag.prop_exists(kTagAttachLongFilename) ? kTagAttachLongFilename : kTagAttachFilename);
}

std::wstring Describe(const std::exception& error) { return ZentrelStringUtilities::UTF8ToWString(error.what()); }

// The name an attachment is known by in the export log; a name the file refuses to give is passed
// over, since the name only serves to report the attachment's own damage.
std::wstring AttachmentName(const pstcore::const_property_object& bag) {
  for (const uint32_t tag : {kTagAttachLongFilename, kTagAttachFilename, kTagDisplayName}) {
    std::wstring name;
    try {
      name = ReadText(bag, tag);
    } catch (const pstcore::io_error&) {
      throw;
    } catch (const pstcore::pst_error&) {
      continue;
    }
    if (!name.empty()) return name;
  }
  return L"(unnamed)";
}

// The disposition word of a stored Content-Disposition value: its text before the first ";",
// without blanks; empty when that is no token.
std::string DispositionWord(const std::string& value) {
  const size_t end = std::min(value.find(';'), value.size());
  const size_t first = value.find_first_not_of(" \t\r\n");
  const size_t last = value.find_last_not_of(" \t\r\n", end == 0 ? 0 : end - 1);
  if (first == std::string::npos || last == std::string::npos || first >= end || last < first) return {};
  const std::string word = value.substr(first, last - first + 1);
  const bool token = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
  return token ? word : std::string();
}

}  // namespace

void PSTMessageToMIMEConverter::ResolvePartHeaderTags(pstcore::message& message) {
  if (partHeaderTagsResolved_) return;
  // A map that cannot be read is no absence: its error passes to the caller.
  const pstcore::name_id_map map(message.get_db());
  const auto tagOf = [&map](const wchar_t* name) -> pstcore::prop_tag {
    try {
      return pstcore::make_prop_tag(LookupNamedPropertyByName(map, kPSInternetHeaders, name),
                                    pstcore::prop_type_wstring);
    } catch (const pstcore::key_not_found<pstcore::named_prop>&) {
      return 0;  // the file names no such property: its attachments have none
    }
  };
  partTypeTag_ = tagOf(kContentTypeHeaderName);
  partDispositionTag_ = tagOf(kContentDispositionHeaderName);
  partHeaderTagsResolved_ = true;
}

std::optional<std::string> PSTMessageToMIMEConverter::DispositionOf(const pstcore::const_property_object& attachment,
                                                                    bool isInline) const {
  const std::string standing = isInline ? "inline" : "attachment";
  if (!HasProperty(attachment, partTypeTag_)) return standing;
  // Made of a MIME part whose headers were kept: its disposition as it stood, or none.
  if (!HasProperty(attachment, partDispositionTag_)) return std::nullopt;
  const std::string word = DispositionWord(ReadUTF8(attachment, partDispositionTag_));
  return word.empty() ? standing : word;
}

void PSTMessageToMIMEConverter::WriteAttachments(std::ostream& out, const Message& message, const Context& context1,
                                                 const Context& context2) {
  // The inline attachments first, then the others, each in table order.
  std::vector<boost::shared_ptr<pstcore::attachment>> inlined;
  std::vector<boost::shared_ptr<pstcore::attachment>> others;
  uint64_t row = 0;
  for (auto it = message->attachment_begin(); it != message->attachment_end(); ++it, ++row) {
    try {
      auto attachment = boost::make_shared<pstcore::attachment>(*it);
      (IsInlineAttachment(attachment->get_property_bag()) ? inlined : others).push_back(attachment);
    } catch (const pstcore::io_error&) {
      throw;
    } catch (const pstcore::pst_error& error) {
      Warn(L"attachment " + std::to_wstring(row + 1) + L" could not be read and was left out: " + Describe(error));
    }
  }
  if (!inlined.empty() || !others.empty()) ResolvePartHeaderTags(*message);
  std::vector<std::pair<boost::shared_ptr<pstcore::attachment>, bool>> ordered;
  for (const auto& attachment : inlined) ordered.emplace_back(attachment, true);
  for (const auto& attachment : others) ordered.emplace_back(attachment, false);
  bool previousInline = false;
  for (const auto& [attachment, isInline] : ordered) {
    pstcore::property_bag& bag = attachment->get_property_bag();
    if (IsLeftOut(bag)) continue;
    if (!bag.prop_exists(kTagAttachMethod)) {
      Warn(L"attachment \"" + AttachmentName(bag) + L"\" has no attach method and was left out");
      continue;
    }
    if (previousInline && !isInline) WriteClosingDelimiter(out, kRelatedBoundary);
    WriteDelimiter(out, isInline ? kRelatedBoundary : kMixedBoundary);
    const uint32_t method = bag.get_value_4(kTagAttachMethod);
    if (method == pstcore::attach_by_value) {
      WriteAttachment(out, *attachment, isInline);
    } else if (method == pstcore::attach_embedded_msg) {
      WriteEmbeddedMessage(out, *attachment, context1, context2);
    }
    previousInline = isInline;
  }
  relatedOpen_ = previousInline && structure_ == kStructureMixed;
}

void PSTMessageToMIMEConverter::WriteAttachment(std::ostream& out, pstcore::attachment& attachment, bool isInline) {
  pstcore::property_bag& bag = attachment.get_property_bag();
  try {
    if (!AttachmentHasData(bag)) return;
    const std::wstring mimeTag = ReadText(bag, kTagAttachMimeTag);
    out << "Content-Type: " << (mimeTag.empty() ? "application/octet-stream" : HeaderText(mimeTag));
    const std::string name = MIMEParameter("name", ReadText(bag, kTagDisplayName), " ");
    if (!name.empty()) out << "; " << name;
    // A message part, or the headers of a report, stands as text where its lines allow: MIME
    // gives message types no other encoding, and a report's status is read as text.
    const TextForm form = IsTextOnlyType(mimeTag) ? TextFormOf(bag) : TextForm::kNone;
    out << newline_ << "Content-Transfer-Encoding: "
        << (form == TextForm::kSevenBit   ? "7bit"
            : form == TextForm::kEightBit ? "8bit"
                                          : "base64")
        << newline_;
    if (const std::optional<std::string> disposition = DispositionOf(bag, isInline)) {
      out << "Content-Disposition:" << *disposition;
      const std::string fileName = MIMEParameter("filename", AttachmentFileName(bag), " ");
      if (!fileName.empty()) out << "; " << fileName;
      out << newline_;
    }
    const std::wstring location = ReadText(bag, kTagAttachContentLocation);
    if (!location.empty()) out << "Content-Location: " << HeaderText(location) << newline_;
    const std::wstring contentId = ReadText(bag, kTagAttachContentId);
    if (!contentId.empty()) out << "Content-ID: <" << HeaderText(contentId) << ">" << newline_;
    out << newline_;
    pstcore::prop_stream stream(bag.open_prop_stream(kTagAttachDataBinary));
    if (form != TextForm::kNone) {
      // As stored, with the converter's line ends: the line break before the next delimiter is
      // the delimiter's.
      CopyWithNewlines(stream, out, newline_, unixNewlines_);
      return;
    }
    pstcore::Base64EncodeStreamLines(stream, out, newline_);
    out << newline_ << newline_;
  } catch (const pstcore::io_error&) {
    throw;
  } catch (const pstcore::pst_error& error) {
    // The part ends where the damage was found; the next delimiter still begins on a line of its own.
    out << newline_;
    Warn(L"attachment \"" + AttachmentName(bag) + L"\" could not be written: " + Describe(error));
  }
}

void PSTMessageToMIMEConverter::WriteEmbeddedMessage(std::ostream& out, pstcore::attachment& attachment,
                                                     const Context& context1, const Context& context2) {
  pstcore::property_bag& bag = attachment.get_property_bag();
  try {
    if (!AttachmentHasData(bag)) return;
    if (embeddedDepth_ >= kMaxEmbeddedDepth) {
      Warn(L"embedded message \"" + AttachmentName(bag) + L"\" is nested too deep and was left out");
      return;
    }
    const Message embedded = attachment.open_as_message();
    out << "Content-Type: " << AttachedMessageType(ReadText(bag, kTagAttachMimeTag)) << newline_
        << "Content-Transfer-Encoding: 7bit" << newline_;
    if (const std::optional<std::string> disposition = DispositionOf(bag, false)) {
      out << "Content-Disposition: " << *disposition;
      // The attached message keeps the file name it came with ("fwd.eml").
      const std::string fileName = MIMEParameter("filename", AttachmentFileName(bag), " ");
      if (!fileName.empty()) out << "; " << fileName;
      out << newline_;
    }
    const std::wstring contentId = ReadText(bag, kTagAttachContentId);
    if (!contentId.empty()) out << "Content-ID: <" << HeaderText(contentId) << ">" << newline_;
    out << newline_;
    PSTMessageToMIMEConverter converter(false, unixNewlines_, unicodeStore_, storeCodePage_);
    converter.embeddedDepth_ = embeddedDepth_ + 1;
    result_.AddLeftOutOf(converter.Convert(out, embedded, context1, context2),
                         L"in the embedded message \"" + AttachmentName(bag) + L"\": ");
  } catch (const std::bad_cast&) {
    Warn(L"embedded message \"" + AttachmentName(bag) + L"\" could not be opened");
  } catch (const pstcore::io_error&) {
    throw;
  } catch (const pstcore::pst_error& error) {
    out << newline_;
    Warn(L"embedded message \"" + AttachmentName(bag) + L"\" could not be written: " + Describe(error));
  }
}

void PSTMessageToMIMEConverter::WriteRTFPictureAttachments(std::ostream& out) {
  if (relatedOpen_) {
    WriteClosingDelimiter(out, kRelatedBoundary);
    relatedOpen_ = false;
  }
  for (const RTFPictureAttachment& picture : rtfPictures_) {
    WriteDelimiter(out, kMixedBoundary);
    WriteSimpleAttachment(out, picture);
  }
}

void PSTMessageToMIMEConverter::WriteSimpleAttachment(std::ostream& out, const RTFPictureAttachment& picture) {
  const std::wstring name = ZentrelStringUtilities::UTF8ToWString(picture.name);
  const std::string nameParameter = MIMEParameter("name", name, " ");
  out << "Content-Type: application/octet-stream";
  if (!nameParameter.empty()) out << "; " << nameParameter;
  out << newline_ << "Content-Transfer-Encoding: base64" << newline_ << "Content-Disposition: attachment";
  if (!name.empty()) out << "; " << MIMEParameter("filename", name, " ");
  out << newline_ << newline_ << newline_;
  // Picture text is hexadecimal digits; the part carries the bytes they stand for.
  const std::vector<unsigned char> bytes = picture.hexText ? DecodeRTFHexData(picture.data) : picture.data;
  Base64EncodeLines(bytes.data(), static_cast<int64_t>(bytes.size()), out, newline_);
  out << newline_ << newline_;
}

}  // namespace ZentrelMIMEEngineCommon
