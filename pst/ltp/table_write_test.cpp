// Changing table contexts: rows and columns added, cells set, written and deleted, rows deleted,
// the row matrix moved from the heap to a subnode, and everything read back after a commit and
// a fresh open of the file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ltp/table.h"
#include "pst/ltp/testing/TableFixture.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {
namespace {

using pstcore::key_not_found;
using pstcore::table_impl;

// A fixed node id, so that the helpers can find the same table again after a fresh open of the
// file.
constexpr uint32_t kTableNid = 0x12E;

// The fields are tag, offset in the row, width in bytes and bit in the row's cell existence bitmap
// (CEB). The row id takes bytes 0 to 3 with bit 0, and the row version bytes 4 to 7 with bit 1.
const HandColumn kRowId{0x67F20003, 0, 4, 0};
const HandColumn kRowVer{0x67F30003, 4, 4, 1};
// The low 16 bits of a tag give the type and with it the cell width: 4 bytes for 0003, 2 for 0002,
// 1 for 000B and 8 for 0040. Types 0102 and 001E vary in length, so their cells hold a 4-byte id
// of a value kept elsewhere.
constexpr uint32_t kLong = 0x0E080003;
constexpr uint32_t kShort = 0x36020002;
constexpr uint32_t kBool = 0x0E69000B;
constexpr uint32_t kTime = 0x0E060040;
constexpr uint32_t kBinary = 0x0FFF0102;
constexpr uint32_t kString8 = 0x0037001E;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Emits two bytes for each wchar_t, low byte first, so U+0416 becomes 16 04. Nothing above 16 bits
// is kept, so the text must stay within characters of one UTF-16 unit.
std::vector<uint8_t> Utf16(const std::wstring& text) {
  std::vector<uint8_t> bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// The variants written: ANSI and Unicode.
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;

// A test builds a file with a hand-laid table through Open, changes the table, and calls
// SaveAndReopen to check what reached the file. Layout and MatrixBlockIds look beneath the table's
// own interface, to show where the rows are stored. The base depends on T, so inherited members
// need the this-> prefix.
template <class T>
class TableWriteTest : public VariantTest<T> {
 protected:
  // The bytes of row matrix data in a full block. Rows don't cross blocks, so a block can end in a
  // few unused bytes that still count towards the node's size.
  static constexpr size_t kBlock = pstcore::disk::variant<T>::max_data_block_payload;

  // A table of the two row columns only and no rows, as the stores create them.
  static HandTable Empty() {
    HandTable t;
    t.columns = {kRowId, kRowVer};
    // The ends of the 4- and 8-byte cells, the 2-byte cells, the 1-byte cells and the CEB, in that
    // order. With two 4-byte cells and nothing narrower, the first three are 8, and one CEB byte
    // makes the row 9 bytes.
    t.ends = {8, 8, 8, 9};
    return t;
  }

  // Writes the file first and opens it afterwards, so the table under test is parsed from stored
  // bytes. This overload hides the base's Open, hence the qualified call below.
  boost::shared_ptr<table_impl> Open(const HandTable& t) {
    TableFileBuilder builder(this->fixture_);
    builder.AddTable(kTableNid, t);
    builder.Finish();
    db_ = this->VariantTest<T>::Open();
    return pstcore::open_table(db_->lookup_node(kTableNid));
  }

  // Saves the table, commits, and opens it again from a fresh open of the file.
  boost::shared_ptr<table_impl> SaveAndReopen(const boost::shared_ptr<table_impl>& table) {
    // The order matters: save puts the table's changes into its node, and the commit then writes
    // the node to the file. The fixture lets go of the old database before opening the file anew,
    // so later reads go through a new database object. Callers must replace their table with the
    // result, as the old one belongs to the earlier database.
    table->save();
    db_->commit(true);
    db_.reset();
    db_ = OpenAs<T>(this->folder_.File("file.pst"));
    return pstcore::open_table(db_->lookup_node(kTableNid));
  }

  // The table's layout as its TCINFO item now holds it.
  static pstcore::table_layout Layout(const boost::shared_ptr<table_impl>& table) {
    // Parses the heap's root item afresh on each call instead of asking the table for its layout.
    // Calling get_node also makes the table put its pending changes into the node, so a call in
    // the middle of a test has that side effect.
    const auto heap = pstcore::make_heap(table->get_node());
    return pstcore::parse_tcinfo(heap->read_item(heap->get_root_id()), table->get_node()->get_id());
  }

  // The ids of the data blocks of a row matrix kept in a subnode, as the file holds them.
  static std::vector<pstcore::block_id> MatrixBlockIds(const boost::shared_ptr<table_impl>& table) {
    // REQUIRES: the matrix is in a subnode; one still in a heap item has no subnode to look up.
    const pstcore::node rows = table->get_node()->lookup_subnode(Layout(table).row_matrix);
    const auto extended = boost::dynamic_pointer_cast<pstcore::extended_block>(rows->data_block_slot());
    // A matrix that fits one block has no extended block above it, so the cast gives null and the
    // node's data id is itself the only block id.
    if (!extended) return {rows->get_data_id()};
    return extended->get_child_ids();
  }

  // A table of 40-byte rows (204 to a block): the two row cells, a PT_LONG and a PT_BINARY.
  boost::shared_ptr<table_impl> FortyByteRows() {
    // Six longs fill bytes 8 to 31 with CEB bits 2 to 7, after the two row columns.
    HandTable t = this->Empty();
    for (uint8_t i = 0; i < 6; ++i)
      t.columns.push_back({uint32_t(0x10000003 + (i << 16)), uint16_t(8 + 4 * i), 4, uint8_t(2 + i)});
    t.columns.push_back({kBinary, 32, 4, 8});
    // The last cell ends at 36; the group end of 38 leaves two unused bytes. Nine columns need two
    // CEB bytes, which brings the row to exactly 40.
    t.ends = {38, 38, 38, 40};
    auto table = Open(t);
    // A gtest ASSERT can't be used in a function that returns a value, so a wrong row size is
    // reported here but doesn't stop the test.
    EXPECT_EQ(Layout(table).row_size(), 40);
    return table;
  }

  // The current database. Open and SaveAndReopen replace it, and tests use it directly to commit
  // or to attach a character set.
  boost::shared_ptr<pstcore::database_impl<T>> db_;
};
TYPED_TEST_SUITE(TableWriteTest, WritableVariants);

TYPED_TEST(TableWriteTest, AppendedRowsReadBackAcrossTheMoveToASubnodeAndSeveralBlocks) {
  constexpr uint32_t kFirst = 0x10000003;
  auto table = this->FortyByteRows();
  // 89 rows fit the heap item; 700 fill three blocks and start a fourth. Saves in between make
  // the later appends change blocks that were already placed.
  for (uint32_t r = 0; r < 700; ++r) {
    // add_row returns the index of the new row, which is the old row count, so the result must
    // equal the loop counter.
    EXPECT_EQ(table->add_row(0x2000 + r * 0x20), r);
    table->set_cell_value(r, kFirst, r * 3);
    table->write_cell(r, kBinary, Bytes("row " + std::to_string(r)));
    // Saves at rows 0, 150, 300, 450 and 600. The first happens with the matrix still in the heap,
    // the others after it has moved to the subnode.
    if (r % 150 == 0) table->save();
  }
  EXPECT_EQ(table->size(), 700u);

  table = this->SaveAndReopen(table);
  EXPECT_TRUE(pstcore::is_subnode_id(this->Layout(table).row_matrix));
  // 700 rows at 204 to a block are three full blocks (612 rows) and 88 rows in a fourth.
  EXPECT_EQ(this->MatrixBlockIds(table).size(), 4u);
  ASSERT_EQ(table->size(), 700u);
  for (uint32_t r = 0; r < 700; ++r) {
    ASSERT_EQ(table->get_row_id(r), 0x2000 + r * 0x20) << r;
    ASSERT_EQ(table->lookup_row(0x2000 + r * 0x20), r);
    // The test sets no row version; add_row itself stores the 0 and marks the cell as present.
    ASSERT_EQ(table->get_cell_value(r, kRowVer.tag), 0u);
    ASSERT_EQ(table->get_cell_value(r, kFirst), r * 3);
    ASSERT_EQ(table->read_cell(r, kBinary), Bytes("row " + std::to_string(r)));
    // A column that was not written in a row must read as absent, which is different from a stored
    // 0.
    ASSERT_FALSE(table->prop_exists(r, 0x10010003));
  }
}

TYPED_TEST(TableWriteTest, ATableOfTheNodeTreeHasNoParentToSaveInto) {
  auto table = this->Open(this->Empty());
  // Leaves an unsaved change in the table, so the save after the exception has something to prove.
  table->add_row(0x20);
  EXPECT_THROW(table->save_into_parent(), std::logic_error);
  // Nothing was recorded: the ordinary save still works.
  table = this->SaveAndReopen(table);
  EXPECT_EQ(table->size(), 1u);
}

// A table puts its changes into its node before anything can see the node: when it hands the
// node out, when a value subnode's save saves the node with it, and when the table goes while
// someone else still holds the node.
TYPED_TEST(TableWriteTest, ChangesAreInTheNodeWhereverTheNodeIsSavedFrom) {
  auto table = this->Open(this->Empty());
  table->add_column(kBinary);
  table->add_row(0x24);
  table->write_cell(0, kBinary, Bytes("small"));
  // Saves the value's subnode, and with it the table's node: the small cell goes too.
  table->add_row(0x44);
  // 3580 bytes is the smallest value that goes to a subnode; one byte less would stay in the heap
  // and the subnode path would not run.
  table->write_cell(1, kBinary, Bytes(std::string(3580, 'H')));
  // Taken before the third row is added, so that row reaches the file only if the table still
  // writes to a node it has already handed out.
  const pstcore::node held = table->get_node();
  table->add_row(0x64);
  table->write_cell(2, kBinary, Bytes("late"));
  // Drops the last reference to the table without a save. Its pending changes must land in the
  // held node now, because the next line saves only that node.
  table.reset();
  held->save();
  this->db_->commit(true);
  this->db_.reset();
  this->db_ = OpenAs<TypeParam>(this->folder_.File("file.pst"));
  table = pstcore::open_table(this->db_->lookup_node(kTableNid));
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ(table->read_cell(0, kBinary), Bytes("small"));
  EXPECT_EQ(table->read_cell(1, kBinary), Bytes(std::string(3580, 'H')));
  EXPECT_EQ(table->read_cell(2, kBinary), Bytes("late"));
}

TYPED_TEST(TableWriteTest, AnAppendChangesOnlyTheLastBlockOfTheMatrix) {
  auto table = this->FortyByteRows();
  // 500 rows fill two blocks (408 rows) and put 92 rows in a third, which leaves room for the
  // append below.
  for (uint32_t r = 0; r < 500; ++r) table->add_row(0x2000 + r * 0x20);
  table = this->SaveAndReopen(table);
  const std::vector<pstcore::block_id> before = this->MatrixBlockIds(table);
  ASSERT_EQ(before.size(), 3u);

  table->add_row(0x2000 + 500 * 0x20);
  table = this->SaveAndReopen(table);
  std::vector<pstcore::block_id> after = this->MatrixBlockIds(table);
  ASSERT_EQ(after.size(), 3u);
  // A block whose data changes is written under a new id, so an equal id shows that the block was
  // not rewritten.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_NE(after[2], before[2]);

  // Filling the last block and starting another leaves the full blocks alone.
  for (uint32_t r = 501; r < 613; ++r) table->add_row(0x2000 + r * 0x20);
  table = this->SaveAndReopen(table);
  after = this->MatrixBlockIds(table);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(table->get_row_id(612), 0x2000u + 612 * 0x20);
}

TYPED_TEST(TableWriteTest, CellWritesOnEarlyRowsAfterManyAppendsChangeOnlyThoseRows) {
  constexpr uint32_t kFirst = 0x10000003;
  constexpr uint32_t kSecond = 0x10010003;
  auto table = this->FortyByteRows();
  for (uint32_t r = 0; r < 650; ++r) {
    table->add_row(0x2000 + r * 0x20);
    table->set_cell_value(r, kFirst, r);
  }
  table = this->SaveAndReopen(table);
  const std::vector<pstcore::block_id> before = this->MatrixBlockIds(table);

  // Row 0 (first block) and row 300 (second block), with their neighbours and the last row.
  for (const uint32_t r : {0u, 300u}) {
    // Each row gets a new cell, an overwritten cell and a variable-length value written twice, so
    // a rewrite that kept the first value would show up as 'a' bytes.
    table->set_cell_value(r, kSecond, 1000 + r);
    table->set_cell_value(r, kFirst, 2000 + r);
    table->write_cell(r, kBinary, Bytes(std::string(50, 'a')));
    table->write_cell(r, kBinary, Bytes(std::string(60, 'b')));
  }
  // Row 300 loses the cell it was just given, while row 0 keeps its own; the check below expects
  // the cell only where r is 0.
  table->delete_cell(300, kFirst);
  table = this->SaveAndReopen(table);
  const std::vector<pstcore::block_id> after = this->MatrixBlockIds(table);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  // 650 rows need four blocks. Rows 0 and 300 lie in the first two, so the last two must keep
  // their ids.
  for (size_t b = 2; b < after.size(); ++b) EXPECT_EQ(after[b], before[b]) << b;

  ASSERT_EQ(table->size(), 650u);
  for (uint32_t r = 0; r < 650; ++r) {
    ASSERT_EQ(table->get_row_id(r), 0x2000 + r * 0x20) << r;
    if (r == 0 || r == 300) {
      EXPECT_EQ(table->get_cell_value(r, kSecond), 1000 + r);
      EXPECT_EQ(table->read_cell(r, kBinary), Bytes(std::string(60, 'b')));
      EXPECT_EQ(table->prop_exists(r, kFirst), r == 0);
    } else {
      ASSERT_EQ(table->get_cell_value(r, kFirst), r) << r;
      ASSERT_FALSE(table->prop_exists(r, kSecond)) << r;
      ASSERT_FALSE(table->prop_exists(r, kBinary)) << r;
    }
  }
  EXPECT_EQ(table->get_cell_value(0, kFirst), 2000u);
}

// Cells written to one row, then to another and back, read as written before the table is
// saved, and reach the file whatever comes between: rows kept in the heap item and in a subnode,
// a column added and a row deleted while a row holds unsaved cells.
TYPED_TEST(TableWriteTest, CellsWrittenRowAfterRowReadBackBeforeAndAfterTheSave) {
  constexpr uint32_t kFirst = 0x10000003;
  constexpr uint32_t kSecond = 0x10010003;
  auto table = this->FortyByteRows();
  std::vector<uint32_t> ids;
  // Writes to rows `a` and `b` in turn; the first value goes to the other row in between.
  auto write_two_rows = [&](uint64_t a, uint64_t b, uint32_t base) {
    table->set_cell_value(a, kFirst, base + 1);
    table->write_cell(a, kBinary, Bytes("row a " + std::to_string(base)));
    EXPECT_EQ(table->get_cell_value(a, kFirst), base + 1);
    EXPECT_EQ(table->read_cell(a, kBinary), Bytes("row a " + std::to_string(base)));
    EXPECT_EQ(table->get_row_id(a), ids[a]);
    table->set_cell_value(b, kFirst, base + 2);
    table->set_cell_value(a, kSecond, base + 3);
    table->delete_cell(b, kFirst);
    table->set_cell_value(b, kSecond, base + 4);
    EXPECT_FALSE(table->prop_exists(b, kFirst));
    EXPECT_EQ(table->get_cell_value(a, kSecond), base + 3);
    EXPECT_EQ(table->get_cell_value(b, kSecond), base + 4);
  };
  // Three 40-byte rows take 120 bytes, so the first round of writes runs with the matrix in a heap
  // item.
  for (uint32_t r = 0; r < 3; ++r) ids.push_back(0x2000 + r * 0x20);
  for (const uint32_t id : ids) table->add_row(id);
  ASSERT_FALSE(pstcore::is_subnode_id(this->Layout(table).row_matrix));
  write_two_rows(0, 2, 100);
  // The held row's cells are moved with every row when a column is added.
  table->add_column(kLong);
  table->set_cell_value(1, kLong, 5);

  for (uint32_t r = 3; r < 300; ++r) {
    ids.push_back(0x2000 + r * 0x20);
    table->add_row(ids.back());
  }
  ASSERT_TRUE(pstcore::is_subnode_id(this->Layout(table).row_matrix));
  // The last row, just added, and a row of the first block.
  write_two_rows(299, 10, 200);
  // Leaves an unsaved cell in the last row, which the delete below moves from index 299 to 298.
  table->set_cell_value(299, kLong, 6);
  // A deleted row moves the held one up.
  table->delete_row(20);
  // Keeps the expected ids in step with the table; without it the row id checks in the lambda and
  // after the reopen would compare the wrong rows.
  ids.erase(ids.begin() + 20);
  EXPECT_EQ(table->get_cell_value(298, kLong), 6u);
  write_two_rows(250, 298, 300);

  table = this->SaveAndReopen(table);
  ASSERT_EQ(table->size(), 299u);
  for (uint64_t r = 0; r < 299; ++r) ASSERT_EQ(table->get_row_id(r), ids[r]) << r;
  const struct {
    uint64_t row;
    uint32_t first;  // 0: absent
    std::string binary;
    uint32_t second;
  } rows[] = {{0, 101, "row a 100", 103},
              {2, 0, "", 104},
              {10, 0, "", 204},
              {250, 301, "row a 300", 303},
              {298, 0, "row a 200", 304}};
  // An empty binary in the list means the value is not checked. Row 298 was `a` at index 299 in
  // the second round and `b` in the third, so it keeps "row a 200" and has 304 as its second
  // value.
  for (const auto& r : rows) {
    EXPECT_EQ(table->prop_exists(r.row, kFirst), r.first != 0) << r.row;
    if (r.first != 0) {
      EXPECT_EQ(table->get_cell_value(r.row, kFirst), r.first) << r.row;
    }
    if (!r.binary.empty()) {
      EXPECT_EQ(table->read_cell(r.row, kBinary), Bytes(r.binary)) << r.row;
    }
    EXPECT_EQ(table->get_cell_value(r.row, kSecond), r.second) << r.row;
  }
  EXPECT_EQ(table->get_cell_value(1, kLong), 5u);
  EXPECT_EQ(table->get_cell_value(298, kLong), 6u);
  // This row was index 298 before the delete and was not written, so it shows that no cells leaked
  // from its neighbour.
  EXPECT_FALSE(table->prop_exists(297, kFirst));
}

TYPED_TEST(TableWriteTest, ARowIsAddedBeforeAMissingRowColumnIsReported) {
  HandTable t;
  // Only the row id column is present, so add_row has no column for the row version. It throws
  // after the row is stored, and the row stays.
  t.columns = {kRowId};
  t.ends = {4, 4, 4, 5};
  auto table = this->Open(t);
  EXPECT_THROW(table->add_row(0x24), std::invalid_argument);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->lookup_row(0x24), 0u);
  EXPECT_EQ(table->get_row_id(0), 0x24u);
  // The failed call above did add the id, so using it again is a duplicate.
  EXPECT_THROW(table->add_row(0x24), pstcore::duplicate_key<unsigned int>);
  table = this->SaveAndReopen(table);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(table->get_cell_value(0, kRowId.tag), 0x24u);
}

TYPED_TEST(TableWriteTest, AddedRowsAndColumnsReadBackAfterACommit) {
  auto table = this->Open(this->Empty());
  table->add_column(kLong);
  table->add_column(kBinary);
  table->add_column(kBool);
  EXPECT_EQ(table->add_row(0x200024), 0u);
  EXPECT_EQ(table->add_row(0x200044), 1u);
  table->set_cell_value(0, kLong, 1234);
  table->set_cell_value(1, kBool, 1);
  table->write_cell(0, kBinary, Bytes("abc"));
  // Long enough to go to a subnode, while the 3 bytes in row 0 stay in the heap; both ways of
  // storing a value go through the same commit.
  table->write_cell(1, kBinary, Bytes(std::string(4000, 'z')));

  table = this->SaveAndReopen(table);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->lookup_row(0x200044), 1u);
  EXPECT_EQ(table->get_cell_value(0, kLong), 1234u);
  EXPECT_EQ(table->get_cell_value(1, kBool), 1u);
  EXPECT_EQ(table->get_cell_value(0, kRowId.tag), 0x200024u);
  EXPECT_EQ(table->get_cell_value(1, kRowVer.tag), 0u);
  EXPECT_FALSE(table->prop_exists(1, kLong));
  EXPECT_FALSE(table->prop_exists(0, kBool));
  EXPECT_EQ(table->read_cell(0, kBinary), Bytes("abc"));
  EXPECT_EQ(table->read_cell(1, kBinary), Bytes(std::string(4000, 'z')));
  EXPECT_TRUE(pstcore::is_subnode_id(static_cast<uint32_t>(table->get_cell_value(1, kBinary))));
}

