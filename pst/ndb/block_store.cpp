/*
 * Turns block records into block objects and block objects into file images, for the file variant
 * T. A read looks in the pending queues of this database and its parents where the reader allows
 * for them, then has read_block_data check and inflate the image before a build function decodes
 * it. A write goes through an image source, which knows the image's size and how to fill it: the
 * first write of a block takes file space and queues it, a later one puts the bytes in the file.
 * The two queues, one for data blocks and one for subnode blocks, are the state that readers,
 * writers, failed saves and commits share. A block must have its place before its image is made,
 * since the trailer's signature depends on the offset.
 */
#include "pst/ndb/block_store.h"

#include <libdeflate.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/pointer_cast.hpp>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pst/ndb/block_encoding.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// Gives an empty pointer for an id not queued, which callers test for; find, unlike operator[],
// adds no entry for it.
template <class Map>
typename Map::mapped_type find_pending(const Map& queue, block_id bid) {
  const auto it = queue.find(bid);
  return it == queue.end() ? typename Map::mapped_type{} : it->second;
}

// The text block_source.h documents for a short subnode image, shared by the header check and
// decode_subnode_entries.
const char* const kShortSubnodeBlock = "buffer.size() < offsetof(disk::sub_leaf_block<T>, entry)";

// The subnode image header of a checked image: its data must hold the header and be a subnode
// block. Returns whether it is a leaf.
bool subnode_image_is_leaf(const std::vector<uint8_t>& image, size_t length, size_t header_size) {
  // The length comes first because the two loads below read header bytes that a shorter image does
  // not have.
  if (length < header_size) throw unexpected_block(kShortSubnodeBlock);
  if (disk::load(image.data(), disk::internal_btype) != disk::btype_subnode)
    throw unexpected_block("subnode block expected");
  return disk::load(image.data(), disk::internal_cLevel) == 0;
}

// A block image lent from the kept block buffers, given back when the image is dropped.
struct lent_image : private boost::noncopyable {
  explicit lent_image(std::vector<uint8_t>&& image) : bytes(std::move(image)) {}
  // Runs as well when a build function throws, so the buffer of a refused image also goes back.
  // The move works for the const images the readers declare, since an object is not const inside
  // its destructor.
  ~lent_image() { give_back_block_buffer(std::move(bytes)); }
  std::vector<uint8_t> bytes;
};

// Inflates the zlib stream of `stored_size` bytes at `stored` into the `size` bytes at `out`;
// false unless it is one valid stream of exactly that many bytes.
bool inflate_block(const uint8_t* stored, size_t stored_size, uint8_t* out, size_t size) {
  // The decompressor comes from libdeflate's own allocator, so the default deleter of unique_ptr
  // would be the wrong way to free it.
  struct free_decompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  // One decompressor a thread for the thread's life: making one costs more than inflating a
  // small block.
  thread_local std::unique_ptr<libdeflate_decompressor, free_decompressor> decompressor;
  if (!decompressor) {
    decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
  }
  // With a null last argument libdeflate fails on a stream that yields fewer than `size` bytes,
  // and it fails on one that needs more room. Success therefore means that `out` is filled to its
  // end.
  return libdeflate_zlib_decompress(decompressor.get(), stored, stored_size, out, size, nullptr) == LIBDEFLATE_SUCCESS;
}

void store_subnode_header(uint8_t* data, uint16_t level, size_t count) {
  disk::store(data, disk::internal_btype, disk::btype_subnode);
  disk::store(data, disk::internal_cLevel, level);
  disk::store(data, disk::internal_cEnt, count);
}

}  // namespace

template <class T>
extended_block_geometry block_store<T>::extended_geometry(uint16_t level) {
  // A child of an XBLOCK is one data block, a child of an XXBLOCK a whole level 1 tree, hence the
  // different child sizes. Any level but 1 gets the level 2 shape, so a level read from a file has
  // to be checked before it is passed in.
  if (level == 1) return {1, block_format::max_data_block_payload, 1, block_format::extended_block_entries};
  return {2, block_format::max_level1_tree_size, block_format::extended_block_entries,
          block_format::extended_block_entries};
}

// Looks in this database's own queue first, then recursively in its ancestors'. The cast gives
// null when there is no parent, which ends the search with an empty pointer.
template <class T>
boost::shared_ptr<data_block> block_store<T>::pending_data_block(block_id bid) {
  if (auto queued = find_pending(pending_data_blocks, bid)) return queued;
  if (const auto above = boost::dynamic_pointer_cast<database_impl<T>>(db_.parent))
    return above->blocks_.pending_data_block(bid);
  return {};
}

template <class T>
boost::shared_ptr<subnode_block> block_store<T>::pending_subnode_block(block_id bid) {
  if (auto queued = find_pending(pending_subnode_blocks, bid)) return queued;
  if (const auto above = boost::dynamic_pointer_cast<database_impl<T>>(db_.parent))
    return above->blocks_.pending_subnode_block(bid);
  return {};
}

