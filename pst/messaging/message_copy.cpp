#include "pst/messaging/message_copy.h"

#include <ios>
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
constexpr prop_id first_named_id = 0x8000;

uint32_t load32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

std::vector<uint8_t> little_endian(uint64_t value) {
  std::vector<uint8_t> bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

bool is_excluded(prop_tag tag) {
  for (const prop_tag excluded : excluded_message_tags) {
    if (tag == excluded) return true;
  }
  return false;
}

// The value cut to whole elements of `width` bytes.
std::vector<uint8_t> whole_elements(std::vector<uint8_t> bytes, size_t width) {
  bytes.resize(bytes.size() - bytes.size() % width);
  return bytes;
}

std::wstring string8_text(const const_property_object& object, const std::vector<uint8_t>& bytes) {
  return ZentrelStringUtilities::MultiBytesToWString(bytes, string8_encoding(object.get_string_converter()));
}

prop_tag as_unicode(prop_tag tag) { return make_prop_tag(get_tag_id(tag), prop_type_wstring); }

// Binary values from this size on are copied piece by piece, in pieces of this size.
constexpr size_t streamed_copy_min = 1024 * 1024;
constexpr size_t streamed_copy_piece = 64 * 1024;

}  // namespace

// ---- Multi-valued values ----

std::vector<std::vector<uint8_t>> ReadMultiValuedProperty(const const_property_object& object, prop_tag tag) {
  const std::vector<uint8_t> bytes = object.get_value_variable(tag);
  if (bytes.size() < 4) throw std::length_error("mv prop too short");
  const uint32_t count = load32(bytes, 0);
  if (4 + 4 * uint64_t{count} > bytes.size()) throw std::length_error("mv prop too short");
  std::vector<std::vector<uint8_t>> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = load32(bytes, 4 + 4 * size_t{i});
    const uint64_t end = i + 1 < count ? load32(bytes, 4 + 4 * (size_t{i} + 1)) : bytes.size();
    if (end < start) throw std::length_error("inconsistent mv prop toc");
    if (end > bytes.size()) throw std::length_error("mv prop offset past the end");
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
  if (index > map.get_entry_count()) throw key_not_found<unsigned short>(id);
  return map.get_named_prop(index);
}

prop_tag RemapNamedPropId(prop_tag tag, pst& source_store, pst& destination_store) {
  if (get_tag_id(tag) < first_named_id) return tag;
  name_id_map& destination_map = destination_store.get_name_map();
  const named_prop key = SourceNamedProp(source_store.get_name_map(), get_tag_id(tag));
  const prop_id id = key.is_string ? GetOrCreateNamedPropByName(destination_map, key.guid, key.name, true)
                                   : GetOrCreateNamedPropById(destination_map, key.guid, key.lid, true);
  return make_prop_tag(id, get_tag_type(tag));
}

// ---- Values ----

void CopyPropertyValue(prop_tag source_tag, prop_tag destination_tag, const_property_object& source,
                       property_bag& destination, const row_mirror& mirror) {
  switch (get_tag_type(source_tag)) {
    case prop_type_short: {
      const uint16_t v = source.get_value_2(source_tag);
      destination.write_inline_prop(destination_tag, v);
      mirror.set_value(destination_tag, static_cast<uint64_t>(int64_t{static_cast<int16_t>(v)}));
      break;
    }
    case prop_type_long: {
      const uint32_t v = source.get_value_4(source_tag);
      destination.write_inline_prop(destination_tag, v);
      mirror.set_value(destination_tag, static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)}));
      break;
    }
    case prop_type_float: {
      const uint32_t v = source.get_value_4(source_tag);
      destination.write_inline_prop(destination_tag, v);
      mirror.set_value(destination_tag, v);
      break;
    }
    case prop_type_boolean: {
      const uint32_t v = source.get_value_1(source_tag) != 0 ? 1 : 0;
      destination.write_inline_prop(destination_tag, v);
      mirror.set_value(destination_tag, v);
      break;
    }
    case prop_type_double:
    case prop_type_longlong: {
      const uint64_t v = source.get_value_8(source_tag);
      destination.write_prop(destination_tag, little_endian(v));
      mirror.set_value(destination_tag, v);
      break;
    }
    case prop_type_systime: {
      const int64_t seconds = filetime_to_time_t(source.get_value_8(source_tag));
      const uint64_t v = time_t_to_filetime(seconds);
      destination.write_prop(destination_tag, little_endian(v));
      mirror.set_value(destination_tag, v);
      break;
    }
    case prop_type_string:
    case prop_type_wstring: {
      const std::wstring text = const_property_object::read_prop_wstring(source, source_tag);
      const prop_tag unicode = as_unicode(destination_tag);
      WriteWideStringProperty(destination, unicode, text);
      mirror.write_bytes(unicode, ZentrelStringUtilities::WStringToUTF16LEBytes(text));
      break;
    }
    case prop_type_binary: {
      if (source.size(source_tag) >= streamed_copy_min && !mirror.has_column_for(destination_tag)) {
        // A large value (an attachment's data) goes across in pieces: the source is read a block
        // at a time and the copy's blocks are written as they fill, so neither is ever whole in
        // memory.
        hnid_stream_device in = source.open_prop_stream(source_tag);
        data_tree_writer out(destination.get_node()->get_db());
        std::vector<char> piece(streamed_copy_piece);
        for (std::streamsize got; (got = in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) > 0;) {
          out.append(piece.data(), static_cast<size_t>(got));
        }
        destination.write_prop(destination_tag, out);
        break;
      }
      const std::vector<uint8_t> bytes = source.get_value_variable(source_tag);
      if (!bytes.empty()) destination.write_prop(destination_tag, bytes);
      mirror.write_bytes(destination_tag, bytes);
      break;
    }
    case prop_type_mv_short:
    case prop_type_mv_float:
    case prop_type_mv_double:
    case prop_type_mv_longlong: {
      const size_t width = get_fixed_value_size(get_tag_type(source_tag) & 0x0FFF);
      const std::vector<uint8_t> bytes = whole_elements(source.get_value_variable(source_tag), width);
      if (!bytes.empty()) destination.write_prop(destination_tag, bytes);
      break;
    }
    case prop_type_mv_wstring: {
      const std::vector<std::wstring> strings = ReadMultiValuedStringProperty(source, source_tag);
      if (!strings.empty()) WriteMultiValuedStringProperty(destination, destination_tag, strings);
      break;
    }
    case prop_type_mv_systime: {
      const std::vector<int64_t> seconds = ReadMultiValuedTimeProperty(source, source_tag);
      if (!seconds.empty()) FileTimeVectorProperty(destination, destination_tag, seconds);
      break;
    }
    default:
      break;
  }
}

