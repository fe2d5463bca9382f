// Rows and row spaces: taking parsed cells, adding, changing and cutting columns, ids, column
// indexes, and the row and cell handles over them.
#include "mork/MkRow.h"

#include <gtest/gtest.h>

#include "mork/MkRowObject.h"
#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::StoreFixture;

// Values go in through the store's own dictionary, so equal texts share one atom and the tests can
// check its use count as well as the row's contents.
class RowTest : public ::testing::Test, public StoreFixture {
 protected:
  MkRow* NewRow(uint32_t id) {
    const MkOid oid{MkScope_kRow, id};
    return store->NewRowWithOid(ev(), &oid);
  }
  void Add(MkRow* row, uint32_t column, const std::string& value) {
    const MkYarn yarn = Yarn(value);
    row->AddColumn(ev(), column, &yarn, store);
  }
  // The loose cell holds a use of its atom, found or made in the store's dictionary. Whoever calls
  // this must give that use back, which Take does.
  MkCell Cell(uint32_t column, const std::string& value, uint8_t change = MkChange_kAdd) {
    MkCell cell;
    cell.SetColumnAndChange(column, change);
    const MkYarn yarn = Yarn(value);
    cell.SetAtom(ev(), store->YarnToAtom(ev(), &yarn, true), &store->mStore_Pool);
    return cell;
  }
  // Takes the cells as the builder does, releasing what the row did not keep.
  void Take(MkRow* row, std::vector<MkCell> cells) {
    row->TakeCells(ev(), cells.data(), uint32_t(cells.size()), store);
    // Drops the use a cell still holds after the row has taken its share. Left out, the count of
    // uses checked after the cases could come out too high.
    for (MkCell& cell : cells) cell.SetAtom(ev(), nullptr, &store->mStore_Pool);
  }
  std::vector<std::pair<uint32_t, std::string>> Cells(const MkRow* row) {
    std::vector<std::pair<uint32_t, std::string>> cells;
    for (uint32_t i = 0; i < row->mRow_Length; ++i) {
      MkYarn yarn;
      MkAtom::AliasYarn(row->mRow_Cells[i].mCell_Atom, &yarn);
      cells.emplace_back(row->mRow_Cells[i].GetColumn(), Text(yarn));
    }
    return cells;
  }
  using Cells_t = std::vector<std::pair<uint32_t, std::string>>;
};

// A changed column keeps its place. When one batch names a column twice the later cell wins, as
// with "D" and "D2" for 0x84, and a cut followed by an add moves 0x81 to the end, since the old
// cell is gone when the new one is appended.
TEST_F(RowTest, TakingCellsReplacesColumnsInPlaceAppendsNewOnesAndCutsMarkedOnes) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, std::string, uint8_t>> incoming;
    Cells_t expected;
  } cases[] = {
      {"changed column", {{0x82, "B2", 'a'}}, {{0x81, "A"}, {0x82, "B2"}, {0x83, "C"}}},
      {"same and changed", {{0x81, "A", 'a'}, {0x83, "C2", 'a'}}, {{0x81, "A"}, {0x82, "B"}, {0x83, "C2"}}},
      {"new column", {{0x84, "D", 'a'}, {0x84, "D2", 'a'}}, {{0x81, "A"}, {0x82, "B"}, {0x83, "C"}, {0x84, "D2"}}},
      {"cut column", {{0x82, "", 'c'}}, {{0x81, "A"}, {0x83, "C"}}},
      {"cut then added", {{0x81, "", 'c'}, {0x81, "A3", 'a'}}, {{0x82, "B"}, {0x83, "C"}, {0x81, "A3"}}},
      {"cut of a missing column", {{0x90, "", 'c'}}, {{0x81, "A"}, {0x82, "B"}, {0x83, "C"}}},
  };
  // Every case needs a fresh row: asking for an id already in use would return the earlier row
  // with its cells.
  uint32_t id = 1;
  for (const Case& c : cases) {
    MkRow* row = NewRow(id++);
    Take(row, {Cell(0x81, "A"), Cell(0x82, "B"), Cell(0x83, "C")});
    std::vector<MkCell> incoming;
    for (const auto& [column, value, change] : c.incoming) incoming.push_back(Cell(column, value, change));
    Take(row, incoming);
    EXPECT_EQ(Cells(row), c.expected) << c.name;
  }
  EXPECT_TRUE(env->Good());
  // Every cell use went back: only the row's cells hold the atoms now.
  const MkYarn a = Yarn("A");
  // Looks the atom up without making one. Five of the six rows still hold "A" in 0x81; the
  // cut-then-added row has "A3" there.
  EXPECT_EQ(store->YarnToAtom(ev(), &a, false)->mAtom_CellUses, cases[0].expected.size() > 0 ? 5 : 0);
}

