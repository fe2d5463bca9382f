// The allocation map of a database: takes file space for new blocks and pages and gives back the
// space of dead blocks, through the AMap pages and the density list; grows the file when no page
// has room; rebuilds the maps from the B-trees when the header says they are not valid; and writes
// the map pages: between two header writes after a rebuild, around the header of a disk commit.
//
// Its copy of the header's allocation fields (root_info) is the authority while it lives: every
// header write it makes stores them. Its in-memory maps are trusted once built from valid maps
// or rebuilt; what a failed write leaves on disk is repaired by the next commit, which writes
// every map page again. Nothing is written by the destructor.
#pragma once

#include <array>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "pst/ndb/amap_page.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/dlist_page.h"
#include "pst/ndb/map_format.h"
#include "pst/ndb/ndb_types.h"

namespace pstcore {

class allocation_map {
 public:
  // Builds the map of `db` (db_context::get_allocation_map does):
  // reads the density list and every AMap page, and checks the density list against the pages.
  // When the header says the maps are not valid, or an AMap page cannot be read as one, nothing
  // of them is read: the first change rebuilds them.
  explicit allocation_map(const boost::shared_ptr<db_context>& db);
  allocation_map(const allocation_map&) = delete;
  allocation_map& operator=(const allocation_map&) = delete;

  // File space for `size` bytes: a block (is_page false) or a page (is_page true; takes one page
  // whatever `size` says, on a page boundary). The AMap page with the fewest free slots that still
  // has enough is tried first, then the others in the same order; only when none has room does
  // the file grow. Throws std::invalid_argument "size crossing data section boundary" for a size
  // above the largest single request (before anything is chosen) and "nothing to allocate" for
  // 0, read_only_format "OST Writing NOT supported." for an OST-2013 file, database_corrupt
  // when the file would have to grow over bytes that no AMap page describes, std::overflow_error
  // when it would outgrow what the header can hold, and the errors of reading and writing.
  uint64_t allocate(uint64_t size, bool is_page);

  // Gives back the space of `size` bytes at `offset` (nothing for offset 0). Throws
  // unexpected_page "nonsensical page location; past eof" for an offset beyond the last AMap
  // page, the errors of amap_page::release, and read_only_format for OST-2013.
  void free(uint64_t offset, uint64_t size);

  // Rebuilds the maps when they are not trusted (see rebuild).
  void ensure_valid();

  // Writes the maps: the header with fAMapValid 0, the map pages (write_pages); then, when
  // `final`, flushes the file and writes the header with fAMapValid 2.
  void commit(bool final);

  // Writes the AMap pages changed since they were last written, the FMap pages that hold their
  // longest runs of free slots, the PMap, FMap and FPMap pages that a rebuild placed, and the density
  // list; the header is not touched. A page stays due until its write succeeds. More than 999
  // cached AMap pages are dropped once none is due.
  //
  // The disk commit writes the maps this way around its header write: the maps in memory never
  // give out space that the trees of the last commit use, so every state the pages on disk pass
  // through marks at least that space as taken. They mark more than the trees on disk use until
  // the commit's last map write, and the header says so meanwhile (committer.h).
  void write_pages();

  // ---- Room at the end of the file ----
  // A writer keeps room at the end of its file, grown by its commits, so that what it places
  // between them goes into space the file has and the file's length changes only while the header
  // says that the maps are not valid (committer.h).

  // The bytes of the AMap ranges at the end of the file that nothing uses but their own map pages.
  uint64_t room_at_end() const;
  // Where the last AMap range that holds anything but its own map pages ends (the first range's
  // end at least): the file's size once room_at_end is given back.
  uint64_t used_end() const;
  // Grows the file by whole ranges until room_at_end reaches `room`, but never past `most_end`
  // (0: the most the header can name). For a disk commit whose header says that the maps are not
  // valid: the file is made longer at once; the pages of the new ranges are due, and write_pages
  // writes them with the others. A growth that the system refuses (a full disk, a file-size
  // limit) is reported on the diagnostic channel and leaves the file and the map as they were;
  // false then.
  bool grow_room(uint64_t room, uint64_t most_end);
  // Drops the ranges of room_at_end (never the first) from the map, in memory, and returns the end
  // that the file then has; the FMap pages that tell of them are due. The caller writes the maps
  // and a header naming that end, and only then cuts the file there.
  uint64_t trim_end();

