#include "pst/messaging/message_copy.h"

#include <ctime>
#include <ios>
#include <set>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "pst/ltp/string8.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/property_writers.h"
#include "pst/ndb/data_tree_writer.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// Tags a message copy leaves behind: the size, which the destination's commit sets, and tags the
// store keeps for itself.
constexpr prop_tag excluded_message_tags[] = {tag_message_size, 0x6704000B, 0x6742000B, 0x67430014, 0x67F40014};
// Tags the writer gives every message it makes, which a copy keeps only when its source has them:
// a copy must not seem made or changed at the time of the copy.
constexpr prop_tag stamped_message_tags[] = {tag_creation_time, tag_last_modification_time, tag_search_key};
constexpr prop_tag tag_message_delivery_time = 0x0E060040;  // PidTagMessageDeliveryTime
// The times every message must have ([MS-PST] 2.4.5.1), each with the times of the source it is
// taken from, in order, when the source lacks it.
struct required_time {
  prop_tag tag;
  prop_tag from[2];
};
constexpr required_time required_message_times[] = {
    {tag_last_modification_time, {tag_creation_time, tag_message_delivery_time}},
    {tag_creation_time, {tag_last_modification_time, tag_message_delivery_time}},
};
constexpr prop_id first_named_id = 0x8000;

uint32_t load32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

void store32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t load64(const std::vector<uint8_t>& bytes) { return load32(bytes, 0) | (uint64_t{load32(bytes, 4)} << 32); }

bool is_excluded(prop_tag tag) {
  for (const prop_tag excluded : excluded_message_tags) {
    if (tag == excluded) return true;
  }
  return false;
}

std::wstring string8_text(const const_property_object& object, const std::vector<uint8_t>& bytes) {
  return ZentrelStringUtilities::MultiBytesToWString(bytes, string8_encoding(object.get_string_converter()));
}

prop_tag as_unicode(prop_tag tag) { return make_prop_tag(get_tag_id(tag), prop_type_wstring); }

// The tag a value of `tag` is written under: 8-bit text (single or multi-valued) becomes UTF-16.
prop_tag destination_form(prop_tag tag) {
  switch (get_tag_type(tag)) {
    case prop_type_string:
      return as_unicode(tag);
    case prop_type_mv_string:
      return make_prop_tag(get_tag_id(tag), prop_type_mv_wstring);
    default:
      return tag;
  }
}

// Values from this size on go across piece by piece, in pieces of this size: the source is read a
// block at a time and the copy's blocks are written as they fill, so neither is ever whole in
// memory. Smaller values are read whole, and their blocks are made and written by the database's
// helper threads.
constexpr uint64_t streamed_copy_min = 1024 * 1024;
constexpr size_t streamed_copy_piece = 64 * 1024;

// Counts `bytes` copied when the copy has a stop (copy_stop::passed).
void note_passed(copy_stop* stop, uint64_t bytes) {
  if (stop != nullptr) stop->passed(bytes);
}

// Appends what is left of `in` to `out`, a piece at a time.
void stream_into(hnid_stream_device& in, data_tree_writer& out, copy_stop* stop) {
  std::vector<char> piece(streamed_copy_piece);
  for (std::streamsize got; (got = in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) > 0;) {
    out.append(piece.data(), static_cast<size_t>(got));
    note_passed(stop, static_cast<uint64_t>(got));
  }
}

// Fills `destination` (empty) with the data of `source`, a piece at a time.
void copy_node_data(const node& source, const node& destination, copy_stop* stop) {
  if (source->size() == 0) return;
  hnid_stream_device in(source);
  data_tree_writer out(destination->get_db());
  stream_into(in, out, stop);
  destination->set_data_tree(out.finish());
}

