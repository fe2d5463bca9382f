// Table contexts: the rows and property columns of a folder's hierarchy and contents tables and
// of a message's recipient and attachment tables, kept in the heap of one node (table_format.h
// gives the layout). A table is opened over a node in the variant of its file, read by row and
// column, and changed by adding rows and columns and by setting, writing and deleting cells.
// The changes reach the node's data when the table saves the node, hands it out (get_node), saves
// a value subnode (whose save saves the node too) or goes; save() records the node in the
// database. The row a cell was last written to is held in memory and put into the row matrix
// once, when a cell of another row is written, when rows or columns are added or deleted, and
// at those same points; reads of the table see it as changed.
//
// Rows are numbered from 0; a column is always found by the property id of the tag given (its
// type half is ignored). A table is used by one thread at a time and takes no lock of its own.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/prop_types.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/table_layout.h"
#include "pst/ndb/node.h"

namespace pstcore {

class table_impl;
class const_table_row_iter;

// One row of a table seen as a property object: a recipient of a message is such a row.
class const_table_row : public const_property_object {
 public:
  const_table_row(uint64_t row, const boost::shared_ptr<table_impl>& table) : row_(row), table_(table) {}

  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> get_string_converter() const override;
  // The column tags whose cell exists in this row, in ascending property id.
  std::vector<prop_tag> get_prop_list() const override;
  // The column's type; the row is not consulted.
  uint16_t get_prop_type(prop_tag tag) const override;
  bool prop_exists(prop_tag tag) const override;
  size_t size(prop_tag tag) const override;
  hnid_stream_device open_prop_stream(prop_tag tag) override;
  // The cell, cut to 1, 2, 4 or 8 bytes.
  uint8_t get_value_1(prop_tag tag) const override;
  uint16_t get_value_2(prop_tag tag) const override;
  uint32_t get_value_4(prop_tag tag) const override;
  uint64_t get_value_8(prop_tag tag) const override;
  // The cell's value, as table_impl::read_cell gives it.
  std::vector<uint8_t> get_value_variable(prop_tag tag) const override;

  uint64_t get_row() const { return row_; }
  const boost::shared_ptr<table_impl>& get_table() const { return table_; }

 private:
  uint64_t row_;
  boost::shared_ptr<table_impl> table_;
};

class table_impl : public boost::enable_shared_from_this<table_impl> {
 public:
  virtual ~table_impl() = default;

  // The row of a row id. Throws key_not_found<unsigned int> carrying the id.
  virtual uint64_t lookup_row(uint32_t row_id) const = 0;
  // The node the table's heap works on: to find subnodes in, to save and to reach the database.
  virtual const node& get_node() const = 0;
  virtual node& get_node() = 0;
  // The raw cell, zero-extended (the HNID for a variable-size type). Throws
  // key_not_found<unsigned int> carrying the tag when there is no such column or the cell is
  // absent from the row, std::out_of_range "row >= size()" for a row past the end, and
  // database_corrupt "get_cell_value: invalid cell size" for a column whose width is not 1, 2,
  // 4 or 8.
  virtual uint64_t get_cell_value(uint64_t row, prop_tag tag) const = 0;
  // The value, whole: a fixed-size type's bytes of the cell itself (every fixed-size type but
  // the GUID stands in its cell), else what the cell's HNID names. Throws as get_cell_value does.
  virtual std::vector<uint8_t> read_cell(uint64_t row, prop_tag tag) const = 0;
  // A stream over the value that read_cell gives.
  virtual hnid_stream_device open_cell_stream(uint64_t row, prop_tag tag) = 0;
  // The columns' tags, in ascending property id.
  virtual std::vector<prop_tag> get_prop_list() const = 0;
  // The column's type. Throws key_not_found<unsigned int> carrying the tag.
  virtual uint16_t get_column_type(prop_tag tag) const = 0;
  // The row's row id (the 4 bytes at offset 0 of the row).
  virtual uint32_t get_row_id(uint64_t row) const = 0;
  // The number of rows.
  virtual uint64_t size() const = 0;
  // False for a column the table lacks, whatever the row; else the row's existence bit (throws
  // "row >= size()" for a row past the end).
  virtual bool prop_exists(uint64_t row, prop_tag tag) const = 0;
  // The byte size of the value that read_cell gives.
  virtual uint64_t get_cell_size(uint64_t row, prop_tag tag) const = 0;

