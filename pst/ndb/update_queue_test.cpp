// Update records, the pending queues and the disk commit.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::nbt_update;
using pstcore::NBTLEAFENTRY_INFO;
using pstcore::node;

template <class T>
class UpdateQueue : public NodeFileTest<T> {
 protected:
  using Db = pstcore::database_impl<T>;

  // Node 0x21 with "hello" in block 0x104.
  UpdateQueue() {
    PstFixture& f = this->fixture_;
    f.SetBbtRoot(f.AddBbt({f.AddBlock(0x104, "hello")}));
    f.SetNbtRoot(f.AddNbtLeaf({{0x21, 0x104, 0, 0x122}}));
  }

  // Nodes 0x42, 0x62, ... with `count` bytes of data each, saved and committed.
  static void AddNodes(Db& db, uint32_t first, uint32_t count, size_t size) {
    for (uint32_t i = first; i < first + count; ++i) {
      const node n = db.create_node(0x42 + 32 * i);
      Fill(*n, size, i);
      n->save();
    }
  }

  uint64_t OnDisk(Db& db, pstcore::disk::field field) { return Internals(db).read_header().get(field); }

  // Writes 600 new blocks ahead while the file fails as `fail` says, and takes the outcome: every
  // block stays pending for the commit.
  void FailAWriteAhead(Db& db, std::atomic<bool> pst_testing::FaultyFile::*fail) {
    AddNodes(db, 0, 600, 100);
    (*this->file_).*fail = true;
    db.write_ahead();
    Internals(db).finish_write_ahead();
    EXPECT_EQ(Internals(db).pending_data_block_count(), 600u) << "left for the commit";
  }
};
TYPED_TEST_SUITE(UpdateQueue, WritableVariants);

