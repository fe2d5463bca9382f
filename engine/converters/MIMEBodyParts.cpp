// The text and HTML bodies of a normal message as MIME body parts. A body is streamed: its
// property value is read as a stream, re-encoded to UTF-8 when it is in another character set (the
// conversion carries a character cut by a block edge into the next block), transfer-encoded and
// written with the converter's line ends. Nothing follows the encoded text, so that it decodes to
// the stored body exactly: the line break that precedes a delimiter is the delimiter's own.
#include <boost/make_shared.hpp>
#include <memory>
#include <string>

#include "Common/CommonLib/GMimeEncodeFilter.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTStreamAdapters.h"
#include "Common/CommonLib/ZTStringEncodingFilter.h"
#include "engine/converters/MIMEWriterSupport.h"
#include "engine/converters/NewlineWriter.h"
#include "engine/converters/PSTAppointmentToICSConverter.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "pst/ltp/heap.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/io_error.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using ZentrelStringUtilities::GetTextEncoding;
using ZentrelStringUtilities::TextEncodingInfo;
using Encoding = boost::shared_ptr<TextEncodingInfo>;

constexpr int kQuotedPrintable = 2;
constexpr int kBase64 = 0;

}  // namespace

std::unique_ptr<pstcore::prop_stream> PSTMessageToMIMEConverter::OpenBody(pstcore::property_bag& bag,
                                                                          pstcore::prop_tag tag,
                                                                          const std::wstring& what) {
  try {
    return std::make_unique<pstcore::prop_stream>(bag.open_text_stream(tag));
  } catch (const pstcore::io_error&) {
    throw;
  } catch (const pstcore::pst_error& error) {
    Warn(L"the " + what + L" could not be read and was left out: " +
         ZentrelStringUtilities::UTF8ToWString(error.what()));
    return nullptr;
  }
}

void PSTMessageToMIMEConverter::WriteBodies(std::ostream& out, pstcore::message& message) {
  pstcore::property_bag& bag = message.get_property_bag();
  // Writes one body part from `source`, whose bytes are text in `encoding` (none when no
  // registered code page names it: the bytes then go out as they are, in base64).
  const auto writeBody = [this, &out](const char* type, boost::shared_ptr<ZTDataStreamIn> source,
                                      const Encoding& encoding) {
    if ((partFlags_ & kPartTextAndHtml) != 0) WriteDelimiter(out, kAlternativeBoundary);
    const bool convertible = encoding && encoding->supported != 0;
    out << "Content-Type: " << type;
    if (convertible) {
      out << ";charset=\"" << ZentrelStringUtilities::GetUTF8Encoding()->converterName << "\"" << newline_
          << "Content-Transfer-Encoding: quoted-printable" << newline_;
    } else {
      if (encoding) out << ";charset=\"" << encoding->converterName << "\"";
      out << newline_ << "Content-Transfer-Encoding: base64" << newline_;
    }
    out << newline_;
    if (convertible && encoding->codePage != ZentrelStringUtilities::kCodePageUTF8) {
      source = boost::make_shared<ZTStringEncodingFilter>(source, encoding, ZentrelStringUtilities::GetUTF8Encoding());
    }
    const ZTDataLock<ZTDataStreamIn> encoder(
        boost::make_shared<GMimeEncodeFilter>(source, convertible ? kQuotedPrintable : kBase64, true));
    // The body as stored: the line break before the next delimiter belongs to the delimiter.
    endsWithLineEnd_ = CopyWithNewlines(encoder, out, newline_, unixNewlines_);
  };

  if (HasBodyProperty(bag)) {
    // The stored type tells how the text is kept: UTF-16LE, or 8-bit text in the message's code
    // page (the store's when the message names none the registry knows).
    Encoding encoding;
    if (bag.get_prop_type(kTagBody) == pstcore::prop_type_string) {
      encoding = GetTextEncoding(static_cast<int>(messageCodePage_));
      if (!encoding) encoding = GetTextEncoding(static_cast<int>(storeCodePage_));
    } else {
      encoding = ZentrelStringUtilities::GetUTF16LEEncoding();
    }
    if (const auto stream = OpenBody(bag, kTagBody, L"text body")) {
      writeBody("text/plain", boost::make_shared<ZTIStreamAdapter>(*stream), encoding);
    }
  }
  const Encoding htmlEncoding = GetTextEncoding(static_cast<int>(htmlCodePage_ != 0 ? htmlCodePage_ : storeCodePage_));
  if (HasHtmlBody(bag)) {
    if (const auto stream = OpenBody(bag, kTagHtml, L"HTML body")) {
      writeBody("text/html", boost::make_shared<ZTIStreamAdapter>(*stream), htmlEncoding);
    }
  } else if (!rtfHtml_.empty()) {
    auto html = boost::make_shared<std::vector<unsigned char>>();
    html->swap(rtfHtml_);
    writeBody("text/html", boost::make_shared<ZTContainerData<std::vector<unsigned char>>>(html), htmlEncoding);
  }
  if (!meetingMethod_.empty()) WriteCalendarPart(out, message);
}

void PSTMessageToMIMEConverter::WriteCalendarPart(std::ostream& out, pstcore::message& message) {
  WriteDelimiter(out, kAlternativeBoundary);
  out << "Content-Type: text/calendar; charset=\"UTF-8\"; method=" << meetingMethod_ << newline_
      << "Content-Transfer-Encoding: 8bit" << newline_ << newline_;
  NewlineBuffer buffer(out, newline_, unixNewlines_);
  std::ostream calendar(&buffer);
  calendar << "BEGIN:VCALENDAR\r\nPRODID:-//Mail Converter//EN\r\nVERSION:2.0\r\nMETHOD:" << meetingMethod_ << "\r\n";
  PSTAppointmentToICSConverter converter(unixNewlines_, unicodeStore_, storeCodePage_);
  converter.ResolveNamedProperties(boost::make_shared<pstcore::pst>(message.get_db()));
  converter.ConvertMeeting(calendar, message.shared_from_this(), meetingMethod_, meetingReply_);
  for (const std::wstring& part : converter.LeftOut()) Warn(L"in its calendar part: " + part);
  calendar << "END:VCALENDAR\r\n";
  buffer.Finish();
  endsWithLineEnd_ = true;
}

}  // namespace ZentrelMIMEEngineCommon
