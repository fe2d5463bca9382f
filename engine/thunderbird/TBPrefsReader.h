// The reader of a profile's "prefs.js": a JavaScript file of calls user_pref("<key>", <value>);
// (also pref and sticky_pref), one per line as the clients write it, among comments. The reader
// takes the file in pieces of any size, in one pass, keeping only the statement being read, and
// hands each complete statement to its handler: the key, and the value as the preference means it
// (a string's text with its escapes decoded, or the bare word of a number or true/false).
//
// A statement that does not have that shape is passed over up to the end of its line; a key of
// more than kMaxPrefKeyBytes or a string value of more than kMaxPrefValueBytes is passed over too
// (no folder path is that long), so hostile input costs at most that much memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ZentrelMIMEEngineCommon {

inline constexpr size_t kMaxPrefKeyBytes = 1024;
inline constexpr size_t kMaxPrefValueBytes = 64 * 1024;

class TBPrefsReader {
 public:
  using Handler = std::function<void(const std::string& key, const std::string& value)>;

  explicit TBPrefsReader(Handler handler) : handler_(std::move(handler)) {}
  TBPrefsReader(const TBPrefsReader&) = delete;
  TBPrefsReader& operator=(const TBPrefsReader&) = delete;

  // Reads the next bytes of the file.
  void Feed(std::string_view bytes);
  // The end of the file, which closes a statement complete up to its ")" as a line's end does; a
  // statement still open before that is dropped.
  void Finish();

  // Reads a whole text.
  static void Read(std::string_view text, const Handler& handler);

 private:
  enum class State : uint8_t {
    kBetween,       // before a statement
    kSlash,         // after a "/" between statements
    kLineComment,   // "//" or "#" up to the line's end
    kBlockComment,  // "/*" up to "*/"
    kName,          // the function's name
    kAfterName,     // before "("
    kBeforeKey,     // before the key's opening quote
    kKey,           // inside the key's string
    kAfterKey,      // before ","
    kBeforeValue,   // before the value
    kStringValue,   // inside the value's string
    kBareValue,     // a number or a word
    kAfterValue,    // before ")"
    kAfterParen,    // before ";"
    kSkipLine,      // a statement of another shape: up to the line's end
  };

  void Step(char c);
  // One character of a quoted string into `target`; false when the string is broken (a line
  // break inside it, or too long).
  bool StringChar(char c, std::string& target, size_t limit, State next);
  // A \u or \x escape's code point as UTF-8; UTF-16 halves are joined, a lone half is U+FFFD.
  void AppendCodePoint(uint32_t codePoint, std::string& target);
  void FlushSurrogate(std::string& target);
  void Reset(State state);

  Handler handler_;
  State state_ = State::kBetween;
  bool blockStar_ = false;
  std::string name_;
  std::string key_;
  std::string value_;
  char quote_ = '"';
  // Inside a string: an escape begun ("\" seen), and the hex digits of \x or \u still wanted.
  bool escape_ = false;
  int hexWanted_ = 0;
  uint32_t hexValue_ = 0;
  // A high surrogate of \u waiting for its low half.
  uint32_t highSurrogate_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
