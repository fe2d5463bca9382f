/*
 * Finds the pictures in an RTF document, replaces them with text placeholders and hands out their
 * data as attachments. ExtractRTFPictures takes offsets of picture words, finds the group around
 * each, parses it with GroupParser and lets ClassifyRTFPictureGroup fill in an RTFPicture.
 * MakeRTFAttachmentPlaceholders then needs that list together with the same RTF bytes, because
 * pictures hold offsets and not data. Data that stands in the RTF as hex digits is copied
 * unchanged and marked, and DecodeRTFHexData turns such text into bytes.
 */
#include "engine/converters/RTFPictures.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace ZentrelMIMEEngineCommon {
namespace {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBrace(unsigned char c) { return c == '{' || c == '}'; }

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The group parser over one RTF buffer. `budget` bounds the bytes one parse may walk over.
class GroupParser {
 public:
  GroupParser(const unsigned char* rtf, size_t size, uint64_t budget) : rtf_(rtf), size_(size), budget_(budget) {}

  // The bytes walked over by the last Parse.
  uint64_t Walked() const { return walked_; }

  // `position` is the offset just behind the group's opening brace. On success it moves behind the
  // closing brace and the group is appended to parent.children; on failure both stay as they were.
  bool Parse(uint32_t& position, RTFGroup& parent) {
    origin_ = position;
    const bool parsed = ParseGroup(position, parent, 0);
    return parsed;
  }

 private:
  void SkipSpace(size_t& p) const {
    while (p < size_ && IsSpace(rtf_[p])) ++p;
  }

  // A backslash that escapes a backslash or a brace: part of a text run.
  bool IsEscape(size_t p) const {
    return rtf_[p] == '\\' && p + 1 < size_ && (rtf_[p + 1] == '\\' || IsBrace(rtf_[p + 1]));
  }

  bool ParseGroup(uint32_t& position, RTFGroup& parent, unsigned depth) {
    // The depth limit bounds the recursion. Position 0 has no brace before it, and position - 1
    // would wrap around.
    if (depth >= kMaxRTFGroupDepth || position == 0) return false;
    RTFGroup group;
    group.groupStart = position - 1;
    size_t p = position;
    for (;;) {
      walked_ = p - origin_;
      if (p >= size_ || walked_ > budget_) return false;
      const unsigned char c = rtf_[p];
      if (IsSpace(c)) {
        ++p;
      } else if (c == '{') {
        uint32_t child = static_cast<uint32_t>(p + 1);
        if (!ParseGroup(child, group, depth + 1)) return false;
        p = child;
      } else if (c == '}') {
        // For {\pict 00} parsed from position 1, groupStart is 0, the closing brace is at 9 and
        // groupLength is 10, so both braces count. The data starts at 7 and has length 2.
        group.groupLength = static_cast<uint32_t>(p + 1 - group.groupStart);
        parent.children.push_back(std::move(group));
        position = static_cast<uint32_t>(p + 1);
        walked_ = p + 1 - origin_;
        return true;
      } else if (c == '\\' && !IsEscape(p)) {
        if (!ParseControlWord(p, group)) return false;
      } else {
        const size_t start = p;
        while (p < size_ && !IsBrace(rtf_[p])) {
          if (rtf_[p] == '\\') {
            if (!IsEscape(p)) break;
            ++p;
          }
          ++p;
        }
        // A later run overwrites an earlier one, so a group ends up with its last run of text or
        // binary data. In a picture group that is the data behind the control words.
        group.dataStart = start;
        group.dataLength = static_cast<uint32_t>(std::min(p, size_) - start);
        group.binary = false;
      }
    }
  }

  // At a backslash: reads one control word into `group`. False when a "bin" count passes the end.
  bool ParseControlWord(size_t& p, RTFGroup& group) {
    ++p;
    // \*\shppict is read as one word: the star sets the flag, the second backslash is skipped, and
    // the name is shppict.
    bool starred = false;
    if (p < size_ && rtf_[p] == '*') {
      starred = true;
      ++p;
      SkipSpace(p);
      if (p < size_ && rtf_[p] == '\\') ++p;
    }
    SkipSpace(p);
    // The name keeps its number, as in picw100 or bliptag77, which is why names with a parameter
    // are compared by prefix later.
    const size_t nameStart = p;
    while (p < size_ && !IsSpace(rtf_[p]) && rtf_[p] != '\\' && !IsBrace(rtf_[p])) ++p;
    std::string name(reinterpret_cast<const char*>(rtf_) + nameStart, p - nameStart);
    // Just one white space character belongs to the word. For "bin" the next byte is already data,
    // even if it is a space.
    if (p < size_ && IsSpace(rtf_[p])) ++p;
    if (name.empty()) return true;
    if (StartsWith(name, "bin")) {
      uint64_t count = 0;
      // bin12 gives 12, and a missing number gives 0. Checking against the size after each digit
      // keeps the count from overflowing.
      for (size_t i = 3; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        count = count * 10 + static_cast<uint64_t>(name[i] - '0');
        if (count > size_) return false;
      }
      if (count > size_ - p) return false;
      group.dataStart = p;
      group.dataLength = static_cast<uint32_t>(count);
      group.binary = true;
      // The raw bytes are jumped over, so braces and backslashes among them are not taken for
      // structure.
      p += count;
      return true;
    }
    group.controlWords.push_back(RTFControlWord{starred, std::move(name)});
    return true;
  }

