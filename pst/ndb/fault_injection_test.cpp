// I/O errors injected into the file under a database: each one reaches the caller, and leaves
// the database able to try again.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;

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
  EXPECT_THROW(pstcore::open_database(faulty), std::out_of_range);
}

TYPED_TEST(FaultInjection, FailedRootReadIsTriedAgain) {
  auto db = this->Open();
  this->file_->fail_read_at = 1;
  EXPECT_THROW(db->read_nbt_root(), std::out_of_range);
  EXPECT_FALSE(db->node_exists(0x21)) << "the next use reads the root again";
  EXPECT_EQ(this->file_->reads, 2);
}

TYPED_TEST(FaultInjection, FailedPageWriteKeepsThePageDue) {
  auto db = this->Open();
  auto leaf = db->read_nbt_leaf_page(db->read_nbt_root()->get_page_ref());
  leaf->mark_modified();
  this->file_->fail_write_at = 1;
  EXPECT_THROW(db->write_nbt_leaf_page(leaf), std::out_of_range);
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
  EXPECT_THROW(db->write_root_info({2, 0x4400, 0x9000, 0, 0}), std::out_of_range);
  EXPECT_EQ(this->OnDisk(), this->fixture_.Image());
  this->file_->fail_read_at = this->file_->reads + 1;
  EXPECT_THROW(db->write_root_info({2, 0x4400, 0x9000, 0, 0}), std::out_of_range) << "the fresh header read fails";
  EXPECT_EQ(this->file_->writes, 1) << "nothing is written after a failed read";
}

}  // namespace