// Copies subnode `from` of the source, with every subnode below it, under `owner` of the
// destination database, and saves it there; returns the copy's node id. The tree is walked with
// a stack of its own: how deep it goes is the source file's to say, and a subnode tree that names
// itself below itself throws database_corrupt. Each node is saved into its parent once its own
// subnodes are saved into it.
node_id copy_subnode_tree(const node& from, const node& owner, copy_stop* stop) {
  const boost::shared_ptr<db_context>& db = owner->get_db();
  struct level {
    node source;
    node copy;
    std::vector<node_id> children;
    size_t next = 0;
  };
  std::set<block_id> walked;
  const auto open_level = [&db, &walked, stop](const node& source, const node& parent) {
    level l{source, parent->create_subnode(db->alloc_nid(source->get_id() & nid_type_mask)), {}, 0};
    copy_node_data(source, l.copy, stop);
    const block_id subnodes = source->get_subnode_id();
    if (subnodes != 0 && !walked.insert(subnodes).second) throw database_corrupt("a subnode tree within itself");
    const boost::shared_ptr<subnode_block> block = source->subnode_block_slot();
    const auto end = make_subnode_iterator(block, true);
    for (auto it = make_subnode_iterator(block, false); !(it == end); ++it) l.children.push_back(it.key());
    return l;
  };
  std::vector<level> stack;
  stack.push_back(open_level(from, owner));
  const node_id copied = stack.back().copy->get_id();
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next < top.children.size()) {
      const node child = top.source->lookup_subnode(top.children[top.next++]);
      const node parent = top.copy;
      stack.push_back(open_level(child, parent));
      continue;
    }
    const node done = top.copy;
    stack.pop_back();
    (stack.empty() ? owner : stack.back().copy)->save_subnode(done);
  }
  return copied;
}

// PT_OBJECT: the value names a subnode of the object's node that holds the object (an OLE
// storage, an attached message) and gives its size. The subnode comes along.
void copy_object(prop_tag source_tag, prop_tag destination_tag, property_bag& source, property_bag& destination,
                 copy_stop* stop) {
  std::vector<uint8_t> value = source.get_value_variable(source_tag);
  if (value.size() != 8) throw database_corrupt("an object value that is not a node and a size");
  const node held = source.get_node()->lookup_subnode(load32(value, 0));
  store32(value, 0, copy_subnode_tree(held, destination.get_node(), stop));
  destination.write_prop(destination_tag, value);
}

// The whole of a value read through `in`, `size` bytes.
std::vector<uint8_t> read_whole(hnid_stream_device& in, uint64_t size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(size));
  while (bytes.size() < size) {
    if (in.append_to(bytes, static_cast<std::streamsize>(size - bytes.size())) <= 0)
      throw database_corrupt("a value shorter than its size");
  }
  return bytes;
}

// Whether a value is copied as the bytes it stands in.
bool copied_as_bytes(uint16_t type) {
  switch (type) {
    case prop_type_short:
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
    case prop_type_boolean:
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime:
    case prop_type_string:
    case prop_type_mv_string:
    case prop_type_object:
      return false;
    default:
      return true;
  }
}

// Reads the value of `tag` (of any type but PT_OBJECT) as the copy writes it: 8-bit text already
// as UTF-16LE. A value copied as its bytes is read whole, whatever its size.
copied_value read_value(prop_tag tag, property_bag& source) {
  copied_value v;
  v.tag = tag;
  switch (get_tag_type(tag)) {
    case prop_type_short:
      v.scalar = source.get_value_2(tag);
      break;
    case prop_type_long:
    case prop_type_float:
    case prop_type_error:
      v.scalar = source.get_value_4(tag);
      break;
    case prop_type_boolean:
      v.scalar = source.get_value_1(tag) != 0 ? 1 : 0;
      break;
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime:
      v.bytes = source.get_value_variable(tag);
      break;
    case prop_type_string:
      v.bytes = string8_to_utf16le(source.get_value_variable(tag), source.get_string_converter());
      break;
    case prop_type_mv_string:
      v.items = ReadMultiValuedProperty(source, tag);
      for (std::vector<uint8_t>& item : v.items) item = string8_to_utf16le(item, source.get_string_converter());
      break;
    default: {
      hnid_stream_device in = source.open_prop_stream(tag);
      const auto size = static_cast<uint64_t>(in.seek(0, std::ios_base::end));
      in.seek(0, std::ios_base::beg);
      v.bytes = read_whole(in, size);
      break;
    }
  }
  return v;
}

