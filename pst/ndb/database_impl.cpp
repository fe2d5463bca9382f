#include "pst/ndb/database_impl.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pst/ndb/crc.h"
#include "pst/ndb/dlist_page.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// How the entries of each kind of B-tree page are decoded and encoded in page layout L.
template <class L>
struct nbt_leaf_codec {
  using E = typename L::nbt_leaf_entry;
  using page_class = nbt_leaf_page;
  static constexpr page_type type = page_type_nbt;
  static constexpr bool leaf = true;

  static page_class::entry decode(const uint8_t* at) {
    const NBTLEAFENTRY_INFO info{static_cast<node_id>(disk::load(at, E::nid)), disk::load(at, E::bidData),
                                 disk::load(at, E::bidSub), static_cast<node_id>(disk::load(at, E::nidParent))};
    return {info.nid, info};
  }
  static void encode(uint8_t* at, const page_class& page, size_t index) {
    const NBTLEAFENTRY_INFO& info = page.value_at(index);
    disk::store(at, E::nid, info.nid);
    disk::store(at, E::bidData, info.data_bid);
    disk::store(at, E::bidSub, info.subnode_bid);
    disk::store(at, E::nidParent, info.parent_nid);
  }
};

template <class L>
struct bbt_leaf_codec {
  using E = typename L::bbt_leaf_entry;
  using page_class = bbt_leaf_page;
  static constexpr page_type type = page_type_bbt;
  static constexpr bool leaf = true;
  // Variants without cbInflated keep one size for both.
  static constexpr bool one_size = E::cbInflated.width == 0;

  static page_class::entry decode(const uint8_t* at) {
    const auto stored = static_cast<uint16_t>(disk::load(at, E::cb));
    const BBTLEAFENTRY_INFO info{disk::load(at, E::bid), disk::load(at, E::ib), stored,
                                 one_size ? stored : static_cast<uint16_t>(disk::load(at, E::cbInflated)),
                                 static_cast<uint16_t>(disk::load(at, E::cRef))};
    return {info.bid, info};
  }
  static void encode(uint8_t* at, const page_class& page, size_t index) {
    const BBTLEAFENTRY_INFO& info = page.value_at(index);
    disk::store(at, E::bid, info.bid);
    disk::store(at, E::ib, info.offset);
    disk::store(at, E::cb, one_size ? info.inflated_size : info.stored_size);
    disk::store(at, E::cbInflated, info.inflated_size);
    disk::store(at, E::cRef, info.ref_count);
  }
};

template <class L, class Page, page_type Type>
struct nonleaf_codec {
  using E = typename L::nonleaf_entry;
  using page_class = Page;
  static constexpr page_type type = Type;
  static constexpr bool leaf = false;

  // A node B-tree key is the low half of a 64-bit key field; the upper half is ignored.
  static typename page_class::entry decode(const uint8_t* at) {
    using key_type = typename page_class::entry::first_type;
    return {static_cast<key_type>(disk::load(at, E::key)), page_ref{disk::load(at, E::bid), disk::load(at, E::ib)}};
  }
  static void encode(uint8_t* at, const page_class& page, size_t index) {
    const page_ref& child = page.get_child_ref(index);
    disk::store(at, E::key, page.key_at(index));
    disk::store(at, E::bid, child.id);
    disk::store(at, E::ib, child.offset);
  }
};

template <class L>
using nbt_nonleaf_codec = nonleaf_codec<L, nbt_nonleaf_page, page_type_nbt>;
template <class L>
using bbt_nonleaf_codec = nonleaf_codec<L, bbt_nonleaf_page, page_type_bbt>;

// The codecs of the tree whose keys are K, in page layout L.
template <class L, class K>
struct tree_codecs;
template <class L>
struct tree_codecs<L, node_id> {
  using leaf = nbt_leaf_codec<L>;
  using nonleaf = nbt_nonleaf_codec<L>;
};
template <class L>
struct tree_codecs<L, block_id> {
  using leaf = bbt_leaf_codec<L>;
  using nonleaf = bbt_nonleaf_codec<L>;
};

constexpr const char* wrong_dlist_text = "page_type != page_type_dlist";

const char* wrong_type_text(page_type type) {
  return type == page_type_nbt ? "page_type != page_type_nbt" : "page_type != page_type_bbt";
}

}  // namespace

