/*
 * Checks how pictures are found in RTF text, replaced by placeholders and turned into attachment
 * records, together with the group parser, the classifier and the hex decoder beneath them. Most
 * cases run the whole path: the text is wrapped as a compressed stream, decompression yields the
 * picture records, and those records drive the replacement over the same text. Other tests call
 * the search, the parser or the classifier directly, with positions or group trees set by hand.
 * Offsets in the expectations count bytes from the start of the test's RTF, so editing a string
 * means recounting them.
 */
#include "engine/converters/RTFPictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/converters/CompressedRTF.h"
#include "engine/converters/testing/CompressedRTFStreams.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::Bytes;
using converters_testing::ToBytes;

// The pictures that decompression finds in `rtf`.
std::vector<RTFPicture> PicturesOf(const std::string& rtf) {
  // The positions of the "pict" words come from DecompressRTF here, so its recording of them is
  // exercised along with the search. The decompressed bytes in `out` are dropped.
  Bytes out;
  std::vector<RTFPicture> pictures;
  DecompressRTF(converters_testing::LiteralStream(rtf), out, pictures);
  return pictures;
}

// The rewritten RTF and the attachment records of one replacement run, kept together so that a
// test can compare both.
struct Placeheld {
  std::string rtf;
  std::vector<RTFPictureAttachment> attachments;
};

// The records hold offsets into the decompressed text, yet they are applied to `rtf` itself. This
// works because the stream has to decompress to exactly the same bytes.
Placeheld Placeholders(const std::string& rtf) {
  Placeheld result;
  Bytes out;
  MakeRTFAttachmentPlaceholders(ToBytes(rtf), PicturesOf(rtf), out, result.attachments);
  result.rtf.assign(out.begin(), out.end());
  return result;
}

// Spells out the exact placeholder text, so a change to its format in the converter has to be
// repeated here. `name` includes the extension.
std::string Placeholder(const std::string& name) { return "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}"; }

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Nothing stands between the two outer groups, which is what lets them be replaced as one pair.
// Only the first picture has a tag.
const char kShapePair[] = "{\\*\\shppict{\\pict\\pngblip\\bliptag-5 a1b2c3}}{\\*\\nonshppict{\\pict\\wmetafile8 d4e5}}";

TEST(RTFPictures, ShapePictureWithItsAlternative) {
  const std::vector<RTFPicture> pictures = PicturesOf(kShapePair);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].kind, kRTFPictureShape);
  EXPECT_EQ(pictures[0].extension, "png");
  EXPECT_EQ(pictures[0].tag, "-5");
  // The span starts at the "shppict" group's brace, not at the inner picture group's, which is at
  // offset 11. The placeholder therefore takes the wrapper away too.
  EXPECT_EQ(pictures[0].groupStart, 0u);
  EXPECT_EQ(pictures[1].kind, kRTFPictureNonShape);
  EXPECT_EQ(pictures[1].extension, "wmf");

  const Placeheld placed = Placeholders(kShapePair);
  EXPECT_EQ(placed.rtf, Placeholder("Image -5.png"));
  // Two pictures are found but one record is made: the alternative goes with its shape picture and
  // gets no attachment of its own.
  ASSERT_EQ(placed.attachments.size(), 1u);
  EXPECT_EQ(placed.attachments[0].name, "Image -5.png");
  EXPECT_EQ(placed.attachments[0].contentType, "application/png");
  EXPECT_EQ(Text(placed.attachments[0].data), "a1b2c3");
  EXPECT_TRUE(placed.attachments[0].hexText);
}

