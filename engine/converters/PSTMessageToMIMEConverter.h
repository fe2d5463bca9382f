// A message of a PST file written out as RFC 822 / MIME text: the content of an .eml file, or an
// mbox entry (LF line ends, a "From - " envelope line, "From " lines quoted with ">").
//
// The message is read through its property context, its attachment table and its recipient
// table only; the PST file is never changed. Every line the converter writes ends with its
// newline ("\r\n", or "\n" for mbox entries), also inside copied content, encoded bodies and
// embedded messages, so a message never mixes line ends.
//
// What a message holds decides its shape:
// - an S/MIME or PGP message whose whole content is its one attachment: a signed message keeps
//   that attachment's multipart/signed (or PGP/MIME multipart/encrypted) entity, an opaque one
//   becomes one base64 part;
// - any other message: a header block (the stored transport headers, completed where they lack a
//   field a message must have, or one made from the message's properties and recipients), then
//   its text and HTML bodies (an HTML body made from a compressed RTF body when it has no HTML of
//   its own), for a meeting message its iCalendar object, its attachments, its embedded messages
//   (each converted by a converter of its own) and the pictures of its RTF, in a multipart
//   structure chosen before anything is written (a delivery report stays a multipart/report).
//
// Bodies and attachments are written as stored: what the PST holds comes back byte for byte.
//
// A converter serves one conversion at a time on the caller's thread and takes no lock.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/converters/RTFPictures.h"
#include "engine/framework/ItemResult.h"
#include "pst/ltp/heap.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {

// Kinds of ClassifySecureMessage.
inline constexpr int kNormalMessage = 0;
inline constexpr int kSignedSecureMessage = 1;
inline constexpr int kOpaqueSecureMessage = 2;

// partFlags bits: what a normal message holds.
inline constexpr int kPartTextOnly = 1;
inline constexpr int kPartHtmlOnly = 2;
inline constexpr int kPartInlineAttachment = 4;
inline constexpr int kPartMixedAttachment = 8;
inline constexpr int kPartTextAndHtml = 16;

// structure values: the top-level content of a normal message.
inline constexpr int kStructureText = 1;
inline constexpr int kStructureHtml = 2;
inline constexpr int kStructureRelated = 4;
inline constexpr int kStructureMixed = 8;
inline constexpr int kStructureAlternative = 16;

inline constexpr char kMixedBoundary[] = "----=_NEXTPART_MIXED_";
inline constexpr char kRelatedBoundary[] = "----=_NEXTPART_RELATED_";
inline constexpr char kAlternativeBoundary[] = "----=_NEXTPART_ALTERNATE_";

// True when the message has a value with property id 0x1000 (PidTagBody), of any type.
bool HasBodyProperty(pstcore::const_property_object& message);

// Those of `contentIds` that the HTML names in a cid: URL (RFC 2392, percent-encoded or not),
// the scheme in any letter case. Reads the stream to its end, holding no more than one id.
std::set<std::string> ContentIdsNamedIn(std::istream& html, const std::set<std::string>& contentIds);

class PSTMessageToMIMEConverter {
 public:
  using Message = boost::shared_ptr<pstcore::message>;
  using Context = boost::shared_ptr<void>;

  // `addEnvelope` writes the "From - " line, and only together with `unixNewlines`.
  // `unicodeStore`: the store keeps its strings as UTF-16LE; `storeCodePage`: the code page of its
  // 8-bit strings.
  PSTMessageToMIMEConverter(bool addEnvelope, bool unixNewlines, bool unicodeStore, uint32_t storeCodePage);
  virtual ~PSTMessageToMIMEConverter() = default;
  PSTMessageToMIMEConverter(const PSTMessageToMIMEConverter&) = delete;
  PSTMessageToMIMEConverter& operator=(const PSTMessageToMIMEConverter&) = delete;

  // ConvertMessage without a subject prefix.
  virtual ItemResult Convert(std::ostream& out, const Message& message, const Context& context1,
                             const Context& context2);
  // Writes the message to `out`. kOperationFailed, writing nothing, for no message; else written:
  // whole, or with each part left out named in the result (an attachment, an attached message
  // or a recipient that could not be written, and why; also on the diagnostic channel). A
  // `subjectPrefix` goes in front of the subject and makes the header block a synthesised one.
  // The contexts are only handed on to the conversion of every embedded message. Errors of the
  // PST layer that end the message (an unreadable property, table or body stream) pass to the
  // caller; what was written stays in `out`.
  virtual ItemResult ConvertMessage(std::ostream& out, const Message& message, const std::wstring* subjectPrefix,
                                    const Context& context1, const Context& context2);

