// The blocks of a database of variant T: block images read from the file with their checks,
// decoded or inflated and made into block objects; new blocks; the block writers, which place a
// changed block and queue it until the disk commit writes it, or write a finished data block of a
// tree written front to back at once; and the images the commit writes.
// The on-disk layouts are in block_format.h. Part of database_impl (database_impl.h), which serves
// these operations of block_source (block_source.h).
//
// `db` in the readers and factories is the database the block returned refers to: normally the
// owning one, or a child context that asks. A block placed but not yet written (a pending block)
// is returned as the queued object itself, so changed data is read back from memory.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "pst/ndb/block.h"
#include "pst/ndb/block_format.h"
#include "pst/ndb/extended_block.h"
#include "pst/ndb/subnode_block.h"

namespace pstcore {

struct placing_undo;

class db_context;
template <class T>
class database_impl;

template <class T>
class block_store {
 public:
  using block_format = disk::block_layout<T>;
  // A full pending queue: the callers commit after an item once more data blocks than this wait,
  // and a commit without force waits until this many do.
  static constexpr size_t many_pending_blocks = 10000;

  // The blocks of `db`, which owns this object.
  explicit block_store(database_impl<T>& db) : db_(db) {}
  block_store(const block_store&) = delete;
  block_store& operator=(const block_store&) = delete;