TYPED_TEST(TableWriteTest, TheRowMatrixMovesToASubnodeAt3580Bytes) {
  // 32-byte rows: 111 rows (3552 bytes) stay in the heap, the 112th (3584) moves them.
  auto table = this->Open(this->Empty());
  // Two row cells, two 8-byte times and a long end at 28, the short at 30 and the boolean at 31.
  // Seven columns need one CEB byte, which makes 32.
  for (const uint32_t tag : {kTime, 0x0E070040u, kLong, kShort, kBool}) table->add_column(tag);
  ASSERT_EQ(this->Layout(table).row_size(), 32);
  for (uint32_t r = 0; r < 111; ++r) table->add_row(0x1000 + r * 0x20);
  pstcore::table_layout layout = this->Layout(table);
  EXPECT_FALSE(pstcore::is_subnode_id(layout.row_matrix));
  // Remembered so that the test can check that the heap item is freed once the rows have moved.
  const uint32_t old_item = layout.row_matrix;

  table->add_row(0x1000 + 111 * 0x20);
  layout = this->Layout(table);
  // The low five bits of an id give its kind; in a heap id they are zero, and here 0x1F marks a
  // subnode.
  EXPECT_EQ(layout.row_matrix & 0x1F, 0x1Fu);
  EXPECT_EQ(pstcore::make_heap(table->get_node())->size(old_item), 0u);
  for (uint32_t r = 0; r < 112; ++r) table->set_cell_value(r, kLong, r * 7);

  table = this->SaveAndReopen(table);
  layout = this->Layout(table);
  EXPECT_EQ(table->get_node()->lookup_subnode(layout.row_matrix)->size(), 3584u);
  ASSERT_EQ(table->size(), 112u);
  for (uint32_t r = 0; r < 112; ++r) {
    EXPECT_EQ(table->get_row_id(r), 0x1000 + r * 0x20);
    EXPECT_EQ(table->get_cell_value(r, kLong), r * 7);
  }
}

