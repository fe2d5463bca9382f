#include "engine/mime/ParseRepairs.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/DelimiterLines.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MboxEnvelope.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// A message that still has lines GMime passes over after this many rounds of mending is taken as
// GMime then reads it.
constexpr int kMaxRepairRounds = 8;

constexpr char kContentType[] = "Content-Type";
// No header name is longer: a line with no ":" before this is no header line.
constexpr size_t kLongestHeaderName = 998;
// The name a Content-Type header that stands a second time in its block is given, so that the
// first one decides the part (the one mail readers take); its text stays in the header block.
constexpr char kRepeatedContentTypePrefix[] = "X-Repeated-";

// What GMime reported while parsing one text.
struct ParseIssues {
  // Where the lines begin that GMime met in a header block and passed over as not a header.
  std::vector<int64_t> notHeaderLines;
  // A Content-Type GMime could not read (and made application/octet-stream).
  bool invalidContentType = false;
  // Where the Content-Type headers begin that stand a second time in their header block: GMime
  // takes the last for the part's structure.
  std::vector<int64_t> repeatedContentTypes;
  // GMime ended the text early: a line of a header block far longer than its read buffer with no
  // ":" in it (content that runs straight on from its part's headers in one long line) makes GMime
  // lose the rest of the text without naming the line.
  bool endedEarly = false;

  bool NeedMending() const { return !notHeaderLines.empty() || !repeatedContentTypes.empty() || endedEarly; }
};

// The issues of the parse running on this thread. GMime keeps a pointer to the parser options in
// every header it reads, so the options outlive every message: one copy for the process, whose
// warning callback writes to the parse of its thread.
thread_local ParseIssues* tIssues = nullptr;

void NoteIssue(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer) {
  if (tIssues == nullptr) return;
  if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0) {
    tIssues->notHeaderLines.push_back(offset);
  } else if (code == GMIME_WARN_INVALID_CONTENT_TYPE) {
    tIssues->invalidContentType = true;
  } else if (code == GMIME_WARN_TRUNCATED_MESSAGE || code == GMIME_WARN_MALFORMED_MESSAGE) {
    tIssues->endedEarly = true;
  } else if (code == GMIME_CRIT_CONFLICTING_HEADER && offset >= 0 && item != nullptr &&
             ZentrelStringUtilities::EqualsIgnoringASCIICase(item, kContentType)) {
    tIssues->repeatedContentTypes.push_back(offset);
  }
}

GMimeParserOptions* ReportingParserOptions() {
  static GMimeParserOptions* const options = [] {
    GMimeParserOptions* copy = g_mime_parser_options_clone(g_mime_parser_options_get_default());
    g_mime_parser_options_set_warning_callback(copy, NoteIssue, nullptr);
    return copy;
  }();
  return options;
}

GObjectHandle<GMimeMessage> ParseOnce(GMimeStream* stream, ParseIssues& issues) {
  GMimeParserOptions* options = ReportingParserOptions();
  tIssues = &issues;
  GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream));
  GObjectHandle<GMimeMessage> message = AdoptGObject(g_mime_parser_construct_message(parser.get(), options));
  tIssues = nullptr;
  return message;
}

GObjectHandle<GMimeMessage> ParseText(const std::string& text, ParseIssues& issues) {
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  return ParseOnce(stream.get(), issues);
}

std::string ReadRest(GMimeStream* stream) {
  std::string text;
  char block[16384];
  for (ssize_t got; (got = g_mime_stream_read(stream, block, sizeof block)) > 0;) text.append(block, got);
  return text;
}

bool IsEnvelopeLine(const std::string& text, size_t at) { return at == 0 && text.compare(0, 5, "From ") == 0; }

// The line end of the line before `at` ("\r\n" or "\n"), or of the first line when `at` is 0.
const char* LineEndBefore(const std::string& text, size_t at) {
  if (at == 0) {
    const size_t lf = text.find('\n');
    return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
  }
  return at >= 2 && text[at - 2] == '\r' ? "\r\n" : "\n";
}

bool IsEmptyLine(const std::string& text, size_t at) {
  return at < text.size() && (text[at] == '\n' || text.compare(at, 2, "\r\n") == 0);
}

