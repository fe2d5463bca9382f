// The database context: the one interface through which everything above the node database
// reaches a PST file, and through which the parts of the node database reach each other. Blocks
// and nodes see only its block_source part (block_source.h).
// database_impl<T> (database_impl.h) implements it once for each variant.
//
// A database is always owned by a boost::shared_ptr; pages and blocks keep weak references to it.
// Nothing is written to the file while a change is made; only a commit writes.
//
// Errors, for the whole PST library (pst/ndb, pst/ltp, pst/messaging): every failure is thrown,
// nothing is answered as a code or kept as a state, and the library catches only what it answers
// itself (an absent key turned into false by an existence test, a lookup that finds room for an
// insert). Its own exceptions derive from pst_error: database_corrupt and its kinds for a file
// that is not what the format says, key_not_found and duplicate_key for keys, and the few kinds of
// a change it does not make. Standard exceptions mean a misuse by the caller, exhausted memory or
// a file that cannot be read or written. exceptions.h lists them and what each means.
//
// Threads: a database is used by one thread at a time, together with everything reached through
// it: its child contexts (which share its file, its allocation map and its id counters), its
// nodes, blocks and pages, and the heaps, tables, property bags and messages built on them. None
// of them takes a lock. A database goes from one thread to another only through something that
// orders the two (a thread start or join, a mutex, a queue under a mutex); lock_db and unlock_db
// are such a lock for callers that want one. Two databases share nothing and may be used by two
// threads at once. The disk commit alone runs work on threads of its own, which only make block
// images while the committing thread writes the ones before (ordered_work.h).
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "pst/ndb/amap_page.h"
#include "pst/ndb/block_source.h"
#include "pst/ndb/map_format.h"
#include "pst/ndb/ndb_types.h"

namespace pstcore {

class file;
class dlist_page;
class allocation_map;
template <class K, class V>
class bt_page;
template <class K, class V>
class bt_leaf_page;
template <class K, class V>
class bt_nonleaf_page;

using nbt_page = bt_page<node_id, NBTLEAFENTRY_INFO>;
using nbt_leaf_page = bt_leaf_page<node_id, NBTLEAFENTRY_INFO>;
using nbt_nonleaf_page = bt_nonleaf_page<node_id, NBTLEAFENTRY_INFO>;
using bbt_page = bt_page<block_id, BBTLEAFENTRY_INFO>;
using bbt_leaf_page = bt_leaf_page<block_id, BBTLEAFENTRY_INFO>;
using bbt_nonleaf_page = bt_nonleaf_page<block_id, BBTLEAFENTRY_INFO>;

class data_block;
class subnode_block;
class node_impl;

class db_context : public block_source, public boost::enable_shared_from_this<db_context> {
 public:
  virtual ~db_context() = default;

  // The header's wVer and wVerClient.
  virtual unsigned short get_format_version() const = 0;
  virtual unsigned short get_client_version() const = 0;

  // The node record of `nid`. Throws key_not_found<unsigned int> when there is none.
  virtual NBTLEAFENTRY_INFO lookup_node_info(node_id nid) = 0;
  // False exactly when the lookup throws key_not_found; other exceptions pass.
  virtual bool node_exists(node_id nid) = 0;
  virtual bool block_exists(block_id bid) = 0;

  // The B-tree roots, read from the pages the header names on first use and then kept.
  virtual boost::shared_ptr<bbt_page> read_bbt_root() = 0;
  virtual boost::shared_ptr<nbt_page> read_nbt_root() = 0;