  // The map's copy of the header's allocation fields.
  root_info get_root() const;
  // The density list, for inspection.
  boost::shared_ptr<const dlist_page> get_dlist();
  // The AMap page that answers for `offset`.
  uint64_t page_index_of(uint64_t offset) const { return geometry.page_index_of(offset); }

 private:
  using extent_map = std::map<uint64_t, uint64_t>;  // file offset -> size in bytes

  boost::shared_ptr<db_context> get_db() const { return boost::shared_ptr<db_context>(db); }
  void check_writable() const;
  void load_dlist();
  // Reads AMap page k into the cache; nothing when k lies beyond the last AMap page.
  void load_amap_page(uint64_t k);
  // AMap page k from the cache, read when it is not there. REQUIRES: k < amap_count.
  amap_page& cached_page(uint64_t k);
  void keep_page(uint64_t k, boost::shared_ptr<amap_page> page);
  void mark_location(uint64_t offset, uint64_t size);
  // Takes the request from AMap pages that exist, or returns 0.
  uint64_t allocate_in_existing(uint64_t size, bool is_page);
  uint64_t bytes_taken(uint64_t size, bool is_page) const;

  // File growth: appends AMap pages until one takes the request. A file grows by one period while
  // it is small and by an eighth of itself once it is larger, at most growth_periods_most periods
  // at a time: each growth waits for the disk, so that a large export grows its file a few dozen
  // times, not once for every 248 KB.
  uint64_t grow(uint64_t size, bool is_page);
  static constexpr uint64_t growth_share = 8;
  static constexpr uint64_t growth_periods_most = 32;
  // How many periods the next growth adds.
  uint64_t periods_to_grow() const;
  // Grows the file on disk by the fresh AMap pages `added`, which take the ranges after the last
  // one, as a step of its own before anything is placed there: the header, flagged as not valid,
  // names the new end; the ranges, the pages and the map pages placed with them are written and
  // flushed; the header names the new end with the flag it had. The maps on disk then describe
  // the last commit in a longer file. Nothing changes in memory.
  void grow_on_disk(const std::vector<boost::shared_ptr<amap_page>>& added);
  // The writes of the range of `added`, the k-th AMap page, that grow_on_disk makes between its
  // header writes, the zeros apart: the page, the map pages placed after it, and the FMap page
  // that holds its byte.
  void write_grown_range(const boost::shared_ptr<amap_page>& added, uint64_t k);
  // Makes [from, to) zero (file::write_zeros).
  void zero_fill(uint64_t from, uint64_t to);
  // Brings a file whose end falls short of what its last AMap page describes up to that end.
  void complete_tail();
  // Gives the file the length its header names, before the maps are rebuilt: a file cut while it
  // grew may end short of it (zeros are added), one cut after its commit made it longer and
  // before the header named the new end is cut back (nothing the header names lies there).
  void fit_file_to_header();
  // Whether AMap page k marks nothing but its own map pages taken.
  bool wholly_free(uint64_t k) const;
  // The first of the AMap pages at the end that are wholly_free (never page 0).
  uint64_t first_free_at_end() const;
  // Writes `fields` into the header with fAMapValid 0: every header write but the last of a final
  // commit says that the maps on disk are not to be trusted.
  void write_root_not_valid(root_info fields);

  // The rebuild: the maps made anew from every page of the two B-trees and every block that the
  // block B-tree lists, both as the database holds them and as the header names them (the trees
  // of the last commit, which a crash returns to, may still use space that the changes since
  // have left).
  void rebuild();
  // Records every page of the tree under `page` that has a place in the file.
  template <class K, class V>
  void collect_pages(bt_page<K, V>& page, extent_map& extents);
  void collect_blocks(const boost::shared_ptr<bbt_page>& root, extent_map& extents);
  // The pages and blocks of the trees under the two roots.
  void collect_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt,
                     extent_map& extents);
  // The FPMap pages of the placement rule whose slot an extent in use covers (a file of this
  // writer's from before the FPMap had a slot of its own: the page lay in the FMap's slot, data in
  // its own), each with the offset the rebuild writes it at instead: the FMap's slot of its range
  // when nothing uses that, else 0 (none).
  std::map<uint64_t, uint64_t> displaced_fpmaps(const extent_map& extents) const;
  void rebuild_amap_pages(const extent_map& extents, const std::map<uint64_t, uint64_t>& moved_fpmaps);
  void rebuild_map_pages(const std::map<uint64_t, uint64_t>& moved_fpmaps);