template <class T>
database_impl<T>::database_impl(const boost::shared_ptr<pstcore::file>& opened) : file(opened), header(read_header()) {
  validate_header();
}

template <class T>
database_impl<T>::database_impl(child_tag, const boost::shared_ptr<database_impl>& from)
    : file(from->file),
      header(from->header),
      bbt_root(from->read_bbt_root()),
      nbt_root(from->read_nbt_root()),
      alloc_map(from->get_allocation_map()),
      parent(from),
      saved_nbt_root(nbt_root),
      saved_bbt_root(bbt_root) {
  // Both contexts now hold the roots: a change in either copies them.
  nbt_root->mark_shared();
  bbt_root->mark_shared();
}

template <class T>
void database_impl<T>::validate_header() const {
  if (header.get(format::dwMagic) != disk::header_magic) throw database_corrupt("header dwMagic mismatch");
  if (!format::accepts(static_cast<uint16_t>(header.get(format::wVer)))) throw invalid_format();
  const uint8_t* covered = header.bytes.data() + disk::header_crc_partial_begin;
  const uint32_t partial = compute_crc(covered, disk::header_crc_partial_length);
  const uint32_t full = format::dwCRCFull.width == 0 ? 0 : compute_crc(covered, disk::header_crc_full_length);
  const auto stored_partial = static_cast<uint32_t>(header.get(format::dwCRCPartial));
  if (partial != stored_partial) throw crc_fail("header dwCRCPartial failure", 0, 0, partial, stored_partial);
  const auto stored_full = static_cast<uint32_t>(header.get(format::dwCRCFull));
  if (full != stored_full) throw crc_fail("header dwCRCFull failure", 0, 0, full, stored_full);
}

template <class T>
typename database_impl<T>::header_type database_impl<T>::read_header() {
  std::vector<uint8_t> bytes(format::header_size);
  file->read(bytes, 0);
  header_type result;
  std::copy(bytes.begin(), bytes.end(), result.bytes.begin());
  return result;
}

template <class T>
void database_impl<T>::write_header(header_type& h) {
  if constexpr (!format::writable) throw std::runtime_error("OST Writing NOT supported.");
  const uint8_t* covered = h.bytes.data() + disk::header_crc_partial_begin;
  h.set(format::dwCRCPartial, compute_crc(covered, disk::header_crc_partial_length));
  if constexpr (format::dwCRCFull.width != 0)
    h.set(format::dwCRCFull, compute_crc(covered, disk::header_crc_full_length));
  const std::vector<uint8_t> bytes(h.bytes.begin(), h.bytes.end());
  file->write(bytes, 0);
}

template <class T>
unsigned short database_impl<T>::get_format_version() const {
  return static_cast<unsigned short>(header.get(format::wVer));
}

template <class T>
unsigned short database_impl<T>::get_client_version() const {
  return static_cast<unsigned short>(header.get(format::wVerClient));
}

template <class T>
NBTLEAFENTRY_INFO database_impl<T>::lookup_node_info(node_id nid) {
  return read_nbt_root()->lookup(nid);
}

template <class T>
BBTLEAFENTRY_INFO database_impl<T>::lookup_block_info(block_id bid) {
  BBTLEAFENTRY_INFO info;
  if (!find_block_info(bid, info)) throw key_not_found<block_id>(bid & ~bid_ignored_bit);
  return info;
}

template <class T>
bool database_impl<T>::find_block_info(block_id bid, BBTLEAFENTRY_INFO& info) {
  if (bid == 0) {
    info = {};
    return true;
  }
  const boost::shared_ptr<bbt_page> root = read_bbt_root();
  const BBTLEAFENTRY_INFO* found = root->find(bid & ~bid_ignored_bit);
  if (found == nullptr) return false;
  info = *found;
  return true;
}

template <class T>
bool database_impl<T>::node_exists(node_id nid) {
  return read_nbt_root()->find(nid) != nullptr;
}

template <class T>
bool database_impl<T>::block_exists(block_id bid) {
  BBTLEAFENTRY_INFO info;
  return find_block_info(bid, info);
}

template <class T>
boost::shared_ptr<bbt_page> database_impl<T>::read_bbt_root() {
  if (!bbt_root) bbt_root = read_bbt_page(page_ref{header.get(format::bbtPageId), header.get(format::bbtOffset)});
  return bbt_root;
}

