// The layout of a table context as a table holds it in memory: its columns by property id, its
// group ends, and where its row index and row matrix are; read from and written back to the
// TCINFO item (table_format.h). Also the arithmetic of rows in a row matrix kept in a subnode,
// and of the cell existence block.
//
// Reading checks every part of TCINFO that a later cell access relies on, so that a corrupt
// table raises an exception when it is opened instead of reading outside a row.
#pragma once

#include <array>
#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ltp/heap_format.h"
#include "pst/ltp/prop_types.h"
#include "pst/ltp/table_format.h"

namespace pstcore {

struct column_description {
  prop_tag tag = 0;
  uint16_t offset = 0;  // ibData
  uint8_t size = 0;     // cbData
  uint8_t bit = 0;      // iBit
  bool operator==(const column_description&) const = default;
};

struct table_layout {
  // One entry per column, by property id: a sorted vector, as tables have a few dozen columns at
  // most and are opened once for each message written.
  boost::container::flat_map<prop_id, column_description> columns;
  // TCI_4b, TCI_2b, TCI_1b, TCI_bm.
  std::array<uint16_t, disk::tcinfo_group_count> group_ends{};
  heap_id row_index = 0;        // hidRowIndex
  heap_node_id row_matrix = 0;  // hnidRows
  uint16_t row_size() const { return group_ends[disk::tci_bm]; }
  uint16_t ceb_offset() const { return group_ends[disk::tci_1b]; }
  size_t ceb_size() const { return group_ends[disk::tci_bm] - group_ends[disk::tci_1b]; }
};

// The layout a TCINFO item describes. Throws database_corrupt "unable to construct table" for
// an item shorter than its header; sig_mismatch "heap_sig_tc expected" (location 0, `nid`, the
// byte found, 0x7C) for a wrong bType; database_corrupt "Invalid size offsets in TCINFO" when
// the group ends are out of order or the CEB has fewer bits than there are columns; and
// "invalid column description" for a column whose cell does not lie within the
// row or whose bit is not in the CEB. The column count is the smaller of cCols
// and the descriptions the item holds; a later description of a property id replaces an
// earlier one. A cell width other than 1, 2, 4 or 8 is kept: reading that column's cells fails.
table_layout parse_tcinfo(const std::vector<uint8_t>& tcinfo, uint32_t nid);
// The header part of parse_tcinfo, with its checks: the layout without its columns, of a TCINFO
// item of `item_size` bytes whose first disk::tcinfo_header_size bytes (when it has them) are at
// `header`.
table_layout parse_tcinfo_header(const uint8_t* header, size_t item_size, uint32_t nid);

// The TCINFO item of `layout`: its columns in ascending property id.
std::vector<uint8_t> build_tcinfo(const table_layout& layout);

// The layout of a new table over `columns`, with no row index and no rows yet. Every row starts
// with its row id (PidTagLtpRowId) and row version (PidTagLtpRowVer), whether `columns` names
// them or not; the other cells follow by width, 8- and 4-byte cells first (in that order), then
// 2-byte, then 1-byte cells, each group in the order given, and the existence bits are numbered
// in the same order. Throws std::invalid_argument "invalid type" for a type a cell cannot hold,
// duplicate_key<unsigned int> carrying the tag for a property id named twice, and
// std::length_error "too many columns" for more columns than TCINFO counts.
table_layout new_table_layout(const std::vector<prop_tag>& columns);

// The cell width of a column of a property type: 1, 2, 4 or 8, variable-size types taking 4 for
// their HNID. Throws std::invalid_argument "invalid type" for a type a table cannot hold.
uint8_t cell_width_for_type(uint16_t type);

// Rows of a row matrix in a subnode: whole rows per data block of `block_size` bytes.
constexpr uint64_t rows_per_block(uint64_t block_size, uint64_t row_size) {
  return row_size == 0 ? 0 : block_size / row_size;
}
// The data size of a matrix of `rows` rows in blocks of `block_size` bytes.
// REQUIRES: row_size <= block_size.
constexpr uint64_t matrix_data_size(uint64_t rows, uint64_t block_size, uint64_t row_size) {
  const uint64_t per_block = rows_per_block(block_size, row_size);
  return block_size * (rows / per_block) + (rows % per_block) * row_size;
}
// The rows of a matrix whose `block_count` blocks hold `block_size` bytes each but the last,
// which holds `last_block_size`. REQUIRES: block_count > 0, row_size <= block_size.
constexpr uint64_t matrix_row_count(uint64_t block_count, uint64_t last_block_size, uint64_t block_size,
                                    uint64_t row_size) {
  return last_block_size / row_size + (block_count - 1) * rows_per_block(block_size, row_size);
}

// Bit `bit` of the cell existence block starting at `ceb`. REQUIRES: bit < 8 × the CEB's size.
inline bool ceb_test(const uint8_t* ceb, size_t bit) { return (ceb[bit / 8] & (0x80 >> (bit % 8))) != 0; }
inline void ceb_set(uint8_t* ceb, size_t bit, bool exists) {
  const auto mask = static_cast<uint8_t>(0x80 >> (bit % 8));
  ceb[bit / 8] = exists ? static_cast<uint8_t>(ceb[bit / 8] | mask) : static_cast<uint8_t>(ceb[bit / 8] & ~mask);
}

}  // namespace pstcore
