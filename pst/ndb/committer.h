// The disk commit of a database of variant T opened from a file. A commit cut short at any point
// leaves a file that opens either as the last commit left it or, once the header is on disk, as
// this one leaves it, with nothing of either lost:
//   1. the allocation map is made valid; with no child context alive, the blocks whose reference
//      count fell below 2 leave the block B-tree;
//   2. the modified B-tree pages and the pending blocks are written, all into space that the last
//      commit's trees do not use; flush; the header, as it is, says that the maps are not valid;
//      the map pages that mark that space taken;
//   3. the header naming the new roots, its maps still not valid; flush. This is the commit;
//   4. the space that the last commit's trees used and the new ones do not (their replaced pages
//      and the freed blocks) is given back, unless a child context may still read it (then at a
//      later commit), the map pages are written again, and the header says that they are valid;
//      handed to the system, with no flush of their own: the next commit's first flush takes them
//      to the disk.
// So a commit waits for the disk twice: for its trees and blocks before the header names them,
// and for the header. The file is as its last commit left it, to every rule of the format, at
// every write but those of the maps in steps 2 to 4 (they mark taken more than the trees on disk
// use), and throughout those the header's fAMapValid says that the maps are not to be trusted
// (the trees and blocks are on the disk before they begin, so that they span the writes of a few
// pages and one wait for the disk):
// a reader rebuilds them, and so does this database's next commit, which also brings a file cut
// while it grew (allocation_map::grow_on_disk) to the end its header names.
// A writer that keeps room (db_context::keep_room) has step 2 grow the file, after the header
// flags the maps and before the maps are written, by the ranges the room needs: the header of
// step 3 names the new end, so that the file's length changes only while its maps are flagged,
// and what is placed before the next commit goes into space the file has. The last commit
// (give_back_room) drops instead the ranges at the end that nothing uses from the maps it writes,
// its header names the shorter end, and the file is cut after that header's flush, before step 4.
// The block images are made on a few threads while the committing thread writes them in order
// (ordered_work.h); those threads only read the pending blocks. A write-ahead runs on one of those
// threads beside the database's own, which waits for it before the next one, a commit, a
// discard, or the end of the database. Part of database_impl (database_impl.h).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "pst/ndb/bt_page.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/ordered_work.h"
#include "pst/ndb/page_format.h"

namespace pstcore {

class file;
template <class T>
class database_impl;

template <class T>
class committer {
 public:
  using format = disk::variant<T>;
  using layout = disk::page_layout<T>;

  // The commit of `db`, which owns this object.
  explicit committer(database_impl<T>& db) : db_(db) {}
  committer(const committer&) = delete;
  committer& operator=(const committer&) = delete;
  // Waits for a write-ahead that runs.
  ~committer();

  // Commits to disk as above. Without `force`, nothing happens below block_store's
  // many_pending_blocks pending data blocks. Throws read_only_format "OST Writing NOT
  // supported." for OST-2013 (nothing changes), and the errors of the steps: before step 3 the
  // logs and queues keep their content and the next commit runs again on what is still modified
  // or pending.
  void commit_to_disk(bool force);
  // db_context::keep_room and give_back_room of the database.
  void keep_room(uint64_t bytes, uint64_t most_end) {
    room = bytes;
    room_most_end = most_end;
  }
  void give_back_room();
  // Makes the B-trees under `nbt` and `bbt` the database's roots and commits them to disk
  // (commit_to_disk with force). Throws std::invalid_argument for a missing root.
  void commit_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt);
  // The threads that make the block images, the calling one among them, which writes them in
  // the same order and with the same content as one thread alone. 0 (the default) chooses: one
  // for a small commit, else as many as the processors the committing thread may run on, at most
  // a few.
  void set_commit_threads(unsigned threads) { commit_threads = threads; }
  // The threads that make the images of `blocks` blocks: commit_threads, or its choice.
  unsigned image_threads(size_t blocks) const;
  // Whether more than block_store's many_pending_blocks data blocks were placed since the last
  // commit (pending or written ahead).
  bool many_to_write();
  // db_context::write_ahead of the database: takes the outcome of a write-ahead whose writes are
  // made, and once about 1 MB of data blocks more waits, hands the pending blocks, in file order,
  // to a helper thread that makes their images and writes them, and after every few MB written
  // ahead waits until the file's data is on the disk (file::flush_data), while the database goes
  // on. They stay in the pending queues, read from memory, until their writes are made.
  void write_ahead();
  // Waits for the write-ahead that runs, if any, and for its wait for the disk, and takes their
  // outcome (take_written_ahead, take_disk_outcomes). Throws nothing.
  void finish_write_ahead();
  // Forgets the blocks freed in memory since the last commit (a discard put them back) and gives
  // back the space of the blocks written through since then.
  void discard();
  // A block written to the file ahead of the commit (block_store::write_data_block_through) at
  // `offset`, `size` bytes: a discard gives its space back, the next commit keeps it (and frees
  // it with the block, when no saved tree took the block up).
  void add_written_through(uint64_t offset, uint64_t size) { written_through.push_back({offset, size}); }
  // Forgets the block written through at `offset` (its save failed, and gave its space back).
  void forget_written_through(uint64_t offset);