  const unsigned char* rtf_;
  size_t size_;
  uint64_t budget_;
  size_t origin_ = 0;
  uint64_t walked_ = 0;
};

void TakeSpan(const RTFGroup& group, RTFPicture& picture) {
  picture.groupStart = group.groupStart;
  picture.groupLength = group.groupLength;
}

std::string PictureName(const RTFPicture& picture) { return "Image " + picture.tag + "." + picture.extension; }

void Append(std::vector<unsigned char>& out, const std::vector<unsigned char>& rtf, uint64_t from, uint64_t to) {
  out.insert(out.end(), rtf.begin() + static_cast<std::ptrdiff_t>(from), rtf.begin() + static_cast<std::ptrdiff_t>(to));
}

// The end of the span a picture's placeholder replaces, within the RTF.
uint64_t SpanEnd(const std::vector<unsigned char>& rtf, const std::vector<RTFPicture>& pictures, size_t index) {
  const RTFPicture& picture = pictures[index];
  uint64_t end = std::min<uint64_t>(picture.groupStart + picture.groupLength, rtf.size());
  // A picture may stand twice in a row, as a shppict group and a nonshppict group. If only white
  // space lies between them, one placeholder replaces both: a first group at 10 with length 20
  // ends at 30, and a second at 32 with length 15 moves the end to 47.
  if (picture.kind == kRTFPictureShape && index + 1 < pictures.size()) {
    const RTFPicture& next = pictures[index + 1];
    if (next.kind == kRTFPictureNonShape && next.groupStart >= end && next.groupStart < rtf.size()) {
      bool adjacent = true;
      for (uint64_t i = end; i < next.groupStart && adjacent; ++i) adjacent = IsSpace(rtf[i]);
      if (adjacent) end = std::min<uint64_t>(next.groupStart + next.groupLength, rtf.size());
    }
  }
  return end;
}

}  // namespace

bool ParseRTFGroup(const std::vector<unsigned char>& rtf, uint32_t& position, RTFGroup& parent) {
  // Offsets and lengths are kept in 32 bits, so a larger buffer is refused before parsing.
  if (rtf.size() > std::numeric_limits<uint32_t>::max()) return false;
  GroupParser parser(rtf.data(), rtf.size(), std::numeric_limits<uint64_t>::max());
  return parser.Parse(position, parent);
}

void ExtractRTFPictures(const std::vector<unsigned char>& rtf, const std::vector<uint32_t>& positions,
                        std::vector<RTFPicture>& pictures) {
  if (rtf.size() > std::numeric_limits<uint32_t>::max()) return;
  // A document parses once for its own pictures; adversarial nesting must not make it quadratic.
  uint64_t budget = 8 * static_cast<uint64_t>(rtf.size()) + 65536;
  std::unordered_set<uint32_t> parsed;
  // The forward scan for the last brace before each position: positions come in ascending order.
  size_t scanned = 0;
  uint64_t lastBrace = kNoRTFPosition;
  for (const uint32_t r : positions) {
    // A position out of range ends the search, but the pictures already found stay in the list.
    if (r < 3 || r > rtf.size()) return;
    const size_t from = r - 3;
    uint64_t brace = kNoRTFPosition;
    if (from + 1 >= scanned) {
      for (; scanned <= from; ++scanned) {
        if (IsBrace(rtf[scanned])) lastBrace = scanned;
      }
      brace = lastBrace;
    } else {
      // A position behind the scanned part cannot use lastBrace, which may lie after it, so this
      // one searches backwards.
      for (size_t k = from + 1; k-- > 0;) {
        if (IsBrace(rtf[k])) {
          brace = k;
          break;
        }
      }
    }
    if (brace == kNoRTFPosition) return;
    uint32_t start;
    // An opening brace means that no group closed in between, so parsing starts at the group
    // around the picture. In {\*\shppict{\pict with position 13, the p of pict, the search starts
    // at 10 and finds the brace at 0. Parsing from 1 then yields the whole shppict group.
    if (rtf[brace] == '{') {
      start = static_cast<uint32_t>(brace + 1);
    } else if (rtf[r - 2] == '{') {
      // The picture group follows a closed sibling: its own brace opens it.
      start = r - 1;
    } else {
      start = r;
    }
    // Two positions can lead to the same group, which must give only one picture.
    if (!parsed.insert(start).second) continue;
    RTFGroup root;
    GroupParser parser(rtf.data(), rtf.size(), budget);
    uint32_t position = start;
    const bool ok = parser.Parse(position, root);
    if (parser.Walked() >= budget) return;
    budget -= parser.Walked();
    RTFPicture picture;
    // A successful parse has appended one group to root, so front() exists.
    if (ok && ClassifyRTFPictureGroup(&root.children.front(), picture)) pictures.push_back(std::move(picture));
  }
}

