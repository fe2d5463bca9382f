// The B-tree-on-heap (BTH in the published PST format): a sorted map from fixed-size keys to
// fixed-size values whose header and nodes are items of one heap-on-node. All integers are
// little-endian.
//
// The BTHHEADER is an 8-byte item. A leaf is one item of records {key, value}, an intermediate
// node one item of records {key, child HID}, both packed in ascending key order; an intermediate
// record's key is no larger than any key under its child.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ltp/heap_format.h"
#include "pst/ndb/disk_field.h"

namespace pstcore::disk {

// BTHHEADER.
inline constexpr size_t bth_header_size = 8;
inline constexpr field bth_bType{0, 1};       // bth_signature
inline constexpr field bth_cbKey{1, 1};       // key bytes of a record
inline constexpr field bth_cbEnt{2, 1};       // value bytes of a leaf record
inline constexpr field bth_bIdxLevels{3, 1};  // level of the root: 0 when it is a leaf
inline constexpr field bth_hidRoot{4, 4};     // the root item; 0 for an empty tree
inline constexpr uint8_t bth_signature = 0xB5;

// An intermediate record's value: the HID of the child.
inline constexpr size_t bth_child_id_size = 4;

// A property entry (the value of a property context's BTH record, after the 2-byte property
// id): the property type, then the value itself for values of 1, 2 or 4 bytes (in the low
// bytes) or else an HNID.
struct prop_entry {
  uint16_t type = 0;
  uint32_t id = 0;
  bool operator==(const prop_entry&) const = default;
};
inline constexpr size_t prop_entry_size = 6;
inline constexpr field prop_entry_wPropType{0, 2};
inline constexpr field prop_entry_dwValueHnid{2, 4};

// How many records of `record_size` bytes the largest heap item holds: more would not fit one
// node's item.
constexpr size_t bth_max_records(size_t record_size) { return heap_max_item_size / record_size; }

}  // namespace pstcore::disk
