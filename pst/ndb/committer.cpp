#include "pst/ndb/committer.h"

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/Processors.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/ordered_work.h"

namespace pstcore {

namespace {

// Block images made ahead of their writes, at most this many at a time (about 2 MB).
constexpr size_t images_ahead = 256;

// Lets go of the pages of the tree under `root` that are as the file has them.
template <class K, class V>
void drop_written_pages(const boost::shared_ptr<bt_page<K, V>>& root) {
  if (root->get_level() > 0) dynamic_cast<bt_nonleaf_page<K, V>&>(*root).drop_written_children();
}

// Adds to `kept` the places of the pages under `page` that are as the file has them: the
// unmodified pages below the modified ones (a change modifies every page on its way down).
template <class K, class V>
void collect_kept_pages(const bt_page<K, V>& page, std::set<uint64_t>& kept) {
  if (!page.is_modified()) {
    if (page.get_address() != 0) kept.insert(page.get_address());
    return;
  }
  if (page.get_level() == 0) return;
  const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(page);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) {
      collect_kept_pages(*child, kept);
    } else {
      kept.insert(nonleaf.get_child_ref(i).offset);
    }
  }
}

}  // namespace

template <class T>
void committer<T>::commit_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt) {
  if (!nbt || !bbt) throw std::invalid_argument("a B-tree without a root page");
  db_.changes_.set_roots(nbt, bbt);
  commit_to_disk(true);
}

template <class T>
template <class K, class V>
void committer<T>::collect_committed_pages(const page_ref& ref, int level, const std::set<uint64_t>& kept,
                                           std::set<uint64_t>& superseded) {
  if (ref.offset == 0 || kept.count(ref.offset) != 0) return;
  superseded.insert(ref.offset);
  if (level == 0) return;
  // The committed image is still on disk: nothing is written over it before this commit is done.
  const boost::shared_ptr<bt_page<K, V>> page = read_bt_page<K, V>(db_, ref);
  if (page->get_level() == 0) return;
  const auto& nonleaf = dynamic_cast<const bt_nonleaf_page<K, V>&>(*page);
  for (size_t i = 0; i < nonleaf.count(); ++i)
    collect_committed_pages<K, V>(nonleaf.get_child_ref(i), page->get_level() - 1, kept, superseded);
}

template <class T>
template <class K, class V>
void committer<T>::collect_superseded(const page_ref& committed, const boost::shared_ptr<bt_page<K, V>>& root,
                                      std::set<uint64_t>& superseded) {
  std::set<uint64_t> kept;
  collect_kept_pages(*root, kept);
  try {
    collect_committed_pages<K, V>(committed, -1, kept, superseded);
  } catch (const database_corrupt& e) {
    // Pages below a damaged one stay taken until the maps are rebuilt; the commit goes on.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST commit - a replaced B-tree page could not be read: %s\n", e.what());
  }
}

template <class T>
void committer<T>::discard() {
  finish_write_ahead();
  blocks_to_free.clear();
  subnode_blocks_written_ahead = 0;
  // The blocks written through took their space since the last commit: nothing on disk uses it.
  if (written_through.empty()) return;
  const boost::shared_ptr<allocation_map> map = db_.get_allocation_map();
  for (const extent& written : written_through) map->free(written.offset, written.size);
  written_through.clear();
}

template <class T>
void committer<T>::forget_written_through(uint64_t offset) {
  const auto it = std::find_if(written_through.rbegin(), written_through.rend(),
                               [offset](const extent& e) { return e.offset == offset; });
  if (it != written_through.rend()) written_through.erase(std::next(it).base());
}

template <class T>
void committer<T>::give_back_space() {
  const boost::shared_ptr<allocation_map> map = db_.get_allocation_map();
  while (!space_to_free.empty()) {
    const extent freed = space_to_free.back();
    space_to_free.pop_back();
    try {
      map->free(freed.offset, freed.size);
    } catch (const std::exception& e) {
      // The commit is done: space that cannot be given back stays taken until the maps are
      // rebuilt, and nothing is given back twice.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST commit - space at %llu of %llu bytes not given back: %s\n",
                          static_cast<unsigned long long>(freed.offset), static_cast<unsigned long long>(freed.size),
                          e.what());
    }
  }
}

template <class T>
unsigned committer<T>::image_threads(size_t blocks) const {
  if (commit_threads != 0) return commit_threads;
  // Encoding and checksumming a block costs about as much as handing a thread over to it when
  // there are few of them.
  constexpr size_t few_blocks = 64;
  constexpr unsigned most_threads = 4;
  if (blocks < few_blocks) return 1;
  return std::min(ZentrelCommon::UsableProcessorCount(), most_threads);
}

