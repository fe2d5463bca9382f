// The database of one PST variant: database_impl<unsigned int> for ANSI files,
// database_impl<unsigned long long> for Unicode files and database_impl<ost2013_type> for
// OST-2013 files (read only). Made by open_database (db_context.h) inside a boost::shared_ptr.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "pst/ndb/allocation_map.h"
#include "pst/ndb/block.h"
#include "pst/ndb/block_format.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/node.h"
#include "pst/ndb/page_format.h"
#include "pst/ndb/subnode_block.h"

namespace pstcore {

template <class T>
class database_impl : public db_context {
 public:
  using format = disk::variant<T>;
  using layout = disk::page_layout<T>;
  using header_type = disk::header<T>;

  // Reads the header of `opened` and checks it for this variant: dwMagic (database_corrupt
  // "header dwMagic mismatch"), the version (invalid_format, so that the next variant may be
  // tried), then dwCRCPartial and dwCRCFull (crc_fail). Throws std::out_of_range "fread failed"
  // when the file is shorter than this variant's header. Nothing else is read.
  explicit database_impl(const boost::shared_ptr<pstcore::file>& opened);

 private:
  struct child_tag {};

 public:
  // A child context of `from` (create_context makes them).
  database_impl(child_tag, const boost::shared_ptr<database_impl>& from);
  database_impl(const database_impl&) = delete;
  database_impl& operator=(const database_impl&) = delete;

  unsigned short get_format_version() const override;
  unsigned short get_client_version() const override;

  NBTLEAFENTRY_INFO lookup_node_info(node_id nid) override;
  BBTLEAFENTRY_INFO lookup_block_info(block_id bid) override;
  bool find_block_info(block_id bid, BBTLEAFENTRY_INFO& info) override;
  bool node_exists(node_id nid) override;
  bool block_exists(block_id bid) override;

  boost::shared_ptr<bbt_page> read_bbt_root() override;
  boost::shared_ptr<nbt_page> read_nbt_root() override;

