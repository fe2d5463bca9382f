#include "pst/ltp/table_layout.h"

#include <stdexcept>

#include "pst/ndb/exceptions.h"

namespace pstcore {

table_layout parse_tcinfo(const std::vector<uint8_t>& tcinfo, uint32_t nid) {
  if (tcinfo.size() < disk::tcinfo_header_size) throw std::runtime_error("unable to construct table");
  const uint8_t* bytes = tcinfo.data();
  const auto type = static_cast<uint32_t>(disk::load(bytes, disk::tcinfo_bType));
  if (type != disk::table_signature) throw sig_mismatch("heap_sig_tc expected", 0, nid, type, disk::table_signature);

  // The item may hold fewer descriptions than cCols claims; only whole ones count.
  const size_t held = (tcinfo.size() - disk::tcinfo_header_size) / disk::tcoldesc_size;
  const size_t count = std::min<size_t>(disk::load(bytes, disk::tcinfo_cCols), held);

  table_layout layout;
  for (size_t group = 0; group < disk::tcinfo_group_count; ++group) {
    layout.group_ends[group] = static_cast<uint16_t>(disk::load(bytes, disk::tcinfo_group_end(group)));
  }
  const auto& ends = layout.group_ends;
  if (!(ends[disk::tci_4b] <= ends[disk::tci_2b] && ends[disk::tci_2b] <= ends[disk::tci_1b] &&
        ends[disk::tci_1b] < ends[disk::tci_bm]) ||
      count > layout.ceb_size() * 8) {
    throw std::runtime_error("Invalid size offsets in TCINFO");
  }
  layout.row_index = static_cast<heap_id>(disk::load(bytes, disk::tcinfo_hidRowIndex));
  layout.row_matrix = static_cast<heap_node_id>(disk::load(bytes, disk::tcinfo_hnidRows));

  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = bytes + disk::tcinfo_header_size + i * disk::tcoldesc_size;
    column_description column;
    column.tag = static_cast<prop_tag>(disk::load(at, disk::tcoldesc_tag));
    column.offset = static_cast<uint16_t>(disk::load(at, disk::tcoldesc_ibData));
    column.size = static_cast<uint8_t>(disk::load(at, disk::tcoldesc_cbData));
    column.bit = static_cast<uint8_t>(disk::load(at, disk::tcoldesc_iBit));
    // Every later access of the cell and its bit trusts these, so none may reach outside the row.
    if (size_t{column.offset} + column.size > layout.row_size() || column.bit >= layout.ceb_size() * 8) {
      throw database_corrupt("invalid column description");
    }
    layout.columns[get_tag_id(column.tag)] = column;
  }
  return layout;
}

std::vector<uint8_t> build_tcinfo(const table_layout& layout) {
  std::vector<uint8_t> tcinfo(disk::tcinfo_header_size + layout.columns.size() * disk::tcoldesc_size);
  uint8_t* bytes = tcinfo.data();
  disk::store(bytes, disk::tcinfo_bType, disk::table_signature);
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

uint8_t cell_width_for_type(uint16_t type) {
  // A 16-byte GUID does not fit a cell: like every variable-size value it stands in the heap or
  // a subnode, and the cell holds its HNID.
  const size_t fixed = type == prop_type_guid ? 0 : get_fixed_value_size(type);
  if (fixed != 0) return static_cast<uint8_t>(fixed);
  switch (type) {
    case prop_type_object:
    case prop_type_string:
    case prop_type_wstring:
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