 private:
  // Adds to `superseded` the places of the pages of the committed tree at `committed` that the
  // tree under `root` no longer uses.
  template <class K, class V>
  void collect_superseded(const page_ref& committed, const boost::shared_ptr<bt_page<K, V>>& root,
                          std::set<uint64_t>& superseded);
  template <class K, class V>
  void collect_committed_pages(const page_ref& ref, int level, const std::set<uint64_t>& kept,
                               std::set<uint64_t>& superseded);
  // Gives back the space of blocks and pages that no committed tree uses any longer.
  void give_back_space();
  // Writes the pending blocks in file order (step 2).
  void write_pending_blocks();
  // The data blocks placed since the last commit: pending, or written through or ahead.
  size_t placed_since_commit() const;
  // A write-ahead on a helper thread (committer.cpp).
  struct ahead_run;
  // The helper's part: the images of `run`, written in runs of adjoining blocks, then the wait
  // for the disk when the run has one.
  static void write_ahead_on(ahead_run& run, file& to);
  // Takes the outcome of the write-ahead's writes, when they are made (with `wait`, once they
  // are): each block written that the block B-tree still holds leaves the pending queues as
  // written ahead (a discard gives its space back, the next commit keeps it); after a failure,
  // reported on the diagnostic channel, every block stays pending for the commit. Its wait for
  // the disk may still run.
  void take_written_ahead(bool wait);
  // Forgets the write-aheads whose wait for the disk is over (with `wait`, every one, once it is)
  // and reports each that failed on the diagnostic channel: its blocks have left memory, and the
  // file's next flush, the commit's, fails on it (file::flush_data).
  void take_disk_outcomes(bool wait);

  // commit_to_disk, the last commit when `last` (give_back_room).
  void commit(bool force, bool last);

  database_impl<T>& db_;
  unsigned commit_threads = 0;
  // The room each commit keeps at the end of the file, and the end it never grows past.
  uint64_t room = 0;
  uint64_t room_most_end = 0;
  // The write-ahead whose writes run or wait to be taken; null when none does.
  std::shared_ptr<ahead_run> ahead;
  // Write-aheads whose writes were taken, while their wait for the disk may still run.
  std::vector<std::shared_ptr<ahead_run>> waiting_for_disk;
  // The bytes written ahead since the last write-ahead that waits for the disk.
  uint64_t written_since_disk_wait = 0;
  // The threads beside the committing one that make block images, kept from commit to commit.
  work_threads image_helpers;
  struct extent {
    uint64_t offset;
    uint64_t size;
  };
  // Freed blocks, out of the block B-tree in memory, whose space waits for the header of a
  // commit that no longer names them.
  std::vector<extent> blocks_to_free;
  // Space that committed trees no longer use, given back when no child context may read it.
  std::vector<extent> space_to_free;
  // The blocks written through or ahead since the last commit.
  std::vector<extent> written_through;
  // How many of those are subnode blocks, which do not count towards the next commit.
  size_t subnode_blocks_written_ahead = 0;
};

extern template class committer<unsigned int>;
extern template class committer<unsigned long long>;
extern template class committer<ost2013_type>;

}  // namespace pstcore
