/*
 * Builds header text for the MIME writers by leaving the escaping to EncodeRFC2047Quoted; when
 * that call reports in its quoted mode that the value does not fit, the parameter falls back to
 * percent-encoded UTF-8.
 */
#include "engine/converters/MIMEWriterSupport.h"

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"

namespace ZentrelMIMEEngineCommon {

std::string HeaderText(const std::wstring& text) {
  std::string encoded;
  EncodeRFC2047Quoted(text, false, encoded);
  return encoded;
}

std::string MIMEParameter(const char* name, const std::wstring& value, const char* separator) {
  if (value.empty()) return std::string();
  std::string quoted;
  if (EncodeRFC2047Quoted(value, true, quoted)) return std::string(name) + "=" + separator + quoted;
  return std::string(name) + "*=utf-8''" +
         ZentrelStringUtilities::URLEscape(ZentrelStringUtilities::WStringToUTF8(value));
}

}  // namespace ZentrelMIMEEngineCommon