  // Records the row-matrix subnode, when there is one, in the table's node and saves that node:
  // the blocks changed since the last save are placed, the others stay as they are.
  virtual void save() = 0;
  // For a table kept in a subnode: records the row-matrix subnode, when there is one, in the
  // table's node and the table's node in its parent, placing their changed blocks, but leaves the
  // parent unsaved, so that its owner saves it once after all its tables. Throws
  // std::logic_error "table node has no parent" for a table in a node of the node B-tree.
  virtual void save_into_parent() = 0;
  // Appends a zero row, enters it in the row index and sets its PidTagLtpRowId to `row_id` and
  // PidTagLtpRowVer to 0; returns its row. The rows before it are not rewritten: the row goes at
  // the end of the heap item, or of the last block of a matrix in a subnode (or starts a block);
  // in a subnode, the new row is held and its bytes are written when it is let go. Throws
  // duplicate_key<unsigned int> for an id already present, changing nothing; a table without those two columns throws
  // std::invalid_argument "invalid prop_tag" after the row is entered.
  virtual uint64_t add_row(uint32_t row_id) = 0;
  // Adds a column for the tag, rewriting every row and TCINFO. Throws duplicate_key<unsigned int>
  // carrying the tag for a property id that is already a column, std::invalid_argument "invalid
  // type" for a type no cell holds, and std::length_error "too many columns" when TCINFO holds
  // the most columns it can count; each changing nothing.
  virtual void add_column(prop_tag tag) = 0;
  // Removes the row and its index entry and closes the gap: later rows move up by one.
  virtual void delete_row(uint64_t row) = 0;
  // Clears the cell's existence bit in the held row; the cell's bytes and any value it names stay. Throws
  // key_not_found<unsigned int> for a missing column.
  virtual void delete_cell(uint64_t row, prop_tag tag) = 0;
  // Writes a fixed-width cell and sets its existence bit in the held row; only the row's bytes change. Throws
  // std::invalid_argument "invalid prop_tag" for a missing column and "invalid val" for a column width other than 1, 2,
  // 4, 8.
  virtual void set_cell_value(uint64_t row, prop_tag tag, uint64_t value) = 0;
  // Stores a variable-size value and puts its HNID into the cell of the held row: up to 3579 bytes in a heap
  // item, more in a subnode of node type 0x1F. A cell that already names a value has that value
  // rewritten: its heap item re-allocated, or its subnode resized (a value in a subnode stays
  // there). A PT_STRING8 column takes the bytes as UTF-16LE text and stores it in the
  // database's 8-bit character set, as property contexts read it. Empty bytes change nothing.
  // Throws key_not_found<unsigned int> for a missing column and std::invalid_argument "invalid
  // prop_tag" for a column whose cell is not 4 bytes wide.
  virtual void write_cell(uint64_t row, prop_tag tag, const std::vector<uint8_t>& bytes) = 0;
  // True when a column has the tag's property id.
  virtual bool has_column(prop_tag tag) const = 0;
  // The column of the tag's property id; null when there is none. It stays valid until a column
  // is added.
  virtual const column_description* find_column(prop_tag tag) const = 0;
  // set_cell_value and write_cell for a column that find_column gave, which is not looked up
  // again; they throw as those do, but for the missing column.
  virtual void set_cell_value(uint64_t row, const column_description& column, uint64_t value) = 0;
  virtual void write_cell(uint64_t row, const column_description& column, const std::vector<uint8_t>& bytes) = 0;

  // Row 0 and the row count, each holding this table.
  const_table_row_iter begin();
  const_table_row_iter end();
};

class const_table_row_iter {
 public:
  const_table_row_iter(uint64_t row, const boost::shared_ptr<table_impl>& table) : row_(row), table_(table) {}

  const_table_row operator*() const { return const_table_row(row_, table_); }
  const_table_row_iter& operator++() {
    ++row_;
    return *this;
  }
  bool operator==(const const_table_row_iter& other) const { return row_ == other.row_ && table_ == other.table_; }
  uint64_t get_row() const { return row_; }
  const boost::shared_ptr<table_impl>& get_table() const { return table_; }

