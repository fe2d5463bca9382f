/*
 * Turns page images in the file into page objects and back, for each of the three variants. A read
 * checks that the page lies inside the file, loads the image, checks its trailer against the
 * reference that led to it, and then decodes the body; B-tree pages share one templated path in
 * which a codec supplies the entry layout. A write runs the other way: body into a zeroed image,
 * then the trailer, then the range checks and the file. Whole trees are written children first,
 * since a parent's entries hold the final ids and offsets of its children.
 */
#include "pst/ndb/page_io.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pst/ndb/crc.h"
#include "pst/ndb/database_impl.h"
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
  // Tells build_page which constructor to call: a leaf page takes no level, a nonleaf page takes
  // the one in its image.
  static constexpr bool leaf = true;

  // The node id serves twice, as the key of the entry and inside the record. The casts keep the
  // low 32 bits where the variant stores the id in 8 bytes.
  static page_class::entry decode(const uint8_t* at) {
    const NBTLEAFENTRY_INFO info{static_cast<node_id>(disk::load(at, E::nid)), disk::load(at, E::bidData),
                                 disk::load(at, E::bidSub), static_cast<node_id>(disk::load(at, E::nidParent))};
    return {info.nid, info};
  }
  // The stored nid comes from the record, not from key_at(index), so a record put under another
  // key would come back under its own nid.
  static void encode(uint8_t* at, const page_class& page, size_t index) {
    const NBTLEAFENTRY_INFO& info = page.value_at(index);
    disk::store(at, E::nid, info.nid);
    disk::store(at, E::bidData, info.data_bid);
    disk::store(at, E::bidSub, info.subnode_bid);
    disk::store(at, E::nidParent, info.parent_nid);
  }
};

// Block records differ between variants in their sizes: one field for both the stored and the
// inflated size, or a field for each.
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
    // With a single size field it is the inflated size that is kept. A record whose two sizes
    // differ would therefore read back with the inflated size in both.
    disk::store(at, E::cb, one_size ? info.inflated_size : info.stored_size);
    disk::store(at, E::cbInflated, info.inflated_size);
    disk::store(at, E::cRef, info.ref_count);
  }
};

// One codec serves both trees because their nonleaf entries share a layout; Page and Type choose
// the tree, and the key type follows from the page class.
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
    // This is the reference held in the parent's entry, not one asked of the child object. It has
    // to be brought up to date before the page is encoded, as write_tree_pages does.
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
// write_tree_pages knows its tree only by the key type and finds the codecs through it. The two
// key types must stay distinct, or the two specializations would collide.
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

// Shared by three cases in read_dlist_page: a variant without such a page, a failed CRC and a page
// of another type.
constexpr const char* wrong_dlist_text = "page_type != page_type_dlist";

// Meant for the two B-tree types: anything but page_type_nbt gets the block B-tree text.
// read_typed_page also throws this text when the type is right but the level is not.
const char* wrong_type_text(page_type type) {
  return type == page_type_nbt ? "page_type != page_type_nbt" : "page_type != page_type_bbt";
}

}  // namespace

template <class T>
void page_io<T>::check_page_end(uint64_t offset) const {
  const uint64_t eof = db_.file_end();
  // Written as a subtraction because offset + page_size could wrap for a huge offset, and the
  // first test keeps the subtraction from going below zero. With an end of 1024 and 512-byte
  // pages, offset 512 leaves exactly 512 and passes; 513 leaves 511 and throws.
  if (offset > eof || eof - offset < layout::page_size) throw unexpected_page("nonsensical page location; past eof");
}

// Checks the trailer only. Whether the page is of the type and level wanted is left to the caller.
template <class T>
std::vector<uint8_t> page_io<T>::read_page_data(const page_ref& ref) {
  std::vector<uint8_t> image = read_page_image(ref.offset);
  check_page_image(image, ref);
  return image;
}

// Returns the image with its trailer unchecked, for read_dlist_page, which has to take the page id
// from the image before it can check anything.
template <class T>
std::vector<uint8_t> page_io<T>::read_page_image(uint64_t offset) {
  check_page_end(offset);
  std::vector<uint8_t> image(layout::page_size);
  db_.file->read(image, offset);
  return image;
}