TYPED_TEST(UpdateQueue, NodeRecordsSayWhatTheTreeNeeds) {
  auto db = this->Open();
  struct Case {
    NBTLEAFENTRY_INFO info;
    bool remove;
    pstcore::update_op expected;
  };
  const Case cases[] = {
      {{0x42, 0, 0, 0}, false, pstcore::update_insert},
      {{0x21, 0x104, 0, 0x122}, false, pstcore::update_none},
      {{0x21, 0x108, 0, 0x122}, false, pstcore::update_modify},
      {{0x21, 0x104, 0, 0x123}, false, pstcore::update_modify},
      {{0x21, 0x104, 0, 0x122}, true, pstcore::update_remove},
      {{0x42, 0, 0, 0}, true, pstcore::update_none},
  };
  for (const Case& c : cases) {
    const nbt_update record = db->make_nbt_update(c.info, c.remove);
    EXPECT_EQ(record.op, c.expected) << c.info.nid << " " << c.info.data_bid << " " << c.remove;
    EXPECT_EQ(record.key, c.info.nid);
    EXPECT_EQ(record.value, c.info);
  }
  std::vector<nbt_update> batch{db->make_nbt_update({0x21, 0x104, 0, 0x122}, false)};
  db->apply_nbt_updates(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(Internals(db).get_nbt_log().size(), 1u) << "a record that changes nothing is logged all the same";
}

TYPED_TEST(UpdateQueue, BlockRecordsStepTheCountByOneAndTakeTheRestFromTheTree) {
  auto db = this->Open();
  const BBTLEAFENTRY_INFO stored = db->lookup_block_info(0x104);
  const auto gained = db->make_bbt_update({0x105, 1, 2, 3, 9}, false);
  EXPECT_EQ(gained.op, pstcore::update_modify);
  EXPECT_EQ(gained.key, 0x104u);
  EXPECT_EQ(gained.value, (BBTLEAFENTRY_INFO{0x104, stored.offset, 5, 5, 3}));
  EXPECT_EQ(db->make_bbt_update({0x104, 0, 0, 0, 0}, true).value.ref_count, 1);
  const auto added = db->make_bbt_update({0x200, 0x8000, 7, 7, 2}, false);
  EXPECT_EQ(added.op, pstcore::update_insert);
  EXPECT_EQ(added.value, (BBTLEAFENTRY_INFO{0x200, 0x8000, 7, 7, 2}));
}

TYPED_TEST(UpdateQueue, ABatchStopsAtADuplicateInsertAndKeepsWhatCameBefore) {
  auto db = this->Open();
  std::vector<nbt_update> batch{{pstcore::update_insert, 0x42, {0x42, 0, 0, 0}},
                                {pstcore::update_insert, 0x21, {0x21, 0, 0, 0}}};
  try {
    db->apply_nbt_updates(batch);
    FAIL() << "no exception";
  } catch (const pstcore::duplicate_key<unsigned int>& e) {
    EXPECT_STREQ(e.what(), "Node already exists");
    EXPECT_EQ(e.which(), 0x21u);
  }
  EXPECT_TRUE(db->node_exists(0x42));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(Internals(db).get_nbt_log().size(), 2u);
}

TYPED_TEST(UpdateQueue, AnInsertThatSplitsTheRootGivesARootOneLevelUp) {
  auto db = this->Open();
  const size_t leaf = std::is_same_v<TypeParam, unsigned int> ? 31 : 15;
  for (uint32_t i = 0; i < leaf; ++i) {
    std::vector<nbt_update> batch{db->make_nbt_update({0x42 + 32 * i, 0, 0, 0}, false)};
    db->apply_nbt_updates(batch);
  }
  EXPECT_EQ(db->read_nbt_root()->get_level(), 1);
  EXPECT_EQ(db->read_nbt_root()->count(), 2u);
  EXPECT_EQ(db->lookup_node_info(0x21).data_bid, 0x104u);
  EXPECT_TRUE(db->node_exists(0x42 + 32 * (leaf - 1)));
}

TYPED_TEST(UpdateQueue, ACommitWithoutForceWaitsForTenThousandPendingDataBlocks) {
  auto db = this->Open();
  // Placed blocks that the block B-tree does not hold: a commit drops them unwritten.
  std::map<pstcore::block_id, boost::shared_ptr<pstcore::data_block>> queued;
  const auto queue_up_to = [&](size_t count) {
    while (queued.size() < count) {
      const pstcore::block_id bid = 0x100000 + 4 * queued.size();
      queued[bid] =
          boost::make_shared<pstcore::external_block>(db, BBTLEAFENTRY_INFO{bid, 0x8000, 1, 1, 2}, 8000, Bytes(1, 0));
    }
    db->queue_data_block(queued);
  };
  const int writes = this->file_->writes;
  queue_up_to(9999);
  db->commit(false);
  EXPECT_EQ(this->file_->writes, writes) << "9999 wait";
  EXPECT_EQ(Internals(db).pending_data_block_count(), 9999u);
  queue_up_to(10000);
  EXPECT_FALSE(db->has_many_pending_writes());
  queue_up_to(10001);
  EXPECT_TRUE(db->has_many_pending_writes());
  db->commit(false);
  EXPECT_GT(this->file_->writes, writes);
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
}

TYPED_TEST(UpdateQueue, PendingBlocksAreWrittenAheadOutsideASaveIntoSpaceTheCommittedTreesDoNotUse) {
  auto db = this->Open();
  db->get_allocation_map()->ensure_valid();
  const uint64_t free_before = db->get_allocation_map()->get_root().amap_free;
  const auto committed = TreeExtents(*db);
  this->AddNodes(*db, 0, 127, 100);
  db->write_ahead();
  EXPECT_EQ(Internals(db).pending_data_block_count(), 127u) << "fewer than 128 wait for the commit";
  this->AddNodes(*db, 127, 1, 100);
  {
    pstcore::save_scope open(*db);
    db->write_ahead();
    EXPECT_EQ(Internals(db).pending_data_block_count(), 128u) << "not while a save is open";
  }
  this->file_->log.clear();
  const int writes = this->file_->writes;
  db->write_ahead();
  // The blocks are written on another thread, and stay pending until the database takes the
  // outcome; none of the writes is the database thread's.
  Internals(db).finish_write_ahead();
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
  EXPECT_EQ(this->file_->writes, writes);
  EXPECT_GT(this->file_->writes_at_once.load(), 0);
  ASSERT_FALSE(this->file_->log.empty());
  for (const auto& w : this->file_->log) {
    EXPECT_NE(w.offset, 0u) << "the header waits for the commit";
    EXPECT_FALSE(Overlaps(committed, w.offset, w.size)) << "a write at " << w.offset;
  }
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 100)), Pattern(100, 100)) << "read back from the file";

  db->discard_changes();
  EXPECT_FALSE(db->node_exists(0x42));
  EXPECT_EQ(db->get_allocation_map()->get_root().amap_free, free_before) << "the space written ahead is given back";

  this->AddNodes(*db, 0, 600, 100);
  {
    // Its subnode block goes ahead too, among the data blocks it was placed with.
    const node parent = db->create_node(0x42 + 32 * 600);
    Fill(*parent, 100, 600);
    const node sub = parent->create_subnode(0x3F);
    Fill(*sub, 100, 601);
    sub->save();
    parent->save();
  }
  ASSERT_EQ(Internals(db).pending_subnode_block_count(), 1u);
  db->write_ahead();
  // Left running: the commit waits for it.
  db->commit(true);
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
  EXPECT_EQ(Internals(db).pending_subnode_block_count(), 0u);
  db.reset();
  db = this->Reopen();
  for (uint32_t i : {0u, 300u, 599u, 600u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 600)->lookup_subnode(0x3F)), Pattern(100, 601));
  ExpectSound(db, this->path_);
}

