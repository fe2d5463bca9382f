#include "pst/ltp/table.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ltp/string8.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// The node of the gust table, which this system never reads.
constexpr node_id gust_table_nid = 0x730;
// Node type of subnodes that hold large values and row matrices.
constexpr unsigned int value_node_type = 0x1F;

bool is_ansi(uint16_t format_version) { return format_version <= 15; }

// The size of a value that stands in its cell (every fixed-size type but the 16-byte GUID, as
// cell_width_for_type lays them out); 0 when the cell holds an HNID.
size_t inline_value_size(const column_description& c) {
  const uint16_t type = get_tag_type(c.tag);
  return type == prop_type_guid ? 0 : get_fixed_value_size(type);
}

// The rows of a matrix of rows of `row_size` bytes kept in the node `rows`, in blocks of
// `block_payload` bytes.
uint64_t rows_in_matrix_node(const node& rows, uint64_t row_size, uint64_t block_payload) {
  data_block* data = rows->ensure_data_block();
  const uint64_t blocks = data->get_page_count();
  if (blocks == 0 || data->get_total_size() == 0) return 0;
  return matrix_row_count(blocks, data->get_page(blocks - 1)->get_total_size(), block_payload, row_size);
}

// The data bytes of one block of a row matrix in a subnode, in a file of `format_version`.
uint64_t block_payload_of(uint16_t format_version) {
  if (is_ansi(format_version)) return disk::variant<unsigned int>::max_data_block_payload;
  if (format_version == disk::ost2013_format_version) return disk::variant<ost2013_type>::max_data_block_payload;
  return disk::variant<unsigned long long>::max_data_block_payload;
}

}  // namespace

// ---- const_table_row ----

boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> const_table_row::get_string_converter() const {
  return table_->get_node()->get_db()->get_string_converter();
}

std::vector<prop_tag> const_table_row::get_prop_list() const {
  std::vector<prop_tag> tags;
  for (const prop_tag tag : table_->get_prop_list()) {
    if (table_->prop_exists(row_, tag)) tags.push_back(tag);
  }
  return tags;
}

uint16_t const_table_row::get_prop_type(prop_tag tag) const { return table_->get_column_type(tag); }
bool const_table_row::prop_exists(prop_tag tag) const { return table_->prop_exists(row_, tag); }
size_t const_table_row::size(prop_tag tag) const { return static_cast<size_t>(table_->get_cell_size(row_, tag)); }
hnid_stream_device const_table_row::open_prop_stream(prop_tag tag) { return table_->open_cell_stream(row_, tag); }
uint8_t const_table_row::get_value_1(prop_tag tag) const {
  return static_cast<uint8_t>(table_->get_cell_value(row_, tag));
}
uint16_t const_table_row::get_value_2(prop_tag tag) const {
  return static_cast<uint16_t>(table_->get_cell_value(row_, tag));
}
uint32_t const_table_row::get_value_4(prop_tag tag) const {
  return static_cast<uint32_t>(table_->get_cell_value(row_, tag));
}
uint64_t const_table_row::get_value_8(prop_tag tag) const { return table_->get_cell_value(row_, tag); }
std::vector<uint8_t> const_table_row::get_value_variable(prop_tag tag) const { return table_->read_cell(row_, tag); }

// ---- table_impl ----

const_table_row_iter table_impl::begin() { return const_table_row_iter(0, shared_from_this()); }
const_table_row_iter table_impl::end() { return const_table_row_iter(size(), shared_from_this()); }

// ---- basic_table: opening and reading ----

template <class T, class D>
basic_table<T, D>::basic_table(const node& n) : basic_table(n, make_heap(n, disk::heap_client_table)) {}

template <class T, class D>
basic_table<T, D>::basic_table(const node& n, const boost::shared_ptr<heap_impl>& heap)
    : basic_table(n, heap, heap->read_item(heap->get_root_id())) {}

