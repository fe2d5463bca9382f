// Base64 and quoted-printable text encodings.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// Standard base64 (RFC 4648) without line breaks; empty for no input.
std::string Base64Encode(const unsigned char* data, size_t length);

// Tolerant base64 decoding: white space is skipped, and the first byte outside the alphabet
// ("=" included) ends the decoding. Appends to `bytes` (not emptied first) and returns its size.
size_t Base64Decode(const std::vector<unsigned char>& text, std::vector<unsigned char>& bytes);

// Quoted-printable for single-line property values (vCard and the like): line ends of the text
// become "=0D=0A", trailing white space is encoded, and soft breaks "=\r\n" keep lines short.
void QuotedPrintableEncodeText(const std::string& text, std::ostream& out);