TYPED_TEST(TableWriteTest, RowsInASubnodeStartANewBlockWhenOneIsFull) {
  constexpr uint32_t kFirst = 0x10000003;
  // 40-byte rows: 204 per block in both variants written. Nine columns need two CEB bytes.
  HandTable t = this->Empty();
  for (uint8_t i = 0; i < 7; ++i)
    t.columns.push_back({uint32_t(0x10000003 + (i << 16)), uint16_t(8 + 4 * i), 4, uint8_t(2 + i)});
  t.ends = {38, 38, 38, 40};
  auto table = this->Open(t);
  ASSERT_EQ(this->Layout(table).row_size(), 40);
  for (uint32_t r = 0; r < 205; ++r) table->add_row(0x1000 + r * 0x20);
  table->set_cell_value(204, kFirst, 99);
  table->set_cell_value(203, kFirst, 98);

  table = this->SaveAndReopen(table);
  // The first block counts at its full size, including the unused bytes after its 204 rows (16 of
  // 8176 in Unicode, 20 of 8180 in ANSI). The second holds a single 40-byte row.
  EXPECT_EQ(table->get_node()->lookup_subnode(this->Layout(table).row_matrix)->size(), this->kBlock + 40);
  ASSERT_EQ(table->size(), 205u);
  EXPECT_EQ(table->get_cell_value(204, kFirst), 99u);
  EXPECT_EQ(table->get_cell_value(203, kFirst), 98u);
  EXPECT_EQ(table->get_row_id(204), 0x1000u + 204 * 0x20);

  // Deleting a row of block 0 brings the single row of block 1 to the end of block 0.
  table->delete_row(5);
  EXPECT_EQ(table->size(), 204u);
  EXPECT_EQ(table->lookup_row(0x1000 + 204 * 0x20), 203u);
  EXPECT_EQ(table->get_row_id(203), 0x1000u + 204 * 0x20);
  // The rows after the deleted one move up by one, so the values set at 203 and 204 are now at 202
  // and 203.
  EXPECT_EQ(table->get_cell_value(202, kFirst), 98u);
  EXPECT_EQ(table->get_cell_value(203, kFirst), 99u);
  EXPECT_THROW(table->lookup_row(0x1000 + 5 * 0x20), key_not_found<unsigned int>);

  table = this->SaveAndReopen(table);
  // With the second block gone the matrix is one full block, still with its unused tail.
  EXPECT_EQ(table->get_node()->lookup_subnode(this->Layout(table).row_matrix)->size(), this->kBlock);
  ASSERT_EQ(table->size(), 204u);
  for (uint32_t r = 0; r < 204; ++r) {
    // Ids from index 5 on skip the deleted row: index 4 has 0x1000 + 4 * 0x20 and index 5 has
    // 0x1000 + 6 * 0x20.
    const uint32_t id = 0x1000 + (r < 5 ? r : r + 1) * 0x20;
    ASSERT_EQ(table->get_row_id(r), id) << r;
    ASSERT_EQ(table->lookup_row(id), r);
  }
}

