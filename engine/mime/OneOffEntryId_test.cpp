/*
 * Checks the exact byte layout of one-off entry ids and of the flat lists that hold them, then
 * checks that both can be read back. The first tests compare writer output with bytes put together
 * by hand, so a layout mistake shared by writer and reader can't hide. Round trips through
 * MakeFlatEntryList, ReadFlatEntryList and ReadOneOffEntryStrings follow. The last tests feed the
 * readers hand-built, cut or altered lists, where the rule is to return fewer entries or strings
 * and not to fail.
 */
#include "engine/mime/OneOffEntryId.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

using Bytes = std::vector<unsigned char>;

// The fixed 24 bytes that open an entry whatever its texts are; the three texts follow directly.
const Bytes kHeader = {0x00, 0x00, 0x00, 0x00, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                       0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x00, 0x80};

Bytes Concat(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// Two bytes a character, low byte first, and a two-byte zero at the end: 4 * 2 + 2 = 10 bytes.
const Bytes kSMTP = {0x53, 0x00, 0x4D, 0x00, 0x54, 0x00, 0x50, 0x00, 0x00, 0x00};

TEST(OneOffEntryId, SingleLetterNameAndAddress) {
  const Bytes id = MakeOneOffEntryId(L"A", L"SMTP", L"b");
  // 24 for the header + 4 for the name + 10 for the type + 4 for the address.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id, Concat({kHeader, {0x41, 0x00, 0x00, 0x00}, kSMTP, {0x62, 0x00, 0x00, 0x00}}));
}

TEST(OneOffEntryId, WideCharactersAndSurrogatePairs) {
  const Bytes id = MakeOneOffEntryId(L"\u0416\u5C71\U0001F600", L"SMTP", L"x@y");
  EXPECT_EQ(id, Concat({kHeader,
                        {0x16, 0x04, 0x71, 0x5C, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00},
                        kSMTP,
                        {0x78, 0x00, 0x40, 0x00, 0x79, 0x00, 0x00, 0x00}}));
  // Sizes count UTF-16 units, not characters: the last of the three name characters takes two
  // units, so the name has 4 units and its zero.
  EXPECT_EQ(id.size(), 24u + 2 * (4 + 1) + 10 + 2 * (3 + 1));
}

TEST(OneOffEntryId, EmptyTextsStillEndInZeros) {
  EXPECT_EQ(MakeOneOffEntryId(L"", L"", L""), Concat({kHeader, {0, 0, 0, 0, 0, 0}}));
}

TEST(OneOffEntryId, FlatEntryListOfOne) {
  const Bytes entry = MakeOneOffEntryId(L"A", L"SMTP", L"b");
  const Bytes list = MakeFlatEntryList({entry});
  // 8 bytes of list header + 4 of entry size + 42 of entry + 2 of padding. This is an ASSERT
  // because the slices below need all 56 bytes.
  ASSERT_EQ(list.size(), 56u);
  // The count, the bytes after the list header (56 - 8 = 48, padding included), then the entry's
  // own size, which leaves the padding out.
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 12), (Bytes{1, 0, 0, 0, 48, 0, 0, 0, 42, 0, 0, 0}));
  EXPECT_EQ(Bytes(list.begin() + 12, list.begin() + 54), entry);
  EXPECT_EQ(Bytes(list.begin() + 54, list.end()), (Bytes{0, 0}));
}

TEST(OneOffEntryId, FlatEntryListPadsEachEntry) {
  const Bytes a = MakeOneOffEntryId(L"A", L"SMTP", L"b");   // 42 bytes: 2 of padding
  const Bytes b = MakeOneOffEntryId(L"AB", L"SMTP", L"c");  // 44 bytes: none
  const Bytes list = MakeFlatEntryList({a, b});
  EXPECT_EQ(list.size(), 8u + 48 + 48);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 8), (Bytes{2, 0, 0, 0, 96, 0, 0, 0}));
  // The first entry takes 4 + 42 + 2 = 48 bytes after the 8 of the header, so the second size
  // field is at 56.
  EXPECT_EQ(Bytes(list.begin() + 56, list.begin() + 60), (Bytes{44, 0, 0, 0}));
  EXPECT_EQ(Bytes(list.begin() + 60, list.end()), b);
}

