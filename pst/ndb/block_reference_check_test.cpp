// The test utility that walks a file's node, data and subnode trees against its block B-tree.
#include <gtest/gtest.h>

#include <vector>

#include "pst/ndb/testing/BlockReferenceCheck.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using Ids = std::vector<pstcore::block_id>;

template <class T>
class BlockReferenceCheckTest : public VariantTest<T> {
 protected:
  // Two nodes: 0x21 with a data tree (an XBLOCK over two blocks) and a subnode tree two subnodes
  // deep, 0x22 with one data block. `extra` blocks go into the block B-tree as well; `dangling`
  // is the data of a third node, 0x42, when not 0.
  void Build(const std::vector<pstcore::block_id>& extra, pstcore::block_id dangling) {
    // Ids with bit 1 set (0x10A, 0x20E, 0x212) are internal blocks, the rest external. 0x114 hangs
    // at the end of the longest path: node 0x21, subnode block 0x20E, subnode 0x40, subnode block
    // 0x212, subnode 0x60.
    PstFixture& f = this->fixture_;
    std::vector<BlockRecord> blocks{
        f.AddBlock(0x104, "first"),
        f.AddBlock(0x108, "second"),
        f.AddBlock(0x10A, f.ExtendedBlockImage(1, static_cast<uint32_t>(f.MaxBlockData() + 6), {0x104, 0x108})),
        f.AddBlock(0x110, "attachment"),
        f.AddBlock(0x114, "nested"),
        f.AddBlock(0x212, f.SubnodeLeafImage({{0x60, 0x114, 0}})),
        f.AddBlock(0x20E, f.SubnodeLeafImage({{0x40, 0x110, 0x212}})),
        f.AddBlock(0x118, "other node"),
    };
    for (pstcore::block_id bid : extra) blocks.push_back(f.AddBlock(bid, "unreferenced"));
    std::vector<NodeRecord> nodes{{0x21, 0x10A, 0x20E, 0x21}, {0x22, 0x118, 0, 0x21}};
    // No block is added for `dangling`, so the node points at an id the block B-tree lacks. Coming
    // last keeps the node ids ascending: 0x21, 0x22, 0x42.
    if (dangling != 0) nodes.push_back({0x42, dangling, 0, 0x21});
    f.SetBbtRoot(f.AddBbt(blocks));
    f.SetNbtRoot(f.AddNbtLeaf(nodes));
  }
};
TYPED_TEST_SUITE(BlockReferenceCheckTest, Variants);

TYPED_TEST(BlockReferenceCheckTest, FindsOrphansAndDanglingReferences) {
  struct Case {
    const char* name;
    Ids extra;
    pstcore::block_id dangling;
    Ids orphans;
    Ids missing;
  };
  const Case cases[] = {
      {"every block referenced", {}, 0, {}, {}},
      {"a block nothing references", {0x11C}, 0, {0x11C}, {}},
      {"a reference to no block", {}, 0x120, {}, {0x120}},
      {"both", {0x11C, 0x124}, 0x128, {0x11C, 0x124}, {0x128}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, or the blocks of the case before would still be in the file.
    this->fixture_ = PstFixture(this->kVariant);
    this->Build(c.extra, c.dangling);
    auto db = this->Open();
    const BlockReferences found = CollectBlockReferences(*db);
    EXPECT_EQ(found.Orphans(), c.orphans) << c.name;
    EXPECT_EQ(found.Dangling(), c.missing) << c.name;
    // A walk that stopped at 0x20E would miss 0x114 and list it as an orphan too; this check names
    // the cause.
    EXPECT_EQ(found.referenced.count(0x114), 1u) << c.name << ": the walk reaches nested subnodes";
  }
}

TYPED_TEST(BlockReferenceCheckTest, WalksMultiPageTrees) {
  PstFixture& f = this->fixture_;
  std::vector<BlockRecord> blocks;
  std::vector<NodeRecord> nodes;
  // Node i (0x100 + 32 * i) holds block 0x1000 + 4 * i, the last being 0x131C, so 0x5000 is the
  // one block without a node.
  for (uint32_t i = 0; i < 200; ++i) {
    blocks.push_back(f.AddBlock(0x1000 + 4 * i, "data"));
    nodes.push_back({0x100 + 32 * i, 0x1000 + 4 * i, 0, 0});
  }
  blocks.push_back(f.AddBlock(0x5000, "orphan"));
  f.SetBbtRoot(f.AddBbt(blocks));
  std::vector<ChildRecord> leaves;
  // The 200 nodes fill 14 leaves of 15, 7 of 31 or 2 of 126, so each variant gets a nonleaf root
  // page.
  const size_t per_leaf = this->kVariant == PstVariant::kUnicode ? 15 : this->kVariant == PstVariant::kAnsi ? 31 : 126;
  for (size_t i = 0; i < nodes.size(); i += per_leaf) {
    const std::vector<NodeRecord> part(nodes.begin() + i, nodes.begin() + std::min(nodes.size(), i + per_leaf));
    const FixtureRef leaf = f.AddNbtLeaf(part);
    // A leaf is entered in its parent under its first node id.
    leaves.push_back({part.front().nid, leaf.id, leaf.offset});
  }
  if (leaves.size() > 1)
    f.SetNbtRoot(f.AddNonleaf(kNbtPageType, 1, leaves));
  else
    f.SetNbtRoot({leaves[0].page_id, leaves[0].offset});
  auto db = this->Open();
  const BlockReferences found = CollectBlockReferences(*db);
  // A walk that read just the first leaf would find 15, 31 or 126 blocks here.
  EXPECT_EQ(found.referenced.size(), 200u);
  EXPECT_EQ(found.Orphans(), Ids{0x5000});
  EXPECT_TRUE(found.Dangling().empty());
}

}  // namespace