template <class T, class D>
basic_table<T, D>::basic_table(const node& n, const boost::shared_ptr<heap_impl>& heap,
                               const std::vector<uint8_t>& tcinfo)
    : node_(n) {
  layout_ = parse_tcinfo(tcinfo, n->get_id());
  row_index_ = open_row_index_bth<T>(heap, layout_.row_index);
  if (is_subnode_id(layout_.row_matrix)) {
    // Rows never cross a block, so a row wider than a block cannot be found.
    if (row_size() > block_payload) throw database_corrupt("Invalid size offsets in TCINFO");
    rows_node_ = n->lookup_subnode(layout_.row_matrix);
  } else if (layout_.row_matrix != 0) {
    rows_buffer_ = heap->read_item(layout_.row_matrix);
  }
  row_count_ = count_rows();
}

template <class T, class D>
basic_table<T, D>::~basic_table() {
  try {
    flush();
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST table - changes of node %u not put into it: %s\n",
                        static_cast<unsigned>(node_->get_id()), e.what());
  }
}

template <class T, class D>
const column_description& basic_table<T, D>::column(prop_tag tag) const {
  const auto found = layout_.columns.find(get_tag_id(tag));
  if (found == layout_.columns.end()) throw key_not_found<unsigned int>(tag);
  return found->second;
}

template <class T, class D>
uint64_t basic_table<T, D>::lookup_row(uint32_t row_id) const {
  return row_index_->lookup(row_id);
}

template <class T, class D>
uint64_t basic_table<T, D>::rows_per_block() const {
  if (rows_node_) return pstcore::rows_per_block(block_payload, row_size());
  return row_size() == 0 ? 0 : rows_buffer_.size() / row_size();
}

template <class T, class D>
uint64_t basic_table<T, D>::size() const {
  return row_count_;
}

template <class T, class D>
uint64_t basic_table<T, D>::count_rows() const {
  if (row_size() == 0) return 0;
  if (!rows_node_) return rows_buffer_.size() / row_size();
  return rows_in_matrix_node(rows_node_, row_size(), block_payload);
}

template <class T, class D>
void basic_table<T, D>::check_row(uint64_t row) const {
  if (row >= size()) throw std::out_of_range("row >= size()");
}

template <class T, class D>
uint64_t basic_table<T, D>::row_offset(uint64_t row, uint64_t offset) const {
  if (!rows_node_) return row * row_size() + offset;
  const uint64_t per_block = pstcore::rows_per_block(block_payload, row_size());
  return row / per_block * block_payload + row % per_block * row_size() + offset;
}

