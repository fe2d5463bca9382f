// Apple Mail's message file, ".emlx" ("<number>.emlx", or "<number>.partial.emlx" when some parts
// were left out of it):
//
//   <byte count N> LF | CR | CR LF     decimal ASCII digits, white space around them allowed
//   <N bytes>                          the message in RFC 822 / MIME form
//   <trailer>                          to the end of the file: an XML property list, <plist> holding
//                                      one <dict> of <key> elements each followed by its value
//                                      element; "flags" holds a decimal number of the message's
//                                      flags: bit 0 read, 2 answered, 4 flagged, 8 forwarded
//
// A part left out of a partial file carries the header "X-Apple-Content-Length" and no body. Its
// body lies beside the message, found by the part's path (the one-based child positions from the
// top part joined with ".", empty for the top part itself):
//   <Messages folder>/<number>.<part path>.emlxpart            the body in the part's own transfer
//                                                              encoding
//   <Messages folder>/../Attachments/<number>/<part path>/...  the decoded body as an ordinary file;
//                                                              for an attached folder
//                                                              (application/zip with
//                                                              x-mac-auto-archive=yes) the folder
//                                                              itself, unpacked
#pragma once

#include <cstddef>

namespace ZentrelMIMEEngineCommon::emlx {

// Only the trailer key read.
inline constexpr char kFlagsKey[] = "flags";
inline constexpr unsigned long long kReadFlagBit = 0x1;
inline constexpr unsigned long long kAnsweredFlagBit = 0x1 << 2;
inline constexpr unsigned long long kFlaggedFlagBit = 0x1 << 4;
inline constexpr unsigned long long kForwardedFlagBit = 0x1 << 8;
// The trailer is read in blocks of this size; a trailer of a real file holds well under 2 KB.
inline constexpr size_t kTrailerBlock = 1024;
inline constexpr size_t kTrailerReserve = 2048;
// Past this size the rest of a file is no trailer of Apple Mail's and is not read.
inline constexpr size_t kMaxTrailerBytes = 1u << 20;

inline constexpr char kPartialContentHeader[] = "X-Apple-Content-Length";
inline constexpr char kPartFileExtension[] = ".emlxpart";
inline constexpr char kAutoArchiveParameter[] = "x-mac-auto-archive";
inline constexpr char kAutoArchiveYes[] = "YES";
// Finder's folder-settings files, never a part's content.
inline constexpr char kFinderSettingsPrefix[] = ".DS_Store";

}  // namespace ZentrelMIMEEngineCommon::emlx