TYPED_TEST(UpdateQueue, BlocksThatAWriteAheadFailedToWriteStayPendingForTheCommit) {
  auto db = this->Open();
  this->FailAWriteAhead(*db, &pst_testing::FaultyFile::fail_writes_at_once);
  this->file_->fail_writes_at_once = false;
  // The next one runs while the database goes on; the commit waits for it.
  db->write_ahead();
  this->AddNodes(*db, 600, 10, 100);
  EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * 599)), Pattern(100, 599)) << "read from memory meanwhile";
  db->commit(true);
  db.reset();
  db = this->Reopen();
  for (uint32_t i : {0u, 599u, 609u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  ExpectSound(db, this->path_);
}

// Whatever the write-ahead's thread meets ends there, an exception of no standard type and a
// failed allocation as well as an io_error: it is reported, the blocks stay pending and the
// commit writes them.
TYPED_TEST(UpdateQueue, AWriteAheadThatThrowsAnythingLeavesItsBlocksForTheCommit) {
  // A failure that the helper thread does not hand back leaves finish_write_ahead waiting for good.
  const TestDeadline deadline(std::chrono::seconds(30));
  struct NotAStandardException {};
  const struct {
    void (*thrower)();
    const char* report;
  } cases[] = {
      {[] { throw pstcore::io_error("fwrite", "f", EIO); }, "blocks left for the commit: fwrite failed: f: "},
      {[] { throw std::bad_alloc(); }, "blocks left for the commit: std::bad_alloc"},
      {[] { throw NotAStandardException{}; }, "blocks left for the commit: an exception of unknown type"},
  };
  auto db = this->Open();
  uint32_t first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    DiagnosticCapture capture;
    this->AddNodes(*db, first, 600, 100);
    this->file_->throw_at_once = c.thrower;
    db->write_ahead();
    Internals(db).finish_write_ahead();
    this->file_->throw_at_once = nullptr;
    EXPECT_EQ(Internals(db).pending_data_block_count(), 600u) << "left for the commit";
    EXPECT_EQ(capture.Count(c.report), 1) << capture.Text();
    db->commit(true);
    first += 600;
  }
  db.reset();
  db = this->Reopen();
  for (uint32_t i : {0u, 599u, 600u, 1799u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  ExpectSound(db, this->path_);
}

// The system reports a failed write back once, to the write-ahead's wait for the disk: the
// commit must not look like a success after it. The blocks left memory once written: the
// failure is reported, and the commit fails on it.
TYPED_TEST(UpdateQueue, AWriteAheadWhoseDataDidNotReachTheDiskFailsTheCommit) {
  auto db = this->Open();
  DiagnosticCapture capture;
  // 600 blocks of about 8 KB: more than a write-ahead writes before it waits for the disk.
  this->AddNodes(*db, 0, 600, 8000);
  this->file_->fail_flush_data = true;
  db->write_ahead();
  Internals(db).finish_write_ahead();
  EXPECT_GE(this->file_->data_flushes.load(), 1);
  EXPECT_EQ(capture.Count("PST write ahead - data not on the disk: fdatasync failed"), 1) << capture.Text();
  EXPECT_THROW(db->commit(true), pstcore::io_error);
}

// However many blocks a transaction places before its commit, the write-ahead keeps about
// 1 MB of full blocks waiting in memory (two runs' worth at most), waits for the disk about
// every 4 MB, not after each run, and everything reads back before and after the commit.
TYPED_TEST(UpdateQueue, AWriteAheadKeepsAboutAMegabyteOfBlocksWaitingHoweverManyAreWritten) {
  auto db = this->Open();
  const uint32_t nodes = 1500;  // about 12 MB of full blocks
  size_t most_pending = 0;
  for (uint32_t i = 0; i < nodes; ++i) {
    this->AddNodes(*db, i, 1, 8000);
    db->write_ahead();
    most_pending = std::max(most_pending, Internals(db).pending_data_block_count());
  }
  EXPECT_LE(most_pending, 2 * 128u + 1);
  Internals(db).finish_write_ahead();
  EXPECT_LE(Internals(db).pending_data_block_count(), 128u);
  const int waits = this->file_->data_flushes.load();
  EXPECT_GE(waits, 2);
  EXPECT_LE(waits, 4);
  EXPECT_GE(this->file_->writes_at_once.load(), static_cast<int>(nodes / 128 - 1));
  for (uint32_t i : {0u, 700u, nodes - 1}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(8000, i));
  db->commit(true);
  db.reset();
  db = this->Reopen();
  for (uint32_t i = 0; i < nodes; i += 7) ASSERT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(8000, i)) << i;
  ExpectSound(db, this->path_);
}

// Blocks whose writes are made leave memory at the next write_ahead, without waiting until
// enough others pile up to start another run.
TYPED_TEST(UpdateQueue, BlocksWrittenAheadLeaveMemoryOnceTheirWritesAreMade) {
  const TestDeadline deadline(std::chrono::seconds(30));
  auto db = this->Open();
  this->AddNodes(*db, 0, 200, 100);
  db->write_ahead();
  this->AddNodes(*db, 200, 10, 100);
  while (Internals(db).pending_data_block_count() > 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    db->write_ahead();
  }
  EXPECT_EQ(Internals(db).pending_data_block_count(), 10u) << "the ten placed after the run started";
  for (uint32_t i : {0u, 199u, 209u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  db->commit(true);
  db.reset();
  db = this->Reopen();
  for (uint32_t i : {0u, 199u, 209u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  ExpectSound(db, this->path_);
}

// A copy cut at any moment before its next commit, the write-ahead having written any part of
// what the transaction placed, or having failed, leaves a file that opens as the last commit left
// it: the blocks go only into space that the committed trees and maps leave free, and nothing
// names them before the commit.
TYPED_TEST(UpdateQueue, AFileCutWhileBlocksAreWrittenAheadOpensAsTheLastCommitLeftIt) {
  auto db = this->Open();
  this->AddNodes(*db, 0, 40, 3000);
  db->commit(true);
  db.reset();
  db = this->Reopen();
  std::vector<std::string> cuts;
  const auto cut = [&] {
    cuts.push_back(this->folder_.File("cut" + std::to_string(cuts.size()) + ".pst"));
    std::filesystem::copy_file(this->path_, cuts.back(), std::filesystem::copy_options::overwrite_existing);
  };
  for (uint32_t i = 40; i < 700; ++i) {
    this->AddNodes(*db, i, 1, 8000);
    db->write_ahead();
    if (i % 150 == 0) {
      Internals(db).finish_write_ahead();
      cut();
    }
  }
  // A run that fails part of the way. The fault waits until the run the loop may have left going
  // is over: it is meant for the next one.
  this->AddNodes(*db, 700, 200, 8000);
  Internals(db).finish_write_ahead();
  this->file_->fail_writes_at_once = true;
  db->write_ahead();
  Internals(db).finish_write_ahead();
  this->file_->fail_writes_at_once = false;
  cut();
  db.reset();
  cut();
  for (const std::string& path : cuts) {
    SCOPED_TRACE(path);
    auto reopened = OpenAs<TypeParam>(path);
    for (uint32_t i : {0u, 17u, 39u}) EXPECT_EQ(ReadAll(*reopened->lookup_node(0x42 + 32 * i)), Pattern(3000, i));
    EXPECT_FALSE(reopened->node_exists(0x42 + 32 * 40));
    EXPECT_FALSE(reopened->node_exists(0x42 + 32 * 899));
    ExpectSound(reopened, path);
  }
}

// A commit inside an open save writes the pages that the save changed in place; if the save
// then fails, they are put back and written again by the next commit.
TYPED_TEST(UpdateQueue, ASaveThatFailsAfterACommitWithinItIsGoneFromTheFileAfterTheNextCommit) {
  auto db = this->Open();
  this->AddNodes(*db, 0, 40, 100);
  db->commit(true);
  {
    pstcore::save_scope save(*db);
    this->AddNodes(*db, 40, 40, 100);
    db->commit(true);
    this->AddNodes(*db, 80, 2, 100);
  }  // failed
  EXPECT_FALSE(db->node_exists(0x42 + 32 * 40));
  db->commit(true);
  db.reset();
  db = this->Reopen();
  EXPECT_FALSE(db->node_exists(0x42 + 32 * 40));
  EXPECT_FALSE(db->node_exists(0x42 + 32 * 80));
  for (uint32_t i : {0u, 39u}) EXPECT_EQ(ReadAll(*db->lookup_node(0x42 + 32 * i)), Pattern(100, i));
  ExpectSound(db, this->path_);
}

TYPED_TEST(UpdateQueue, ACommitOfNothingStillMakesTheMapsValidAndWritesTheHeader) {
  auto db = this->Open();
  db->alloc_nid(4);
  db->commit(true);
  EXPECT_EQ(this->OnDisk(*db, TestFixture::Db::format::fAMapValid), 2u);
  EXPECT_EQ(this->file_->flushes, 4) << "the rebuild's, then the commit's three";
  db.reset();
  db = this->Reopen();
  EXPECT_EQ(db->alloc_nid(4), 4u | (0x402u << 5)) << "the id counters reached the header";
}

TYPED_TEST(UpdateQueue, ABlockLeftWithOneReferenceIsFreedByTheNextCommit) {
  auto db = this->Open();
  const uint64_t old_offset = db->lookup_block_info(0x104).offset;
  const node n = db->lookup_node(0x21);
  n->write(Bytes{'J'}, 0);
  n->save();
  EXPECT_EQ(db->lookup_block_info(0x104).ref_count, 1);
  db->commit(true);
  EXPECT_FALSE(db->block_exists(0x104));
  ExpectSound(db, this->path_);
  db = this->Reopen();
  EXPECT_FALSE(Overlaps(TreeExtents(*db), old_offset, 1)) << "nothing lies where the old block was";
  EXPECT_EQ(ReadAll(*db->lookup_node(0x21)), Bytes({'J', 'e', 'l', 'l', 'o'}));
}

TYPED_TEST(UpdateQueue, APendingBlockReleasedBeforeTheCommitIsNeverWritten) {
  auto db = this->Open();
  const node n = db->lookup_node(0x21);
  n->write(Bytes{'1'}, 0);
  n->save();
  const pstcore::block_id first = n->get_data_id();
  const uint64_t placed = db->lookup_block_info(first).offset;
  n->write(Bytes{'2'}, 0);
  n->save();
  EXPECT_EQ(db->lookup_block_info(first).ref_count, 1);
  db->commit(true);
  EXPECT_FALSE(db->block_exists(first));
  for (const auto& w : this->file_->log) EXPECT_NE(w.offset, placed) << "a write where the dropped block was placed";
}

TYPED_TEST(UpdateQueue, DiscardingReturnsToTheLastCommitAndGivesBackThePlacedSpace) {
  auto db = this->Open();
  db->get_allocation_map()->ensure_valid();
  const uint64_t free_before = db->get_allocation_map()->get_root().amap_free;
  this->AddNodes(*db, 0, 3, 20000);
  const node n = db->lookup_node(0x21);
  n->write(Bytes{'J'}, 0);
  n->save();
  db->discard_changes();
  EXPECT_FALSE(db->node_exists(0x42));
  EXPECT_EQ(db->lookup_node_info(0x21).data_bid, 0x104u);
  EXPECT_EQ(db->lookup_block_info(0x104).ref_count, 2);
  EXPECT_TRUE(Internals(db).get_nbt_log().empty());
  EXPECT_EQ(Internals(db).pending_data_block_count(), 0u);
  EXPECT_EQ(db->get_allocation_map()->get_root().amap_free, free_before);
}

TYPED_TEST(UpdateQueue, ACommitWritesOnlyWhatChangedAndNothingOverWhatTheLastCommitUses) {
  auto db = this->Open();
  this->AddNodes(*db, 0, 300, 100);
  db->commit(true);
  const auto committed = TreeExtents(*db);
  const node n = db->lookup_node(0x42 + 32 * 150);
  n->write(Bytes{'x'}, 10);
  n->save();
  this->file_->log.clear();
  db->commit(true);
  // Two B-tree paths of at most three pages each, one block, the map pages twice, the header.
  EXPECT_LE(this->file_->log.size(), 14u);
  const uint64_t header_size = Internals(db).read_header().bytes.size();
  for (const auto& w : this->file_->log) {
    if (w.offset == 0) {
      EXPECT_EQ(w.size, header_size);
      break;  // the header: from here on the last commit's space may be given back
    }
    EXPECT_FALSE(Overlaps(committed, w.offset, w.size)) << "a write at " << w.offset;
  }
}

TYPED_TEST(UpdateQueue, RepeatedCommitsGiveBackWhatTheyReplace) {
  auto db = this->Open();
  this->AddNodes(*db, 0, 40, 3000);
  db->commit(true);
  uint64_t eof = 0;
  DiagnosticCapture capture;
  for (uint32_t round = 0; round < 12; ++round) {
    for (uint32_t i = 0; i < 40; i += 3) {
      const node n = db->lookup_node(0x42 + 32 * i);
      Fill(*n, 3000 + round * 10, round * 100 + i);
      n->save();
    }
    db->commit(true);
    if (round == 2) eof = this->OnDisk(*db, TestFixture::Db::format::ibFileEof);
  }
  EXPECT_EQ(this->OnDisk(*db, TestFixture::Db::format::ibFileEof), eof) << "the file stops growing";
  ExpectSound(db, this->path_);
  EXPECT_EQ(capture.Text(), "");
}

TEST(UpdateQueueOst, ACommitIsRefusedAndChangesNothing) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kOst2013);
  const std::string path = folder.Write("file.ost", fixture.Image());
  auto db = OpenAs<pstcore::ost2013_type>(path);
  db->commit(false);
  try {
    db->commit(true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OST Writing NOT supported.");
  }
  db.reset();
  EXPECT_EQ(TempFolder::ReadFile(path), fixture.Image());
}

}  // namespace