template <class T>
size_t committer<T>::placed_since_commit() const {
  return db_.blocks_.pending_data_block_count() + written_through.size() - subnode_blocks_written_ahead;
}

template <class T>
bool committer<T>::many_to_write() {
  return placed_since_commit() > block_store<T>::many_pending_blocks;
}

template <class T>
struct committer<T>::ahead_run {
  // In file order, held until take_written_ahead takes the outcome of their writes.
  std::vector<typename block_store<T>::pending_block> blocks;
  // One for each block, in the same order.
  std::vector<typename block_store<T>::placed_write> writes;
  // How many of the blocks are data blocks.
  size_t data_blocks = 0;
  // Whether the run waits until the file's data is on the disk once its writes are made.
  bool to_disk = false;
  std::mutex mutex;
  std::condition_variable finished;
  // The writes are made (or failed); then the run is done, after its wait for the disk if any.
  bool written = false;
  bool done = false;
  // What the writes threw; none when every one was made.
  std::exception_ptr failure;
  // The wait for the disk failed: data written since the last one may be lost.
  bool not_on_disk = false;
};

template <class T>
committer<T>::~committer() {
  const auto wait_for = [](ahead_run& run) {
    std::unique_lock<std::mutex> lock(run.mutex);
    run.finished.wait(lock, [&run] { return run.done; });
  };
  if (ahead) wait_for(*ahead);
  for (const std::shared_ptr<ahead_run>& run : waiting_for_disk) wait_for(*run);
}

template <class T>
void committer<T>::write_ahead() {
  if constexpr (format::writable) {
    // A save may still undo its placings; a child context may read the pending blocks.
    if (db_.changes_.save_open() || db_.changes_.live_context_refs() >= 2) return;
    // Blocks whose writes are made leave memory at once, not when the next run is due.
    take_written_ahead(false);
    take_disk_outcomes(false);
    // At most about 1 MB of full blocks more than a write-ahead that runs still writes: what
    // waits in memory for the file stays within a few MB however large the file grows.
    constexpr size_t write_ahead_blocks = 128;
    const size_t running = ahead ? ahead->data_blocks : 0;
    if (db_.blocks_.pending_data_block_count() < running + write_ahead_blocks) return;
    take_written_ahead(true);
    try {
      auto run = std::make_shared<ahead_run>();
      run->blocks = db_.blocks_.pending_in_file_order();
      run->writes.reserve(run->blocks.size());
      uint64_t bytes = 0;
      for (const typename block_store<T>::pending_block& pending : run->blocks) {
        run->writes.push_back(db_.blocks_.placed_block_write(*pending.b));
        bytes += run->writes.back().disk_size;
        if (!pending.subnode) ++run->data_blocks;
      }
      // The commit then waits for little; a wait after every run of a few hundred KB would cost
      // more than it saves.
      constexpr uint64_t bytes_between_waits = 4 << 20;
      run->to_disk = written_since_disk_wait + bytes >= bytes_between_waits;
      image_helpers.post([run, to = db_.file] { write_ahead_on(*run, *to); });
      written_since_disk_wait = run->to_disk ? 0 : written_since_disk_wait + bytes;
      ahead = std::move(run);
    } catch (const std::exception& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PST write ahead - blocks left for the commit: %s\n", e.what());
    }
  }
}

template <class T>
void committer<T>::write_ahead_on(ahead_run& run, file& to) {
  std::exception_ptr failure;
  try {
    // Adjoining images go to the system together, as the file's own writes do. Each image is made
    // whole in place (make_placed_image writes every byte of it), so the room is not cleared first.
    uint64_t total = 0;
    for (const typename block_store<T>::placed_write& w : run.writes) total += w.disk_size;
    const auto room = static_cast<size_t>(std::min<uint64_t>(total, file::gather_limit));
    const std::unique_ptr<uint8_t[]> gathered = std::make_unique_for_overwrite<uint8_t[]>(room);
    size_t filled = 0;
    uint64_t gathered_at = 0;
    for (const typename block_store<T>::placed_write& w : run.writes) {
      if (w.disk_size == 0) continue;
      if (filled != 0 && (gathered_at + filled != w.offset || filled + w.disk_size > room)) {
        to.write_at_once(gathered.get(), filled, gathered_at);
        filled = 0;
      }
      if (filled == 0) gathered_at = w.offset;
      block_store<T>::make_placed_image(w, gathered.get() + filled);
      filled += static_cast<size_t>(w.disk_size);
    }
    if (filled != 0) to.write_at_once(gathered.get(), filled, gathered_at);
  } catch (...) {
    // The top of a helper thread: whatever was thrown is kept as it is, with nothing made of it
    // here that could fail in turn, and take_written_ahead reports it.
    failure = std::current_exception();
  }
  {
    // The images are in the file (or failed): the database may let go of the blocks while the
    // data goes on to the disk.
    std::lock_guard<std::mutex> lock(run.mutex);
    run.failure = failure;
    run.written = true;
    run.finished.notify_all();
  }
  // On the disk while the database goes on: the commit then waits for far less. A failure stays
  // with the file, whose next flush, the commit's, fails on it.
  const bool on_disk = failure || !run.to_disk || to.flush_data();
  std::lock_guard<std::mutex> lock(run.mutex);
  run.not_on_disk = !on_disk;
  run.done = true;
  run.finished.notify_all();
}

