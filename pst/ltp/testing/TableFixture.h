// Test support: table contexts built by hand into a fixture file, byte by byte from the published
// format rather than through the library's format headers or writers, so that a reader that
// agrees only with its own writer shows up as a failing test.
//
// A table's heap is one page: the HNHDR, the items, the page map. Its items are TCINFO (HID
// 0x20), the row index's BTHHEADER (0x40), the row index leaf (0x60, absent without rows) and,
// when the rows stay in the heap, the row matrix (next HID). Rows kept in a subnode are laid out
// in blocks of the variant's largest data block, each holding as many whole rows as fit.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pst/ndb/testing/PstFixture.h"

namespace pst_testing {

inline void PutLE(std::string& bytes, size_t at, size_t width, uint64_t value) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A heap of one page holding `items` as HIDs 0x20, 0x40, ...
inline std::string HeapImage(uint8_t client_signature, uint32_t user_root, const std::vector<std::string>& items) {
  std::string page(12, '\0');
  PutLE(page, 2, 1, 0xEC);
  PutLE(page, 3, 1, client_signature);
  PutLE(page, 4, 4, user_root);
  std::vector<size_t> offsets = {12};
  for (const std::string& item : items) {
    page += item;
    offsets.push_back(page.size());
  }
  if (page.size() % 2 != 0) page.push_back('\0');
  const size_t map = page.size();
  PutLE(page, 0, 2, map);
  PutLE(page, map, 2, items.size());
  PutLE(page, map + 2, 2, 0);
  for (size_t i = 0; i < offsets.size(); ++i) PutLE(page, map + 4 + 2 * i, 2, offsets[i]);
  return page;
}

// A property context of one heap page holding `props` ({tag, value bytes}): values of the types
// of up to 4 bytes stand in their entries (their low bytes), all others in heap items of their
// own (an empty value as HID 0).
inline std::string PropertyContextImage(std::vector<std::pair<uint32_t, std::string>> props) {
  std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return (a.first >> 16) < (b.first >> 16); });
  const auto hid = [](size_t index) { return static_cast<uint32_t>((index + 1) << 5); };
  std::string header(8, '\0');
  PutLE(header, 0, 1, 0xB5);
  PutLE(header, 1, 1, 2);
  PutLE(header, 2, 1, 6);
  PutLE(header, 4, 4, props.empty() ? 0 : hid(1));
  std::vector<std::string> items = {header, std::string()};
  for (const auto& [tag, value] : props) {
    const uint16_t type = tag & 0xFFFF;
    const bool in_entry = type == 0x02 || type == 0x03 || type == 0x04 || type == 0x0A || type == 0x0B;
    const size_t at = items[1].size();
    PutLE(items[1], at, 2, tag >> 16);
    PutLE(items[1], at + 2, 2, type);
    uint64_t cell = 0;
    if (in_entry) {
      for (size_t i = 0; i < value.size() && i < 4; ++i) cell |= uint64_t{static_cast<uint8_t>(value[i])} << (8 * i);
    } else if (!value.empty()) {
      cell = hid(items.size());
      items.push_back(value);
    }
    PutLE(items[1], at + 4, 4, cell);
  }
  if (props.empty()) items.pop_back();
  return HeapImage(0xBC, hid(0), items);
}

struct HandColumn {
  uint32_t tag;
  uint16_t offset;
  uint8_t size;
  uint8_t bit;
};

