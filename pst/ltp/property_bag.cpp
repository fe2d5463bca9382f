/*
 * Keeps the properties of a node in a property heap. A tree keyed by property id leads to an entry
 * with the type and a 32-bit field, which is the value itself or the HNID of the heap item or
 * subnode holding it. Reads branch on these three places; writes choose the place by type and
 * size, reuse what the old value had, and insert the entry deferred. Deferred entries stay pending
 * in root_ until store_pending, so get_node and get_heap call it before they hand out the node or
 * heap.
 */
#include "pst/ltp/property_bag.h"

#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "pst/ltp/string8.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

namespace {

// Values of more bytes than this go to a subnode.
constexpr size_t max_heap_value_size = disk::heap_max_item_size - 1;
// The node type of the subnodes that hold large values.
constexpr unsigned int value_subnode_type = 0x1F;

// Text values: a subject may begin with a two-character marker, U+0001 followed by the length of
// its prefix ("RE: " and the like), which is not part of the text; writers may store the
// terminating U+0000 and even bytes after it, where the text has ended.
void trim_text_value(std::vector<uint8_t>& bytes, size_t unit) {
  // With unit 1, the bytes 01 05 before "RE: Hi" are dropped and "RE: Hi" stays, prefix included.
  // A value of just two characters is kept whole, as no text would follow the marker.
  const bool marker = bytes.size() > 2 * unit && bytes[0] == 0x01 && (unit == 1 || bytes[1] == 0x00);
  if (marker) bytes.erase(bytes.begin(), bytes.begin() + 2 * unit);
  // Steps by whole characters, so the zero halves of UTF-16 units do not end the text: 41 00 00 00
  // 42 00 is cut to 41 00.
  for (size_t at = 0; at + unit <= bytes.size(); at += unit) {
    if (bytes[at] == 0 && (unit == 1 || bytes[at + 1] == 0)) {
      bytes.resize(at);
      return;
    }
  }
}

}  // namespace

// ---- Opening ----

property_bag::property_bag(const node& n) : property_bag(make_property_heap(n, disk::heap_client_property)) {}

// Goes through get_node so that entries still pending in the other bag are stored before its node
// is read.
property_bag::property_bag(const property_bag& other)
    : property_bag(make_property_heap(other.get_node(), disk::heap_client_property)) {}

property_bag::property_bag(const boost::shared_ptr<heap_impl>& heap) {
  // A root id of 0 marks a heap without a tree: an empty one is made and named as root, so that
  // the next opening finds it.
  heap_id header = heap->get_root_id();
  if (header == 0) {
    header = create_bth<unsigned short, disk::prop_entry>(heap);
    heap->set_root_id(header);
  }
  root_ = open_prop_bth(heap, header);
}

// Const to the caller, yet it may write to the heap: without store_pending the node would lack the
// latest entries.
const node& property_bag::get_node() const {
  root_->store_pending();
  return heap()->get_node();
}

const boost::shared_ptr<heap_impl>& property_bag::get_heap() const {
  root_->store_pending();
  return heap();
}

// ---- Reading ----

boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> property_bag::get_string_converter() const {
  return heap()->get_db()->get_string_converter();
}

// Searches by property id alone; the type in the tag plays no part, so callers take the type from
// the entry.
const disk::prop_entry& property_bag::lookup(prop_tag tag) const { return root_->lookup(get_tag_id(tag)); }

void property_bag::collect_prop_ids(std::vector<prop_tag>& tags, const boost::shared_ptr<prop_bth>& from) {
  if (from->count() == 0) return;
  const auto end = make_btree_iterator(from, true);
  for (auto it = make_btree_iterator(from, false); !(it == end); ++it)
    tags.push_back(make_prop_tag(it.key(), it.value().type));
}

std::vector<prop_tag> property_bag::get_prop_list() const {
  std::vector<prop_tag> tags;
  collect_prop_ids(tags, root_);
  return tags;
}

uint16_t property_bag::get_prop_type(prop_tag tag) const { return lookup(tag).type; }

bool property_bag::prop_exists(prop_tag tag) const { return root_->find(get_tag_id(tag)) != nullptr; }