template <class T>
void committer<T>::finish_write_ahead() {
  take_written_ahead(true);
  take_disk_outcomes(true);
}

template <class T>
void committer<T>::take_disk_outcomes(bool wait) {
  size_t kept = 0;
  for (std::shared_ptr<ahead_run>& run : waiting_for_disk) {
    bool not_on_disk = false;
    {
      std::unique_lock<std::mutex> lock(run->mutex);
      if (wait) run->finished.wait(lock, [&run] { return run->done; });
      if (!run->done) {
        waiting_for_disk[kept++] = std::move(run);
        continue;
      }
      not_on_disk = run->not_on_disk;
    }
    // The blocks are out of memory already; the commit's flush fails on the file's failure.
    if (not_on_disk) ZT_DIAGNOSTIC_ERROR("%s ERROR: PST write ahead - data not on the disk: fdatasync failed\n");
  }
  waiting_for_disk.resize(kept);
}

template <class T>
void committer<T>::take_written_ahead(bool wait) {
  if (!ahead) return;
  {
    std::unique_lock<std::mutex> lock(ahead->mutex);
    if (!wait && !ahead->written) return;
    ahead->finished.wait(lock, [this] { return ahead->written; });
  }
  const std::shared_ptr<ahead_run> run = std::move(ahead);
  ahead.reset();
  try {
    if (run->failure) std::rethrow_exception(run->failure);
    for (size_t i = 0; i < run->blocks.size(); ++i) {
      const typename block_store<T>::placed_write& w = run->writes[i];
      // A block freed meanwhile (it has left its queue) was written all the same, into space
      // that no one takes before the commit, which deals with it.
      if (w.disk_size == 0 || !db_.blocks_.forget_written(w.bid, run->blocks[i])) continue;
      // As a block written through: the next commit keeps the space, a discard gives it back.
      add_written_through(w.offset, w.disk_size);
      if (run->blocks[i].subnode) ++subnode_blocks_written_ahead;
    }
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST write ahead - blocks left for the commit: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST write ahead - blocks left for the commit: an exception of unknown type\n");
  }
  // Let go on this thread: the blocks' buffers go back to its pool (block.h).
  run->writes.clear();
  run->writes.shrink_to_fit();
  run->blocks.clear();
  run->blocks.shrink_to_fit();
  waiting_for_disk.push_back(run);
}

template <class T>
void committer<T>::write_pending_blocks() {
  // In file order, so that blocks placed one after another go to the disk in one write.
  const std::vector<typename block_store<T>::pending_block> in_place = db_.blocks_.pending_in_file_order();
  std::vector<std::vector<uint8_t>> images(in_place.size());
  const auto make = [&](size_t i) { images[i] = db_.blocks_.placed_block_image(*in_place[i].b); };
  const auto take = [&](size_t i) {
    // Let go once written: at most images_ahead of them wait in memory.
    const std::vector<uint8_t> image = std::move(images[i]);
    const boost::shared_ptr<block>& b = in_place[i].b;
    if (image.empty()) {
      // The writer itself, for anything but a plain write of a placed block.
      if (in_place[i].subnode) {
        db_.blocks_.write_subnode_block(boost::static_pointer_cast<subnode_block>(b));
      } else {
        db_.blocks_.write_data_block(boost::static_pointer_cast<data_block>(b));
      }
      return;
    }
    // What the writer does around the image it makes, in its order.
    db_.blocks_.undo_saving_on_failure(b);
    b->mark_saved();
    if (db_.block_exists(b->get_id())) db_.write_file(image, b->get_address());
  };
  run_ordered(image_helpers, in_place.size(), image_threads(in_place.size()), images_ahead, make, take);
}

template <class T>
void committer<T>::commit_to_disk(bool force) {
  commit(force, false);
}

template <class T>
void committer<T>::give_back_room() {
  commit(true, true);
  room = 0;
}

