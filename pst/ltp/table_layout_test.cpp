/*
 * Checks the TCINFO reader and writer against items that a small struct encodes with literal
 * offsets, so that a mistake shared by parse_tcinfo and build_tcinfo cannot hide itself. A test
 * starts from a valid default item, changes a few fields, and passes Bytes() to parse_tcinfo to
 * compare the layout or the exception. Malformed items are mostly gathered in one parameterized
 * suite that compares messages. The last tests need no item: they cover cell widths, the
 * arithmetic of rows in blocks and the bit order of the CEB.
 */
#include "pst/ltp/table_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// A TCINFO item written out byte by byte from the published layout.
struct Tcinfo {
  uint8_t type = 0x7C;
  uint8_t declared_columns = 0;  // 0: the number of columns given
  // Fits the two default columns: their 4-byte cells fill bytes 0 to 7, and one CEB byte brings
  // the row to 9. A test that adds or moves cells may have to change these too.
  std::vector<uint16_t> ends = {8, 8, 8, 9};
  uint32_t row_index = 0x20;
  uint32_t rows = 0;
  struct Column {
    uint32_t tag;
    uint16_t offset;
    uint8_t size;
    uint8_t bit;
  };
  std::vector<Column> columns = {{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}};

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(22 + 8 * columns.size());
    // Writes the low `width` bytes of the value, least significant first: 0x0E070003 becomes 03 00
    // 07 0E.
    auto put = [&](size_t at, size_t width, uint64_t value) {
      for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, 1, type);
    // Only one byte is written, so 300 columns with no declared count would read as 44.
    put(1, 1, declared_columns != 0 ? declared_columns : columns.size());
    for (size_t i = 0; i < 4; ++i) put(2 + 2 * i, 2, ends[i]);
    put(10, 4, row_index);
    put(14, 4, rows);
    for (size_t i = 0; i < columns.size(); ++i) {
      put(22 + 8 * i, 4, columns[i].tag);
      put(26 + 8 * i, 2, columns[i].offset);
      put(28 + 8 * i, 1, columns[i].size);
      put(29 + 8 * i, 1, columns[i].bit);
    }
    return bytes;
  }
};

TEST(TableLayoutTest, ReadsColumnsGroupEndsAndTheRowsOfAGoodItem) {
  Tcinfo info;
  info.rows = 0x40;
  // The new cell ends at 8 + 4 = 12, past the default 9-byte row, which is why the ends move as
  // well.
  info.columns.push_back({0x0E070003, 8, 4, 2});
  info.ends = {12, 12, 12, 13};
  const table_layout layout = parse_tcinfo(info.Bytes(), 0x12E);
  EXPECT_EQ(layout.columns.size(), 3u);
  EXPECT_EQ(layout.columns.at(0x0E07), (column_description{0x0E070003, 8, 4, 2}));
  EXPECT_EQ(layout.row_size(), 13);
  EXPECT_EQ(layout.ceb_offset(), 12);
  EXPECT_EQ(layout.ceb_size(), 1u);
  EXPECT_EQ(layout.row_index, 0x20u);
  EXPECT_EQ(layout.row_matrix, 0x40u);
}

TEST(TableLayoutTest, WritesTheItemItReadsWithColumnsInAscendingPropertyId) {
  Tcinfo info;
  // Descending on purpose. Only the order of the descriptions changes on the way through the
  // layout; each keeps its offset and bit.
  info.columns = {{0x67F30003, 4, 4, 1}, {0x67F20003, 0, 4, 0}};
  const table_layout layout = parse_tcinfo(info.Bytes(), 0x12E);
  Tcinfo sorted = info;
  sorted.columns = {{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}};
  EXPECT_EQ(build_tcinfo(layout), sorted.Bytes());
}

TEST(TableLayoutTest, ALaterDescriptionOfAnIdReplacesTheEarlierOne) {
  Tcinfo info;
  // Same id as the first default column, 0x67F2, with another type: three descriptions leave two
  // entries.
  info.columns.push_back({0x67F20102, 4, 4, 1});
  const table_layout layout = parse_tcinfo(info.Bytes(), 0x12E);
  EXPECT_EQ(layout.columns.size(), 2u);
  EXPECT_EQ(layout.columns.at(0x67F2).tag, 0x67F20102u);
}

