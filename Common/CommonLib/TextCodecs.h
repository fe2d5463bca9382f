// Base64, uuencode and quoted-printable text encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Standard base64 (RFC 4648) without line breaks; empty for no input.
std::string Base64Encode(const unsigned char* data, size_t length);

// Tolerant base64 decoding (Base64Decoder, Stray::kEnd): white space is skipped, and the first
// byte outside the alphabet ("=" included) ends the decoding. Appends to `bytes` (not emptied
// first) and returns its size.
size_t Base64Decode(const std::vector<unsigned char>& text, std::vector<unsigned char>& bytes);

// Base64 decoded in pieces of any size, as RFC 4648 decoders read it: four characters give three
// bytes, and a last group of two or three characters (the "=" padding left out, as some writers
// do) gives one or two; a lone last character holds no whole byte and gives none. "=" ends the
// data. White space and line breaks are skipped; any other byte outside the alphabet is skipped
// too (kSkip, as RFC 2045 asks of MIME content) or ends the data (kEnd).
class Base64Decoder {
 public:
  enum class Stray { kSkip, kEnd };
  explicit Base64Decoder(Stray stray = Stray::kSkip) : stray_(stray) {}

  // The most bytes Step writes for `length` bytes of text, and Finish writes at most 2.
  static size_t MaxDecodedSize(size_t length) { return length / 4 * 3 + 3; }
  // Decodes the next piece of the text into `out` (room for MaxDecodedSize(length) bytes); returns
  // the bytes written. Text after the end of the data is passed over.
  size_t Step(const unsigned char* text, size_t length, unsigned char* out);
  // The bytes of an unfinished last group (0, 1 or 2); the decoder then takes new data afresh.
  size_t Finish(unsigned char* out);

 private:
  Stray stray_;
  uint32_t bits_ = 0;
  int count_ = 0;  // characters of the group held in bits_
  bool ended_ = false;
};

// Uuencoded data decoded in pieces of any size. The data begins after a line "begin <mode>
// <name>" and ends at a line of length 0 ("`" or a blank) or a line "end". The first character of
// each line gives the line's byte count; a line shorter than its count needs (its trailing blanks
// stripped in transit) is read as padded with blanks, so that it still gives its count of bytes,
// and characters beyond what the count needs are passed over. Only stripping explains a short
// line: a line of its count alone gives nothing, and a short line gives at most 45 bytes (the
// longest line encoders write) or what its characters hold, so that the bytes given stay under
// 20 times the text. Blank and "`" both stand for 0. CR before a line end is no data.
class UUDecoder {
 public:
  // The most bytes Step writes for `length` bytes of text (a line of two characters may give 63),
  // and Finish writes at most 63.
  static size_t MaxDecodedSize(size_t length) { return (length / 2 + 1) * kMaxLineBytes; }
  // Decodes the next piece into `out` (room for MaxDecodedSize(length) bytes); returns the bytes
  // written.
  size_t Step(const unsigned char* text, size_t length, unsigned char* out);
  // The bytes of a last line that has no line end; the decoder then takes new data afresh.
  size_t Finish(unsigned char* out);

 private:
  static constexpr size_t kMaxLineBytes = 63;
  static constexpr size_t kLongestWrittenLine = 45;
  // What a line holds of the data: the "begin" line not met yet, data lines, or the end met.
  enum class Phase { kBeforeBegin, kData, kEnded };
  // Ends the line held: decodes it when it is a data line. Returns the bytes written.
  size_t EndLine(unsigned char* out);

  Phase phase_ = Phase::kBeforeBegin;
  // The start of the current line: enough to tell "begin " and "end", and every character a data
  // line's count needs (at most 1 + 84).
  unsigned char line_[88] = {};
  size_t held_ = 0;
};

// Quoted-printable for single-line property values (vCard and the like): line ends of the text
// become "=0D=0A", trailing white space is encoded, and soft breaks "=\r\n" keep lines short.
void QuotedPrintableEncodeText(const std::string& text, std::ostream& out);