// Writes a value read by read_value under `destination_tag`, and its single values into
// `mirror`'s row.
void write_value(const copied_value& v, prop_tag destination_tag, property_bag& destination, const row_mirror& mirror) {
  switch (get_tag_type(v.tag)) {
    case prop_type_short: {
      const auto s = static_cast<uint16_t>(v.scalar);
      destination.write_inline_prop(destination_tag, s);
      mirror.set_value(destination_tag, static_cast<uint64_t>(int64_t{static_cast<int16_t>(s)}));
      return;
    }
    case prop_type_long:
      destination.write_inline_prop(destination_tag, v.scalar);
      mirror.set_value(destination_tag, static_cast<uint64_t>(int64_t{static_cast<int32_t>(v.scalar)}));
      return;
    case prop_type_float:
    case prop_type_error:
    case prop_type_boolean:
      destination.write_inline_prop(destination_tag, v.scalar);
      mirror.set_value(destination_tag, v.scalar);
      return;
    case prop_type_double:
    case prop_type_currency:
    case prop_type_apptime:
    case prop_type_longlong:
    case prop_type_systime:
      // The 8 bytes as they stand: a time keeps the fractions of its second.
      destination.write_prop(destination_tag, v.bytes);
      if (v.bytes.size() == 8) mirror.set_value(destination_tag, load64(v.bytes));
      return;
    case prop_type_string: {
      // The text, byte for character, in UTF-16: a subject's prefix marker and an empty text
      // stay what they are.
      const prop_tag unicode = as_unicode(destination_tag);
      destination.write_prop(unicode, v.bytes);
      mirror.write_bytes(unicode, v.bytes);
      return;
    }
    case prop_type_mv_string:
      WriteMultiValuedProperty(destination, make_prop_tag(get_tag_id(destination_tag), prop_type_mv_wstring), v.items);
      return;
    default: {
      // Every other value (texts, binaries, the multi-valued ones, GUIDs, and types this code
      // does not know) is copied as the bytes it stands in; only texts and binaries go into the
      // row.
      const uint16_t type = get_tag_type(v.tag);
      const bool mirrored = type == prop_type_wstring || type == prop_type_binary;
      if (v.bytes.empty() && destination_tag == tag_attach_data_binary) {
        // Empty attachment data in a node of its own, as the attachment writer keeps it.
        destination.write_empty_prop_in_subnode(destination_tag);
      } else {
        destination.write_prop(destination_tag, v.bytes);
      }
      if (mirrored) mirror.write_bytes(destination_tag, v.bytes);
      return;
    }
  }
}

// Copies a value as its bytes, and them into `mirror`'s row. The value's node is looked up once,
// for its size and its bytes both.
void copy_bytes(prop_tag source_tag, prop_tag destination_tag, property_bag& source, property_bag& destination,
                const row_mirror& mirror, copy_stop* stop) {
  hnid_stream_device in = source.open_prop_stream(source_tag);
  const auto size = static_cast<uint64_t>(in.seek(0, std::ios_base::end));
  in.seek(0, std::ios_base::beg);
  if (size >= streamed_copy_min && !mirror.has_column_for(destination_tag)) {
    data_tree_writer out(destination.get_node()->get_db());
    stream_into(in, out, stop);
    destination.write_prop(destination_tag, out);
    return;
  }
  copied_value v;
  v.tag = source_tag;
  v.bytes = read_whole(in, size);
  write_value(v, destination_tag, destination, mirror);
  note_passed(stop, size);
}

}  // namespace

void copy_stop::passed(uint64_t bytes) {
  if (!asked_) return;
  since_look_ += bytes;
  if (since_look_ < bytes_per_look) return;
  since_look_ = 0;
  if (asked_()) throw copy_stopped();
}

// ---- Multi-valued values ----

std::vector<std::vector<uint8_t>> ReadMultiValuedProperty(const const_property_object& object, prop_tag tag) {
  const std::vector<uint8_t> bytes = object.get_value_variable(tag);
  if (bytes.size() < 4) throw database_corrupt("mv prop too short");
  const uint32_t count = load32(bytes, 0);
  if (4 + 4 * uint64_t{count} > bytes.size()) throw database_corrupt("mv prop too short");
  std::vector<std::vector<uint8_t>> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = load32(bytes, 4 + 4 * size_t{i});
    const uint64_t end = i + 1 < count ? load32(bytes, 4 + 4 * (size_t{i} + 1)) : bytes.size();
    if (end < start) throw database_corrupt("inconsistent mv prop toc");
    if (end > bytes.size()) throw database_corrupt("mv prop offset past the end");
    items.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(end));
  }
  return items;
}

