// Atoms, their hashes, equality, cell uses and yarns, atom spaces and interning.
#include "mork/MkAtom.h"

#include <gtest/gtest.h>

#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::StoreFixture;
using mork_testing::TestEnv;

// Gives the tests an atom to hash, compare or look up with. Building it leaves the space's maps as
// they were; an entry appears when the result goes to MakeBookAtomCopy or MakeBookAtomCopyWithAid.
MkStagedBookAtom Staged(MkEnv* ev, const std::string& bytes, uint32_t form, MkAtomSpace* space) {
  MkBuf buf;
  buf.mBuf_Body = const_cast<char*>(bytes.data());
  buf.mBuf_Fill = uint32_t(bytes.size());
  MkStagedBookAtom staged;
  staged.InitStagedBook(ev, buf, form, space, 1);
  return staged;
}

TEST(MkAtomTest, BodyHashAndEquality) {
  StoreFixture f;
  MkAtomSpace* space = f.store->LazyGetGroundAtomSpace(f.ev());
  struct Case {
    // Each further byte shifts the hash left by four bits before it is added: "a" gives 0x61, and
    // "ab" gives 0x610 + 0x62 = 0x672. The empty body hashes to 0.
    const char* body;
    uint32_t hash;
  } cases[] = {{"", 0}, {"a", 0x61}, {"ab", 0x672}};
  for (const Case& c : cases) EXPECT_EQ(Staged(f.ev(), c.body, 0, space).HashBody(f.ev()), c.hash) << c.body;
  const MkStagedBookAtom a = Staged(f.ev(), "xy", 1, space), b = Staged(f.ev(), "xy", 2, space);
  EXPECT_FALSE(a.EqualFormAndBody(f.ev(), &b));
  // With no bytes to interpret the form does not count, so two empty bodies are equal under forms
  // 1 and 2, while "xy" above differs by form alone.
  const MkStagedBookAtom e1 = Staged(f.ev(), "", 1, space), e2 = Staged(f.ev(), "", 2, space);
  EXPECT_TRUE(e1.EqualFormAndBody(f.ev(), &e2));
  EXPECT_TRUE(f.env->Good());
  MkAtom plain;
  // The kind byte decides whether there is a book body to hash. An anonymous kind yields 0 and
  // sets an error, which is why Good() is checked before this step.
  plain.mAtom_Kind = MkAtom_kKindSmallAnon;
  EXPECT_EQ(static_cast<MkBookAtom&>(plain).HashBody(f.ev()), 0u);
  EXPECT_TRUE(f.env.hook.HasError("non MkBookAtom"));
}

TEST(MkAtomTest, YarnsFromAtoms) {
  StoreFixture f;
  const std::string big(300, 'q');
  MkBuf buf;
  buf.mBuf_Body = const_cast<char*>(big.data());
  buf.mBuf_Fill = 300;
  MkAtom* atom = f.store->mStore_Pool.NewAnonAtom(f.ev(), buf, 0, &f.store->mStore_Zone);
  ASSERT_EQ(atom->mAtom_Kind, MkAtom_kKindLargeAnon);

  char small[100];
  MkYarn yarn;
  yarn.mYarn_Buf = small;
  yarn.mYarn_Size = sizeof(small);
  // A buffer too small for the value is still a success: 100 of the 300 bytes are copied and
  // mYarn_More reports the 200 left over.
  EXPECT_TRUE(MkAtom::GetYarn(atom, &yarn));
  EXPECT_EQ(yarn.mYarn_Fill, 100u);
  EXPECT_EQ(yarn.mYarn_More, 200u);
  MkYarn nobuf;
  // Without a buffer nothing is copied, yet mYarn_More is still counted against the stated size:
  // 300 - 100 = 200, not 300.
  nobuf.mYarn_Size = 100;
  EXPECT_TRUE(MkAtom::GetYarn(atom, &nobuf));
  EXPECT_EQ(nobuf.mYarn_Fill, 0u);
  EXPECT_EQ(nobuf.mYarn_More, 200u);

  MkYarn growing;
  growing.mYarn_Grow = [](MkYarn* y, uint32_t size) {
    // The string is static because the yarn keeps pointing into it after the callback returns; a
    // local one would be gone before the text is compared.
    static std::string storage;
    storage.resize(size);
    y->mYarn_Buf = storage.data();
    y->mYarn_Size = size;
  };
  EXPECT_TRUE(MkAtom::GetYarn(atom, &growing));
  EXPECT_EQ(growing.mYarn_Fill, 300u);
  EXPECT_EQ(growing.mYarn_More, 0u);
  EXPECT_EQ(StoreFixture::Text(growing), big);

  MkOidAtom oidAtom;
  oidAtom.InitRowOidAtom(MkOid{'r', 5});
  MkStagedBookAtom staged = Staged(f.ev(), "x", 0, f.store->LazyGetGroundAtomSpace(f.ev()));
  // An oid atom, a staged atom and null all refuse to give a yarn. The fields are filled
  // beforehand to show that a refusal clears them, so that a caller cannot read stale text. The
  // casts give the list a single element type.
  for (const MkAtom* none : {static_cast<const MkAtom*>(&oidAtom), static_cast<const MkAtom*>(&staged),
                             static_cast<const MkAtom*>(nullptr)}) {
    MkYarn alias;
    alias.mYarn_Buf = small;
    alias.mYarn_Fill = 5;
    EXPECT_FALSE(MkAtom::AliasYarn(none, &alias));
    EXPECT_EQ(alias.mYarn_Buf, nullptr);
    EXPECT_EQ(alias.mYarn_Fill, 0u);
    MkYarn copy;
    copy.mYarn_Fill = 5;
    EXPECT_FALSE(MkAtom::GetYarn(none, &copy));
    EXPECT_EQ(copy.mYarn_Fill, 0u);
  }
}

