// ICU converters opened by name, and the two conversion loops every character-set conversion of the
// library runs through (whole strings and streamed blocks alike).
#pragma once

#include <unicode/ucnv.h>

#include <memory>
#include <string>
#include <vector>

struct ICUConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ICUConverter = std::unique_ptr<UConverter, ICUConverterCloser>;

// ICU's converter for `name`, or empty when ICU cannot open one.
ICUConverter OpenICUConverter(const std::string& name);

// Converts `count` bytes to UTF-16 and appends the units to `units`, which grows as the output
// needs. Without `flush`, a character cut at the end of the bytes stays in the converter and is
// completed by the next call. Invalid input is substituted by ICU and is not a failure. Returns
// ICU's status of the conversion.
UErrorCode AppendToUTF16(UConverter* converter, const char* bytes, size_t count, bool flush, std::u16string& units);

// Converts `count` UTF-16 units and appends the bytes to `bytes`, which grows as the output needs
// (stateful character sets such as ISO-2022-JP, HZ and UTF-7 can take more than four bytes per
// unit). Without `flush`, a lead surrogate at the end stays in the converter for the next call.
UErrorCode AppendFromUTF16(UConverter* converter, const char16_t* units, size_t count, bool flush,
                           std::vector<unsigned char>& bytes);
