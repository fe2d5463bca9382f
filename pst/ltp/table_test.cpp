// Reading table contexts built by hand in files of the three variants.
#include "pst/ltp/table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "pst/ltp/testing/TableFixture.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {
namespace {

using pstcore::key_not_found;
using pstcore::node;
using pstcore::table_impl;

constexpr uint32_t kTableNid = 0x12E;  // a contents table
// Its low five bits are not zero, which marks it as a node id; a heap id has zeros there. A cell
// holding it therefore leads to a subnode.
constexpr uint32_t kLargeValueNid = 0x7F;

// The columns of a small contents table: 4- and 8-byte cells, one 2-byte and one 1-byte cell,
// one CEB byte; rows of 28 bytes.
const HandColumn kRowId{0x67F20003, 0, 4, 0};
const HandColumn kRowVer{0x67F30003, 4, 4, 1};
const HandColumn kSize{0x0E080003, 8, 4, 2};
const HandColumn kSubject{0x0037001F, 12, 4, 3};
const HandColumn kTime{0x0E060040, 16, 8, 4};
const HandColumn kCount{0x36020002, 24, 2, 5};
// Ends at 27, where the CEB byte starts. The seven columns use bits 0 to 6 of it, so bit 7 is free
// and bit 8 is out of range.
const HandColumn kRead{0x0E69000B, 26, 1, 6};

std::string Utf16(const std::string& ascii) {
  std::string bytes;
  // The braces matter: they make a string of two characters, while parentheses would ask for c
  // copies of a zero byte. Adding a zero byte gives UTF-16LE for ASCII input only.
  for (const char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

template <class T>
class TableReadTest : public VariantTest<T> {
 protected:
  // A table whose variable-size values cover both places: two subjects in the heap and one in a
  // subnode. The rows also differ in which cells they have, and the tests on absent cells depend
  // on exactly that.
  HandTable Contents() {
    HandTable t;
    // Tests change entries of this list by position, [1] being kRowId and [5] kSize, so a new
    // order here has to be followed there.
    t.columns = {kRead, kRowId, kSubject, kRowVer, kTime, kSize, kCount};  // not in id order
    // The 8- and 4-byte cells end at 24, the 2-byte cell at 26 and the 1-byte cell at 27; the CEB
    // byte makes 28.
    t.ends = {24, 26, 27, 28};
    t.extra_items = {Utf16("Hello"), Utf16("World")};
    // These have to name the two extra items, and so depend on how many items the builder places
    // in the heap before them.
    const uint32_t hello = TableFileBuilder::Hid(4), world = TableFileBuilder::Hid(5);
    t.rows.push_back(t.NewRow()
                         .Cell(kRowId, 0x200024)
                         .Cell(kRowVer, 0)
                         .Cell(kSize, 1234)
                         .Cell(kSubject, hello)
                         .Cell(kTime, 0x01D0000000000000ULL)
                         .Cell(kCount, 7)
                         .Cell(kRead, 1));
    // Has no size, time, count or read flag: reading one of those must report a missing key, not a
    // zero.
    t.rows.push_back(t.NewRow().Cell(kRowId, 0x200044).Cell(kRowVer, 0).Cell(kSubject, world));
    // The subject cell holds the node id of the subnode below. The size is present with value 0,
    // unlike in the row before, where it is absent.
    t.rows.push_back(t.NewRow().Cell(kRowId, 0x200064).Cell(kSubject, kLargeValueNid).Cell(kSize, 0));
    t.extra_subnodes = {{kLargeValueNid, std::string(5000, 'x')}};
    return t;
  }

  // Writes the table as node `nid` of the fixture's file and opens it from there. A test that
  // calls this repeatedly for the same nid starts with a new fixture each time.
  boost::shared_ptr<table_impl> Open(const HandTable& t, uint32_t nid = kTableNid) {
    TableFileBuilder builder(this->fixture_);
    builder.AddTable(nid, t);
    builder.Finish();
    // Lets go of the earlier database before the next one is opened; the assignment alone would
    // release it only afterwards.
    db_.reset();
    // The base class has to be named, because the Open of this class hides the one that opens the
    // database.
    db_ = this->VariantTest<T>::Open();
    return pstcore::open_table(db_->lookup_node(nid));
  }

  // A table of `rows` 40-byte rows kept in a subnode.
  HandTable Wide(size_t rows) {
    HandTable t;
    t.columns = {kRowId, kRowVer, {0x0E080003, 8, 4, 2}};
    // The three cells need only 12 bytes. Setting the ends to 39 widens the row to 40, so that a
    // few hundred rows are enough to pass a block boundary.
    t.ends = {39, 39, 39, 40};
    t.rows_in_subnode = true;
    for (size_t r = 0; r < rows; ++r) {
      // Row ids and sizes both follow from the row number, so a read that lands on the wrong row
      // shows up in either.
      t.rows.push_back(t.NewRow().Cell(kRowId, 0x1000 + 0x20 * r).Cell(kRowVer, 0).Cell({0x0E080003, 8, 4, 2}, r * 3));
    }
    return t;
  }

  // Kept in the fixture so that tests can look up nodes again after Open has returned.
  boost::shared_ptr<pstcore::database_impl<T>> db_;
};
TYPED_TEST_SUITE(TableReadTest, Variants);

TYPED_TEST(TableReadTest, ReadsRowsCellsAndValuesOfAHeapTable) {
  const auto table = this->Open(this->Contents());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->get_row_id(1), 0x200044u);
  EXPECT_EQ(table->lookup_row(0x200064), 2u);
  EXPECT_EQ(table->get_cell_value(0, kSize.tag), 1234u);
  EXPECT_EQ(table->get_cell_value(0, kTime.tag), 0x01D0000000000000ULL);
  EXPECT_EQ(table->get_cell_value(0, kCount.tag), 7u);
  EXPECT_EQ(table->get_cell_value(0, kRead.tag), 1u);
  // The type half of the caller's tag is ignored.
  EXPECT_EQ(table->get_cell_value(0, 0x0E080102), 1234u);
  EXPECT_EQ(table->read_cell(1, kSubject.tag), Bytes(Utf16("World")));
  EXPECT_EQ(table->get_cell_size(0, kSubject.tag), 10u);
  EXPECT_EQ(table->read_cell(2, kSubject.tag), Bytes(std::string(5000, 'x')));
  EXPECT_EQ(table->get_cell_size(2, kSubject.tag), 5000u);
  // Ascending by property id, from 0x0037 to 0x67F3, although the item lists kRead first.
  EXPECT_EQ(table->get_prop_list(), (std::vector<pstcore::prop_tag>{kSubject.tag, kTime.tag, kSize.tag, kRead.tag,
                                                                    kCount.tag, kRowId.tag, kRowVer.tag}));
  EXPECT_EQ(table->get_column_type(0x0E080000), 0x0003);
  // The column has type 0x001F; being asked for with 0x001E it is still found, as the id alone
  // decides.
  EXPECT_TRUE(table->has_column(0x0037001E));
  EXPECT_FALSE(table->has_column(0x0E070003));
  EXPECT_TRUE(table->prop_exists(0, kRead.tag));
  EXPECT_FALSE(table->prop_exists(1, kRead.tag));

  pstcore::prop_stream stream(table->open_cell_stream(2, kSubject.tag));
  std::string text(5000, '\0');
  stream.read(text.data(), 5000);
  EXPECT_EQ(text, std::string(5000, 'x'));
}

// Every fixed-size type but the GUID stands in its cell: an 8-byte time is its own value, not
// an HNID (0x01D0000000000000 would name no heap item, 0x...0024 an unrelated one).
TYPED_TEST(TableReadTest, EightByteCellsAreReadInline) {
  HandTable t = this->Contents();
  // Contents gives row 1 no time. The low half of this value looks like a heap id, so a reader
  // that took the cell for an HNID would go looking in the heap.
  t.rows[1].Cell(kTime, 0x0000000400000024ULL);
  const auto table = this->Open(t);
  // The value 0x01D0000000000000 in little-endian order, as the cell stores it.
  const std::vector<uint8_t> time{0, 0, 0, 0, 0, 0, 0xD0, 0x01};
  EXPECT_EQ(table->read_cell(0, kTime.tag), time);
  EXPECT_EQ(table->get_cell_size(0, kTime.tag), 8u);
  EXPECT_EQ(table->read_cell(1, kTime.tag), (std::vector<uint8_t>{0x24, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(table->read_cell(0, kCount.tag), (std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(table->get_cell_size(0, kRead.tag), 1u);
  // Row 2 was built without a time, so even the size of the cell is a missing key.
  EXPECT_THROW(table->get_cell_size(2, kTime.tag), key_not_found<unsigned int>);
  pstcore::prop_stream stream(table->open_cell_stream(0, kTime.tag));
  // Reads until the stream ends, which also shows that it stops after the eight bytes of the cell.
  const std::string read(std::istreambuf_iterator<char>(stream), {});
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), time);
  const pstcore::const_table_row row(0, table);
  EXPECT_EQ(pstcore::const_property_object::read_prop_time_t(row, kTime.tag),
            pstcore::filetime_to_time_t(0x01D0000000000000ULL));
  EXPECT_EQ(row.size(kTime.tag), 8u);
}

TYPED_TEST(TableReadTest, ARowIsAPropertyObjectOfTheCellsItHas) {
  const auto table = this->Open(this->Contents());
  const pstcore::const_table_row row(1, table);
  // Three of the seven columns: the list follows the existence bits of row 1, not the columns of
  // the table.
  EXPECT_EQ(row.get_prop_list(), (std::vector<pstcore::prop_tag>{kSubject.tag, kRowId.tag, kRowVer.tag}));
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(row, kSubject.tag), L"World");
  EXPECT_EQ(row.get_value_4(kRowId.tag), 0x200044u);
  // The type belongs to the column, so it is known even though row 1 has no such cell.
  EXPECT_EQ(row.get_prop_type(kRead.tag), pstcore::prop_type_boolean);
  EXPECT_FALSE(row.prop_exists(kRead.tag));
  EXPECT_EQ(row.get_value_variable(kSubject.tag), Bytes(Utf16("World")));

  size_t rows = 0;
  std::vector<uint32_t> ids;
  for (auto it = table->begin(); !(it == table->end()); ++it, ++rows) ids.push_back((*it).get_value_4(kRowId.tag));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x200024, 0x200044, 0x200064}));
}

TYPED_TEST(TableReadTest, AbsentCellsAndRowsPastTheEnd) {
  const auto table = this->Open(this->Contents());
  try {
    table->get_cell_value(1, kRead.tag);
    FAIL();
  } catch (const key_not_found<unsigned int>& e) {
    // The exception carries the whole tag that was asked for, type half included.
    EXPECT_EQ(e.which(), kRead.tag);
  }
  EXPECT_THROW(table->read_cell(1, kSize.tag), key_not_found<unsigned int>);
  EXPECT_THROW(table->get_cell_value(0, 0x0E070003), key_not_found<unsigned int>);
  EXPECT_THROW(table->get_column_type(0x0E070003), key_not_found<unsigned int>);
  try {
    table->lookup_row(0x999);
    FAIL();
  } catch (const key_not_found<unsigned int>& e) {
    EXPECT_EQ(e.which(), 0x999u);
  }
  // A missing column answers false for any row; an existing one checks the row.
  EXPECT_FALSE(table->prop_exists(1000000, 0x0E070003));
  try {
    // Three rows are numbered 0 to 2, so 3 is the first index past the end.
    table->prop_exists(3, kSize.tag);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "row >= size()");
  }
  EXPECT_THROW(table->get_row_id(3), std::out_of_range);
}

