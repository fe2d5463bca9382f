#include "engine/applemail/AppleMailPaths.h"

#include <zlib.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace fs = std::filesystem;

namespace {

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
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return value;
}

}  // namespace

bool PathExists(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

bool IsDirectoryPath(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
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

bool HasUuidShape(const std::string& utf8Name) { return HasUuidShape(ZentrelStringUtilities::UTF8ToWString(utf8Name)); }

bool IsPathInside(const std::string& path, const std::string& folder) {
  std::error_code error;
  const fs::path inner = fs::absolute(path, error).lexically_normal();
  if (error) return false;
  fs::path outer = fs::absolute(folder, error).lexically_normal();
  if (error) return false;
  // "a/b/" normalises with an empty last element; compare element by element without it.
  if (!outer.empty() && outer.filename().empty()) outer = outer.parent_path();
  auto innerElement = inner.begin();
  for (auto outerElement = outer.begin(); outerElement != outer.end(); ++outerElement, ++innerElement) {
    if (innerElement == inner.end() || *innerElement != *outerElement) return false;
  }
  return true;
}

std::string ResolvedPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return {};
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return {};
  // "a/b/" keeps an empty last element; the folder is the same without it.
  if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved.string();
}

bool ResolvesInside(const std::string& path, const std::string& resolvedFolder) {
  if (resolvedFolder.empty()) return false;
  const std::string resolved = ResolvedPath(path);
  return !resolved.empty() && IsPathInside(resolved, resolvedFolder);
}

}  // namespace ZentrelMIMEEngineCommon::applemail

namespace ZentrelMIMEEngineCommon::applemail {

bool IsUuidText(const std::string& text) {
  if (text.size() != kUuidNameLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

uint32_t UpdateCrc32(uint32_t crc, const std::string& text) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

}  // namespace ZentrelMIMEEngineCommon::applemail