  // Records the longest run of free slots of AMap page k (in memory), and makes the FMap page that
  // holds it due when it has one.
  void record_longest_run(uint64_t k);
  // Writes the FMap pages that are due.
  void write_fmap_pages();
  // Writes FMap page `n` (by number from the first) with the longest runs of the first `pages`
  // AMap pages.
  void write_fmap_page(uint64_t n, uint64_t pages);

  // What the map knows of every AMap page, cached or not, for choosing where a request goes
  // without reading pages that cannot take it.
  using candidate = std::pair<uint64_t, uint64_t>;  // (free slots, order) -> page index
  using candidate_set = std::map<candidate, uint64_t>;
  struct page_state {
    uint64_t free = 0;       // free slots, as the density list records them
    // The slots of the map pages in the range besides the AMap page: the index orders the pages by
    // free + map_slots, so that a range's own map pages do not count as use (a fresh range with a
    // PMap page does not come before the fresh ranges ahead of it).
    uint64_t map_slots = 0;
    uint64_t order = 0;      // among equal free counts, the later recorded comes later
    uint64_t run_bound = 0;  // no run of free slots is longer
    bool may_hold_page = false;
    bool known = false;
    // The page's entries in the index, when it is there (in page_holders when held).
    bool indexed = false;
    bool held = false;
    candidate_set::iterator in_run{};
    candidate_set::iterator in_holders{};
  };
  // Records page k's free slots (and the density list entry): the page goes after the pages
  // recorded with as many.
  void record_free(uint64_t k);
  // Takes page k's bounds into the index after a request it refused or a change that did not
  // alter its free slots.
  void record_bounds(uint64_t k);
  void unindex(uint64_t k);
  void index(uint64_t k);
  // Every block placed moves a page within the index: the tree nodes that leave it are kept for
  // the entries that come back, so that the move allocates nothing.
  void keep_node(candidate_set::node_type node);
  // Inserts (key, k) into `set`, looking first just before `hint`, and returns where it went.
  candidate_set::iterator insert_reusing(candidate_set& set, candidate_set::iterator hint, const candidate& key,
                                         uint64_t k);
  void clear_index();
  // Brings the density list up to date with the pages recorded since it last was, in the order of
  // their last records: the list then holds what a record made at once would have left.
  void sync_dlist();
  // The index's run class of a page: its bound, capped at the largest class.
  size_t run_class(uint64_t bound) const;
  // The page that the request goes to first: the fewest free slots, then the earliest recorded,
  // among the pages that may hold it; amap_count when none may.
  uint64_t first_candidate(uint64_t wanted, bool is_page) const;

  boost::weak_ptr<db_context> db;
  // AMap page k at [k] when it is in memory.
  std::vector<boost::shared_ptr<amap_page>> amap_cache;
  size_t cached_count = 0;
  std::set<uint64_t> changed_pages;  // AMap page indexes changed since last written
  std::vector<page_state> states;    // by AMap page index
  uint64_t next_order = 0;
  // The pages by run class (a page in class c < the last has a run bound of exactly c), and the
  // pages that may hold a page.
  std::vector<candidate_set> by_run;
  candidate_set page_holders;
  // Bit c set when by_run[c] has a page.
  std::array<uint64_t, 3> filled_classes{};
  std::vector<candidate_set::node_type> spare_nodes;
  // Where the page that unindex last took out stood (the entries after it), for index to look
  // first: a page moved by a request it took mostly stays where it was.
  size_t hint_class = ~size_t{0};  // no class: no hint (unindex sets it, index spends it)
  candidate_set::iterator run_hint{};
  candidate_set::iterator holder_hint{};
  // Pages recorded since the density list last took them, in the order of their records; a page
  // recorded again leaves an empty slot (no_page) at its earlier place. due_at[k] is one more than
  // the place of page k's last record, 0 when it has none.
  std::vector<uint64_t> dlist_due;
  std::vector<uint64_t> due_at;
  uint64_t amap_count = 0;
  root_info root;
  boost::shared_ptr<dlist_page> dlist;
  std::vector<boost::shared_ptr<pmap_page>> pmap_pages;
  std::vector<boost::shared_ptr<fpmap_page>> fpmap_pages;
  // Per AMap page, its longest run of free slots as an FMap byte holds it, as last recorded; and
  // the FMap pages (by number from the first) to write.
  std::vector<uint8_t> longest_runs;
  std::set<uint64_t> fmaps_due;
  map_geometry geometry;
};

}  // namespace pstcore