  // The block readers, factories and writers (see block_source.h; the readers of one kind of
  // block by id and by record serve read_data_block and read_subnode_block, and the tests).
  boost::shared_ptr<block> read_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid);
  boost::shared_ptr<data_block> read_data_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid);
  boost::shared_ptr<extended_block> read_extended_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid);
  boost::shared_ptr<external_block> read_external_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid);
  boost::shared_ptr<subnode_block> read_subnode_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid);
  boost::shared_ptr<subnode_leaf_block> read_subnode_leaf_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                      block_id bid);
  boost::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                            block_id bid);
  boost::shared_ptr<block> read_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<data_block> read_data_block(const boost::shared_ptr<block_source>& db,
                                                const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<extended_block> read_extended_block(const boost::shared_ptr<block_source>& db,
                                                        const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<external_block> read_external_block(const boost::shared_ptr<block_source>& db,
                                                        const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<subnode_block> read_subnode_block(const boost::shared_ptr<block_source>& db,
                                                      const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<subnode_leaf_block> read_subnode_leaf_block(const boost::shared_ptr<block_source>& db,
                                                                const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<subnode_nonleaf_block> read_subnode_nonleaf_block(const boost::shared_ptr<block_source>& db,
                                                                      const BBTLEAFENTRY_INFO& info);
  boost::shared_ptr<external_block> create_external_block(const boost::shared_ptr<block_source>& db, size_t size);
  boost::shared_ptr<extended_block> create_extended_block(const boost::shared_ptr<block_source>& db,
                                                          const boost::shared_ptr<data_block>& child);
  boost::shared_ptr<extended_block> create_extended_block_level2(const boost::shared_ptr<block_source>& db,
                                                                 const boost::shared_ptr<extended_block>& child);
  boost::shared_ptr<extended_block> create_extended_block_for_size(const boost::shared_ptr<block_source>& db,
                                                                   uint64_t size);
  boost::shared_ptr<subnode_nonleaf_block> create_subnode_block(
      const boost::shared_ptr<block_source>& db, const std::vector<boost::shared_ptr<subnode_block>>& children);
  size_t write_data_block(const boost::shared_ptr<data_block>& block);
  size_t write_subnode_block(const boost::shared_ptr<subnode_block>& block);
  // Places `block` and writes its image at once (see block_source::write_data_block_through).
  void write_data_block_through(const boost::shared_ptr<data_block>& block);
  // The shapes of an XBLOCK and an XXBLOCK of this variant.
  static extended_block_geometry extended_geometry(uint16_t level);

  // ---- The pending queues: blocks placed but not written yet, by id ----
  void queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks);
  void queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks);
  size_t pending_data_block_count();
  size_t pending_subnode_block_count();
  // Every pending block, in file order, and which queue holds it.
  struct pending_block {
    boost::shared_ptr<block> b;
    bool subnode;
  };
  std::vector<pending_block> pending_in_file_order() const;
  // Whether the data queue here or in an ancestor holds `b` itself under its id.
  bool holds_pending(const data_block& b) { return pending_data_block(b.get_id()).get() == &b; }
  // Takes `bid` out of the queues (a block freed before it was written).
  void forget(block_id bid);
  // Takes `queued`, pending as `bid`, out of its queue once it has been written ahead of the
  // commit. False when the queue no longer holds it: it was freed meanwhile.
  bool forget_written(block_id bid, const pending_block& queued);
  // The undo of a placing that a failed save recorded (transaction.h).
  void unplace(const placing_undo& placing);
  // Empties the queues (the commit has written them) and hands back what they held.
  std::vector<boost::shared_ptr<block>> take_pending();
  // Adds the queued blocks to `parent`'s queues and empties these (a child context's commit).
  void hand_to(db_context& parent);

  // The image that the writer of placed block `b` would write now, made without any change, so
  // that a commit can make the images of many blocks on several threads; empty when the writer
  // would do anything else (place the block, or refuse it).
  std::vector<uint8_t> placed_block_image(const block& b);
  // While a save scope is open: registers the undo of saving `b` (its place, prior id and flag).
  void undo_saving_on_failure(const boost::shared_ptr<block>& b);

  // The write of a placed block ahead of the commit, taken from the block on the database's
  // thread so that another thread can make the image and write it while this one goes on: the
  // image itself for an internal block (a few hundred bytes), what makes it for an external one.
  // `data` points into the block, which the taker holds until the image is made: the queue keeps
  // a placed block as placed.
  struct placed_write {
    block_id bid = 0;
    uint64_t offset = 0;
    // The image's size on disk; 0 when the writer would do anything else with the block (see
    // placed_block_image): nothing to write then.
    uint64_t disk_size = 0;
    size_t stored_size = 0;
    const uint8_t* data = nullptr;
    uint8_t crypt_method = 0;
    std::vector<uint8_t> image;
  };
  placed_write placed_block_write(const block& b);
  // Makes the image of `w` (w.disk_size bytes) at `out`. Touches nothing else: any thread.
  static void make_placed_image(const placed_write& w, uint8_t* out);

 private:
  // One block image read at info.offset and checked, in this order: its on-disk size is one the
  // variant has (unexpected_block "nonsensical block size"), it ends within ibFileEof
  // ("nonsensical block location; past eof"), its trailer names info.bid ("wrong block id") and
  // info.stored_size ("wrong block size"), wSig (sig_mismatch "block sig mismatch") and dwCRC
  // (crc_fail "block dwCRC failure"). When info.inflated_size differs from the stored size the
  // stored bytes are a zlib stream, and the result is exactly info.inflated_size inflated bytes;
  // a stream that does not inflate to that length throws database_corrupt "block inflation
  // failed". Otherwise the result is the whole image; its first info.stored_size bytes are data.
  // The result is taken with take_block_buffer: a caller that drops it gives it back.
  std::vector<uint8_t> read_block_data(const BBTLEAFENTRY_INFO& info);

  // Block objects from a checked image whose first info.inflated_size bytes are the block's
  // data. Entries that the data cannot hold are not taken. An extended block's lcbTotal must fit
  // its children (unexpected_block "extended block total exceeds its children") and what distinct
  // blocks below the database's end (file_end) can hold ("extended block total exceeds the file"),
  // so that no reader sizes a buffer from a total that the file does not back.
  boost::shared_ptr<extended_block> build_extended_block(const boost::shared_ptr<block_source>& db,
                                                         const BBTLEAFENTRY_INFO& info,
                                                         const std::vector<uint8_t>& image);
  boost::shared_ptr<subnode_leaf_block> build_subnode_leaf_block(const boost::shared_ptr<block_source>& db,
                                                                 const BBTLEAFENTRY_INFO& info,
                                                                 const std::vector<uint8_t>& image);
  boost::shared_ptr<subnode_nonleaf_block> build_subnode_nonleaf_block(const boost::shared_ptr<block_source>& db,
                                                                       const BBTLEAFENTRY_INFO& info,
                                                                       const std::vector<uint8_t>& image);

  // The writers behind write_data_block and write_subnode_block, one per kind of block.
  size_t write_external_block(const boost::shared_ptr<external_block>& block);
  size_t write_extended_block(const boost::shared_ptr<extended_block>& block);
  size_t write_subnode_leaf_block(const boost::shared_ptr<subnode_leaf_block>& block);
  size_t write_subnode_nonleaf_block(const boost::shared_ptr<subnode_nonleaf_block>& block);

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
  // Completes a block image of `disk_size` bytes at `image` whose first `stored_size` bytes are
  // its encoded data: the padding, then the trailer of block `bid` at `offset`.
  static void finish_block_image(uint8_t* image, uint64_t disk_size, size_t stored_size, block_id bid, uint64_t offset);
  // The common path of every block writer: the image of `source`, placed and queued in `queue`
  // on the first call, written on the next.
  template <class Queue, class Block>
  size_t write_block(Queue& queue, const boost::shared_ptr<Block>& block, const block_image_source& source);
  // The queued block of `bid` here or in an ancestor (whose trees a child context reads).
  boost::shared_ptr<data_block> pending_data_block(block_id bid);
  boost::shared_ptr<subnode_block> pending_subnode_block(block_id bid);
  // Takes `queued`, pending as `bid`, out of the subnode or the data queue; false when that
  // queue does not hold that block under that id.
  bool take_queued(block_id bid, const block* queued, bool subnode);

  database_impl<T>& db_;
  std::map<block_id, boost::shared_ptr<data_block>> pending_data_blocks;
  std::map<block_id, boost::shared_ptr<subnode_block>> pending_subnode_blocks;
};

extern template class block_store<unsigned int>;
extern template class block_store<unsigned long long>;
extern template class block_store<ost2013_type>;

}  // namespace pstcore
