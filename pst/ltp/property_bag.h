// Property contexts: the properties of one PST object (the message store, a folder, a message,
// an attachment, the name-to-id map) kept in that object's node, as a heap-on-node of client
// signature disk::heap_client_property whose hidUserRoot names a B-tree-on-heap from property id
// to {type, value or HNID}. Values of up to 4 bytes stand in the entry; larger values stand in a
// heap item, or in a subnode of the node when a heap item cannot hold them.
//
// Writes change the bag in memory: the property tree's root leaf and the heap's pages reach the
// node when get_node() or get_heap() hands them out, which is what a save goes through.
//
// Errors of the lists, tables and property layer (heaps, B-trees on heaps, property contexts,
// tables): the node database's model (exceptions.h). Every check of bytes read from a node throws
// database_corrupt or one of its kinds (sig_mismatch for a wrong heap, client or BTH signature)
// with the text of the check; an absent property, heap item, row or column throws key_not_found
// of its id. A standard exception from here is the caller's misuse (a row past the end, a value of
// the wrong type, a buffer larger than the item it is read from), never an answer to damaged
// bytes. Nothing in this layer catches, but a table's destructor, which writes to the diagnostic
// channel what it could not put into its node.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/prop_types.h"
#include "pst/ndb/data_tree_writer.h"
#include "pst/ndb/node.h"

namespace pstcore {

// The read interface shared by property contexts and table rows. Every operation takes a tag
// and looks the property up by its id; the type half of the tag is ignored. An absent property
// throws key_not_found<unsigned short> carrying the id.
class const_property_object {
 public:
  virtual ~const_property_object() = default;

  // The converter for 8-bit strings attached to the database; empty when none is attached.
  virtual boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() const = 0;
  // One tag per property, in ascending id order, each (id << 16) | stored type.
  virtual std::vector<prop_tag> get_prop_list() const = 0;
  virtual uint16_t get_prop_type(prop_tag tag) const = 0;
  // False for an absent property, without throwing.
  virtual bool prop_exists(prop_tag tag) const = 0;
  // The value's size in bytes.
  virtual size_t size(prop_tag tag) const = 0;
  // A stream over the value, positioned at its start.
  virtual hnid_stream_device open_prop_stream(prop_tag tag) = 0;
  // A stream over a text's value (a body, an HTML text) that ends where the text does, at its
  // first NUL character: two zero bytes for PT_UNICODE, one zero byte for any other type.
  hnid_stream_device open_text_stream(prop_tag tag);
  // The low 1, 2 or 4 bytes of a value that stands in its entry.
  virtual uint8_t get_value_1(prop_tag tag) const = 0;
  virtual uint16_t get_value_2(prop_tag tag) const = 0;
  virtual uint32_t get_value_4(prop_tag tag) const = 0;
  // The first 8 bytes of the value, little-endian. Throws database_corrupt "value shorter than 8
  // bytes" for a shorter value.
  virtual uint64_t get_value_8(prop_tag tag) const = 0;
  // The whole value.
  virtual std::vector<uint8_t> get_value_variable(prop_tag tag) const = 0;

