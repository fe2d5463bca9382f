// The builder's events filling a store: scopes flowing from defaults to tables, rows and cells,
// table metas (kind, status, scopes), cut marks and positions, aliases and value mids, form
// cells, and the group bookkeeping.
#include "mork/MkBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::StoreFixture;

class BuilderTest : public ::testing::Test, public StoreFixture {
 protected:
  BuilderTest() {
    // An opened store cannot dirty nor give ids of its own while its file is read.
    store->mStore_CanAutoAssignAtomIdentity = false;
    store->mStore_CanDirty = false;
  }
  std::vector<uint32_t> RowIds(MkTable* table) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; table && i < table->GetRowCount(); ++i) ids.push_back(table->RowAt(i)->mRow_Oid.mOid_Id);
    return ids;
  }
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// Rows of any width up to the widest there can be are merged in time in proportion to their
// cells: a later occurrence of the row changes a column in place, cuts one and adds it again at
// the end, and changes the last.
TEST_F(BuilderTest, WideRowsAreTakenWholeAndMergedAgain) {
  for (uint32_t width : {65u, 60000u}) {
    SCOPED_TRACE(width);
    const uint32_t id = width;
    std::string text = "[" + Hex(id);
    for (uint32_t i = 0; i < width; ++i) text += "(^" + Hex(0x80 + i) + "=v" + std::to_string(i) + ")";
    ASSERT_TRUE(Parse(text + "]"));
    MkRow* row = Row('r', id);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->mRow_Length, width);
    const uint32_t last = 0x80 + width - 1;
    ASSERT_TRUE(Parse("[" + Hex(id) + "(^80=changed)-(^81=)(^" + Hex(last) + "=end)(^81=back)]"));
    ASSERT_EQ(row->mRow_Length, width);
    EXPECT_EQ(row->mRow_Cells[0].GetColumn(), 0x80u);
    EXPECT_EQ(Value(row, 0x80), "changed");
    EXPECT_EQ(row->mRow_Cells[1].GetColumn(), 0x82u);
    EXPECT_EQ(row->mRow_Cells[width - 2].GetColumn(), last);
    EXPECT_EQ(Value(row, last), "end");
    EXPECT_EQ(row->mRow_Cells[width - 1].GetColumn(), 0x81u);
    EXPECT_EQ(Value(row, 0x81), "back");
    EXPECT_EQ(Value(row, 0x90), "v16");
  }
  EXPECT_TRUE(env->Good());
}

TEST_F(BuilderTest, EveryGlitchIsAWarning) {
  ASSERT_TRUE(Parse("<>"));  // the store has its file
  MkBuilder* builder = store->LazyGetBuilder(ev());
  ASSERT_NE(builder, nullptr);
  const MkGlitch glitch;
  builder->OnPortGlitch(ev(), glitch);
  builder->OnGroupGlitch(ev(), glitch);
  builder->OnPortRowGlitch(ev(), glitch);
  builder->OnTableGlitch(ev(), glitch);
  builder->OnMetaGlitch(ev(), glitch);
  builder->OnRowGlitch(ev(), glitch);
  builder->OnDictGlitch(ev(), glitch);
  builder->OnAliasGlitch(ev(), glitch);
  builder->OnCellGlitch(ev(), glitch);
  EXPECT_EQ(env.hook.warnings, std::vector<std::string>(9, "parsing glitch"));
  EXPECT_TRUE(env->Good());
  store->ForgetBuilder(ev());
}

// A small file is read whole with blocks no larger than an allocator keeps at hand for each
// thread (32 KiB): neither its stream's buffer nor its store's zone asks for more.
TEST_F(BuilderTest, ASmallFileAsksItsHeapForNoBigBlock) {
  ASSERT_TRUE(
      Parse("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> (80=subject)(81=sender)>\n"
            "{1:^80 {(k^81:c)} [1(^80=Hello)(^81=Someone)]}\n"));
  EXPECT_EQ(Value(Row(0x80, 1), 0x80), "Hello");
  for (const uint32_t size : env.heap.requests) EXPECT_LE(size, 32768u);
}

