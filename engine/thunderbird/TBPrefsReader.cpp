/*
 * Parses preference statements with a state machine that looks at one character at a time and
 * never goes back. Step chooses the state for each character, and StringChar decodes quoted keys
 * and values into key_ and value_. All progress lives in members, so a statement, an escape or a
 * surrogate pair may be split between two Feed calls. The handler runs when a statement's end is
 * seen, and Finish must follow the last Feed because a final statement may have no line end to
 * close it.
 */
#include "engine/thunderbird/TBPrefsReader.h"

#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

namespace {

// Plain comparisons, independent of the locale. A byte of a multi-byte UTF-8 character belongs to
// none of these classes.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// The characters of a bare value: numbers (with sign, point and exponent) and words.
bool IsBareChar(char c) { return IsNameChar(c) || c == '-' || c == '+' || c == '.'; }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void TBPrefsReader::Read(std::string_view text, const Handler& handler) {
  TBPrefsReader reader(handler);
  reader.Feed(text);
  reader.Finish();
}

void TBPrefsReader::Feed(std::string_view bytes) {
  for (const char c : bytes) Step(c);
}

void TBPrefsReader::Finish() {
  // The file's end closes a statement as a line's end does: a hand-edited file may end right
  // after its last ")".
  if (state_ == State::kAfterParen && handler_) handler_(key_, value_);
  Reset(State::kBetween);
}

// blockStar_, quote_ and hexValue_ are left as they are: each is set again on entering the
// comment, string or escape that uses it.
void TBPrefsReader::Reset(State state) {
  state_ = state;
  name_.clear();
  key_.clear();
  value_.clear();
  escape_ = false;
  hexWanted_ = 0;
  highSurrogate_ = 0;
}

void TBPrefsReader::FlushSurrogate(std::string& target) {
  // A high half without its low half stands for nothing it could name.
  if (highSurrogate_ != 0) target += "\xEF\xBF\xBD";
  highSurrogate_ = 0;
}

// A high half is only stored here; the next code point or plain character decides whether it
// becomes part of a pair or U+FFFD.
void TBPrefsReader::AppendCodePoint(uint32_t codePoint, std::string& target) {
  if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
    FlushSurrogate(target);
    highSurrogate_ = codePoint;
    return;
  }
  if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
    codePoint = highSurrogate_ == 0 ? 0xFFFD : 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (codePoint - 0xDC00);
    highSurrogate_ = 0;
  }
  FlushSurrogate(target);
  if (codePoint < 0x80) {
    target += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    // 0xC4 becomes C3 84: the upper bits give 3, the low six bits give 4.
    target += static_cast<char>(0xC0 | (codePoint >> 6));
    target += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    target += static_cast<char>(0xE0 | (codePoint >> 12));
    target += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    target += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    // 0x1F600 becomes F0 9F 98 80.
    target += static_cast<char>(0xF0 | (codePoint >> 18));
    target += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    target += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    target += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The closing quote moves state_ to `next` and is not stored. The limit is tested after the
// append, so a string of exactly `limit` bytes passes and `target` overshoots by a few bytes at
// most.
bool TBPrefsReader::StringChar(char c, std::string& target, size_t limit, State next) {
  // Tested before the escapes, so a backslash cannot carry a string over a line break.
  if (IsLineEnd(c)) return false;
  // Digits still owed come before any other meaning: a quote in their place breaks the string
  // instead of closing it.
  if (hexWanted_ > 0) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    hexValue_ = (hexValue_ << 4) | static_cast<uint32_t>(digit);
    if (--hexWanted_ == 0) AppendCodePoint(hexValue_, target);
  } else if (escape_) {
    escape_ = false;
    if (c == 'x' || c == 'u') {
      hexWanted_ = c == 'x' ? 2 : 4;
      hexValue_ = 0;
    } else {
      // "\\", "\"", "\'" and any other character stand for themselves.
      FlushSurrogate(target);
      target += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  } else if (c == '\\') {
    escape_ = true;
  } else {
    // A waiting high half is written before the quote or character that follows it, while `target`
    // is still the string it belongs to.
    FlushSurrogate(target);
    if (c == quote_) {
      state_ = next;
    } else {
      target += c;
    }
  }
  return target.size() <= limit;
}

void TBPrefsReader::Step(char c) {
  // A case that returns has accepted the character; one that breaks gives up the statement at the
  // reset below the switch.
  switch (state_) {
    case State::kBetween:
      if (IsSpace(c) || c == ';') return;
      if (c == '/') {
        state_ = State::kSlash;
      } else if (c == '#') {
        state_ = State::kLineComment;
      } else if (IsNameChar(c)) {
        name_.assign(1, c);
        state_ = State::kName;
      } else {
        state_ = State::kSkipLine;
      }
      return;
    case State::kSlash:
      state_ = c == '/' ? State::kLineComment : c == '*' ? State::kBlockComment : State::kSkipLine;
      blockStar_ = false;
      if (IsLineEnd(c)) state_ = State::kBetween;
      return;
    case State::kLineComment:
      if (IsLineEnd(c)) state_ = State::kBetween;
      return;
    case State::kBlockComment:
      if (blockStar_ && c == '/') {
        state_ = State::kBetween;
      } else {
        blockStar_ = c == '*';
      }
      return;
    case State::kName:
      // A name character beyond the limit falls through to kAfterName, which refuses it, so name_
      // stays bounded.
      if (IsNameChar(c) && name_.size() < fmt::kPrefMaxFunctionName) {
        name_ += c;
        return;
      }
      state_ = State::kAfterName;
      [[fallthrough]];
    case State::kAfterName:
      // The name and its "(" must share a line; between the parentheses, line breaks outside
      // strings count as blanks.
      if (IsSpace(c) && !IsLineEnd(c)) return;
      if (c == '(' && (name_ == fmt::kPrefFunctionUser || name_ == fmt::kPrefFunctionDefault ||
                       name_ == fmt::kPrefFunctionSticky)) {
        state_ = State::kBeforeKey;
        return;
      }
      break;
    case State::kBeforeKey:
      if (IsSpace(c)) return;
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::kKey;
        return;
      }
      break;
    case State::kKey:
      if (StringChar(c, key_, kMaxPrefKeyBytes, State::kAfterKey)) return;
      break;
    case State::kAfterKey:
      if (IsSpace(c)) return;
      if (c == ',') {
        state_ = State::kBeforeValue;
        return;
      }
      break;
    case State::kBeforeValue:
      if (IsSpace(c)) return;
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::kStringValue;
        return;
      }
      if (IsBareChar(c)) {
        value_.assign(1, c);
        state_ = State::kBareValue;
        return;
      }
      break;
    case State::kStringValue:
      if (StringChar(c, value_, kMaxPrefValueBytes, State::kAfterValue)) return;
      break;
    case State::kBareValue:
      if (IsBareChar(c)) {
        value_ += c;
        if (value_.size() <= kMaxPrefValueBytes) return;
        break;
      }
      // The character that ends a bare value is itself judged as kAfterValue: in "-12)" the ")"
      // must not be lost.
      state_ = State::kAfterValue;
      [[fallthrough]];
    case State::kAfterValue:
      if (IsSpace(c)) return;
      if (c == ')') {
        state_ = State::kAfterParen;
        return;
      }
      break;
    case State::kAfterParen:
      if (IsSpace(c) && !IsLineEnd(c)) return;
      // The line's end closes a statement as the ";" does (JavaScript inserts it).
      if (c == ';' || IsLineEnd(c)) {
        // The handler gets references to members that the reset clears right after, so it must
        // copy what it keeps.
        if (handler_) handler_(key_, value_);
        Reset(State::kBetween);
        return;
      }
      break;
    case State::kSkipLine:
      if (IsLineEnd(c)) Reset(State::kBetween);
      return;
  }
  // Not a statement of the expected shape: the rest of its line is passed over (a line break
  // that broke it ends that at once).
  Reset(IsLineEnd(c) ? State::kBetween : State::kSkipLine);
}

}  // namespace ZentrelMIMEEngineCommon