template <class T>
std::vector<uint8_t> block_store<T>::read_block_data(const BBTLEAFENTRY_INFO& info) {
  // The size on disk covers data, padding and trailer. It is checked against the largest block
  // before it is used to size a buffer.
  const uint64_t disk_size = disk::block_disk_size<T>(info.stored_size);
  if (disk_size > block_format::max_block_disk_size) throw unexpected_block("nonsensical block size");
  const uint64_t eof = db_.file_end();
  // Written as a subtraction so that a huge offset cannot overflow a sum. With an end of 1000 and
  // an offset of 900, 100 bytes remain, and a block of 128 is refused.
  if (info.offset > eof || eof - info.offset < disk_size)
    throw unexpected_block("nonsensical block location; past eof");
  // A compressed image is needed only until it is inflated: it is read into room this thread
  // keeps for that, so that its pages are not taken anew for each block.
  const bool compressed = info.inflated_size != info.stored_size;
  // Keeps its capacity between calls. Its content lasts until this thread reads another compressed
  // block, so nothing outside this function may refer to it.
  thread_local std::vector<uint8_t> compressed_image;
  // The file's read fills the image whole or throws.
  std::vector<uint8_t> plain_image = compressed ? std::vector<uint8_t>{} : take_block_buffer_to_fill(disk_size);
  std::vector<uint8_t>& image = compressed ? compressed_image : plain_image;
  image.resize(disk_size);
  db_.file->read(image, info.offset);
  // The trailer ends the block's space on disk, after the padding, and is not part of stored_size.
  // It is compared with the block record before the data is used.
  const uint8_t* trailer = image.data() + disk_size - block_format::block_trailer_size;
  if (disk::load(trailer, block_format::trailer_bid) != info.bid) throw unexpected_block("wrong block id");
  if (disk::load(trailer, block_format::trailer_cb) != info.stored_size) throw unexpected_block("wrong block size");
  // The signature is made from id and offset, so it also catches an image that is intact but lies
  // at another place than the one it was written for.
  const uint16_t signature = compute_page_signature(info.bid, info.offset);
  const auto stored_signature = static_cast<uint32_t>(disk::load(trailer, block_format::trailer_wSig));
  if (signature != stored_signature)
    throw sig_mismatch("block sig mismatch", info.offset, info.bid, signature, stored_signature);
  // The CRC covers the bytes as stored: still compressed, still encoded and without the padding.
  // It therefore has to be checked before inflating here and before read_external_block decodes.
  const uint32_t crc = compute_crc(image.data(), info.stored_size);
  const auto stored_crc = static_cast<uint32_t>(disk::load(trailer, block_format::trailer_dwCRC));
  if (crc != stored_crc) throw crc_fail("block dwCRC failure", info.offset, info.bid, crc, stored_crc);
  if (!compressed) return plain_image;
  // Only a stream that fills the inflated size exactly is the block's data; anything shorter
  // would leave bytes that no one wrote.
  std::vector<uint8_t> inflated = take_block_buffer_to_fill(info.inflated_size);
  if (!inflate_block(image.data(), info.stored_size, inflated.data(), inflated.size()))
    throw database_corrupt("block inflation failed");
  return inflated;
}