size_t property_bag::size(prop_tag tag) const {
  const disk::prop_entry& entry = lookup(tag);
  if (is_inline_prop_type(entry.type)) return get_fixed_value_size(entry.type);
  // A subnode's data is read when the value is: its size comes from the records of its blocks.
  if (is_subnode_id(entry.id)) return static_cast<size_t>(get_node()->lookup_subnode(entry.id)->recorded_size());
  return heap()->size(entry.id);
}

// The type is tested first because an inline entry holds a value where others hold an HNID: a
// 32-bit value of 0x3F would pass for a subnode id.
bool property_bag::held_by_subnode(prop_tag tag) const {
  const disk::prop_entry& entry = lookup(tag);
  return !is_inline_prop_type(entry.type) && is_subnode_id(entry.id);
}

hnid_stream_device property_bag::open_prop_stream(prop_tag tag) {
  const disk::prop_entry& entry = lookup(tag);
  if (is_inline_prop_type(entry.type)) return hnid_stream_device(get_value_variable(tag));
  if (is_subnode_id(entry.id)) return hnid_stream_device(get_node()->lookup_subnode(entry.id));
  return hnid_stream_device(entry.id, heap());
}

// These three return the low bytes of the entry's field without a look at the type: 0x00010203
// gives 0x03 and 0x0203. For a type that is not inline the field is an HNID, so the caller must
// know the type.
uint8_t property_bag::get_value_1(prop_tag tag) const { return static_cast<uint8_t>(lookup(tag).id); }
uint16_t property_bag::get_value_2(prop_tag tag) const { return static_cast<uint16_t>(lookup(tag).id); }
uint32_t property_bag::get_value_4(prop_tag tag) const { return lookup(tag).id; }

// Takes the first 8 bytes and ignores the rest of a longer value.
uint64_t property_bag::get_value_8(prop_tag tag) const {
  const std::vector<uint8_t> bytes = get_value_variable(tag);
  if (bytes.size() < sizeof(uint64_t)) throw database_corrupt("value shorter than 8 bytes");
  return disk::load(bytes.data(), {0, sizeof(uint64_t)});
}

std::vector<uint8_t> property_bag::get_value_variable(prop_tag tag) const {
  const disk::prop_entry& entry = lookup(tag);
  if (is_inline_prop_type(entry.type)) {
    // Gives just the bytes the type uses: a boolean yields 1 byte, not the 4 of the field.
    std::vector<uint8_t> bytes(get_fixed_value_size(entry.type));
    disk::store(bytes.data(), {0, bytes.size()}, entry.id);
    return bytes;
  }
  if (!is_subnode_id(entry.id)) return heap()->read_item(entry.id);
  return get_node()->lookup_subnode(entry.id)->read_all();
}

// ---- Writing ----

void property_bag::write_prop(prop_tag tag, const std::vector<uint8_t>& bytes) { write_value(tag, bytes, false); }

// The flag forces a subnode; through write_prop a new empty value would go to the heap.
void property_bag::write_empty_prop_in_subnode(prop_tag tag) { write_value(tag, {}, true); }

void property_bag::write_prop(prop_tag tag, data_tree_writer& bytes) {
  // A short value is read back from its tree and written like one given as bytes. A long one hands
  // the finished tree to the subnode, without being gathered in one buffer here.
  if (bytes.size() <= max_heap_value_size) {
    const boost::shared_ptr<data_block> root = bytes.finish();
    std::vector<uint8_t> value(static_cast<size_t>(root->get_total_size()));
    if (!value.empty()) root->read(value.data(), value.size(), 0);
    write_value(tag, value, false);
    return;
  }
  const boost::shared_ptr<data_block> root = bytes.finish();
  write_value(tag, {}, true, [&root](node_impl& subnode) { subnode.set_data_tree(root); });
}

void property_bag::write_value(prop_tag tag, const std::vector<uint8_t>& bytes, bool in_subnode) {
  write_value(tag, bytes, in_subnode, [&bytes](node_impl& subnode) {
    subnode.set_data_tree(make_data_tree(subnode.get_db(), bytes.data(), bytes.size()));
  });
}