  // kSignedSecureMessage for class "IPM.Note.SMIME.MultipartSigned", "IPM.Note.SMIME" or
  // "IPM.Note.GpgOL.OpaqueEncrypted" (in any letter case) whose one attachment has the MIME tag
  // "multipart/signed" or "multipart/encrypted" (a PGP/MIME message kept whole);
  // kOpaqueSecureMessage for such a class with one attachment of
  // "application/pkcs7-mime", "application/x-pkcs7-mime", or "application/octet-stream" named
  // "*.p7m" (tags and names compared exactly); else kNormalMessage.
  int ClassifySecureMessage(pstcore::message& message);

  // The header block, then the signed entity of the one attachment: its Content-Type field, an
  // empty line and its body.
  int WriteSignedMessage(std::ostream& out, pstcore::message& message, const std::wstring* subjectPrefix);
  // The header block, then the one attachment as a base64 part.
  int WriteOpaqueSecureMessage(std::ostream& out, pstcore::message& message, const std::wstring* subjectPrefix);
  // From a stream over a whole MIME entity: the Content-Type field of its header block with its
  // continuation lines, an empty line, and the rest of the entity.
  void WriteSignedContent(std::istream& stream, std::ostream& out);
  // True when the attachment has a value with property id 0x3701 (its data, or an embedded
  // message).
  static bool AttachmentHasData(pstcore::const_property_object& attachment);

  // The header block: the stored transport headers when usable and no subject prefix is given,
  // else WriteHeaders.
  void WriteHeaderBlock(std::ostream& out, pstcore::message& message, const std::wstring* subjectPrefix);
  // Writes the stored header block without the fields that describe its entity (Content-Type,
  // Content-Transfer-Encoding, Content-Disposition, Content-ID, Content-Description and the like),
  // with "MIME-Version: 1.0" for its MIME-Version field; the scan ends at a line that begins with
  // "-" and starts no field. With the message, what the block lacks of From, Date, Message-ID and
  // MIME-Version is added from the message's properties (a From only when it has a sender, a Date
  // only when it has a date). True; false, writing nothing, when the block holds no field.
  bool WriteTransportHeaders(std::ostream& out, const std::string& headers, pstcore::message* message = nullptr);
  // Whether the line starts a header field: a name without white space, optionally followed by
  // white space, then a colon.
  static bool IsHeaderFieldStart(const std::string& line);
  // The message's identifier: its PidTagInternetMessageId, else one made of the item, the same at
  // every conversion and different for every item (its search key, else the file's record key,
  // and its node id).
  std::string MessageId(pstcore::message& message) const;
  // The header block made from the message's properties and recipients. Always 1.
  int WriteHeaders(std::ostream& out, pstcore::message& message, const std::wstring* subjectPrefix);
  // The To, Cc and Bcc fields from the recipient table. A row without a recipient type is left
  // out and named in the export log.
  void WriteRecipients(pstcore::message& message, std::ostream& out);
  // The property's text in UTF-8: PT_STRING8 through the object's 8-bit converter, any other type
  // as UTF-16LE. Empty when absent.
  static std::string ReadPropertyUTF8(pstcore::const_property_object& object, pstcore::prop_tag tag);

  // The normal message: analysis, header block, structure, bodies, attachments, pictures and
  // closing delimiters. Always 0.
  int WriteNormalMessage(std::ostream& out, const Message& message, const std::wstring* subjectPrefix,
                         const Context& context1, const Context& context2);
  // Fills partFlags, and rtfHtml, rtfPictures and htmlCodePage when the HTML comes from
  // compressed RTF.
  void AnalyzeBodyParts(pstcore::message& message);
  static bool HasHtmlBody(pstcore::const_property_object& message);
  // Whether the attachment goes into the multipart/related part with the HTML body: it has a content
  // id and PidTagAttachmentHidden says so, or, when it says nothing, the HTML body names its content
  // id. Valid after AnalyzeBodyParts.
  bool IsInlineAttachment(const pstcore::const_property_object& attachment) const;
  // True when an HTML body was made from the compressed RTF body (PidTagRtfCompressed). Throws
  // what the expansion throws.
  bool ConvertRtfBody(pstcore::message& message);
  // ConvertRtfBody, with a damaged compressed-RTF value taken for none. A failed read of the file
  // passes.
  bool ConvertRtfBodyOrNone(pstcore::message& message);
  // Chooses `structure` and writes the top-level content header, the preamble, the first
  // delimiter and the nested multipart headers. A message whose stored Content-Type is
  // multipart/report, or whose class is a report's ("REPORT.") and which has a report part, is a
  // multipart/report with the report type (and the other parameters the stored type had) where
  // the structure is multipart/mixed.
  void WriteContentTypeHeader(std::ostream& out);
  // The parameters of a multipart/report (see WriteContentTypeHeader), each after "; "; empty when
  // the message is no report.
  std::string ReportParameters() const;

