// Blocks: the variable-size units in which a node keeps its data and its subnode tree. `block`
// is the in-memory base of every block object; `data_block` is a block that holds all or part
// of a node's data stream; `external_block` holds the data bytes themselves. Extended blocks are
// in extended_block.h, subnode blocks in subnode_block.h.
//
// Blocks are copy-on-write: the first change of a block object gives it a new block id and
// keeps the id it replaces as its prior id. Whether a change may be made in place follows
// explicit ownership, as for pages (bt_page.h): a block that someone else also holds (a pending
// queue, a copy of its parent block, another node object, a save that may put it back) is marked
// shared by whoever starts holding it, and the content of a shared block never changes again: the
// change is made on a copy, which the changing operation hands back through its replacement
// argument. Temporary shared pointers to a block make no difference.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ndb/ndb_types.h"

namespace pstcore {

class block_source;

// Buffers of a data block's size, kept for use again by the thread that gave them back: while
// messages are written, blocks and heap pages of 1 to 8 KB come and go by the thousand (the
// blocks written ahead of a commit are let go a hundred or so at a time, the next messages make
// as many again), and the allocator's path for buffers of that size can be a slow one, which also
// hands their pages back to the system and faults them in again. A buffer of 1 to 4 KB is made
// with room for 4 KB, a larger one with room for 8 KB, so that any one kept serves any request of
// its kind; a thread keeps up to 32 of each kind (384 KB: what a thread keeps stays in memory
// for good, beside what the export holds), and never more than it has handed out itself and not
// had back: a buffer that came from another thread beyond those is freed.
// An empty buffer with room for at least `capacity` bytes.
std::vector<uint8_t> take_block_buffer(size_t capacity);
// A buffer of `size` bytes for a caller that writes every one of them: what they hold before is
// unspecified (a kept buffer's earlier bytes; those past them zero).
std::vector<uint8_t> take_block_buffer_to_fill(size_t size);
// Keeps `buffer` for a later take_block_buffer when it is large enough to be worth it and the
// thread keeps few enough; frees it otherwise. Allocates nothing and never throws: destructors
// give their buffers back, also while an exception unwinds them.
void give_back_block_buffer(std::vector<uint8_t>&& buffer) noexcept;
// How many buffers this thread keeps.
size_t kept_block_buffers();
class external_block;

class block : private boost::noncopyable {
 public:
  virtual ~block() = default;

  // True for extended and subnode blocks, whose ids carry the internal flag.
  virtual bool is_internal() const = 0;
  // True for the blocks of a subnode tree, false for those of a data tree. The kinds are closed:
  // a data block is an extended block when internal, else an external one; a subnode block is a
  // leaf at level 0, else a nonleaf block. Those tests let the hot paths cast statically.
  virtual bool is_subnode_block() const { return false; }

  bool is_modified() const { return modified_; }
  block_id get_id() const { return bid_; }
  // The id under which the block's previous version is known to the block B-tree; equal to the
  // id for a block that did not change since it was read or last saved.
  block_id get_prior_id() const { return prior_bid_; }
  // Where the block lies in the file; 0 while it has no place.
  uint64_t get_address() const { return offset_; }
  // The data bytes of the block's on-disk image; 0 while it has no place.
  uint16_t get_stored_size() const { return stored_size_; }

  // The database the block belongs to, as blocks see it (block_source.h). Throws
  // boost::bad_weak_ptr once it is gone.
  boost::shared_ptr<block_source> get_db() const { return boost::shared_ptr<block_source>(db_); }

  // The first change of a block object: sets the modified flag, drops the file place, keeps a
  // nonzero id as the prior id and takes a new id from the database. Does nothing when the block
  // is already modified. A failed id allocation leaves the block as it was.
  void mark_modified();

  // A changed block that has no place yet and whose id is not the last one taken takes a new id,
  // so that its id is as recent as its save: the block enters the block B-tree in the order of the
  // ids taken around it, not long after (a block of a folder's table changes with every message
  // and is saved with the folder). Does nothing for a block without changes, without an id, or
  // placed. A failed id allocation leaves the block as it was.
  void renew_id();

  // Called by a block writer once it has taken space for the block: its file place and the size
  // of its image.
  void set_location(uint64_t offset, uint16_t stored_size);
  // The block as it now is becomes the version the block B-tree knows: prior id := id, and the
  // modified flag is cleared. Block writers and the node save call it.
  void mark_saved();

  // What placing and saving change in a block, so that a save that fails can put it back.
  struct save_state {
    uint64_t offset;
    uint16_t stored_size;
    block_id prior_bid;
    bool modified;
  };
  save_state get_save_state() const;
  void restore_save_state(const save_state& state);