TEST(RTFPictures, Placeholders) {
  struct Case {
    const char* what;
    std::string rtf;
    std::string placed;
    std::vector<std::string> names;
  };
  // Where the parent is an ordinary group such as "\x", the expected text keeps that parent and
  // replaces just the picture group inside it. A "shppict" parent disappears with its picture.
  const Case cases[] = {
      {"same name twice: two placeholders, one record",
       "{\\rtf1 a{\\x{\\pict\\jpegblip\\bliptag7 00}}b{\\x{\\pict\\jpegblip\\bliptag7 11}}c}",
       "{\\rtf1 a{\\x" + Placeholder("Image 7.jpg") + "}b{\\x" + Placeholder("Image 7.jpg") + "}c}",
       {"Image 7.jpg"}},
      {"dibitmap is emf; no format word gives an empty extension",
       "{\\x{\\pict\\dibitmap0 00}}{\\x{\\pict\\bliptag3 11}}",
       "{\\x" + Placeholder("Image .emf") + "}{\\x" + Placeholder("Image 3.") + "}",
       {"Image .emf", "Image 3."}},
      {"sibling picture groups are each found",
       "{\\x{\\pict\\pngblip\\bliptag1 00}{\\pict\\pngblip\\bliptag2 11}}",
       "{\\x" + Placeholder("Image 1.png") + Placeholder("Image 2.png") + "}",
       {"Image 1.png", "Image 2.png"}},
      {"an alternative apart from its shape picture stays",
       "{\\*\\shppict{\\pict\\pngblip\\bliptag1 00}} text {\\*\\nonshppict{\\pict\\wmetafile8 11}}",
       Placeholder("Image 1.png") + " text {\\*\\nonshppict{\\pict\\wmetafile8 11}}",
       {"Image 1.png"}},
      {"white space between a shape picture and its alternative",
       "{\\*\\shppict{\\pict\\pngblip\\bliptag1 00}}\r\n{\\*\\nonshppict{\\pict\\wmetafile8 11}}x",
       Placeholder("Image 1.png") + "x",
       {"Image 1.png"}},
      {"no pictures", "{\\rtf1 plain}", "{\\rtf1 plain}", {}},
  };
  for (const Case& c : cases) {
    const Placeheld placed = Placeholders(c.rtf);
    EXPECT_EQ(placed.rtf, c.placed) << c.what;
    std::vector<std::string> names;
    for (const RTFPictureAttachment& attachment : placed.attachments) names.push_back(attachment.name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(RTFPictures, BinaryData) {
  // The four bytes after "\bin4" and its single space are an opening brace, a closing brace, a
  // backslash and 0x01. They have to be skipped by count; parsed as RTF they would open a group
  // and start a control word.
  const Placeheld placed = Placeholders("{\\x{\\pict\\pngblip\\bin4 {}\\\x01}}");
  ASSERT_EQ(placed.attachments.size(), 1u);
  EXPECT_EQ(Text(placed.attachments[0].data), "{}\\\x01");
  EXPECT_FALSE(placed.attachments[0].hexText);
}

TEST(RTFPictures, SearchEndsWithoutAnEnclosingBrace) {
  // A "\pict" in the first three bytes, or without a brace before it, ends the search; the
  // pictures found before stay.
  EXPECT_TRUE(PicturesOf("{\\pict 00}{\\x{\\pict 11}}").empty());
  // Position 18 scans back from offset 15 and meets the closing brace at 13. That does not end the
  // search, so position 28 is still tried and gives the second picture.
  std::vector<RTFPicture> pictures;
  const Bytes rtf = ToBytes("{\\x{\\pict 00}}ab \\pict {\\x{\\pict 11}}");
  ExtractRTFPictures(rtf, {5, 18, 28}, pictures);
  EXPECT_EQ(pictures.size(), 2u);
  // Position 4 scans back from offset 1 to the start without meeting a brace, so 14 is not tried.
  // The list keeps the two records of the call before, since the search appends.
  ExtractRTFPictures(ToBytes("ab \\pict {\\x{\\pict 11}}"), {4, 14}, pictures);
  EXPECT_EQ(pictures.size(), 2u);
}

TEST(RTFPictures, BrokenGroupsGiveNoPicture) {
  const std::string deep =
      std::string(kMaxRTFGroupDepth + 5, '{') + "\\pict 00" + std::string(kMaxRTFGroupDepth + 5, '}');
  const char* const broken[] = {
      "{\\x{\\pict\\pngblip 00",            // never closed
      "{\\x{\\pict\\bin99 00}}",            // "bin" count past the end
      "{\\x{\\pict\\bin99999999999999 }}",  // a count no RTF holds
  };
  for (const char* rtf : broken) EXPECT_TRUE(PicturesOf(rtf).empty()) << rtf;
  EXPECT_TRUE(PicturesOf(deep).empty());
}

TEST(RTFPictures, ManyPictWordsStayLinear) {
  // Thousands of "\pict" words in one group: the group is parsed once, not once per word.
  std::string rtf = "{\\x ";
  // The nearest brace before each of these words is the one at offset 0. Parsing the group anew
  // for each word would mean 20000 passes over about 120,000 bytes, 2.4 billion in all.
  for (int i = 0; i < 20000; ++i) rtf += "\\pict ";
  rtf += "}";
  EXPECT_TRUE(PicturesOf(rtf).empty());
}

TEST(RTFPictures, ParseGroup) {
  const Bytes rtf = ToBytes("{\\*\\shppict {\\pict\\pngblip\\bliptag-12 \r\nab\\}cd}\\bin2 xy{\\y}}");
  // Parsing starts just after the opening brace. `root` merely collects: the parsed group becomes
  // its child.
  uint32_t position = 1;
  RTFGroup root;
  ASSERT_TRUE(ParseRTFGroup(rtf, position, root));
  EXPECT_EQ(position, rtf.size());
  ASSERT_EQ(root.children.size(), 1u);
  const RTFGroup& group = root.children[0];
  EXPECT_EQ(group.groupStart, 0u);
  EXPECT_EQ(group.groupLength, rtf.size());
  ASSERT_EQ(group.controlWords.size(), 1u);
  EXPECT_TRUE(group.controlWords[0].starred);
  EXPECT_EQ(group.controlWords[0].name, "shppict");
  // The "bin" data is the group's last data; the word is not listed.
  EXPECT_TRUE(group.binary);
  EXPECT_EQ(Text(Bytes(rtf.begin() + group.dataStart, rtf.begin() + group.dataStart + group.dataLength)), "xy");
  ASSERT_EQ(group.children.size(), 2u);
  const RTFGroup& picture = group.children[0];
  ASSERT_EQ(picture.controlWords.size(), 3u);
  EXPECT_EQ(picture.controlWords[2].name, "bliptag-12");
  EXPECT_FALSE(picture.binary);
  // The text run starts after the CR LF, and the escaped brace stays in the data with its
  // backslash instead of closing the group.
  EXPECT_EQ(Text(Bytes(rtf.begin() + picture.dataStart, rtf.begin() + picture.dataStart + picture.dataLength)),
            "ab\\}cd");

  uint32_t unterminated = 1;
  RTFGroup none;
  EXPECT_FALSE(ParseRTFGroup(ToBytes("{\\pict ab"), unterminated, none));
  EXPECT_EQ(unterminated, 1u);
  EXPECT_TRUE(none.children.empty());
}

TEST(RTFPictures, Classify) {
  RTFPicture picture;
  EXPECT_FALSE(ClassifyRTFPictureGroup(nullptr, picture));
  RTFGroup empty;
  EXPECT_FALSE(ClassifyRTFPictureGroup(&empty, picture));
  RTFGroup other;
  other.controlWords.push_back({false, "x"});
  other.children.emplace_back();
  // A format word without "pict" does not make the child a picture group.
  other.children[0].controlWords.push_back({false, "pngblip"});
  EXPECT_FALSE(ClassifyRTFPictureGroup(&other, picture));
  // A later word overrides an earlier one.
  RTFGroup pict;
  pict.groupStart = 3;
  pict.groupLength = 9;
  for (const char* name : {"pict", "pngblip", "macpict", "bliptagAB"}) pict.controlWords.push_back({false, name});
  ASSERT_TRUE(ClassifyRTFPictureGroup(&pict, picture));
  EXPECT_EQ(picture.extension, "pict");
  // The tag is whatever follows "bliptag", so letters are kept as well as numbers.
  EXPECT_EQ(picture.tag, "AB");
  EXPECT_EQ(picture.groupStart, 3u);
  EXPECT_EQ(picture.kind, kRTFPictureAlone);
}

TEST(RTFPictures, DecodeHexData) {
  // Thirteen digits in mixed case give six bytes: the line break and the space do not split the
  // pairing, and the last "1" has no partner.
  EXPECT_EQ(DecodeRTFHexData(ToBytes("89504e\r\n470D0a 1")), (Bytes{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a}));
  EXPECT_TRUE(DecodeRTFHexData({}).empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
