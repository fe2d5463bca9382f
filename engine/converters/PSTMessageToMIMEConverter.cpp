// The converter's entry, the envelope line and the secure messages whose whole content is their one
// attachment.
#include "engine/converters/PSTMessageToMIMEConverter.h"

#include <boost/algorithm/string/predicate.hpp>
#include <string>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/NewlineWriter.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/mime/RawMessageText.h"
#include "pst/messaging/text_encoders.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using ZentrelStringUtilities::WStringToUTF8;

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The newline is a pointer to one of two string literals, so it needs no owner and stays valid for
// the converter's lifetime. It is chosen once here, and the writers below use it for their line
// ends.
PSTMessageToMIMEConverter::PSTMessageToMIMEConverter(bool addEnvelope, bool unixNewlines, bool unicodeStore,
                                                     uint32_t storeCodePage)
    : unixNewlines_(unixNewlines),
      addEnvelope_(addEnvelope),
      newline_(unixNewlines ? "\n" : "\r\n"),
      storeCodePage_(storeCodePage),
      unicodeStore_(unicodeStore) {}

ItemResult PSTMessageToMIMEConverter::Convert(std::ostream& out, const Message& message, const Context& context1,
                                              const Context& context2) {
  // The null prefix leaves the header block free to use the stored transport headers. The call is
  // virtual, so a subclass that overrides ConvertMessage is reached from here too.
  return ConvertMessage(out, message, nullptr, context1, context2);
}

ItemResult PSTMessageToMIMEConverter::ConvertMessage(std::ostream& out, const Message& message,
                                                     const std::wstring* subjectPrefix, const Context& context1,
                                                     const Context& context2) {
  if (!message) return ItemResult::Failed(L"there is no message");
  // The message's node id makes up the end of each boundary, so it must be set before a delimiter
  // is written.
  boundaryId_ = message->get_id();
  // Drops what an earlier conversion left in the result, which line by line would otherwise be
  // reported again for this message.
  result_ = ItemResult();
  pstcore::property_bag& bag = message->get_property_bag();
  logName_ = ReadText(bag, kTagSubject);
  if (unixNewlines_ && addEnvelope_) {
    // The delivery time wins over the submit time. A message with neither gets an envelope line
    // for time 0.
    time_t date = 0;
    if (bag.prop_exists(kTagMessageDeliveryTime)) {
      date = pstcore::const_property_object::read_prop_time_t(bag, kTagMessageDeliveryTime);
    } else if (bag.prop_exists(kTagClientSubmitTime)) {
      date = pstcore::const_property_object::read_prop_time_t(bag, kTagClientSubmitTime);
    }
    out << MBOXEnvelopeLine(date) << newline_;
  }
  switch (ClassifySecureMessage(*message)) {
    case kOpaqueSecureMessage:
      WriteOpaqueSecureMessage(out, *message, subjectPrefix);
      break;
    case kSignedSecureMessage:
      WriteSignedMessage(out, *message, subjectPrefix);
      break;
    default:
      WriteNormalMessage(out, message, subjectPrefix, context1, context2);
      break;
  }
  // Hands the collected list to the caller and leaves the member in a moved-from state, which the
  // next conversion replaces before it adds to it.
  return std::move(result_);
}

int PSTMessageToMIMEConverter::ClassifySecureMessage(pstcore::message& message) {
  pstcore::property_bag& bag = message.get_property_bag();
  // The secure writers put out a single attachment and nothing else, so a message with none or
  // with several is converted as a normal one, where its other content is kept.
  if (!bag.prop_exists(kTagMessageClass) || AttachmentCount(message) != 1) return kNormalMessage;
  const std::string messageClass = WStringToUTF8(ReadText(bag, kTagMessageClass));
  if (!ZentrelStringUtilities::EqualsIgnoringASCIICase(messageClass, "IPM.Note.SMIME.MultipartSigned") &&
      !ZentrelStringUtilities::EqualsIgnoringASCIICase(messageClass, "IPM.Note.SMIME") &&
      !ZentrelStringUtilities::EqualsIgnoringASCIICase(messageClass, "IPM.Note.GpgOL.OpaqueEncrypted")) {
    return kNormalMessage;
  }
  pstcore::attachment attachment = *message.attachment_begin();
  const pstcore::property_bag& attachmentBag = attachment.get_property_bag();
  const std::string mimeType = WStringToUTF8(ReadText(attachmentBag, kTagAttachMimeTag));
  // A PGP/MIME encrypted entity is kept as a signed one is, and written back the same way.
  if (mimeType == "multipart/signed" || mimeType == "multipart/encrypted") return kSignedSecureMessage;
  if (mimeType == "application/pkcs7-mime" || mimeType == "application/x-pkcs7-mime") return kOpaqueSecureMessage;
  // This MIME type says nothing about the content, so the file name decides. The comparison is
  // exact: "smime.p7m" is taken, "smime.P7M" is not.
  if (mimeType == "application/octet-stream" && attachmentBag.prop_exists(kTagAttachFilename) &&
      boost::ends_with(ReadText(attachmentBag, kTagAttachFilename), L".p7m")) {
    return kOpaqueSecureMessage;
  }
  return kNormalMessage;
}