TYPED_TEST(TableWriteTest, DeletingRowsAcrossBlocksShiftsEveryLaterRow) {
  HandTable t = this->Empty();
  for (uint8_t i = 0; i < 7; ++i)
    t.columns.push_back({uint32_t(0x10000003 + (i << 16)), uint16_t(8 + 4 * i), 4, uint8_t(2 + i)});
  t.ends = {38, 38, 38, 40};
  t.rows_in_subnode = true;
  for (uint32_t r = 0; r < 300; ++r) t.rows.push_back(t.NewRow().Cell(kRowId, 0x1000 + r * 0x20).Cell(kRowVer, 0));
  auto table = this->Open(t);
  // Each index counts the rows as they stand after the deletes before it. Of 300 rows, 298 are
  // left after two deletes, so index 297 is the original row 299.
  table->delete_row(203);  // the last row of the full first block
  table->delete_row(0);
  table->delete_row(297);  // the last row
  table = this->SaveAndReopen(table);
  std::vector<uint32_t> expected;
  for (uint32_t r = 0; r < 300; ++r) {
    if (r != 203 && r != 0 && r != 299) expected.push_back(0x1000 + r * 0x20);
  }
  ASSERT_EQ(table->size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(table->get_row_id(r), expected[r]) << r;
    ASSERT_EQ(table->lookup_row(expected[r]), r);
  }
}