// Where the header block that holds the line at `at` ends: at its first empty line or boundary
// line ("--") after `at`, or at the end of the text.
size_t HeaderBlockEnd(const std::string& text, size_t at) {
  for (size_t line = at;;) {
    const size_t lf = text.find('\n', line);
    if (lf == std::string::npos) return text.size();
    line = lf + 1;
    if (line >= text.size() || IsEmptyLine(text, line) || text.compare(line, 2, "--") == 0) return line;
  }
}

// Whether the line at `at` is a header of a name mail carries in its header block: the standard
// ones of RFC 5322 and MIME and the common extension families. Lines that merely look like a
// header ("Note: call me") are not.
bool IsWellKnownHeaderLine(const std::string& text, size_t at) {
  static const char* const kNames[] = {
      "from",     "to",        "cc",          "bcc",        "subject",    "date",         "message-id",
      "reply-to", "sender",    "in-reply-to", "references", "received",   "return-path",  "mime-version",
      "comments", "keywords",  "importance",  "priority",   "user-agent", "organization", "delivered-to",
      "precedence", "errors-to", "thread-topic", "thread-index", "dkim-signature", "authentication-results",
      "disposition-notification-to"};
  static const char* const kFamilies[] = {"content-", "x-", "list-", "resent-", "arc-"};
  const size_t colon = text.find(':', at);
  const size_t lf = text.find('\n', at);
  if (colon == std::string::npos || colon > lf || colon == at) return false;
  std::string name = text.substr(at, colon - at);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (const char c : name) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  for (const char* known : kNames) {
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, known)) return true;
  }
  for (const char* family : kFamilies) {
    if (ZentrelStringUtilities::StartsWithIgnoringASCIICase(name, family)) return true;
  }
  return false;
}

// Whether the line reads "name: value" with a name of one word (GMime refused the name, for a
// byte it does not take in one): a malformed header rather than a folded line, which GMime passes
// over and no header is to be continued with.
bool LooksLikeAHeader(const std::string& text, size_t at) {
  for (size_t i = at; i < text.size() && i < at + 80; ++i) {
    const char c = text[i];
    if (c == ':') return i > at;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  return false;
}

// Whether a well-known header line stands between `from` and `to`, other than the reported lines.
bool WellKnownHeaderBetween(const std::string& text, size_t from, size_t to, const std::vector<size_t>& reported) {
  for (size_t line = from; line < to;) {
    if (!std::binary_search(reported.begin(), reported.end(), line) && IsWellKnownHeaderLine(text, line)) {
      return true;
    }
    const size_t lf = text.find('\n', line);
    if (lf == std::string::npos) break;
    line = lf + 1;
  }
  return false;
}

// Whether the line before the one at `at` is a line of the same header block: there is one, and it
// is neither empty nor a boundary line.
bool HeaderLineBefore(const std::string& text, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  while (start > 0 && text[start - 1] != '\n') --start;
  return !IsEmptyLine(text, start) && text.compare(start, 2, "--") != 0;
}

// Mends each header block in which GMime passed over lines, by the first of them (`lines` are
// where they begin):
// - When a well-known header still follows in the block, the line is a stray one inside the block
//   (a folded line that lost its leading white space, typically an address of a long list): it and
//   the passed-over lines after it are made continuation lines of the header before them, so that
//   nothing of them is lost. A stray first line of a block has no header to continue and is passed
//   over, as GMime does; a byte order mark before the first header is dropped.
// - Otherwise the line is the first line of the content: an empty line is put before it.
// False, leaving `out` alone, when nothing is mended.
bool MendHeaderBlocks(const std::string& text, std::vector<int64_t> lines, std::string& out) {
  std::vector<size_t> reported;
  for (const int64_t offset : lines) {
    const auto at = static_cast<size_t>(offset);
    if (at < text.size() && (at == 0 || text[at - 1] == '\n')) reported.push_back(at);
  }
  std::sort(reported.begin(), reported.end());
  reported.erase(std::unique(reported.begin(), reported.end()), reported.end());

  // The edits, in text order: at an offset, bytes removed and a text put in their place.
  struct Edit {
    size_t at;
    size_t removed;
    const char* inserted;
  };
  std::vector<Edit> edits;
  for (size_t i = 0; i < reported.size();) {
    const size_t end = HeaderBlockEnd(text, reported[i]);
    size_t next = i;
    while (next < reported.size() && reported[next] < end) ++next;
    const std::vector<size_t> block(reported.begin() + static_cast<std::ptrdiff_t>(i),
                                    reported.begin() + static_cast<std::ptrdiff_t>(next));
    i = next;
    for (size_t k = 0; k < block.size(); ++k) {
      const size_t at = block[k];
      if (IsEnvelopeLine(text, at)) continue;
      if (!WellKnownHeaderBetween(text, at, end, block)) {
        edits.push_back({at, 0, LineEndBefore(text, at)});
        break;
      }
      if (!HeaderLineBefore(text, at)) {
        // GMime passes over a stray first line of a part's header block, but builds no message
        // at all for one that begins the text: that line is dropped.
        if (at == 0) edits.push_back({0, std::min(text.find('\n'), text.size() - 1) + 1, ""});
        continue;
      }
      for (size_t stray = k; stray < block.size(); ++stray) {
        if (!LooksLikeAHeader(text, block[stray])) edits.push_back({block[stray], 0, " "});
      }
      break;
    }
  }
  if (edits.empty()) return false;
  std::string mended;
  mended.reserve(text.size() + edits.size() * 2);
  size_t copied = 0;
  for (const Edit& edit : edits) {
    mended.append(text, copied, edit.at - copied);
    mended += edit.inserted;
    copied = edit.at + edit.removed;
  }
  mended.append(text, copied, std::string::npos);
  out = std::move(mended);
  return true;
}

// Where the lines begin that stand in a header block (at the start of the text, or after a
// boundary line) with no ":" in their first kLongestHeaderName bytes and are longer than that: no
// header, but content run straight on from its headers, which GMime does not report.
std::vector<int64_t> OverlongLinesInHeaderBlocks(const std::string& text) {
  std::vector<int64_t> lines;
  bool inBlock = true;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - line - (end > line && text[end - 1] == '\r' ? 1 : 0);
    if (text.compare(line, 2, "--") == 0) {
      inBlock = true;
    } else if (length == 0) {
      inBlock = false;
    } else if (inBlock && text[line] != ' ' && text[line] != '\t' && length > kLongestHeaderName &&
               text.find(':', line) >= line + kLongestHeaderName) {
      lines.push_back(static_cast<int64_t>(line));
      inBlock = false;
    }
    line = end + 1;
  }
  return lines;
}

