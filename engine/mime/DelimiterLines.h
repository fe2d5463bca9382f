// The delimiter lines of a message's multiparts: the rule by which a line "--<boundary>" delimits a
// part where the multipart names no usable boundary, and the count of the lines that may delimit a
// part, made before the message is parsed. GMime keeps about 1.4 KB for each part it reads, so a
// message of a million empty parts (7 MB) would take gigabytes: the count tells such a message
// apart before any of that is spent.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

// The line without its line end and the white space before it: a delimiter line may carry white
// space after its boundary.
std::string_view WithoutLineEnd(std::string_view line);

// The boundary a delimiter line "--<boundary>" names where the header line of a part (a
// Content-... field) follows it: the repair of a multipart without a usable boundary cuts its text
// at such lines. Empty for any other line. Both lines may keep their line ends.
std::string_view DelimitedBoundary(std::string_view line, std::string_view next);

// The lines of the stream, from its position to its end, that may delimit a part: never fewer than
// the parts GMime and the repairs can make of the text. A text of at most `limit` lines that begin
// with "--" gives that count, read once. A longer one is read twice more, and only the lines "--X"
// or "--X--" (white space after them allowed) count where X is a boundary the text names (a
// "boundary" parameter anywhere in it) or one DelimitedBoundary finds in it; where the text names
// one in a form not read here (RFC 2231 continuations, encoded words) or names more than `limit`,
// every line that begins with "--" counts. The stream is left at its end.
size_t CountDelimiterLines(GMimeStream* stream, size_t limit);

}  // namespace ZentrelMIMEEngineCommon