  boost::shared_ptr<bbt_page> read_bbt_page(const page_ref& ref) override;
  boost::shared_ptr<nbt_page> read_nbt_page(const page_ref& ref) override;
  boost::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_ref& ref) override;
  boost::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_ref& ref) override;
  boost::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_ref& ref) override;
  boost::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_ref& ref) override;

  block_id alloc_bid(bool is_internal) override;
  uint64_t alloc_pid() override;
  node_id alloc_nid(unsigned int type) override;
  node_id make_nid(unsigned int type, unsigned int index) override;

  size_t write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page) override;
  size_t write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page) override;
  size_t write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page) override;
  size_t write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page) override;

  size_t read_file(std::vector<uint8_t>& buffer, uint64_t offset) override;
  size_t write_file(const std::vector<uint8_t>& buffer, uint64_t offset) override;

  void get_root_info(root_info& info) override;
  void write_root_info(const root_info& info) override;

  // ---- Building B-trees, allocation map pages, the allocation map ----
  boost::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(
      const std::vector<boost::shared_ptr<nbt_page>>& pages) override;
  boost::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(
      const std::vector<boost::shared_ptr<bbt_page>>& pages) override;
  boost::shared_ptr<amap_page> read_amap_page(const page_ref& ref) override;
  boost::shared_ptr<amap_page> create_amap_page(const page_ref& ref) override;
  boost::shared_ptr<dlist_page> read_dlist_page() override;
  boost::shared_ptr<dlist_page> create_dlist_page() override;
  size_t write_dlist_page(const boost::shared_ptr<dlist_page>& page) override;
  size_t write_amap_page(const boost::shared_ptr<amap_page>& page) override;
  size_t write_pmap_page(const boost::shared_ptr<pmap_page>& page) override;
  size_t write_fmap_page(const boost::shared_ptr<fmap_page>& page) override;
  size_t write_fpmap_page(const boost::shared_ptr<fpmap_page>& page) override;
  uint64_t get_block_disk_size(uint64_t size) override;
  map_geometry get_map_geometry() const override;
  boost::shared_ptr<allocation_map> get_allocation_map() override;
  void flush_file() override;

  // Writes every modified page under `page`, children before their parents, each at a new place
  // from the allocation map: a page never overwrites an image that the trees of the last commit
  // may use (`superseded` holds their places that the new trees leave; a page whose place is not
  // among them got it from an earlier attempt and keeps it). Each parent entry takes its child's
  // page_ref. Pages that are not in memory are not modified and are not read.
  void write_nbt_pages(const boost::shared_ptr<nbt_page>& page, const std::set<uint64_t>& superseded);
  void write_bbt_pages(const boost::shared_ptr<bbt_page>& page, const std::set<uint64_t>& superseded);

  // Makes the B-trees under `nbt` and `bbt` the database's roots and commits them to disk
  // (commit_to_disk with force). Throws std::invalid_argument for a missing root.
  void commit_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt);

  // ---- Nodes, the update queue and commit (database_impl_updates.cpp) ----
  boost::shared_ptr<node_impl> lookup_node(node_id nid) override;
  boost::shared_ptr<node_impl> create_node(node_id nid) override;
  nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove) override;
  bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) override;
  void apply_nbt_updates(std::vector<nbt_update>& batch) override;
  void apply_bbt_updates(std::vector<bbt_update>& batch) override;
  void queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) override;
  void queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) override;
  bool has_many_pending_writes() override;
  void commit(bool force) override;
  void discard_changes() override;
  void begin_save() override;
  void end_save(bool completed) noexcept override;
  void on_failed_save(std::function<void()> undo) override;

  void delete_node(node_id nid) override;
  page_ref get_committed_nbt_ref() const override;
  page_ref get_committed_bbt_ref() const override;
  boost::shared_ptr<db_context> create_context() override;
  void commit_context(const boost::shared_ptr<db_context>& context, bool force) override;
  void add_child_ref() override;
  void release_child_ref() override;
  void lock_db() override;
  void unlock_db() override;

  // A child context leaves its count with its ancestors.
  ~database_impl() override;

  // The disk commit of a database opened from a file. A commit cut short at any point leaves a
  // file that opens either as the last commit left it or, once the header is on disk, as this
  // one leaves it, with nothing of either lost:
  //   1. the allocation map is made valid; with no child context alive, the blocks whose
  //      reference count fell below 2 leave the block B-tree;
  //   2. the modified B-tree pages and the pending blocks are written, all into space that the
  //      last commit's trees do not use, and the map pages that mark that space taken; flush;
  //   3. the header naming the new roots, its maps valid; flush. This is the commit;
  //   4. the space that the last commit's trees used and the new ones do not (their replaced
  //      pages and the freed blocks) is given back, unless a child context may still read it
  //      (then at a later commit), and the map pages are written again; flush.
  // Without `force`, nothing happens below 10000 pending data blocks. Throws
  // std::runtime_error "OST Writing NOT supported." for OST-2013 (nothing changes), and the
  // errors of the steps: before step 3 the logs and queues keep their content and the next
  // commit runs again on what is still modified or pending.
  void commit_to_disk(bool force);
  // A child context's commit into its parent (see db_context.h). Throws node_save_error "some
  // node(s) already modified." when the parent changed a node that this context changed too;
  // this context's trees are then back at the last state it committed, its logs are empty and
  // its pending blocks stay.
  void commit_to_parent();

  // The threads that make the block images of a disk commit, the calling one among them, which
  // writes them in the same order and with the same content as one thread alone. 0 (the
  // default) chooses: one for a small commit or a machine of one core, else a few.
  void set_commit_threads(unsigned threads) { commit_threads = threads; }

  // The update records applied since the last commit, in the order applied.
  const std::vector<nbt_update>& get_nbt_log() const { return nbt_log; }
  const std::vector<bbt_update>& get_bbt_log() const { return bbt_log; }
  size_t pending_data_block_count();
  size_t pending_subnode_block_count();
  // 1 for this context and 1 for each live descendant.
  uint64_t live_context_refs();

  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() override;
  void set_string_converter(const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& converter) override;

  // A fresh copy of the header on disk, unchecked.
  header_type read_header();
  // Recomputes the CRCs of `h` in place and writes it at offset 0 (not flushed). Throws
  // std::runtime_error "OST Writing NOT supported." for OST-2013.
  void write_header(header_type& h);

  // One page image read at ref.offset and checked, in this order: it ends within ibFileEof
  // (unexpected_page "nonsensical page location; past eof", nothing read), its trailer bid is
  // ref.id ("wrong page id"), ptype equals ptypeRepeat (database_corrupt
  // "ptype != ptype repeat?"), wSig (sig_mismatch "page sig mismatch") and dwCRC (crc_fail
  // "page dwCRC failure"). The page type is the caller's to check.
  std::vector<uint8_t> read_page_data(const page_ref& ref);
  // Writes one page image at ref.offset and returns its size. Refuses, with unexpected_page, a
  // page that would end beyond ibFileEof ("nonsensical page location; past eof"), overlap the
  // header ("nonsensical page location; overlaps the header"), or lie where no page of the
  // variant may ("nonsensical page location; not sector aligned"), and an image that is not one
  // page long ("nonsensical page data").
  size_t write_page_data(const page_ref& ref, const std::vector<uint8_t>& image);
  // Finishes a page image whose body is filled: the type pair, dwCRC over the body, the page id
  // and the signature. REQUIRES: image is one page long.
  static void finish_page_data(std::vector<uint8_t>& image, page_type type, uint64_t page_id, uint16_t signature);

  // Page objects from validated images of the right type and level; each keeps `ref`. Throw
  // unexpected_page "page entry count exceeds its page" when cEnt is larger than the page holds.
  boost::shared_ptr<bbt_leaf_page> build_bbt_leaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<bbt_nonleaf_page> build_bbt_nonleaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<nbt_leaf_page> build_nbt_leaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<nbt_nonleaf_page> build_nbt_nonleaf_page(const std::vector<uint8_t>& image, const page_ref& ref);

  // ---- Blocks, data trees and subnode trees (database_impl_blocks.cpp) ----
  using block_format = disk::block_layout<T>;

  boost::shared_ptr<block> read_block_by_id(const boost::shared_ptr<db_context>& db, block_id bid) override;
  boost::shared_ptr<data_block> read_data_block_by_id(const boost::shared_ptr<db_context>& db, block_id bid) override;
  boost::shared_ptr<extended_block> read_extended_block_by_id(const boost::shared_ptr<db_context>& db,
                                                              block_id bid) override;
  boost::shared_ptr<external_block> read_external_block_by_id(const boost::shared_ptr<db_context>& db,
                                                              block_id bid) override;
  boost::shared_ptr<subnode_block> read_subnode_block_by_id(const boost::shared_ptr<db_context>& db,
                                                            block_id bid) override;
  boost::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_by_id(const boost::shared_ptr<db_context>& db,
                                                                      block_id bid) override;
  boost::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_by_id(const boost::shared_ptr<db_context>& db,
                                                                            block_id bid) override;
  boost::shared_ptr<block> read_block(const boost::shared_ptr<db_context>& db, const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<data_block> read_data_block(const boost::shared_ptr<db_context>& db,
                                                const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<extended_block> read_extended_block(const boost::shared_ptr<db_context>& db,
                                                        const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<external_block> read_external_block(const boost::shared_ptr<db_context>& db,
                                                        const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<subnode_block> read_subnode_block(const boost::shared_ptr<db_context>& db,
                                                      const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const boost::shared_ptr<db_context>& db,
                                                                const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(const boost::shared_ptr<db_context>& db,
                                                                      const BBTLEAFENTRY_INFO& info) override;
  boost::shared_ptr<external_block> create_external_block(const boost::shared_ptr<db_context>& db,
                                                          size_t size) override;
  boost::shared_ptr<extended_block> create_extended_block(const boost::shared_ptr<db_context>& db,
                                                          const boost::shared_ptr<data_block>& child) override;
  boost::shared_ptr<extended_block> create_extended_block_level2(
      const boost::shared_ptr<db_context>& db, const boost::shared_ptr<extended_block>& child) override;
  boost::shared_ptr<extended_block> create_extended_block_for_size(const boost::shared_ptr<db_context>& db,
                                                                   uint64_t size) override;
  extended_block_geometry get_extended_geometry(uint16_t level) const override { return extended_geometry(level); }
  boost::shared_ptr<subnode_nonleaf_block> create_subnode_block(
      const boost::shared_ptr<db_context>& db, const std::vector<boost::shared_ptr<subnode_block>>& children) override;
  size_t write_data_block(const boost::shared_ptr<data_block>& block) override;
  size_t write_subnode_block(const boost::shared_ptr<subnode_block>& block) override;
  void write_data_block_through(const boost::shared_ptr<data_block>& block) override;

  // One block image read at info.offset and checked, in this order: its on-disk size is one the
  // variant has (unexpected_block "nonsensical block size"), it ends within ibFileEof
  // ("nonsensical block location; past eof"), its trailer names info.bid ("wrong block id") and
  // info.stored_size ("wrong block size"), wSig (sig_mismatch "block sig mismatch") and dwCRC
  // (crc_fail "block dwCRC failure"). When info.inflated_size differs from the stored size the
  // stored bytes are a zlib stream, and the result is exactly info.inflated_size inflated bytes;
  // a stream that does not inflate to that length throws database_corrupt "block inflation
  // failed". Otherwise the result is the whole image; its first info.stored_size bytes are data.
  std::vector<uint8_t> read_block_data(const BBTLEAFENTRY_INFO& info);

  // Block objects from a checked image whose first info.inflated_size bytes are the block's
  // data. Entries that the data cannot hold are not taken. An extended block's lcbTotal must fit
  // its children (unexpected_block "extended block total exceeds its children") and what distinct
  // blocks of a file of this size can hold ("extended block total exceeds the file"), so that no
  // reader sizes a buffer from a total that the file does not back.
  boost::shared_ptr<extended_block> build_extended_block(const boost::shared_ptr<db_context>& db,
                                                         const BBTLEAFENTRY_INFO& info,
                                                         const std::vector<uint8_t>& image);
  boost::shared_ptr<subnode_leaf_block> build_subnode_leaf_block(const boost::shared_ptr<db_context>& db,
                                                                 const BBTLEAFENTRY_INFO& info,
                                                                 const std::vector<uint8_t>& image);
  boost::shared_ptr<subnode_nonleaf_block> build_subnode_nonleaf_block(const boost::shared_ptr<db_context>& db,
                                                                       const BBTLEAFENTRY_INFO& info,
                                                                       const std::vector<uint8_t>& image);

  // The writers behind write_data_block and write_subnode_block, one per kind of block.
  size_t write_external_block(const boost::shared_ptr<external_block>& block);
  size_t write_extended_block(const boost::shared_ptr<extended_block>& block);
  size_t write_subnode_leaf_block(const boost::shared_ptr<subnode_leaf_block>& block);
  size_t write_subnode_nonleaf_block(const boost::shared_ptr<subnode_nonleaf_block>& block);

 protected:
  // Where a new block image of `disk_size` bytes goes: space taken from the allocation map.
  virtual uint64_t allocate_block_location(uint64_t disk_size);

 private:
  enum class level_required { any, leaf, nonleaf };

  void validate_header() const;
  // Adds `step` to the header counter `counter` and returns the old value.
  // Throws std::overflow_error(exhausted), changing nothing, when the sum would pass `limit`.
  uint64_t step_counter(disk::field counter, uint64_t step, uint64_t limit, const char* exhausted);
  uint64_t step_nid_counter(unsigned int type);
  void check_page_end(uint64_t offset) const;
  // The end of the used area of the file (a child context asks its parent, whose header grows).
  uint64_t file_end() const;
  std::vector<uint8_t> read_typed_page(const page_ref& ref, page_type type, level_required level);
  template <class Codec>
  boost::shared_ptr<typename Codec::page_class> build_page(const std::vector<uint8_t>& image, const page_ref& ref);
  template <class Codec>
  size_t write_bt_page(typename Codec::page_class& page);
  template <class K, class V>
  boost::shared_ptr<bt_nonleaf_page<K, V>> create_nonleaf_page(
      const std::vector<boost::shared_ptr<bt_page<K, V>>>& pages);
  template <class Page>
  size_t write_fixed_map_page(const Page& page);
  // Writes a finished map page image of `type` at the page's offset (its page id).
  size_t write_map_page(const page& map, std::vector<uint8_t>& image, page_type type);
  template <class K, class V>
  void write_tree_pages(const boost::shared_ptr<bt_page<K, V>>& page, allocation_map& map,
                        const std::set<uint64_t>& superseded);

  boost::shared_ptr<pstcore::file> file;
  header_type header;
  boost::shared_ptr<bbt_page> bbt_root;
  boost::shared_ptr<nbt_page> nbt_root;
  boost::shared_ptr<allocation_map> alloc_map;
  boost::shared_ptr<db_context> parent;  // set in a child context only; ids then come from it
  // The lock of lock_db and unlock_db (a top-level database's; a child context takes its parent's).
  boost::recursive_mutex family_lock;
  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> string_converter;

  // ---- Blocks (database_impl_blocks.cpp) ----
  // The shapes of an XBLOCK and an XXBLOCK of this variant.
  static extended_block_geometry extended_geometry(uint16_t level);
  // The data bytes of a checked block image.
  static size_t block_data_length(const BBTLEAFENTRY_INFO& info) { return info.inflated_size; }
  // A subnode image's entries, as many as its data holds; unexpected_block when the data is
  // shorter than the image header or is not a subnode block.
  template <class Entry, class Decode>
  std::vector<Entry> decode_subnode_entries(const BBTLEAFENTRY_INFO& info, const std::vector<uint8_t>& image,
                                            size_t entry_size, Decode decode);
  // The data of a block's on-disk image: how many bytes, and what writes them (encoded) into
  // the image. `fill` reads the block, which must outlive it, and changes nothing else.
  struct block_image_source {
    size_t stored_size = 0;
    std::function<void(uint8_t*)> fill;
  };
  block_image_source image_source(const external_block& block);
  block_image_source image_source(const extended_block& block);
  block_image_source image_source(const subnode_leaf_block& block);
  block_image_source image_source(const subnode_nonleaf_block& block);
  // The whole image of placed block `b`: its data from `source`, then the trailer.
  std::vector<uint8_t> build_block_image(const block& b, const block_image_source& source);
  // The common path of every block writer: the image of `source`, placed and queued in `queue`
  // on the first call, written on the next.
  template <class Queue, class Block>
  size_t write_block(Queue& queue, const boost::shared_ptr<Block>& block, const block_image_source& source);
  // The image that the writer of placed block `b` would write now, made without the database's
  // locks or any change, so that a commit can make the images of many blocks on several threads;
  // empty when the writer would do anything else (place the block, or refuse it).
  std::vector<uint8_t> placed_block_image(const block& b);
  // Writes the pending blocks in file order (commit step 2), making their images on
  // commit_threads threads.
  void write_pending_blocks();

  // Blocks placed but not written yet, by id.
  std::map<block_id, boost::shared_ptr<data_block>> pending_data_blocks;
  std::map<block_id, boost::shared_ptr<subnode_block>> pending_subnode_blocks;

  // ---- The update queue (database_impl_updates.cpp) ----
  // Applies `batch` to the tree under `root`, appending it to `log`.
  template <class K, class V, class Update>
  void apply_updates(boost::shared_ptr<bt_page<K, V>>& root, std::vector<Update>& log, std::vector<Update>& batch);
  // A new, empty leaf: the root of a tree whose last key went.
  template <class K, class V>
  boost::shared_ptr<bt_page<K, V>> empty_root();
  // While a save scope is open: registers the undo of saving `b` (its place, prior id and flag).
  void undo_saving_on_failure(const boost::shared_ptr<block>& b);
  // While a save scope is open: registers the undo of placing `block` in `queue`.
  template <class Queue, class Block>
  void undo_placing_on_failure(Queue& queue, const boost::shared_ptr<Block>& block, uint64_t disk_size);
  bool save_open() const { return open_save.depth > 0; }
  // The queued block of `bid` here or in an ancestor (whose trees a child context reads).
  boost::shared_ptr<data_block> pending_data_block(block_id bid);
  boost::shared_ptr<subnode_block> pending_subnode_block(block_id bid);

  // ---- Commit (database_impl_updates.cpp) ----
  // Removes from the block B-tree every block whose reference count fell below 2 since the last
  // commit, and from the pending queues; their space waits in blocks_to_free.
  void free_unreferenced_blocks();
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
  // The child context's block records, made to change the parent's reference counts by what
  // they changed here, whatever the parent did to them meanwhile.
  std::vector<bbt_update> rebased_bbt_log();
  bool nbt_log_fits_parent();

  unsigned commit_threads = 0;
  std::vector<nbt_update> nbt_log;
  std::vector<bbt_update> bbt_log;
  // The roots to return to on discard (child contexts only).
  boost::shared_ptr<nbt_page> saved_nbt_root;
  boost::shared_ptr<bbt_page> saved_bbt_root;
  // 1 for this context and 1 for each live descendant.
  uint64_t context_refs = 1;
  // lock_db calls not yet matched by unlock_db.
  int db_locks = 0;
  // Blocks whose reference count fell below 2 since the last commit.
  std::set<block_id> release_candidates;
  struct extent {
    uint64_t offset;
    uint64_t size;
  };
  // Freed blocks, out of the block B-tree in memory, whose space waits for the header of a
  // commit that no longer names them.
  std::vector<extent> blocks_to_free;
  // Space that committed trees no longer use, given back when no child context may read it.
  std::vector<extent> space_to_free;
  // The blocks written through since the last commit: a discard gives their space back.
  std::vector<extent> written_through;

  // The open save scope: what its end returns to when the save failed.
  struct open_save_state {
    int depth = 0;
    bool failed = false;
    boost::shared_ptr<nbt_page> nbt_root;
    boost::shared_ptr<bbt_page> bbt_root;
    size_t nbt_log_size = 0;
    size_t bbt_log_size = 0;
    std::vector<std::function<void()>> undo;
  };
  open_save_state open_save;
};

extern template class database_impl<unsigned int>;
extern template class database_impl<unsigned long long>;
extern template class database_impl<ost2013_type>;

}  // namespace pstcore
