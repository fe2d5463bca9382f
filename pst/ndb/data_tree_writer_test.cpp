#include "pst/ndb/data_tree_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <type_traits>
#include <vector>

#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::data_tree_writer;
using pstcore::node;

template <class T>
class DataTreeWriterTest : public NodeFileTest<T> {
 protected:
  // Appends `bytes` in pieces of `piece` bytes.
  static void Append(data_tree_writer& writer, const Bytes& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece)
      writer.append(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  // Node `nid` reads back as `bytes`, under a root of the tree level `level` (0: an external block).
  static void ExpectTree(const boost::shared_ptr<pstcore::db_context>& db, pstcore::node_id nid, const Bytes& bytes,
                         uint16_t level) {
    EXPECT_EQ(ReadAll(*db->lookup_node(nid)), bytes);
    const pstcore::block_id root = db->lookup_node_info(nid).data_bid;
    EXPECT_EQ((root & pstcore::bid_internal_bit) != 0, level > 0);
    if (level == 0) return;
    const auto extended = boost::dynamic_pointer_cast<pstcore::extended_block>(db->read_data_block_by_id(db, root));
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->get_level(), level);
  }
  // Commits, reopens the file and reads every node of `written` back.
  template <class Db>
  void ExpectReadBackAfterReopen(boost::shared_ptr<Db>& db,
                                 const std::vector<std::pair<pstcore::node_id, Bytes>>& written) {
    db->commit(true);
    db.reset();
    db = this->Reopen();
    for (const auto& [id, bytes] : written) EXPECT_EQ(ReadAll(*db->lookup_node(id)), bytes);
    ExpectSound(db, this->path_);
  }
};
TYPED_TEST_SUITE(DataTreeWriterTest, WritableVariants);

// Every shape of tree: none, one block, one XBLOCK, an XXBLOCK; each read back before and after
// the commit, with only the root waiting for the commit in memory, and a sound file after it.
TYPED_TEST(DataTreeWriterTest, WritesTreesOfEveryShapeThatReadBackAndLeaveASoundFile) {
  auto db = this->Open();
  const uint64_t block = db->get_extended_geometry(1).child_max_size;
  const uint64_t xblock = db->get_extended_geometry(2).child_max_size;
  struct Case {
    uint64_t size;
    bool internal;
    uint16_t level;
  };
  const std::vector<Case> cases = {
      {0, false, 0},     {1, false, 0},        {block, false, 0}, {block + 1, true, 1}, {3 * block + 5, true, 1},
      {xblock, true, 1}, {xblock + 1, true, 2}};
  std::vector<std::pair<pstcore::node_id, Bytes>> written;
  pstcore::node_id nid = 0x24;
  for (const Case& c : cases) {
    // An ANSI XBLOCK holds twice what a Unicode one does: its full and two-level trees (16 MB and
    // more) are left to the Unicode run, which takes the same way with the other geometry.
    if (std::is_same_v<TypeParam, unsigned int> && c.size >= xblock) continue;
    SCOPED_TRACE(c.size);
    const Bytes bytes = Pattern(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size));
    data_tree_writer writer(db);
    this->Append(writer, bytes, 1000);
    EXPECT_EQ(writer.size(), c.size);
    EXPECT_LE(Internals(*db).pending_data_block_count(), 0u) << "filled blocks are written, not queued";
    const node n = db->create_node(nid);
    n->set_data_tree(writer.finish());
    EXPECT_EQ(writer.size(), 0u);
    n->save();
    EXPECT_LE(Internals(*db).pending_data_block_count(), 1u) << "only the root waits for the commit";
    this->ExpectTree(db, nid, bytes, c.internal ? c.level : 0);
    db->commit(true);
    written.emplace_back(nid, bytes);
    nid += 32;
  }
  this->ExpectReadBackAfterReopen(db, written);
}

// make_data_tree gives the trees of the same shapes, made in memory: nothing is placed before the
// node's save, which places every block; read back before and after the commit.
TYPED_TEST(DataTreeWriterTest, MakesTreesOfEveryShapeInMemoryThatTheSavePlaces) {
  auto db = this->Open();
  const uint64_t block = db->get_extended_geometry(1).child_max_size;
  const uint64_t xblock = db->get_extended_geometry(2).child_max_size;
  struct Case {
    uint64_t size;
    size_t blocks;  // data blocks in the tree
    uint16_t level;
  };
  const std::vector<Case> cases = {{0, 1, 0},
                                   {1, 1, 0},
                                   {block, 1, 0},
                                   {block + 1, 3, 1},
                                   {3 * block + 5, 5, 1},
                                   {xblock + 1, static_cast<size_t>(xblock / block) + 1 + 2 + 1, 2}};
  std::vector<std::pair<pstcore::node_id, Bytes>> written;
  pstcore::node_id nid = 0x24;
  for (const Case& c : cases) {
    if (std::is_same_v<TypeParam, unsigned int> && c.size >= xblock) continue;
    SCOPED_TRACE(c.size);
    const Bytes bytes = Pattern(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size) + 3);
    const size_t pending = Internals(*db).pending_data_block_count();
    const boost::shared_ptr<pstcore::data_block> root = pstcore::make_data_tree(db, bytes.data(), bytes.size());
    EXPECT_EQ(root->get_total_size(), c.size);
    EXPECT_EQ(Internals(*db).pending_data_block_count(), pending) << "nothing is placed before the save";
    const node n = db->create_node(nid);
    n->set_data_tree(root);
    n->save();
    EXPECT_EQ(Internals(*db).pending_data_block_count(), pending + c.blocks);
    this->ExpectTree(db, nid, bytes, c.level);
    db->commit(true);
    written.emplace_back(nid, bytes);
    nid += 32;
  }
  this->ExpectReadBackAfterReopen(db, written);
  EXPECT_THROW(pstcore::make_data_tree(db, nullptr, pstcore::disk::max_data_tree_size + 1), pstcore::can_not_resize);
}

// A tree that no save takes up (a message that failed while its attachment was written) leaves
// nothing behind after the next commit; a discard gives its space back at once.
TYPED_TEST(DataTreeWriterTest, ATreeNoSaveTakesUpIsFreedByTheCommitOrTheDiscard) {
  auto db = this->Open();
  const uint64_t block = db->get_extended_geometry(1).child_max_size;
  {
    data_tree_writer writer(db);
    this->Append(writer, Pattern(static_cast<size_t>(5 * block), 1), 4096);
    writer.finish();
  }
  const node n = db->create_node(0x24);
  n->set_parent_id(0x122);
  n->save();
  db->commit(true);
  const pstcore::root_info committed = db->get_allocation_map()->get_root();
  {
    data_tree_writer writer(db);
    this->Append(writer, Pattern(static_cast<size_t>(5 * block), 2), 4096);
    writer.finish();
  }
  db->discard_changes();
  EXPECT_EQ(db->get_allocation_map()->get_root().amap_free, committed.amap_free);
  ExpectSound(db, this->path_);
}

// More than a data tree holds is refused before anything is appended.
TYPED_TEST(DataTreeWriterTest, RefusesMoreThanADataTreeHolds) {
  auto db = this->Open();
  data_tree_writer writer(db);
  const uint8_t byte = 7;
  writer.append(&byte, 1);
  EXPECT_THROW(writer.append(&byte, static_cast<size_t>(pstcore::disk::max_data_tree_size)), pstcore::can_not_resize);
  EXPECT_EQ(writer.size(), 1u);
}

}  // namespace