  // Marks the block as held by another owner besides the one who changes it: a changing
  // operation then works on a copy. The mark stays.
  void mark_shared() { shared_ = true; }
  bool is_shared() const { return shared_; }

 protected:
  // A block as read from the file: id and prior id from `info`, its place and stored size, not
  // modified.
  block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info);
  // A block without an id or a place, whose previous version is known as `prior_id` (0: none).
  block(const boost::shared_ptr<block_source>& db, block_id prior_id);

 private:
  bool modified_ = false;
  bool shared_ = false;
  uint16_t stored_size_ = 0;
  block_id bid_ = 0;
  block_id prior_bid_ = 0;
  uint64_t offset_ = 0;
  boost::weak_ptr<block_source> db_;
};

class data_block : public block {
 public:
  // Copies up to `size` bytes from `offset` into `buffer` and returns how many; fewer when the
  // data ends first, 0 for an offset at or past the end.
  virtual size_t read(void* buffer, size_t size, uint64_t offset) = 0;
  // As read, but the bytes are appended to `out`: each is copied once, into room that is not
  // cleared first.
  virtual size_t append_to(std::vector<uint8_t>& out, size_t size, uint64_t offset) = 0;
  // Copies up to `size` bytes from `buffer` into the data at `offset` and returns how many; the
  // data never grows through write. `replacement` (the caller's pointer to this block) receives
  // the block that now holds the data: this block or its copy.
  virtual size_t write(const void* buffer, size_t size, uint64_t offset,
                       boost::shared_ptr<data_block>& replacement) = 0;
  // Makes the data `size` bytes long, new bytes zero, and returns the size; `replacement`
  // receives the block that now holds the data, which may be a tree of another height. With
  // `collapse`, an extended block whose data fits its first child gives way to that child.
  // Throws can_not_resize, changing nothing, when the size is more than a data tree can hold.
  virtual uint64_t resize(uint64_t size, boost::shared_ptr<data_block>& replacement, bool collapse) = 0;
  // The number of external blocks that make up the data.
  virtual uint64_t get_page_count() = 0;
  // The index-th external block of the data.
  virtual boost::shared_ptr<external_block> get_page(uint64_t index) = 0;
  // The same block for reading: one not in memory is read without being kept (but the last one
  // read, as read() keeps it), so that reading a large value through does not keep it whole.
  virtual boost::shared_ptr<external_block> read_page(uint64_t index) = 0;
  // The largest size the block can reach without a tree level more.
  virtual uint64_t get_max_size() const = 0;
  // The number of data bytes.
  virtual uint64_t get_total_size() const = 0;

 protected:
  using block::block;
};

class external_block : public data_block, public boost::enable_shared_from_this<external_block> {
 public:
  // A block read from the file. `image` holds at least info.inflated_size data bytes (decoded);
  // anything after them is kept as read and never counts.
  // REQUIRES: info.inflated_size <= max_size and <= image.size().
  external_block(const boost::shared_ptr<block_source>& db, const BBTLEAFENTRY_INFO& info, uint64_t max_size,
                 std::vector<uint8_t> image);
  // A new block of `size` zero bytes; it takes its id at once. REQUIRES: size <= max_size.
  external_block(const boost::shared_ptr<block_source>& db, uint64_t size, uint64_t max_size);
  // A new block holding a copy of the `size` bytes at `bytes`; it takes its id at once.
  // REQUIRES: size <= max_size.
  external_block(const boost::shared_ptr<block_source>& db, const uint8_t* bytes, size_t size, uint64_t max_size);

  bool is_internal() const override { return false; }

  size_t read(void* buffer, size_t size, uint64_t offset) override;
  size_t append_to(std::vector<uint8_t>& out, size_t size, uint64_t offset) override;
  size_t write(const void* buffer, size_t size, uint64_t offset, boost::shared_ptr<data_block>& replacement) override;
  uint64_t resize(uint64_t size, boost::shared_ptr<data_block>& replacement, bool collapse) override;
  uint64_t get_page_count() override { return 1; }
  // This block for index 0; std::out_of_range "index > 0" otherwise.
  boost::shared_ptr<external_block> get_page(uint64_t index) override;
  boost::shared_ptr<external_block> read_page(uint64_t index) override { return get_page(index); }
  uint64_t get_max_size() const override { return max_size_; }
  uint64_t get_total_size() const override { return total_size_; }

  // The data bytes, total size of them.
  const uint8_t* data() const { return data_.data(); }

 private:
  struct copy_tag {};

 public:
  // A copy for copy-on-write: the data and the prior id of `source`, no id and no place.
  external_block(copy_tag, const external_block& source);
  ~external_block() override;

 private:
  uint64_t total_size_;
  uint64_t max_size_;
  std::vector<uint8_t> data_;
};

}  // namespace pstcore