TYPED_TEST(TableWriteTest, DeletingTheOnlyRowOfAHeapTableLeavesNoMatrix) {
  auto table = this->Open(this->Empty());
  table->add_row(0x44);
  table->add_row(0x64);
  table->delete_row(0);
  EXPECT_EQ(table->lookup_row(0x64), 0u);
  table->delete_row(0);
  // A matrix id of 0 stands for a table without rows; the item that held them is not kept as an
  // empty one.
  EXPECT_EQ(this->Layout(table).row_matrix, 0u);
  table = this->SaveAndReopen(table);
  EXPECT_EQ(table->size(), 0u);
  // A table emptied and saved must be able to create a new matrix from nothing.
  EXPECT_EQ(table->add_row(0x84), 0u);
}

TYPED_TEST(TableWriteTest, AddingAColumnMovesTheNarrowerCellsAndGrowsTheCeb) {
  // Eight columns with groups ending at 24, 26, 27, 28.
  HandTable t;
  t.columns = {kRowId, kRowVer};
  for (uint8_t i = 0; i < 4; ++i)
    t.columns.push_back({uint32_t(0x10000003 + (i << 16)), uint16_t(8 + 4 * i), 4, uint8_t(2 + i)});
  t.columns.push_back({kShort, 24, 2, 6});
  t.columns.push_back({kBool, 26, 1, 7});
  t.ends = {24, 26, 27, 28};
  t.rows.push_back(
      t.NewRow().Cell(kRowId, 0x24).Cell(kRowVer, 0).Cell({kShort, 24, 2, 6}, 0x1234).Cell({kBool, 26, 1, 7}, 1));
  // Has no row version, short or boolean, so the column change must also carry absent cells over
  // correctly.
  t.rows.push_back(t.NewRow().Cell(kRowId, 0x44).Cell({0x10010003, 12, 4, 3}, 77));
  auto table = this->Open(t);
  table->add_column(kLong);
  pstcore::table_layout layout = this->Layout(table);
  // The new 4-byte cell goes to the end of its group, at 24, and pushes the short from 24 to 28
  // and the boolean from 26 to 30. As the ninth column it takes bit 8, so the CEB grows to two
  // bytes, at 31 and 32.
  EXPECT_EQ(layout.columns.at(0x0E08), (pstcore::column_description{kLong, 24, 4, 8}));
  EXPECT_EQ(layout.columns.at(0x3602).offset, 28);
  EXPECT_EQ(layout.columns.at(0x0E69).offset, 30);
  EXPECT_EQ(layout.group_ends, (std::array<uint16_t, 4>{28, 30, 31, 33}));
  EXPECT_FALSE(table->prop_exists(0, kLong));
  EXPECT_EQ(table->get_cell_value(0, kShort), 0x1234u);
  EXPECT_EQ(table->get_cell_value(0, kBool), 1u);
  EXPECT_EQ(table->get_cell_value(1, 0x10010003), 77u);

  // A boolean goes at the old end of the 1-byte cells; only the CEB moves.
  table->add_column(0x0E1B000B);
  layout = this->Layout(table);
  EXPECT_EQ(layout.columns.at(0x0E1B).offset, 31);
  EXPECT_EQ(layout.group_ends, (std::array<uint16_t, 4>{28, 30, 32, 34}));
  table->set_cell_value(1, 0x0E1B000B, 1);

  table = this->SaveAndReopen(table);
  EXPECT_EQ(table->get_cell_value(0, kShort), 0x1234u);
  EXPECT_EQ(table->get_cell_value(1, 0x0E1B000B), 1u);
  EXPECT_EQ(table->get_cell_value(1, 0x10010003), 77u);
  EXPECT_EQ(table->get_row_id(1), 0x44u);
}

