// The database of one PST variant: database_impl<unsigned int> for ANSI files,
// database_impl<unsigned long long> for Unicode files and database_impl<ost2013_type> for
// OST-2013 files (read only). Made by open_database (db_context.h) inside a boost::shared_ptr.
//
// It implements db_context by its parts, each in files of its own:
//   header_store  the in-memory header: checks, id counters, allocation fields (header_store.h)
//   page_io       B-tree and allocation map pages read, checked, built and written (page_io.h)
//   block_store   blocks read, checked, built, placed and queued, and their images (block_store.h)
//   transaction   the roots as changed, the update logs, save scopes, child contexts (transaction.h)
//   committer     the disk commit (committer.h)
// and keeps what they share: the file, the allocation map (allocation_map.h) and, for a child
// context, its parent, from which it takes its ids and its file space.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "pst/ndb/allocation_map.h"
#include "pst/ndb/block_store.h"
#include "pst/ndb/committer.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header_store.h"
#include "pst/ndb/node.h"
#include "pst/ndb/page_io.h"
#include "pst/ndb/transaction.h"

namespace pst_testing {
template <class T>
class DatabaseInternals;
}

namespace pstcore {

template <class T>
class database_impl : public db_context {
 public:
  using format = disk::variant<T>;
  using layout = disk::page_layout<T>;
  using header_type = disk::header<T>;

  // Reads the header of `opened` and checks it for this variant (see header_store). Nothing
  // else is read.
  explicit database_impl(const boost::shared_ptr<pstcore::file>& opened);

 private:
  struct child_tag {};

 public:
  // A child context of `from` (create_context makes them).
  database_impl(child_tag, const boost::shared_ptr<database_impl>& from);
  database_impl(const database_impl&) = delete;
  database_impl& operator=(const database_impl&) = delete;
  // A child context leaves its count with its ancestors.
  ~database_impl() override;

  unsigned short get_format_version() const override { return header_.get_format_version(); }
  unsigned short get_client_version() const override { return header_.get_client_version(); }

  NBTLEAFENTRY_INFO lookup_node_info(node_id nid) override;
  BBTLEAFENTRY_INFO lookup_block_info(block_id bid) override;
  bool find_block_info(block_id bid, BBTLEAFENTRY_INFO& info) override;
  bool find_node_info(node_id nid, NBTLEAFENTRY_INFO& info) override;
  bool node_exists(node_id nid) override;
  bool block_exists(block_id bid) override;

  boost::shared_ptr<bbt_page> read_bbt_root() override { return changes_.read_bbt_root(); }
  boost::shared_ptr<nbt_page> read_nbt_root() override { return changes_.read_nbt_root(); }

