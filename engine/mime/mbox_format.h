// An mbox file: messages one after the other, each opened by its envelope line.
//
//   [UTF-8 byte order mark]           EF BB BF, left by some editors before the first line only
//   From <sender> <date> LF           the envelope line; the date is asctime's ("Mon Sep 12
//                                     15:04:05 2022"), some writers add a zone or write "-"
//   <message>                         RFC 822 text: a header block, an empty line, the body
//   LF                                the empty line most writers put before the next envelope
//
// Line ends are LF, CR LF or CR. A body line that begins with "From " is written quoted, ">From "
// (mboxo, mboxrd), and mboxrd quotes ">From " lines once more; writers of mboxcl2 quote nothing and
// give each message a Content-Length header with the byte count of its body instead, and old
// writers quote nothing at all. So a line that begins with "From " opens a message only where it
// follows an empty line, the start of the file or the end that a consistent Content-Length gives:
// an envelope line of exactly the writer's shape ("From ", one word, an asctime date) whatever
// follows it, any other "From " line only when the line after it is a header line (a field name
// and ":"); see MboxEnvelope.h.
//
// A crash can leave a run of NUL bytes where the file system had given the file blocks that were
// never written: at the end of the file, or before the messages appended after it. Such a run is
// padding, no part of any message (IsPadding in MboxEnvelope.h).
//
// A ".mbox" package (Apple Mail's archives) is a folder holding the mbox file "mbox"; Thunderbird
// keeps the sub-folders of the mailbox file <name> in the folder "<name>.sbd" beside it, and its
// summary of <name> in "<name>.msf".
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZentrelMIMEEngineCommon::mbox {

inline constexpr char kEnvelopePrefix[] = "From ";
inline constexpr size_t kEnvelopePrefixLength = 5;
// The quoting of a body line that would read as an envelope line.
inline constexpr char kQuote = '>';
inline constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
inline constexpr size_t kByteOrderMarkLength = 3;
// The body length of mboxcl and mboxcl2 messages.
inline constexpr char kContentLengthHeader[] = "Content-Length";

inline constexpr char kMboxExtension[] = ".mbox";
inline constexpr char kPackageFile[] = "mbox";
inline constexpr char kSubfolderExtension[] = ".sbd";

// The shortest run of NUL bytes taken for padding: the smallest block a file system hands out, so
// the least that a crash leaves. A shorter run is text of its message (a part written as raw bytes
// may hold a few NULs).
inline constexpr uint64_t kPaddingMinBytes = 4096;
// The most line ends (CR or LF bytes) that may stand between padding and the envelope line after
// it: the empty line a writer puts before the message it appends, as CR LF or LF.
inline constexpr size_t kPaddingLineEndBytes = 4;

// The longest part of a line the envelope test looks at: envelope lines and header names are far
// shorter.
inline constexpr size_t kLineHeadBytes = 1024;

}  // namespace ZentrelMIMEEngineCommon::mbox
