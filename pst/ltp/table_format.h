// The table context (TC in the published PST format): rows of property cells kept in the heap of
// one node, whose hidUserRoot names the TCINFO item. All integers are little-endian.
//
// TCINFO: the header (bType, cCols, the four group ends rgib, the row index, the row matrix and
// an unused index) followed by cCols TCOLDESCs. A row holds its 4- and 8-byte cells, then its
// 2-byte cells, then its 1-byte cells, then the cell existence block (CEB), whose bit n (most
// significant bit first) says whether the cell of the column with iBit n exists. The 4 bytes at
// offset 0 of every row are its row id.
//
// The row index is a B-tree-on-heap from row id (u32) to row number (u16 in ANSI files, u32
// otherwise). The row matrix is a heap item holding every row back to back, or a subnode whose
// data blocks each hold as many whole rows as fit, the rest of a full block being padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/disk_field.h"

namespace pstcore::disk {

// TCINFO.
inline constexpr size_t tcinfo_header_size = 22;
inline constexpr field tcinfo_bType{0, 1};  // table_signature
inline constexpr field tcinfo_cCols{1, 1};  // number of TCOLDESCs
// rgib: the end offsets of the 4-and-8-byte cells, the 2-byte cells, the 1-byte cells and the
// CEB; the last is the row size.
inline constexpr size_t tcinfo_rgib = 2;
inline constexpr size_t tcinfo_group_count = 4;
inline constexpr size_t tci_4b = 0;
inline constexpr size_t tci_2b = 1;
inline constexpr size_t tci_1b = 2;
inline constexpr size_t tci_bm = 3;
constexpr field tcinfo_group_end(size_t group) { return field{tcinfo_rgib + 2 * group, 2}; }
inline constexpr field tcinfo_hidRowIndex{10, 4};  // the row index's BTHHEADER item
inline constexpr field tcinfo_hnidRows{14, 4};     // the row matrix: 0, a HID or a subnode's NID
inline constexpr field tcinfo_hidIndex{18, 4};     // deprecated; never used
inline constexpr uint8_t table_signature = 0x7C;
// cCols is one byte.
inline constexpr size_t tcinfo_max_columns = 255;

// TCOLDESC, the description of one column, at tcinfo_header_size + 8 × column.
inline constexpr size_t tcoldesc_size = 8;
inline constexpr field tcoldesc_tag{0, 4};     // the column's property tag
inline constexpr field tcoldesc_ibData{4, 2};  // the cell's offset in the row
inline constexpr field tcoldesc_cbData{6, 1};  // the cell's width: 1, 2, 4 or 8
inline constexpr field tcoldesc_iBit{7, 1};    // the column's bit in the CEB

// The cells that every row has: its row id at offset 0, and its version.
inline constexpr unsigned int tag_ltp_row_id = 0x67F20003;   // PidTagLtpRowId
inline constexpr unsigned int tag_ltp_row_ver = 0x67F30003;  // PidTagLtpRowVer
inline constexpr field row_dwRowID{0, 4};

}  // namespace pstcore::disk