// ---- Tables ----

void CopyTableRows(table& source, pst& source_store, table& destination, pst& destination_store) {
  for (uint64_t row = 0; row < source->size(); ++row) {
    const uint64_t copy = destination->add_row(source->get_row_id(row));
    const const_table_row cells(row, source.get_impl());
    for (const prop_tag source_tag : cells.get_prop_list()) {
      prop_tag destination_tag = RemapNamedPropId(source_tag, source_store, destination_store);
      const uint16_t type = get_tag_type(source_tag);
      if (type == prop_type_string) destination_tag = as_unicode(destination_tag);
      if (!destination->has_column(destination_tag)) destination->add_column(destination_tag);
      const size_t fixed = get_fixed_value_size(type);
      if (type == prop_type_string) {
        const std::wstring text = string8_text(cells, source->read_cell(row, source_tag));
        destination->write_cell(copy, destination_tag, ZentrelStringUtilities::WStringToUTF16LEBytes(text));
      } else if (fixed == 1 || fixed == 2 || fixed == 4 || fixed == 8) {
        // Fixed-size cells hold their value in the row.
        destination->set_cell_value(copy, destination_tag, source->get_cell_value(row, source_tag));
      } else {
        destination->write_cell(copy, destination_tag, source->read_cell(row, source_tag));
      }
    }
  }
  destination->save();
}

// ---- Messages ----

void CopyPSTMessage(message& source, pst& source_store, message& destination, pst& destination_store) {
  row_mirror mirror;
  if (destination.get_parent_folder()) {
    mirror = find_row_mirror(ContentsTableLazy(*destination.get_parent_folder()), destination.get_id());
  }
  property_bag& source_bag = source.get_property_bag();
  for (const prop_tag tag : source_bag.get_prop_list()) {
    if (is_excluded(tag)) continue;
    CopyPropertyValue(tag, RemapNamedPropId(tag, source_store, destination_store), source_bag,
                      destination.get_property_bag(), mirror);
  }

  table* recipients = nullptr;
  try {
    recipients = &source.get_recipient_table();
  } catch (const key_not_found<unsigned int>&) {
  } catch (const std::runtime_error&) {
    // A recipient subnode that holds no table: the message is copied without recipients.
  }
  if (recipients != nullptr && (*recipients)->size() != 0) {
    CopyTableRows(*recipients, source_store, destination.get_recipient_table(), destination_store);
  }

  try {
    if (source.get_attachment_table()->size() == 0) return;
  } catch (const key_not_found<unsigned int>&) {
    return;
  }
  GetOrCreateAttachmentTable(destination);
  const boost::shared_ptr<db_context>& db = destination.get_db();
  for (auto it = source.attachment_begin(); !(it == source.attachment_end()); ++it) {
    attachment from = *it;
    property_bag& from_bag = from.get_property_bag();
    const bool embedded =
        from_bag.prop_exists(tag_attach_method) && from_bag.get_value_4(tag_attach_method) == attach_embedded_msg;
    if (embedded) {
      const std::wstring message_class = from_bag.prop_exists(tag_message_class)
                                             ? const_property_object::read_prop_wstring(from_bag, tag_message_class)
                                             : L"IPM.Note";
      const boost::shared_ptr<message> to = CreateEmbeddedMessageAttachment(destination, message_class);
      CopyPSTMessage(*from.open_as_message(), source_store, *to, destination_store);
      WriteEmbeddedMessageObjects(*to);
      continue;
    }
    const node_id nid = db->alloc_nid(nid_type_attachment);
    property_bag to_bag(destination.get_node()->create_subnode(nid));
    table& attachments = destination.get_attachment_table();
    const row_mirror row(*attachments, attachments->add_row(nid));
    for (const prop_tag tag : from_bag.get_prop_list()) {
      CopyPropertyValue(tag, RemapNamedPropId(tag, source_store, destination_store), from_bag, to_bag, row);
    }
    destination.get_node()->save_subnode(to_bag.get_node());
  }
}

}  // namespace pstcore