std::vector<std::wstring> ReadMultiValuedStringProperty(const const_property_object& object, prop_tag tag) {
  const bool string8 = object.get_prop_type(tag) == prop_type_mv_string;
  std::vector<std::wstring> strings;
  for (std::vector<uint8_t>& item : ReadMultiValuedProperty(object, tag)) {
    if (string8) {
      strings.push_back(string8_text(object, item));
      continue;
    }
    if (item.size() >= 5 && item[0] == 1 && item[1] == 0 && item[2] == 1 && item[3] == 0) {
      item.erase(item.begin(), item.begin() + 4);
    }
    strings.push_back(ZentrelStringUtilities::UTF16LEBytesToWString(item.data(), item.size() & ~size_t{1}));
  }
  return strings;
}

std::vector<int64_t> ReadMultiValuedTimeProperty(const const_property_object& object, prop_tag tag) {
  const std::vector<uint8_t> bytes = object.get_value_variable(tag);
  std::vector<int64_t> seconds;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const uint64_t filetime = load32(bytes, at) | (uint64_t{load32(bytes, at + 4)} << 32);
    seconds.push_back(filetime_to_time_t(filetime));
  }
  return seconds;
}

// ---- Named properties ----

named_prop SourceNamedProp(const name_id_map& map, prop_id id) {
  if (id < first_named_id) return named_prop{ps_mapi, false, id, {}};
  const uint32_t index = id - first_named_id;
  // Entry i carries id 0x8000 + i: an id from 0x8000 + the entry count on names no entry.
  if (index >= map.get_entry_count()) throw key_not_found<unsigned short>(id);
  return map.get_named_prop(index);
}

// ---- Values ----

void CopyPropertyValue(prop_tag source_tag, prop_tag destination_tag, property_bag& source, property_bag& destination,
                       const row_mirror& mirror, copy_stop* stop) {
  const uint16_t type = get_tag_type(source_tag);
  if (type == prop_type_object) {
    copy_object(source_tag, destination_tag, source, destination, stop);
  } else if (copied_as_bytes(type)) {
    // Only texts and binaries go into the row.
    const bool mirrored = type == prop_type_wstring || type == prop_type_binary;
    copy_bytes(source_tag, destination_tag, source, destination, mirrored ? mirror : row_mirror(), stop);
  } else {
    write_value(read_value(source_tag, source), destination_tag, destination, mirror);
  }
}

// ---- Tables ----

namespace {

// The bytes a row read holds, as a copy counts them against its budget and its stop.
uint64_t row_bytes(const copied_row& r) {
  uint64_t bytes = 0;
  for (const copied_cell& c : r.cells) bytes += c.bytes.size() + sizeof c;
  return bytes;
}

// The rows of `source`, read as CopyTableRows copies them. Each row read counts as passed for
// `stop`: a table of many thousands of rows is read within a look of the stop.
std::vector<copied_row> read_rows(table& source, const name_id_map& source_map, copy_stop* stop = nullptr) {
  std::vector<copied_row> rows(source->size());
  for (uint64_t row = 0; row < rows.size(); ++row) {
    copied_row& r = rows[row];
    r.id = source->get_row_id(row);
    const const_table_row cells(row, source.get_impl());
    for (const prop_tag source_tag : cells.get_prop_list()) {
      copied_cell& c = r.cells.emplace_back();
      c.tag = source_tag;
      if (get_tag_id(source_tag) >= first_named_id) c.key = SourceNamedProp(source_map, get_tag_id(source_tag));
      const uint16_t type = get_tag_type(source_tag);
      const size_t fixed = get_fixed_value_size(type);
      if (fixed == 1 || fixed == 2 || fixed == 4 || fixed == 8) {
        // Fixed-size cells hold their value in the row.
        c.fixed = true;
        c.value = source->get_cell_value(row, source_tag);
        continue;
      }
      if (type == prop_type_mv_string) {
        // Read through the row, so that the items are checked as a property's would be.
        std::vector<std::vector<uint8_t>> items = ReadMultiValuedProperty(cells, source_tag);
        for (std::vector<uint8_t>& item : items) item = string8_to_utf16le(item, cells.get_string_converter());
        c.bytes = MultiValuedLayout(items);
        continue;
      }
      c.bytes = source->read_cell(row, source_tag);
      if (type == prop_type_string) c.bytes = string8_to_utf16le(c.bytes, cells.get_string_converter());
    }
    note_passed(stop, row_bytes(r));
  }
  return rows;
}

// Appends the rows read by read_rows to `destination`, each counted as passed for `stop` once it
// is written. The table is not saved: its owner records it (a message's recipient table is saved
// into the message once, at the message's commit).
void write_rows(const std::vector<copied_row>& rows, const name_id_map& source_map, table& destination,
                pst& destination_store, copy_stop* stop = nullptr) {
  // The columns the table lacks are added before its rows, which would each be rewritten.
  std::vector<prop_tag> tags;
  for (const copied_row& r : rows) {
    for (const copied_cell& c : r.cells) {
      const prop_tag destination_tag =
          destination_form(RemapNamedPropId(c.tag, c.key, source_map, destination_store.get_name_map()));
      if (!destination->has_column(destination_tag)) destination->add_column(destination_tag);
      tags.push_back(destination_tag);
    }
  }
  auto tag = tags.begin();
  for (const copied_row& r : rows) {
    const uint64_t copy = destination->add_row(r.id);
    for (const copied_cell& c : r.cells) {
      const prop_tag destination_tag = *tag++;
      if (c.fixed) {
        destination->set_cell_value(copy, destination_tag, c.value);
      } else if (c.bytes.empty()) {
        // An empty value is a cell that is there and names no bytes.
        destination->set_cell_value(copy, destination_tag, 0);
      } else {
        destination->write_cell(copy, destination_tag, c.bytes);
      }
    }
    note_passed(stop, row_bytes(r));
  }
}

}  // namespace

