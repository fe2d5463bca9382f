// Writes one parsed MIME message into one PST message that the caller created: headers, times,
// addresses and recipients, bodies and attachments, and messages attached to it, converted in
// turn. Signed and opaque S/MIME messages are kept whole as one attachment. What is read from the
// message is read first (PrepareMessage, which may run on another thread); the writing then
// touches no GMime object.
//
// The target message is left unsaved: the caller commits it (WriteEmbeddedMessageObjects). Only
// embedded messages are committed here, once converted, innermost first.
#pragma once

#include <gmime/gmime.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/framework/ItemStop.h"
#include "engine/mime/PreparedMessage.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

class GMimeToPSTMessageConverter {
 public:
  // Messages nested deeper than this are attached as MIME text (an .eml file) instead of being
  // converted, so that no message can exhaust the stack however deep its nesting.
  static constexpr int kMaxEmbeddedDepth = kMaxEmbeddedMessageDepth;

  // `store` is the output store of every target message; it outlives the converter.
  explicit GMimeToPSTMessageConverter(pstcore::pst& store) : store_(store) {}
  // As above; the data of large attachments, as it is written, looks at the export's stop through
  // `stop` (which outlives the converter), and Write throws ItemStopped when it was asked.
  GMimeToPSTMessageConverter(pstcore::pst& store, ItemStopCheck& stop) : store_(store), stop_(&stop) {}
  GMimeToPSTMessageConverter(const GMimeToPSTMessageConverter&) = delete;
  GMimeToPSTMessageConverter& operator=(const GMimeToPSTMessageConverter&) = delete;

  // Writes `message` into `target` by its kind (Write of PrepareMessage). Returns 0, or 2 for a
  // NULL message, which writes nothing. Errors of the PST layers pass to the caller as exceptions;
  // what was written before stays.
  int Convert(GMimeMessage* message, const boost::shared_ptr<pstcore::message>& target);

  // Writes a prepared message into `target` by its kind:
  // - signed (multipart/signed): message class "IPM.Note.SMIME.MultipartSigned", the headers, the
  //   bodies of the signed content, and the signed entity as the one attachment "SMIME.p7m";
  // - encrypted (multipart/encrypted, PGP/MIME): message class "IPM.Note.SMIME.MultipartSigned", as
  //   Outlook keeps such a message, the headers, no body, and the encrypted entity as the one
  //   attachment "SMIME.p7m" of MIME tag multipart/encrypted;
  // - opaque S/MIME (application/pkcs7-mime): message class "IPM.Note.SMIME", the headers, the
  //   part's own Content-Type value as the named content-type property, and the decoded blob as
  //   the one attachment;
  // - any other: the headers, the bodies and the attachments (each made of a MIME part keeping the
  //   part's Content-Type and Content-Disposition values as named properties), each embedded
  //   message converted
  //   into a new attached message, listed by its names and MIME tag (NamesOfAttachedMessage), and
  //   committed.
  // Returns 0, or 2 for no message, which writes nothing. The values are moved out of `message`:
  // each is written once.
  int Write(PreparedMessage* message, const boost::shared_ptr<pstcore::message>& target);

  // 1 for a multipart/signed top-level part, 2 for application/pkcs7-mime or
  // application/x-pkcs7-mime, 3 for multipart/encrypted, 0 for anything else.
  int Classify(GMimeMessage* message);

  // The header properties (with the named content-type property, whose name is added to the
  // store's map for every message), the sender, received-by and reply-to properties, the
  // recipient rows and display strings, then the two common named values (PidLidSideEffects,
  // PidLidCurrentVersion). May add a Date header to the message (MapHeaders).
  void WriteHeaders(GMimeMessage* message, const boost::shared_ptr<pstcore::message>& target);

 private:
  void WriteHeaders(PreparedMessage& message, pstcore::message& target);
  void WriteBody(PreparedMessage& message, pstcore::message& target);
  void WriteAttachments(PreparedMessage& message, const boost::shared_ptr<pstcore::message>& target);
  // The tag of the named content-type property in the store, the name added when missing.
  pstcore::prop_tag ContentTypeTag();
  // The tag of the named property (PS_INTERNET_HEADERS) of a header, the name added when missing.
  pstcore::prop_tag PartHeaderTag(const wchar_t* name);
  // The Content-Type and Content-Disposition values of the MIME part an attachment is made of, with
  // their tags; none for an attachment made of no part (an empty `contentType`).
  pstcore::attachment_texts PartHeaders(const std::wstring& contentType, const std::wstring& disposition);

  pstcore::pst& store_;
  ItemStopCheck* const stop_ = nullptr;
};

// A new row at the end of the message's recipient table (row id: the row count before it + 1)
// holding the name, recipient type, SMTP address, e-mail address, address type and one-off entry
// id. Returns the row's index.
uint64_t AddRecipientRow(pstcore::message& target, const std::wstring& name, int32_t recipientType,
                         const std::wstring& address, const std::wstring& addressType);

}  // namespace ZentrelMIMEEngineCommon