// Renames every Content-Type header that stands a second time in its block (`lines` are where they
// begin) to "X-Repeated-Content-Type". False, leaving `out` alone, when nothing is renamed.
bool RenameRepeatedContentTypes(const std::string& text, std::vector<int64_t> lines, std::string& out) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string renamed;
  size_t copied = 0;
  for (const int64_t offset : lines) {
    const auto at = static_cast<size_t>(offset);
    if (at >= text.size() || (at > 0 && text[at - 1] != '\n')) continue;
    if (!ZentrelStringUtilities::StartsWithIgnoringASCIICase(std::string_view(text).substr(at), kContentType)) continue;
    if (renamed.empty()) renamed.reserve(text.size() + lines.size() * sizeof kRepeatedContentTypePrefix);
    renamed.append(text, copied, at - copied);
    renamed += kRepeatedContentTypePrefix;
    copied = at;
  }
  if (copied == 0) return false;
  renamed.append(text, copied, std::string::npos);
  out = std::move(renamed);
  return true;
}

// The Content-Type of the object as the message holds it, unfolded; empty without one.
std::string RawContentType(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = list == nullptr ? nullptr : g_mime_header_list_get_header(list, "Content-Type");
  const char* raw = header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
  return raw == nullptr ? std::string() : UnfoldHeaderText(raw);
}

// "text/plain" with the parameters of a Content-Type "text" (or "text/") without a subtype;
// empty for any other value.
std::string PlainTextTypeFor(const std::string& contentType) {
  const size_t semicolon = contentType.find(';');
  std::string_view media = std::string_view(contentType).substr(0, semicolon);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (!ZentrelStringUtilities::EqualsIgnoringASCIICase(media, "text") &&
      !ZentrelStringUtilities::EqualsIgnoringASCIICase(media, "text/"))
    return {};
  return "text/plain" + (semicolon == std::string::npos ? std::string() : contentType.substr(semicolon));
}