void CopyTableRows(table& source, pst& source_store, table& destination, pst& destination_store) {
  write_rows(read_rows(source, source_store.get_name_map()), source_store.get_name_map(), destination,
             destination_store);
  destination->save();
}

// ---- Messages ----

namespace {

// Copies the properties of `from`; with `left_out`, those a subnode holds (and objects, which are
// subnodes) are not copied but their tags added there.
void copy_properties(property_bag& from, pst& source_store, property_bag& to, pst& destination_store,
                     const row_mirror& mirror, bool top_level, copy_stop* stop,
                     std::vector<prop_tag>* left_out = nullptr) {
  for (const prop_tag tag : from.get_prop_list()) {
    if (top_level && is_excluded(tag)) continue;
    if (left_out != nullptr && (get_tag_type(tag) == prop_type_object || from.held_by_subnode(tag))) {
      left_out->push_back(tag);
      continue;
    }
    CopyPropertyValue(tag, RemapNamedPropId(tag, source_store, destination_store), from, to, mirror, stop);
  }
}

void write_properties(const std::vector<copied_value>& from, const name_id_map& source_map, property_bag& to,
                      pst& destination_store, const row_mirror& mirror) {
  for (const copied_value& v : from) {
    write_value(v, RemapNamedPropId(v.tag, v.key, source_map, destination_store.get_name_map()), to, mirror);
  }
}

// Takes out of `to` (and its row) what the writer stamped on it and the source does not have; then
// gives it each time it must have and the source lacks, from the source's nearest time (a message
// without a last-modification time, its creation or else its delivery time), and only with none
// of them the time of the copy.
template <typename Has>
void settle_stamps(const Has& source_has, property_bag& to, const row_mirror& mirror) {
  for (const prop_tag tag : stamped_message_tags) {
    if (source_has(tag) || !to.prop_exists(tag)) continue;
    to.remove_prop(tag);
    mirror.erase(tag);
  }
  for (const required_time& required : required_message_times) {
    if (to.prop_exists(required.tag)) continue;
    uint64_t time = time_t_to_filetime(std::time(nullptr));
    for (const prop_tag from : required.from) {
      if (!to.prop_exists(from)) continue;
      time = to.get_value_8(from);
      break;
    }
    std::vector<uint8_t> bytes(8);
    store32(bytes, 0, static_cast<uint32_t>(time));
    store32(bytes, 4, static_cast<uint32_t>(time >> 32));
    to.write_prop(required.tag, bytes);
    mirror.set_value(required.tag, time);
  }
}

row_mirror contents_row(message& destination) {
  if (!destination.get_parent_folder()) return row_mirror();
  return find_row_mirror(ContentsTableOf(*destination.get_parent_folder(), destination.get_id()), destination.get_id());
}

// The source's recipient table; null when it has none. One that cannot be read (its blocks, or
// a recipient subnode that holds no table) fails the copy with the reason: a message copied
// without its recipients would be a loss that looks whole.
table* recipient_table(message& source) {
  // Asked first: most items without recipients (events, contacts, notes) then cost no exception.
  if (!source.get_node()->has_subnode(nid_recipient_table)) return nullptr;
  try {
    return &source.get_recipient_table();
  } catch (const key_not_found<unsigned int>&) {
    return nullptr;
  }
}

bool has_attachments(message& source) {
  if (!source.get_node()->has_subnode(nid_attachment_table)) return false;
  try {
    return source.get_attachment_table()->size() != 0;
  } catch (const key_not_found<unsigned int>&) {
    return false;
  }
}

bool is_embedded(const property_bag& bag) {
  return bag.prop_exists(tag_attach_method) && bag.get_value_4(tag_attach_method) == attach_embedded_msg;
}

// The values of `bag` (but the excluded ones at the top level) as read_value reads them; false
// when one is an object or a value of streamed_copy_min bytes or more, or when `budget` is spent.
bool read_properties(property_bag& bag, const name_id_map& source_map, bool top_level,
                     std::vector<copied_value>& values, uint64_t& budget) {
  const std::vector<prop_tag> tags = bag.get_prop_list();
  // Room for every value at once: a message has a hundred and more, each moved at every growth.
  values.reserve(values.size() + tags.size());
  for (const prop_tag tag : tags) {
    if (top_level && is_excluded(tag)) continue;
    const uint16_t type = get_tag_type(tag);
    if (type == prop_type_object) return false;
    const uint64_t size = bag.size(tag);
    if (size >= streamed_copy_min || size > budget) return false;
    budget -= size;
    copied_value& v = values.emplace_back(read_value(tag, bag));
    if (get_tag_id(tag) >= first_named_id) v.key = SourceNamedProp(source_map, get_tag_id(tag));
  }
  return true;
}

uint64_t rows_bytes(const std::vector<copied_row>& rows) {
  uint64_t bytes = 0;
  for (const copied_row& r : rows) bytes += row_bytes(r);
  return bytes;
}

}  // namespace

