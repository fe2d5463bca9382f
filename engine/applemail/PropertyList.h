// Reading Apple property lists, XML or binary, with libplist: a whole file or bytes in memory
// become a tree of plist nodes held by one handle, and a few lookups read the values the Apple
// Mail sources use. Nothing here throws or writes a diagnostic line: a file that is missing,
// unreadable, too large or not a property list gives an empty handle, and a value that is absent
// or of another type gives nothing.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"

namespace ZentrelMIMEEngineCommon::applemail {

// Files larger than this are not read: the property lists of a mail folder are a few kilobytes.
inline constexpr size_t kMaxPropertyListBytes = 64u << 20;
// Lists nested deeper than this are refused: libplist builds (and frees) its tree recursively, one
// level of the stack per level of nesting, and a mail folder's lists nest a few levels (a
// BackupTOC.plist two per level of nested mailboxes).
inline constexpr int kMaxPropertyListDepth = 256;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// libplist copies an object of a binary list at every reference to it: lists whose objects would
// make more values than this are refused (a list of 60 arrays, each referring twice to the next,
// would make 2^60). A mail folder's lists hold a few thousand.
inline constexpr uint64_t kMaxPropertyListValues = 1000000;

// The property list in `size` bytes (binary when they begin "bplist00", else XML); empty when
// they hold none, one nested deeper than kMaxPropertyListDepth, or a binary one making more than
// kMaxPropertyListValues values.
PlistHandle ParsePropertyList(const char* data, size_t size);
// The nesting depth of a binary property list (a value that holds no other 1, a container one more
// than its deepest item), found without recursion by walking its object table once
// (property_list_format.h). Nothing when it is deeper than `limit` (at most 65000), when libplist
// would make more than `valueLimit` values of it, when its objects refer to each other in a loop,
// or when its structure is damaged.
std::optional<int> BinaryPropertyListDepth(const char* data, size_t size, int limit,
                                           uint64_t valueLimit = kMaxPropertyListValues);
// Whether no element of an XML text is nested deeper than `limit` elements, found by one scan of its
// tags (comments, CDATA sections and declarations passed over). A text that is no XML passes:
// the XML reader refuses it.
bool XmlNestingWithin(const char* data, size_t size, int limit);
// The nesting depth of a tree as libplist built it, counted the same way, without recursion.
int PropertyListDepth(plist_t node);
// The property list in the file at `path`, read only through the folder check of `within`
// (ContainedFolder::OpenFileInside: a regular file below it, never waited for); empty as above,
// and for a file refused.
PlistHandle ReadPropertyListFile(const ZTFileSystem::ContainedFolder& within, const std::string& path);

// The value under `key` when `dict` is a dictionary that has one; null otherwise (also for a
// null `dict`). The node belongs to the tree.
plist_t DictValue(plist_t dict, const char* key);
// The string under `key`; nothing when it is absent or not a string.
std::optional<std::string> DictString(plist_t dict, const char* key);
// The number under `key` as a 32-bit integer would read it: an integer (wrapped to 32 bits), a
// real (truncated), a boolean (0 or 1), or a string's leading decimal number (0 without one, as
// a text's integer value reads). Nothing when the key is absent or holds another type.
std::optional<int32_t> DictInteger(plist_t dict, const char* key);
// The array under `key`; null when it is absent or not an array.
plist_t DictArray(plist_t dict, const char* key);
// The number of items of an array node (0 for null or any other node), and one item.
uint32_t ArraySize(plist_t array);
plist_t ArrayItem(plist_t array, uint32_t index);
// Whether the node is a dictionary.
bool IsDict(plist_t node);

}  // namespace ZentrelMIMEEngineCommon::applemail