void property_bag::write_value(prop_tag tag, const std::vector<uint8_t>& bytes, bool in_subnode,
                               const std::function<void(node_impl&)>& fill) {
  disk::prop_entry entry{get_tag_type(tag), 0};
  // An id of 0 means nothing to reuse. It is no subnode id, and freeing it does nothing, so a new
  // property needs no case of its own below.
  heap_node_id old = 0;
  if (const disk::prop_entry* found = root_->find(get_tag_id(tag))) {
    // An entry that holds its value itself holds no HNID to reuse.
    if (!is_inline_prop_type(found->type)) old = found->id;
    if (is_subnode_id(old)) entry = *found;
  }
  const boost::shared_ptr<heap_impl>& heap = this->heap();
  if (is_subnode_id(old)) {
    // The subnode's save saves the bag's node too, which get_node brings up to date first.
    const node subnode = get_node()->lookup_subnode(old);
    // A value already in a subnode stays there however short the new one is.
    fill(*subnode);
    subnode->save();
  } else if (in_subnode || bytes.size() > max_heap_value_size) {
    const node& owner = get_node();
    const node subnode = owner->create_subnode(owner->get_db()->alloc_nid(value_subnode_type));
    fill(*subnode);
    owner->save_subnode(subnode);
    // The old heap item is freed only after the subnode is filled and saved.
    heap->free(old);
    entry.id = subnode->get_id();
  } else {
    // Re-allocation may move the item, so the entry takes the id that is returned.
    entry.id = old != 0 ? heap->re_allocate_item(old, bytes) : heap->allocate_item(bytes);
  }
  // The insertion returns the tree to go on with, so root_ must take the result.
  root_ = root_->insert_deferred(get_tag_id(tag), entry);
}

void property_bag::write_inline_prop(prop_tag tag, uint32_t value) {
  if (const disk::prop_entry* found = root_->find(get_tag_id(tag))) {
    // The old type is checked because an inline entry has no heap item: a 32-bit value of 0x20
    // would otherwise free item 0x20.
    if (!is_inline_prop_type(found->type) && !is_subnode_id(found->id)) heap()->free(found->id);
  }
  root_ = root_->insert_deferred(get_tag_id(tag), disk::prop_entry{get_tag_type(tag), value});
}

// ---- Text and time ----

hnid_stream_device const_property_object::open_text_stream(prop_tag tag) {
  hnid_stream_device stream = open_prop_stream(tag);
  // The unit is the width of a character: UTF-16 text ends at two zero bytes, other text at one.
  stream.end_at_nul(get_prop_type(tag) == prop_type_wstring ? 2 : 1);
  return stream;
}

std::wstring const_property_object::read_prop_wstring(const const_property_object& object, prop_tag tag) {
  std::vector<uint8_t> bytes = object.get_value_variable(tag);
  // The stored type picks the decoding, not the type in the tag; types other than prop_type_string
  // are read as UTF-16LE. Trimming comes before decoding, as it works on raw bytes.
  if (object.get_prop_type(tag) == prop_type_string) {
    trim_text_value(bytes, 1);
    return ZentrelStringUtilities::MultiBytesToWString(bytes, string8_encoding(object.get_string_converter()));
  }
  trim_text_value(bytes, 2);
  return ZentrelStringUtilities::MultiBytesToWString(bytes, ZentrelStringUtilities::GetUTF16LEEncoding());
}

int64_t const_property_object::read_prop_time_t(const const_property_object& object, prop_tag tag) {
  // An apptime value is a floating-point count of days, so its bits would make no sense as a
  // FILETIME. A FILETIME of 116444736010000000 gives 1 second.
  if (object.get_prop_type(tag) == prop_type_apptime) throw not_implemented("vt_date_to_time_t");
  return filetime_to_time_t(object.get_value_8(tag));
}

void property_bag::remove_prop(prop_tag tag) {
  const disk::prop_entry* found = root_->find(get_tag_id(tag));
  if (found == nullptr) return;
  // Copied because found points into the tree, which the next two calls change.
  const disk::prop_entry entry = *found;
  root_->store_pending();
  root_ = root_->remove(get_tag_id(tag));
  // The value goes after its entry, so the tree does not name something already freed. Inline
  // values and id 0 hold nothing outside the entry.
  if (is_inline_prop_type(entry.type) || entry.id == 0) return;
  if (is_subnode_id(entry.id)) {
    get_node()->delete_subnode(entry.id);
  } else {
    heap()->free(entry.id);
  }
}

}  // namespace pstcore
