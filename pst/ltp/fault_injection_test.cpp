// Read errors injected into the file under a committed property context: each one reaches the
// caller as it is, and the same objects read everything right once the file reads again.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/testing/FaultyFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
class LtpFaultInjection : public pst_testing::LtpTest<T> {};
TYPED_TEST_SUITE(LtpFaultInjection, pst_testing::WritableVariants);

TYPED_TEST(LtpFaultInjection, EveryFailedReadReachesTheCallerAndTheObjectsReadOnAfterIt) {
  // A property context of two heap pages with values in the heap and in subnodes.
  const std::vector<std::pair<pstcore::prop_tag, Bytes>> values = {
      {0x10000102, Bytes(3000, 1)}, {0x10010102, Bytes(3500, 2)}, {0x10020102, Bytes(3579, 3)},
      {0x10030102, Bytes(3400, 4)}, {0x10040102, Bytes(9000, 5)}, {0x10050102, Bytes(4000, 6)}};
  pstcore::node_id nid = 0;
  {
    pstcore::property_bag bag(this->NewNode());
    for (const auto& [tag, bytes] : values) bag.write_prop(tag, bytes);
    nid = this->SaveAndReopen(bag.get_node())->get_id();
  }
  this->db_.reset();

  // Opens the file, the node and the bag and reads every value, failing read `fail_at` (0: none)
  // once; then reads every value again through the same objects, which must give them right.
  auto pass = [&](int fail_at) {
    const auto file = boost::make_shared<pst_testing::FaultyFile>(this->folder_.File("file.pst"), true);
    const auto db = pst_testing::OpenAs<TypeParam>(file);
    file->reads = 0;
    file->fail_read_at = fail_at;
    boost::shared_ptr<pstcore::property_bag> bag;
    auto read_all = [&] {
      if (!bag) bag = boost::make_shared<pstcore::property_bag>(db->lookup_node(nid));
      for (const auto& [tag, bytes] : values) EXPECT_EQ(bag->get_value_variable(tag), bytes);
    };
    try {
      read_all();
      EXPECT_EQ(fail_at, 0) << "read " << fail_at << " did not fail";
    } catch (const pstcore::io_error& e) {
      EXPECT_EQ(e.what(), "fread failed: " + this->folder_.File("file.pst") + ": Input/output error");
      EXPECT_EQ(e.error_number(), EIO);
      read_all();
    }
    return file->reads;
  };
  const int reads = pass(0);
  EXPECT_GT(reads, 5);
  for (int fail_at = 1; fail_at <= reads; ++fail_at) pass(fail_at);
}

}  // namespace
