// Tables (add, cut, move, the row map from 17 rows, kind and scope) and their row cursors.
#include "mork/MkTable.h"

#include <gtest/gtest.h>

#include "mork/MkCursor.h"
#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::StoreFixture;

// The table and Row(1) share the oid {0x80, 1}; tables and rows are looked up separately, so the
// two do not clash. The table holds no rows until a test adds some.
class TableTest : public ::testing::Test, public StoreFixture {
 protected:
  TableTest() {
    const MkOid oid{0x80, 1};
    table = store->OidToTable(ev(), &oid, nullptr);
  }
  // Asking again for an id has to yield the same row, since the tests read mRow_GcUses through a
  // second call.
  MkRow* Row(uint32_t id) {
    const MkOid oid{0x80, id};
    return store->OidToRow(ev(), &oid);
  }
  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < table->GetRowCount(); ++i) ids.push_back(table->RowAt(i)->mRow_Oid.mOid_Id);
    return ids;
  }
  MkTable* table = nullptr;
};

TEST_F(TableTest, AddCutAndMoveRows) {
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->mTable_Kind, MkToken_kNoKind);
  uint32_t scope = 0;
  table->GetRowScope(mev(), &scope);
  EXPECT_EQ(scope, 0x80u);
  for (uint32_t id = 1; id <= 3; ++id) table->AddRow(ev(), Row(id));
  table->AddRow(ev(), Row(2));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Row(2)->mRow_GcUses, 1);
  // The target 1000 is clamped to the last position, 2, and rows 2 and 3 each move down one place.
  EXPECT_EQ(table->MoveRow(ev(), Row(1), 0, 1000), 2);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{2, 3, 1}));
  const uint32_t seed = table->mTable_RowArray.mArray_Seed;
  // The hint 2 is wrong on purpose, as row 3 sits at position 1. That is also the target, so
  // nothing moves and the seed must not change.
  EXPECT_EQ(table->MoveRow(ev(), Row(3), 2, 1), 1);
  EXPECT_EQ(table->mTable_RowArray.mArray_Seed, seed);
  EXPECT_EQ(table->MoveRow(ev(), Row(9), 0, 0), -1);
  table->CutRow(ev(), Row(3));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(Row(3)->mRow_GcUses, 0);
  table->CutAllRows(ev());
  EXPECT_EQ(table->GetRowCount(), 0u);
  EXPECT_TRUE(env->Good());
}

TEST_F(TableTest, TheSeventeenthRowBuildsTheRowMap) {
  for (uint32_t id = 1; id <= 16; ++id) table->AddRow(ev(), Row(id));
  EXPECT_EQ(table->mTable_RowMap, nullptr);
  table->AddRow(ev(), Row(17));
  ASSERT_NE(table->mTable_RowMap, nullptr);
  table->AddRow(ev(), Row(5));
  EXPECT_EQ(table->GetRowCount(), 17u);
  bool has = false;
  const MkOid present{0x80, 9}, absent{0x80, 99};
  table->HasOid(mev(), &present, &has);
  EXPECT_TRUE(has);
  table->HasOid(mev(), &absent, &has);
  EXPECT_FALSE(has);
  // The cut has to reach both structures: the count comes from the array, while the map serves
  // membership from 17 rows on.
  table->CutRow(ev(), Row(9));
  table->HasOid(mev(), &present, &has);
  EXPECT_FALSE(has);
  EXPECT_EQ(table->GetRowCount(), 16u);
}