bool ClassifyRTFPictureGroup(const RTFGroup* group, RTFPicture& picture) {
  if (group == nullptr || group->controlWords.empty()) return false;
  const std::string& first = group->controlWords.front().name;
  // The span is that of the outer group, so the wrapper is replaced too, while the data comes from
  // its first child. On a false return `picture` may be partly filled and must not be used.
  if (first == "shppict" || first == "nonshppict") {
    picture.kind = first == "shppict" ? kRTFPictureShape : kRTFPictureNonShape;
    TakeSpan(*group, picture);
    if (group->children.empty()) return false;
    group = &group->children.front();
  } else if (first == "pict") {
    picture.kind = kRTFPictureAlone;
    TakeSpan(*group, picture);
  } else {
    picture.kind = kRTFPictureAlone;
    if (group->children.empty()) return false;
    group = &group->children.front();
    TakeSpan(*group, picture);
  }
  if (!group->controlWords.empty() && group->controlWords.front().name != "pict") return false;
  picture.dataStart = group->dataStart;
  picture.dataLength = group->dataLength;
  picture.binary = group->binary;
  for (const RTFControlWord& word : group->controlWords) {
    const std::string& name = word.name;
    if (StartsWith(name, "wmetafile")) {
      picture.extension = "wmf";
    } else if (StartsWith(name, "pngblip")) {
      picture.extension = "png";
    } else if (StartsWith(name, "jpegblip")) {
      picture.extension = "jpg";
    } else if (StartsWith(name, "macpict")) {
      picture.extension = "pict";
    } else if (StartsWith(name, "emfblip") || StartsWith(name, "pmmetafile") || StartsWith(name, "dibitmap")) {
      picture.extension = "emf";
    } else if (StartsWith(name, "bliptag")) {
      // bliptag1234 gives the tag 1234.
      picture.tag = name.substr(7);
    }
  }
  return true;
}

void MakeRTFAttachmentPlaceholders(const std::vector<unsigned char>& rtf, const std::vector<RTFPicture>& pictures,
                                   std::vector<unsigned char>& out, std::vector<RTFPictureAttachment>& attachments) {
  out.reserve(out.size() + rtf.size());
  uint64_t copied = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const RTFPicture& picture = pictures[i];
    // A nonshppict copy gets no placeholder or attachment of its own. SpanEnd removes it when it
    // directly follows its shppict group.
    if (picture.kind == kRTFPictureNonShape || picture.groupStart >= rtf.size()) continue;
    const std::string name = PictureName(picture);
    const bool known = std::any_of(attachments.begin(), attachments.end(),
                                   [&name](const RTFPictureAttachment& a) { return a.name == name; });
    // The name identifies an attachment: a picture whose name is already listed adds no data but
    // still gets its placeholder.
    if (!known) {
      RTFPictureAttachment attachment;
      attachment.name = name;
      attachment.contentType = "application/" + picture.extension;
      // Subtracting instead of adding avoids overflow. If the data range does not fit, the
      // attachment is listed with empty data.
      if (picture.dataStart <= rtf.size() && picture.dataLength <= rtf.size() - picture.dataStart) {
        Append(attachment.data, rtf, picture.dataStart, picture.dataStart + picture.dataLength);
      }
      attachment.hexText = !picture.binary;
      attachments.push_back(std::move(attachment));
    }
    // `copied` is the end of the RTF dealt with so far. A picture that starts before it lies in a
    // span already replaced. For a picture at 40 with length 20, bytes 0 to 39 are copied, then
    // the placeholder, and copying goes on at 60.
    if (picture.groupStart < copied) continue;
    Append(out, rtf, copied, picture.groupStart);
    const std::string placeholder = "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}";
    out.insert(out.end(), placeholder.begin(), placeholder.end());
    copied = SpanEnd(rtf, pictures, i);
  }
  Append(out, rtf, copied, rtf.size());
}

std::vector<unsigned char> DecodeRTFHexData(const std::vector<unsigned char>& text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  // -1 means that no first digit is waiting. Line breaks and other characters are skipped even
  // between two digits, and a last single digit is dropped: "4 a4" gives the one byte 0x4A.
  int high = -1;
  for (const unsigned char c : text) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<unsigned char>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace ZentrelMIMEEngineCommon