// Gives every part typed "text" without a subtype the type text/plain with its parameters. The
// header blocks of the messages are kept as they came first.
void TypeTextWithoutSubtypeAsPlain(GMimeMessage* message) {
  std::vector<GMimeMessage*> messages;
  std::vector<std::pair<GMimeObject*, std::string>> mends;
  std::vector<GMimeObject*> pending{GMIME_OBJECT(message)};
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MESSAGE(object)) {
      messages.push_back(GMIME_MESSAGE(object));
      if (GMimeObject* top = g_mime_message_get_mime_part(GMIME_MESSAGE(object))) pending.push_back(top);
      continue;
    }
    if (std::string type = PlainTextTypeFor(RawContentType(object)); !type.empty()) {
      mends.emplace_back(object, std::move(type));
    }
    if (GMIME_IS_MULTIPART(object)) {
      const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
      for (int index = count - 1; index >= 0; --index) {
        pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(object), index));
      }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
        pending.push_back(GMIME_OBJECT(inner));
      }
    }
  }
  if (mends.empty()) return;
  for (GMimeMessage* each : messages) KeepHeaderBlockText(each);
  for (const auto& [object, type] : mends) {
    GObjectHandle<GMimeContentType> parsed =
        AdoptGObject(g_mime_content_type_parse(ReportingParserOptions(), type.c_str()));
    if (parsed) g_mime_object_set_content_type(object, parsed.get());
  }
}

// The key under which a message keeps the notes of what its parse mended (ParseNotes).
constexpr char kParseNotesKey[] = "mailconv-parse-notes";

void AddParseNote(GMimeMessage* message, std::string note) {
  auto* notes = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(message), kParseNotesKey));
  if (notes == nullptr) {
    notes = new std::vector<std::string>;
    g_object_set_data_full(G_OBJECT(message), kParseNotesKey, notes,
                           [](gpointer kept) { delete static_cast<std::vector<std::string>*>(kept); });
  }
  notes->push_back(std::move(note));
}

// A part of the text alone as the body of a message shows it: text/plain, its bytes as they are.
GObjectHandle<GMimeObject> PlainTextPart(std::string_view text) {
  GObjectHandle<GMimeObject> part = AdoptGObject(GMIME_OBJECT(g_mime_part_new_with_type("text", "plain")));
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GObjectHandle<GMimeDataWrapper> content =
      AdoptGObject(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  return part;
}

bool IsBlankText(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether a multipart holds nothing: no part, and no text around where its parts would be.
bool IsEmptyMultipart(GMimeObject* object) {
  if (!GMIME_IS_MULTIPART(object)) return false;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  if (g_mime_multipart_get_count(multipart) > 0) return false;
  for (const char* text : {g_mime_multipart_get_prologue(multipart), g_mime_multipart_get_epilogue(multipart)}) {
    if (text != nullptr && !IsBlankText(text)) return false;
  }
  return true;
}

// The leaf parts at or below `object`.
size_t LeafCount(GMimeObject* object) {
  size_t leaves = 0;
  std::vector<GMimeObject*> pending{object};
  while (!pending.empty()) {
    GMimeObject* next = pending.back();
    pending.pop_back();
    if (!GMIME_IS_MULTIPART(next)) {
      ++leaves;
      continue;
    }
    for (int index = 0; index < g_mime_multipart_get_count(GMIME_MULTIPART(next)); ++index) {
      pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(next), index));
    }
  }
  return leaves;
}