TEST(TableLayoutTest, CountsOnlyTheDescriptionsTheItemHolds) {
  // cCols 10 in an item of 62 bytes: five whole descriptions.
  Tcinfo info;
  info.declared_columns = 10;
  info.ends = {20, 20, 20, 21};
  info.columns.clear();
  // The cells start at 0, 4, 8, 12 and 16, so the last ends at 20, the end of the first three
  // groups above.
  for (uint8_t i = 0; i < 5; ++i) info.columns.push_back({uint32_t{0x1000u + i} << 16 | 3, uint16_t(4 * i), 4, i});
  std::vector<uint8_t> bytes = info.Bytes();
  ASSERT_EQ(bytes.size(), 62u);
  EXPECT_EQ(parse_tcinfo(bytes, 1).columns.size(), 5u);
  // Five columns need only one CEB byte; the test of the CEB is made against five.
  bytes.push_back(0);
  // (63 - 22) / 8 is still 5: the extra byte is the start of a sixth description and is not
  // counted.
  EXPECT_EQ(parse_tcinfo(bytes, 1).columns.size(), 5u);
}

TEST(TableLayoutTest, ReadsMoreThan255DescriptionsOfItemSizeWhole) {
  // 300 descriptions in the item but cCols 255: the count is 255, not (300 modulo 256) = 44.
  Tcinfo info;
  info.columns.clear();
  for (uint32_t i = 0; i < 300; ++i)
    info.columns.push_back({(0x1000u + i) << 16 | 0x0B, uint16_t(i), 1, uint8_t(i % 256)});
  // The 300 one-byte cells end at 300 and the CEB takes 40 bytes, or 320 bits. That is room for
  // 255 columns and for the highest bit used, so nothing but the count is under test.
  info.ends = {0, 0, 300, 340};
  info.declared_columns = 255;
  EXPECT_EQ(parse_tcinfo(info.Bytes(), 1).columns.size(), 255u);
}

struct BadCase {
  std::string name;
  Tcinfo info;
  std::string what;
};

class TableLayoutBadTest : public ::testing::TestWithParam<BadCase> {};

// The WrongType case throws sig_mismatch, so this handler relies on that type deriving from
// database_corrupt.
TEST_P(TableLayoutBadTest, Throws) {
  const BadCase& c = GetParam();
  try {
    parse_tcinfo(c.info.Bytes(), 0x12E);
    FAIL() << "no exception";
  } catch (const pstcore::database_corrupt& e) {
    EXPECT_EQ(std::string(e.what()), c.what);
  }
}

// Takes a plain function pointer, to which the lambdas below convert because they capture nothing.
Tcinfo With(void (*change)(Tcinfo&)) {
  Tcinfo info;
  change(info);
  return info;
}