template <class T>
boost::shared_ptr<nbt_page> database_impl<T>::read_nbt_root() {
  if (!nbt_root) nbt_root = read_nbt_page(page_ref{header.get(format::nbtPageId), header.get(format::nbtOffset)});
  return nbt_root;
}

template <class T>
uint64_t database_impl<T>::file_end() const {
  // Blocks written through before a commit may lie beyond the end that the header records.
  if (!parent)
    return alloc_map ? std::max<uint64_t>(header.get(format::ibFileEof), alloc_map->get_root().file_eof)
                     : header.get(format::ibFileEof);
  root_info info;
  parent->get_root_info(info);
  return info.file_eof;
}

template <class T>
void database_impl<T>::check_page_end(uint64_t offset) const {
  const uint64_t eof = file_end();
  if (offset > eof || eof - offset < layout::page_size) throw unexpected_page("nonsensical page location; past eof");
}

template <class T>
std::vector<uint8_t> database_impl<T>::read_page_data(const page_ref& ref) {
  check_page_end(ref.offset);
  std::vector<uint8_t> image(layout::page_size);
  file->read(image, ref.offset);
  const uint8_t* bytes = image.data();
  if (disk::load(bytes, layout::bid) != ref.id) throw unexpected_page("wrong page id");
  if (disk::load(bytes, layout::ptype) != disk::load(bytes, layout::ptypeRepeat))
    throw database_corrupt("ptype != ptype repeat?");
  const uint16_t signature = compute_page_signature(ref.id, ref.offset);
  const auto stored_signature = static_cast<uint32_t>(disk::load(bytes, layout::wSig));
  if (signature != stored_signature)
    throw sig_mismatch("page sig mismatch", ref.offset, ref.id, signature, stored_signature);
  const uint32_t crc = compute_crc(bytes, layout::trailer_offset);
  const auto stored_crc = static_cast<uint32_t>(disk::load(bytes, layout::dwCRC));
  if (crc != stored_crc) throw crc_fail("page dwCRC failure", ref.offset, ref.id, crc, stored_crc);
  return image;
}

template <class T>
size_t database_impl<T>::write_page_data(const page_ref& ref, const std::vector<uint8_t>& image) {
  check_page_end(ref.offset);
  // Offset 0 is where a page without a place would land: on the header.
  if (ref.offset < format::header_size) throw unexpected_page("nonsensical page location; overlaps the header");
  if (ref.offset % layout::offset_modulus != layout::offset_remainder)
    throw unexpected_page("nonsensical page location; not sector aligned");
  if (image.size() != layout::page_size) throw unexpected_page("nonsensical page data");
  return file->write(image, ref.offset);
}

template <class T>
void database_impl<T>::finish_page_data(std::vector<uint8_t>& image, page_type type, uint64_t page_id,
                                        uint16_t signature) {
  uint8_t* bytes = image.data();
  disk::store(bytes, layout::ptype, type);
  disk::store(bytes, layout::ptypeRepeat, type);
  disk::store(bytes, layout::dwCRC, compute_crc(bytes, layout::trailer_offset));
  disk::store(bytes, layout::bid, page_id);
  disk::store(bytes, layout::wSig, signature);
}

template <class T>
std::vector<uint8_t> database_impl<T>::read_typed_page(const page_ref& ref, page_type type, level_required level) {
  std::vector<uint8_t> image = read_page_data(ref);
  const bool leaf = disk::load(image.data(), layout::cLevel) == 0;
  if (disk::load(image.data(), layout::ptype) != type || (level == level_required::leaf && !leaf) ||
      (level == level_required::nonleaf && leaf))
    throw unexpected_page(wrong_type_text(type));
  return image;
}

template <class T>
boost::shared_ptr<bbt_page> database_impl<T>::read_bbt_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_typed_page(ref, page_type_bbt, level_required::any);
  if (disk::load(image.data(), layout::cLevel) == 0) return build_bbt_leaf_page(image, ref);
  return build_bbt_nonleaf_page(image, ref);
}

template <class T>
boost::shared_ptr<nbt_page> database_impl<T>::read_nbt_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_typed_page(ref, page_type_nbt, level_required::any);
  if (disk::load(image.data(), layout::cLevel) == 0) return build_nbt_leaf_page(image, ref);
  return build_nbt_nonleaf_page(image, ref);
}