TYPED_TEST(TableReadTest, ACellHoldingNoValueReadsEmpty) {
  HandTable t = this->Contents();
  // The cell exists but its HNID is 0, which stands for an empty value. This differs from an
  // absent cell, where reading throws.
  t.rows[1].Cell(kSubject, 0);
  const auto table = this->Open(t);
  EXPECT_TRUE(table->read_cell(1, kSubject.tag).empty());
  EXPECT_EQ(table->get_cell_size(1, kSubject.tag), 0u);
}

TYPED_TEST(TableReadTest, AnOddCellWidthFailsOnlyItsOwnColumn) {
  HandTable t = this->Contents();
  // The narrower cell still ends inside the row, at 8 + 3 = 11, so the table opens and the fault
  // appears only when the cell is read.
  t.columns[5].size = 3;  // kSize
  const auto table = this->Open(t);
  try {
    table->get_cell_value(0, kSize.tag);
    FAIL();
  } catch (const pstcore::database_corrupt& e) {
    EXPECT_STREQ(e.what(), "get_cell_value: invalid cell size");
  }
  EXPECT_EQ(table->get_cell_value(0, kCount.tag), 7u);
}

TYPED_TEST(TableReadTest, AnEmptyTableHasNoRows) {
  HandTable t = this->Contents();
  t.rows.clear();
  const auto table = this->Open(t);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(table->begin() == table->end());
  EXPECT_THROW(table->lookup_row(0x200024), key_not_found<unsigned int>);
}

