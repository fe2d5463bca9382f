// Tables whose heap is damaged byte by byte: opening and reading every cell of every row either
// works or raises one of the library's documented exceptions, and never reads outside what the
// node holds (the sanitizers check the latter).
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "pst/ltp/table.h"
#include "pst/ltp/testing/TableFixture.h"
#include "pst/ndb/testing/LibraryErrors.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {
namespace {

constexpr uint32_t kTableNid = 0x12E;

const HandColumn kRowId{0x67F20003, 0, 4, 0};
const HandColumn kRowVer{0x67F30003, 4, 4, 1};
const HandColumn kBody{0x1000001F, 8, 4, 2};
const HandColumn kTime{0x0E060040, 12, 8, 3};
const HandColumn kCount{0x36020002, 20, 2, 4};
const HandColumn kRead{0x0E69000B, 22, 1, 5};

// Reads everything the table offers; returns the number of documented refusals met. Any other
// exception passes through and fails the test.
int ReadAll(const pstcore::node& n) {
  int failures = 0;
  boost::shared_ptr<pstcore::table_impl> table;
  if (RefusedCleanly([&] { table = pstcore::open_table(n); })) return 1;
  if (!table) return 1;
  uint64_t rows = 0;
  if (RefusedCleanly([&] { rows = table->size(); })) return 1;
  for (uint64_t r = 0; r < std::min<uint64_t>(rows, 8); ++r) {
    for (const pstcore::prop_tag tag : table->get_prop_list()) {
      failures += RefusedCleanly([&] {
        table->get_cell_value(r, tag);
        if (pstcore::get_fixed_value_size(pstcore::get_tag_type(tag)) == 0) table->read_cell(r, tag);
      });
    }
    failures += RefusedCleanly([&] { table->lookup_row(table->get_row_id(r)); });
  }
  return failures;
}

class TableCorruptionTest : public VariantTest<unsigned long long> {
 protected:
  void SetUp() override {
    HandTable t;
    t.columns = {kRowId, kRowVer, kBody, kTime, kCount, kRead};
    t.ends = {20, 22, 23, 24};
    t.extra_items = {"A\0B\0"};
    for (uint32_t r = 0; r < 3; ++r) {
      t.rows.push_back(t.NewRow()
                           .Cell(kRowId, 0x24 + 0x20 * r)
                           .Cell(kRowVer, r)
                           .Cell(kBody, TableFileBuilder::ExtraHid(t, 0))
                           .Cell(kTime, 0x1234567890ULL)
                           .Cell(kCount, 3)
                           .Cell(kRead, 1));
    }
    TableFileBuilder builder(fixture_);
    heap_ = builder.TableHeap(t);
    builder.AddTable(kTableNid, t);
    builder.Finish();
    db_ = Open();
  }

  pstcore::node Damaged(size_t at, uint8_t value) {
    pstcore::node n = db_->lookup_node(kTableNid);
    n->write(std::vector<uint8_t>{value}, at);
    return n;
  }

  std::string heap_;
  boost::shared_ptr<pstcore::database_impl<unsigned long long>> db_;
};

TEST_F(TableCorruptionTest, TheUndamagedTableReadsWhole) { EXPECT_EQ(ReadAll(db_->lookup_node(kTableNid)), 0); }

TEST_F(TableCorruptionTest, EveryByteChangedRaisesOrReads) {
  for (size_t at = 0; at < heap_.size(); ++at) {
    for (const uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
      ReadAll(Damaged(at, value));
    }
  }
}

TEST_F(TableCorruptionTest, ACutHeapRaisesOrReads) {
  for (size_t size = 1; size < heap_.size(); ++size) {
    pstcore::node n = db_->lookup_node(kTableNid);
    n->resize(size);
    ReadAll(n);
  }
}

}  // namespace
}  // namespace pst_testing