template <class T>
boost::shared_ptr<nbt_leaf_page> database_impl<T>::read_nbt_leaf_page(const page_ref& ref) {
  return build_nbt_leaf_page(read_typed_page(ref, page_type_nbt, level_required::leaf), ref);
}

template <class T>
boost::shared_ptr<bbt_leaf_page> database_impl<T>::read_bbt_leaf_page(const page_ref& ref) {
  return build_bbt_leaf_page(read_typed_page(ref, page_type_bbt, level_required::leaf), ref);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> database_impl<T>::read_nbt_nonleaf_page(const page_ref& ref) {
  return build_nbt_nonleaf_page(read_typed_page(ref, page_type_nbt, level_required::nonleaf), ref);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> database_impl<T>::read_bbt_nonleaf_page(const page_ref& ref) {
  return build_bbt_nonleaf_page(read_typed_page(ref, page_type_bbt, level_required::nonleaf), ref);
}

template <class T>
template <class Codec>
boost::shared_ptr<typename Codec::page_class> database_impl<T>::build_page(const std::vector<uint8_t>& image,
                                                                           const page_ref& ref) {
  using E = typename Codec::E;
  if (image.size() != layout::page_size) throw unexpected_page("nonsensical page data");
  const uint64_t count = disk::load(image.data(), layout::cEnt);
  if (count > E::max_entries) throw unexpected_page("page entry count exceeds its page");
  std::vector<typename Codec::page_class::entry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) entries.push_back(Codec::decode(image.data() + i * E::size));
  using page_class = typename Codec::page_class;
  if constexpr (Codec::leaf) {
    return boost::make_shared<page_class>(shared_from_this(), ref, std::move(entries), E::max_entries);
  } else {
    const auto level = static_cast<uint16_t>(disk::load(image.data(), layout::cLevel));
    return boost::make_shared<page_class>(shared_from_this(), ref, level, std::move(entries), E::max_entries);
  }
}

template <class T>
boost::shared_ptr<bbt_leaf_page> database_impl<T>::build_bbt_leaf_page(const std::vector<uint8_t>& image,
                                                                       const page_ref& ref) {
  return build_page<bbt_leaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<nbt_leaf_page> database_impl<T>::build_nbt_leaf_page(const std::vector<uint8_t>& image,
                                                                       const page_ref& ref) {
  return build_page<nbt_leaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> database_impl<T>::build_bbt_nonleaf_page(const std::vector<uint8_t>& image,
                                                                             const page_ref& ref) {
  return build_page<bbt_nonleaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> database_impl<T>::build_nbt_nonleaf_page(const std::vector<uint8_t>& image,
                                                                             const page_ref& ref) {
  return build_page<nbt_nonleaf_codec<layout>>(image, ref);
}

template <class T>
template <class Codec>
size_t database_impl<T>::write_bt_page(typename Codec::page_class& bt) {
  using E = typename Codec::E;
  const size_t count = bt.count();
  if (count > E::max_entries || bt.get_max_entries() > E::max_entries)
    throw std::logic_error("B-tree page holds more entries than its page");
  std::vector<uint8_t> image(layout::page_size, 0);
  uint8_t* bytes = image.data();
  disk::store(bytes, layout::cEnt, count);
  disk::store(bytes, layout::cEntMax, bt.get_max_entries());
  disk::store(bytes, layout::cbEnt, E::size);
  disk::store(bytes, layout::cLevel, bt.get_level());
  for (size_t i = 0; i < count; ++i) Codec::encode(bytes + i * E::size, bt, i);
  const page_ref ref = bt.get_page_ref();
  finish_page_data(image, Codec::type, ref.id, compute_page_signature(ref.id, ref.offset));
  const size_t written = write_page_data(ref, image);
  // Cleared only now: a page whose write failed is still due at the next commit.
  bt.clear_modified();
  return written;
}

template <class T>
size_t database_impl<T>::write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page) {
  return write_bt_page<nbt_leaf_codec<layout>>(*page);
}

template <class T>
size_t database_impl<T>::write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page) {
  return write_bt_page<nbt_nonleaf_codec<layout>>(*page);
}

template <class T>
size_t database_impl<T>::write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page) {
  return write_bt_page<bbt_leaf_codec<layout>>(*page);
}

template <class T>
size_t database_impl<T>::write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page) {
  return write_bt_page<bbt_nonleaf_codec<layout>>(*page);
}