TYPED_TEST(TableWriteTest, AddingAColumnRewritesRowsKeptInASubnode) {
  HandTable t = this->Empty();
  t.rows_in_subnode = true;
  // 1000 rows of 9 bytes take two blocks. The added 8-byte cell makes the rows 17 bytes, so fewer
  // fit in a block and the matrix grows to three.
  for (uint32_t r = 0; r < 1000; ++r) t.rows.push_back(t.NewRow().Cell(kRowId, 0x1000 + r * 0x20).Cell(kRowVer, r));
  auto table = this->Open(t);
  table->add_column(kTime);
  // Shifting by 40 puts the value above the low 32 bits, so a cell cut to 4 bytes would read back
  // as 0. The widening to 64 bits must come before the shift.
  for (uint32_t r = 0; r < 1000; r += 97) table->set_cell_value(r, kTime, uint64_t{r} << 40);
  table = this->SaveAndReopen(table);
  ASSERT_EQ(table->size(), 1000u);
  for (uint32_t r = 0; r < 1000; ++r) {
    ASSERT_EQ(table->get_row_id(r), 0x1000 + r * 0x20);
    ASSERT_EQ(table->get_cell_value(r, kRowVer.tag), r);
    ASSERT_EQ(table->prop_exists(r, kTime), r % 97 == 0);
  }
  EXPECT_EQ(table->get_cell_value(970, kTime), uint64_t{970} << 40);
}