TEST_F(BuilderTest, RowsTakeTheScopeOfTheLastTable) {
  ASSERT_TRUE(Parse("[5(^81=x)]{1:^80 {(k^C4:c)} 1C }[1D(^81=y)]"));
  EXPECT_EQ(Value(Row('r', 5), 0x81), "x");
  MkTable* table = Table(0x80, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->mTable_Kind, 0xC4u);
  EXPECT_EQ(RowIds(table), std::vector<uint32_t>{0x1C});
  EXPECT_EQ(Value(Row(0x80, 0x1D), 0x81), "y");
}

TEST_F(BuilderTest, StatusSetsPriorityAndFlagsOnEachOccurrence) {
  ASSERT_TRUE(Parse("{1 {(k=t)(s=7uv)} }"));
  MkTable* table = Table(0, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->mTable_Priority, 7);
  EXPECT_EQ(table->mTable_Flags & (MkTable_kUniqueBit | MkTable_kVerboseBit), 3);
  ASSERT_TRUE(Parse("{1 {(k=t)(s=5)} }"));
  EXPECT_EQ(table->mTable_Priority, 5);
  EXPECT_EQ(table->mTable_Flags & (MkTable_kUniqueBit | MkTable_kVerboseBit), 3);
  ASSERT_TRUE(Parse("{1 {(k=t)} }"));
  EXPECT_EQ(table->mTable_Priority, 9);
}

TEST_F(BuilderTest, AKindNamedAsTextBecomesItsToken) {
  ASSERT_TRUE(Parse("{1:^80 {(k=ns:msg:db:table:kind:msgs)} }"));
  const uint32_t kind = store->QueryToken(ev(), "ns:msg:db:table:kind:msgs");
  EXPECT_GE(kind, 0x80u);
  EXPECT_EQ(Table(0x80, 1)->mTable_Kind, kind);
}

TEST_F(BuilderTest, CutMarksAndPositions) {
  ASSERT_TRUE(Parse("<(A1=a)(A2=b)>{1 {(k=t)} [1(^81^A1)(^82^A2)] 2 3 4 }"));
  ASSERT_TRUE(Parse("{1 {(k=t)} -2 4!0 [-1(^83=c)] [3 -(^81=)(^82=z)] }"));
  // A table's mid without a scope names scope 0, and its rows take it.
  MkTable* table = Table(0, 1);
  EXPECT_EQ(RowIds(table), (std::vector<uint32_t>{4, 1, 3}));
  MkRow* row = Row(0, 1);
  EXPECT_EQ(row->mRow_Length, 1u);
  EXPECT_EQ(Value(row, 0x83), "c");
  ASSERT_TRUE(Parse("{-1 {(k=t)} 3 }"));
  EXPECT_EQ(RowIds(table), std::vector<uint32_t>{3});
}

// A zero byte right after a line break goes with the break, in the stream's buffer as elsewhere.
TEST_F(BuilderTest, AZeroByteAfterALineBreakGoesWithIt) {
  const std::string text("{1:^80 {(k^C4:c)}\n\0[1(^81=a)\n\0(^82=b)]\n\0}", 41);
  ASSERT_TRUE(Parse(text));
  EXPECT_EQ(env.hook.warnings, std::vector<std::string>{});
  EXPECT_EQ(Value(Row(0x80, 1), 0x82), "b");
}

// A cell's id is found in the atom scope its table's meta sets, whether the cell is read in its
// plain form or, with a space before the id, by the general reader; after the table (whose row
// scope its rows keep), in the default one.
TEST_F(BuilderTest, CellIdsAreFoundInTheTablesAtomScope) {
  ASSERT_TRUE(Parse("<<(a=x)>(A3=scoped)><(A3=plain)>{1:^80 {(k^C4:c)(a=x)} [1(^81^A3)(^82 ^A3)] }"
                    "[2(^81^A3)(^82 ^A3)]"));
  EXPECT_EQ(Value(Row(0x80, 1), 0x81), "scoped");
  EXPECT_EQ(Value(Row(0x80, 1), 0x82), "scoped");
  EXPECT_EQ(Value(Row(0x80, 2), 0x81), "plain");
  EXPECT_EQ(Value(Row(0x80, 2), 0x82), "plain");
}