template <class T>
void page_io<T>::check_page_image(const std::vector<uint8_t>& image, const page_ref& ref) {
  const uint8_t* bytes = image.data();
  // Catches a reference that leads to another page than the one it names, for example after that
  // place was given to a new page.
  if (disk::load(bytes, layout::bid) != ref.id) throw unexpected_page("wrong page id");
  if (disk::load(bytes, layout::ptype) != disk::load(bytes, layout::ptypeRepeat))
    throw database_corrupt("ptype != ptype repeat?");
  // Computed from the reference, so an intact image lying at the wrong offset is found out. Id
  // 0x1234 at offset 0x4400 gives x = 0x5634; its upper half is 0, so the signature is 0x5634.
  const uint16_t signature = compute_page_signature(ref.id, ref.offset);
  const auto stored_signature = static_cast<uint32_t>(disk::load(bytes, layout::wSig));
  if (signature != stored_signature)
    throw sig_mismatch("page sig mismatch", ref.offset, ref.id, signature, stored_signature);
  // The trailer itself lies outside the CRC; its id, types and signature are covered by the tests
  // above.
  const uint32_t crc = compute_crc(bytes, layout::trailer_offset);
  const auto stored_crc = static_cast<uint32_t>(disk::load(bytes, layout::dwCRC));
  if (crc != stored_crc) throw crc_fail("page dwCRC failure", ref.offset, ref.id, crc, stored_crc);
}

template <class T>
size_t page_io<T>::write_page_data(const page_ref& ref, const std::vector<uint8_t>& image) {
  // The page must already lie inside the end that the database reports: space is allocated before
  // a page is written, not by writing it.
  check_page_end(ref.offset);
  // Offset 0 is where a page without a place would land: on the header.
  if (ref.offset < format::header_size) throw unexpected_page("nonsensical page location; overlaps the header");
  // For OST-2013 the remainder is 1024: offset 5120 passes (5120 % 4096 = 1024), while 4096 gives
  // 0 and throws. The other two variants need a multiple of 512.
  if (ref.offset % layout::offset_modulus != layout::offset_remainder)
    throw unexpected_page("nonsensical page location; not sector aligned");
  if (image.size() != layout::page_size) throw unexpected_page("nonsensical page data");
  return db_.file->write(image, ref.offset);
}

// The body must be complete before this call, since the CRC is taken over everything ahead of the
// trailer; for a B-tree page that includes its counts and level. The trailer fields lie outside
// the CRC, so their own order does not matter.
template <class T>
void page_io<T>::finish_page_data(std::vector<uint8_t>& image, page_type type, uint64_t page_id, uint16_t signature) {
  uint8_t* bytes = image.data();
  disk::store(bytes, layout::ptype, type);
  disk::store(bytes, layout::ptypeRepeat, type);
  disk::store(bytes, layout::dwCRC, compute_crc(bytes, layout::trailer_offset));
  disk::store(bytes, layout::bid, page_id);
  disk::store(bytes, layout::wSig, signature);
}

template <class T>
std::vector<uint8_t> page_io<T>::read_typed_page(const page_ref& ref, page_type type, level_required level) {
  std::vector<uint8_t> image = read_page_data(ref);
  // On a page that is not a B-tree page these bytes mean something else; the type test below
  // rejects such a page whatever they hold.
  const bool leaf = disk::load(image.data(), layout::cLevel) == 0;
  if (disk::load(image.data(), layout::ptype) != type || (level == level_required::leaf && !leaf) ||
      (level == level_required::nonleaf && leaf))
    throw unexpected_page(wrong_type_text(type));
  return image;
}

// For callers that do not know how deep they are in the tree: the level in the image decides
// whether the result is a leaf or a nonleaf page.
template <class T>
boost::shared_ptr<bbt_page> page_io<T>::read_bbt_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_typed_page(ref, page_type_bbt, level_required::any);
  if (disk::load(image.data(), layout::cLevel) == 0) return build_bbt_leaf_page(image, ref);
  return build_bbt_nonleaf_page(image, ref);
}

template <class T>
boost::shared_ptr<nbt_page> page_io<T>::read_nbt_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_typed_page(ref, page_type_nbt, level_required::any);
  if (disk::load(image.data(), layout::cLevel) == 0) return build_nbt_leaf_page(image, ref);
  return build_nbt_nonleaf_page(image, ref);
}