// ---- Building B-trees, allocation map pages, the allocation map ----

template <class T>
template <class K, class V>
boost::shared_ptr<bt_nonleaf_page<K, V>> database_impl<T>::create_nonleaf_page(
    const std::vector<boost::shared_ptr<bt_page<K, V>>>& pages) {
  constexpr size_t max = layout::nonleaf_entry::max_entries;
  if (pages.size() > max) throw std::invalid_argument("more pages than a nonleaf page holds");
  std::vector<typename bt_nonleaf_page<K, V>::entry> entries;
  entries.reserve(pages.size());
  for (const boost::shared_ptr<bt_page<K, V>>& child : pages) {
    if (child->count() == 0) throw std::invalid_argument("a page without entries has no first key");
    if (child->get_level() != pages.back()->get_level()) throw std::invalid_argument("pages of different levels");
    entries.emplace_back(child->key_at(0), child->get_page_ref());
  }
  const auto level = static_cast<uint16_t>(pages.empty() ? 1 : pages.back()->get_level() + 1);
  return boost::make_shared<bt_nonleaf_page<K, V>>(shared_from_this(), level, std::move(entries), pages, max);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> database_impl<T>::create_nbt_nonleaf_page(
    const std::vector<boost::shared_ptr<nbt_page>>& pages) {
  return create_nonleaf_page(pages);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> database_impl<T>::create_bbt_nonleaf_page(
    const std::vector<boost::shared_ptr<bbt_page>>& pages) {
  return create_nonleaf_page(pages);
}

template <class T>
boost::shared_ptr<amap_page> database_impl<T>::read_amap_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_page_data(ref);
  if (disk::load(image.data(), layout::ptype) != page_type_amap) throw unexpected_page("page_type != page_type_amap");
  // An OST-2013 page keeps its whole data area; the bitmap opens it.
  constexpr size_t body = disk::map_layout<T>::body_offset;
  constexpr size_t kept = std::is_same_v<T, ost2013_type> ? layout::trailer_offset : disk::amap_bitmap_size;
  std::vector<uint8_t> bitmap(image.begin() + body, image.begin() + body + kept);
  return boost::make_shared<amap_page>(shared_from_this(), ref, get_map_geometry(), std::move(bitmap));
}

template <class T>
boost::shared_ptr<amap_page> database_impl<T>::create_amap_page(const page_ref& ref) {
  return boost::make_shared<amap_page>(shared_from_this(), ref, get_map_geometry());
}

template <class T>
boost::shared_ptr<dlist_page> database_impl<T>::read_dlist_page() {
  using D = disk::dlist_layout;
  constexpr size_t capacity = disk::map_layout<T>::dlist_max_entries;
  // At 0x4200 an OST-2013 page would overlap the first AMap page: that variant has no DList page.
  if constexpr (capacity == 0) throw unexpected_page(wrong_dlist_text);
  std::vector<uint8_t> image;
  try {
    image = read_page_data(page_ref{disk::dlist_offset, disk::dlist_offset});
  } catch (const crc_fail&) {
    throw unexpected_page(wrong_dlist_text);
  }
  const uint8_t* bytes = image.data();
  if (disk::load(bytes, layout::ptype) != page_type_dlist) throw unexpected_page(wrong_dlist_text);
  auto dlist = boost::make_shared<dlist_page>(shared_from_this(), static_cast<uint8_t>(disk::load(bytes, D::bFlags)),
                                              disk::load(bytes, D::ulCurrentPage));
  // A count beyond the page is not trusted past the page's end.
  const size_t count = std::min<size_t>(disk::load(bytes, D::cEntDList), capacity);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t packed = disk::load(bytes, disk::field{D::entries_offset + i * D::entry_size, D::entry_size});
    dlist->set_entry(packed & D::page_mask, (packed >> D::page_bits) & D::free_mask);
  }
  return dlist;
}

template <class T>
boost::shared_ptr<dlist_page> database_impl<T>::create_dlist_page() {
  return boost::make_shared<dlist_page>(shared_from_this(), 0, 0);
}

