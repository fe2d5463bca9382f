/*
 * Converts 8-bit strings to and from UTF-16LE, with both directions choosing their character set
 * through one helper, so text reads back with the set that wrote it while `attached` stays the
 * same.
 */
#include "pst/ltp/string8.h"

namespace pstcore {
namespace {

// Windows-1252, for 8-bit strings of a database without a character set of its own.
constexpr int default_code_page = 1252;

}  // namespace

ZentrelStringUtilities::TextEncoding string8_encoding(const ZentrelStringUtilities::TextEncoding& attached) {
  return attached ? attached : ZentrelStringUtilities::GetTextEncoding(default_code_page);
}

std::vector<uint8_t> utf16le_to_string8(const std::vector<uint8_t>& utf16le,
                                        const ZentrelStringUtilities::TextEncoding& attached) {
  // The length passed counts bytes, two for each UTF-16 unit.
  return ZentrelStringUtilities::UTF16LEBytesToMultiBytes(utf16le.data(), utf16le.size(), string8_encoding(attached));
}

std::vector<uint8_t> string8_to_utf16le(const std::vector<uint8_t>& string8,
                                        const ZentrelStringUtilities::TextEncoding& attached) {
  const std::u16string units =
      ZentrelStringUtilities::MultiBytesToUTF16LEBytes(string8.data(), string8.size(), string8_encoding(attached));
  std::vector<uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    // Low byte first, whatever the host's byte order: windows-1252 byte 0x80 becomes unit 0x20AC,
    // stored as AC 20.
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

}  // namespace pstcore
