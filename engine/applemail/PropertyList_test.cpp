// The check of binary property lists, which keeps lists that libplist would follow deeper than the
// stack allows, or copy without end, away from it: nesting, shared and looping objects, damaged
// tables.
#include "engine/applemail/PropertyList.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/applemail/property_list_format.h"
#include "engine/applemail/testing/AppleMailFixtures.h"

namespace ZentrelMIMEEngineCommon::applemail {
namespace {

using namespace testing;

// A binary list of arrays written byte for byte: `items[i]` are the objects array i refers to
// (one-byte references and offsets, so at most 255 objects).
std::string ArraysPlist(const std::vector<std::vector<uint8_t>>& items) {
  std::string bytes = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& refs : items) {
    offsets.push_back(bytes.size());
    bytes += static_cast<char>(0xA0 | refs.size());
    for (const uint8_t ref : refs) bytes += static_cast<char>(ref);
  }
  const size_t table = bytes.size();
  for (const size_t offset : offsets) bytes += static_cast<char>(offset);
  bytes += std::string(6, '\0');
  bytes += '\x01';
  bytes += '\x01';
  auto bigEndian = [&bytes](uint64_t value) {
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  bigEndian(items.size());
  bigEndian(0);
  bigEndian(table);
  return bytes;
}

TEST(PropertyListDepthTest, NestingSharingLoopsAndDamage) {
  // Object i holds object i + 1 twice: 2^levels paths lead to the last one. libplist copies an
  // object at each path; the check walks each object once.
  auto sharedArrays = [](uint8_t levels) {
    std::vector<std::vector<uint8_t>> shared;
    for (uint8_t i = 0; i < levels; ++i) shared.push_back({static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
    shared.push_back({});
    return ArraysPlist(shared);
  };
  const std::string sharedList = sharedArrays(60);
  std::string damaged = sharedList;
  damaged[damaged.size() - 18] = '\x10';  // more objects than the offset table holds
  std::string outOfRange = ArraysPlist({{0x40}});

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<int> depth;
  } cases[] = {
      {"Empty array", ArraysPlist({{}}), 1},
      {"Array of an empty array", ArraysPlist({{1}, {}}), 2},
      {"Shared objects", sharedArrays(10), 11},
      {"Shared objects making 2^61 values", sharedList, std::nullopt},
      {"Array holding itself", ArraysPlist({{0}}), std::nullopt},
      {"Loop of two", ArraysPlist({{1}, {0}}), std::nullopt},
      {"Reference past the objects", outOfRange, std::nullopt},
      {"Damaged trailer", damaged, std::nullopt},
      {"Cut short", sharedList.substr(0, 20), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.depth, BinaryPropertyListDepth(c.bytes.data(), c.bytes.size(), kMaxPropertyListDepth)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    const PlistHandle parsed = ParsePropertyList(c.bytes.data(), c.bytes.size());
    if (!c.depth) {
      EXPECT_FALSE(parsed) << c.name;
    }
    if (parsed) {
      EXPECT_EQ(*c.depth, PropertyListDepth(parsed.get())) << c.name;
    }
  }
}

// Each type of container nests: arrays, sets (which libplist reads as arrays) and dictionaries are
// each measured up to the limit and refused past it, also two hundred thousand levels deep, which
// libplist would follow until the stack ran out.
TEST(PropertyListDepthTest, EveryContainerTypeIsCheckedToTheLimit) {
  const struct {
    const char* name;
    uint8_t type;
  } containers[] = {{"arrays", bplist::kTypeArray}, {"sets", bplist::kTypeSet}, {"dictionaries", bplist::kTypeDict}};
  const struct {
    uint32_t levels;
    std::optional<int> depth;
  } cases[] = {{1, 1},
               {kMaxPropertyListDepth, kMaxPropertyListDepth},
               {kMaxPropertyListDepth + 1, std::nullopt},
               {200000, std::nullopt}};
  for (const auto& container : containers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.levels << " levels of " << container.name);
      const std::string bytes = NestedBinaryPlist(c.levels, container.type);
      // Before libplist reads it: a list that the check let through by mistake would end the process.
      ASSERT_EQ(c.depth, BinaryPropertyListDepth(bytes.data(), bytes.size(), kMaxPropertyListDepth));
      const PlistHandle parsed = ParsePropertyList(bytes.data(), bytes.size());
      ASSERT_EQ(c.depth.has_value(), static_cast<bool>(parsed));
      if (parsed) {
        EXPECT_EQ(*c.depth, PropertyListDepth(parsed.get()));
      }
    }
  }
}

TEST(PropertyListDepthTest, ListsLibplistWritesMeasureAsItReadsThem) {
  const PlistValue accounts = PlistValue::Dict(
      {{"MailAccounts", PlistValue::Array({PlistValue::Dict({{"AccountType", "IMAPAccount"}, {"Port", 993}}),
                                           PlistValue::Dict({{"Nested", PlistValue::Array({"a", true})}})})}});
  const std::string bytes = accounts.Encode(true);
  const PlistHandle parsed = ParsePropertyList(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(5, PropertyListDepth(parsed.get()));
  EXPECT_EQ(5, BinaryPropertyListDepth(bytes.data(), bytes.size(), kMaxPropertyListDepth));
}

// libplist's XML reader nests as deep as the text (three million levels end the process): the
// text's nesting is checked before it, the way a Mac would write such a list counting as usual.
TEST(PropertyListDepthTest, XmlListsNestedAsDeepAsTheirText) {
  auto nested = [](int levels, const std::string& inner, const std::string& open = "<array>",
                   const std::string& close = "</array>") {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i) xml += open;
    xml += inner;
    for (int i = 0; i < levels; ++i) xml += close;
    return xml + "</plist>\n";
  };
  const std::string dict = "<dict><key>k</key>";
  struct Case {
    const char* name;
    std::string xml;
    int depth;  // 0: refused
  } cases[] = {
      {"Limit", nested(kMaxPropertyListDepth, ""), kMaxPropertyListDepth},
      {"Limit with a value", nested(kMaxPropertyListDepth - 1, "<string>a</string><true/>"), kMaxPropertyListDepth},
      {"One past the limit", nested(kMaxPropertyListDepth + 1, ""), 0},
      {"Markup that opens nothing", nested(3, "<!-- <array> --><string><![CDATA[<array>]]></string>"), 4},
      {"Hundred thousand levels", nested(100000, ""), 0},
      {"Dictionaries to the limit", nested(kMaxPropertyListDepth - 1, "<dict/>", dict, "</dict>"),
       kMaxPropertyListDepth},
      {"Dictionaries one past the limit", nested(kMaxPropertyListDepth, "<dict/>", dict, "</dict>"), 0},
  };
  for (const Case& c : cases) {
    const PlistHandle parsed = ParsePropertyList(c.xml.data(), c.xml.size());
    EXPECT_EQ(c.depth != 0, static_cast<bool>(parsed)) << c.name;
    if (parsed) {
      EXPECT_EQ(c.depth, PropertyListDepth(parsed.get())) << c.name;
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon::applemail
