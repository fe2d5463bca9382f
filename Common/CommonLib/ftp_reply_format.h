// FTP replies (RFC 959, section 4.2) as the FTP site reads them. Every reply line that matters
// begins with a three-digit code. A one-line reply is the code, a space and text. A multi-line
// reply begins with the code and a hyphen and ends with the next line that begins with the same
// code; the lines between may begin with anything. Lines end in CR LF.
#pragma once

#include <cstddef>

namespace ftp_reply {

inline constexpr size_t kCodeLength = 3;
// The character after the code of a multi-line reply's first line.
inline constexpr char kContinuation = '-';
// The code of the reply to FEAT (RFC 2389): one feature per line between the first and last.
inline constexpr const char* kFeatures = "211";

}  // namespace ftp_reply