TYPED_TEST(TableReadTest, RowsInASubnodeLieInWholeRowsPerBlock) {
  // 206 rows of 40 bytes: 204 in the first block and 2 in the second (Unicode, ANSI), or all in
  // one block (OST-2013).
  const auto table = this->Open(this->Wide(206));
  ASSERT_EQ(table->size(), 206u);
  // The first template argument has to match the table that open_table created, or the cast gives
  // null: unsigned short where the variant's type is unsigned int, otherwise unsigned int.
  const auto* typed = dynamic_cast<const pstcore::basic_table<
      std::conditional_t<std::is_same_v<TypeParam, unsigned int>, unsigned short, unsigned int>, TypeParam>*>(
      table.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->rows_per_block(), this->kVariant == PstVariant::kOst2013 ? 1637u : 204u);
  // The rows on both sides of the boundary. In a block of 8176 bytes, 204 rows end at 8160 and
  // leave 16 bytes unused; row 204 starts in the next block, not at byte 8160, so a plain row * 40
  // would miss it.
  for (const uint64_t r : {0u, 203u, 204u, 205u}) {
    EXPECT_EQ(table->get_row_id(r), 0x1000 + 0x20 * r);
    EXPECT_EQ(table->get_cell_value(r, 0x0E080003), r * 3);
    EXPECT_EQ(table->lookup_row(static_cast<uint32_t>(0x1000 + 0x20 * r)), r);
  }
  EXPECT_THROW(table->get_row_id(206), std::out_of_range);
}

