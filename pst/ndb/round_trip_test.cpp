// A Unicode file filled from empty the way an export fills one: ten thousand nodes with data of
// 0 bytes to 20 MB and subnodes up to two levels deep, changed and deleted between several
// commits, reads back byte for byte after it is opened again, and its allocation maps are those
// a rebuild makes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::node;
using pstcore::node_id;
using Db = pstcore::database_impl<unsigned long long>;

// A node or subnode by its way down from the node B-tree, and what its data is made from.
using Path = std::vector<node_id>;
struct Content {
  size_t size;
  uint32_t seed;
};
using Model = std::map<Path, Content>;

constexpr uint32_t kNodes = 10000;
constexpr uint32_t kCommits = 4;

node_id Nid(uint32_t i) { return 0x24 + 32 * i; }

// The sizes an export sees: mostly small items, some larger ones, a few large attachments and
// one of 20 MB.
size_t SizeOf(uint32_t i) {
  if (i == 7) return 20 * 1024 * 1024;
  if (i % 1000 == 7) return (i / 1000) * 350000;
  if (i % 10 == 3) return 8176 + (i * 7919) % 60000;
  return (i * 37) % 3000;
}

// How many subnodes node i has, each of how many bytes.
uint32_t SubnodesOf(uint32_t i) {
  if (i == 5000) return 400;  // more than one subnode leaf holds
  return i % 25 == 0 ? 1 + i / 25 % 5 : 0;
}
size_t SubnodeSize(uint32_t i, uint32_t s) { return (i * 13 + s * 101) % 20000; }

void Write(pstcore::node_impl& n, Model& model, const Path& path, size_t size, uint32_t seed) {
  Fill(n, size, seed);
  model[path] = {size, seed};
}

// Creates node i with its subnodes; every 500th has a subnode of a subnode.
void Create(Db& db, Model& model, uint32_t i) {
  const node n = db.create_node(Nid(i));
  n->set_parent_id(0x122);
  Write(*n, model, {Nid(i)}, SizeOf(i), i);
  for (uint32_t s = 0; s < SubnodesOf(i); ++s) {
    const node_id sub_nid = 0x3F + 32 * s;
    const node sub = n->create_subnode(sub_nid);
    Write(*sub, model, {Nid(i), sub_nid}, SubnodeSize(i, s), i * 1000 + s);
    if (i % 500 == 0 && s == 0) {
      const node nested = sub->create_subnode(0x7F);
      Write(*nested, model, {Nid(i), sub_nid, 0x7F}, 5000 + i, i + 7);
      sub->save_subnode(nested);
    }
    n->save_subnode(sub);
  }
  n->save();
}

// Between commits: rewrites, resizes and deletes some of the nodes made so far.
void Change(Db& db, Model& model, uint32_t made, uint32_t round) {
  for (uint32_t i = round; i < made; i += 97) {
    const node n = db.lookup_node(Nid(i));
    const size_t size = SizeOf(i) % 30000 + round;
    Write(*n, model, {Nid(i)}, size, i + 100000 * round);
    n->save();
  }
  if (round == kCommits - 1) {
    // The 20 MB node loses a level of its data tree.
    const node n = db.lookup_node(Nid(7));
    Write(*n, model, {Nid(7)}, 3 * 1024 * 1024, 77);
    n->save();
  }
  for (uint32_t i = round + 50; i < made; i += 211) {
    if (!db.node_exists(Nid(i))) continue;
    db.delete_node(Nid(i));
    for (auto it = model.lower_bound({Nid(i)}); it != model.end() && it->first[0] == Nid(i);) it = model.erase(it);
  }
}

void ExpectContent(Db& db, const Model& model) {
  std::set<node_id> nids;
  const auto root = db.read_nbt_root();
  const auto end = pstcore::make_btree_iterator(root, true);
  for (auto it = pstcore::make_btree_iterator(root, false); !(it == end); ++it) {
    nids.insert(it.key());
    ASSERT_EQ(it.value().parent_nid, 0x122u);
  }
  std::set<node_id> wanted;
  for (const auto& [path, content] : model)
    if (path.size() == 1) wanted.insert(path[0]);
  ASSERT_EQ(nids, wanted);
  // The nodes of the current top-level node, its subnode and nested subnode, by depth.
  std::vector<node> open;
  for (const auto& [path, content] : model) {
    open.resize(path.size() - 1);
    const node n = open.empty() ? db.lookup_node(path[0]) : open.back()->lookup_subnode(path.back());
    ASSERT_EQ(ReadAll(*n), Pattern(content.size, content.seed)) << path.size() << " " << path.back();
    std::vector<node_id> subnodes;
    for (auto it = model.upper_bound(path);
         it != model.end() && it->first.size() > path.size() && std::equal(path.begin(), path.end(), it->first.begin());
         ++it)
      if (it->first.size() == path.size() + 1) subnodes.push_back(it->first.back());
    ASSERT_EQ(SubnodeIds(*n), subnodes) << path.back();
    open.push_back(n);
  }
}

TEST(RoundTrip, TenThousandNodesOverSeveralCommits) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  const std::string path = folder.Write("export.pst", Lined(fixture));
  DiagnosticCapture capture;
  Model model;
  {
    auto db = OpenAs<unsigned long long>(path);
    const uint32_t per_commit = kNodes / kCommits;
    for (uint32_t round = 0; round < kCommits; ++round) {
      for (uint32_t i = round * per_commit; i < (round + 1) * per_commit; ++i) Create(*db, model, i);
      if (round > 0) Change(*db, model, round * per_commit, round);
      db->commit(true);
    }
  }
  auto db = OpenAs<unsigned long long>(path);
  ExpectContent(*db, model);
  ExpectSound(db, path);
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