 private:
  uint64_t row_;
  boost::shared_ptr<table_impl> table_;
};

// The table of one variant: T is the type of the row index's values (u16 in ANSI files, u32
// otherwise), D the database variant (unsigned int ANSI, unsigned long long Unicode,
// ost2013_type OST-2013), which fixes the block payload of a row matrix in a subnode.
template <class T, class D>
class basic_table : public table_impl {
 public:
  // Opens the table of `n`. Throws the heap's signature errors, those of parse_tcinfo, the row
  // index's errors, key_not_found<unsigned int> for a missing row-matrix subnode and
  // database_corrupt "Invalid size offsets in TCINFO" for rows in a subnode wider than a block.
  explicit basic_table(const node& n);
  // The same, with the node's heap made (without writing through) and its root item read.
  basic_table(const node& n, const boost::shared_ptr<heap_impl>& heap, const std::vector<uint8_t>& tcinfo);
  // Puts the changes not yet in the node there, for whoever else holds it; a failure is
  // reported on the diagnostic channel.
  ~basic_table() override;

  uint64_t lookup_row(uint32_t row_id) const override;
  const node& get_node() const override {
    flush();
    return node_;
  }
  node& get_node() override {
    flush();
    return node_;
  }
  uint64_t get_cell_value(uint64_t row, prop_tag tag) const override;
  std::vector<uint8_t> read_cell(uint64_t row, prop_tag tag) const override;
  hnid_stream_device open_cell_stream(uint64_t row, prop_tag tag) override;
  std::vector<prop_tag> get_prop_list() const override;
  uint16_t get_column_type(prop_tag tag) const override;
  uint32_t get_row_id(uint64_t row) const override;
  uint64_t size() const override;
  bool prop_exists(uint64_t row, prop_tag tag) const override;
  uint64_t get_cell_size(uint64_t row, prop_tag tag) const override;

  void save() override;
  void save_into_parent() override;
  uint64_t add_row(uint32_t row_id) override;
  void add_column(prop_tag tag) override;
  void delete_row(uint64_t row) override;
  void delete_cell(uint64_t row, prop_tag tag) override;
  void set_cell_value(uint64_t row, prop_tag tag, uint64_t value) override;
  void write_cell(uint64_t row, prop_tag tag, const std::vector<uint8_t>& bytes) override;
  bool has_column(prop_tag tag) const override;
  const column_description* find_column(prop_tag tag) const override;
  void set_cell_value(uint64_t row, const column_description& column, uint64_t value) override;
  void write_cell(uint64_t row, const column_description& column, const std::vector<uint8_t>& bytes) override;

  // Whole rows per block of a matrix in a subnode, else the rows the heap item holds.
  uint64_t rows_per_block() const;

 private:
  using row_index = bth_node<unsigned int, T>;
  // Data bytes of one block of a row matrix in a subnode.
  static constexpr uint64_t block_payload = disk::variant<D>::max_data_block_payload;

  basic_table(const node& n, const boost::shared_ptr<heap_impl>& heap);

  const boost::shared_ptr<heap_impl>& heap() const { return row_index_->get_heap(); }
  // Puts the held row into the matrix, lets it go, and puts the heap's changes into the node.
  void flush() const {
    release_held_row();
    heap()->flush();
  }
  // Once the table is saved: lets go of the heap pages and the blocks of the table's node and
  // row matrix that are in memory as saved, so that a table of many rows does not keep them.
  void let_go_saved_blocks();
  const column_description& column(prop_tag tag) const;
  uint64_t row_size() const { return layout_.row_size(); }
  // The rows the matrix holds, from its size: counted once when the table is opened, then kept in
  // row_count_ by the changes.
  uint64_t count_rows() const;
  // Puts `value` into the cell of `tag` in `cells` (a whole row) and sets the cell's existence
  // bit. Returns "invalid prop_tag" for a missing column and "invalid val" for a column width
  // other than 1, 2, 4 or 8, leaving `cells` as it was; else nullptr.
  const char* put_cell(std::vector<uint8_t>& cells, prop_tag tag, uint64_t value) const;
  // The same for the column `c`, which exists.
  const char* put_cell(std::vector<uint8_t>& cells, const column_description& c, uint64_t value) const;
  // The node offset (subnode) or buffer offset (heap) of byte `offset` of a row.
  uint64_t row_offset(uint64_t row, uint64_t offset) const;
  // Throws std::out_of_range "row >= size()" for a row past the end.
  void check_row(uint64_t row) const;
  // `count` bytes of a row from `offset` into `out`, the held row's as they are held. Throws "row
  // >= size()", and std::out_of_range "offset >= size()" or "sizeof(T) + offset >= size()" when
  // the bytes lie outside the row or the block.
  void read_row_into(uint64_t row, uint64_t offset, size_t count, uint8_t* out) const;
  // The row to change, held in held_cells_: the held row itself, else the row read after the
  // one held before is put into the matrix. The caller marks it changed once it has changed it.
  std::vector<uint8_t>& hold_row(uint64_t row);
  void mark_held_row_changed() { held_changed_ = true; }
  // Puts the held row into the matrix when it has changed since it was read or last put there.
  void store_held_row() const;
  // store_held_row, and then no row is held: for the changes that move or reshape rows, and for
  // whoever reads the matrix from the node.
  void release_held_row() const;
  // Writes a whole row into the matrix: only its bytes change, in the heap item or in the block
  // of the row.
  void write_row_bytes(uint64_t row, const std::vector<uint8_t>& bytes) const;
  uint64_t read_row_value(uint64_t row, uint64_t offset, size_t width) const;
  // The cell's HNID, existing.
  heap_node_id get_hnid(uint64_t row, prop_tag tag) const {
    return static_cast<heap_node_id>(get_cell_value(row, tag));
  }