TYPED_TEST(TableReadTest, RowsAreCountedWithoutReadingTheTable) {
  struct Case {
    const char* name;
    HandTable table;
    uint64_t rows;
  };
  HandTable empty = this->Contents();
  empty.rows.clear();
  const Case cases[] = {
      {"rows in the heap", this->Contents(), 3},
      {"no rows", empty, 0},
      {"rows in a subnode, two blocks", this->Wide(206), 206},
      {"rows in a subnode, one block", this->Wide(5), 5},
  };
  for (const Case& c : cases) {
    // Each case writes the same node id, so it needs a file of its own.
    this->fixture_ = PstFixture(this->kVariant);
    const auto table = this->Open(c.table);
    ASSERT_TRUE(table) << c.name;
    // Counts from the node alone. The size of the opened table is compared with the same number,
    // so the two ways of counting have to agree.
    EXPECT_EQ(pstcore::count_table_rows(this->db_->lookup_node(kTableNid)), c.rows) << c.name;
    EXPECT_EQ(table->size(), c.rows) << c.name;
  }
}

TYPED_TEST(TableReadTest, RowsOfACorruptTableAreNotCounted) {
  HandTable wrongType = this->Contents();
  wrongType.table_type = 0xBC;
  HandTable outOfOrder = this->Contents();
  // The first end, 26, is greater than the second, 24.
  outOfOrder.ends = {26, 24, 27, 28};
  TableFileBuilder builder(this->fixture_);
  builder.AddTable(kTableNid, wrongType);
  // Steps of 0x20 change the index of the node id and leave the type in its low five bits as it
  // is.
  builder.AddTable(kTableNid + 0x20, outOfOrder);
  builder.AddNode(kTableNid + 0x40, builder.TableHeap(this->Wide(3)));  // without its subnodes
  // A heap with the table signature but no items, so there is no TCINFO to count from.
  builder.AddNode(kTableNid + 0x60, HeapImage(0x7C, 0, {}));
  builder.Finish();
  this->db_ = this->VariantTest<TypeParam>::Open();
  const auto count = [this](uint32_t nid) { return pstcore::count_table_rows(this->db_->lookup_node(nid)); };
  EXPECT_THROW(count(kTableNid), pstcore::sig_mismatch);
  EXPECT_THROW(count(kTableNid + 0x20), pstcore::database_corrupt);
  // The TCINFO is good here, but the subnode that its hnidRows names is not there.
  EXPECT_THROW(count(kTableNid + 0x40), key_not_found<unsigned int>);
  EXPECT_THROW(count(kTableNid + 0x60), pstcore::database_corrupt);
}

