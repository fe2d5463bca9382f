// Which lines of an mbox file open a message (mbox_format.h): the one test the mbox reader and
// every other reader of mbox files (a mail client's folder file read without its summary, a
// summary's offset checked against its file) make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

// Whether the line (its bytes without the line end) begins with "From ", in this letter case.
inline bool BeginsWithEnvelopePrefix(std::string_view line) {
  return line.size() >= mbox::kEnvelopePrefixLength &&
         line.compare(0, mbox::kEnvelopePrefixLength, mbox::kEnvelopePrefix) == 0;
}

// Whether the line reads as a header line: a field name of printable ASCII without ":" (white space
// between it and the colon allowed, as old mail writes it), then ":". A folded line, which begins
// with white space, is not.
bool IsHeaderLine(std::string_view line);

// Whether the line is an envelope line as mbox writers make it: "From ", a sender, and a date
// with a time of day ("15:04" or "15:04:05") and a year of four digits.
bool IsCompleteEnvelopeLine(std::string_view line);

// Whether `line`, which is followed by the line `next`, opens a message: it begins with "From ",
// `next` is a header line, and it follows an empty line or begins the file (`afterEmptyLine`) or is
// a complete envelope line. A body line "From here on" written without quoting, and one after an
// empty line that runs on with text, stay lines of their message. `next` may be the head of a
// longer line.
bool OpensMessage(std::string_view line, bool afterEmptyLine, std::string_view next);

// For a position that is to begin a message (a summary's offset, the end a Content-Length gives):
// the length of the envelope line there with its line end (CR, LF or CR LF), when `bytes` begin
// with a "From " line that is followed by a header line; 0 otherwise, also when the bytes end
// before the colon of that header line. With `anyLetterCase` the "From " may be written in any
// letter case (where a summary vouches for the message, "FROM " is taken too).
size_t EnvelopeLineLengthAt(const unsigned char* bytes, size_t size, bool anyLetterCase = false);

// The byte count of a header line "Content-Length: <digits>" (the name in any letter case, white
// space around the digits allowed); empty for any other line and for a count that does not fit.
std::optional<uint64_t> ContentLengthOf(std::string_view line);

}  // namespace ZentrelMIMEEngineCommon