int PSTMessageToMIMEConverter::WriteSignedMessage(std::ostream& out, pstcore::message& message,
                                                  const std::wstring* subjectPrefix) {
  // The header block comes first and is left open, because the entity's own Content-Type field
  // still has to join it.
  WriteHeaderBlock(out, message, subjectPrefix);
  if (AttachmentCount(message) != 1) return 0;
  pstcore::attachment attachment = *message.attachment_begin();
  pstcore::property_bag& bag = attachment.get_property_bag();
  if (AttachmentHasData(bag)) {
    pstcore::prop_stream stream(bag.open_prop_stream(kTagAttachDataBinary));
    WriteSignedContent(stream, out);
  }
  out.flush();
  return 0;
}

void PSTMessageToMIMEConverter::WriteSignedContent(std::istream& stream, std::ostream& out) {
  // The entity's header block, line by line: only its Content-Type field with its continuation
  // lines is written, so only the current line is held.
  std::string line;
  // Tells a continuation line whether its field was kept. With "Content-Type: multipart/signed;",
  // a tab and "boundary=x", then "X-A: 1", the first two lines are written and the third is not; a
  // folded line after "X-A" would be dropped with it.
  bool previousWritten = false;
  auto endLine = [&]() {
    const bool write = ZentrelStringUtilities::StartsWithIgnoringASCIICase(line, "Content-Type:") ||
                       (!line.empty() && IsSpaceOrTab(line.front()) && previousWritten);
    if (write) out << line << newline_;
    previousWritten = write;
    line.clear();
  };
  // The value is held as an int so that a 0xFF byte in the data stays distinct from the end of the
  // stream.
  for (int c; (c = stream.get()) != std::char_traits<char>::eof();) {
    // Dropping the carriage return makes the empty line look the same whether the entity uses
    // "\r\n" or "\n".
    if (c == '\r') continue;
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    // The empty line ends the header block. Leaving the loop here keeps the stream at the first
    // byte of the body, where the copy below goes on.
    if (line.empty()) break;
    endLine();
  }
  out << newline_;
  CopyWithNewlines(stream, out, newline_, unixNewlines_);
}

int PSTMessageToMIMEConverter::WriteOpaqueSecureMessage(std::ostream& out, pstcore::message& message,
                                                        const std::wstring* subjectPrefix) {
  WriteHeaderBlock(out, message, subjectPrefix);
  pstcore::attachment attachment = *message.attachment_begin();
  pstcore::property_bag& bag = attachment.get_property_bag();
  const std::string type =
      bag.prop_exists(kTagAttachMimeTag) ? HeaderText(ReadText(bag, kTagAttachMimeTag)) : "application/pkcs7-mime";
  const std::string name = bag.prop_exists(kTagAttachFilename)
                               ? MIMEParameter("name", ReadText(bag, kTagAttachFilename), "")
                               : std::string("name=smime.p7m");
  // Without a stored tag and file name this gives "Content-Type:application/pkcs7-mime;
  // name=smime.p7m". The disposition's file name is fixed, whatever the attachment is called.
  out << "Content-Type:" << type << "; " << (name.empty() ? std::string("name=\"\"") : name) << newline_
      << "Content-Transfer-Encoding: base64" << newline_ << "Content-Disposition: attachment;filename=smime.p7m"
      << newline_ << newline_;
  if (AttachmentHasData(bag)) {
    pstcore::prop_stream stream(bag.open_prop_stream(kTagAttachDataBinary));
    pstcore::Base64EncodeStreamLines(stream, out, newline_);
    out << newline_ << newline_;
  }
  return 0;
}

// Both secure writers ask this before they open the data stream; without a value they write the
// headers and no content.
bool PSTMessageToMIMEConverter::AttachmentHasData(pstcore::const_property_object& attachment) {
  return attachment.prop_exists(kTagAttachDataBinary);
}

// The result gets the bare description, while the diagnostic line puts the subject in front of it,
// so that a log covering many messages shows which one is meant.
void PSTMessageToMIMEConverter::Warn(const std::wstring& what) {
  result_.AddLeftOut(what);
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s\n", WStringToUTF8(L"Message \"" + logName_ + L"\": " + what).c_str());
}

// For node id 2097188 and kMixedBoundary this gives "----=_NEXTPART_MIXED_2097188". The prefix
// keeps the mixed, related and alternative levels of one message apart.
std::string PSTMessageToMIMEConverter::Boundary(const char* prefix) const {
  return std::string(prefix) + std::to_string(boundaryId_);
}

void PSTMessageToMIMEConverter::WriteDelimiter(std::ostream& out, const char* prefix) const {
  // The leading newline belongs to the delimiter and not to the part before it, so a body without
  // a final line end gains none.
  out << newline_ << "--" << Boundary(prefix) << newline_;
}

void PSTMessageToMIMEConverter::WriteClosingDelimiter(std::ostream& out, const char* prefix) const {
  out << newline_ << "--" << Boundary(prefix) << "--" << newline_ << newline_;
}

}  // namespace ZentrelMIMEEngineCommon