template <class T>
size_t database_impl<T>::write_map_page(const page& map, std::vector<uint8_t>& image, page_type type) {
  if constexpr (!format::writable) throw std::runtime_error("OST Writing NOT supported.");
  const page_ref ref = map.get_page_ref();
  finish_page_data(image, type, ref.id, compute_page_signature(ref.id, ref.offset));
  return write_page_data(ref, image);
}

template <class T>
size_t database_impl<T>::write_dlist_page(const boost::shared_ptr<dlist_page>& dlist) {
  using D = disk::dlist_layout;
  std::vector<uint8_t> image(layout::page_size, 0);
  uint8_t* bytes = image.data();
  size_t count = 0;
  for (uint64_t packed : dlist->packed_entries()) {
    if (count == disk::map_layout<T>::dlist_max_entries) break;
    disk::store(bytes, disk::field{D::entries_offset + count++ * D::entry_size, D::entry_size}, packed);
  }
  disk::store(bytes, D::bFlags, dlist->get_flags());
  disk::store(bytes, D::cEntDList, count);
  disk::store(bytes, D::ulCurrentPage, dlist->get_current_page());
  return write_map_page(*dlist, image, page_type_dlist);
}

template <class T>
size_t database_impl<T>::write_amap_page(const boost::shared_ptr<amap_page>& amap) {
  constexpr size_t body = disk::map_layout<T>::body_offset;
  std::vector<uint8_t> image(layout::page_size, 0);
  const std::vector<uint8_t>& bitmap = amap->bitmap();
  std::copy(bitmap.begin(), bitmap.begin() + std::min(bitmap.size(), layout::trailer_offset - body),
            image.begin() + body);
  return write_map_page(*amap, image, page_type_amap);
}

template <class T>
template <class Page>
size_t database_impl<T>::write_fixed_map_page(const Page& map) {
  constexpr size_t body = disk::map_layout<T>::body_offset;
  std::vector<uint8_t> image(layout::page_size, 0);
  std::fill_n(image.begin() + body, disk::amap_bitmap_size, Page::fill);
  return write_map_page(map, image, Page::type);
}

template <class T>
size_t database_impl<T>::write_pmap_page(const boost::shared_ptr<pmap_page>& map) {
  return write_fixed_map_page(*map);
}

template <class T>
size_t database_impl<T>::write_fmap_page(const boost::shared_ptr<fmap_page>& map) {
  return write_fixed_map_page(*map);
}

template <class T>
size_t database_impl<T>::write_fpmap_page(const boost::shared_ptr<fpmap_page>& map) {
  return write_fixed_map_page(*map);
}

template <class T>
uint64_t database_impl<T>::get_block_disk_size(uint64_t size) {
  return disk::block_disk_size<T>(size);
}

template <class T>
map_geometry database_impl<T>::get_map_geometry() const {
  return map_geometry_of<T>();
}

template <class T>
boost::shared_ptr<allocation_map> database_impl<T>::get_allocation_map() {
  if (!alloc_map) alloc_map = boost::make_shared<allocation_map>(shared_from_this());
  return alloc_map;
}

template <class T>
void database_impl<T>::flush_file() {
  file->flush();
}

template <class T>
template <class K, class V>
void database_impl<T>::write_tree_pages(const boost::shared_ptr<bt_page<K, V>>& bt, allocation_map& map,
                                        const std::set<uint64_t>& superseded) {
  using codecs = tree_codecs<layout, K>;
  if (!bt->is_modified()) return;
  const uint64_t at = bt->get_address();
  if (at == 0 || superseded.count(at) != 0) bt->set_address(map.allocate(layout::page_size, true));
  if (bt->get_level() == 0) {
    write_bt_page<typename codecs::leaf>(dynamic_cast<bt_leaf_page<K, V>&>(*bt));
    return;
  }
  auto& nonleaf = dynamic_cast<bt_nonleaf_page<K, V>&>(*bt);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    const boost::shared_ptr<bt_page<K, V>> child = nonleaf.get_loaded_child(i);
    if (!child) {
      // A page without a place is always in memory: it was made by a change.
      if (nonleaf.get_child_ref(i).offset == 0) throw std::logic_error("a new B-tree page is not in memory");
      continue;
    }
    write_tree_pages(child, map, superseded);
    if (child->get_page_ref() != nonleaf.get_child_ref(i)) nonleaf.set_child_ref(i, child->get_page_ref());
  }
  write_bt_page<typename codecs::nonleaf>(nonleaf);
}