// One row: bytes at offsets, and existence bits.
class HandRow {
 public:
  HandRow(size_t row_size, size_t ceb_offset) : bytes_(row_size, '\0'), ceb_(ceb_offset) {}
  HandRow& Put(size_t offset, size_t width, uint64_t value) {
    PutLE(bytes_, offset, width, value);
    return *this;
  }
  HandRow& Bit(size_t bit) {
    bytes_[ceb_ + bit / 8] = static_cast<char>(bytes_[ceb_ + bit / 8] | (0x80 >> (bit % 8)));
    return *this;
  }
  // Puts the value and sets the column's bit.
  HandRow& Cell(const HandColumn& column, uint64_t value) {
    return Put(column.offset, column.size, value).Bit(column.bit);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t ceb_;
};

struct HandTable {
  std::vector<HandColumn> columns;
  std::array<uint16_t, 4> ends{};  // TCI_4b, TCI_2b, TCI_1b, TCI_bm
  std::vector<HandRow> rows;
  bool rows_in_subnode = false;
  uint32_t rows_nid = 0x3F;   // the row matrix subnode (node type 0x1F)
  int declared_columns = -1;  // cCols when not the number of columns
  uint8_t table_type = 0x7C;
  // Items appended to the heap after the table's own (for cell values): HIDs follow the table's.
  std::vector<std::string> extra_items;
  // Subnodes of the table node besides the row matrix: nid and data.
  std::vector<std::pair<uint32_t, std::string>> extra_subnodes;

  HandRow NewRow() const { return HandRow(ends[3], ends[2]); }
};

// Builds nodes into a fixture: call AddTable or AddNode for each node, then Finish once.
class TableFileBuilder {
 public:
  explicit TableFileBuilder(PstFixture& fixture) : f_(fixture) { f_.Set(HeaderField::kNextBid, 0x100000); }

  // The HID the n-th heap item (from 0) gets.
  static uint32_t Hid(size_t index) { return static_cast<uint32_t>((index + 1) << 5); }
  // The HIDs of the table's rows item and of its first extra item.
  static uint32_t RowsHid() { return Hid(3); }
  static uint32_t ExtraHid(const HandTable& t, size_t index) {
    return Hid(3 + (t.rows_in_subnode || t.rows.empty() ? 0 : 1) + index);
  }

  size_t BlockPayload() const { return f_.MaxBlockData(); }
  // From now on, data blocks of an OST-2013 fixture are stored zlib-compressed where that makes
  // them smaller, as OST files keep them.
  void CompressData() { compress_ = f_.Variant() == PstVariant::kOst2013; }
  bool Ansi() const { return f_.Variant() == PstVariant::kAnsi; }

  std::string TableHeap(const HandTable& t) const {
    std::string tcinfo(22, '\0');
    PutLE(tcinfo, 0, 1, t.table_type);
    PutLE(tcinfo, 1, 1, t.declared_columns >= 0 ? static_cast<uint64_t>(t.declared_columns) : t.columns.size());
    for (size_t i = 0; i < 4; ++i) PutLE(tcinfo, 2 + 2 * i, 2, t.ends[i]);
    PutLE(tcinfo, 10, 4, Hid(1));
    for (size_t i = 0; i < t.columns.size(); ++i) {
      PutLE(tcinfo, 22 + 8 * i, 4, t.columns[i].tag);
      PutLE(tcinfo, 26 + 8 * i, 2, t.columns[i].offset);
      PutLE(tcinfo, 28 + 8 * i, 1, t.columns[i].size);
      PutLE(tcinfo, 29 + 8 * i, 1, t.columns[i].bit);
    }
    const size_t index_width = Ansi() ? 2 : 4;
    std::string header(8, '\0');
    PutLE(header, 0, 1, 0xB5);
    PutLE(header, 1, 1, 4);
    PutLE(header, 2, 1, index_width);
    std::vector<std::string> items = {tcinfo, header};
    if (!t.rows.empty()) {
      PutLE(items[1], 4, 4, Hid(2));
      std::map<uint32_t, size_t> index;
      for (size_t r = 0; r < t.rows.size(); ++r) {
        const std::string& row = t.rows[r].Bytes();
        uint32_t id = 0;
        for (size_t i = 0; i < 4; ++i) id |= uint32_t{static_cast<uint8_t>(row[i])} << (8 * i);
        index[id] = r;
      }
      std::string leaf;
      for (const auto& [id, r] : index) {
        const size_t at = leaf.size();
        PutLE(leaf, at, 4, id);
        PutLE(leaf, at + 4, index_width, r);
      }
      items.push_back(leaf);
      if (t.rows_in_subnode) {
        PutLE(items[0], 14, 4, t.rows_nid);
      } else {
        std::string matrix;
        for (const HandRow& row : t.rows) matrix += row.Bytes();
        PutLE(items[0], 14, 4, Hid(items.size()));
        items.push_back(matrix);
      }
    }
    items.insert(items.end(), t.extra_items.begin(), t.extra_items.end());
    return HeapImage(0x7C, Hid(0), items);
  }