prop_tag RemapNamedPropId(prop_tag tag, const std::optional<named_prop>& key, const name_id_map& source_map,
                          name_id_map& destination_map) {
  if (get_tag_id(tag) < first_named_id) return tag;
  // Each named id of the source is looked up once for the whole copy, however many items carry it.
  if (const prop_id known = destination_map.translated(source_map, get_tag_id(tag))) {
    return make_prop_tag(known, get_tag_type(tag));
  }
  const named_prop found = key ? *key : SourceNamedProp(source_map, get_tag_id(tag));
  const prop_id id = found.is_string ? GetOrCreateNamedPropByName(destination_map, found.guid, found.name, true)
                                     : GetOrCreateNamedPropById(destination_map, found.guid, found.lid, true);
  destination_map.remember_translation(source_map, get_tag_id(tag), id);
  return make_prop_tag(id, get_tag_type(tag));
}

prop_tag RemapNamedPropId(prop_tag tag, pst& source_store, pst& destination_store) {
  if (get_tag_id(tag) < first_named_id) return tag;
  return RemapNamedPropId(tag, std::nullopt, source_store.get_name_map(), destination_store.get_name_map());
}

void CopyPSTMessage(message& source, pst& source_store, message& destination, pst& destination_store, copy_stop* stop) {
  const row_mirror mirror = contents_row(destination);
  property_bag& source_bag = source.get_property_bag();
  copy_properties(source_bag, source_store, destination.get_property_bag(), destination_store, mirror, true, stop);
  settle_stamps([&](prop_tag tag) { return source_bag.prop_exists(tag); }, destination.get_property_bag(), mirror);

  // The recipient table is recorded in the message at its commit.
  table* recipients = recipient_table(source);
  if (recipients != nullptr && (*recipients)->size() != 0) {
    const name_id_map& source_map = source_store.get_name_map();
    write_rows(read_rows(*recipients, source_map, stop), source_map, destination.get_recipient_table(),
               destination_store, stop);
  }

  if (!has_attachments(source)) return;
  GetOrCreateAttachmentTable(destination);
  const boost::shared_ptr<db_context>& db = destination.get_db();
  for (auto it = source.attachment_begin(); !(it == source.attachment_end()); ++it) {
    attachment from = *it;
    property_bag& from_bag = from.get_property_bag();
    table& attachments = destination.get_attachment_table();
    if (is_embedded(from_bag)) {
      const std::wstring message_class = from_bag.prop_exists(tag_message_class)
                                             ? const_property_object::read_prop_wstring(from_bag, tag_message_class)
                                             : L"IPM.Note";
      const boost::shared_ptr<message> to = CreateEmbeddedMessageAttachment(destination, message_class);
      // The attachment keeps its own names, flags and times; its data object is the new message,
      // whose size the commit sets.
      const pending_embedded_message& made = destination.pending_embedded_messages().back();
      const row_mirror row = find_row_mirror(attachments, made.attachment_id);
      for (const prop_tag tag : from_bag.get_prop_list()) {
        if (tag == tag_attach_data_object || tag == tag_attach_size) continue;
        CopyPropertyValue(tag, RemapNamedPropId(tag, source_store, destination_store), from_bag, *made.attachment_bag,
                          row, stop);
      }
      CopyPSTMessage(*from.open_as_message(), source_store, *to, destination_store, stop);
      WriteEmbeddedMessageObjects(*to);
      continue;
    }
    const node_id nid = db->alloc_nid(nid_type_attachment);
    property_bag to_bag(destination.get_node()->create_subnode(nid));
    const row_mirror row(*attachments, attachments->add_row(nid));
    copy_properties(from_bag, source_store, to_bag, destination_store, row, false, stop);
    destination.get_node()->save_subnode(to_bag.get_node());
  }
}