  boost::shared_ptr<bbt_page> read_bbt_page(const page_ref& ref) override { return pages_.read_bbt_page(ref); }
  boost::shared_ptr<nbt_page> read_nbt_page(const page_ref& ref) override { return pages_.read_nbt_page(ref); }
  boost::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_ref& ref) override {
    return pages_.read_nbt_leaf_page(ref);
  }
  boost::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_ref& ref) override {
    return pages_.read_bbt_leaf_page(ref);
  }
  boost::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_ref& ref) override {
    return pages_.read_nbt_nonleaf_page(ref);
  }
  boost::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_ref& ref) override {
    return pages_.read_bbt_nonleaf_page(ref);
  }

  block_id alloc_bid(bool is_internal) override;
  uint64_t alloc_pid() override;
  // The page id that alloc_pid hands out next, without taking it.
  uint64_t next_page_id() const;
  node_id alloc_nid(unsigned int type) override;
  node_id make_nid(unsigned int type, unsigned int index) override;

  size_t write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page) override {
    return pages_.write_nbt_leaf_page(page);
  }
  size_t write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page) override {
    return pages_.write_nbt_nonleaf_page(page);
  }
  size_t write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page) override {
    return pages_.write_bbt_leaf_page(page);
  }
  size_t write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page) override {
    return pages_.write_bbt_nonleaf_page(page);
  }

  size_t read_file(std::vector<uint8_t>& buffer, uint64_t offset) override { return file->read(buffer, offset); }
  size_t write_file(const std::vector<uint8_t>& buffer, uint64_t offset) override {
    return file->write(buffer, offset);
  }
  void write_zeros_to_file(uint64_t offset, uint64_t size) override { file->write_zeros(offset, size); }
  uint64_t file_size() override { return file->size(); }
  void truncate_file(uint64_t size) override { file->truncate(size); }

  void get_root_info(root_info& info) override;
  void write_root_info(const root_info& info) override { header_.write_root_info(info); }

  // ---- The blocks that blocks and nodes read, make and write (block_store) ----
  boost::shared_ptr<data_block> read_data_block_by_id(const boost::shared_ptr<block_source>& db,
                                                      block_id bid) override {
    return blocks_.read_data_block_by_id(db, bid);
  }
  boost::shared_ptr<subnode_block> read_subnode_block_by_id(const boost::shared_ptr<block_source>& db,
                                                            block_id bid) override {
    return blocks_.read_subnode_block_by_id(db, bid);
  }
  boost::shared_ptr<data_block> read_data_block(const boost::shared_ptr<block_source>& db,
                                                const BBTLEAFENTRY_INFO& info) override {
    return blocks_.read_data_block(db, info);
  }
  boost::shared_ptr<subnode_block> read_subnode_block(const boost::shared_ptr<block_source>& db,
                                                      const BBTLEAFENTRY_INFO& info) override {
    return blocks_.read_subnode_block(db, info);
  }
  boost::shared_ptr<external_block> create_external_block(const boost::shared_ptr<block_source>& db,
                                                          size_t size) override {
    return blocks_.create_external_block(db, size);
  }
  boost::shared_ptr<extended_block> create_extended_block(const boost::shared_ptr<block_source>& db,
                                                          const boost::shared_ptr<data_block>& child) override {
    return blocks_.create_extended_block(db, child);
  }
  boost::shared_ptr<extended_block> create_extended_block_level2(
      const boost::shared_ptr<block_source>& db, const boost::shared_ptr<extended_block>& child) override {
    return blocks_.create_extended_block_level2(db, child);
  }
  boost::shared_ptr<extended_block> create_extended_block_for_size(const boost::shared_ptr<block_source>& db,
                                                                   uint64_t size) override {
    return blocks_.create_extended_block_for_size(db, size);
  }
  extended_block_geometry get_extended_geometry(uint16_t level) const override {
    return block_store<T>::extended_geometry(level);
  }
  boost::shared_ptr<subnode_nonleaf_block> create_subnode_block(
      const boost::shared_ptr<block_source>& db,
      const std::vector<boost::shared_ptr<subnode_block>>& children) override {
    return blocks_.create_subnode_block(db, children);
  }
  size_t write_data_block(const boost::shared_ptr<data_block>& block) override {
    return blocks_.write_data_block(block);
  }
  size_t write_subnode_block(const boost::shared_ptr<subnode_block>& block) override {
    return blocks_.write_subnode_block(block);
  }
  void write_data_block_through(const boost::shared_ptr<data_block>& block) override {
    blocks_.write_data_block_through(block);
  }
  bool holds_pending(const data_block& b) override { return blocks_.holds_pending(b); }

  // ---- Building B-trees, allocation map pages, the allocation map (page_io) ----
  boost::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(
      const std::vector<boost::shared_ptr<nbt_page>>& pages) override {
    return pages_.create_nbt_nonleaf_page(pages);
  }
  boost::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(
      const std::vector<boost::shared_ptr<bbt_page>>& pages) override {
    return pages_.create_bbt_nonleaf_page(pages);
  }
  boost::shared_ptr<amap_page> read_amap_page(const page_ref& ref) override { return pages_.read_amap_page(ref); }
  boost::shared_ptr<amap_page> create_amap_page(const page_ref& ref) override { return pages_.create_amap_page(ref); }
  boost::shared_ptr<dlist_page> read_dlist_page() override { return pages_.read_dlist_page(); }
  boost::shared_ptr<dlist_page> create_dlist_page() override { return pages_.create_dlist_page(); }
  size_t write_dlist_page(const boost::shared_ptr<dlist_page>& page) override { return pages_.write_dlist_page(page); }
  size_t write_amap_page(const boost::shared_ptr<amap_page>& page) override { return pages_.write_amap_page(page); }
  size_t write_pmap_page(const boost::shared_ptr<pmap_page>& page) override { return pages_.write_pmap_page(page); }
  size_t write_fmap_page(const boost::shared_ptr<fmap_page>& page) override { return pages_.write_fmap_page(page); }
  size_t write_fpmap_page(const boost::shared_ptr<fpmap_page>& page) override { return pages_.write_fpmap_page(page); }
  uint64_t get_block_disk_size(uint64_t size) override { return disk::block_disk_size<T>(size); }
  map_geometry get_map_geometry() const override { return map_geometry_of<T>(); }
  boost::shared_ptr<allocation_map> get_allocation_map() override;
  void flush_file() override { file->flush(); }

  // ---- Nodes, the update queue and commit (transaction, committer) ----
  boost::shared_ptr<node_impl> lookup_node(node_id nid) override;
  boost::shared_ptr<node_impl> create_node(node_id nid) override;
  void delete_node(node_id nid) override;
  nbt_update make_nbt_update(const NBTLEAFENTRY_INFO& info, bool remove) override {
    return changes_.make_nbt_update(info, remove);
  }
  bbt_update make_bbt_update(const BBTLEAFENTRY_INFO& info, bool release) override {
    return changes_.make_bbt_update(info, release);
  }
  void apply_nbt_updates(std::vector<nbt_update>& batch) override { changes_.apply_nbt_updates(batch); }
  void apply_bbt_updates(std::vector<bbt_update>& batch) override { changes_.apply_bbt_updates(batch); }
  void queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) override {
    blocks_.queue_data_block(blocks);
  }
  void queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) override {
    blocks_.queue_subnode_block(blocks);
  }
  bool has_many_pending_writes() override { return committer_.many_to_write(); }
  void let_go_read_pages() override {
    if (parent) return;
    if (const auto nbt = changes_.read_nbt_root(); nbt->get_level() > 0)
      dynamic_cast<bt_nonleaf_page<node_id, NBTLEAFENTRY_INFO>&>(*nbt).drop_written_children();
    if (const auto bbt = changes_.read_bbt_root(); bbt->get_level() > 0)
      dynamic_cast<bt_nonleaf_page<block_id, BBTLEAFENTRY_INFO>&>(*bbt).drop_written_children();
  }
  void write_ahead() override {
    if (!parent) committer_.write_ahead();
  }
  void commit(bool force) override;
  void discard_changes() override;
  void keep_room(uint64_t bytes, uint64_t most_end) override {
    if (!parent) committer_.keep_room(bytes, most_end);
  }
  void give_back_room() override {
    if (!parent) committer_.give_back_room();
  }
  uint64_t used_size() override { return get_allocation_map()->used_end(); }
  void begin_save() override { changes_.begin_save(); }
  void end_save(bool completed) noexcept override { changes_.end_save(completed); }
  void on_failed_save(std::function<void()> undo) override { changes_.on_failed_save(std::move(undo)); }
  void restore_on_failed_save(const boost::shared_ptr<block>& b) override { changes_.restore_on_failed_save(b); }
  page_ref get_committed_nbt_ref() const override { return header_.get_committed_nbt_ref(); }
  page_ref get_committed_bbt_ref() const override { return header_.get_committed_bbt_ref(); }

  // ---- Child contexts ----
  boost::shared_ptr<db_context> create_context() override;
  void commit_context(const boost::shared_ptr<db_context>& context, bool force) override { context->commit(force); }
  void add_child_ref() override { changes_.add_child_ref(); }
  void release_child_ref() override { changes_.release_child_ref(); }
  void lock_db() override;
  void unlock_db() override;

  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() override {
    return string_converter;
  }
  void set_string_converter(const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& converter) override {
    string_converter = converter;
  }

 protected:
  // Where a new block image of `disk_size` bytes goes: space taken from the allocation map.
  virtual uint64_t allocate_block_location(uint64_t disk_size);

 private:
  friend class page_io<T>;
  friend class block_store<T>;
  friend class transaction<T>;
  friend class committer<T>;
  // What the tests look at (testing/DatabaseInternals.h).
  friend class pst_testing::DatabaseInternals<T>;

  // The end of the used area of the file (a child context asks its parent, whose header grows).
  uint64_t file_end() const;

  boost::shared_ptr<pstcore::file> file;
  header_store<T> header_;
  // The file's size when it was opened: where a file cut short ends, whatever its header records.
  const uint64_t size_at_open_;
  page_io<T> pages_{*this};
  block_store<T> blocks_{*this};
  transaction<T> changes_;
  committer<T> committer_{*this};
  boost::shared_ptr<allocation_map> alloc_map;
  boost::shared_ptr<db_context> parent;  // set in a child context only; ids then come from it
  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> string_converter;
  // The lock of lock_db and unlock_db (a top-level database's; a child context takes its parent's).
  boost::recursive_mutex family_lock;
  // lock_db calls not yet matched by unlock_db.
  int db_locks = 0;
};

extern template class database_impl<unsigned int>;
extern template class database_impl<unsigned long long>;
extern template class database_impl<ost2013_type>;

}  // namespace pstcore