// Leaf and nonleaf pages of a tree carry the same ptype, so the level has to be checked as well.
// Otherwise the children of a nonleaf page would be decoded as node records.
template <class T>
boost::shared_ptr<nbt_leaf_page> page_io<T>::read_nbt_leaf_page(const page_ref& ref) {
  return build_nbt_leaf_page(read_typed_page(ref, page_type_nbt, level_required::leaf), ref);
}

template <class T>
boost::shared_ptr<bbt_leaf_page> page_io<T>::read_bbt_leaf_page(const page_ref& ref) {
  return build_bbt_leaf_page(read_typed_page(ref, page_type_bbt, level_required::leaf), ref);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> page_io<T>::read_nbt_nonleaf_page(const page_ref& ref) {
  return build_nbt_nonleaf_page(read_typed_page(ref, page_type_nbt, level_required::nonleaf), ref);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> page_io<T>::read_bbt_nonleaf_page(const page_ref& ref) {
  return build_bbt_nonleaf_page(read_typed_page(ref, page_type_bbt, level_required::nonleaf), ref);
}

template <class T>
template <class Codec>
boost::shared_ptr<typename Codec::page_class> page_io<T>::build_page(const std::vector<uint8_t>& image,
                                                                     const page_ref& ref) {
  using E = typename Codec::E;
  if (image.size() != layout::page_size) throw unexpected_page("nonsensical page data");
  const uint64_t count = disk::load(image.data(), layout::cEnt);
  // The limit is that of the layout, not the page's own cEntMax, and entries_fit ties it to the
  // entry area. A Unicode node leaf holds 15 entries of 32 bytes, 480 of its 488; a 16th would run
  // to 512, across the counts and the trailer.
  if (count > E::max_entries) throw unexpected_page("page entry count exceeds its page");
  std::vector<typename Codec::page_class::entry> entries;
  entries.reserve(count);
  // Entries are taken E::size apart, in the order they have in the page; cbEnt is not consulted.
  for (size_t i = 0; i < count; ++i) entries.push_back(Codec::decode(image.data() + i * E::size));
  using page_class = typename Codec::page_class;
  if constexpr (Codec::leaf) {
    return boost::make_shared<page_class>(db_.shared_from_this(), ref, std::move(entries), E::max_entries);
  } else {
    const auto level = static_cast<uint16_t>(disk::load(image.data(), layout::cLevel));
    // The new page gets the layout's limit as its capacity. shared_from_this() needs the database
    // to be held by a shared_ptr already.
    return boost::make_shared<page_class>(db_.shared_from_this(), ref, level, std::move(entries), E::max_entries);
  }
}

template <class T>
boost::shared_ptr<bbt_leaf_page> page_io<T>::build_bbt_leaf_page(const std::vector<uint8_t>& image,
                                                                 const page_ref& ref) {
  return build_page<bbt_leaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<nbt_leaf_page> page_io<T>::build_nbt_leaf_page(const std::vector<uint8_t>& image,
                                                                 const page_ref& ref) {
  return build_page<nbt_leaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> page_io<T>::build_bbt_nonleaf_page(const std::vector<uint8_t>& image,
                                                                       const page_ref& ref) {
  return build_page<bbt_nonleaf_codec<layout>>(image, ref);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> page_io<T>::build_nbt_nonleaf_page(const std::vector<uint8_t>& image,
                                                                       const page_ref& ref) {
  return build_page<nbt_nonleaf_codec<layout>>(image, ref);
}

// Writes the page at the address it has now. Id and address must both be final before the call,
// because the signature is made from them.
template <class T>
template <class Codec>
size_t page_io<T>::write_bt_page(typename Codec::page_class& bt) {
  using E = typename Codec::E;
  const size_t count = bt.count();
  // Both numbers are tested: the count because further entries would be encoded over the counts
  // and the trailer, the capacity because it is stored as cEntMax. An excess is an error of the
  // program, not of the file, hence logic_error.
  if (count > E::max_entries || bt.get_max_entries() > E::max_entries)
    throw std::logic_error("B-tree page holds more entries than its page");
  // Starts as zeroes, so unused entry slots and padding are zero in the file and the CRC depends
  // on the page's content alone.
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

// This writer and the three after it neither look at the modified flag nor find a place for the
// page. One still at offset 0 is refused by write_page_data.
template <class T>
size_t page_io<T>::write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page) {
  return write_bt_page<nbt_leaf_codec<layout>>(*page);
}

template <class T>
size_t page_io<T>::write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page) {
  return write_bt_page<nbt_nonleaf_codec<layout>>(*page);
}

template <class T>
size_t page_io<T>::write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page) {
  return write_bt_page<bbt_leaf_codec<layout>>(*page);
}

template <class T>
size_t page_io<T>::write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page) {
  return write_bt_page<bbt_nonleaf_codec<layout>>(*page);
}

template <class T>
template <class K, class V>
boost::shared_ptr<bt_nonleaf_page<K, V>> page_io<T>::create_nonleaf_page(
    const std::vector<boost::shared_ptr<bt_page<K, V>>>& pages) {
  constexpr size_t max = layout::nonleaf_entry::max_entries;
  // An entry is made for each page, so the caller has to split a longer list over several parents
  // first.
  if (pages.size() > max) throw std::invalid_argument("more pages than a nonleaf page holds");
  std::vector<typename bt_nonleaf_page<K, V>::entry> entries;
  entries.reserve(pages.size());
  for (const boost::shared_ptr<bt_page<K, V>>& child : pages) {
    if (child->count() == 0) throw std::invalid_argument("a page without entries has no first key");
    // Each child is compared with the last one, which amounts to requiring one level for all. The
    // parent stores a single level, and it must be exactly one above every child.
    if (child->get_level() != pages.back()->get_level()) throw std::invalid_argument("pages of different levels");
    // The reference is a snapshot. A child without a place still has offset 0 here, and
    // write_tree_pages replaces the entry once the child has been written.
    entries.emplace_back(child->key_at(0), child->get_page_ref());
  }
  // Leaves have level 0, so a parent of leaves gets 1. An empty list also gives 1, since 0 would
  // mark the new page as a leaf.
  const auto level = static_cast<uint16_t>(pages.empty() ? 1 : pages.back()->get_level() + 1);
  return boost::make_shared<bt_nonleaf_page<K, V>>(db_.shared_from_this(), level, std::move(entries), pages, max);
}

template <class T>
boost::shared_ptr<nbt_nonleaf_page> page_io<T>::create_nbt_nonleaf_page(
    const std::vector<boost::shared_ptr<nbt_page>>& pages) {
  // K and V are deduced from the element type of the list. That works because nbt_page is itself a
  // bt_page; a class derived from it would not match.
  return create_nonleaf_page(pages);
}

template <class T>
boost::shared_ptr<bbt_nonleaf_page> page_io<T>::create_bbt_nonleaf_page(
    const std::vector<boost::shared_ptr<bbt_page>>& pages) {
  return create_nonleaf_page(pages);
}

template <class T>
boost::shared_ptr<amap_page> page_io<T>::read_amap_page(const page_ref& ref) {
  const std::vector<uint8_t> image = read_page_data(ref);
  if (disk::load(image.data(), layout::ptype) != page_type_amap) throw unexpected_page("page_type != page_type_amap");
  // An OST-2013 page keeps its whole data area; the bitmap opens it.
  constexpr size_t body = disk::map_layout<T>::body_offset;
  // What is not kept here is lost on a rewrite: write_amap_page puts the bitmap into a zeroed
  // image.
  constexpr size_t kept = std::is_same_v<T, ost2013_type> ? layout::trailer_offset : disk::amap_bitmap_size;
  std::vector<uint8_t> bitmap(image.begin() + body, image.begin() + body + kept);
  return boost::make_shared<amap_page>(db_.shared_from_this(), ref, map_geometry_of<T>(), std::move(bitmap));
}

template <class T>
boost::shared_ptr<amap_page> page_io<T>::create_amap_page(const page_ref& ref) {
  return boost::make_shared<amap_page>(db_.shared_from_this(), ref, map_geometry_of<T>());
}

template <class T>
boost::shared_ptr<dlist_page> page_io<T>::read_dlist_page() {
  using D = disk::dlist_layout;
  constexpr size_t capacity = disk::map_layout<T>::dlist_max_entries;
  // At 0x4200 an OST-2013 page would overlap the first AMap page: that variant has no DList page.
  if constexpr (capacity == 0) throw unexpected_page(wrong_dlist_text);
  // The page's id is what its writer chose (see write_dlist_page): the trailer names it.
  std::vector<uint8_t> image = read_page_image(disk::dlist_offset);
  try {
    // The id is compared with itself here and cannot differ. What is really tested is the repeated
    // type, the signature of that id at this fixed offset, and the CRC.
    check_page_image(image, page_ref{disk::load(image.data(), layout::bid), disk::dlist_offset});
  } catch (const crc_fail&) {
    // A failed CRC is reported just like a page of another type, so a caller handles one exception
    // for both; other failures of the check are not translated here.
    throw unexpected_page(wrong_dlist_text);
  }
  const uint8_t* bytes = image.data();
  if (disk::load(bytes, layout::ptype) != page_type_dlist) throw unexpected_page(wrong_dlist_text);
  auto dlist = boost::make_shared<dlist_page>(
      db_.shared_from_this(), static_cast<uint8_t>(disk::load(bytes, D::bFlags)), disk::load(bytes, D::ulCurrentPage));
  // A count beyond the page is not trusted past the page's end.
  const size_t count = std::min<size_t>(disk::load(bytes, D::cEntDList), capacity);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t packed = disk::load(bytes, disk::field{D::entries_offset + i * D::entry_size, D::entry_size});
    // An entry packs two numbers: the bits under page_mask are the page, those from page_bits
    // upward the free count, cut to free_mask.
    dlist->set_entry(packed & D::page_mask, (packed >> D::page_bits) & D::free_mask);
  }
  return dlist;
}

template <class T>
boost::shared_ptr<dlist_page> page_io<T>::create_dlist_page() {
  // Flags and current page both start at 0, and no entry is set.
  return boost::make_shared<dlist_page>(db_.shared_from_this(), 0, 0);
}

template <class T>
size_t page_io<T>::write_map_page(const page_ref& ref, std::vector<uint8_t>& image, page_type type) {
  // The map page writers all end here, so for a variant that is not writable none of them gets as
  // far as the file.
  if constexpr (!format::writable) throw read_only_format();
  finish_page_data(image, type, ref.id, compute_page_signature(ref.id, ref.offset));
  return write_page_data(ref, image);
}

template <class T>
size_t page_io<T>::write_dlist_page(const boost::shared_ptr<dlist_page>& dlist) {
  using D = disk::dlist_layout;
  std::vector<uint8_t> image(layout::page_size, 0);
  uint8_t* bytes = image.data();
  size_t count = 0;
  for (uint64_t packed : dlist->packed_entries()) {
    // Entries beyond the capacity are left out; which ones depends on the order packed_entries()
    // gives.
    if (count == disk::map_layout<T>::dlist_max_entries) break;
    disk::store(bytes, disk::field{D::entries_offset + count++ * D::entry_size, D::entry_size}, packed);
  }
  disk::store(bytes, D::bFlags, dlist->get_flags());
  // The number of entries stored, not the number the object has, so a reader does not run past the
  // last one written.
  disk::store(bytes, D::cEntDList, count);
  disk::store(bytes, D::ulCurrentPage, dlist->get_current_page());
  // The format leaves the id of the density list page open; Outlook gives it the header's next
  // page id, which it does not take. Its signature follows from it, as a B-tree page's does.
  return write_map_page(page_ref{db_.next_page_id(), disk::dlist_offset}, image, page_type_dlist);
}

template <class T>
size_t page_io<T>::write_amap_page(const boost::shared_ptr<amap_page>& amap) {
  constexpr size_t body = disk::map_layout<T>::body_offset;
  std::vector<uint8_t> image(layout::page_size, 0);
  const std::vector<uint8_t>& bitmap = amap->bitmap();
  // The copy is cut where the trailer starts, and a shorter bitmap leaves zeroes behind it.
  std::copy(bitmap.begin(), bitmap.begin() + std::min(bitmap.size(), layout::trailer_offset - body),
            image.begin() + body);
  return write_map_page(amap->get_page_ref(), image, page_type_amap);
}

// For map pages whose bitmap is one repeated byte. Only the page's reference comes from the
// object; the fill byte and the type belong to its class.
template <class T>
template <class Page>
size_t page_io<T>::write_fixed_map_page(const Page& map) {
  constexpr size_t body = disk::map_layout<T>::body_offset;
  std::vector<uint8_t> image(layout::page_size, 0);
  std::fill_n(image.begin() + body, disk::amap_bitmap_size, Page::fill);
  return write_map_page(map.get_page_ref(), image, Page::type);
}

template <class T>
size_t page_io<T>::write_pmap_page(const boost::shared_ptr<pmap_page>& map) {
  return write_fixed_map_page(*map);
}

template <class T>
size_t page_io<T>::write_fmap_page(const boost::shared_ptr<fmap_page>& map) {
  constexpr size_t body = disk::map_layout<T>::body_offset;
  std::vector<uint8_t> image(layout::page_size, 0);
  // Unlike the fixed map pages, this one has contents of its own. They are cut to the bitmap size,
  // and a shorter body is followed by zeroes.
  std::copy_n(map->body().begin(), std::min(map->body().size(), disk::amap_bitmap_size), image.begin() + body);
  return write_map_page(map->get_page_ref(), image, fmap_page::type);
}

template <class T>
size_t page_io<T>::write_fpmap_page(const boost::shared_ptr<fpmap_page>& map) {
  return write_fixed_map_page(*map);
}

template <class T>
template <class K, class V>
void page_io<T>::write_tree_pages(const boost::shared_ptr<bt_page<K, V>>& bt, allocation_map& map,
                                  const std::set<uint64_t>& superseded) {
  using codecs = tree_codecs<layout, K>;
  // An unmodified page ends the walk for its whole subtree. A change must therefore mark every
  // page from the changed one up to the root, or it would not be written.
  if (!bt->is_modified()) return;
  const uint64_t at = bt->get_address();
  // A page moves if it has no place yet or if its place is among the superseded ones; otherwise it
  // is rewritten where it is. This comes before the encoding because the offset goes into the
  // signature.
  if (at == 0 || superseded.count(at) != 0) bt->set_address(map.allocate(layout::page_size, true));
  if (bt->get_level() == 0) {
    // Level and class must agree: the cast to a reference throws std::bad_cast for a page of level
    // 0 that is not a leaf object.
    write_bt_page<typename codecs::leaf>(dynamic_cast<bt_leaf_page<K, V>&>(*bt));
    return;
  }
  auto& nonleaf = dynamic_cast<bt_nonleaf_page<K, V>&>(*bt);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    const boost::shared_ptr<bt_page<K, V>> child = nonleaf.get_loaded_child(i);
    if (!child) {
      // A page without a place is always in memory: it was made by a change.
      if (nonleaf.get_child_ref(i).offset == 0) throw std::logic_error("a new B-tree page is not in memory");
      // A child that is not in memory has no change to write, and the entry that points to it
      // still holds.
      continue;
    }
    write_tree_pages(child, map, superseded);
    // A changed child has a new page id and perhaps a new offset. Its entry is refreshed here,
    // before this page is encoded below.
    if (child->get_page_ref() != nonleaf.get_child_ref(i)) nonleaf.set_child_ref(i, child->get_page_ref());
  }
  // Comes last because the image contains the references of all children, which are final only
  // after the loop.
  write_bt_page<typename codecs::nonleaf>(nonleaf);
}

// `page` is the root, and no parent takes up its new reference. The caller has to read it from the
// page object afterwards and record it.
template <class T>
void page_io<T>::write_nbt_pages(const boost::shared_ptr<nbt_page>& page, const std::set<uint64_t>& superseded) {
  write_tree_pages(page, *db_.get_allocation_map(), superseded);
}

template <class T>
void page_io<T>::write_bbt_pages(const boost::shared_ptr<bbt_page>& page, const std::set<uint64_t>& superseded) {
  write_tree_pages(page, *db_.get_allocation_map(), superseded);
}

// The member templates are defined in this source file, so only the variants instantiated here can
// be linked against; a further variant needs its own line.
template class page_io<unsigned int>;
template class page_io<unsigned long long>;
template class page_io<ost2013_type>;

}  // namespace pstcore
