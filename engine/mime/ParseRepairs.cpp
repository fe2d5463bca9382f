#include "engine/mime/ParseRepairs.h"

#include <boost/algorithm/string/predicate.hpp>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mime/EncodedWords.h"
#include "engine/mime/HeaderText.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// A message that still has lines GMime passes over after this many rounds of mending is taken as
// GMime then reads it.
constexpr int kMaxRepairRounds = 8;

// What GMime reported while parsing one text.
struct ParseIssues {
  // Where the lines begin that GMime met in a header block and passed over as not a header.
  std::vector<int64_t> notHeaderLines;
  // A Content-Type GMime could not read (and made application/octet-stream).
  bool invalidContentType = false;
};

// The issues of the parse running on this thread. GMime keeps a pointer to the parser options in
// every header it reads, so the options outlive every message: one copy for the process, whose
// warning callback writes to the parse of its thread.
thread_local ParseIssues* tIssues = nullptr;

void NoteIssue(gint64 offset, GMimeParserWarning code, const gchar*, gpointer) {
  if (tIssues == nullptr) return;
  if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0) {
    tIssues->notHeaderLines.push_back(offset);
  } else if (code == GMIME_WARN_INVALID_CONTENT_TYPE) {
    tIssues->invalidContentType = true;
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

// Whether the lines from `from` up to `to` hold neither an empty line nor a boundary line: `to`
// was in the same header block GMime was reading at `from`.
bool SameHeaderBlock(const std::string& text, size_t from, size_t to) {
  for (size_t line = from; line < to;) {
    const size_t lf = text.find('\n', line);
    if (lf == std::string::npos || lf >= to) return true;
    line = lf + 1;
    if (line < text.size() && (text[line] == '\n' || text.compare(line, 2, "\r\n") == 0)) return false;
    if (text.compare(line, 2, "--") == 0) return false;
  }
  return true;
}

// The text with an empty line put before the first line GMime passed over in each header block;
// false, leaving `out` alone, when there is no such line.
bool EndHeaderBlocksEarly(const std::string& text, std::vector<int64_t> lines, std::string& out) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string mended;
  size_t copied = 0;
  size_t lastEnded = std::string::npos;
  for (const int64_t offset : lines) {
    const auto at = static_cast<size_t>(offset);
    if (at > text.size() || (at > 0 && text[at - 1] != '\n') || IsEnvelopeLine(text, at)) continue;
    if (lastEnded != std::string::npos && SameHeaderBlock(text, lastEnded, at)) continue;
    if (mended.empty()) mended.reserve(text.size() + 64);
    mended.append(text, copied, at - copied);
    mended += LineEndBefore(text, at);
    copied = at;
    lastEnded = at;
  }
  if (lastEnded == std::string::npos) return false;
  mended.append(text, copied, std::string::npos);
  out = std::move(mended);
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
  if (!boost::algorithm::iequals(media, "text") && !boost::algorithm::iequals(media, "text/")) return {};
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

}  // namespace

GObjectHandle<GMimeMessage> ParseMessageStream(GMimeStream* stream) {
  const gint64 start = g_mime_stream_tell(stream);
  ParseIssues issues;
  GObjectHandle<GMimeMessage> message = ParseOnce(stream, issues);
  if (!message || !issues.notHeaderLines.empty()) {
    // The text is read again, mended and parsed from memory: only messages GMime stumbled over pay.
    g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET);
    std::string text = ReadRest(stream);
    for (int64_t& offset : issues.notHeaderLines) offset -= start;
    for (int round = 0; round < kMaxRepairRounds && (!message || !issues.notHeaderLines.empty()); ++round) {
      std::string mended;
      if (!EndHeaderBlocksEarly(text, std::move(issues.notHeaderLines), mended)) break;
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
  }
  if (message && issues.invalidContentType) TypeTextWithoutSubtypeAsPlain(message.get());
  return message;
}

}  // namespace ZentrelMIMEEngineCommon