// The parts whose headers can still be recognised in the text of a multipart GMime could not
// split (no boundary parameter, one cut short, one that never occurs, or nesting deeper than GMime
// reads): the text is cut at every delimiter line "--<boundary>" that a part's header line
// follows (and at "--<boundary>--" of the same boundaries), and every piece after such a line is
// parsed as a part. The leaves of a nested multipart whose own parts carry headers are recognised
// that way, flat, and the piece that heads it holds no more than its headers and preamble: it is
// passed over. A nested multipart whose parts carry no headers (its delimiters then are no
// recognised ones) holds their text: it is kept whole, as GMime reads it by its own boundary (one
// GMime cannot split either is mended in its turn). A piece GMime builds nothing of is kept as
// text. `found` tells whether any delimiter was recognised.
std::vector<GObjectHandle<GMimeObject>> RecognisedParts(const std::string& text, bool& found) {
  std::vector<std::string_view> lines;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + line, end - line);
    line = end;
  }
  std::unordered_set<std::string_view> boundaries;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view boundary = DelimitedBoundary(lines[i], lines[i + 1]);
    if (!boundary.empty()) boundaries.insert(boundary);
  }
  found = !boundaries.empty();
  std::vector<GObjectHandle<GMimeObject>> parts;
  std::optional<size_t> partStart;
  const auto finish = [&](size_t end) {
    if (!partStart) return;
    // Two delimiters back to back enclose no part: the line end that the second one takes is the
    // first one's own.
    if (end <= *partStart) {
      partStart.reset();
      return;
    }
    const std::string_view piece(text.data() + *partStart, end - *partStart);
    partStart.reset();
    GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(piece.data(), piece.size()));
    GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
    GObjectHandle<GMimeObject> part =
        AdoptGObject(g_mime_parser_construct_part(parser.get(), g_mime_parser_options_get_default()));
    if (!part) {
      if (!IsBlankText(piece)) parts.push_back(PlainTextPart(piece));
      return;
    }
    if (GMIME_IS_MULTIPART(part.get()) && g_mime_multipart_get_count(GMIME_MULTIPART(part.get())) == 0) {
      // The piece that heads a nested multipart whose parts are recognised here, each on its own,
      // holds no more than its headers and a preamble, which no reader shows.
      const char* own = g_mime_object_get_content_type_parameter(part.get(), "boundary");
      if (IsEmptyMultipart(part.get()) || (own != nullptr && boundaries.count(own) != 0)) return;
    }
    parts.push_back(std::move(part));
  };
  for (const std::string_view& line : lines) {
    const std::string_view bare = WithoutLineEnd(line);
    const size_t at = static_cast<size_t>(line.data() - text.data());
    if (bare.size() > 2 && bare.compare(0, 2, "--") == 0) {
      std::string_view boundary = bare.substr(2);
      const bool closing = boundary.size() > 2 && boundary.substr(boundary.size() - 2) == "--" &&
                           boundaries.count(boundary.substr(0, boundary.size() - 2)) != 0;
      if (closing || boundaries.count(boundary) != 0) {
        // The line end before a delimiter belongs to the delimiter.
        finish(at > 0 && text[at - 1] == '\n' ? at - (at > 1 && text[at - 2] == '\r' ? 2 : 1) : at);
        if (!closing) partStart = at + line.size();
        continue;
      }
    }
  }
  finish(text.size());
  return parts;
}