TYPED_TEST(TableWriteTest, RewritingACellReusesItsValue) {
  auto table = this->Open(this->Empty());
  table->add_column(kBinary);
  table->add_row(0x24);
  table->write_cell(0, kBinary, Bytes(std::string(100, 'a')));
  // The size after the first write. 200 rewrites of the same length must not grow the heap, as
  // they would if each one took a new item.
  const uint64_t heap_size = table->get_node()->size();
  for (int i = 0; i < 200; ++i) table->write_cell(0, kBinary, Bytes(std::string(100, char('a' + i % 26))));
  EXPECT_EQ(table->get_node()->size(), heap_size);

  table->write_cell(0, kBinary, Bytes(std::string(5000, 'L')));
  const auto large = static_cast<uint32_t>(table->get_cell_value(0, kBinary));
  ASSERT_TRUE(pstcore::is_subnode_id(large));
  // Rewriting a value that is already in a subnode keeps the subnode, so the id in the cell
  // doesn't change.
  table->write_cell(0, kBinary, Bytes(std::string(6000, 'M')));
  EXPECT_EQ(table->get_cell_value(0, kBinary), large);
  table->write_cell(0, kBinary, Bytes("short"));
  EXPECT_EQ(table->get_cell_value(0, kBinary), large) << "a value in a subnode stays there";
  table = this->SaveAndReopen(table);
  EXPECT_EQ(table->read_cell(0, kBinary), Bytes("short"));
}

