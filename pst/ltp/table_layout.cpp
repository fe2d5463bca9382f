/*
 * Turns the bytes of a TCINFO item into a table_layout and back, and lays out the rows of new
 * tables. Reading goes through parse_tcinfo_header first, because the row size and CEB size it has
 * checked are the bounds that parse_tcinfo then holds each column description against.
 * build_tcinfo writes the same fields in the other direction and takes the layout as it is,
 * without checks. new_table_layout derives offsets, existence bits and group ends from the widths
 * cell_width_for_type gives. The functions share no state; each result depends on the arguments
 * alone.
 */
#include "pst/ltp/table_layout.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "pst/ndb/exceptions.h"

namespace pstcore {

namespace {

// The columns a TCINFO item of `item_size` bytes describes: the smaller of cCols and the whole
// descriptions the item holds.
size_t column_count(const uint8_t* bytes, size_t item_size) {
  // REQUIRES: item_size >= tcinfo_header_size, or the unsigned subtraction wraps to a huge count.
  // Both callers reach this only after the length check in parse_tcinfo_header. With a 22-byte
  // header and 8-byte descriptions, an item of 62 bytes holds (62 - 22) / 8 = 5, and so does one
  // of 63.
  const size_t held = (item_size - disk::tcinfo_header_size) / disk::tcoldesc_size;
  return std::min<size_t>(disk::load(bytes, disk::tcinfo_cCols), held);
}

}  // namespace

table_layout parse_tcinfo_header(const uint8_t* bytes, size_t item_size, uint32_t nid) {
  // Has to come before the first load, since a shorter item may lack the bytes that the loads
  // below read.
  if (item_size < disk::tcinfo_header_size) throw database_corrupt("unable to construct table");
  const auto type = static_cast<uint32_t>(disk::load(bytes, disk::tcinfo_bType));
  if (type != disk::table_signature) throw sig_mismatch("heap_sig_tc expected", 0, nid, type, disk::table_signature);

  table_layout layout;
  for (size_t group = 0; group < disk::tcinfo_group_count; ++group) {
    layout.group_ends[group] = static_cast<uint16_t>(disk::load(bytes, disk::tcinfo_group_end(group)));
  }
  const auto& ends = layout.group_ends;
  // The last comparison is strict: a row needs at least one CEB byte, even in a table without
  // columns. It also keeps the subtraction in ceb_size() from going below zero. Ends of 8, 8, 8, 9
  // leave one CEB byte, so up to eight columns pass.
  if (!(ends[disk::tci_4b] <= ends[disk::tci_2b] && ends[disk::tci_2b] <= ends[disk::tci_1b] &&
        ends[disk::tci_1b] < ends[disk::tci_bm]) ||
      column_count(bytes, item_size) > layout.ceb_size() * 8) {
    throw database_corrupt("Invalid size offsets in TCINFO");
  }
  // Neither id is checked here; the layout carries both as the item gives them.
  layout.row_index = static_cast<heap_id>(disk::load(bytes, disk::tcinfo_hidRowIndex));
  layout.row_matrix = static_cast<heap_node_id>(disk::load(bytes, disk::tcinfo_hnidRows));
  return layout;
}

table_layout parse_tcinfo(const std::vector<uint8_t>& tcinfo, uint32_t nid) {
  const uint8_t* bytes = tcinfo.data();
  table_layout layout = parse_tcinfo_header(bytes, tcinfo.size(), nid);
  // The item may hold fewer descriptions than cCols claims; only whole ones count.
  const size_t count = column_count(bytes, tcinfo.size());

  // An upper bound: repeated property ids share one entry, so fewer may remain.
  layout.columns.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = bytes + disk::tcinfo_header_size + i * disk::tcoldesc_size;
    column_description column;
    column.tag = static_cast<prop_tag>(disk::load(at, disk::tcoldesc_tag));
    column.offset = static_cast<uint16_t>(disk::load(at, disk::tcoldesc_ibData));
    column.size = static_cast<uint8_t>(disk::load(at, disk::tcoldesc_cbData));
    column.bit = static_cast<uint8_t>(disk::load(at, disk::tcoldesc_iBit));
    // Every later access of the cell and its bit trusts these, so none may reach outside the row.
    if (size_t{column.offset} + column.size > layout.row_size() || column.bit >= layout.ceb_size() * 8) {
      // The sum is made in size_t, so an offset of 0xFFFF with a size of 4 does not wrap round to
      // 3. In a 9-byte row, a 4-byte cell at offset 6 would end at 10 and is refused.
      throw database_corrupt("invalid column description");
    }
    // Assigning through the subscript is what lets a later description win; insert would keep the
    // first. The key is the id alone, so two tags that differ only in type meet in one entry.
    layout.columns[get_tag_id(column.tag)] = column;
  }
  return layout;
}