TYPED_TEST(TableReadTest, ARowWiderThanABlockIsRefused) {
  HandTable t;
  t.columns = {kRowId};
  // The ends are in order and the CEB is more than large enough, so the TCINFO passes its own
  // checks. The row is still wider than the largest block among the variants, 65512 bytes, so each
  // of them must refuse it.
  t.ends = {4, 4, 4, 65520};
  t.rows_in_subnode = true;
  t.rows.push_back(t.NewRow().Cell(kRowId, 1));
  TableFileBuilder builder(this->fixture_);
  // The matrix subnode holds one byte: only the TCINFO's claim matters.
  t.rows.clear();
  t.extra_subnodes = {{t.rows_nid, "x"}};
  std::string heap = builder.TableHeap(t);
  // 12 bytes of heap header come before the first item, and hnidRows is at offset 14 of the
  // TCINFO. The field is set by hand because the table was built with its rows cleared.
  PutLE(heap, 12 + 14, 4, t.rows_nid);  // hnidRows of the TCINFO, the first item
  builder.AddNode(kTableNid, heap, t.extra_subnodes);
  builder.Finish();
  this->db_ = this->VariantTest<TypeParam>::Open();
  try {
    pstcore::open_table(this->db_->lookup_node(kTableNid));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid size offsets in TCINFO");
  }
}

TYPED_TEST(TableReadTest, CorruptTablesRaise) {
  struct Case {
    const char* name;
    void (*change)(HandTable&);
    const char* what;
  };
  // The case that moves a cell changes kRowId, whose 4 bytes at offset 26 would end at 30 in a row
  // of 28. The bit case uses 8, while the one CEB byte holds bits 0 to 7.
  const Case cases[] = {
      {"cell past the row", [](HandTable& t) { t.columns[1].offset = 26; }, "invalid column description"},
      {"bit past the CEB", [](HandTable& t) { t.columns[1].bit = 8; }, "invalid column description"},
      {"groups out of order",
       [](HandTable& t) {
         t.ends = {26, 24, 27, 28};
       },
       "Invalid size offsets in TCINFO"},
      {"no CEB",
       [](HandTable& t) {
         // The third and fourth ends are equal, which leaves no byte for the CEB.
         t.ends = {24, 26, 28, 28};
       },
       "Invalid size offsets in TCINFO"},
      {"wrong type", [](HandTable& t) { t.table_type = 0xBC; }, "heap_sig_tc expected"},
  };
  for (const Case& c : cases) {
    HandTable t = this->Contents();
    // Changes a copy made in this round, so the cases do not add up.
    c.change(t);
    this->fixture_ = PstFixture(this->kVariant);
    try {
      this->Open(t);
      ADD_FAILURE() << c.name;
    } catch (const pstcore::database_corrupt& e) {
      // A wrong type arrives here as sig_mismatch, through its base class; the message tells it
      // from the others.
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
  }
}

TYPED_TEST(TableReadTest, AMissingRowMatrixSubnodeIsAMissingKey) {
  HandTable t = this->Wide(3);
  TableFileBuilder builder(this->fixture_);
  builder.AddNode(kTableNid, builder.TableHeap(t));  // without its subnodes
  builder.Finish();
  this->db_ = this->VariantTest<TypeParam>::Open();
  // The missing subnode is reported when the table is opened, before any row is asked for.
  EXPECT_THROW(pstcore::open_table(this->db_->lookup_node(kTableNid)), key_not_found<unsigned int>);
}

TYPED_TEST(TableReadTest, TheGustTableIsRefusedBeforeItsHeapIsRead) {
  TableFileBuilder builder(this->fixture_);
  // The content is no heap on purpose: if the heap were read before the node id was checked,
  // another exception would come first.
  builder.AddNode(0x730, "not a heap");
  builder.Finish();
  this->db_ = this->VariantTest<TypeParam>::Open();
  try {
    pstcore::table t(this->db_->lookup_node(0x730));
    FAIL();
  } catch (const pstcore::not_implemented& e) {
    EXPECT_STREQ(e.what(), "gust table");
  }
}

TYPED_TEST(TableReadTest, AHeapWithoutTcinfoMakesNoTable) {
  TableFileBuilder builder(this->fixture_);
  // The signature is right but the heap has no root item, so the failure is about the missing
  // TCINFO.
  builder.AddNode(kTableNid, HeapImage(0x7C, 0, {}));
  // Here a root item exists, but the client signature is not that of a table. The error names the
  // signature, which shows that it is checked before the item's three bytes are taken for a
  // TCINFO.
  builder.AddNode(kTableNid + 0x20, HeapImage(0xBC, 0x20, {"abc"}));
  builder.Finish();
  this->db_ = this->VariantTest<TypeParam>::Open();
  try {
    pstcore::table t(this->db_->lookup_node(kTableNid));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to construct table for node");
  }
  try {
    pstcore::table t(this->db_->lookup_node(kTableNid + 0x20));
    FAIL();
  } catch (const pstcore::sig_mismatch& e) {
    EXPECT_STREQ(e.what(), "invalid client_sig");
  }
}

}  // namespace
}  // namespace pst_testing