  // The rows of a matrix in a subnode, block by block.
  std::string MatrixData(const HandTable& t) const {
    const size_t per_block = BlockPayload() / t.ends[3];
    std::string data;
    for (size_t r = 0; r < t.rows.size(); ++r) {
      if (r != 0 && r % per_block == 0) data.resize(r / per_block * BlockPayload(), '\0');
      data += t.rows[r].Bytes();
    }
    return data;
  }

  void AddTable(uint32_t nid, const HandTable& t, uint32_t parent = 0) {
    std::vector<std::pair<uint32_t, std::string>> subnodes = t.extra_subnodes;
    if (t.rows_in_subnode && !t.rows.empty()) subnodes.emplace_back(t.rows_nid, MatrixData(t));
    AddNode(nid, TableHeap(t), subnodes, parent);
  }

  // A node of the node B-tree with its data and subnodes (each given by its data).
  void AddNode(uint32_t nid, const std::string& data,
               const std::vector<std::pair<uint32_t, std::string>>& subnodes = {}, uint32_t parent = 0) {
    const uint64_t data_bid = AddData(data);
    uint64_t subnode_bid = 0;
    if (!subnodes.empty()) {
      std::vector<SubnodeRecord> records;
      for (const auto& [sub, bytes] : subnodes) records.push_back({sub, AddData(bytes), 0});
      std::sort(records.begin(), records.end(),
                [](const SubnodeRecord& a, const SubnodeRecord& b) { return a.nid < b.nid; });
      subnode_bid = NextBid(true);
      blocks_.push_back(f_.AddBlock(subnode_bid, f_.SubnodeLeafImage(records)));
    }
    nodes_.push_back({nid, data_bid, subnode_bid, parent});
  }

  // Writes the block and node B-trees.
  void Finish() {
    f_.SetBbtRoot(f_.AddBbt(blocks_));
    std::sort(nodes_.begin(), nodes_.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.nid < b.nid; });
    f_.SetNbtRoot(f_.AddNbtLeaf(nodes_));
  }

 private:
  uint64_t NextBid(bool internal) {
    next_bid_ += 4;
    return next_bid_ | (internal ? 2 : 0);
  }
  // Data of one block, or of an extended block over full blocks.
  uint64_t AddData(const std::string& data) {
    if (data.size() <= BlockPayload()) {
      const uint64_t bid = NextBid(false);
      std::string stored(compressBound(data.size()), '\0');
      uLongf size = stored.size();
      if (compress_ &&
          compress2(reinterpret_cast<Bytef*>(stored.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                    data.size(), 9) == Z_OK &&
          size < data.size()) {
        stored.resize(size);
        blocks_.push_back(f_.AddBlock(bid, stored, static_cast<uint16_t>(data.size())));
      } else {
        blocks_.push_back(f_.AddBlock(bid, data));
      }
      return bid;
    }
    std::vector<uint64_t> children;
    for (size_t at = 0; at < data.size(); at += BlockPayload()) {
      const uint64_t bid = NextBid(false);
      blocks_.push_back(f_.AddBlock(bid, data.substr(at, BlockPayload())));
      children.push_back(bid);
    }
    const uint64_t bid = NextBid(true);
    blocks_.push_back(f_.AddBlock(bid, f_.ExtendedBlockImage(1, static_cast<uint32_t>(data.size()), children)));
    return bid;
  }

  PstFixture& f_;
  bool compress_ = false;
  uint64_t next_bid_ = 0x100;
  std::vector<BlockRecord> blocks_;
  std::vector<NodeRecord> nodes_;
};

}  // namespace pst_testing