TEST_F(RowTest, AddChangeAndCutColumns) {
  MkRow* row = NewRow(1);
  Add(row, 0x81, "one");
  Add(row, 0x82, "two");
  Add(row, 0x81, "uno");
  EXPECT_EQ(Cells(row), (Cells_t{{0x81, "uno"}, {0x82, "two"}}));
  row->CutColumn(ev(), 0x81);
  EXPECT_EQ(Cells(row), (Cells_t{{0x82, "two"}}));
  row->CutColumn(ev(), 0x99);
  Add(row, 0x83, "three");
  row->CutAllColumns(ev());
  EXPECT_EQ(row->mRow_Length, 0);
  // Cutting every column leaves no cell array behind either, so the pointer must be nil and not
  // only the length 0.
  EXPECT_EQ(row->mRow_Cells, nullptr);
  EXPECT_TRUE(env->Good());
  // 0x1000000 needs 25 bits, one more than a column token may have; 0xFFFFFF would be the last to
  // fit. Good() is checked first because this call leaves an error.
  Add(row, 0x1000000, "too wide");
  EXPECT_TRUE(env.hook.HasError("column token over 24 bits"));
}

TEST_F(RowTest, WalkingColumns) {
  MkRow* row = NewRow(1);
  Add(row, 0x81, "a");
  Add(row, 0x82, "b");
  char buffer[8];
  MkYarn yarn;
  yarn.mYarn_Buf = buffer;
  yarn.mYarn_Size = sizeof(buffer);
  uint32_t column = 0;
  std::vector<uint32_t> seen;
  // The column passed in says where to go on from: 0 gives 0x81, 0x81 gives 0x82, and 0x82 gives
  // 0, which ends the loop.
  do {
    row->NextColumn(ev(), &column, &yarn);
    seen.push_back(column);
  } while (column);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x81, 0x82, 0}));
  column = 0x99;
  row->NextColumn(ev(), &column, &yarn);
  EXPECT_EQ(column, 0u);
  EXPECT_EQ(yarn.mYarn_Fill, 0u);
  row->SeekColumn(ev(), 1, &column, &yarn);
  EXPECT_EQ(column, 0x82u);
  EXPECT_EQ(Text(yarn), "b");
  row->SeekColumn(ev(), row->mRow_Length, &column, &yarn);
  EXPECT_EQ(column, 0u);
  EXPECT_EQ(yarn.mYarn_Fill, 0u);
}

TEST_F(RowTest, RowIdsAndCreation) {
  MkRowSpace* space = store->LazyGetRowSpace(ev(), MkScope_kRow);
  const MkOid minusOne{MkScope_kRow, kMkId_Absent};
  EXPECT_EQ(space->NewRowWithOid(ev(), &minusOne), nullptr);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"row ID is -1"}));
  env->ClearErrors();
  MkRow* first = NewRow(1);
  const uint32_t rows = space->mRowSpace_Rows.mMap_Fill;
  EXPECT_EQ(NewRow(1), first);
  EXPECT_EQ(space->mRowSpace_Rows.mMap_Fill, rows);
  for (uint32_t id = 2; id <= 8; ++id) NewRow(id);
  // Ids 1 to 8 are taken, so winding the next id back to 1 makes NewRow run into them. It gives
  // nil without an error but leaves the next id at 10, and the following call succeeds with that
  // id.
  space->mRowSpace_NextRowId = 1;
  EXPECT_EQ(space->NewRow(ev()), nullptr);
  EXPECT_TRUE(env->Good());
  EXPECT_EQ(space->mRowSpace_NextRowId, 10u);
  EXPECT_EQ(space->NewRow(ev())->mRow_Oid.mOid_Id, 10u);
}

