// Ids and records shared by every part of the node database.
#pragma once

#include <cstdint>

namespace pstcore {

// A node id (nid): the node type in the low 5 bits, an index in the upper 27.
using node_id = unsigned int;
inline constexpr unsigned int nid_type_mask = 0x1F;
inline constexpr unsigned int nid_index_shift = 5;
inline constexpr unsigned int nid_max_index = 0x07FFFFFF;
inline constexpr unsigned int nid_type_count = 32;

// A block id (bid): new ids are spaced by 4; bit 1 marks an internal block (extended and
// subnode blocks); bit 0 is not part of the key and is cleared before a lookup.
using block_id = unsigned long long;
inline constexpr block_id bid_step = 4;
inline constexpr block_id bid_internal_bit = 2;
inline constexpr block_id bid_ignored_bit = 1;

// A page in the file: its page id and file offset (a BREF on disk). Offset 0 means that the page
// has no place in the file yet.
struct page_ref {
  uint64_t id = 0;
  uint64_t offset = 0;
  bool operator==(const page_ref&) const = default;
};

// A node record of the node B-tree.
struct NBTLEAFENTRY_INFO {
  node_id nid = 0;
  block_id data_bid = 0;
  block_id subnode_bid = 0;
  node_id parent_nid = 0;
  bool operator==(const NBTLEAFENTRY_INFO&) const = default;
};

// A block record of the block B-tree.
struct BBTLEAFENTRY_INFO {
  block_id bid = 0;
  uint64_t offset = 0;
  uint16_t stored_size = 0;
  uint16_t inflated_size = 0;
  uint16_t ref_count = 0;
  bool operator==(const BBTLEAFENTRY_INFO&) const = default;
};

// A subnode record of a subnode tree: the subnode's id, its data tree and its own subnode tree.
struct SLENTRY_INFO {
  node_id nid = 0;
  block_id data_bid = 0;
  block_id subnode_bid = 0;
  bool operator==(const SLENTRY_INFO&) const = default;
};

// The kind of an update record of the node or block B-tree.
enum update_op : uint32_t {
  update_none = 0,    // skipped
  update_insert = 1,  // the key must not be in the tree yet
  update_modify = 2,  // replaces the value of a key in the tree
  update_remove = 3,  // deletes a key in the tree
};

// One change of the node B-tree, as a node save or a node deletion records it.
struct nbt_update {
  update_op op = update_none;
  node_id key = 0;
  NBTLEAFENTRY_INFO value;
  bool operator==(const nbt_update&) const = default;
};

// One change of the block B-tree: a block entering it, or a reference gained or given back.
struct bbt_update {
  update_op op = update_none;
  block_id key = 0;
  BBTLEAFENTRY_INFO value;
  bool operator==(const bbt_update&) const = default;
};

// The allocation fields of the header, as the allocation map exchanges them with the database.
struct root_info {
  uint32_t amap_valid = 0;  // fAMapValid: 2 when the maps are valid, 0 while they are rewritten
  uint64_t amap_last = 0;   // ibAMapLast: offset of the last allocation map page
  uint64_t file_eof = 0;    // ibFileEof: end of the used area of the file
  uint64_t amap_free = 0;   // cbAMapFree: free bytes according to the allocation maps
  uint64_t pmap_free = 0;   // cbPMapFree: free bytes of the page maps
  bool operator==(const root_info&) const = default;
};

}  // namespace pstcore