std::vector<uint8_t> build_tcinfo(const table_layout& layout) {
  std::vector<uint8_t> tcinfo(disk::tcinfo_header_size + layout.columns.size() * disk::tcoldesc_size);
  uint8_t* bytes = tcinfo.data();
  disk::store(bytes, disk::tcinfo_bType, disk::table_signature);
  // The count and the descriptions come from the same map, so cCols matches what the item holds.
  disk::store(bytes, disk::tcinfo_cCols, layout.columns.size());
  for (size_t group = 0; group < disk::tcinfo_group_count; ++group) {
    disk::store(bytes, disk::tcinfo_group_end(group), layout.group_ends[group]);
  }
  disk::store(bytes, disk::tcinfo_hidRowIndex, layout.row_index);
  disk::store(bytes, disk::tcinfo_hnidRows, layout.row_matrix);
  uint8_t* at = bytes + disk::tcinfo_header_size;
  for (const auto& [id, column] : layout.columns) {
    disk::store(at, disk::tcoldesc_tag, column.tag);
    disk::store(at, disk::tcoldesc_ibData, column.offset);
    disk::store(at, disk::tcoldesc_cbData, column.size);
    disk::store(at, disk::tcoldesc_iBit, column.bit);
    at += disk::tcoldesc_size;
  }
  return tcinfo;
}

table_layout new_table_layout(const std::vector<prop_tag>& columns) {
  std::vector<prop_tag> ordered{disk::tag_ltp_row_id, disk::tag_ltp_row_ver};
  // Holding both row ids from the start means that a tag with one of these ids but another type,
  // or a second naming of either, ends in the duplicate branch.
  std::set<prop_id> named{get_tag_id(disk::tag_ltp_row_id), get_tag_id(disk::tag_ltp_row_ver)};
  bool row_id_named = false;
  bool row_ver_named = false;
  std::vector<prop_tag> others;
  for (const prop_tag tag : columns) {
    if (tag == disk::tag_ltp_row_id && !row_id_named) {
      row_id_named = true;
    } else if (tag == disk::tag_ltp_row_ver && !row_ver_named) {
      row_ver_named = true;
    } else if (!named.insert(get_tag_id(tag)).second) {
      throw duplicate_key<unsigned int>(tag);
    } else {
      // Called only for its exception, so that an unsupported type is reported before the number
      // of columns is looked at.
      cell_width_for_type(get_tag_type(tag));
      others.push_back(tag);
    }
  }
  if (ordered.size() + others.size() > disk::tcinfo_max_columns) throw std::length_error("too many columns");
  // One pass per width keeps the given order among cells of equal width.
  for (const uint8_t width : {8, 4, 2, 1}) {
    for (const prop_tag tag : others) {
      if (cell_width_for_type(get_tag_type(tag)) == width) ordered.push_back(tag);
    }
  }

  table_layout layout;
  uint16_t offset = 0;
  uint8_t bit = 0;
  for (const prop_tag tag : ordered) {
    const uint8_t width = cell_width_for_type(get_tag_type(tag));
    layout.columns[get_tag_id(tag)] = column_description{tag, offset, width, bit++};
    offset = static_cast<uint16_t>(offset + width);
    // Widths never grow past this point in a way that matters: the leading row columns and the 8-
    // and 4-byte cells all count in the first group, then come 2 and 1. Each end therefore stops
    // after its last cell, and an empty group ends where the one before it does. Row id, row
    // version, then cells of 8, 2 and 1 bytes start at 0, 4, 8, 16 and 18, giving ends 16, 18 and
    // 19.
    if (width >= 4) layout.group_ends[disk::tci_4b] = offset;
    if (width >= 2) layout.group_ends[disk::tci_2b] = offset;
    layout.group_ends[disk::tci_1b] = offset;
  }
  // One bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2.
  layout.group_ends[disk::tci_bm] = static_cast<uint16_t>(offset + (ordered.size() + 7) / 8);
  return layout;
}

uint8_t cell_width_for_type(uint16_t type) {
  // A 16-byte GUID does not fit a cell: like every variable-size value it stands in the heap or
  // a subnode, and the cell holds its HNID.
  const size_t fixed = type == prop_type_guid ? 0 : get_fixed_value_size(type);
  if (fixed != 0) return static_cast<uint8_t>(fixed);
  switch (type) {
    case prop_type_object:
    case prop_type_string:
    case prop_type_wstring:
    // Listed although its size is fixed, because the width was set to 0 above; without this case a
    // GUID column would throw.
    case prop_type_guid:
    case prop_type_binary:
    case prop_type_mv_short:
    case prop_type_mv_long:
    case prop_type_mv_float:
    case prop_type_mv_double:
    case prop_type_mv_currency:
    case prop_type_mv_apptime:
    case prop_type_mv_longlong:
    case prop_type_mv_string:
    case prop_type_mv_wstring:
    case prop_type_mv_systime:
    case prop_type_mv_guid:
    case prop_type_mv_binary:
      return 4;
    default:
      throw std::invalid_argument("invalid type");
  }
}

}  // namespace pstcore
