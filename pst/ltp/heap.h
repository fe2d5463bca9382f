// The heap-on-node: allocation, re-allocation, freeing, reading and writing of small items kept
// in the data of one node (heap_format.h gives the layout), and a seekable stream over a value
// that lives in one heap item or in a whole subnode.
//
// A heap keeps an image of the pages it has touched: each page is read from the node on first
// use, its map is decoded and checked on first use, and every operation changes the image in
// place (an allocation appends the item; only a resize shifts the items after it). The page map
// is changed in its decoded form and written into the page's bytes when they are flushed. The
// changed bytes reach the node through flush(): a heap over a node its
// caller holds (make_heap with the node alone) flushes after every change, so that the node is
// always current; a table's heap (make_heap with the table's client signature) and a property
// heap over its own copy of a node (make_property_heap) flush when their owner saves the node or
// hands it out, so that the dozen cells a message writes into its folder's contents row reach
// the node's blocks once, not once each. Saving the node is the owner's business.
// A heap is used by one thread at a time.
#pragma once

#include <array>
#include <boost/enable_shared_from_this.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <vector>

#include "pst/ltp/heap_format.h"
#include "pst/ndb/node.h"

namespace pstcore {

class heap_impl : public boost::enable_shared_from_this<heap_impl> {
 public:
  ~heap_impl();
  heap_impl(const heap_impl&) = delete;
  heap_impl& operator=(const heap_impl&) = delete;

  // A new item of `size` zero bytes, placed on the first page with room for it (a freed item
  // number of that page is taken again before a new one is added), or on a page appended to the
  // node. A size of 0 gives HID 0, which names the empty item. Throws std::invalid_argument
  // "size exceeding max heap allocation size" above disk::heap_max_item_size.
  heap_id allocate(size_t size);
  // Resizes the item and returns its HID afterwards: the same HID when it stays in place, a new
  // one (or its own, freed and taken again) when the page's fill level leaves no room to grow, 0
  // when size is 0 (the item is freed). The item keeps its bytes up to the smaller size and
  // reads as zeros beyond them. Throws as allocate and size do.
  heap_id re_allocate(heap_id hid, size_t size);
  // allocate(bytes.size()) and write(bytes, hid, 0) in one step: the item's bytes are copied in
  // once, not zeroed first. Throws as allocate does.
  heap_id allocate_item(const std::vector<uint8_t>& bytes);
  // re_allocate(hid, bytes.size()) and write(bytes, result, 0) in one step. Throws as re_allocate
  // does.
  heap_id re_allocate_item(heap_id hid, const std::vector<uint8_t>& bytes);
  // Releases the item: its item number stays with size 0 until an allocation takes it again.
  // An item of size 0, and HID 0, are left alone.
  void free(heap_id hid);

  // The item's size in bytes; 0 for HID 0. Throws database_corrupt "page index out of range" for
  // a page the node does not have, "page_map_offset > node size", "buffer.size() <
  // offsetof(disk::heap_page_map, allocs)" or "index > num_allocs" when the page or its map
  // cannot hold the item, and "heap page map runs past its page" or "heap page map out of order"
  // when the map does not fit its page or its items do not lie in order between the page header
  // and the map. Every operation on an item checks its page so.
  size_t size(heap_id hid);
  // Fills `buffer` from the item, starting `offset` bytes in, and returns the bytes read.
  // Throws std::length_error "buffer.size() > size()", "offset > size()" or "size + offset >
  // size()" when the item is shorter than that.
  size_t read(std::vector<uint8_t>& buffer, heap_id hid, size_t offset);
  // The whole item.
  std::vector<uint8_t> read_item(heap_id hid);
  // Writes the whole buffer into the item at `offset` and returns the bytes written; items never
  // grow by writing. Throws as read does.
  size_t write(const std::vector<uint8_t>& buffer, heap_id hid, size_t offset);

  // The HNHDR's client signature and hidUserRoot (the client's root item).
  uint8_t get_client_signature();
  // Throws sig_mismatch "invalid client_sig" unless the client signature is `client_signature`.
  void check_client_signature(uint8_t client_signature);
  heap_id get_root_id();
  void set_root_id(heap_id hid);