TEST_F(RowTest, GcUsesAreStickyAt255AndStopAtZero) {
  MkRow* row = NewRow(1);
  // Once at 255 the count stays there: an add does not wrap it and a cut does not lower it.
  row->mRow_GcUses = 255;
  row->AddRowGcUse(ev());
  row->CutRowGcUse(ev());
  EXPECT_EQ(row->mRow_GcUses, 255);
  row->mRow_GcUses = 0;
  EXPECT_EQ(row->CutRowGcUse(ev()), 0);
  EXPECT_TRUE(env.hook.HasWarning("mRow_GcUses underflow"));
}

TEST_F(RowTest, CopyingRows) {
  MkRow* source = NewRow(1);
  Add(source, 0x81, "a");
  MkRow* copy = NewRow(2);
  copy->AddRow(ev(), source);
  EXPECT_EQ(Cells(copy), (Cells_t{{0x81, "a"}}));
  copy->AddRow(ev(), source);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"method is stub only"}));
}

TEST_F(RowTest, ColumnIndexesFindRowsByValue) {
  MkRow* a = NewRow(1);
  MkRow* b = NewRow(2);
  Add(a, 0x81, "alpha");
  Add(b, 0x81, "beta");
  MkRowSpace* space = a->mRow_Space;
  const MkYarn beta = Yarn("beta"), gamma = Yarn("gamma");
  EXPECT_EQ(space->FindRow(ev(), 0x81, &beta), b);
  EXPECT_EQ(space->FindRow(ev(), 0x81, &gamma), nullptr);
  Add(b, 0x81, "gamma");  // the index follows the change
  const MkYarn g2 = Yarn("gamma");
  EXPECT_EQ(space->FindRow(ev(), 0x81, &g2), b);
  EXPECT_EQ(space->FindRow(ev(), 0x81, &beta), nullptr);
  // Seven more columns, 0x82 to 0x88, join 0x81 in having an index, which makes eight; the ninth,
  // 0x90, is refused.
  for (uint32_t column = 0x82; column < 0x82 + 7; ++column) EXPECT_NE(space->ForceMap(ev(), column), nullptr);
  EXPECT_EQ(space->ForceMap(ev(), 0x90), nullptr);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"too many indexes"}));
}

