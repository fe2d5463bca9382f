#include "engine/mime/OneOffEntryId.h"

#include <gtest/gtest.h>

#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kHeader = {0x00, 0x00, 0x00, 0x00, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                       0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x00, 0x80};

Bytes Concat(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

const Bytes kSMTP = {0x53, 0x00, 0x4D, 0x00, 0x54, 0x00, 0x50, 0x00, 0x00, 0x00};

TEST(OneOffEntryId, SingleLetterNameAndAddress) {
  const Bytes id = MakeOneOffEntryId(L"A", L"SMTP", L"b");
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id, Concat({kHeader, {0x41, 0x00, 0x00, 0x00}, kSMTP, {0x62, 0x00, 0x00, 0x00}}));
}

TEST(OneOffEntryId, WideCharactersAndSurrogatePairs) {
  const Bytes id = MakeOneOffEntryId(L"\u0416\u5C71\U0001F600", L"SMTP", L"x@y");
  EXPECT_EQ(id, Concat({kHeader,
                        {0x16, 0x04, 0x71, 0x5C, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00},
                        kSMTP,
                        {0x78, 0x00, 0x40, 0x00, 0x79, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(id.size(), 24u + 2 * (4 + 1) + 10 + 2 * (3 + 1));
}

TEST(OneOffEntryId, EmptyTextsStillEndInZeros) {
  EXPECT_EQ(MakeOneOffEntryId(L"", L"", L""), Concat({kHeader, {0, 0, 0, 0, 0, 0}}));
}

TEST(OneOffEntryId, FlatEntryListOfOne) {
  const Bytes entry = MakeOneOffEntryId(L"A", L"SMTP", L"b");
  const Bytes list = MakeFlatEntryList({entry});
  ASSERT_EQ(list.size(), 56u);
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
  EXPECT_EQ(Bytes(list.begin() + 56, list.begin() + 60), (Bytes{44, 0, 0, 0}));
  EXPECT_EQ(Bytes(list.begin() + 60, list.end()), b);
}

TEST(OneOffEntryId, EmptyFlatEntryList) { EXPECT_EQ(MakeFlatEntryList({}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0})); }

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