  // The value as text: PT_STRING8 in the database's 8-bit character set (windows-1252 when none
  // is attached), anything else as UTF-16LE. A leading U+0001 and the character after it (a
  // subject's prefix marker), when further characters follow, are not part of the text; the text
  // ends at its first U+0000.
  static std::wstring read_prop_wstring(const const_property_object& object, prop_tag tag);
  // The value as seconds since 1970, from a FILETIME, rounded toward zero. Throws
  // not_implemented "vt_date_to_time_t" for PT_APPTIME.
  static int64_t read_prop_time_t(const const_property_object& object, prop_tag tag);
};

class property_bag : public const_property_object {
 public:
  // Opens the property context of `n` in a heap over a copy of the node, creating an empty one
  // when the node has no data yet or its hidUserRoot is 0. Throws the heap's and the tree's
  // signature and size errors, creating nothing then.
  explicit property_bag(const node& n);
  // A bag over its own copy of `other`'s node and the tree its heap header names.
  property_bag(const property_bag& other);
  property_bag& operator=(const property_bag&) = delete;

  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() const override;
  std::vector<prop_tag> get_prop_list() const override;
  uint16_t get_prop_type(prop_tag tag) const override;
  bool prop_exists(prop_tag tag) const override;
  // A value that stands in its entry has its type's size; one in a subnode, the size its blocks
  // record (node_impl::recorded_size), its data not read.
  size_t size(prop_tag tag) const override;
  // Whether a subnode of the node holds the value (one too large for a heap item), rather than its
  // entry or the heap. Reads nothing beyond the entry.
  bool held_by_subnode(prop_tag tag) const;
  // A value that stands in its entry is streamed from its type's bytes of the entry.
  hnid_stream_device open_prop_stream(prop_tag tag) override;
  uint8_t get_value_1(prop_tag tag) const override;
  uint16_t get_value_2(prop_tag tag) const override;
  uint32_t get_value_4(prop_tag tag) const override;
  uint64_t get_value_8(prop_tag tag) const override;
  // A value that stands in its entry gives its type's bytes of the entry.
  std::vector<uint8_t> get_value_variable(prop_tag tag) const override;

  // Writes a value of a type that does not stand in its entry: up to 3579 bytes into a heap item
  // (the old item re-allocated), more into a new subnode of node type 0x1F; a value already in a
  // subnode stays there at its new size, keeping its stored type. A heap item that the new value
  // no longer uses is freed. Nothing is saved except a subnode rewritten in place, whose save
  // also saves the bag's node; otherwise the caller saves get_node().
  void write_prop(prop_tag tag, const std::vector<uint8_t>& bytes);
  // Writes a value whose bytes `bytes` holds (data_tree_writer.h), which starts again empty: a
  // value that a heap item holds goes there as write_prop puts it; a larger one becomes the data
  // of a new subnode (node type 0x1F), or of the subnode that holds the value already, without
  // being copied. Saved as write_prop.
  void write_prop(prop_tag tag, data_tree_writer& bytes);
  // Writes a value of no bytes held by an empty subnode (node type 0x1F) rather than by HNID 0,
  // which some readers take for a missing value (readpst drops an attachment whose data has it).
  // Otherwise as write_prop.
  void write_empty_prop_in_subnode(prop_tag tag);
  // Enters a value that stands in its entry (a type of 1, 2 or 4 bytes, in the low bytes of
  // `value`), replacing any entry of the id; a heap item the old value held is freed.
  void write_inline_prop(prop_tag tag, uint32_t value);
  // Takes the property out, freeing the heap item that held its value; a value held by a subnode
  // takes its subnode along, which saves the node (node_impl::delete_subnode). Nothing happens
  // when the bag has no such property.
  void remove_prop(prop_tag tag);

  // The node holding the bag's changes, all of them written into it first: the one to save.
  const node& get_node() const;
  // The heap, holding the whole property tree.
  const boost::shared_ptr<heap_impl>& get_heap() const;
  // The node's id and database, without writing anything.
  node_id get_id() const { return heap()->get_node_id(); }
  const boost::shared_ptr<db_context>& get_db() const { return heap()->get_db(); }

 private:
  explicit property_bag(const boost::shared_ptr<heap_impl>& heap);

  // The heap as the bag's own reads and writes use it, the tree's pending entries aside.
  const boost::shared_ptr<heap_impl>& heap() const { return root_->get_heap(); }

  const disk::prop_entry& lookup(prop_tag tag) const;
  // write_prop, with the value in a subnode also when it would fit the heap. `fill` gives a
  // subnode its data when the value goes to one.
  void write_value(prop_tag tag, const std::vector<uint8_t>& bytes, bool in_subnode);
  void write_value(prop_tag tag, const std::vector<uint8_t>& bytes, bool in_subnode,
                   const std::function<void(node_impl&)>& fill);
  // Appends the tags under `from`, in key order, to `tags`.
  static void collect_prop_ids(std::vector<prop_tag>& tags, const boost::shared_ptr<prop_bth>& from);

  boost::shared_ptr<prop_bth> root_;
};

}  // namespace pstcore