template <class T, class D>
void basic_table<T, D>::read_row_into(uint64_t row, uint64_t offset, size_t count, uint8_t* out) const {
  check_row(row);
  // A row narrower than its row id is the only way a read could leave the row: every column was
  // checked against the row when the table was opened.
  if (offset >= row_size()) throw std::out_of_range("offset >= size()");
  if (offset + count > row_size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  if (row == held_row_) {
    std::copy_n(held_cells_.begin() + static_cast<std::ptrdiff_t>(offset), count, out);
    return;
  }
  if (!rows_node_) {
    const auto begin = rows_buffer_.begin() + static_cast<std::ptrdiff_t>(row_offset(row, offset));
    std::copy(begin, begin + static_cast<std::ptrdiff_t>(count), out);
    return;
  }
  // The value comes from the one block that holds the row.
  const uint64_t per_block = pstcore::rows_per_block(block_payload, row_size());
  const boost::shared_ptr<external_block> block = rows_node_->ensure_data_block()->read_page(row / per_block);
  const uint64_t at = row % per_block * row_size() + offset;
  if (at >= block->get_total_size()) throw std::out_of_range("offset >= size()");
  if (at + count > block->get_total_size()) throw std::out_of_range("sizeof(T) + offset >= size()");
  block->read(out, count, at);
}

template <class T, class D>
std::vector<uint8_t>& basic_table<T, D>::hold_row(uint64_t row) {
  if (row == held_row_) return held_cells_;
  check_row(row);
  release_held_row();
  held_cells_.resize(static_cast<size_t>(row_size()));
  read_row_into(row, 0, held_cells_.size(), held_cells_.data());
  held_row_ = row;
  return held_cells_;
}

template <class T, class D>
void basic_table<T, D>::store_held_row() const {
  if (!held_changed_) return;
  write_row_bytes(held_row_, held_cells_);
  held_changed_ = false;
}

template <class T, class D>
void basic_table<T, D>::release_held_row() const {
  store_held_row();
  held_row_ = no_row;
}

template <class T, class D>
uint64_t basic_table<T, D>::read_row_value(uint64_t row, uint64_t offset, size_t width) const {
  // Cells are at most 8 bytes wide (get_cell_value checks the width).
  uint8_t bytes[sizeof(uint64_t)] = {};
  if (width > sizeof(bytes)) throw std::invalid_argument("invalid val");
  read_row_into(row, offset, width, bytes);
  return disk::load(bytes, disk::field{0, width});
}

template <class T, class D>
bool basic_table<T, D>::prop_exists(uint64_t row, prop_tag tag) const {
  const auto found = layout_.columns.find(get_tag_id(tag));
  if (found == layout_.columns.end()) return false;
  // The bit's own byte of the CEB.
  const size_t bit = found->second.bit;
  uint8_t byte = 0;
  read_row_into(row, layout_.ceb_offset() + bit / 8, 1, &byte);
  return ceb_test(&byte, bit % 8);
}

template <class T, class D>
uint64_t basic_table<T, D>::get_cell_value(uint64_t row, prop_tag tag) const {
  if (!prop_exists(row, tag)) throw key_not_found<unsigned int>(tag);
  const column_description& c = column(tag);
  switch (c.size) {
    case 1:
    case 2:
    case 4:
    case 8:
      return read_row_value(row, c.offset, c.size);
    default:
      throw database_corrupt("get_cell_value: invalid cell size");
  }
}

template <class T, class D>
std::vector<uint8_t> basic_table<T, D>::read_cell(uint64_t row, prop_tag tag) const {
  if (const size_t fixed = inline_value_size(column(tag))) {
    std::vector<uint8_t> bytes(fixed);
    disk::store(bytes.data(), disk::field{0, fixed}, get_cell_value(row, tag));
    return bytes;
  }
  const heap_node_id id = get_hnid(row, tag);
  if (!is_subnode_id(id)) return heap()->read_item(id);
  return node_->lookup_subnode(id)->read_all();
}

template <class T, class D>
hnid_stream_device basic_table<T, D>::open_cell_stream(uint64_t row, prop_tag tag) {
  if (inline_value_size(column(tag)) != 0) return hnid_stream_device(read_cell(row, tag));
  const heap_node_id id = get_hnid(row, tag);
  if (is_subnode_id(id)) return hnid_stream_device(node_->lookup_subnode(id));
  return hnid_stream_device(id, heap());
}

template <class T, class D>
uint64_t basic_table<T, D>::get_cell_size(uint64_t row, prop_tag tag) const {
  if (const size_t fixed = inline_value_size(column(tag))) {
    if (!prop_exists(row, tag)) throw key_not_found<unsigned int>(tag);
    return fixed;
  }
  const heap_node_id id = get_hnid(row, tag);
  if (is_subnode_id(id)) return node_->lookup_subnode(id)->size();
  return heap()->size(id);
}

template <class T, class D>
std::vector<prop_tag> basic_table<T, D>::get_prop_list() const {
  std::vector<prop_tag> tags;
  tags.reserve(layout_.columns.size());
  for (const auto& [id, c] : layout_.columns) tags.push_back(c.tag);
  return tags;
}

template <class T, class D>
uint16_t basic_table<T, D>::get_column_type(prop_tag tag) const {
  return get_tag_type(column(tag).tag);
}

template <class T, class D>
uint32_t basic_table<T, D>::get_row_id(uint64_t row) const {
  // The held row's id is asked for before each write of a message's cells.
  if (row == held_row_ && held_cells_.size() >= disk::row_dwRowID.offset + disk::row_dwRowID.width) {
    return static_cast<uint32_t>(disk::load(held_cells_.data(), disk::row_dwRowID));
  }
  return static_cast<uint32_t>(read_row_value(row, disk::row_dwRowID.offset, disk::row_dwRowID.width));
}

template <class T, class D>
bool basic_table<T, D>::has_column(prop_tag tag) const {
  return layout_.columns.count(get_tag_id(tag)) != 0;
}

template <class T, class D>
const column_description* basic_table<T, D>::find_column(prop_tag tag) const {
  const auto found = layout_.columns.find(get_tag_id(tag));
  return found == layout_.columns.end() ? nullptr : &found->second;
}

// ---- basic_table: writing ----

template <class T, class D>
void basic_table<T, D>::write_row_bytes(uint64_t row, const std::vector<uint8_t>& bytes) const {
  check_row(row);
  const uint64_t at = row_offset(row, 0);
  if (!rows_node_) {
    // Only the bytes written change in the heap item.
    std::copy(bytes.begin(), bytes.end(), rows_buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    heap()->write(bytes, layout_.row_matrix, static_cast<size_t>(at));
    return;
  }
  const uint64_t data_size = rows_node_->size();
  if (at >= data_size) throw std::out_of_range("offset >= size()");
  if (at + bytes.size() > data_size) throw std::out_of_range("sizeof(T) + offset >= size()");
  rows_node_->write(bytes, at);
}

template <class T, class D>
void basic_table<T, D>::write_row_matrix_id(heap_node_id id) {
  layout_.row_matrix = id;
  std::vector<uint8_t> bytes(disk::tcinfo_hnidRows.width);
  disk::store(bytes.data(), disk::field{0, bytes.size()}, id);
  heap()->write(bytes, heap()->get_root_id(), disk::tcinfo_hnidRows.offset);
}

template <class T, class D>
node basic_table<T, D>::create_value_node(const std::vector<uint8_t>& bytes) {
  const node value = node_->create_subnode(node_->get_db()->alloc_nid(value_node_type));
  value->resize(bytes.size());
  value->write(bytes, 0);
  return value;
}

template <class T, class D>
void basic_table<T, D>::store_buffer(bool save_subnode) {
  if (rows_buffer_.size() < disk::heap_max_item_size) {
    const heap_id item = layout_.row_matrix == 0 ? heap()->allocate_item(rows_buffer_)
                                                 : heap()->re_allocate_item(layout_.row_matrix, rows_buffer_);
    write_row_matrix_id(item);
    return;
  }
  // The matrix outgrew the largest heap item: it moves to a subnode for good.
  const node moved = create_value_node(rows_buffer_);
  // The subnode's save saves the table's node too.
  if (save_subnode) {
    flush();
    moved->save();
  }
  heap()->free(layout_.row_matrix);
  rows_buffer_.clear();
  rows_buffer_.shrink_to_fit();
  rows_node_ = moved;
  write_row_matrix_id(moved->get_id());
}

template <class T, class D>
void basic_table<T, D>::save() {
  flush();
  // The matrix subnode is recorded in the table's node, which is then saved once with it.
  if (rows_node_) node_->save_subnode(rows_node_);
  node_->save();
  let_go_saved_blocks();
}

template <class T, class D>
void basic_table<T, D>::save_into_parent() {
  const node& parent = node_->get_parent();
  if (!parent) throw std::logic_error("table node has no parent");
  flush();
  if (rows_node_) node_->save_subnode(rows_node_);
  parent->save_subnode(node_);
  let_go_saved_blocks();
}

template <class T, class D>
void basic_table<T, D>::let_go_saved_blocks() {
  heap()->let_go_pages();
  // The matrix was saved within the table node's save, which held its blocks until it ended.
  if (rows_node_) rows_node_->let_go_saved_blocks();
  node_->let_go_saved_blocks();
}

template <class T, class D>
const char* basic_table<T, D>::put_cell(std::vector<uint8_t>& cells, prop_tag tag, uint64_t value) const {
  const column_description* c = find_column(tag);
  return c == nullptr ? "invalid prop_tag" : put_cell(cells, *c, value);
}

template <class T, class D>
const char* basic_table<T, D>::put_cell(std::vector<uint8_t>& cells, const column_description& c,
                                        uint64_t value) const {
  if (c.size != 1 && c.size != 2 && c.size != 4 && c.size != 8) return "invalid val";
  // The layout was checked when the table was opened: the cell and its bit lie within the row.
  disk::store(cells.data() + c.offset, disk::field{0, c.size}, value);
  ceb_set(cells.data() + layout_.ceb_offset(), c.bit, true);
  return nullptr;
}

template <class T, class D>
uint64_t basic_table<T, D>::add_row(uint32_t row_id) {
  if (row_index_->find(row_id) != nullptr) throw duplicate_key<unsigned int>(row_id);
  const uint64_t n = row_count_;
  if (n > std::numeric_limits<T>::max()) throw std::length_error("too many rows");
  // The matrix may move to a subnode.
  release_held_row();
  row_index_ = row_index_->insert(row_id, static_cast<T>(n));

  // The new row holds its id and version; a table lacking either column still gets the row, and
  // the error is raised once it is there.
  std::vector<uint8_t> cells(row_size(), 0);
  const char* error = put_cell(cells, disk::tag_ltp_row_id, row_id);
  if (error == nullptr) error = put_cell(cells, disk::tag_ltp_row_ver, 0);

  if (!rows_node_) {
    rows_buffer_.insert(rows_buffer_.end(), cells.begin(), cells.end());
    if (rows_buffer_.size() < disk::heap_max_item_size) {
      // The item grows by the row; the rows before it stay as they are.
      const heap_id item = layout_.row_matrix == 0 ? heap()->allocate(rows_buffer_.size())
                                                   : heap()->re_allocate(layout_.row_matrix, rows_buffer_.size());
      if (!cells.empty()) heap()->write(cells, item, rows_buffer_.size() - cells.size());
      if (item != layout_.row_matrix) write_row_matrix_id(item);
    } else {
      store_buffer(false);
    }
    ++row_count_;
  } else {
    // The new row goes at the end of the last block, or starts a new one: only that block changes.
    // It is held, as the cells written to it next are.
    rows_node_->resize(row_offset(n, 0) + row_size());
    ++row_count_;
    held_cells_ = std::move(cells);
    held_row_ = n;
    held_changed_ = true;
  }
  if (error != nullptr) throw std::invalid_argument(error);
  return n;
}

template <class T, class D>
std::vector<uint8_t> basic_table<T, D>::read_matrix_node() const {
  const uint64_t rows = size();
  std::vector<uint8_t> matrix(static_cast<size_t>(rows * row_size()));
  const uint64_t per_block = pstcore::rows_per_block(block_payload, row_size());
  for (uint64_t first = 0; first < rows; first += per_block) {
    const uint64_t count = std::min(per_block, rows - first);
    std::vector<uint8_t> part(static_cast<size_t>(count * row_size()));
    rows_node_->read(part, first / per_block * block_payload);
    std::copy(part.begin(), part.end(), matrix.begin() + static_cast<std::ptrdiff_t>(first * row_size()));
  }
  return matrix;
}

template <class T, class D>
void basic_table<T, D>::add_column(prop_tag tag) {
  if (has_column(tag)) throw duplicate_key<unsigned int>(tag);
  const uint8_t width = cell_width_for_type(get_tag_type(tag));
  if (layout_.columns.size() >= disk::tcinfo_max_columns) throw std::length_error("too many columns");
  release_held_row();

  const uint64_t rows = size();
  const uint64_t old_size = row_size();
  const std::vector<uint8_t> old_rows = rows_node_ ? read_matrix_node() : rows_buffer_;
  const uint16_t old_ceb = layout_.ceb_offset();
  const auto bit = static_cast<uint8_t>(layout_.columns.size());
  auto& ends = layout_.group_ends;
  const bool ceb_grows = layout_.ceb_size() * 8 < layout_.columns.size() + 1;
  if (ceb_grows) ends[disk::tci_bm] += 1;

  uint16_t offset;
  size_t first_moved_group;  // the groups whose ends move by the new cell's width
  if (width == 1) {
    offset = ends[disk::tci_1b];
    first_moved_group = disk::tci_1b;
  } else if (width == 2) {
    offset = ends[disk::tci_2b] != 0 ? ends[disk::tci_2b] : ends[disk::tci_1b];
    first_moved_group = disk::tci_2b;
  } else {
    // Four- and eight-byte cells share one group; a new one goes at its end.
    offset = ends[disk::tci_4b] != 0   ? ends[disk::tci_4b]
             : ends[disk::tci_2b] != 0 ? ends[disk::tci_2b]
                                       : ends[disk::tci_1b];
    first_moved_group = disk::tci_4b;
  }
  for (size_t group = first_moved_group; group < disk::tcinfo_group_count; ++group) ends[group] += width;
  for (auto& [id, c] : layout_.columns) {
    if (c.offset >= offset) c.offset = static_cast<uint16_t>(c.offset + width);
  }
  layout_.columns[get_tag_id(tag)] = column_description{tag, offset, width, bit};

  // Every row takes the new layout: the new cell's zero bytes at its offset, the CEB's new byte
  // at the row's end, and the new column's bit clear.
  const uint64_t new_size = row_size();
  std::vector<uint8_t> new_rows(static_cast<size_t>(rows * new_size), 0);
  for (uint64_t r = 0; r < rows; ++r) {
    const auto from = old_rows.begin() + static_cast<std::ptrdiff_t>(r * old_size);
    const auto to = new_rows.begin() + static_cast<std::ptrdiff_t>(r * new_size);
    std::copy(from, from + offset, to);
    std::copy(from + offset, from + static_cast<std::ptrdiff_t>(old_size), to + offset + width);
    ceb_set(new_rows.data() + r * new_size + old_ceb + width, bit, false);
  }

  if (rows_node_) {
    const uint64_t per_block = pstcore::rows_per_block(block_payload, new_size);
    rows_node_->resize(matrix_data_size(rows, block_payload, new_size));
    for (uint64_t first = 0; first < rows; first += per_block) {
      const auto begin = new_rows.begin() + static_cast<std::ptrdiff_t>(first * new_size);
      const auto end = begin + static_cast<std::ptrdiff_t>(std::min(per_block, rows - first) * new_size);
      rows_node_->write(std::vector<uint8_t>(begin, end), first / per_block * block_payload);
    }
  } else {
    rows_buffer_ = std::move(new_rows);
    store_buffer(true);
  }

  const std::vector<uint8_t> tcinfo = build_tcinfo(layout_);
  heap()->set_root_id(heap()->re_allocate_item(heap()->get_root_id(), tcinfo));
}

template <class T, class D>
void basic_table<T, D>::delete_row(uint64_t row) {
  const uint64_t rows = size();
  if (row >= rows) throw std::out_of_range("row >= size()");
  release_held_row();
  row_index_ = row_index_->remove(get_row_id(row));
  for (uint64_t r = row + 1; r < rows && row_index_->count() != 0; ++r) {
    const uint32_t id = get_row_id(r);
    const T index = row_index_->lookup(id);
    if (index > row) row_index_->modify(id, static_cast<T>(index - 1));
  }

  const uint64_t s = row_size();
  if (!rows_node_) {
    const auto at = rows_buffer_.begin() + static_cast<std::ptrdiff_t>(row * s);
    rows_buffer_.erase(at, at + static_cast<std::ptrdiff_t>(s));
    write_row_matrix_id(heap()->re_allocate_item(layout_.row_matrix, rows_buffer_));
    --row_count_;
    return;
  }
  // Every later row moves up by one: within its block, and the first row of each later block to
  // the end of the block before it. Only the blocks from the deleted row's on are touched.
  const uint64_t per_block = pstcore::rows_per_block(block_payload, s);
  for (uint64_t block = row / per_block;; ++block) {
    // Rows dest_first to dest_end - 1 of this block each take the row after them.
    const uint64_t block_end = (block + 1) * per_block;
    const uint64_t dest_first = std::max(block * per_block, row);
    const uint64_t dest_end = std::min(rows - 1, block_end);
    if (dest_first >= dest_end) break;
    const uint64_t in_block = std::min(dest_end, block_end - 1) - dest_first;
    std::vector<uint8_t> moved(static_cast<size_t>(in_block * s));
    if (!moved.empty()) rows_node_->read(moved, row_offset(dest_first + 1, 0));
    if (dest_end == block_end) {
      std::vector<uint8_t> next(static_cast<size_t>(s));
      rows_node_->read(next, row_offset(block_end, 0));
      moved.insert(moved.end(), next.begin(), next.end());
    }
    rows_node_->write(moved, row_offset(dest_first, 0));
  }
  rows_node_->resize(matrix_data_size(rows - 1, block_payload, s));
  --row_count_;
}

template <class T, class D>
void basic_table<T, D>::delete_cell(uint64_t row, prop_tag tag) {
  check_row(row);
  const column_description& c = column(tag);
  std::vector<uint8_t>& cells = hold_row(row);
  ceb_set(cells.data() + layout_.ceb_offset(), c.bit, false);
  mark_held_row_changed();
}

template <class T, class D>
void basic_table<T, D>::set_cell_value(uint64_t row, prop_tag tag, uint64_t value) {
  check_row(row);
  const column_description* c = find_column(tag);
  if (c == nullptr) throw std::invalid_argument("invalid prop_tag");
  set_cell_value(row, *c, value);
}

template <class T, class D>
void basic_table<T, D>::set_cell_value(uint64_t row, const column_description& c, uint64_t value) {
  // The cell and its existence bit change in the held row together.
  std::vector<uint8_t>& cells = hold_row(row);
  if (const char* error = put_cell(cells, c, value)) throw std::invalid_argument(error);
  mark_held_row_changed();
}

template <class T, class D>
void basic_table<T, D>::write_cell(uint64_t row, prop_tag tag, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  check_row(row);
  write_cell(row, column(tag), bytes);
}

template <class T, class D>
void basic_table<T, D>::write_cell(uint64_t row, const column_description& c, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  check_row(row);
  if (c.size != 4) throw std::invalid_argument("invalid prop_tag");

  std::vector<uint8_t> converted;
  if (get_tag_type(c.tag) == prop_type_string) {
    // 8-bit strings are stored in the character set they are read in.
    converted = utf16le_to_string8(bytes, node_->get_db()->get_string_converter());
  }
  const std::vector<uint8_t>& value = get_tag_type(c.tag) == prop_type_string ? converted : bytes;

  // A value the cell already names is rewritten in place of a new one, so that rewriting a cell
  // does not leave its earlier value behind.
  const std::vector<uint8_t>& before = hold_row(row);
  const bool present = ceb_test(before.data() + layout_.ceb_offset(), c.bit);
  const auto old = present ? static_cast<heap_node_id>(disk::load(before.data() + c.offset, disk::field{0, 4})) : 0;
  heap_node_id id;
  if (is_subnode_id(old)) {
    const node stored = node_->lookup_subnode(old);
    stored->resize(value.size());
    if (!value.empty()) stored->write(value, 0);
    flush();
    stored->save();
    id = old;
  } else if (value.size() < disk::heap_max_item_size) {
    id = old != 0 ? heap()->re_allocate_item(old, value) : heap()->allocate_item(value);
  } else {
    const node stored = create_value_node(value);
    flush();
    stored->save();
    heap()->free(old);
    id = stored->get_id();
  }
  if (present && id == old) return;
  // A value saved in a subnode had the row put into the matrix first: it is held again.
  put_cell(hold_row(row), c, id);
  mark_held_row_changed();
}

// ---- opening ----

boost::shared_ptr<table_impl> open_table(const node& n) {
  if (n->get_id() == gust_table_nid) throw not_implemented("gust table");
  // One heap and one read of the root item serve the check and the table.
  const boost::shared_ptr<heap_impl> heap = make_heap(n, 0);
  const std::vector<uint8_t> tcinfo = heap->read_item(heap->get_root_id());
  if (tcinfo.empty()) return {};
  heap->check_client_signature(disk::heap_client_table);
  const uint16_t version = n->get_db()->get_format_version();
  if (is_ansi(version)) return boost::make_shared<basic_table<unsigned short, unsigned int>>(n, heap, tcinfo);
  if (version == disk::ost2013_format_version) {
    return boost::make_shared<basic_table<unsigned int, ost2013_type>>(n, heap, tcinfo);
  }
  return boost::make_shared<basic_table<unsigned int, unsigned long long>>(n, heap, tcinfo);
}

uint64_t count_table_rows(const node& n) {
  if (n->get_id() == gust_table_nid) throw not_implemented("gust table");
  const boost::shared_ptr<heap_impl> heap = make_heap(n, disk::heap_client_table);
  const heap_id root = heap->get_root_id();
  const size_t item_size = heap->size(root);
  if (item_size == 0) throw database_corrupt("unable to construct table for node");
  std::vector<uint8_t> header(std::min(item_size, disk::tcinfo_header_size));
  heap->read(header, root, 0);
  const table_layout layout = parse_tcinfo_header(header.data(), item_size, n->get_id());
  const uint64_t row_size = layout.row_size();
  if (is_subnode_id(layout.row_matrix)) {
    const uint64_t block_payload = block_payload_of(n->get_db()->get_format_version());
    // As open_table: rows never cross a block, so a row wider than a block cannot be found.
    if (row_size > block_payload) throw database_corrupt("Invalid size offsets in TCINFO");
    return rows_in_matrix_node(n->lookup_subnode(layout.row_matrix), row_size, block_payload);
  }
  return heap->size(layout.row_matrix) / row_size;
}

boost::shared_ptr<table_impl> create_table(const node& n, const std::vector<prop_tag>& columns) {
  table_layout layout = new_table_layout(columns);
  const boost::shared_ptr<heap_impl> heap = make_property_heap(n, disk::heap_client_table);
  if (heap->read_item(heap->get_root_id()).empty()) {
    // The row index maps row ids to row numbers of the file's width.
    const bool ansi = is_ansi(n->get_db()->get_format_version());
    layout.row_index =
        ansi ? create_bth<unsigned int, unsigned short>(heap) : create_bth<unsigned int, unsigned int>(heap);
    const std::vector<uint8_t> tcinfo = build_tcinfo(layout);
    heap->set_root_id(heap->allocate_item(tcinfo));
  }
  return open_table(heap->get_node());
}

table::table(const node& n) : impl_(open_table(n)) {
  if (!impl_) throw database_corrupt("unable to construct table for node");
}

template class basic_table<unsigned short, unsigned int>;
template class basic_table<unsigned int, unsigned long long>;
template class basic_table<unsigned int, ost2013_type>;

}  // namespace pstcore