template <class T>
void database_impl<T>::write_nbt_pages(const boost::shared_ptr<nbt_page>& page, const std::set<uint64_t>& superseded) {
  write_tree_pages(page, *get_allocation_map(), superseded);
}

template <class T>
void database_impl<T>::write_bbt_pages(const boost::shared_ptr<bbt_page>& page, const std::set<uint64_t>& superseded) {
  write_tree_pages(page, *get_allocation_map(), superseded);
}

template <class T>
void database_impl<T>::commit_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt) {
  if (!nbt || !bbt) throw std::invalid_argument("a B-tree without a root page");
  nbt_root = nbt;
  bbt_root = bbt;
  commit_to_disk(true);
}

template <class T>
uint64_t database_impl<T>::step_counter(disk::field counter, uint64_t step, uint64_t limit, const char* exhausted) {
  const uint64_t value = header.get(counter);
  if (value > limit || limit - value < step) throw std::overflow_error(exhausted);
  header.set(counter, value + step);
  return value;
}

template <class T>
uint64_t database_impl<T>::step_nid_counter(unsigned int type) {
  const disk::field counter = disk::at(format::rgnid, (type & nid_type_mask) * disk::header_nid_counter_width);
  return step_counter(counter, 1, nid_max_index, "node id index exhausted") + 1;
}

template <class T>
block_id database_impl<T>::alloc_bid(bool is_internal) {
  if (parent) return parent->alloc_bid(is_internal);
  const uint64_t bid =
      step_counter(format::bidNextB, bid_step, disk::max_value(format::bidNextB), "block id space exhausted");
  return is_internal ? (bid | bid_internal_bit) : bid;
}

template <class T>
uint64_t database_impl<T>::alloc_pid() {
  if (parent) return parent->alloc_pid();
  return step_counter(format::bidNextP, 1, disk::max_value(format::bidNextP), "page id space exhausted");
}

template <class T>
node_id database_impl<T>::alloc_nid(unsigned int type) {
  if (parent) return parent->alloc_nid(type);
  const uint64_t index = step_nid_counter(type);
  return (type & nid_type_mask) | static_cast<node_id>(index << nid_index_shift);
}

template <class T>
node_id database_impl<T>::make_nid(unsigned int type, unsigned int index) {
  if (parent) return parent->make_nid(type, index);
  if (index > nid_max_index) throw std::out_of_range("node id index out of range");
  step_nid_counter(type);
  return (type & nid_type_mask) | (index << nid_index_shift);
}

template <class T>
size_t database_impl<T>::read_file(std::vector<uint8_t>& buffer, uint64_t offset) {
  return file->read(buffer, offset);
}

template <class T>
size_t database_impl<T>::write_file(const std::vector<uint8_t>& buffer, uint64_t offset) {
  return file->write(buffer, offset);
}

template <class T>
void database_impl<T>::get_root_info(root_info& info) {
  // A child context's header is a copy from its making; the file grows in the parent's.
  if (parent) {
    parent->get_root_info(info);
    return;
  }
  info.amap_valid = static_cast<uint32_t>(header.get(format::fAMapValid));
  info.amap_last = header.get(format::ibAMapLast);
  info.file_eof = header.get(format::ibFileEof);
  info.amap_free = header.get(format::cbAMapFree);
  info.pmap_free = header.get(format::cbPMapFree);
}

template <class T>
void database_impl<T>::write_root_info(const root_info& info) {
  header_type on_disk = read_header();
  for (header_type* h : {&header, &on_disk}) {
    h->set(format::fAMapValid, info.amap_valid);
    h->set(format::ibAMapLast, info.amap_last);
    h->set(format::ibFileEof, info.file_eof);
    h->set(format::cbAMapFree, info.amap_free);
    h->set(format::cbPMapFree, info.pmap_free);
  }
  write_header(on_disk);
}

template <class T>
boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> database_impl<T>::get_string_converter() {
  return string_converter;
}

template <class T>
void database_impl<T>::set_string_converter(
    const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& converter) {
  string_converter = converter;
}

template class database_impl<unsigned int>;
template class database_impl<unsigned long long>;
template class database_impl<ost2013_type>;

}  // namespace pstcore