// A multipart that GMime read no part of, although its text holds some, is replaced: by the parts
// whose headers can still be recognised in its text (RecognisedParts, flattened, in a
// multipart/mixed), else by its text as a text/plain part; a note names what was mended. The walk
// enters the messages of message/rfc822 parts, and goes on below what it put in place.
void RecoverChildlessMultiparts(GMimeMessage* message) {
  struct Place {
    GMimeObject* object;
    GMimeMultipart* parent;  // null for the top-level part of `owner`
    int index;
    GMimeMessage* owner;
  };
  std::vector<Place> pending;
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) pending.push_back({top, nullptr, 0, message});
  while (!pending.empty()) {
    const Place place = pending.back();
    pending.pop_back();
    if (GMIME_IS_MESSAGE_PART(place.object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(place.object));
      GMimeObject* top = inner == nullptr ? nullptr : g_mime_message_get_mime_part(inner);
      if (top != nullptr) pending.push_back({top, nullptr, 0, inner});
      continue;
    }
    if (!GMIME_IS_MULTIPART(place.object)) continue;
    GMimeMultipart* multipart = GMIME_MULTIPART(place.object);
    const int count = g_mime_multipart_get_count(multipart);
    if (count > 0) {
      for (int index = count - 1; index >= 0; --index) {
        pending.push_back({g_mime_multipart_get_part(multipart, index), multipart, index, place.owner});
      }
      continue;
    }
    std::string text;
    for (const char* piece : {g_mime_multipart_get_prologue(multipart), g_mime_multipart_get_epilogue(multipart)}) {
      if (piece != nullptr) text += piece;
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;

    GMimeContentType* type = g_mime_object_get_content_type(place.object);
    const GCharHandle mimeType(type == nullptr ? nullptr : g_mime_content_type_get_mime_type(type));
    const std::string name = mimeType ? mimeType.get() : "multipart";
    bool found = false;
    std::vector<GObjectHandle<GMimeObject>> parts = RecognisedParts(text, found);
    found = found && !parts.empty();
    GObjectHandle<GMimeObject> replacement;
    if (found) {
      replacement = AdoptGObject(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
      size_t leaves = 0;
      for (const auto& part : parts) {
        g_mime_multipart_add(GMIME_MULTIPART(replacement.get()), part.get());
        leaves += LeafCount(part.get());
      }
      AddParseNote(place.owner, "A " + name + " part whose parts could not be told apart by its boundary (missing, " +
                                    "cut short, never found, or nested too deep): the " + std::to_string(leaves) +
                                    " parts found in its text are kept, one after the other.");
    } else {
      replacement = PlainTextPart(text);
      AddParseNote(place.owner, "A " + name + " part without a usable boundary (missing, cut short or never found): " +
                                    "its text is kept as the text of the message.");
    }
    if (place.parent != nullptr) {
      GMimeObject* replaced = g_mime_multipart_replace(place.parent, place.index, replacement.get());
      if (replaced != nullptr) g_object_unref(replaced);
    } else {
      // The header block stays as the message came; only the part below it changes.
      KeepHeaderBlockText(place.owner);
      g_mime_message_set_mime_part(place.owner, replacement.get());
    }
    if (found) {
      GMimeMultipart* mixed = GMIME_MULTIPART(replacement.get());
      for (int index = g_mime_multipart_get_count(mixed) - 1; index >= 0; --index) {
        pending.push_back({g_mime_multipart_get_part(mixed, index), mixed, index, place.owner});
      }
    }
  }
}

// The keys under which a message kept whole keeps its count of delimiter lines, and its attachment
// the mark that it holds the message.
constexpr char kKeptWholeLinesKey[] = "mailconv-kept-whole-lines";
constexpr char kKeptWholeFileKey[] = "mailconv-kept-whole-file";
constexpr char kKeptWholeFileName[] = "message.eml";

// The header block at the stream's position: its lines up to the first empty one, or to the end.
std::string ReadHeaderBlock(GMimeStream* stream) {
  std::string block;
  char piece[4096];
  size_t line = 0;
  for (ssize_t got; (got = g_mime_stream_read(stream, piece, sizeof piece)) > 0;) {
    block.append(piece, static_cast<size_t>(got));
    for (size_t lf = block.find('\n', line); lf != std::string::npos; lf = block.find('\n', line)) {
      if (lf == line || (lf == line + 1 && block[line] == '\r')) {
        block.resize(lf + 1);
        return block;
      }
      line = lf + 1;
    }
  }
  return block;
}

// The message of the header block at `start` whose body is a short text saying why and whose one
// attachment is the text from `start` to the end of the stream, as it is: a message of too many
// parts to be read part by part.
GObjectHandle<GMimeMessage> MessageKeptWhole(GMimeStream* stream, gint64 start, size_t delimiterLines) {
  g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
  std::string block = ReadHeaderBlock(stream);
  if (block.empty() || block.back() != '\n') block += '\n';
  ParseIssues issues;
  GObjectHandle<GMimeMessage> message = ParseText(block, issues);
  if (!message) message = AdoptGObject(g_mime_message_new(FALSE));
  // The header block stays as the message came; only the part below it changes.
  KeepHeaderBlockText(message.get());

  const gint64 end = g_mime_stream_seek(stream, 0, GMIME_STREAM_SEEK_END);
  GObjectHandle<GMimeStream> whole = AdoptGObject(g_mime_stream_substream(stream, start, end));
  GObjectHandle<GMimeObject> file = AdoptGObject(GMIME_OBJECT(g_mime_part_new_with_type("message", "rfc822")));
  GObjectHandle<GMimeDataWrapper> content =
      AdoptGObject(g_mime_data_wrapper_new_with_stream(whole.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(file.get()), content.get());
  g_mime_object_set_disposition(file.get(), "attachment");
  g_mime_part_set_filename(GMIME_PART(file.get()), kKeptWholeFileName);
  g_object_set_data(G_OBJECT(file.get()), kKeptWholeFileKey, file.get());

  const std::string text = "This message has more parts than are converted one by one (" +
                           std::to_string(delimiterLines) + " lines that delimit its MIME parts; at most " +
                           std::to_string(kMaxMessageParts) + " parts are converted). It is kept whole as the " +
                           "attached file " + kKeptWholeFileName + ": open that file to read the message.\r\n";
  GObjectHandle<GMimeObject> body = PlainTextPart(text);
  GObjectHandle<GMimeObject> mixed = AdoptGObject(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
  g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), body.get());
  g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), file.get());
  g_mime_message_set_mime_part(message.get(), mixed.get());
  g_object_set_data_full(G_OBJECT(message.get()), kKeptWholeLinesKey, new size_t(delimiterLines),
                         [](gpointer kept) { delete static_cast<size_t*>(kept); });
  return message;
}

}  // namespace

