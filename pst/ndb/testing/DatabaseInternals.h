// Test support for the node database: what the tests look at inside a database that no caller
// needs, reached through the parts that keep it (see database_impl.h). Internals(db) is the way in:
//   Internals(db).commit_trees(nbt, bbt);
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "pst/ndb/database_impl.h"

namespace pst_testing {

template <class T>
class DatabaseInternals {
 public:
  using header_type = typename pstcore::database_impl<T>::header_type;

  explicit DatabaseInternals(pstcore::database_impl<T>& db) : db_(db) {}

  // The header on disk, unchecked, and a header written at offset 0 with fresh CRCs (see
  // header_store).
  header_type read_header() { return db_.header_.read_header(); }
  void write_header(header_type& h) { db_.header_.write_header(h); }

  // One page image read and checked, and one written, at a page_ref (see page_io).
  std::vector<uint8_t> read_page_data(const pstcore::page_ref& ref) { return db_.pages_.read_page_data(ref); }
  size_t write_page_data(const pstcore::page_ref& ref, const std::vector<uint8_t>& image) {
    return db_.pages_.write_page_data(ref, image);
  }

  // Makes the trees under `nbt` and `bbt` the roots and commits them to disk (see committer).
  void commit_trees(const boost::shared_ptr<pstcore::nbt_page>& nbt, const boost::shared_ptr<pstcore::bbt_page>& bbt) {
    db_.committer_.commit_trees(nbt, bbt);
  }
  void set_commit_threads(unsigned threads) { db_.committer_.set_commit_threads(threads); }
  // The threads a commit of `blocks` block images would make them on (see committer).
  unsigned image_threads(size_t blocks) const { return db_.committer_.image_threads(blocks); }
  // Waits for the write-ahead that runs and takes its outcome (see committer).
  void finish_write_ahead() { db_.committer_.finish_write_ahead(); }

  // The update records applied since the last commit, and the live contexts (see transaction).
  const std::vector<pstcore::nbt_update>& get_nbt_log() const { return db_.changes_.get_nbt_log(); }
  const std::vector<pstcore::bbt_update>& get_bbt_log() const { return db_.changes_.get_bbt_log(); }
  uint64_t live_context_refs() const { return db_.changes_.live_context_refs(); }

  // The block store, whose readers of one kind of block the tests read with (see block_store).
  pstcore::block_store<T>& blocks() { return db_.blocks_; }
  // The blocks waiting for a commit.
  size_t pending_data_block_count() { return db_.blocks_.pending_data_block_count(); }
  size_t pending_subnode_block_count() { return db_.blocks_.pending_subnode_block_count(); }

 private:
  pstcore::database_impl<T>& db_;
};

template <class T>
DatabaseInternals<T> Internals(pstcore::database_impl<T>& db) {
  return DatabaseInternals<T>(db);
}

template <class Db>
auto Internals(const boost::shared_ptr<Db>& db) {
  return Internals(*db);
}

}  // namespace pst_testing