// The short cases near the end change the second default column, in a row of 9 bytes. Offset 6
// gives 6 + 4 = 10 and size 8 gives 4 + 8 = 12, both too far; bit 8 is the first one outside a
// one-byte CEB. Offset 0xFFFF would pass if the end were computed in 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableLayoutBadTest,
    ::testing::Values(
        BadCase{"GroupsOutOfOrder", With([](Tcinfo& t) {
                  t.ends = {8, 4, 8, 9};
                }),
                "Invalid size offsets in TCINFO"},
        BadCase{"OneByteEndAfterRowEnd", With([](Tcinfo& t) {
                  t.ends = {8, 8, 10, 9};
                }),
                "Invalid size offsets in TCINFO"},
        BadCase{"NoCebByteEvenWithoutColumns", With([](Tcinfo& t) {
                  t.columns.clear();
                  // All ends are in order, but 0 < 0 fails the strict comparison.
                  t.ends = {0, 0, 0, 0};
                }),
                "Invalid size offsets in TCINFO"},
        BadCase{"CebTooSmallForTheColumns", With([](Tcinfo& t) {
                  t.columns.clear();
                  // Nine columns against 8 bits. The count is tested before any single
                  // description, so sharing bit 0 does not matter here.
                  for (uint8_t i = 0; i < 9; ++i) t.columns.push_back({(0x1000u + i) << 16 | 0x0B, i, 1, 0});
                  t.ends = {0, 0, 9, 10};
                }),
                "Invalid size offsets in TCINFO"},
        BadCase{"CellPastTheRow", With([](Tcinfo& t) { t.columns[1].offset = 6; }), "invalid column description"},
        BadCase{"CellFarPastTheRow", With([](Tcinfo& t) { t.columns[1].offset = 0xFFFF; }),
                "invalid column description"},
        BadCase{"EightByteCellPastTheRow", With([](Tcinfo& t) { t.columns[1].size = 8; }),
                "invalid column description"},
        BadCase{"BitPastTheCeb", With([](Tcinfo& t) { t.columns[1].bit = 8; }), "invalid column description"},
        BadCase{"WrongType", With([](Tcinfo& t) { t.type = 0xBC; }), "heap_sig_tc expected"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(TableLayoutTest, AnItemShorterThanItsHeaderCannotMakeATable) {
  std::vector<uint8_t> bytes = Tcinfo{}.Bytes();
  // One byte less than the 22-byte header.
  bytes.resize(21);
  EXPECT_THROW(
      {
        try {
          parse_tcinfo(bytes, 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unable to construct table");
          // Rethrown so that EXPECT_THROW still sees the exception after the message has been
          // compared.
          throw;
        }
      },
      std::runtime_error);
}

TEST(TableLayoutTest, AWrongTypeReportsTheNodeAndTheByteFound) {
  Tcinfo info;
  info.type = 0xB5;
  try {
    parse_tcinfo(info.Bytes(), 0x12E);
    FAIL();
  } catch (const sig_mismatch& e) {
    EXPECT_EQ(e.get_offset(), 0u);
    EXPECT_EQ(e.get_id(), 0x12Eu);
    EXPECT_EQ(e.get_computed(), 0xB5u);
    // The stored value is the signature the reader expects, while the computed one is the byte
    // found in the item.
    EXPECT_EQ(e.get_stored(), 0x7Cu);
  }
}

TEST(TableLayoutTest, KeepsACellOfAnOddWidthForItsReadsToRefuse) {
  Tcinfo info;
  // The cell ends at 4 + 3 = 7, inside the row, and bit 2 is in the CEB, so only the width is
  // unusual.
  info.columns.push_back({0x0E070003, 4, 3, 2});
  EXPECT_EQ(parse_tcinfo(info.Bytes(), 1).columns.at(0x0E07).size, 3);
}

TEST(TableLayoutTest, CellWidthsByPropertyType) {
  const std::vector<std::pair<uint16_t, int>> cases = {
      {0x0002, 2}, {0x000B, 1}, {0x0003, 4}, {0x0004, 4}, {0x000A, 4}, {0x000D, 4}, {0x0005, 8}, {0x0006, 8},
      {0x0007, 8}, {0x0014, 8}, {0x0040, 8}, {0x001E, 4}, {0x001F, 4}, {0x0048, 4}, {0x0102, 4}, {0x1002, 4},
      {0x1007, 4}, {0x1014, 4}, {0x101E, 4}, {0x101F, 4}, {0x1040, 4}, {0x1048, 4}, {0x1102, 4}};
  for (const auto& [type, width] : cases) EXPECT_EQ(cell_width_for_type(type), width) << std::hex << type;
  // The sum is 0x1103, a neighbour of the accepted 0x1102.
  for (const uint16_t type : {0x0000, 0x0001, 0x0008, 0x1001, 0x1003 + 0x100, 0xFFFF}) {
    try {
      cell_width_for_type(type);
      // Unlike FAIL, this does not leave the test, so the remaining types are still tried.
      ADD_FAILURE() << std::hex << type;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid type");
    }
  }
}

TEST(TableLayoutTest, RowGeometryOfAMatrixInBlocks) {
  // 40-byte rows: 204 per Unicode or ANSI block, 1637 per OST-2013 block.
  EXPECT_EQ(rows_per_block(8176, 40), 204u);
  EXPECT_EQ(rows_per_block(8180, 40), 204u);
  EXPECT_EQ(rows_per_block(65512, 40), 1637u);
  EXPECT_EQ(rows_per_block(8176, 0), 0u);
  // The last block gives 80 / 40 = 2 rows and the full one before it 204.
  EXPECT_EQ(matrix_row_count(2, 80, 8176, 40), 206u);
  EXPECT_EQ(matrix_row_count(1, 8160, 8176, 40), 204u);
  // A full block counts with its unused tail: 204 rows take 8160 bytes, but the size is the whole
  // 8176. One row fewer leaves the block partly filled and counts 203 * 40 = 8120.
  EXPECT_EQ(matrix_data_size(204, 8176, 40), 8176u);
  EXPECT_EQ(matrix_data_size(205, 8176, 40), 8176u + 40u);
  EXPECT_EQ(matrix_data_size(203, 8176, 40), 8120u);
  EXPECT_EQ(matrix_data_size(0, 8176, 40), 0u);
}

TEST(TableLayoutTest, CebBitsCountFromTheMostSignificantBit) {
  std::vector<uint8_t> ceb(2);
  ceb_set(ceb.data(), 0, true);
  ceb_set(ceb.data(), 9, true);
  // Bit 9 is in byte 1, where 0x80 >> 1 gives 0x40.
  EXPECT_EQ(ceb, (std::vector<uint8_t>{0x80, 0x40}));
  EXPECT_TRUE(ceb_test(ceb.data(), 9));
  EXPECT_FALSE(ceb_test(ceb.data(), 8));
  ceb_set(ceb.data(), 0, false);
  EXPECT_EQ(ceb[0], 0);
}

}  // namespace
}  // namespace pstcore
