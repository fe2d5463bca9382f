// Child contexts: nested transactions over a database, committed into their parent after the
// check that the parent has not changed what they changed.
#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <boost/thread/exceptions.hpp>
#include <vector>

#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::db_context;
using pstcore::node;
using pstcore::node_id;

// Gives node 0x42 `size` new bytes and saves it.
void Resave(db_context& db, size_t size) {
  const node n = db.lookup_node(0x42);
  // The seed 1 is what callers later give Pattern to know these bytes, as in Pattern(30000, 1).
  // The save stays in `db` until the caller commits it.
  Fill(*n, size, 1);
  n->save();
}

// The fixture stands on NodeFileTest, whose file each test opens through OpenWithNodes. Parent and
// child are both of type Db, so that the tests can reach the block updates and the internals of
// either one.
template <class T>
class ChildContext : public NodeFileTest<T> {
 protected:
  using Db = pstcore::database_impl<T>;

  // Nodes 0x42 and 0x62 with 100 bytes each, committed.
  boost::shared_ptr<Db> OpenWithNodes() {
    auto db = this->Open();
    for (uint32_t nid : {0x42u, 0x62u}) {
      const node n = db->create_node(nid);
      // The node id is also the seed: Pattern(100, 0x42) is the untouched content of node 0x42 in
      // the tests below.
      Fill(*n, 100, nid);
      n->save();
    }
    // Forced, because a commit to disk that is not forced returns without writing while fewer than
    // many_pending_blocks blocks are placed.
    db->commit(true);
    return db;
  }

  static boost::shared_ptr<Db> Child(Db& parent) { return boost::dynamic_pointer_cast<Db>(parent.create_context()); }

  // Expects `child`'s commit to fail as a conflict.
  static void ExpectConflict(db_context& child) {
    try {
      child.commit(true);
      ADD_FAILURE() << "committed";
    } catch (const pstcore::node_save_error& e) {
      // The text is compared too, so that a node_save_error with another message does not pass for
      // a conflict. An exception of another type leaves this function and fails the test.
      EXPECT_STREQ(e.what(), "some node(s) already modified.");
    }
  }
};
// Only formats that can be written: for the others the commit to disk throws read_only_format.
TYPED_TEST_SUITE(ChildContext, WritableVariants);

TYPED_TEST(ChildContext, SeesTheParentAsItWasAndCommitsIntoIt) {
  auto db = this->OpenWithNodes();
  auto child = this->Child(*db);
  {
    // Nodes hold their database: these go before the child does.
    const node n = child->lookup_node(0x42);
    Fill(*n, 5000, 9);
    n->save();
    const node added = child->create_node(0x82);
    Fill(*added, 10, 8);
    added->save();
  }
  // Until the child commits, the parent has neither the new node nor the 5000 bytes.
  EXPECT_FALSE(db->node_exists(0x82));
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42)), Pattern(100, 0x42));
  child->commit(false);  // into the parent at once, whatever the pending count
  EXPECT_TRUE(Internals(child).get_nbt_log().empty());
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42)), Pattern(5000, 9)) << "read from the block the parent now has pending";
  EXPECT_EQ(ReadAll(*db->lookup_node(0x82)), Pattern(10, 8));
  // The child goes first: while one lives, the parent's commit frees no unreferenced blocks, and
  // the 100 bytes that node 0x42 no longer uses would keep theirs.
  child.reset();
  db->commit(true);
  ExpectSound(db, this->path_);
}

TYPED_TEST(ChildContext, ReadsWhatItsParentHasNotWrittenYet) {
  auto db = this->OpenWithNodes();
  Resave(*db, 30000);
  auto child = this->Child(*db);
  EXPECT_EQ(ReadAll(*child->lookup_node(0x42)), Pattern(30000, 1));
  // This commit empties the parent's queue of pending blocks, so the second read has to find the
  // same bytes without it.
  db->commit(true);
  EXPECT_EQ(ReadAll(*child->lookup_node(0x42)), Pattern(30000, 1)) << "and after the parent wrote it";
}

