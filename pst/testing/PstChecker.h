// Test support: an independent check of a Unicode PST file against the published PST format
// ([MS-PST]), made from the file's bytes alone.
//
// The checker reads the file as a strict reader would, with layouts and rules written out here on
// their own rather than taken from the library's format headers or page objects: a wrong constant
// or rule in the writer then shows up as a fault instead of agreeing with itself. It checks
//   - the header: its magic numbers, version, both CRCs, the deprecated free maps, the sentinel,
//     the allocation fields against the maps and the file's size, and the id counters against the
//     ids in use;
//   - the allocation maps: an AMap page every period, a PMap, FMap and FPMap page wherever the
//     format places one, each with its type, signature, page id and CRC; every AMap bitmap against
//     the space that pages and blocks take, to the slot; the PMap, FPMap and FMap contents;
//   - the density list: its page, its entry count (what the page has room for), the order and the
//     free counts of its entries, its padding;
//   - both B-trees: every page's trailer, layout and level, the order of the keys, and the fill of
//     each level (reported, see PstCheckResult);
//   - every block the block B-tree lists: its trailer and CRC, and that the trees refer only to
//     blocks that it lists;
//   - the nodes a PST file must have, the columns of the table templates and of every folder's
//     tables, and the string stream of the name-to-id map.
//
// Only the block encodings are taken from the library (block_encoding.h): the substitution tables
// are data of the format, and readers of our files decode with the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pst_testing {

// The pages and entries of one level of a B-tree.
struct BTreeLevel {
  uint64_t pages = 0;
  uint64_t entries = 0;
};

// The shape of a node or block B-tree.
struct BTreeShape {
  std::vector<BTreeLevel> levels;  // [0] the leaves, the root last
  uint64_t entries = 0;            // entries of the leaves
  size_t leaf_capacity = 0;        // entries a leaf page holds at most
  size_t nonleaf_capacity = 0;     // entries a nonleaf page holds at most

  size_t Depth() const { return levels.size(); }
  // The fewest levels that can hold `entries`.
  size_t LeastDepth() const;
  // The share of the room of level `level`'s pages that its entries take (0 to 1).
  double Fill(size_t level) const;
};

// A map page the format places in the file, as found there.
struct MapPageFound {
  uint8_t type = 0;  // 0x82 FMap, 0x83 PMap, 0x84 AMap, 0x85 FPMap
  uint64_t offset = 0;
};

struct PstCheckResult {
  // Every rule the file breaks, each with where; empty for a file that follows the format.
  std::vector<std::string> faults;
  BTreeShape nbt;
  BTreeShape bbt;
  uint64_t amap_pages = 0;
  // Every map page the format places in the file (AMap pages included), in file order.
  std::vector<MapPageFound> map_pages;
  size_t dlist_entries = 0;
};

struct PstCheckOptions {
  // Reads every block the block B-tree lists (its trailer and CRC). Without it only the trees, the
  // maps and the nodes the checks need are read: for files of many gigabytes.
  bool read_every_block = true;
  // The file is a whole message store: checks the nodes every PST file must have and the columns of
  // the table templates and of every folder's tables. Without it (a node database of a test, which
  // holds only what the test wrote, under ids it chose) the node ids are not held against the
  // header's counters, and the name-to-id map is still checked when the file has one.
  bool complete_store = true;
};

// Checks the PST file at `path` (see above). Never throws for what the file holds; a file that
// cannot be read at all gives a fault saying so.
PstCheckResult InspectPstFile(const std::string& path, const PstCheckOptions& options = {});

// The faults of the file at `path`: InspectPstFile(path).faults.
std::vector<std::string> CheckPstFile(const std::string& path);

}  // namespace pst_testing