template <class T>
void committer<T>::commit(bool force, bool last) {
  if (!force && placed_since_commit() < block_store<T>::many_pending_blocks) return;
  if constexpr (!format::writable) {
    throw read_only_format();
  } else {
    finish_write_ahead();
    db_.changes_.read_nbt_root();
    db_.changes_.read_bbt_root();
    const boost::shared_ptr<allocation_map> map = db_.get_allocation_map();
    // A file cut while it grew or while a commit made it longer first gets the length its header
    // names (allocation_map::fit_file_to_header).
    map->ensure_valid();
    // A child context may still read what its parent no longer references.
    const bool children = db_.changes_.live_context_refs() >= 2;
    if (!children) {
      db_.changes_.free_unreferenced_blocks([this](const BBTLEAFENTRY_INFO& info) {
        db_.blocks_.forget(info.bid);
        blocks_to_free.push_back({info.offset, db_.get_block_disk_size(info.stored_size)});
      });
    }
    const boost::shared_ptr<nbt_page> nbt = db_.changes_.read_nbt_root();
    const boost::shared_ptr<bbt_page> bbt = db_.changes_.read_bbt_root();

    // Step 2: the new trees and blocks, into space the committed trees do not use.
    db_.changes_.trees_written();
    std::set<uint64_t> superseded;
    collect_superseded(db_.header_.get_committed_nbt_ref(), nbt, superseded);
    collect_superseded(db_.header_.get_committed_bbt_ref(), bbt, superseded);
    db_.pages_.write_nbt_pages(nbt, superseded);
    db_.pages_.write_bbt_pages(bbt, superseded);
    write_pending_blocks();
    // On the disk before the maps or the header say anything of them, so that the writes that
    // follow, while the header flags the maps, wait for nothing but themselves.
    db_.flush_file();
    root_info on_disk;
    db_.header_.get_root_info(on_disk);
    if (on_disk.amap_valid == disk::amap_valid) {
      on_disk.amap_valid = disk::amap_not_valid;
      db_.header_.write_root_info(on_disk);
    }
    // The room for what is placed before the next commit, within this one's flagged writes: the
    // file is longer than its header says until the header below names the new end. The last
    // commit instead gives back the ranges at the end that nothing uses, and the file is cut once
    // the header naming its shorter end is on the disk.
    if (last) {
      map->trim_end();
    } else if (room != 0) {
      map->grow_room(room, room_most_end);
    }
    map->write_pages();

    // Step 3: the header names the new trees. Flagged, it needs no map page on the disk before it.
    typename database_impl<T>::header_type next = db_.header_.get_header();
    const page_ref nbt_ref = nbt->get_page_ref();
    const page_ref bbt_ref = bbt->get_page_ref();
    next.set(format::nbtPageId, nbt_ref.id);
    next.set(format::nbtOffset, nbt_ref.offset);
    next.set(format::bbtPageId, bbt_ref.id);
    next.set(format::bbtOffset, bbt_ref.offset);
    const root_info maps = map->get_root();
    next.set(format::fAMapValid, disk::amap_not_valid);
    next.set(format::ibAMapLast, maps.amap_last);
    next.set(format::ibFileEof, maps.file_eof);
    next.set(format::cbAMapFree, maps.amap_free);
    next.set(format::cbPMapFree, maps.pmap_free);
    db_.header_.write_header(next);
    db_.flush_file();
    if (last && db_.file->size() > maps.file_eof) db_.file->truncate(maps.file_eof);
    db_.header_.replace(next);
    db_.changes_.clear_logs();
    db_.blocks_.take_pending();
    written_through.clear();
    subnode_blocks_written_ahead = 0;
    for (uint64_t offset : superseded) space_to_free.push_back({offset, layout::page_size});
    space_to_free.insert(space_to_free.end(), blocks_to_free.begin(), blocks_to_free.end());
    blocks_to_free.clear();

    // Step 4: what the committed trees no longer use. Not waited for: the commit is on the disk,
    // and these writes only mark free what no committed tree uses; the next commit's flush takes
    // them to the disk before its header. They are handed to the system, so that a process cut
    // off after the commit leaves the file whole, its maps as the header says.
    if (!children) give_back_space();
    map->write_pages();
    root_info given_back = map->get_root();
    given_back.amap_valid = disk::amap_valid;
    db_.header_.write_root_info(given_back);
    db_.file->hand_over();

    // The trees are on disk now: only the way to the pages changed next need be in memory. A
    // child context or an open save may still hold pages of them, which then stay.
    if (!children && !db_.changes_.save_open()) {
      drop_written_pages(nbt);
      drop_written_pages(bbt);
    }
  }
}

template class committer<unsigned int>;
template class committer<unsigned long long>;
template class committer<ost2013_type>;

}  // namespace pstcore