  // The text part, then the HTML part, then for a meeting message its iCalendar object. A body
  // whose value cannot be read (a subnode the message does not have) is left out and named.
  void WriteBodies(std::ostream& out, pstcore::message& message);
  // A stream over the body `tag`; none, with `what` named as left out (Warn), when the PST library
  // refuses to open it. An I/O error passes.
  std::unique_ptr<pstcore::prop_stream> OpenBody(pstcore::property_bag& bag, pstcore::prop_tag tag,
                                                 const std::wstring& what);
  // The text/calendar part of a meeting message: a VCALENDAR with the message's method and the
  // meeting's events (PSTAppointmentToICSConverter::ConvertMeeting), in 8-bit UTF-8 with the
  // converter's line ends.
  void WriteCalendarPart(std::ostream& out, pstcore::message& message);

  // The attachments of the table: the inline ones (with a content id) first, in reverse table
  // order, after related delimiters, then the others after mixed delimiters. An attachment that
  // cannot be written (no method, a damaged value, an embedded message that cannot be opened) is
  // left out and named in the export log; its part stays well-formed.
  void WriteAttachments(std::ostream& out, const Message& message, const Context& context1, const Context& context2);
  // One attachment stored by value: a part header and its data in base64.
  void WriteAttachment(std::ostream& out, pstcore::attachment& attachment, bool isInline);
  // The Content-Disposition word of an attachment stored by value: for one made of a MIME part
  // whose Content-Type and Content-Disposition values it keeps (named properties of
  // PS_INTERNET_HEADERS), the part's own disposition, or none where the part had none; for any
  // other, "inline" for an inline attachment, else "attachment". Valid after ResolvePartHeaderTags.
  std::optional<std::string> DispositionOf(const pstcore::const_property_object& attachment, bool isInline) const;
  // Finds the tags of those two named properties in the message's file, once per converter.
  void ResolvePartHeaderTags(pstcore::message& message);
  // One embedded message as a message/rfc822 part (message/global or message/news where its MIME
  // tag says so), converted by a second converter.
  void WriteEmbeddedMessage(std::ostream& out, pstcore::attachment& attachment, const Context& context1,
                            const Context& context2);
  // The pictures of the RTF body as mixed parts, closing an open related part first.
  void WriteRTFPictureAttachments(std::ostream& out);
  void WriteSimpleAttachment(std::ostream& out, const RTFPictureAttachment& picture);

  // State of the conversion, for the writers above and their tests.
  const char* newline() const { return newline_; }
  int structure() const { return structure_; }
  int partFlags() const { return partFlags_; }
  uint64_t boundaryId() const { return boundaryId_; }
  uint32_t messageCodePage() const { return messageCodePage_; }
  uint32_t htmlCodePage() const { return htmlCodePage_; }
  const std::vector<unsigned char>& rtfHtml() const { return rtfHtml_; }
  const std::vector<RTFPictureAttachment>& rtfPictures() const { return rtfPictures_; }

 private:
  // Names a part of the message that could not be written in the conversion's result, and on the
  // diagnostic channel.
  void Warn(const std::wstring& what);
  std::string Boundary(const char* prefix) const;
  // The delimiter line that begins a part: NL "--" boundary NL.
  void WriteDelimiter(std::ostream& out, const char* prefix) const;
  // The closing delimiter: NL "--" boundary "--" NL NL.
  void WriteClosingDelimiter(std::ostream& out, const char* prefix) const;

  const bool unixNewlines_;
  const bool addEnvelope_;
  const char* const newline_;
  int structure_ = 0;
  int partFlags_ = 0;
  uint64_t boundaryId_ = 0;
  uint32_t messageCodePage_ = 0;
  uint32_t htmlCodePage_ = 0;
  const uint32_t storeCodePage_;
  const bool unicodeStore_;
  std::vector<unsigned char> rtfHtml_;
  std::vector<RTFPictureAttachment> rtfPictures_;
  // A nested multipart/related part is open: the last attachment written was inline.
  bool relatedOpen_ = false;
  // What was written last of the message is empty or ends with a line end.
  bool endsWithLineEnd_ = true;
  // The content ids of attachments without a hidden flag that the HTML body names.
  std::set<std::string> namedContentIds_;
  // The value of the Content-Type field of the stored header block, unfolded; empty when none.
  std::string storedContentType_;
  // The report type that the message's report part stands for ("delivery-status" for a
  // message/delivery-status attachment, ...); empty when it has none.
  std::string reportType_;
  // The message class of the message being converted.
  std::wstring messageClass_;
  // The iTIP method of a meeting message without an iCalendar attachment, whose iCalendar object
  // the conversion adds as a text/calendar alternative; for a response, its answer.
  std::string meetingMethod_;
  std::string meetingReply_;
  // The result of the message being converted, with the parts left out of it.
  ItemResult result_;
  // The subject of the message being converted, to name it on the diagnostic channel.
  std::wstring logName_;
  // How many messages this converter's message is embedded in.
  int embeddedDepth_ = 0;
  // The tags of the part headers an attachment keeps (ResolvePartHeaderTags); 0 where the file
  // names none.
  bool partHeaderTagsResolved_ = false;
  pstcore::prop_tag partTypeTag_ = 0;
  pstcore::prop_tag partDispositionTag_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