TYPED_TEST(TableWriteTest, EightBitStringsAreStoredAsTheyAreRead) {
  auto table = this->Open(this->Empty());
  table->add_column(kString8);
  table->add_row(0x24);
  table->add_row(0x44);
  // The caller passes UTF-16 even for an 8-bit column; write_cell converts it, so "abc" goes in as
  // 6 bytes and is stored as 3.
  table->write_cell(0, kString8, Utf16(L"abc"));
  table->write_cell(1, kString8, Utf16(L"caf\u00E9"));
  EXPECT_EQ(table->read_cell(0, kString8), Bytes("abc"));
  EXPECT_EQ(table->read_cell(1, kString8), (std::vector<uint8_t>{'c', 'a', 'f', 0xE9}));
  const pstcore::const_table_row row(1, table);
  // read_prop_wstring converts the stored bytes back to wide text, so the single byte 0xE9 returns
  // as U+00E9.
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(row, kString8), L"caf\u00E9");

  // With a character set attached to the database, that one.
  this->db_->set_string_converter(ZentrelStringUtilities::GetTextEncoding(1251));
  // The three Cyrillic letters have one byte each in code page 1251. Reading uses the same
  // attached character set, so the text survives the round trip.
  table->write_cell(0, kString8, Utf16(L"\u0416\u0443\u043A"));
  EXPECT_EQ(table->read_cell(0, kString8), (std::vector<uint8_t>{0xC6, 0xF3, 0xEA}));
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(pstcore::const_table_row(0, table), kString8),
            L"\u0416\u0443\u043A");
}

TYPED_TEST(TableWriteTest, CellWritesAndDeletes) {
  auto table = this->Open(this->Empty());
  table->add_column(kBinary);
  table->add_column(kLong);
  table->add_row(0x24);
  table->add_row(0x44);
  table->write_cell(1, kBinary, Bytes(std::string(3580, 'H')));
  EXPECT_TRUE(pstcore::is_subnode_id(static_cast<uint32_t>(table->get_cell_value(1, kBinary))));
  // 3579 bytes is the largest value kept in the heap, one less than the value above.
  table->write_cell(0, kBinary, Bytes(std::string(3579, 'h')));
  EXPECT_FALSE(pstcore::is_subnode_id(static_cast<uint32_t>(table->get_cell_value(0, kBinary))));
  table->set_cell_value(0, kLong, 5);
  table->delete_cell(0, kLong);
  EXPECT_FALSE(table->prop_exists(0, kLong));
  EXPECT_THROW(table->get_cell_value(0, kLong), key_not_found<unsigned int>);
  // Empty bytes change nothing, whatever the row or column.
  table->write_cell(99, 0x7777001F, {});
  table->write_cell(0, kBinary, {});
  // Writing empty bytes is not a way to clear a value; delete_cell is what removes a cell.
  EXPECT_EQ(table->read_cell(0, kBinary).size(), 3579u);
}

TYPED_TEST(TableWriteTest, Misuse) {
  auto table = this->Open(this->Empty());
  table->add_column(kLong);
  table->add_row(0x24);
  // Fails if the call returns normally, and otherwise compares the exact message. The messages
  // differ between methods for the same mistake, so changing one breaks this test.
  auto expect = [](const char* name, auto&& call, const char* what) {
    try {
      call();
      ADD_FAILURE() << name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), what) << name;
    }
  };
  expect(
      "duplicate row", [&] { table->add_row(0x24); }, "Node already exists");
  // The tag differs from kLong only in its type. Columns are unique by the property id in the high
  // 16 bits, so this is a duplicate.
  expect(
      "duplicate column", [&] { table->add_column(0x0E080102); }, "Node already exists");
  expect(
      "null type", [&] { table->add_column(0x12340001); }, "invalid type");
  expect(
      "set missing column", [&] { table->set_cell_value(0, 0x12340003, 1); }, "invalid prop_tag");
  expect(
      "write missing column", [&] { table->write_cell(0, 0x12340102, {1}); }, "key not found");
  expect(
      "delete missing column", [&] { table->delete_cell(0, 0x12340003); }, "key not found");
  // An 8-byte cell holds its value directly and has no room for a value id, so write_cell must
  // refuse it.
  table->add_column(kTime);
  expect(
      "write a cell not 4 bytes wide", [&] { table->write_cell(0, kTime, {1}); }, "invalid prop_tag");
  expect(
      "set past the end", [&] { table->set_cell_value(1, kLong, 1); }, "row >= size()");
  expect(
      "write past the end", [&] { table->write_cell(1, kLong, {1}); }, "row >= size()");
  expect(
      "delete row past the end", [&] { table->delete_row(1); }, "row >= size()");
  // None of the refused calls added or removed a row.
  EXPECT_EQ(table->size(), 1u);
}

TYPED_TEST(TableWriteTest, ATableHoldsAtMost255Columns) {
  auto table = this->Open(this->Empty());
  // 253 booleans and the two row columns make 255, so the next column is the first one refused.
  for (uint32_t i = 0; i < 253; ++i) table->add_column(((0x4000 + i) << 16) | 0x000B);
  EXPECT_THROW(table->add_column(0x7000000B), std::length_error);
  table = this->SaveAndReopen(table);
  // The refused column must leave no trace: the table still saves and has exactly 255 columns when
  // read back.
  EXPECT_EQ(table->get_prop_list().size(), 255u);
}

}  // namespace
}  // namespace pst_testing
