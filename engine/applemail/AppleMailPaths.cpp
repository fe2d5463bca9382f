/*
 * Answers yes-or-no questions about paths and folder names, and turns text into numbers, joined
 * paths or checksums. The functions share no state and need no order of calls; a failed test or
 * parse comes back as false or an empty optional. The UUID tests differ in strictness:
 * HasUuidShape looks at the length and two hyphens, IsUuidText at each character.
 */
#include "engine/applemail/AppleMailPaths.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace fs = std::filesystem;

namespace {

// std::from_chars takes a leading minus but no plus, hence the skip. It passes over no blanks, so
// " 5" fails, as does "12a", where it stops before the end.
template <class T>
std::optional<T> ParseWhole(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    // "+-5" is not a number.
    if (begin != end && *begin == '-') return std::nullopt;
  }
  T value{};
  const auto [stop, error] = std::from_chars(begin, end, value);
  // A lone "+" leaves nothing to parse; 3000000000 as int32_t sets the range error.
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return value;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat status;
  return !path.empty() && ZTFileSystem::StatusOfPath(path, status) == 0;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat status;
  // S_ISDIR comes last because `status` is unset until the call succeeds.
  return !path.empty() && ZTFileSystem::StatusOfPath(path, status) == 0 && S_ISDIR(status.st_mode);
}

std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

std::optional<int32_t> ParseInt32(const std::string& text) { return ParseWhole<int32_t>(text); }
std::optional<int64_t> ParseInt64(const std::string& text) { return ParseWhole<int64_t>(text); }

bool HasUuidShape(const std::wstring& name) {
  return name.size() == kUuidNameLength && name[kUuidFirstHyphen] == L'-' && name[kUuidSecondHyphen] == L'-';
}

// Converted first because the length counts wide characters, not UTF-8 bytes.
bool HasUuidShape(const std::string& utf8Name) { return HasUuidShape(ZentrelStringUtilities::UTF8ToWString(utf8Name)); }

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace ZentrelMIMEEngineCommon::applemail

namespace ZentrelMIMEEngineCommon::applemail {

bool IsUuidText(const std::string& text) {
  if (text.size() != kUuidNameLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast keeps bytes above 127 from reaching isxdigit as negative values, which is
    // undefined.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Calls can be chained: "ab" and then "c" give the CRC of "abc".
uint32_t UpdateCrc32(uint32_t crc, const std::string& text) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

}  // namespace ZentrelMIMEEngineCommon::applemail