std::vector<std::string> ParseNotes(GMimeMessage* message) {
  const auto* notes =
      static_cast<const std::vector<std::string>*>(g_object_get_data(G_OBJECT(message), kParseNotesKey));
  return notes == nullptr ? std::vector<std::string>() : *notes;
}

GObjectHandle<GMimeMessage> ParseMessageStream(GMimeStream* stream) {
  // A UTF-8 byte order mark before the first header would make it a header of another name.
  gint64 start = g_mime_stream_tell(stream);
  char mark[3] = {};
  if (g_mime_stream_read(stream, mark, sizeof mark) == 3 && std::memcmp(mark, "\xEF\xBB\xBF", 3) == 0) {
    start += 3;
  }
  g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
  if (const size_t lines = CountDelimiterLines(stream, kMaxMessageParts); lines > kMaxMessageParts) {
    return MessageKeptWhole(stream, start, lines);
  }
  g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
  ParseIssues issues;
  GObjectHandle<GMimeMessage> message = ParseOnce(stream, issues);
  if (!message || issues.NeedMending()) {
    // The header block as it came, when a header is to be renamed.
    std::optional<std::string> block;
    if (message && !issues.repeatedContentTypes.empty()) block = HeaderBlockText(message.get());
    // The text is read again, mended and parsed from memory: only messages GMime stumbled over pay.
    g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
    std::string text = ReadRest(stream);
    for (int64_t& offset : issues.notHeaderLines) offset -= start;
    for (int64_t& offset : issues.repeatedContentTypes) offset -= start;
    for (int round = 0; round < kMaxRepairRounds && (!message || issues.NeedMending()); ++round) {
      // One kind of mend a round: each moves the offsets of the other.
      std::string mended;
      std::vector<int64_t> notHeaderLines = std::move(issues.notHeaderLines);
      if (issues.endedEarly) {
        const std::vector<int64_t> overlong = OverlongLinesInHeaderBlocks(text);
        notHeaderLines.insert(notHeaderLines.end(), overlong.begin(), overlong.end());
      }
      if (!RenameRepeatedContentTypes(text, std::move(issues.repeatedContentTypes), mended) &&
          !MendHeaderBlocks(text, std::move(notHeaderLines), mended)) {
        break;
      }
      text = std::move(mended);
      issues = ParseIssues();
      message = ParseText(text, issues);
    }
    if (!message && text.find_first_not_of("\r\n") != std::string::npos) {
      // Nothing GMime takes for a header: the whole text is the content of a message without any.
      text.insert(0, LineEndBefore(text, 0));
      issues = ParseIssues();
      message = ParseText(text, issues);
    }
    if (message && block) KeepHeaderBlockText(message.get(), std::move(*block));
  }
  if (message && issues.invalidContentType) TypeTextWithoutSubtypeAsPlain(message.get());
  if (message) RecoverChildlessMultiparts(message.get());
  return message;
}

std::optional<size_t> DelimiterLinesOfMessageKeptWhole(GMimeMessage* message) {
  const auto* lines = static_cast<const size_t*>(g_object_get_data(G_OBJECT(message), kKeptWholeLinesKey));
  if (lines == nullptr) return std::nullopt;
  return *lines;
}

std::string MessageKeptWholeNote(size_t delimiterLines) {
  return "The message has more parts than are converted one by one (" + std::to_string(delimiterLines) +
         " lines that delimit its MIME parts; at most " + std::to_string(kMaxMessageParts) +
         " parts are converted): it is written with its headers, a short text saying why as its body, and the "
         "original message whole as the attachment " +
         kKeptWholeFileName + ".";
}

bool IsMessageKeptWhole(GMimeObject* object) {
  return object != nullptr && g_object_get_data(G_OBJECT(object), kKeptWholeFileKey) != nullptr;
}

}  // namespace ZentrelMIMEEngineCommon
