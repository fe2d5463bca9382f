// I/O errors injected into the file under a database: each one reaches the caller, and leaves
// the database able to try again.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/allocation_map.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/testing/BTreeTestSupport.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;

// Puts a database over a file object that counts its reads and writes and fails the one whose
// number a test picks, then makes the call again to see what state the failure left. Counts keep
// rising past a failed call, so a numbered fault strikes once and the retry passes without
// clearing it; fail_flush is a switch that the test turns off itself. The typed tests run for each
// format variant through FaultInjection, while MapFaults keeps to one format and breaks growths
// and commits at chosen steps.
template <class T>
class FaultInjection : public VariantTest<T> {
 protected:
  // Opens the fixture over a FaultyFile whose counts start after the header read.
  boost::shared_ptr<pstcore::database_impl<T>> Open() {
    file_ = boost::make_shared<FaultyFile>(this->Write(), false);
    auto db = OpenAs<T>(file_);
    file_->reads = 0;
    return db;
  }

  boost::shared_ptr<FaultyFile> file_;
};
TYPED_TEST_SUITE(FaultInjection, Variants);

TYPED_TEST(FaultInjection, FailedHeaderReadLeavesOpen) {
  auto faulty = boost::make_shared<FaultyFile>(this->Write(), true);
  faulty->fail_read_at = 1;
  EXPECT_THROW(pstcore::open_database(faulty), pstcore::io_error);
}

TYPED_TEST(FaultInjection, FailedRootReadIsTriedAgain) {
  auto db = this->Open();
  this->file_->fail_read_at = 1;
  EXPECT_THROW(db->read_nbt_root(), pstcore::io_error);
  EXPECT_FALSE(db->node_exists(0x21)) << "the next use reads the root again";
  // One read that failed and one that the lookup made: a root remembered from the failed attempt
  // would leave the count at 1.
  EXPECT_EQ(this->file_->reads, 2);
}

TYPED_TEST(FaultInjection, FailedPageWriteKeepsThePageDue) {
  auto db = this->Open();
  // The root's own reference is read as a leaf, which works because the fixture's tree is a single
  // page.
  auto leaf = db->read_nbt_leaf_page(db->read_nbt_root()->get_page_ref());
  leaf->mark_modified();
  this->file_->fail_write_at = 1;
  EXPECT_THROW(db->write_nbt_leaf_page(leaf), pstcore::io_error);
  EXPECT_TRUE(leaf->is_modified()) << "a failed write must not look written";
  db->write_nbt_leaf_page(leaf);
  EXPECT_FALSE(leaf->is_modified());
}

TYPED_TEST(FaultInjection, FailedHeaderWriteChangesNothingOnDisk) {
  auto db = this->Open();
  if (!pstcore::database_impl<TypeParam>::format::writable) {
    EXPECT_THROW(db->write_root_info({2, 0x4400, 0x9000, 0, 0}), std::runtime_error);
    EXPECT_EQ(this->file_->writes, 0) << "an OST file is never written";
    return;
  }
  this->file_->fail_write_at = 1;
  EXPECT_THROW(db->write_root_info({2, 0x4400, 0x9000, 0, 0}), pstcore::io_error);
  EXPECT_EQ(this->OnDisk(), this->fixture_.Image());
  // Counted from the reads so far, because the earlier calls have already moved the count on.
  this->file_->fail_read_at = this->file_->reads + 1;
  EXPECT_THROW(db->write_root_info({2, 0x4400, 0x9000, 0, 0}), pstcore::io_error) << "the fresh header read fails";
  // The one write is the refused attempt above; refused writes are counted too.
  EXPECT_EQ(this->file_->writes, 1) << "nothing is written after a failed read";
}

// ---- Allocation maps and commits ----

class MapFaults : public ::testing::Test {
 protected:
  using Db = pstcore::database_impl<unsigned long long>;

  MapFaults() : fixture_(PstVariant::kUnicode) {}
  void SetUp() override {
    path_ = folder_.Write("file.pst", Lined(fixture_));
    Reopen();
  }
  void Reopen() {
    // The old database goes first, so that the assignment to file_ drops the fixture's last hold
    // on the old file before OpenAs reads the path again.
    db_.reset();
    file_ = boost::make_shared<RecordingFile>(path_, false);
    db_ = OpenAs<unsigned long long>(file_);
  }
  uint64_t OnDisk(pstcore::disk::field field) { return Internals(db_).read_header().get(field); }