// The small kind takes up to 255 bytes and no form. One byte more, or a nonzero form on as few as
// 3 bytes, selects the large kind; an empty value without a form is small.
TEST(MkAtomTest, AnonymousKindsBySizeAndForm) {
  StoreFixture f;
  struct Case {
    uint32_t size, form;
    uint8_t kind;
  } cases[] = {{255, 0, 'a'}, {256, 0, 'A'}, {3, 7, 'A'}, {0, 0, 'a'}};
  for (const Case& c : cases) {
    const std::string bytes(c.size, 'z');
    MkBuf buf;
    buf.mBuf_Body = const_cast<char*>(bytes.data());
    buf.mBuf_Fill = c.size;
    EXPECT_EQ(f.store->mStore_Pool.NewAnonAtom(f.ev(), buf, c.form, &f.store->mStore_Zone)->mAtom_Kind, c.kind);
  }
}

TEST(MkAtomTest, CellUsesStopAt127AndNeverGoBelowZero) {
  TestEnv env;
  MkAtom atom;
  atom.mAtom_CellUses = 126;
  EXPECT_EQ(MkAtom::AddCellUse(&atom), 127);
  EXPECT_EQ(MkAtom::AddCellUse(&atom), 127);
  // At 127 the count is pinned: further uses were no longer counted, so cutting one must not lower
  // it, or the atom could reach zero while cells still point to it.
  EXPECT_EQ(MkAtom::CutCellUse(env.get(), &atom), 127);
  atom.mAtom_CellUses = 0;
  EXPECT_EQ(MkAtom::CutCellUse(env.get(), &atom), 0);
  EXPECT_TRUE(env.hook.HasWarning("mAtom_CellUses underflow"));
}

TEST(MkAtomSpaceTest, IdsAreAssignedFrom0x80AndAboveEveryAlias) {
  StoreFixture f;
  MkAtomSpace* space = f.store->LazyGetGroundAtomSpace(f.ev());
  MkBookAtom* first = space->MakeBookAtomCopy(f.ev(), Staged(f.ev(), "one", 0, space));
  EXPECT_EQ(first->mBookAtom_Id, 0x80u);
  EXPECT_EQ(first->mAtom_Change, MkAtom_kChangeAdded);
  // An explicit id above the current ones moves the automatic numbering past it, so the next atom
  // gets 0x201 and not 0x81.
  space->MakeBookAtomCopyWithAid(f.ev(), Staged(f.ev(), "two", 0, space), 0x200);
  EXPECT_EQ(space->MakeBookAtomCopy(f.ev(), Staged(f.ev(), "three", 0, space))->mBookAtom_Id, 0x201u);
  f.store->mStore_CanAutoAssignAtomIdentity = false;
  // The fill is taken before the refused copy, to show that the failure leaves no half-added atom
  // in the map.
  const uint32_t fill = space->mAtomSpace_AtomAids.mMap_Fill;
  EXPECT_EQ(space->MakeBookAtomCopy(f.ev(), Staged(f.ev(), "four", 0, space)), nullptr);
  EXPECT_EQ(f.env.hook.errors, (std::vector<std::string>{"false mStore_CanAutoAssignAtomIdentity"}));
  EXPECT_EQ(space->mAtomSpace_AtomAids.mMap_Fill, fill);
}