TEST(OneOffEntryId, EmptyFlatEntryList) { EXPECT_EQ(MakeFlatEntryList({}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0})); }

TEST(OneOffEntryId, ReadingGivesBackWhatWasWritten) {
  const Bytes first = MakeOneOffEntryId(L"Ann", L"SMTP", L"ann@example.com");
  const Bytes second = MakeOneOffEntryId(L"", L"SMTP", L"\U0001F600@example.com");
  const std::vector<Bytes> entries = ReadFlatEntryList(MakeFlatEntryList({first, second}));
  // The second entry has an empty name, which must come back as an empty string and not be
  // dropped, or the type would move into its place.
  ASSERT_EQ(entries, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(ReadOneOffEntryStrings(entries[0]), (std::vector<std::wstring>{L"Ann", L"SMTP", L"ann@example.com"}));
  EXPECT_EQ(ReadOneOffEntryStrings(entries[1]), (std::vector<std::wstring>{L"", L"SMTP", L"\U0001F600@example.com"}));
}

TEST(OneOffEntryId, EntriesStartOnMultiplesOfFour) {
  for (const size_t size : {50u, 51u, 52u}) {
    Bytes list = {2, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(size), 0, 0, 0};
    list.resize(12 + size, 0xAA);
    list.resize(64, 0);
    // The last entry ends the list at 70 bytes without padding and must still be read.
    list.insert(list.end(), {2, 0, 0, 0, 0x11, 0x22});
    // The total is known only now; at 70 - 8 = 62 it fits in the low byte.
    list[4] = static_cast<unsigned char>(list.size() - 8);
    const std::vector<Bytes> entries = ReadFlatEntryList(list);
    // 8 + 4 + 50 and 8 + 4 + 51 bytes are padded to 64, where 8 + 4 + 52 ends.
    ASSERT_EQ(entries.size(), 2u) << size;
    EXPECT_EQ(entries[1], (Bytes{0x11, 0x22})) << size;
  }
}

TEST(OneOffEntryId, ReadingStaysInsideTheValue) {
  struct Case {
    Bytes list;
    size_t entries;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, 0, 0, 0, 8, 0, 0}, 0},
      // A total beyond the value, an entry size beyond it, a size field cut short.
      {{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 7, 7}, 1},
      {{1, 0, 0, 0, 12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 7}, 0},
      {{1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 1},
      // Entries past the header's total are not read.
      {{2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadFlatEntryList(c.list).size(), c.entries) << ::testing::PrintToString(c.list);
  EXPECT_TRUE(ReadOneOffEntryStrings(Bytes(23, 0)).empty());
  // An odd last byte and text after the last zero are no string.
  Bytes id(24, 0);
  // Only "A" has its two-byte zero; "B" is followed by a lone byte, so it never ends and is left
  // out.
  id.insert(id.end(), {'A', 0, 0, 0, 'B', 0, 'C'});
  EXPECT_EQ(ReadOneOffEntryStrings(id), (std::vector<std::wstring>{L"A"}));
}

// Every byte of a list of two entries set to each of a few values: the readers stay inside the
// value and throw nothing.
TEST(OneOffEntryId, CorruptionAtEveryByte) {
  const Bytes good = MakeFlatEntryList(
      {MakeOneOffEntryId(L"Ann", L"SMTP", L"ann@example.com"), MakeOneOffEntryId(L"Bo", L"EX", L"/o=x/cn=bo")});
  for (size_t at = 0; at < good.size(); ++at) {
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[at] = value;
      for (const Bytes& entry : ReadFlatEntryList(bad)) ReadOneOffEntryStrings(entry);
      // Cuts off the altered byte too, leaving an intact list that stops after `at` bytes, from
      // empty to one byte short.
      bad.resize(at);
      for (const Bytes& entry : ReadFlatEntryList(bad)) ReadOneOffEntryStrings(entry);
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