TEST_F(RowTest, RowHandlesReadValuesWithoutCopying) {
  MkRow* row = NewRow(0x1A);
  Add(row, 0x81, "value");
  IMorkRow* handle = row->AcquireRowHandle(ev(), store);
  MkYarn yarn;
  EXPECT_EQ(handle->AliasCellYarn(mev(), 0x81, &yarn), 0u);
  EXPECT_EQ(Text(yarn), "value");
  EXPECT_EQ(yarn.mYarn_Size, 5u);
  EXPECT_EQ(yarn.mYarn_Form, 0u);
  // The same address as the atom's own bytes is what shows that nothing was copied.
  EXPECT_EQ(yarn.mYarn_Buf, static_cast<MkSmallBookAtom*>(row->GetCellAtom(ev(), 0x81))->Body());
  EXPECT_EQ(handle->AliasCellYarn(mev(), 0x99, &yarn), 0u);
  EXPECT_EQ(yarn.mYarn_Buf, nullptr);
  EXPECT_EQ(yarn.mYarn_Fill, 0u);

  char small[3];
  MkYarn copy;
  copy.mYarn_Buf = small;
  copy.mYarn_Size = sizeof(small);
  // Five bytes go into room for three: "val" is copied and the 2 left over are counted in
  // mYarn_More.
  handle->GetCellYarn(mev(), 0x81, &copy);
  EXPECT_EQ(Text(copy), "val");
  EXPECT_EQ(copy.mYarn_More, 2u);

  MkOid oid;
  EXPECT_EQ(handle->GetOid(mev(), &oid), 0u);
  EXPECT_EQ(oid, (MkOid{MkScope_kRow, 0x1A}));
  // The row gives out its one handle again with another reference, which the Release below pays
  // back.
  EXPECT_EQ(row->AcquireRowHandle(ev(), store), handle);
  handle->Release();

  void* face = nullptr;
  EXPECT_EQ(handle->QueryInterface(kIID_IMorkUnknown, &face), 0u);
  EXPECT_EQ(face, static_cast<IMorkObject*>(static_cast<MkRowObject*>(handle)));
  static_cast<IMorkObject*>(face)->Release();
  EXPECT_EQ(handle->QueryInterface(kIID_IMorkTable, &face), kMkResult_NoInterface);

  // This was the last reference. The row must forget the handle, or the next request would get a
  // dead one.
  EXPECT_EQ(handle->Release(), 0u);
  EXPECT_EQ(row->mRow_Object, nullptr);
  IMorkRow* again = row->AcquireRowHandle(ev(), store);
  // The new handle may land at the old address, so it is only checked for nil.
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(row->mRow_Object, static_cast<MkRowObject*>(again));
  again->Release();
  EXPECT_TRUE(env->Good());
}

TEST_F(RowTest, CellHandlesFindTheirCellAgain) {
  MkRow* row = NewRow(1);
  Add(row, 0x81, "a");
  Add(row, 0x82, "b");
  IMorkRow* handle = row->AcquireRowHandle(ev(), store);
  IMorkCell* cell = nullptr;
  handle->GetCell(mev(), 0x82, &cell);
  ASSERT_NE(cell, nullptr);
  row->CutColumn(ev(), 0x81);  // the cell moves to position 0
  MkYarn yarn;
  EXPECT_EQ(cell->AliasYarn(mev(), &yarn), 0u);
  EXPECT_EQ(Text(yarn), "b");
  uint32_t column = 0;
  cell->GetColumn(mev(), &column);
  EXPECT_EQ(column, 0x82u);
  row->CutColumn(ev(), 0x82);
  // With its column gone the handle has nothing to find, and reports an error instead of reading
  // another cell.
  EXPECT_EQ(cell->AliasYarn(mev(), &yarn), kMkResult_Failure);
  EXPECT_TRUE(env.hook.HasError("mCellObject_Col not in mCellObject_Row"));
  cell->Release();
  env->ClearErrors();
  // Starts non-nil, so that the nil below proves GetCell wrote its out value.
  IMorkCell* none = cell;
  handle->GetCell(mev(), 0, &none);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(env.hook.HasError(" zero mk_column"));
  handle->Release();
}

TEST_F(RowTest, RowCellCursorsWalkTheCells) {
  MkRow* row = NewRow(1);
  Add(row, 0x81, "a");
  Add(row, 0x82, "b");
  IMorkRow* handle = row->AcquireRowHandle(ev(), store);
  IMorkRowCellCursor* cursor = nullptr;
  handle->GetRowCellCursor(mev(), -1, &cursor);
  ASSERT_NE(cursor, nullptr);
  std::vector<int32_t> positions;
  // Four calls on two cells: positions 0 and 1, then -1 for the end, after which the cursor starts
  // over at 0.
  for (int i = 0; i < 4; ++i) {
    IMorkCell* cell = nullptr;
    uint32_t column = 0;
    int32_t pos = 0;
    cursor->NextCell(mev(), &cell, &column, &pos);
    positions.push_back(pos);
    if (cell) cell->Release();
  }
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, -1, 0}));
  cursor->Release();
  handle->Release();
  EXPECT_TRUE(env->Good());
}

}  // namespace