  // The node the heap works on: the one to save, to find subnodes in and to reach the database.
  // Flushes first, so the node holds every change made so far.
  const node& get_node() {
    flush();
    return node_;
  }
  // Writes the changed bytes of every page into the node, resizing it to the pages' extent.
  void flush();
  // Once more than kept_pages pages are in memory, lets go of the images of those with nothing
  // left to flush, but the first and the last: a page is read from the node again when used, so
  // that a table of a million rows does not keep its whole heap in memory. The owner calls it
  // once the node is saved, when the blocks let go of here are on their way to the file.
  void let_go_pages();
  // The pages whose images are in memory.
  size_t loaded_page_count() const { return loaded_.size(); }
  // The node's id and database, without flushing.
  node_id get_node_id() const { return node_->get_id(); }
  const boost::shared_ptr<db_context>& get_db() const { return node_->get_db(); }

  // The number of pages, and a page's size in bytes.
  uint64_t get_page_count();
  size_t get_page_size(uint64_t page);

 private:
  friend boost::shared_ptr<heap_impl> make_property_heap(const node& n, uint8_t client_signature);
  friend boost::shared_ptr<heap_impl> make_heap(const node& n);
  friend boost::shared_ptr<heap_impl> make_heap(const node& n, uint8_t client_signature);

  struct page_map;
  struct page;
  struct item_place;

  heap_impl(const node& n, bool write_through);

  // Checks bSig, and bClientSig unless `client_signature` is 0.
  void open(uint8_t client_signature);
  // Makes the heap an empty one: the 18 bytes of page 0.
  void create(uint8_t client_signature);

  size_t max_page_size();
  // Page `index`, its bytes read from the node on first use. Throws database_corrupt "page
  // index out of range" for a page the node does not have.
  page& load_page(uint64_t index);
  // load_page for a page not read yet (or out of range).
  page& read_page(uint64_t index);
  // The page's map, decoded and checked on first use; throws as size does.
  page_map& get_page_map(uint64_t index);
  // get_page_map for page `p` (number `index`) whose map is not decoded yet.
  page_map& decode_page_map(page& p, uint64_t index);
  // Marks bytes [begin, end) of the page as changed; flush writes them.
  void mark_dirty(uint64_t index, size_t begin, size_t end);
  // Writes the decoded map of a page whose map is stale into its bytes (ibHnpm and the map).
  void store_page_map(page& p);
  // Flushes when the heap writes through.
  void changed() {
    if (write_through_) flush();
  }
  // The HNHDR; throws database_corrupt "offset >= size()" for an empty node and "sizeof(T) +
  // offset >= size()" for one shorter than the header.
  const uint8_t* header();
  // A page for an item of `size` bytes: the first of pages 0 to 7 whose fill level takes the
  // item and its page-map entry, else the first such page of the last bitmap group that has one,
  // else a new page. A page whose level says it takes the item must also have the bytes and an
  // item number for it.
  uint64_t find_page(size_t size);
  // The first page of fill-level group `group` (first, its `slots` pages, their levels at
  // `levels`) whose level is `most` or lower and that has room for the item; npos when none.
  uint64_t find_in_group(uint64_t group, uint64_t first, uint64_t slots, const uint8_t* levels, uint8_t most,
                         size_t size);
  bool has_room(uint64_t index, size_t size);
  uint64_t append_page();
  // Resizes item `index` of page `page_index` from `old_size` to `new_size` bytes, or adds it
  // when `index` is one past the map's last item, or takes it again when `reuse_freed` (a freed
  // item, size 0). The items after it shift, the page map and the page's fill level are
  // rewritten, and the last page's block ends with its content. The item then holds `fill` (new_size
  // bytes) when given. Throws std::length_error "heap page content > page size", changing nothing,
  // when the page cannot hold the result.
  void resize_item(uint64_t page_index, size_t index, size_t old_size, size_t new_size, bool reuse_freed,
                   const uint8_t* fill = nullptr);
  // allocate, and re_allocate of an item of `size` bytes, whose item then holds `fill` when given.
  heap_id allocate(size_t size, const uint8_t* fill);
  heap_id re_allocate(heap_id hid, size_t size, const uint8_t* fill);
  // Where the fill level of a page is kept: the HNHDR of page 0 for pages 0 to 7, else the
  // bitmap page of its group. Throws database_corrupt when that page is too short to hold it.
  struct level_place {
    uint64_t holder;  // the page that keeps the level
    size_t levels;    // the offset of its levels
    uint64_t slot;    // the nibble
  };
  level_place find_fill_level(uint64_t page_index);
  void set_fill_level(const level_place& place, uint8_t level);
  // The level hints of the page's group after its level drops to `level`.
  void lower_level_hints(const level_place& place, uint8_t level);
  uint8_t compute_fill_level(size_t content_size);
  // The item's page, index and place; throws as size does.
  item_place locate(heap_id hid);