TEST(MkAtomSpaceTest, SpacesGrowPastTheirFirstSizes) {
  StoreFixture f;
  MkAtomSpace* space = f.store->LazyGetGroundAtomSpace(f.ev());
  EXPECT_EQ(space->mAtomSpace_AtomAids.mMap_Slots, 23u);
  // The map starts with 23 slots, so the 24th atom forces one doubling to 46. The ids run from
  // 0x80 to 0x97, and the loop below checks that each still leads to its own text after the move.
  for (int i = 0; i < 24; ++i) space->MakeBookAtomCopy(f.ev(), Staged(f.ev(), "v" + std::to_string(i), 0, space));
  EXPECT_EQ(space->mAtomSpace_AtomAids.mMap_Slots, 46u);
  for (uint32_t id = 0x80; id < 0x80 + 24; ++id) {
    MkBookAtom* atom = space->mAtomSpace_AtomAids.GetAid(f.ev(), id);
    ASSERT_NE(atom, nullptr) << id;
    MkYarn yarn;
    MkAtom::AliasYarn(atom, &yarn);
    EXPECT_EQ(StoreFixture::Text(yarn), "v" + std::to_string(id - 0x80));
  }
  EXPECT_TRUE(f.env->Good());
}

// Many bodies, numbered so that they differ only in their first bytes and share their last ones,
// with a second alias for some: every body is found as the atom added last for it, through every
// growth of the map and of its filter, and bodies never added are not found.
TEST(MkAtomSpaceTest, EveryBodyIsFoundThroughTheGrowthOfTheBodyMap) {
  StoreFixture f;
  MkAtomSpace* space = f.store->LazyGetGroundAtomSpace(f.ev());
  MkAtomBodyMap& bodies = space->mAtomSpace_AtomBodies;
  auto body = [](uint32_t i) { return std::to_string(i) + ".message@mail.example.org"; };
  constexpr uint32_t kCount = 20000;
  // Zero stands for no filter seen yet, so each change of the shift, the first one included, is
  // counted as a new filter.
  uint32_t filterShift = 0, filters = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::string bytes = body(i);
    space->MakeBookAtomCopyWithAid(f.ev(), Staged(f.ev(), bytes, 0, space), 0x100 + i);
    // The two id ranges cannot meet: the first ends at 0x100 + 19999 = 0x4F1F. The second alias
    // replaces the first in the body map, so the fill stays at one entry for each body, while
    // lookups return the later id.
    if (i % 3 == 0) space->MakeBookAtomCopyWithAid(f.ev(), Staged(f.ev(), bytes, 0, space), 0x100000 + i);
    if (bodies.mAtomBodyMap_FilterShift != filterShift) ++filters;
    filterShift = bodies.mAtomBodyMap_FilterShift;
  }
  EXPECT_EQ(bodies.mMap_Fill, kCount);
  EXPECT_GE(filters, 3u);
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::string bytes = body(i), other = body(i) + "!";
    const MkStagedBookAtom probe = Staged(f.ev(), bytes, 0, space);
    MkBookAtom* found = bodies.GetAtom(f.ev(), &probe);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->mBookAtom_Id, i % 3 == 0 ? 0x100000 + i : 0x100 + i);
    const MkStagedBookAtom absent = Staged(f.ev(), other, 0, space);
    EXPECT_EQ(bodies.GetAtom(f.ev(), &absent), nullptr) << i;
  }
  // The same bytes with another form are another body.
  const std::string seventh = body(7);
  const MkStagedBookAtom formed = Staged(f.ev(), seventh, 'x', space);
  EXPECT_EQ(bodies.GetAtom(f.ev(), &formed), nullptr);
  EXPECT_TRUE(f.env->Good());
}

