#include "pst/ndb/create_database.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "pst/ndb/crc.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/io_error.h"
#include "pst/ndb/map_format.h"
#include "pst/ndb/page.h"
#include "pst/ndb/page_format.h"

namespace pstcore {
namespace {

using unicode = unsigned long long;
using header_layout = disk::variant<unicode>;
using page_layout = disk::page_layout<unicode>;
using map_layout = disk::map_layout<unicode>;

// Where the pages of the new file lie: the density list and the first allocation map are where
// the format puts them, the page map follows its allocation map, and the two B-tree roots follow.
constexpr uint64_t pmap_offset = disk::amap_first_offset + page_layout::page_size;
constexpr uint64_t nbt_offset = pmap_offset + page_layout::page_size;
constexpr uint64_t bbt_offset = nbt_offset + page_layout::page_size;
constexpr uint64_t file_end = bbt_offset + page_layout::page_size;
// Page ids of B-tree pages come from bidNextP; map pages use their offset as their id.
constexpr uint64_t nbt_page_id = 0x20;
constexpr uint64_t bbt_page_id = 0x21;
constexpr uint64_t first_free_page_id = 0x22;
// The first block id handed out.
constexpr uint64_t first_block_id = 4;

// Header fields the database does not interpret, at their places in a Unicode header.
constexpr disk::field bPlatformCreate{14, 1};
constexpr disk::field bPlatformAccess{15, 1};
constexpr size_t rgbFM_offset = 256;  // deprecated free maps: 128 bytes of 0xFF, then rgbFP
constexpr size_t rgbFM_rgbFP_size = 256;
constexpr disk::field bSentinel{512, 1};
constexpr uint64_t magic_client_pst = 0x4D53;  // "SM"
constexpr uint16_t unicode_format_version = 23;
constexpr uint16_t client_version = 19;

// The last index used per node type in a new file: folders count from 0x400, search folders from
// 0x4000, messages from 0x10000 and folder-associated messages from 0x8000; every other type from
// 0x400.
constexpr uint32_t first_nid_index(unsigned int type) {
  switch (type) {
    case 0x02:
      return 0x400;  // normal folder
    case 0x03:
      return 0x4000;  // search folder
    case 0x04:
      return 0x10000;  // normal message
    case 0x08:
      return 0x8000;  // folder-associated message
    default:
      return 0x400;
  }
}

void write_u(std::vector<uint8_t>& image, uint64_t at, disk::field f, uint64_t value) {
  disk::store(image.data() + at, f, value);
}

// An empty B-tree leaf page of the node or block tree.
void put_empty_leaf(std::vector<uint8_t>& image, uint64_t offset, page_type type, uint64_t page_id, size_t entry_size,
                    size_t max_entries) {
  std::vector<uint8_t> page(page_layout::page_size, 0);
  disk::store(page.data(), page_layout::cEnt, 0);
  disk::store(page.data(), page_layout::cEntMax, max_entries);
  disk::store(page.data(), page_layout::cbEnt, entry_size);
  disk::store(page.data(), page_layout::cLevel, 0);
  page_io<unicode>::finish_page_data(page, type, page_id, compute_page_signature(page_id, offset));
  std::copy(page.begin(), page.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A map page whose body is `fill` repeated, of page id `page_id`.
void put_map_page(std::vector<uint8_t>& image, uint64_t offset, uint64_t page_id, page_type type, uint8_t fill,
                  size_t used_bytes) {
  std::vector<uint8_t> page(page_layout::page_size, 0);
  std::fill(page.begin() + map_layout::body_offset, page.begin() + map_layout::body_offset + used_bytes, fill);
  page_io<unicode>::finish_page_data(page, type, page_id, compute_page_signature(page_id, offset));
  std::copy(page.begin(), page.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::vector<uint8_t> empty_unicode_database(uint8_t method) {
  std::vector<uint8_t> image(file_end, 0);

  // The density list has no entries, and the header's next page id as its own (as the database
  // writes it); the allocation map marks the four pages from its own offset as in use, one bit
  // per 64-byte slot; the deprecated page map says every page is used. Map pages have their
  // offsets as their ids.
  put_map_page(image, disk::dlist_offset, first_free_page_id, page_type_dlist, 0, 0);
  constexpr uint64_t used_slots = (file_end - disk::amap_first_offset) / map_layout::unit;
  put_map_page(image, disk::amap_first_offset, disk::amap_first_offset, page_type_amap, 0xFF, used_slots / 8);
  put_map_page(image, pmap_offset, pmap_offset, page_type_pmap, 0xFF, disk::amap_bitmap_size);
  put_empty_leaf(image, nbt_offset, page_type_nbt, nbt_page_id, page_layout::nbt_leaf_entry::size,
                 page_layout::nbt_leaf_entry::max_entries);
  put_empty_leaf(image, bbt_offset, page_type_bbt, bbt_page_id, page_layout::bbt_leaf_entry::size,
                 page_layout::bbt_leaf_entry::max_entries);

  write_u(image, 0, header_layout::dwMagic, disk::header_magic);
  write_u(image, 0, header_layout::wMagicClient, magic_client_pst);
  write_u(image, 0, header_layout::wVer, unicode_format_version);
  write_u(image, 0, header_layout::wVerClient, client_version);
  write_u(image, 0, bPlatformCreate, 1);
  write_u(image, 0, bPlatformAccess, 1);
  write_u(image, 0, header_layout::bidNextP, first_free_page_id);
  write_u(image, 0, header_layout::bidNextB, first_block_id);
  for (unsigned int type = 0; type < disk::header_nid_counter_count; ++type) {
    const disk::field counter{header_layout::rgnid.offset + type * disk::header_nid_counter_width,
                              disk::header_nid_counter_width};
    write_u(image, 0, counter, first_nid_index(type));
  }
  write_u(image, 0, header_layout::ibFileEof, file_end);
  write_u(image, 0, header_layout::ibAMapLast, disk::amap_first_offset);
  write_u(image, 0, header_layout::cbAMapFree, map_layout::period - used_slots * map_layout::unit);
  write_u(image, 0, header_layout::cbPMapFree, 0);
  write_u(image, 0, header_layout::nbtPageId, nbt_page_id);
  write_u(image, 0, header_layout::nbtOffset, nbt_offset);
  write_u(image, 0, header_layout::bbtPageId, bbt_page_id);
  write_u(image, 0, header_layout::bbtOffset, bbt_offset);
  write_u(image, 0, header_layout::fAMapValid, disk::amap_valid);
  std::fill_n(image.begin() + rgbFM_offset, rgbFM_rgbFP_size, 0xFF);
  write_u(image, 0, bSentinel, 0x80);
  write_u(image, 0, header_layout::bCryptMethod, method);
  write_u(image, 0, header_layout::dwCRCPartial,
          compute_crc(image.data() + disk::header_crc_partial_begin, disk::header_crc_partial_length));
  write_u(image, 0, header_layout::dwCRCFull,
          compute_crc(image.data() + disk::header_crc_partial_begin, disk::header_crc_full_length));
  return image;
}

void create_unicode_database(const std::string& path, uint8_t method) {
  const std::vector<uint8_t> image = empty_unicode_database(method);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!out) throw io_error("fopen", path, errno);
  if (std::fwrite(image.data(), 1, image.size(), out.get()) != image.size()) throw io_error("fwrite", path, errno);
  // What the stream still held is written by the close.
  if (std::fclose(out.release()) != 0) throw io_error("fwrite", path, errno);
}

}  // namespace pstcore