  // Puts the matrix held in the buffer into the heap item, or into a new subnode from
  // disk::heap_max_item_size bytes on (saved at once when `save_subnode`).
  void store_buffer(bool save_subnode);
  // Records hnidRows in the TCINFO item.
  void write_row_matrix_id(heap_node_id id);
  // A new subnode of node type 0x1F holding `bytes`.
  node create_value_node(const std::vector<uint8_t>& bytes);
  // Every row of the subnode's matrix, back to back.
  std::vector<uint8_t> read_matrix_node() const;

  // No row held.
  static constexpr uint64_t no_row = ~uint64_t{0};

  node node_;
  boost::shared_ptr<row_index> row_index_;
  // The matrix of a table kept in the heap, as its item holds it but for the held row's changes.
  mutable std::vector<uint8_t> rows_buffer_;
  // The row cells were last written to (no_row when none) and its bytes, which reads take in
  // place of the matrix's; changed when they are not in the matrix yet.
  mutable uint64_t held_row_ = no_row;
  mutable std::vector<uint8_t> held_cells_;
  mutable bool held_changed_ = false;
  node rows_node_;
  table_layout layout_;
  uint64_t row_count_ = 0;
};

// The table of `n` in the variant of its database, or empty when the heap has no TCINFO item.
// Throws not_implemented "gust table" for node 0x730, before reading anything.
boost::shared_ptr<table_impl> open_table(const node& n);

// The number of rows of the table of `n` as size() of open_table's table gives it, read from the
// TCINFO header and the size of the row matrix alone: neither the columns nor the row index nor
// the rows are read. Throws as open_table does for a heap that is no table's, a TCINFO too short
// or with its group ends out of order, a row wider than a block in a subnode and a missing
// row-matrix subnode; database_corrupt "unable to construct table for node" for an empty TCINFO.
uint64_t count_table_rows(const node& n);

// The table of `n`, made first when the node holds none yet: a node without data, or whose
// heap has no TCINFO item, is given an empty table over new_table_layout(columns), with an
// empty row index and no rows. A node that already holds a table keeps it as it is: `columns`
// is not consulted then. The table works on its own copy of the node, like a property context;
// nothing is saved until the table's save(). Throws the errors of new_table_layout before
// changing anything, sig_mismatch "invalid client_sig" for a heap of another client (a property
// context), and the errors of open_table.
boost::shared_ptr<table_impl> create_table(const node& n, const std::vector<prop_tag>& columns);

// A handle on a table; copies share it.
class table {
 public:
  // Throws database_corrupt "unable to construct table for node" when open_table gives none (the
  // node's table has an empty TCINFO).
  explicit table(const node& n);

  table_impl* operator->() const { return impl_.get(); }
  table_impl& operator*() const { return *impl_; }
  const boost::shared_ptr<table_impl>& get_impl() const { return impl_; }

 private:
  boost::shared_ptr<table_impl> impl_;
};

extern template class basic_table<unsigned short, unsigned int>;
extern template class basic_table<unsigned int, unsigned long long>;
extern template class basic_table<unsigned int, ost2013_type>;

}  // namespace pstcore
