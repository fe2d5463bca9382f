#include "engine/thunderbird/TBFolderCache.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

namespace {

uint32_t UnsignedOrZero(std::string_view text) {
  return static_cast<uint32_t>(ZentrelStringUtilities::ParseDecimal(text, UINT32_MAX).value_or(0));
}

// The values an entry takes, by their index in kFieldNames.
enum Field { kFolderName, kOnlineName, kHierDelim, kFlags, kFieldCount, kOtherField = kFieldCount };
constexpr const char* kFieldNames[kFieldCount] = {fmt::kJsonFolderName, fmt::kJsonOnlineName, fmt::kJsonHierDelim,
                                                  fmt::kJsonFlags};

// Whether a decoded text holds a lone low surrogate (written as "\uDC00" to "\uDFFF"): the texts
// are checked as UTF-8 as they are read, so only such an escape leaves those bytes.
bool HoldsLoneSurrogate(std::string_view text) {
  for (size_t at = text.find('\xED'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\xED', at + 1)) {
    if (static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

// Takes the events of the JSON reader and keeps what the cache's shape holds: one entry per member
// of the top-level object (an element of a top-level array is a member without a name), and the
// entry's values from the members of the member's object. Nesting is counted on the way: the
// reader is stopped at the first level deeper than the shape needs.
class CacheHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CacheHandler> {
 public:
  explicit CacheHandler(std::vector<TBFolderCacheEntry>& entries) : entries_(entries) {}

  bool TooDeep() const { return tooDeep_; }
  bool BadText() const { return badText_; }

  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    if (HoldsLoneSurrogate(key)) return Refuse();
    if (depth_ == 1) {
      memberKey_.assign(key);
    } else if (depth_ == 2) {
      field_ = kOtherField;
      for (int f = 0; f < kFieldCount; ++f) {
        if (key == kFieldNames[f]) field_ = f;
      }
    }
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view value(text, length);
    if (HoldsLoneSurrogate(value)) return Refuse();
    Scalar(value);
    return true;
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    Scalar(std::string_view(text, length));
    return true;
  }
  bool Null() { return Scalar("null"); }
  bool Bool(bool value) { return Scalar(value ? "true" : "false"); }

 private:
  bool Refuse() {
    badText_ = true;
    return false;
  }

  // A value at the level of the members: it begins an entry, named by its key in an object.
  void BeginEntry() {
    TBFolderCacheEntry& entry = entries_.emplace_back();
    if (topIsObject_) entry.key = std::move(memberKey_);
    memberKey_.clear();
    for (bool& set : set_) set = false;
  }

  // A value at the level of an entry's values takes the first value of its name; a container's
  // value is empty.
  void TakeValue(std::string_view text) {
    if (field_ == kOtherField || set_[field_]) return;
    set_[field_] = true;
    TBFolderCacheEntry& entry = entries_.back();
    switch (field_) {
      case kFolderName:
        entry.folderName.assign(text);
        break;
      case kOnlineName:
        entry.onlineName.assign(text);
        break;
      case kHierDelim:
        entry.hierDelim = static_cast<char>(UnsignedOrZero(text) & 0xFF);
        break;
      default:
        entry.flags = UnsignedOrZero(text);
        break;
    }
  }

  bool Scalar(std::string_view text) {
    if (depth_ == 1) {
      BeginEntry();
    } else if (depth_ == 2 && memberIsObject_) {
      TakeValue(text);
    }
    return true;
  }

  bool Open(bool object) {
    if (depth_ == fmt::kFolderCacheMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 0) {
      topIsObject_ = object;
    } else if (depth_ == 1) {
      BeginEntry();
      memberIsObject_ = object;
    } else if (depth_ == 2 && memberIsObject_) {
      TakeValue({});
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::vector<TBFolderCacheEntry>& entries_;
  size_t depth_ = 0;
  bool topIsObject_ = false;
  bool memberIsObject_ = false;
  std::string memberKey_;
  int field_ = kOtherField;
  bool set_[kFieldCount] = {};
  bool tooDeep_ = false;
  bool badText_ = false;
};

}  // namespace

void ParseFolderCacheJson(std::string_view text, std::vector<TBFolderCacheEntry>& entries) {
  // A first byte 0xEF opens a UTF-8 byte-order mark: its three bytes are passed over.
  if (!text.empty() && text.front() == '\xEF') text.remove_prefix(std::min<size_t>(3, text.size()));
  std::vector<TBFolderCacheEntry> read;
  CacheHandler handler(read);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // Numbers are kept as written; no level of nesting is a call deeper; the texts are UTF-8.
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (handler.TooDeep()) {
    throw std::runtime_error("the folder list is nested deeper than " + std::to_string(fmt::kFolderCacheMaxDepth) +
                             " levels");
  }
  if (handler.BadText()) throw std::runtime_error("a text holds a lone surrogate");
  if (result.IsError()) {
    throw std::runtime_error(std::string(rapidjson::GetParseError_En(result.Code())) + " (at byte " +
                             std::to_string(result.Offset()) + ")");
  }
  // The reader takes a zero byte for the end of the text.
  if (stream.Tell() != text.size()) throw std::runtime_error("garbage after data");
  if (entries.empty()) {
    entries = std::move(read);
  } else {
    entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
}

}  // namespace ZentrelMIMEEngineCommon