TEST_F(TableTest, InterfaceSlots) {
  table->SetTablePriority(mev(), 12);
  uint32_t priority = 0;
  table->GetTablePriority(mev(), &priority);
  EXPECT_EQ(priority, 9u);
  uint32_t count = 7;
  EXPECT_EQ(table->GetCount(mev(), &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(table->GetCount(mev(), nullptr), kMkResult_NilOut);
  MkOid oid;
  table->AddRow(ev(), Row(4));
  // With one row in the table only position 0 is valid. The failed call leaves an error in the
  // environment, which is cleared before NewRow runs.
  EXPECT_EQ(table->PosToOid(mev(), 1, &oid), kMkResult_Failure);
  EXPECT_EQ(oid, (MkOid{0, kMkId_Absent}));
  EXPECT_TRUE(env.hook.HasError("array index beyond end"));
  env->ClearErrors();
  // The absent id makes the store choose one, here 1. The row's scope differs from the table's
  // 0x80, yet the row still counts as the table's second.
  MkOid newOid{MkScope_kMeta, kMkId_Absent};
  IMorkRow* row = nullptr;
  table->NewRow(mev(), &newOid, &row);
  ASSERT_NE(row, nullptr);
  row->GetOid(mev(), &oid);
  EXPECT_EQ(oid, (MkOid{MkScope_kMeta, 1}));
  row->Release();
  EXPECT_EQ(table->GetRowCount(), 2u);
}

TEST_F(TableTest, RowCursorsWalkForwardAndBack) {
  for (uint32_t id = 1; id <= 3; ++id) table->AddRow(ev(), Row(id));
  IMorkTableRowCursor* cursor = nullptr;
  table->GetTableRowCursor(mev(), -1, &cursor);
  ASSERT_NE(cursor, nullptr);
  auto step = [&](bool forward) {
    IMorkRow* row = nullptr;
    int32_t pos = 99;
    if (forward) {
      cursor->NextRow(mev(), &row, &pos);
    } else {
      cursor->PrevRow(mev(), &row, &pos);
    }
    MkOid oid{0, 0};
    if (row) {
      row->GetOid(mev(), &oid);
      row->Release();
    }
    // The row was released above, so only its pointer is tested here; the id comes from the copy
    // in oid.
    return std::make_pair(pos, row ? oid.mOid_Id : 0u);
  };
  using Step = std::pair<int32_t, uint32_t>;
  EXPECT_EQ(step(true), (Step{0, 1}));
  EXPECT_EQ(step(true), (Step{1, 2}));
  EXPECT_EQ(step(true), (Step{2, 3}));
  // Running off the end reports the row count, 3, with no row, and further steps stay there.
  EXPECT_EQ(step(true), (Step{3, 0}));
  EXPECT_EQ(step(true), (Step{3, 0}));
  // The first step back from the end yields position 1, not the last row at position 2.
  EXPECT_EQ(step(false), (Step{1, 2}));
  EXPECT_EQ(step(false), (Step{0, 1}));
  EXPECT_EQ(step(false), (Step{-1, 0}));
  uint32_t count = 0;
  // The cast goes down to the concrete class and up again to reach its IMorkCursor base, which
  // adjusts the pointer correctly.
  EXPECT_EQ(static_cast<IMorkCursor*>(static_cast<MkTableRowCursor*>(cursor))->GetCount(mev(), &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(static_cast<IMorkCursor*>(static_cast<MkTableRowCursor*>(cursor))->GetSeed(mev(), &count),
            kMkResult_NotImplemented);
  cursor->Release();

  table->GetTableRowCursor(mev(), 1, &cursor);
  EXPECT_EQ(step(true), (Step{2, 3}));
  table->CutRow(ev(), Row(1));  // rows cut before the cursor shift the walk
  // Rows 2 and 3 now sit at positions 0 and 1, but the cursor still stands at 2, so its next step
  // goes to 3 and finds no row.
  EXPECT_EQ(step(true), (Step{3, 0}));
  cursor->Release();
  EXPECT_TRUE(env->Good());
}

TEST_F(TableTest, PortTableCursorsVisitEveryTable) {
  const MkOid other{0x81, 5};
  MkTable* second = store->OidToTable(ev(), &other, nullptr);
  second->mTable_Kind = 0xC4;
  IMorkPortTableCursor* cursor = nullptr;
  // Zero for scope and kind filters nothing out, so tables of scopes 0x80 and 0x81 are both
  // visited.
  store->GetPortTableCursor(mev(), 0, 0, &cursor);
  ASSERT_NE(cursor, nullptr);
  std::vector<uint32_t> kinds;
  for (IMorkTable* t = nullptr; cursor->NextTable(mev(), &t) == 0 && t;) {
    uint32_t kind = 0;
    t->GetTableKind(mev(), &kind);
    kinds.push_back(kind);
    t->Release();
  }
  // Sorting makes the check independent of the visiting order; 'n' is 0x6E and so comes before
  // 0xC4.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint32_t>{MkToken_kNoKind, 0xC4}));
  cursor->Release();
  // A scope without tables still yields a cursor, whose first NextTable gives nil without an
  // error.
  store->GetPortTableCursor(mev(), 0x99, 0, &cursor);
  IMorkTable* none = nullptr;
  cursor->NextTable(mev(), &none);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(store->mStore_RowSpaces.GetRowSpace(ev(), 0x99), nullptr);
  cursor->Release();
  EXPECT_TRUE(env->Good());
}

}  // namespace