TEST(MkStoreAtomTest, ValuesAreInternedAndTokensNamed) {
  StoreFixture f;
  const MkYarn hello = StoreFixture::Yarn("hello");
  MkAtom* a = f.store->YarnToAtom(f.ev(), &hello, true);
  EXPECT_EQ(f.store->YarnToAtom(f.ev(), &hello, true), a);
  EXPECT_EQ(MkAtom::GetBookAtomAid(a), 0x80u);
  const MkYarn other = StoreFixture::Yarn("other");
  // With false as the last argument the value is looked up but not added, so an unknown one gives
  // null.
  EXPECT_EQ(f.store->YarnToAtom(f.ev(), &other, false), nullptr);
  const std::string huge(1025, 'h');
  const MkYarn big = StoreFixture::Yarn(huge);
  MkAtom* anon = f.store->YarnToAtom(f.ev(), &big, true);
  EXPECT_EQ(anon->mAtom_Kind, MkAtom_kKindLargeAnon);
  EXPECT_NE(f.store->YarnToAtom(f.ev(), &big, true), anon);  // never shared

  // A one-byte name is its own token, 'k' being 0x6B, and the empty name is 0. Longer names are
  // interned and get ids from 0x80 up, clear of the single-byte tokens.
  EXPECT_EQ(f.store->StringToToken(f.ev(), "k"), 0x6Bu);
  EXPECT_EQ(f.store->StringToToken(f.ev(), ""), 0u);
  const uint32_t scope = f.store->StringToToken(f.ev(), "ns:msg:db:row:scope:msgs:all");
  EXPECT_GE(scope, 0x80u);
  EXPECT_EQ(f.store->StringToToken(f.ev(), "ns:msg:db:row:scope:msgs:all"), scope);
  EXPECT_EQ(f.store->QueryToken(f.ev(), "never seen"), 0u);
  char buffer[64];
  MkYarn yarn;
  yarn.mYarn_Buf = buffer;
  yarn.mYarn_Size = sizeof(buffer);
  f.store->TokenToString(f.ev(), 0x6B, &yarn);
  EXPECT_EQ(StoreFixture::Text(yarn), "k");
  f.store->TokenToString(f.ev(), scope, &yarn);
  EXPECT_EQ(StoreFixture::Text(yarn), "ns:msg:db:row:scope:msgs:all");
  // An unknown token empties the yarn, which still held the previous name, and sets no error.
  f.store->TokenToString(f.ev(), 0x999, &yarn);
  EXPECT_EQ(yarn.mYarn_Fill, 0u);
  EXPECT_TRUE(f.env->Good());
}

TEST(MkStoreAtomTest, AliasesKeepTheirIdsAndRefuseOtherBytesUnderOneId) {
  StoreFixture f;
  f.store->mStore_CanAutoAssignAtomIdentity = false;
  MkBuf buf;
  buf.mBuf_Body = const_cast<char*>("val");
  buf.mBuf_Fill = 3;
  MkMid mid;
  mid.mMid_Oid = MkOid{MkScope_kValue, 0xA3};
  mid.mMid_Buf = &buf;
  MkBookAtom* atom = f.store->AddAlias(f.ev(), mid, 0);
  ASSERT_NE(atom, nullptr);
  EXPECT_EQ(atom->mBookAtom_Id, 0xA3u);
  EXPECT_EQ(f.store->AddAlias(f.ev(), mid, 0), atom);
  EXPECT_TRUE(f.env->Good());
  // A literal value equal to a dictionary entry is that entry; other literals stay anonymous.
  const MkYarn same = StoreFixture::Yarn("val"), literal = StoreFixture::Yarn("literal");
  EXPECT_EQ(f.store->YarnToAtom(f.ev(), &same, true), atom);
  EXPECT_EQ(f.store->YarnToAtom(f.ev(), &literal, true)->mAtom_Kind, MkAtom_kKindSmallAnon);
  // The mid points to buf, so this changes the bytes offered under id 0xA3. The first atom is kept
  // and returned, and the clash is reported once.
  buf.mBuf_Body = const_cast<char*>("VAL");
  EXPECT_EQ(f.store->AddAlias(f.ev(), mid, 0), atom);
  EXPECT_EQ(f.env.hook.errors, (std::vector<std::string>{"duplicate alias ID"}));
}

TEST(MkBlobTest, GrowingToTheCapacityChangesNothing) {
  TestEnv env;
  MkCoil coil(env.get(), &env.heap);
  EXPECT_TRUE(coil.GrowBlob(env.get(), &env.heap, 64));
  void* body = coil.mBuf_Body;
  // Asking for less than the capacity, or exactly for it, must neither move nor shrink the block,
  // since callers may hold pointers into it.
  EXPECT_TRUE(coil.GrowBlob(env.get(), &env.heap, 10));
  EXPECT_TRUE(coil.GrowBlob(env.get(), &env.heap, 64));
  EXPECT_EQ(coil.mBuf_Body, body);
  EXPECT_EQ(coil.mBlob_Size, 64u);
  coil.CloseCoil(env.get());
  EXPECT_EQ(env.heap.live, 0);
}

}  // namespace
