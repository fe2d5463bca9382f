// Sticky notes written into a PST file with this project's writer and converted to text: the body
// in either string type, the HTML body when there is no body, and nothing at all.
#include "engine/converters/PSTMessageToNoteConverter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/PSTItems.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// Writes notes, reads them back through PSTItems and converts the reopened copy, so that string
// types and encodings come from what was stored.
class NoteTest : public ::testing::Test {
 protected:
  std::string Convert(const boost::shared_ptr<pstcore::message>& written) {
    // Reopening comes first and Db() is asked afterwards, so the database passed on is the one
    // current after the reopening.
    const auto m = items_.Reopened(written);
    std::ostringstream out;
    EXPECT_EQ(PSTMessageToNoteConverter().Convert(m, items_.Db(), out, {}, {}), 0);
    return out.str();
  }

  static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

  converters_testing::PSTItems items_;
};

TEST_F(NoteTest, BodyWinsOverHTML) {
  auto m = items_.NewMessage(L"IPM.StickyNote");
  m->write_prop(kTagBody, std::wstring(L"Buy milk \x20AC\r\n"));
  m->write_prop(kTagHtml, Bytes("<p>ignored</p>"));
  EXPECT_EQ(Convert(m), "Buy milk \xE2\x82\xAC\r\n");
}

TEST_F(NoteTest, EightBitBodyIsReadInTheFilesCharacterSet) {
  items_.Db()->set_string_converter(ZentrelStringUtilities::GetTextEncoding(1252));
  auto m = items_.NewMessage(L"IPM.StickyNote");
  // The tag is written out to force the 8-bit string type: id 0x1000 in the upper half, type
  // 0x001E in the lower. Byte E9 is é in code page 1252 and must come out as C3 A9.
  m->write_prop(0x1000001E, std::string("Caf\xE9"));
  const auto reopened = items_.Reopened(m);
  // The converter is set once more after the reopening, just before it is used. The Convert helper
  // leaves no room for this step, so the test calls the converter itself.
  items_.Db()->set_string_converter(ZentrelStringUtilities::GetTextEncoding(1252));
  std::ostringstream out;
  PSTMessageToNoteConverter().Convert(reopened, items_.Db(), out, {}, {});
  EXPECT_EQ(out.str(), "Caf\xC3\xA9");
}

TEST_F(NoteTest, HTMLBodyGivesItsTextWhenThereIsNoBody) {
  auto m = items_.NewMessage(L"IPM.StickyNote");
  m->write_prop(kTagHtml, Bytes("<html><body><p>First</p><p>Second</p></body></html>"));
  const std::string text = Convert(m);
  EXPECT_NE(text.find("First"), std::string::npos);
  EXPECT_NE(text.find("Second"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
}

TEST_F(NoteTest, EmptyBodyOrNoTextWritesNothing) {
  auto empty = items_.NewMessage(L"IPM.StickyNote");
  // A body of zero length still exists, so it must win over the HTML.
  empty->get_property_bag().write_prop(kTagBody, {});
  empty->write_prop(kTagHtml, Bytes("<p>ignored</p>"));
  EXPECT_EQ(Convert(empty), "");
  EXPECT_EQ(Convert(items_.NewMessage(L"IPM.StickyNote")), "");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
