// Picture groups of an RTF document: found around the places where the control word "pict"
// occurs, described as RTFPicture records, and cut out of the document so that each distinct
// picture becomes an attachment of the message and a short text placeholder in the RTF.
//
// Everything works on byte buffers and lists the caller owns. Reads stay within the RTF: a group
// that is not closed before the end of the document, a "bin" count that passes its end, nesting
// deeper than kMaxRTFGroupDepth, or a search that has parsed more than a few times the document's
// length, gives no picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// A position or start that is not set.
inline constexpr uint64_t kNoRTFPosition = ~uint64_t{0};
// Groups nested deeper than this are not parsed.
inline constexpr unsigned kMaxRTFGroupDepth = 256;

// One control word of a group.
struct RTFControlWord {
  // The word came after a "\*" destination marker.
  bool starred = false;
  // The word's letters together with any numeric parameter ("bliptag-1234").
  std::string name;
};

// One node of the group tree that ParseRTFGroup builds.
struct RTFGroup {
  // In the order of their opening braces.
  std::vector<RTFGroup> children;
  // In order; a "bin" word is never listed.
  std::vector<RTFControlWord> controlWords;
  // The group's data: its last text run or "bin" data; kNoRTFPosition when it has none.
  uint64_t dataStart = kNoRTFPosition;
  uint32_t dataLength = 0;
  // From the opening brace to the closing brace, both included.
  uint64_t groupStart = kNoRTFPosition;
  uint32_t groupLength = 0;
  // The data came from a "bin" word (bytes), not from a text run (hexadecimal digits).
  bool binary = false;
};

enum RTFPictureKind : uint32_t {
  kRTFPictureAlone = 0,     // a picture group that stands by itself
  kRTFPictureShape = 1,     // a picture inside a "shppict" group
  kRTFPictureNonShape = 2,  // a picture inside a "nonshppict" group: the alternative of the one before
};

// One recognised picture.
struct RTFPicture {
  // "wmf", "png", "jpg", "pict", "emf" or empty.
  std::string extension;
  // What follows "bliptag" in the group's tag word ("-1234"); empty when there is none.
  std::string tag;
  uint64_t dataStart = kNoRTFPosition;
  uint32_t dataLength = 0;
  // The span that the placeholder replaces.
  uint64_t groupStart = kNoRTFPosition;
  uint32_t groupLength = 0;
  RTFPictureKind kind = kRTFPictureAlone;
  bool binary = false;
};

// A picture taken out of the RTF, to be written as an attachment of the message.
struct RTFPictureAttachment {
  // "Image " + tag + "." + extension.
  std::string name;
  // "application/" + extension.
  std::string contentType;
  // The picture's data span as the RTF holds it.
  std::vector<unsigned char> data;
  // The data is hexadecimal text (with whatever line breaks the RTF has between the digits),
  // not bytes from a "bin" word.
  bool hexText = false;
};

// Appends one record per picture found around the recorded positions (each the position of the
// "p" of a "\pict" word, in ascending order). For each one the group enclosing the picture group
// is found by scanning backwards from two bytes before the word's backslash to the nearest brace:
// an opening brace is parsed as that group; a closing brace means the picture group has no
// enclosing group of its own and the picture group itself is parsed. A scan that meets no brace
// ends the search. A group already parsed for an earlier position is not parsed again.
void ExtractRTFPictures(const std::vector<unsigned char>& rtf, const std::vector<uint32_t>& positions,
                        std::vector<RTFPicture>& pictures);

// Parses the group whose opening brace stands just before `position` and appends it to
// `parent`'s children; `position` is then just after its closing brace. False, with `position`
// and `parent` unchanged, when the group is not closed within the RTF or nests too deep.
bool ParseRTFGroup(const std::vector<unsigned char>& rtf, uint32_t& position, RTFGroup& parent);

// True when the group is a picture group, or a "shppict" / "nonshppict" / other group whose first
// child is one; `picture` then describes it. False for no group.
bool ClassifyRTFPictureGroup(const RTFGroup* group, RTFPicture& picture);

// Appends the RTF to `out` with each picture's span replaced by the placeholder
// "{\rtfltr\fs16 <<< Attachment : NAME >>>}", and appends one attachment record per picture name
// not yet in `attachments`. A "nonshppict" picture keeps its group unless the "shppict" picture
// before it is directly followed by it (white space aside): that pair is replaced as one. A
// picture whose span begins inside a span already replaced gets its record but no placeholder.
void MakeRTFAttachmentPlaceholders(const std::vector<unsigned char>& rtf, const std::vector<RTFPicture>& pictures,
                                   std::vector<unsigned char>& out, std::vector<RTFPictureAttachment>& attachments);

// The bytes that the hexadecimal digits of a picture's text stand for: other characters (line
// breaks, spaces) are passed over, and an odd last digit is dropped.
std::vector<unsigned char> DecodeRTFHexData(const std::vector<unsigned char>& text);

}  // namespace ZentrelMIMEEngineCommon