  TempFolder folder_;
  PstFixture fixture_;
  std::string path_;
  boost::shared_ptr<RecordingFile> file_;
  boost::shared_ptr<Db> db_;
};

TEST_F(MapFaults, AGrowthThatFailsToWriteLeavesTheMapAsItWas) {
  auto map = db_->get_allocation_map();
  const pstcore::root_info before = map->get_root();
  for (int failing : {1, 2, 3, 4}) {  // the header flagged; the zeros; the AMap page; the flush
    SCOPED_TRACE(failing);
    // Each round can ask for the same growth and reach one step further only because the round
    // before left the map unchanged.
    file_->fail_write_at = file_->writes + failing;
    EXPECT_THROW(map->allocate(0x3DE00, false), pstcore::io_error);
    EXPECT_EQ(map->get_root(), before);
  }
  EXPECT_EQ(OnDisk(Db::format::ibAMapLast), 0x4400u);
  // 0x3DE00 is 253440 bytes; with the 512 of the map page before it, that makes 253952 (0x3E000),
  // the whole stretch one map covers, hence no free slots below.
  EXPECT_EQ(map->allocate(0x3DE00, false), AMapAt(1) + 512);
  map->commit(true);
  EXPECT_EQ(db_->read_amap_page({AMapAt(1), AMapAt(1)})->free_slots(), 0u);
}

TEST_F(MapFaults, AMapCommitThatFailsLeavesTheMapsNotValidUntilTheNextOne) {
  auto map = db_->get_allocation_map();
  const uint64_t offset = map->allocate(1000, false);
  file_->fail_write_at = file_->writes + 2;  // the first AMap page, after the header
  EXPECT_THROW(map->commit(true), pstcore::io_error);
  // The header is flagged before the first map page is written, so a commit cut off in between
  // cannot leave half-written maps marked valid.
  EXPECT_EQ(OnDisk(Db::format::fAMapValid), 0u);
  map->commit(true);
  EXPECT_EQ(OnDisk(Db::format::fAMapValid), 2u);
  map.reset();
  Reopen();
  map = db_->get_allocation_map();
  // In slots of 64 bytes, 1000 bytes take 16 and 1064 take 17. The refusal shows that the reopened
  // map holds exactly the 16, and it must free none of them, or the next call would fail.
  EXPECT_THROW(map->free(offset, 1000 + 64), std::invalid_argument) << "the slot after it is free";
  map->free(offset, 1000);
}

TEST_F(MapFaults, ACommitThatFailsWritesWhatIsLeftTheNextTime) {
  boost::shared_ptr<pstcore::nbt_page> nbt = db_->read_nbt_root();
  // Enough entries to spread over several pages, so that the third write of the commit is still a
  // page and not the header.
  for (unsigned int i = 0; i < 100; ++i)
    Insert(*db_, nbt, 0x21 + 32 * i, pstcore::NBTLEAFENTRY_INFO{0x21 + 32 * i, 4, 0, 0});
  const uint64_t root_before = OnDisk(Db::format::nbtOffset);
  file_->fail_write_at = file_->writes + 3;
  EXPECT_THROW(Internals(db_).commit_trees(nbt, db_->read_bbt_root()), pstcore::io_error) << "a page";
  // The retry gets through the remaining pages and stops at the flush that must come before the
  // header write.
  file_->fail_flush = true;
  EXPECT_THROW(Internals(db_).commit_trees(nbt, db_->read_bbt_root()), pstcore::io_error)
      << "the pages before the header";
  EXPECT_EQ(OnDisk(Db::format::nbtOffset), root_before) << "no header names pages that may not be on disk";
  file_->fail_flush = false;
  Internals(db_).commit_trees(nbt, db_->read_bbt_root());
  const auto entries = Entries(nbt);
  Reopen();
  EXPECT_EQ(Entries(db_->read_nbt_root()), entries);
}

}  // namespace
