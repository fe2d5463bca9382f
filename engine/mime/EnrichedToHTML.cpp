/*
 * Turns enriched text into HTML in a single pass from left to right. The entry function sets a
 * scanner over the input, and the scanner appends to the caller's string as it goes: commands are
 * looked up in a table of HTML elements, runs of line ends are counted and collapsed, other
 * characters are escaped or copied. Two counters, for param and for nofill, are shared by these
 * steps and decide whether a line end is kept or collapsed. They are signed and not clamped, so an
 * unmatched closing command affects how later text is read.
 */
#include "engine/mime/EnrichedToHTML.h"

#include <cctype>
#include <locale>

#include "Common/CommonLib/DiagnosticLog.h"
#include "engine/mime/EmlxHelpers.h"

namespace ZentrelMIMEEngineCommon {

namespace {

struct CommandReplacement {
  const char* command;
  const char* element;
  int nofillChange;
};

// The formatting commands that have an HTML element of their own.
constexpr CommandReplacement kReplacements[] = {
    {"nofill", "pre", 1},         {"/nofill", "/pre", -1},        {"bold", "b", 0},   {"/bold", "/b", 0},
    {"italic", "i", 0},           {"/italic", "/i", 0},           {"fixed", "tt", 0}, {"/fixed", "/tt", 0},
    {"excerpt", "blockquote", 0}, {"/excerpt", "/blockquote", 0},
};

class EnrichedScanner {
 public:
  EnrichedScanner(const std::string& input, std::string& out) : in_(input), out_(out) {}

  void Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '&') {
        out_ += "&amp;";
        ++pos_;
      } else if (c == '>') {
        out_ += "&gt;";
        ++pos_;
      } else if (c == '<') {
        if (!Command()) return;
      } else if (c == '\n' && paramDepth_ <= 0 && nofillDepth_ <= 0) {
        if (!LineEnds()) return;
      } else {
        if (c == '\n') {
          out_ += "\r\n";
        } else if (c != '\r') {
          out_ += c;
        }
        ++pos_;
      }
    }
  }

 private:
  // At a "<". False when the scan has reached the end of the input.
  bool Command() {
    // A lone "<" as the last character is dropped: "end<" gives "end".
    if (pos_ + 1 >= in_.size()) return false;
    if (in_[pos_ + 1] == '<') {
      out_ += "&lt;";
      pos_ += 2;
      return true;
    }
    const size_t start = pos_ + 1;
    size_t end = in_.find('>', start);
    const bool closed = end != std::string::npos;
    // Without a ">" the rest of the input is the command: "<bold" still writes "<b>", and the
    // false result then ends the scan.
    if (!closed) end = in_.size();
    std::string command = in_.substr(start, end - start);
    for (char& ch : command) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Trim(command, std::locale());
    pos_ = closed ? end + 1 : end;
    WriteCommand(command);
    return closed;
  }

  void WriteCommand(const std::string& command) {
    if (command == "/param") {
      out_ += '>';
      --paramDepth_;
      return;
    }
    // Tested after "/param", which is thus the one command that works inside a parameter; others
    // become escaped text there.
    if (paramDepth_ > 0) {
      out_ += "&lt;" + command + "&gt;";
      return;
    }
    if (command == "param") {
      out_ += "<?param ";
      ++paramDepth_;
      return;
    }
    out_ += '<';
    const CommandReplacement* replacement = nullptr;
    for (const CommandReplacement& r : kReplacements) {
      if (command == r.command) replacement = &r;
    }
    if (replacement != nullptr) {
      out_ += replacement->element;
      nofillDepth_ += replacement->nofillChange;
    } else {
      out_ += '?' + command;
    }
    out_ += '>';
  }

  // At an LF outside param and nofill: a run of n line ends is n - 1 hard breaks and one soft
  // break. False when the run ends the input.
  bool LineEnds() {
    int count = 0;
    bool lastFollowedByCR = false;
    while (pos_ < in_.size() && in_[pos_] == '\n') {
      ++count;
      ++pos_;
      // The CR of the next CR LF is taken here so that the run goes on: in "a\r\n\r\nb" Run drops
      // the first CR, the count reaches 2, and one <br> and one CR LF are written.
      lastFollowedByCR = pos_ < in_.size() && in_[pos_] == '\r';
      if (lastFollowedByCR) ++pos_;
    }
    for (int i = 1; i < count; ++i) out_ += "<br>";
    if (pos_ >= in_.size()) return false;
    if (!lastFollowedByCR) out_ += "\r\n";
    return true;
  }

  const std::string& in_;
  std::string& out_;
  size_t pos_ = 0;
  int paramDepth_ = 0;
  int nofillDepth_ = 0;
};

}  // namespace

bool EnrichedToHTML(const std::string& enriched, std::string& html) {
  // The caller's string may already hold text; this marks where the part to be logged begins.
  const size_t start = html.size();
  EnrichedScanner(enriched, html).Run();
  ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Enriched Text:\n%s\n\n\n", enriched.c_str());
  ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Converted HTML :\n%s\n\n\n", html.c_str() + start);
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
