/*
 * Picks one source for a note's text, the plain body or else the HTML body, and streams it out as
 * UTF-8.
 */
#include "engine/converters/PSTMessageToNoteConverter.h"

#include <sstream>
#include <string>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/mime/HTMLToPlainText.h"
#include "pst/messaging/text_encoders.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The property layer reads 8-bit text in this code page when the file names none.
constexpr int kDefaultStringCodePage = 1252;

}  // namespace

int PSTMessageToNoteConverter::Convert(const boost::shared_ptr<pstcore::message>& message,
                                       const boost::shared_ptr<pstcore::db_context>& database, std::ostream& out,
                                       const boost::shared_ptr<void>&, const boost::shared_ptr<void>&) {
  pstcore::property_bag& bag = message->get_property_bag();
  // Presence decides, not content: a body that exists but is empty gives empty output, and the
  // HTML body is not consulted.
  if (bag.prop_exists(kTagBody)) {
    boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> from;
    // The stored type of the property, not the file's format, tells how its bytes are to be read.
    if (bag.get_prop_type(kTagBody) == pstcore::prop_type_wstring) {
      from = ZentrelStringUtilities::GetUTF16LEEncoding();
    } else {
      from = database->get_string_converter();
      if (!from) from = ZentrelStringUtilities::GetTextEncoding(kDefaultStringCodePage);
    }
    pstcore::prop_stream body(bag.open_text_stream(kTagBody));
    pstcore::CopyStreamConverted(body, from, out, ZentrelStringUtilities::GetUTF8Encoding());
  } else if (bag.prop_exists(kTagHtml)) {
    pstcore::prop_stream html(bag.open_text_stream(kTagHtml));
    // HTMLToPlainText takes a whole string, so the HTML is collected first. Its bytes are passed
    // on as stored, without a conversion here.
    std::ostringstream raw;
    pstcore::CopyStreamRaw(html, raw);
    std::string text;
    HTMLToPlainText(raw.str(), text);
    out << text;
  }
  return 0;
}

}  // namespace ZentrelMIMEEngineCommon
