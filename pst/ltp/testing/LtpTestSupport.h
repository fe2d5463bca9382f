// Test support for the lists and tables layer: a typed test over the writable variants whose
// database is an empty fixture file, with new nodes to build heaps in, a commit followed by a
// fresh open of the file, and the raw data of a node for independent checks.
#pragma once

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ndb/node.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {

// The variants this layer writes: the OST-2013 variant is only read.
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;

template <class T>
class LtpTest : public VariantTest<T> {
 protected:
  // The largest data block, one heap page.
  static constexpr size_t kPageSize = pstcore::disk::variant<T>::max_data_block_payload;
  // A node type of ordinary nodes that hold a property context.
  static constexpr unsigned kNodeType = 0x04;

  void SetUp() override { db_ = this->Open(); }

  // A new node of the database, not yet saved.
  pstcore::node NewNode() { return db_->create_node(db_->alloc_nid(kNodeType)); }

  // Saves `n`, commits, and opens the file again; returns the node as the new database reads it.
  pstcore::node SaveAndReopen(const pstcore::node& n) {
    const pstcore::node_id nid = n->get_id();
    n->save();
    db_->commit(true);
    db_.reset();
    db_ = OpenAs<T>(this->folder_.File("file.pst"));
    return db_->lookup_node(nid);
  }

  // The whole data of a node.
  static std::vector<uint8_t> Data(const pstcore::node& n) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n->size()));
    if (!bytes.empty()) n->read(bytes, 0);
    return bytes;
  }

  boost::shared_ptr<pstcore::database_impl<T>> db_;
};

}  // namespace pst_testing
