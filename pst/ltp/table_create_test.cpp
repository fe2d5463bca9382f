// New table contexts: the layout of a table over a list of columns, and an empty table made on
// a node that has none, read back after a commit and a fresh open of the file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ltp/table_layout.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/exceptions.h"

namespace pst_testing {
namespace {

using pstcore::column_description;
using pstcore::prop_tag;

// The high 16 bits of a tag are the property id and the low 16 the type: 0x0E060040 is property
// 0x0E06 of type 0x0040. The layout's column map is keyed by the id alone, so the tests look up
// 0x0E06 and not the whole tag.
constexpr prop_tag kRowId = 0x67F20003;
constexpr prop_tag kRowVer = 0x67F30003;
constexpr prop_tag kTime = 0x0E060040;    // 8 bytes
constexpr prop_tag kLong = 0x0E080003;    // 4 bytes
constexpr prop_tag kShort = 0x36020002;   // 2 bytes
constexpr prop_tag kBool = 0x360A000B;    // 1 byte
constexpr prop_tag kString = 0x3001001F;  // a 4-byte HNID
constexpr prop_tag kBinary = 0x0FFF0102;  // a 4-byte HNID

TEST(NewTableLayout, RowIdAndVersionLeadThenCellsByWidthAndOneBitPerColumn) {
  // Given out of order, without the two row cells.
  const pstcore::table_layout layout = pstcore::new_table_layout({kBool, kString, kShort, kTime, kLong});
  ASSERT_EQ(layout.columns.size(), 7u);
  // The fields are tag, offset in the row, cell width and existence bit.
  EXPECT_EQ(layout.columns.at(0x67F2), (column_description{kRowId, 0, 4, 0}));
  EXPECT_EQ(layout.columns.at(0x67F3), (column_description{kRowVer, 4, 4, 1}));
  // The 8-byte cell comes first after the two row cells, at 4 + 4 = 8, and ends at 16. The 4-byte
  // cells follow in the order given, so kString stands at 16 before kLong at 20 although its
  // property id is higher.
  EXPECT_EQ(layout.columns.at(0x0E06), (column_description{kTime, 8, 8, 2}));
  EXPECT_EQ(layout.columns.at(0x3001), (column_description{kString, 16, 4, 3}));
  EXPECT_EQ(layout.columns.at(0x0E08), (column_description{kLong, 20, 4, 4}));
  EXPECT_EQ(layout.columns.at(0x3602), (column_description{kShort, 24, 2, 5}));
  EXPECT_EQ(layout.columns.at(0x360A), (column_description{kBool, 26, 1, 6}));
  // The 4- and 8-byte cells end at 20 + 4 = 24, the 2-byte cell at 26 and the 1-byte cell at 27.
  // Seven existence bits fit in one more byte, which makes the row 28 bytes wide.
  EXPECT_EQ(layout.group_ends, (std::array<uint16_t, 4>{24, 26, 27, 28}));
  // A layout is computed from the tags alone, before a heap item for the index or the rows exists,
  // so both ids are 0.
  EXPECT_EQ(layout.row_index, 0u);
  EXPECT_EQ(layout.row_matrix, 0u);

  // Groups without cells end where the group before them ends; nine columns take two CEB bytes.
  std::vector<prop_tag> nine = {kRowId, kRowVer};
  // Adds ids 0x1000 to 0x1006. Nine 4-byte cells end at 36, and nine bits need two bytes, hence
  // 38.
  for (prop_tag id = 0x1000; nine.size() < 9; ++id) nine.push_back(id << 16 | 0x0003);
  const pstcore::table_layout wide = pstcore::new_table_layout(nine);
  EXPECT_EQ(wide.group_ends, (std::array<uint16_t, 4>{36, 36, 36, 38}));
  EXPECT_EQ(pstcore::new_table_layout({}).group_ends, (std::array<uint16_t, 4>{8, 8, 8, 9}));
}

TEST(NewTableLayout, RefusesWhatATableCannotHold) {
  // Both tags carry id 0x0E08; a differing type does not make them separate columns.
  EXPECT_THROW(pstcore::new_table_layout({kLong, 0x0E080102}), pstcore::duplicate_key<unsigned int>);
  // Naming a row cell once is accepted, as the nine columns above do, but not twice.
  EXPECT_THROW(pstcore::new_table_layout({kRowId, kRowId}), pstcore::duplicate_key<unsigned int>);
  // This collides with the row id column that every layout receives, even when the caller leaves
  // it out.
  EXPECT_THROW(pstcore::new_table_layout({0x67F20102}), pstcore::duplicate_key<unsigned int>);
  EXPECT_THROW(pstcore::new_table_layout({0x00010000}), std::invalid_argument);  // PT_UNSPECIFIED
  std::vector<prop_tag> columns;
  for (prop_tag id = 0x1000; columns.size() < 253; ++id) columns.push_back(id << 16 | 0x0003);
  EXPECT_NO_THROW(pstcore::new_table_layout(columns));  // with the two row cells, 255 in all
  // Id 0x2000 lies outside 0x1000 to 0x10FC used above, so the refusal comes from the count of
  // 256, which the one-byte cCols cannot hold, and not from a duplicate.
  columns.push_back(0x2000000B);
  EXPECT_THROW(pstcore::new_table_layout(columns), std::length_error);
}

template <class T>
class CreateTableTest : public LtpTest<T> {};
TYPED_TEST_SUITE(CreateTableTest, WritableVariants);

TYPED_TEST(CreateTableTest, ANodeWithoutDataGetsAnEmptyTableThatTakesRowsAfterACommit) {
  const pstcore::node n = this->NewNode();
  auto table = pstcore::create_table(n, {kLong, kBool, kString});
  EXPECT_EQ(table->size(), 0u);
  // The list is in ascending property id, not in the order given or in cell order.
  EXPECT_EQ(table->get_prop_list(), (std::vector<prop_tag>{0x0E080003, kString, kBool, kRowId, kRowVer}));
  table->save();

  table = pstcore::open_table(this->SaveAndReopen(table->get_node()));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(table->add_row(0x8022), 0u);
  // The cells gather in the held row, and save() puts that row into the matrix before the node is
  // read again.
  table->set_cell_value(0, kLong, 7);
  table->set_cell_value(0, kBool, 1);
  table->write_cell(0, kString, {'A', 0});
  table->save();

  table = pstcore::open_table(this->SaveAndReopen(table->get_node()));
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->lookup_row(0x8022), 0u);
  EXPECT_EQ(table->get_cell_value(0, kLong), 7u);
  EXPECT_EQ(table->get_cell_value(0, kBool), 1u);
  EXPECT_EQ(table->read_cell(0, kString), (std::vector<uint8_t>{'A', 0}));
}

TYPED_TEST(CreateTableTest, ANodeThatHoldsATableKeepsItAsItIs) {
  auto first = pstcore::create_table(this->NewNode(), {kLong});
  first->add_row(0x44);
  first->set_cell_value(0, kLong, 9);
  first->save();
  const pstcore::node stored = this->SaveAndReopen(first->get_node());
  const std::vector<uint8_t> before = this->Data(stored);

  // Neither tag is a column of the stored table, so any use of this list would show in the
  // property list below.
  auto again = pstcore::create_table(stored, {kTime, kBinary});
  EXPECT_EQ(again->get_prop_list(), (std::vector<prop_tag>{kLong, kRowId, kRowVer}));
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->get_cell_value(0, kLong), 9u);
  // get_node() flushes first, so the comparison also covers changes the table might still hold in
  // memory.
  EXPECT_EQ(this->Data(again->get_node()), before);
}

TYPED_TEST(CreateTableTest, ANodeOfAnotherKindOrBadColumnsAreRefusedUnchanged) {
  pstcore::property_bag bag(this->NewNode());
  bag.write_inline_prop(kLong, 5);
  const pstcore::node context = this->SaveAndReopen(bag.get_node());
  const std::vector<uint8_t> before = this->Data(context);
  EXPECT_THROW(pstcore::create_table(context, {kLong}), pstcore::sig_mismatch);
  EXPECT_EQ(this->Data(context), before);

  const pstcore::node fresh = this->NewNode();
  EXPECT_THROW(pstcore::create_table(fresh, {kLong, kLong}), pstcore::duplicate_key<unsigned int>);
  EXPECT_THROW(pstcore::create_table(fresh, {0x00010000}), std::invalid_argument);
  // The columns are checked before the node is touched, so it still has no data after both
  // refusals.
  EXPECT_EQ(fresh->size(), 0u);
}

}  // namespace
}  // namespace pst_testing