template <class T>
boost::shared_ptr<block> block_store<T>::read_block_by_id(const boost::shared_ptr<block_source>& db, block_id bid) {
  // For bid 0 the all-zero record leads to an empty external block, since read_block tries the
  // data block reader first.
  return read_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<data_block> block_store<T>::read_data_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                    block_id bid) {
  return read_data_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::read_extended_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                            block_id bid) {
  return read_extended_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<external_block> block_store<T>::read_external_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                            block_id bid) {
  return read_external_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<subnode_block> block_store<T>::read_subnode_block_by_id(const boost::shared_ptr<block_source>& db,
                                                                          block_id bid) {
  return read_subnode_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<subnode_leaf_block> block_store<T>::read_subnode_leaf_block_by_id(
    const boost::shared_ptr<block_source>& db, block_id bid) {
  return read_subnode_leaf_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<subnode_nonleaf_block> block_store<T>::read_subnode_nonleaf_block_by_id(
    const boost::shared_ptr<block_source>& db, block_id bid) {
  return read_subnode_nonleaf_block(db, db_.lookup_block_info(bid));
}

template <class T>
boost::shared_ptr<block> block_store<T>::read_block(const boost::shared_ptr<block_source>& db,
                                                    const BBTLEAFENTRY_INFO& info) {
  // XBLOCKs and subnode blocks both have internal ids, so the id cannot tell them apart. The data
  // reader refuses a subnode image by its type byte, and the block is then read a second time as a
  // subnode block. Damage reported as unexpected_block also comes this way and is met again by the
  // second read.
  try {
    return read_data_block(db, info);
  } catch (const unexpected_block&) {
    return read_subnode_block(db, info);
  }
}

template <class T>
boost::shared_ptr<data_block> block_store<T>::read_data_block(const boost::shared_ptr<block_source>& db,
                                                              const BBTLEAFENTRY_INFO& info) {
  // The queue goes before the file: a queued block has its place, but its bytes may not be there
  // yet.
  if (auto queued = pending_data_block(info.bid)) return queued;
  if (info.bid & bid_internal_bit) return read_extended_block(db, info);
  return read_external_block(db, info);
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::read_extended_block(const boost::shared_ptr<block_source>& db,
                                                                      const BBTLEAFENTRY_INFO& info) {
  // The queues were already searched by read_data_block when the call comes from there; this
  // reader goes straight to the file.
  if (!(info.bid & bid_internal_bit)) throw unexpected_block("internal bid expected");
  // The build copies the child ids out of the image, so the buffer can go back as soon as the
  // block is made.
  const lent_image image(read_block_data(info));
  return build_extended_block(db, info, image.bytes);
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::build_extended_block(const boost::shared_ptr<block_source>& db,
                                                                       const BBTLEAFENTRY_INFO& info,
                                                                       const std::vector<uint8_t>& image) {
  const size_t length = block_data_length(info);
  if (length < disk::extended_header_size) throw unexpected_block("extended block expected, size mismatched");
  const uint8_t* bytes = image.data();
  if (disk::load(bytes, disk::internal_btype) != disk::btype_extended)
    throw unexpected_block("extended block expected");
  // Only the two levels of a data tree have a meaning; any other would be walked with sizes
  // that are not the file's.
  const auto level = static_cast<uint16_t>(disk::load(bytes, disk::internal_cLevel));
  if (level != 1 && level != 2) throw unexpected_block("extended block level mismatch");
  // The entry count is cut to what the image can hold, so the loop below stays inside it. With an
  // 8-byte header and 8-byte ids, 24 bytes hold 2 ids, and a cEnt of 5 becomes 2.
  const size_t fit = (length - disk::extended_header_size) / block_format::bid_size;
  const size_t count = std::min<size_t>(disk::load(bytes, disk::internal_cEnt), fit);
  const extended_block_geometry geometry = extended_geometry(level);
  const uint64_t total = disk::load(bytes, disk::extended_lcbTotal);
  // Checked against the cut count, not against cEnt. A block without children can thus have no
  // total but 0.
  if (total > count * geometry.child_max_size) throw unexpected_block("extended block total exceeds its children");
  // Every data block of a tree is a block of its own below the end of the file that the database
  // reads (no block is read past it), and none is smaller on disk than an empty one. That end is
  // known without asking the system for the file's size.
  const uint64_t end = db_.file_end();
  // Divides the file's end by the smallest block to bound how many blocks there can be; the 1
  // covers the remainder. If the smallest took 64 bytes, an end of 6400 would allow 101 full
  // payloads. Without this bound a few bytes of header could claim a tree far larger than the
  // file.
  if (total > (end / disk::block_disk_size<T>(0) + 1) * block_format::max_data_block_payload)
    throw unexpected_block("extended block total exceeds the file");
  std::vector<block_id> bids(count);
  for (size_t i = 0; i < count; ++i) {
    const disk::field id{disk::extended_header_size + i * block_format::bid_size, block_format::bid_size};
    bids[i] = disk::load(bytes, id);
  }
  return boost::make_shared<extended_block>(db, info, geometry, total, std::move(bids));
}

template <class T>
boost::shared_ptr<external_block> block_store<T>::read_external_block(const boost::shared_ptr<block_source>& db,
                                                                      const BBTLEAFENTRY_INFO& info) {
  // Bid 0 stands for no data and has no place in the file, so it must be answered before
  // read_block_data.
  if (info.bid == 0)
    return boost::make_shared<external_block>(db, info, block_format::max_data_block_payload, std::vector<uint8_t>{});
  if (info.bid & bid_internal_bit) throw unexpected_block("External BID expected");
  // Not a lent image: the buffer is decoded in place and then moved into the block, which saves a
  // copy. For a block stored plain it still has padding and trailer behind the first `length`
  // bytes.
  std::vector<uint8_t> image = read_block_data(info);
  // The block's size is checked before it is built: no read of it may pass the bytes it holds.
  const size_t length = block_data_length(info);
  if (length > block_format::max_data_block_payload || length > image.size())
    throw unexpected_block("nonsensical block size");
  // Inflated data is decoded whole: the encoding applies to the data, not to its compression.
  decode_block_data(image.data(), length, db_.header_.get_crypt_method(), info.bid);
  return boost::make_shared<external_block>(db, info, block_format::max_data_block_payload, std::move(image));
}

template <class T>
template <class Entry, class Decode>
std::vector<Entry> block_store<T>::decode_subnode_entries(const BBTLEAFENTRY_INFO& info,
                                                          const std::vector<uint8_t>& image, size_t entry_size,
                                                          Decode decode) {
  // The length check keeps the subtraction below from wrapping around. As for extended blocks,
  // cEnt is cut to the whole entries that fit: with 24-byte entries and 60 bytes after the header,
  // 2 are decoded whatever larger number cEnt gives. The entries keep the order they have in the
  // image.
  const size_t length = block_data_length(info);
  if (length < block_format::subnode_entries_offset) throw unexpected_block(kShortSubnodeBlock);
  const size_t fit = (length - block_format::subnode_entries_offset) / entry_size;
  const size_t count = std::min<size_t>(disk::load(image.data(), disk::internal_cEnt), fit);
  std::vector<Entry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i)
    entries.push_back(decode(image.data() + block_format::subnode_entries_offset + i * entry_size));
  return entries;
}

template <class T>
boost::shared_ptr<subnode_leaf_block> block_store<T>::build_subnode_leaf_block(
    const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info, const std::vector<uint8_t>& image) {
  using E = typename block_format::sl_entry;
  // The node id serves as the entry's key and is kept in its value as well, which image_source
  // later writes back.
  auto entries = decode_subnode_entries<subnode_leaf_block::entry>(info, image, E::size, [](const uint8_t* at) {
    const SLENTRY_INFO value{static_cast<node_id>(disk::load(at, E::nid)), disk::load(at, E::bidData),
                             disk::load(at, E::bidSub)};
    return subnode_leaf_block::entry{value.nid, value};
  });
  return boost::make_shared<subnode_leaf_block>(db, info, std::move(entries), block_format::subnode_leaf_entries);
}

template <class T>
boost::shared_ptr<subnode_nonleaf_block> block_store<T>::build_subnode_nonleaf_block(
    const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info, const std::vector<uint8_t>& image) {
  using E = typename block_format::si_entry;
  auto entries = decode_subnode_entries<subnode_nonleaf_block::entry>(info, image, E::size, [](const uint8_t* at) {
    return subnode_nonleaf_block::entry{static_cast<node_id>(disk::load(at, E::nid)), disk::load(at, E::bid)};
  });
  return boost::make_shared<subnode_nonleaf_block>(db, info, std::move(entries), block_format::subnode_nonleaf_entries);
}

template <class T>
boost::shared_ptr<subnode_block> block_store<T>::read_subnode_block(const boost::shared_ptr<block_source>& db,
                                                                    const BBTLEAFENTRY_INFO& info) {
  // An absent subnode tree is an empty leaf. The test comes before the queue and the file because
  // there is nothing under id 0 in either.
  if (info.bid == 0) {
    return boost::make_shared<subnode_leaf_block>(db, info, std::vector<subnode_leaf_block::entry>{},
                                                  block_format::subnode_leaf_entries);
  }
  if (auto queued = pending_subnode_block(info.bid)) return queued;
  const lent_image image(read_block_data(info));
  // Level 0 is a leaf and any other level is built as a nonleaf block.
  if (subnode_image_is_leaf(image.bytes, block_data_length(info), block_format::subnode_entries_offset))
    return build_subnode_leaf_block(db, info, image.bytes);
  return build_subnode_nonleaf_block(db, info, image.bytes);
}

template <class T>
boost::shared_ptr<subnode_leaf_block> block_store<T>::read_subnode_leaf_block(const boost::shared_ptr<block_source>& db,
                                                                              const BBTLEAFENTRY_INFO& info) {
  // For callers that need a leaf: a nonleaf image is refused instead of being built. It reads the
  // file directly and has no special answer for bid 0, unlike read_subnode_block.
  const lent_image image(read_block_data(info));
  if (!subnode_image_is_leaf(image.bytes, block_data_length(info), block_format::subnode_entries_offset))
    throw unexpected_block("psub->level != 0");
  return build_subnode_leaf_block(db, info, image.bytes);
}

template <class T>
boost::shared_ptr<subnode_nonleaf_block> block_store<T>::read_subnode_nonleaf_block(
    const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info) {
  const lent_image image(read_block_data(info));
  if (subnode_image_is_leaf(image.bytes, block_data_length(info), block_format::subnode_entries_offset))
    throw unexpected_block("psub->level == 1");
  return build_subnode_nonleaf_block(db, info, image.bytes);
}

template <class T>
boost::shared_ptr<external_block> block_store<T>::create_external_block(const boost::shared_ptr<block_source>& db,
                                                                        size_t size) {
  if (size > block_format::max_data_block_payload) throw can_not_resize("size > max_size");
  return boost::make_shared<external_block>(db, size, block_format::max_data_block_payload);
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::create_extended_block(const boost::shared_ptr<block_source>& db,
                                                                        const boost::shared_ptr<data_block>& child) {
  // The new parent starts with the child's size as its total, so putting a level on top leaves the
  // tree's size unchanged. create_extended_block_level2 does the same one level up.
  return boost::make_shared<extended_block>(db, extended_geometry(1), child->get_total_size(),
                                            std::vector<boost::shared_ptr<data_block>>{child});
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::create_extended_block_level2(
    const boost::shared_ptr<block_source>& db, const boost::shared_ptr<extended_block>& child) {
  return boost::make_shared<extended_block>(db, extended_geometry(2), child->get_total_size(),
                                            std::vector<boost::shared_ptr<data_block>>{child});
}

template <class T>
boost::shared_ptr<extended_block> block_store<T>::create_extended_block_for_size(
    const boost::shared_ptr<block_source>& db, uint64_t size) {
  if (size > disk::max_data_tree_size) throw can_not_resize("size > max_size");
  // Takes the lowest tree that can hold the size: two levels are used only beyond what one XBLOCK
  // covers.
  const extended_block_geometry geometry = extended_geometry(size <= block_format::max_level1_tree_size ? 1 : 2);
  // Rounds up, with at least one child. For children of 8176 bytes, 10000 bytes need (10000 +
  // 8175) / 8176 = 2, and 0 bytes still get 1. The limit checked above keeps the sum from
  // overflowing.
  const uint64_t children = std::max<uint64_t>((size + geometry.child_max_size - 1) / geometry.child_max_size, 1);
  // The children are null pointers at first; the vector's length alone says how many there are to
  // be.
  return boost::make_shared<extended_block>(db, geometry, size,
                                            std::vector<boost::shared_ptr<data_block>>(static_cast<size_t>(children)));
}

template <class T>
boost::shared_ptr<subnode_nonleaf_block> block_store<T>::create_subnode_block(
    const boost::shared_ptr<block_source>& db, const std::vector<boost::shared_ptr<subnode_block>>& children) {
  return boost::make_shared<subnode_nonleaf_block>(db, children, block_format::subnode_nonleaf_entries);
}

template <class T>
size_t block_store<T>::write_data_block(const boost::shared_ptr<data_block>& block) {
  // Must come before mark_saved: the undo records the block's state at this moment, and afterwards
  // that would be the saved one.
  undo_saving_on_failure(block);
  block->mark_saved();
  if (block->is_internal()) return write_extended_block(boost::static_pointer_cast<extended_block>(block));
  return write_external_block(boost::static_pointer_cast<external_block>(block));
}

template <class T>
void block_store<T>::write_data_block_through(const boost::shared_ptr<data_block>& block) {
  if constexpr (!database_impl<T>::format::writable) throw read_only_format();
  // A child context does not write the file itself; its block is queued and reaches the parent
  // through hand_to.
  if (db_.parent) {
    write_data_block(block);
  } else {
    const block_image_source source = block->is_internal() ? image_source(static_cast<const extended_block&>(*block))
                                                           : image_source(static_cast<const external_block&>(*block));
    // Checked before the size is narrowed to 16 bits for set_location and before space is taken.
    if (source.stored_size > block_format::max_data_block_payload)
      throw std::logic_error("block image larger than its block");
    const uint64_t disk_size = disk::block_disk_size<T>(source.stored_size);
    const uint64_t location = db_.allocate_block_location(disk_size);
    // The place is set before the image is built, since build_block_image puts the signature for
    // this offset in the trailer.
    block->set_location(location, static_cast<uint16_t>(source.stored_size));
    try {
      db_.write_file(build_block_image(*block, source), location);
    } catch (...) {
      // A block that could not be written must not keep its space. The undo for a failed save is
      // registered further down, so this path has to free it here.
      db_.get_allocation_map()->free(location, disk_size);
      throw;
    }
    // The space was taken since the last commit, so nothing on disk uses it.
    db_.committer_.add_written_through(location, disk_size);
    // Covers a failure later in the same save, after the write succeeded: the committer's note of
    // the block and its space are both taken back.
    db_.on_failed_save([this, location, disk_size] {
      db_.committer_.forget_written_through(location);
      db_.get_allocation_map()->free(location, disk_size);
    });
    block->mark_saved();
  }
  const auto stored = block->get_stored_size();
  // Enters the block with a count of 1, for the child context's queued block as well as for a
  // written one. Stored and inflated size are the same because blocks are written uncompressed,
  // which is also how read_block_data recognizes a plain image.
  std::vector<bbt_update> batch{
      db_.make_bbt_update(BBTLEAFENTRY_INFO{block->get_id(), block->get_address(), stored, stored, 1}, false)};
  db_.apply_bbt_updates(batch);
}

template <class T>
size_t block_store<T>::write_subnode_block(const boost::shared_ptr<subnode_block>& block) {
  // The same order as in write_data_block: the undo first, then the change of state. The level
  // then picks the concrete type, which the image source needs.
  undo_saving_on_failure(block);
  block->mark_saved();
  if (block->get_level() == 0) return write_subnode_leaf_block(boost::static_pointer_cast<subnode_leaf_block>(block));
  return write_subnode_nonleaf_block(boost::static_pointer_cast<subnode_nonleaf_block>(block));
}

template <class T>
void block_store<T>::undo_saving_on_failure(const boost::shared_ptr<block>& b) {
  if (!db_.changes_.save_open()) return;
  // The undo puts back the block as it is now.
  b->mark_shared();
  db_.restore_on_failed_save(b);
}

template <class T>
void block_store<T>::unplace(const placing_undo& placing) {
  // The queue entry goes only if it is still this very object; a different block queued under the
  // same id stays.
  take_queued(placing.bid, placing.placed, placing.subnode);
  // The space was taken since the last commit, so nothing on disk uses it.
  db_.get_allocation_map()->free(placing.offset, placing.disk_size);
}

// Called twice in a block's life. The first call finds address 0, takes space, queues the block
// and returns 0; the call at the commit finds an address and writes the image there. The caller's
// `queue` must be the one for the block's kind.
template <class T>
template <class Queue, class Block>
size_t block_store<T>::write_block(Queue& queue, const boost::shared_ptr<Block>& block,
                                   const block_image_source& source) {
  const size_t stored_size = source.stored_size;
  if (stored_size > block_format::max_data_block_payload) throw std::logic_error("block image larger than its block");
  if (block->get_address() == 0) {
    const uint64_t location = db_.allocate_block_location(disk::block_disk_size<T>(stored_size));
    // The size check above keeps the cast to 16 bits from cutting anything off.
    block->set_location(location, static_cast<uint16_t>(stored_size));
    // The queue holds the block from now on: its content stays as placed.
    block->mark_shared();
    queue[block->get_id()] = block;
    // A failed save takes it out of the queue again and gives its space back (unplace).
    constexpr bool subnode = std::is_same_v<Queue, decltype(pending_subnode_blocks)>;
    db_.changes_.unplace_on_failed_save(
        {block->get_id(), location, disk::block_disk_size<T>(stored_size), block.get(), subnode});
    return 0;
  }
  // A block that was placed and then dropped from the block B-tree before the commit needs no
  // bytes in the file.
  if (!db_.block_exists(block->get_id())) return 0;
  // A placed block is held by its queue and so never changes; an image of another size would not
  // fit the space taken for it.
  if (stored_size != block->get_stored_size()) throw std::logic_error("block changed after it was placed");
  return db_.write_file(build_block_image(*block, source), block->get_address());
}

template <class T>
std::vector<uint8_t> block_store<T>::build_block_image(const block& b, const block_image_source& source) {
  const size_t stored_size = source.stored_size;
  const uint64_t disk_size = disk::block_disk_size<T>(stored_size);
  // The zeros matter: a subnode image counts padding in its size that its fill function does not
  // write.
  std::vector<uint8_t> image(disk_size, 0);
  source.fill(image.data());
  finish_block_image(image.data(), disk_size, stored_size, b.get_id(), b.get_address());
  return image;
}

template <class T>
void block_store<T>::finish_block_image(uint8_t* image, uint64_t disk_size, size_t stored_size, block_id bid,
                                        uint64_t offset) {
  uint8_t* trailer = image + disk_size - block_format::block_trailer_size;
  // Clears the gap between data and trailer, because make_placed_image may hand in memory with old
  // content. With a 16-byte trailer, 100 bytes of data in 128 on disk leave 12 bytes to clear.
  std::memset(image + stored_size, 0, static_cast<size_t>(trailer - (image + stored_size)));
  disk::store(trailer, block_format::trailer_cb, stored_size);
  disk::store(trailer, block_format::trailer_wSig, compute_page_signature(bid, offset));
  // The data must be final and encoded by now, as read_block_data computes the CRC over the stored
  // bytes.
  disk::store(trailer, block_format::trailer_dwCRC, compute_crc(image, stored_size));
  disk::store(trailer, block_format::trailer_bid, bid);
}

// The source refers to the block instead of copying it, so the block must outlive it and stay
// unchanged until the image is filled. The same holds for the other three overloads.
template <class T>
typename block_store<T>::block_image_source block_store<T>::image_source(const external_block& block) {
  const auto size = static_cast<size_t>(block.get_total_size());
  const auto method = db_.header_.get_crypt_method();
  return {size, [&block, size, method](uint8_t* data) {
            // An empty block may have no data pointer, and memcpy must not be given a null one
            // even for 0 bytes. Encoding works on the copy, so the block in memory stays decoded.
            if (size != 0) std::memcpy(data, block.data(), size);
            encode_block_data(data, size, method, block.get_id());
          }};
}

template <class T>
typename block_store<T>::block_image_source block_store<T>::image_source(const extended_block& block) {
  const size_t count = block.get_child_count();
  const size_t size = disk::extended_header_size + count * block_format::bid_size;
  return {size, [&block, count](uint8_t* data) {
            disk::store(data, disk::internal_btype, disk::btype_extended);
            disk::store(data, disk::internal_cLevel, block.get_level());
            disk::store(data, disk::internal_cEnt, count);
            disk::store(data, disk::extended_lcbTotal, block.get_total_size());
            for (size_t i = 0; i < count; ++i) {
              const disk::field id{disk::extended_header_size + i * block_format::bid_size, block_format::bid_size};
              // A child not in memory is unchanged: its recorded id stands, and it is not read.
              const boost::shared_ptr<data_block> child = block.get_loaded_child(i);
              // A loaded child may have taken a new id since this block was read, so its current
              // id is written. Children therefore need their final ids before the parent's image
              // is made.
              disk::store(data, id, child ? child->get_id() : block.get_child_ids()[i]);
            }
          }};
}

template <class T>
typename block_store<T>::block_image_source block_store<T>::image_source(const subnode_leaf_block& block) {
  using E = typename block_format::sl_entry;
  const size_t count = block.count();
  // The padding belongs to the stored size and so to the CRC. A reader does not take it for an
  // entry, because cEnt limits what is decoded.
  const size_t size = block_format::subnode_entries_offset + count * E::size + block_format::subnode_image_padding;
  return {size, [&block, count](uint8_t* data) {
            store_subnode_header(data, 0, count);
            for (size_t i = 0; i < count; ++i) {
              uint8_t* at = data + block_format::subnode_entries_offset + i * E::size;
              const SLENTRY_INFO& value = block.value_at(i);
              disk::store(at, E::nid, value.nid);
              disk::store(at, E::bidData, value.data_bid);
              disk::store(at, E::bidSub, value.subnode_bid);
            }
          }};
}

template <class T>
typename block_store<T>::block_image_source block_store<T>::image_source(const subnode_nonleaf_block& block) {
  using E = typename block_format::si_entry;
  const size_t count = block.count();
  const size_t size = block_format::subnode_entries_offset + count * E::size + block_format::subnode_image_padding;
  return {size, [&block, count](uint8_t* data) {
            // The level is the block's own, unlike the fixed 0 of a leaf: subnode_image_is_leaf
            // tells the two kinds apart by it when the block is read back.
            store_subnode_header(data, block.get_level(), count);
            for (size_t i = 0; i < count; ++i) {
              uint8_t* at = data + block_format::subnode_entries_offset + i * E::size;
              disk::store(at, E::nid, block.key_at(i));
              disk::store(at, E::bid, block.get_child_id(i));
            }
          }};
}

// This and the next three writers pair a block type with its queue. The image_source overload is
// chosen by the static type, which is why write_data_block and write_subnode_block cast first.
template <class T>
size_t block_store<T>::write_external_block(const boost::shared_ptr<external_block>& block) {
  return write_block(pending_data_blocks, block, image_source(*block));
}

template <class T>
size_t block_store<T>::write_extended_block(const boost::shared_ptr<extended_block>& block) {
  return write_block(pending_data_blocks, block, image_source(*block));
}

template <class T>
size_t block_store<T>::write_subnode_leaf_block(const boost::shared_ptr<subnode_leaf_block>& block) {
  return write_block(pending_subnode_blocks, block, image_source(*block));
}

template <class T>
size_t block_store<T>::write_subnode_nonleaf_block(const boost::shared_ptr<subnode_nonleaf_block>& block) {
  return write_block(pending_subnode_blocks, block, image_source(*block));
}

template <class T>
std::vector<uint8_t> block_store<T>::placed_block_image(const block& b) {
  try {
    block_image_source source;
    // Subnode blocks are sorted out first, since is_internal alone would not tell them from
    // extended blocks.
    if (!b.is_subnode_block()) {
      const auto& data = static_cast<const data_block&>(b);
      source = data.is_internal() ? image_source(static_cast<const extended_block&>(data))
                                  : image_source(static_cast<const external_block&>(data));
    } else {
      const auto& subnodes = static_cast<const subnode_block&>(b);
      source = subnodes.get_level() == 0 ? image_source(static_cast<const subnode_leaf_block&>(subnodes))
                                         : image_source(static_cast<const subnode_nonleaf_block&>(subnodes));
    }
    // Anything the writers would refuse or do otherwise is left to them.
    if (b.get_address() == 0 || source.stored_size > block_format::max_data_block_payload ||
        source.stored_size != b.get_stored_size())
      return {};
    return build_block_image(b, source);
  } catch (...) {
    // The top of a commit's helper thread (run_ordered's produce must not throw): the committing
    // thread then has the block's writer make the image, which meets the failure again and
    // passes it on with its kind.
    return {};
  }
}

// Gathers what is needed to make the block's image later. An internal block's image is built here;
// for an external block just a pointer to its data is kept, and make_placed_image does the
// copying, encoding and CRC. The block must therefore stay alive and unchanged until then.
template <class T>
typename block_store<T>::placed_write block_store<T>::placed_block_write(const block& b) {
  placed_write w;
  w.bid = b.get_id();
  w.offset = b.get_address();
  if (b.is_internal()) {
    w.image = placed_block_image(b);
    // An image that could not be made is empty and gives a size of 0.
    w.disk_size = w.image.size();
    return w;
  }
  // Every block that is not internal is an external one. As placed_block_image would have it:
  const auto* external = static_cast<const external_block*>(&b);
  const auto size = static_cast<size_t>(external->get_total_size());
  // Returns with id and offset alone, so no data pointer or size is passed on for a block its
  // writer has to deal with.
  if (w.offset == 0 || size > block_format::max_data_block_payload || size != b.get_stored_size()) return w;
  w.stored_size = size;
  w.disk_size = disk::block_disk_size<T>(size);
  w.data = external->data();
  w.crypt_method = db_.header_.get_crypt_method();
  return w;
}

// Fills `out`, which must have room for w.disk_size bytes but need not be cleared. A ready image
// already has its trailer and is copied as it is.
template <class T>
void block_store<T>::make_placed_image(const placed_write& w, uint8_t* out) {
  if (!w.image.empty()) {
    std::memcpy(out, w.image.data(), w.image.size());
    return;
  }
  if (w.stored_size != 0) std::memcpy(out, w.data, w.stored_size);
  // Encoding comes before finish_block_image, whose CRC has to cover the encoded bytes.
  encode_block_data(out, w.stored_size, w.crypt_method, w.bid);
  finish_block_image(out, w.disk_size, w.stored_size, w.bid, w.offset);
}

template <class T>
void block_store<T>::queue_data_block(const std::map<block_id, boost::shared_ptr<data_block>>& blocks) {
  for (const auto& queued : blocks) queued.second->mark_shared();
  // insert leaves an entry already queued under the same id in place, where the assignment in
  // write_block would replace it.
  pending_data_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
void block_store<T>::queue_subnode_block(const std::map<block_id, boost::shared_ptr<subnode_block>>& blocks) {
  for (const auto& queued : blocks) queued.second->mark_shared();
  pending_subnode_blocks.insert(blocks.begin(), blocks.end());
}

template <class T>
std::vector<typename block_store<T>::pending_block> block_store<T>::pending_in_file_order() const {
  // Both queues are ordered by id, which says nothing about the place in the file, so the merged
  // list is sorted by address. It shares ownership, so a block stays alive while listed even if
  // its queue lets go of it.
  std::vector<pending_block> blocks;
  blocks.reserve(pending_data_blocks.size() + pending_subnode_blocks.size());
  for (const auto& queued : pending_data_blocks) blocks.push_back({queued.second, false});
  for (const auto& queued : pending_subnode_blocks) blocks.push_back({queued.second, true});
  std::sort(blocks.begin(), blocks.end(),
            [](const pending_block& a, const pending_block& b) { return a.b->get_address() < b.b->get_address(); });
  return blocks;
}

template <class T>
void block_store<T>::forget(block_id bid) {
  // The id alone does not say which queue holds the block, so both are tried; erasing an absent id
  // does nothing.
  pending_data_blocks.erase(bid);
  pending_subnode_blocks.erase(bid);
}

template <class T>
bool block_store<T>::forget_written(block_id bid, const pending_block& queued) {
  // Reports false and leaves the queue alone when the id is no longer queued or now belongs to
  // another object than the one written.
  return take_queued(bid, queued.b.get(), queued.subnode);
}

template <class T>
bool block_store<T>::take_queued(block_id bid, const block* queued, bool subnode) {
  // A generic lambda, because the two queues are maps of different types. Comparing the pointer
  // and not just the id keeps a newer block under the same id from being dropped.
  const auto take = [&](auto& queue) {
    const auto at = queue.find(bid);
    if (at == queue.end() || at->second.get() != queued) return false;
    queue.erase(at);
    return true;
  };
  return subnode ? take(pending_subnode_blocks) : take(pending_data_blocks);
}

template <class T>
std::vector<boost::shared_ptr<block>> block_store<T>::take_pending() {
  // The returned list takes over the ownership the queues had, so clearing them destroys no block.
  // Data blocks come first, then subnode blocks, by id within each kind.
  std::vector<boost::shared_ptr<block>> taken;
  taken.reserve(pending_data_blocks.size() + pending_subnode_blocks.size());
  for (const auto& queued : pending_data_blocks) taken.push_back(queued.second);
  for (const auto& queued : pending_subnode_blocks) taken.push_back(queued.second);
  pending_data_blocks.clear();
  pending_subnode_blocks.clear();
  return taken;
}

template <class T>
void block_store<T>::hand_to(db_context& parent) {
  // The parent receives the blocks before the queues here are cleared, so they are held
  // throughout. They remain the same objects, and pending_data_block finds them one level up
  // afterwards.
  parent.queue_data_block(pending_data_blocks);
  parent.queue_subnode_block(pending_subnode_blocks);
  pending_data_blocks.clear();
  pending_subnode_blocks.clear();
}

template <class T>
size_t block_store<T>::pending_data_block_count() {
  return pending_data_blocks.size();
}

template <class T>
size_t block_store<T>::pending_subnode_block_count() {
  return pending_subnode_blocks.size();
}

// The member templates are defined in this source file, so a variant used elsewhere has to be
// instantiated here or it will not link.
template class block_store<unsigned int>;
template class block_store<unsigned long long>;
template class block_store<ost2013_type>;

}  // namespace pstcore
