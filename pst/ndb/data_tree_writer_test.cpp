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
    EXPECT_EQ(ReadAll(*db->lookup_node(nid)), bytes);
    const pstcore::block_id root = db->lookup_node_info(nid).data_bid;
    EXPECT_EQ((root & pstcore::bid_internal_bit) != 0, c.internal);
    if (c.internal) {
      const auto extended = boost::dynamic_pointer_cast<pstcore::extended_block>(db->read_data_block_by_id(db, root));
      ASSERT_TRUE(extended);
      EXPECT_EQ(extended->get_level(), c.level);
    }
    db->commit(true);
    written.emplace_back(nid, bytes);
    nid += 32;
  }
  db.reset();
  db = this->Reopen();
  for (const auto& [id, bytes] : written) EXPECT_EQ(ReadAll(*db->lookup_node(id)), bytes);
  ExpectSound(db, this->path_);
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