std::vector<prop_tag> CopyPSTMessageProperties(message& source, pst& source_store, message& destination,
                                               pst& destination_store) {
  const row_mirror mirror = contents_row(destination);
  property_bag& source_bag = source.get_property_bag();
  std::vector<prop_tag> left_out;
  copy_properties(source_bag, source_store, destination.get_property_bag(), destination_store, mirror, true, nullptr,
                  &left_out);
  settle_stamps([&](prop_tag tag) { return source_bag.prop_exists(tag); }, destination.get_property_bag(), mirror);
  return left_out;
}

bool ReadPSTMessage(message& source, pst& source_store, copied_message& read, uint64_t limit) {
  copied_message m;
  m.source_map = &source_store.get_name_map();
  uint64_t budget = limit;
  if (!read_properties(source.get_property_bag(), *m.source_map, true, m.properties, budget)) return false;
  if (table* recipients = recipient_table(source); recipients != nullptr && (*recipients)->size() != 0) {
    m.recipients = read_rows(*recipients, *m.source_map);
    const uint64_t bytes = rows_bytes(m.recipients);
    if (bytes > budget) return false;
    budget -= bytes;
  }
  if (has_attachments(source)) {
    for (auto it = source.attachment_begin(); !(it == source.attachment_end()); ++it) {
      attachment from = *it;
      property_bag& from_bag = from.get_property_bag();
      // An attached message is copied from the store itself.
      if (is_embedded(from_bag)) return false;
      if (!read_properties(from_bag, *m.source_map, false, m.attachments.emplace_back(), budget)) return false;
    }
    m.has_attachments = true;
  }
  m.bytes = limit - budget;
  read = std::move(m);
  return true;
}

void CopyPSTMessage(const copied_message& source, message& destination, pst& destination_store) {
  const row_mirror mirror = contents_row(destination);
  write_properties(source.properties, *source.source_map, destination.get_property_bag(), destination_store, mirror);
  settle_stamps(
      [&](prop_tag tag) {
        for (const copied_value& v : source.properties) {
          if (v.tag == tag) return true;
        }
        return false;
      },
      destination.get_property_bag(), mirror);
  // The recipient table is recorded in the message at its commit.
  if (!source.recipients.empty()) {
    write_rows(source.recipients, *source.source_map, destination.get_recipient_table(), destination_store);
  }
  if (!source.has_attachments) return;
  GetOrCreateAttachmentTable(destination);
  const boost::shared_ptr<db_context>& db = destination.get_db();
  for (const std::vector<copied_value>& from : source.attachments) {
    table& attachments = destination.get_attachment_table();
    const node_id nid = db->alloc_nid(nid_type_attachment);
    property_bag to_bag(destination.get_node()->create_subnode(nid));
    const row_mirror row(*attachments, attachments->add_row(nid));
    write_properties(from, *source.source_map, to_bag, destination_store, row);
    destination.get_node()->save_subnode(to_bag.get_node());
  }
}

}  // namespace pstcore