  // For each fill level 0 to 14, a slot of the group before which no page of the group has that
  // level or a lower one: find_page starts its search there. Lowering a page's level moves the
  // slots back to it; a search moves them up to the first page it finds.
  using level_hints = std::array<uint8_t, disk::heap_fill_level_count - 1>;
  level_hints& hints_of(uint64_t group);

  node node_;
  uint16_t format_version_;
  bool write_through_;
  size_t page_size_ = 0;  // the largest page, one data block; read on first use
  std::vector<page> pages_;
  // The pages let_go_pages keeps in memory at most.
  static constexpr size_t kept_pages = 32;
  std::vector<uint64_t> loaded_;          // the pages whose images are in memory, in the order read
  std::vector<uint64_t> dirty_pages_;     // pages with bytes not yet in the node
  bool resized_ = false;                  // the pages' extent differs from the node's size
  std::vector<level_hints> level_hints_;  // by fill-level group, grown on use
};

// A heap over a copy of `n` (property contexts pass disk::heap_client_property): changes
// replace the copy's blocks, so the heap's node is the one to save. Changes reach the copy when
// get_node() (or flush) is called. A node without data gets an empty heap; any other is checked
// as make_heap checks it.
boost::shared_ptr<heap_impl> make_property_heap(const node& n, uint8_t client_signature);
// A heap over `n` itself, writing every change into it at once. Throws sig_mismatch "invalid heap_sig" (location 0, the
// node's id, the byte found and the one expected) when the data is not a heap, and database_corrupt when it is shorter
// than the heap header.
boost::shared_ptr<heap_impl> make_heap(const node& n);
// A table's heap over `n` itself, also checking the client signature (sig_mismatch "invalid client_sig"). Its changes
// reach the node at flush(), which the table calls before the node is saved or handed out.
boost::shared_ptr<heap_impl> make_heap(const node& n, uint8_t client_signature);

// A seekable input device over a value in one heap item, in a whole subnode, or held by the
// device itself (a value that stands in its property entry or its table cell).
class hnid_stream_device {
 public:
  using char_type = char;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

  // Over item `hid` of `heap`; HID 0 is an empty value.
  hnid_stream_device(heap_id hid, const boost::shared_ptr<heap_impl>& heap);
  // Over the data of `subnode`.
  explicit hnid_stream_device(const node& subnode);
  // Over `value` itself.
  explicit hnid_stream_device(std::vector<uint8_t> value);

  // Makes the value end where the text it holds does: at its first NUL character, a `unit` (1 or
  // 2) bytes of zero at a multiple of `unit` from its start. Writers of PST files may store the
  // terminator of a text and even bytes after it. REQUIRES: nothing has been read yet.
  void end_at_nul(unsigned unit) { text_unit_ = unit; }

  // Up to n bytes from the position; -1 at the end.
  std::streamsize read(char* buffer, std::streamsize n);
  // As read, but the bytes are appended to `out`; those of a value in a subnode are copied once,
  // into room that is not cleared first.
  std::streamsize append_to(std::vector<uint8_t>& out, std::streamsize n);
  // From the start, the position or the end; the result is clamped to 0 and the value's size (the
  // text's, which a seek other than to the start may have to read to its end to know).
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way);

 private:
  uint64_t value_size();
  uint64_t& position() { return is_subnode_ ? node_position_ : hid_position_; }
  // read, ignoring a text's end.
  std::streamsize read_value(char* buffer, std::streamsize n);
  // Finds the text's end by reading to it; the position is kept.
  void find_text_end();

  uint64_t hid_position_ = 0;
  heap_id hid_ = 0;
  boost::shared_ptr<heap_impl> heap_;
  uint64_t node_position_ = 0;
  node node_;
  bool is_subnode_ = false;
  // The held value, read at hid_position_.
  boost::shared_ptr<const std::vector<uint8_t>> held_;
  // end_at_nul's unit, 0 for a value read whole; where the text ends, once found.
  unsigned text_unit_ = 0;
  std::optional<uint64_t> text_end_;
};

// A stream over a value. What the device cannot read (a damaged block, a read the file refuses)
// leaves the stream's reads as the library's error, as every other read of the library does; a
// stream left to its defaults would take it for the value's end.
class prop_stream : public boost::iostreams::stream<hnid_stream_device> {
 public:
  explicit prop_stream(const hnid_stream_device& device) : boost::iostreams::stream<hnid_stream_device>(device) {
    exceptions(std::ios::badbit);
  }
};

}  // namespace pstcore