  // B-tree page readers. Each validates the page and its type (and, for the leaf and nonleaf
  // forms, its level), and returns a page object that keeps `ref` and is not modified. Throw
  // unexpected_page "page_type != page_type_bbt" / "page_type != page_type_nbt" on a page of
  // the wrong kind, and the errors of reading a page.
  virtual boost::shared_ptr<bbt_page> read_bbt_page(const page_ref& ref) = 0;
  virtual boost::shared_ptr<nbt_page> read_nbt_page(const page_ref& ref) = 0;
  virtual boost::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_ref& ref) = 0;
  virtual boost::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_ref& ref) = 0;
  virtual boost::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_ref& ref) = 0;
  virtual boost::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_ref& ref) = 0;

  // Id allocation, from the counters of the in-memory header (a child context asks its parent);
  // block ids come from block_source::alloc_bid.
  virtual uint64_t alloc_pid() = 0;
  // A new node id of `type` (masked to the type bits). Throws std::overflow_error when the
  // type's index space is used up; the counter is then left as it was.
  virtual node_id alloc_nid(unsigned int type) = 0;
  // The node id of `type` and `index`; advances the type's counter as alloc_nid does.
  // Throws std::out_of_range when index does not fit the index bits.
  virtual node_id make_nid(unsigned int type, unsigned int index) = 0;

  // B-tree page writers: write the page at its page_ref and return the page size. The page must
  // have a file offset; its modified flag is cleared once the image is written.
  virtual size_t write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page) = 0;
  virtual size_t write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page) = 0;
  virtual size_t write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page) = 0;
  virtual size_t write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page) = 0;

  // Positioned file access (the errors of file::read, file::write and file::write_zeros).
  virtual size_t read_file(std::vector<uint8_t>& buffer, uint64_t offset) = 0;
  virtual size_t write_file(const std::vector<uint8_t>& buffer, uint64_t offset) = 0;
  virtual void write_zeros_to_file(uint64_t offset, uint64_t size) = 0;
  // The file's size, and the file cut to `size` bytes (file::size, file::truncate).
  virtual uint64_t file_size() = 0;
  virtual void truncate_file(uint64_t size) = 0;

  // The allocation fields of the in-memory header.
  virtual void get_root_info(root_info& info) = 0;
  // Stores the allocation fields into the in-memory header and into a fresh copy of the on-disk
  // header, and writes that copy; the other on-disk fields stay as they were. Throws
  // read_only_format "OST Writing NOT supported." for OST-2013, after the in-memory change.
  virtual void write_root_info(const root_info& info) = 0;

  // ---- Blocks: the readers, factories and writers that blocks and nodes use are block_source's ----

  // ---- Building B-trees, allocation map pages, the allocation map ----

  // A new nonleaf page over `pages`, in their order: one entry per page (its first key and its
  // page_ref), one level above the last page (level 1 for no pages), with the variant's nonleaf
  // maximum; a new page id and no place in the file. Throws std::invalid_argument for a page
  // without entries, for pages of different levels and for more pages than a nonleaf page holds.
  virtual boost::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(
      const std::vector<boost::shared_ptr<nbt_page>>& pages) = 0;
  virtual boost::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(
      const std::vector<boost::shared_ptr<bbt_page>>& pages) = 0;

  // The AMap page at ref (offset L, page id L). Throws unexpected_page "page_type !=
  // page_type_amap" for a page of another kind, and the errors of reading a page.
  virtual boost::shared_ptr<amap_page> read_amap_page(const page_ref& ref) = 0;
  // A new AMap page at ref, with only its own slots and those of its map pages in use.
  virtual boost::shared_ptr<amap_page> create_amap_page(const page_ref& ref) = 0;
  // The density list page. Throws unexpected_page "page_type != page_type_dlist" when the page is
  // of another kind or its CRC is wrong, and for a variant without one (OST-2013); the other
  // errors of reading a page pass.
  virtual boost::shared_ptr<dlist_page> read_dlist_page() = 0;
  // A density list without entries.
  virtual boost::shared_ptr<dlist_page> create_dlist_page() = 0;
  // Map page writers: build the page image, finish it and write it at the page's offset; return
  // the page size. The density list keeps the entries with the most free slots that fit its page.
  // Throw read_only_format "OST Writing NOT supported." for OST-2013, and the errors of writing
  // a page.
  virtual size_t write_dlist_page(const boost::shared_ptr<dlist_page>& page) = 0;
  virtual size_t write_amap_page(const boost::shared_ptr<amap_page>& page) = 0;
  virtual size_t write_pmap_page(const boost::shared_ptr<pmap_page>& page) = 0;
  virtual size_t write_fmap_page(const boost::shared_ptr<fmap_page>& page) = 0;
  virtual size_t write_fpmap_page(const boost::shared_ptr<fpmap_page>& page) = 0;
  // The file space of a block of `size` bytes: the data and its trailer, rounded up to the
  // variant's allocation unit.
  virtual uint64_t get_block_disk_size(uint64_t size) = 0;
  // The variant's map geometry.
  virtual map_geometry get_map_geometry() const = 0;
  // The database's allocation map, built on first use (see allocation_map.h) and then kept.
  virtual boost::shared_ptr<allocation_map> get_allocation_map() = 0;
  // Hands everything written so far to the disk and waits for it (file::flush).
  virtual void flush_file() = 0;

  // ---- Nodes ----

  // A new node object for `nid` from its record; two lookups give two independent objects.
  // Throws key_not_found<unsigned int> when the node B-tree has no such node, and
  // boost::bad_weak_ptr for a database that no shared pointer owns.
  virtual boost::shared_ptr<node_impl> lookup_node(node_id nid) = 0;
  // A new, empty node `nid` (no data, no subnodes, parent nid 0); it enters the node B-tree when
  // it is saved. Throws duplicate_key<unsigned int> "Node already exists" when the tree has it.
  virtual boost::shared_ptr<node_impl> create_node(node_id nid) = 0;
  // Deletes node `nid`: gives back every block of its data tree, deletes its subnodes, and
  // removes it from the node B-tree. Throws key_not_found<unsigned int> when there is no such
  // node. All or nothing, as a node save.
  virtual void delete_node(node_id nid) = 0;

  // ---- Pending blocks and commit ----
  // Changes reach the node and block B-trees in memory as update records, at once (block_source.h);
  // the blocks that node saves place wait in pending queues. Only a commit writes them to the file.

  // Adds placed blocks to the pending queues, which hold them shared; a block id already pending
  // keeps its block.
  virtual void queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) = 0;
  virtual void queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) = 0;
  // True when more than 10000 data blocks wait for a commit, counting those written ahead.
  virtual bool has_many_pending_writes() = 0;
  // Writes the pending blocks to their places ahead of the commit once data blocks take a few MB,
  // so that they need not wait in memory; a crash before the commit leaves them in space that
  // the committed trees do not use. Does nothing in a child context, while a save is open or a
  // child context lives. Throws nothing: a block it could not write stays pending, for the
  // commit to write and report.
  virtual void write_ahead() = 0;
  // Lets go of the pages of the node and block B-trees that are in memory as the file has them
  // (read for lookups): they are read again when next needed, so that reading a whole file does
  // not keep its B-trees in memory. Changed pages stay. The caller makes sure that no lookup
  // runs meanwhile. Does nothing in a child context.
  virtual void let_go_read_pages() = 0;
  // Writes every pending change to the file (a child context: into its parent). Without
  // `force`, a database commits only from 10000 pending data blocks on. Throws
  // read_only_format "OST Writing NOT supported." for OST-2013.
  virtual void commit(bool force) = 0;
  // Drops every change since the last commit (a child context: since it was made or last
  // committed into its parent); the space the dropped blocks took is given back.
  virtual void discard_changes() = 0;
  // Room kept at the end of the file: each commit to disk from now on grows the file, within its
  // own writes to the maps, so that at least `bytes` lie free at its end for what is placed before
  // the next one, but never past `most_end` bytes (0: the most the format holds). What is placed
  // between commits then goes into space the file has; only a request larger than the room grows
  // the file outside a commit. 0 bytes (the default): the file grows only when a request finds no
  // room. Nothing in a child context.
  virtual void keep_room(uint64_t bytes, uint64_t most_end) = 0;
  // The last commit of a writer: commit(true), which also gives back the ranges at the end of the
  // file that nothing uses, so that the file ends with a range in use, and keeps no room from then
  // on. Throws as commit does. Nothing in a child context.
  virtual void give_back_room() = 0;
  // The size the file would have once its free ranges at the end were given back.
  virtual uint64_t used_size() = 0;

  // The root pages that the header names: the trees as the last commit left them, or as opened.
  virtual page_ref get_committed_nbt_ref() const = 0;
  virtual page_ref get_committed_bbt_ref() const = 0;

  // ---- Child contexts ----
  // A child context is a nested transaction over its parent: it sees the parent's trees as they
  // were when it was made, collects its own changes, and commits them into the parent, after
  // checking that the parent has not changed the nodes it touched meanwhile. It takes its ids,
  // its file space and its file from the parent. While one lives, no ancestor gives back space
  // that the child may still read.

  // A new child context of this database.
  virtual boost::shared_ptr<db_context> create_context() = 0;
  // Commits `context` (into its parent, for a child context).
  virtual void commit_context(const boost::shared_ptr<db_context>& context, bool force) = 0;
  // Counts a live descendant context, here and in every ancestor; release_child_ref takes it back.
  virtual void add_child_ref() = 0;
  virtual void release_child_ref() = 0;
  // Takes the lock of the database family (a recursive mutex of the top-level database, which its
  // child contexts share) until unlock_db; unlock_db without a lock_db throws boost::lock_error.
  // The library never takes it: it serves a caller that hands the family between threads.
  virtual void lock_db() = 0;
  virtual void unlock_db() = 0;

  // The character set of the file's 8-bit strings, for the layers that decode them; empty until
  // set. The database itself never uses it.
  virtual boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() = 0;
  virtual void set_string_converter(const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& converter) = 0;
};

// Opens the PST or OST file at `path` and returns a database of the variant that accepts its
// header, or an empty pointer when no variant does. Throws io_error "fopen", and every error of
// checking the header: database_corrupt on a wrong dwMagic, crc_fail on a wrong header CRC,
// database_corrupt "file shorter than its header" when the file is shorter than the header of
// every variant it may be.
boost::shared_ptr<db_context> open_database(const std::wstring& path, bool read_only);

// The same over a file already open (a file that fails on purpose, in a test).
boost::shared_ptr<db_context> open_database(const boost::shared_ptr<file>& opened);

}  // namespace pstcore
