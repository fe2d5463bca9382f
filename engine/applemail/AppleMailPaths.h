// Small path and text tests shared by the Apple Mail sources. Paths are UTF-8 std::string values;
// symbolic links are followed; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ZentrelMIMEEngineCommon::applemail {

// Whether something stands at `path`: its status is anything but "not found" or an error.
bool PathExists(const std::string& path);
// Whether `path` is a directory.
bool IsDirectoryPath(const std::string& path);
// `base` + "/" + `name` (no separator doubled; `name` alone for an empty base).
std::string JoinPath(const std::string& base, const std::string& name);

// A whole decimal number: an optional "+" or "-", then one or more digits and nothing else,
// within the range of the type. Nothing otherwise.
std::optional<int32_t> ParseInt32(const std::string& text);
std::optional<int64_t> ParseInt64(const std::string& text);

// Whether a folder name has the shape of a UUID folder: 36 characters (of the wide form) with "-"
// as the 9th and the 14th.
bool HasUuidShape(const std::wstring& name);
bool HasUuidShape(const std::string& utf8Name);

// Whether `name`, an element taken from outside data (a file name stored with a message), names an
// entry of the folder it is joined to: not empty, no "/", not "." or "..". Where a path built from
// it leads, its links resolved, is ZTFileSystem::ContainedFolder's to decide.
bool IsPlainName(const std::string& name);

}  // namespace ZentrelMIMEEngineCommon::applemail

namespace ZentrelMIMEEngineCommon::applemail {

// Whether the text is a UUID in its text form: 8-4-4-4-12 hexadecimal digits with hyphens between,
// and nothing else.
bool IsUuidText(const std::string& text);

// The CRC-32 of zlib and ISO-HDLC, continued from `crc` over the bytes of `text` (start with 0).
uint32_t UpdateCrc32(uint32_t crc, const std::string& text);

}  // namespace ZentrelMIMEEngineCommon::applemail