TYPED_TEST(ChildContext, AConflictingChangeOfTheParentRefusesTheCommit) {
  struct Case {
    const char* name;
    void (*in_child)(db_context&);
    void (*in_parent)(db_context&);
    // Whether the child's commit must go through in spite of what the parent did.
    bool fits;
  };
  // Two changes to one node conflict even when they agree, as when both sides delete 0x62. Taking
  // a node id changes no node, so the last case has nothing to conflict with.
  const Case cases[] = {
      {"both insert", [](db_context& c) { c.create_node(0x82)->save(); },
       [](db_context& p) { p.create_node(0x82)->save(); }, false},
      {"both change the data", [](db_context& c) { Resave(c, 7); }, [](db_context& p) { Resave(p, 8); }, false},
      {"the parent changes what the child changes back",
       [](db_context& c) {
         const node n = c.lookup_node(0x42);
         n->set_parent_id(0x99);
         n->save();
       },
       [](db_context& p) {
         // The parent id goes from 0 to 0x98 and back to 0. The record is again what the child
         // started from, so the child's 0x99 still fits: the saves in between must not count as a
         // change.
         const node n = p.lookup_node(0x42);
         n->set_parent_id(0x98);
         n->save();
         n->set_parent_id(0);
         n->save();
       },
       true},
      {"both remove", [](db_context& c) { c.delete_node(0x62); }, [](db_context& p) { p.delete_node(0x62); }, false},
      {"the child changes no node", [](db_context& c) { c.alloc_nid(4); }, [](db_context& p) { p.delete_node(0x62); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new fixture, since the one before has changed and committed its
    // nodes.
    this->fixture_ = PstFixture(this->kVariant);
    this->fixture_.Set(HeaderField::kAMapValid, 0);
    auto db = this->OpenWithNodes();
    auto child = this->Child(*db);
    // Read before either side changes anything, so it is the record that a refused commit must
    // bring back in the child.
    const pstcore::NBTLEAFENTRY_INFO seen = child->lookup_node_info(0x42);
    c.in_child(*child);
    c.in_parent(*db);
    // Taken after the parent's own change, so that a difference below can only come from the
    // child's refused commit.
    const auto nbt_before = db->read_nbt_root();
    if (c.fits) {
      child->commit(true);
      continue;
    }
    this->ExpectConflict(*child);
    EXPECT_EQ(db->read_nbt_root(), nbt_before) << "the parent is untouched";
    EXPECT_TRUE(Internals(child).get_nbt_log().empty());
    EXPECT_EQ(child->lookup_node_info(0x42), seen) << "back as the child first saw it";
  }
}

// A save changes the trees in place, and puts them back if it fails: a child context made while
// one is open, and what a child context's discard returns to, must not see them put back.
TYPED_TEST(ChildContext, ContextsMadeOrCommittedWhileASaveIsOpenKeepWhatTheySawWhenItFails) {
  // Records changed and added, no blocks placed.
  const auto change = [](db_context& db, node_id added) {
    const node moved = db.lookup_node(0x62);
    moved->set_parent_id(0x99);
    moved->save();
    db.create_node(added)->save();
  };
  auto db = this->OpenWithNodes();
  boost::shared_ptr<typename TestFixture::Db> child;
  {
    // Nothing marks this save as done, so the end of the scope undoes it. The child is made
    // inside, after the changes, and must keep them when the parent loses them.
    pstcore::save_scope save(*db);
    change(*db, 0x82);
    child = this->Child(*db);
  }  // failed
  EXPECT_EQ(db->lookup_node_info(0x62).parent_nid, 0u);
  EXPECT_FALSE(db->node_exists(0x82));
  EXPECT_EQ(child->lookup_node_info(0x62).parent_nid, 0x99u) << "as the child saw it";
  EXPECT_TRUE(child->node_exists(0x82));
  child.reset();

  child = this->Child(*db);
  {
    pstcore::save_scope save(*child);
    change(*child, 0x82);
    // From here the moved 0x62 and the new 0x82 belong to the parent. The failing scope may take
    // back only what follows, node 0xA2, and the discard below must return to this point rather
    // than to the start of the scope.
    child->commit(true);
    child->create_node(0xA2)->save();
  }  // failed
  EXPECT_FALSE(child->node_exists(0xA2));
  EXPECT_TRUE(db->node_exists(0x82)) << "committed into the parent";
  child->discard_changes();
  EXPECT_EQ(child->lookup_node_info(0x62).parent_nid, 0x99u) << "what the child last committed";
  EXPECT_TRUE(child->node_exists(0x82));
  child.reset();
  db->commit(true);
  ExpectSound(db, this->path_);
}

TYPED_TEST(ChildContext, CountsCoverEveryDescendantAndHoldBackFreeing) {
  auto db = this->OpenWithNodes();
  auto child = this->Child(*db);
  auto grandchild = this->Child(*child);
  // A context counts itself and all below it: 3 is the parent, the child and the grandchild, and 2
  // is the child and the grandchild. A commit to disk frees unreferenced blocks only when its
  // count is below 2.
  EXPECT_EQ(Internals(db).live_context_refs(), 3u);
  EXPECT_EQ(Internals(child).live_context_refs(), 2u);
  const pstcore::node_id from_grandchild = grandchild->alloc_nid(4);
  // Ids of one type lie 32 apart. With a counter of its own in each context, both calls could
  // return the same id.
  EXPECT_EQ(db->alloc_nid(4), from_grandchild + 32) << "ids come from the top";
  const pstcore::block_id old = db->lookup_node_info(0x42).data_bid;
  Resave(*db, 50);
  db->commit(true);
  EXPECT_TRUE(db->block_exists(old)) << "the grandchild may still read it";
  EXPECT_EQ(ReadAll(*grandchild->lookup_node(0x42)), Pattern(100, 0x42));
  grandchild.reset();
  EXPECT_EQ(Internals(db).live_context_refs(), 2u);
  EXPECT_EQ(Internals(child).live_context_refs(), 1u);
  child.reset();
  EXPECT_EQ(Internals(db).live_context_refs(), 1u);
  // Nothing has changed since the last commit, but the count is now 1, so this one frees the old
  // block. It has to be forced, as no blocks are placed.
  db->commit(true);
  EXPECT_FALSE(db->block_exists(old));
  ExpectSound(db, this->path_);
}

TYPED_TEST(ChildContext, ReferencesGivenBackOnBothSidesAddUp) {
  auto db = this->OpenWithNodes();
  // A block with three references: the child and the parent each give back one.
  const pstcore::block_id data = db->lookup_node_info(0x42).data_bid;
  // With false the update adds a reference, with true it gives one back. The count goes from 2 to
  // 3 here.
  std::vector<pstcore::bbt_update> gain{db->make_bbt_update({data, 0, 0, 0, 0}, false)};
  db->apply_bbt_updates(gain);
  db->commit(true);
  ASSERT_EQ(db->lookup_block_info(data).ref_count, 3);
  auto child = this->Child(*db);
  std::vector<pstcore::bbt_update> here{child->make_bbt_update({data, 0, 0, 0, 0}, true)};
  child->apply_bbt_updates(here);
  std::vector<pstcore::bbt_update> there{db->make_bbt_update({data, 0, 0, 0, 0}, true)};
  db->apply_bbt_updates(there);
  // Each side now sees 3 - 1 = 2. The commit has to carry over the child's difference of -1,
  // giving 2 - 1 = 1; copying its count of 2 would lose the parent's change.
  child->commit(true);
  EXPECT_EQ(db->lookup_block_info(data).ref_count, 1) << "3, less one on each side";
}

TYPED_TEST(ChildContext, DiscardingReturnsToWhatWasLastCommittedIntoTheParent) {
  auto db = this->OpenWithNodes();
  auto child = this->Child(*db);
  child->create_node(0x82)->save();
  child->commit(true);
  db->get_allocation_map()->ensure_valid();
  // Measured before the child saves its 20000 bytes: space taken for them and not given back by
  // the discard would leave a lower figure at the end.
  const uint64_t free_before = db->get_allocation_map()->get_root().amap_free;
  Resave(*child, 20000);
  child->discard_changes();
  EXPECT_TRUE(child->node_exists(0x82));
  EXPECT_EQ(ReadAll(*child->lookup_node(0x42)), Pattern(100, 0x42));
  EXPECT_EQ(Internals(child).pending_data_block_count(), 0u);
  EXPECT_EQ(db->get_allocation_map()->get_root().amap_free, free_before);
}

TYPED_TEST(ChildContext, TheLockIsHeldFromLockToUnlock) {
  auto db = this->OpenWithNodes();
  auto child = this->Child(*db);
  // The casts give both pointers one type, which the braced list needs.
  for (db_context* context : {static_cast<db_context*>(db.get()), static_cast<db_context*>(child.get())}) {
    EXPECT_THROW(context->unlock_db(), boost::lock_error);
    // The lock counts: two calls need two unlocks, and a third unlock throws as the one before any
    // lock did.
    context->lock_db();
    context->lock_db();
    context->unlock_db();
    context->unlock_db();
    EXPECT_THROW(context->unlock_db(), boost::lock_error);
  }
}

}  // namespace