TEST_F(BuilderTest, AFormCellSetsTheFormOfTheRowsLaterValues) {
  ASSERT_TRUE(Parse("[1(^81=a)[(f=X)](^82=b)]"));
  MkYarn yarn;
  MkAtom::AliasYarn(Row('r', 1)->GetCellAtom(ev(), 0x82), &yarn);
  EXPECT_EQ(Text(yarn), "b");
  EXPECT_EQ(yarn.mYarn_Form, uint32_t('X'));
  MkAtom::AliasYarn(Row('r', 1)->GetCellAtom(ev(), 0x81), &yarn);
  EXPECT_EQ(yarn.mYarn_Form, 0u);
}

TEST_F(BuilderTest, ValuesLongerThanTheInternLimitAreKept) {
  const std::string longValue(1025, 'L');
  ASSERT_TRUE(Parse("<(A3=" + longValue + ")>[1(^81^A3)(^82=" + longValue + ")]"));
  EXPECT_EQ(Value(Row('r', 1), 0x81), longValue);
  EXPECT_EQ(Value(Row('r', 1), 0x82), longValue);
}

// A literal value equal to a dictionary entry of the value space is that entry (the later of two
// with the same text), whatever its length; a literal no entry equals, even one of an entry's
// length, stays an atom of its own.
TEST_F(BuilderTest, LiteralsEqualToADictionaryEntryAreThatEntry) {
  const std::string long64(64, 'x'), long100(100, 'y'), other100(99, 'y');
  ASSERT_TRUE(Parse("<(A1=)(A2=7)(A3=" + long64 + ")(A4=" + long100 + ")(A5=dup)(A6=dup)>\n[1(^81=)(^82=7)(^83=8)(^84=" +
                    long64 + ")(^85=" + long100 + ")(^86=" + other100 + "y)(^87=" + other100 + "z)(^88=dup)(^89=du)]"));
  struct Case {
    uint32_t column;
    uint32_t id;  // 0: an atom of its own
  };
  for (const Case c : {Case{0x81, 0xA1}, Case{0x82, 0xA2}, Case{0x83, 0}, Case{0x84, 0xA3}, Case{0x85, 0xA4},
                       Case{0x86, 0xA4}, Case{0x87, 0}, Case{0x88, 0xA6}, Case{0x89, 0}}) {
    SCOPED_TRACE(c.column);
    const MkAtom* atom = Row('r', 1)->GetCellAtom(ev(), c.column);
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(atom->IsBook(), c.id != 0);
    if (c.id) {
      EXPECT_EQ(static_cast<const MkBookAtom*>(atom)->mBookAtom_Id, c.id);
    }
  }
}

TEST_F(BuilderTest, GroupsAreCountedAndTheirPlacesKept) {
  const std::string text = "<>@$${7{@<>@$$}7}@\n@$${3{@<>@$$}3}@\n@$${9{@<>@$$}9}@";
  ASSERT_TRUE(Parse(text));
  EXPECT_EQ(store->mStore_CommitGroupIdentity, 10u);
  EXPECT_EQ(store->mStore_FirstCommitGroupPos, int32_t(text.find("{@") + 2));
  EXPECT_EQ(store->mStore_SecondCommitGroupPos, int32_t(text.find("@$${3{@") + 7));
}

struct Failure {
  const char* text;
  const char* error;
};

class BuilderFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(BuilderFailureTest, EndsTheParseBroken) {
  StoreFixture f;
  EXPECT_FALSE(f.Parse(GetParam().text));
  EXPECT_TRUE(f.env.hook.HasError(GetParam().error)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderFailureTest,
                         ::testing::Values(Failure{"{1 [1(^81=x)] }", "missing table kind"},
                                           Failure{"{1 {(k^C4)} }", "column space != 'c'"},
                                           Failure{"[1(^81^A3)]", "undefined cell value alias"},
                                           Failure{"<<(f=X)>(80=x)>", "nil mBuilder_Cell"},
                                           Failure{"[1[(f=X)](^81=a)]", "nil mBuilder_Cell"},
                                           Failure{"<(A1=a)><(A1=b)>", "duplicate alias ID"},
                                           Failure{"{1 {(k=t) [2] [3]} }", "duplicate table meta row"},
                                           Failure{"<(0=a)>", "zero atom ID"}));

TEST(BuilderTableTest, RowsOfATableWithoutKindAreAddedBeforeTheFailure) {
  StoreFixture f;
  EXPECT_FALSE(f.Parse("{1 [1(^81=x)] 2 }"));
  MkTable* table = f.Table(0, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetRowCount(), 2u);
}

}  // namespace
