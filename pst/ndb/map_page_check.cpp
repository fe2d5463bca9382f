/*
 * Works out from the geometry and the end of file which map pages must exist, then reads each from
 * the descriptor and compares its trailer and checksum with its place. The checks hand faults back
 * as text, an empty string meaning none, and callers put the page's type and offset in front. The
 * walk stops at the first fault.
 */
#include "pst/ndb/map_page_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pst/ndb/crc.h"
#include "pst/ndb/disk_field.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/page.h"
#include "pst/ndb/page_format.h"

namespace pstcore {
namespace {

std::string hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator: 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

template <class T>
std::string fault_of(const placed_map_page& placed, const std::vector<uint8_t>& image) {
  using layout = disk::page_layout<T>;
  // Must come first: the loads below read at fixed offsets in the page.
  if (image.size() != layout::page_size) return "is not a whole page";
  const uint8_t* bytes = image.data();
  const uint64_t type = disk::load(bytes, layout::ptype);
  const uint64_t repeat = disk::load(bytes, layout::ptypeRepeat);
  if (type != placed.type || repeat != placed.type) {
    return "has the page type " + hex(type) + "/" + hex(repeat) + ", not " + hex(placed.type);
  }
  const uint64_t id = disk::load(bytes, layout::bid);
  if (placed.type != page_type_dlist && id != placed.offset) return "has the page id " + hex(id);
  // Computed from the stored id and the expected offset, so a DList page, whose id is not compared
  // above, is still checked against its place.
  if (disk::load(bytes, layout::wSig) != compute_page_signature(id, placed.offset)) return "has a wrong signature";
  if (disk::load(bytes, layout::dwCRC) != compute_crc(bytes, layout::trailer_offset)) return "has a wrong CRC";
  return {};
}

}  // namespace

std::vector<placed_map_page> map_pages_below(const map_geometry& geometry, uint64_t file_eof) {
  std::vector<placed_map_page> pages;
  if (geometry.dlist_max_entries != 0 && disk::dlist_offset + geometry.page_size <= file_eof) {
    pages.push_back({page_type_dlist, disk::dlist_offset});
  }
  for (uint64_t amap = disk::amap_first_offset; amap + geometry.page_size <= file_eof; amap += geometry.period) {
    pages.push_back({page_type_amap, amap});
    for (const placed_map_page& placed : geometry.map_pages_after(amap)) {
      // The end can fall between these pages: with it 512 bytes past the second AMap page's
      // offset, that page is listed but its PMap page is not.
      if (placed.offset + geometry.page_size <= file_eof) pages.push_back(placed);
    }
  }
  return pages;
}

std::string map_page_fault(uint16_t version, const placed_map_page& placed, const std::vector<uint8_t>& image) {
  if (disk::variant<unsigned int>::accepts(version)) return fault_of<unsigned int>(placed, image);
  if (disk::variant<unsigned long long>::accepts(version)) return fault_of<unsigned long long>(placed, image);
  // Any version that neither variant accepts is read with this layout.
  return fault_of<ost2013_type>(placed, image);
}

std::string first_map_page_fault(int fd, const map_geometry& geometry, uint16_t version, uint64_t file_eof) {
  std::vector<uint8_t> image(geometry.page_size);
  for (const placed_map_page& placed : map_pages_below(geometry, file_eof)) {
    const std::string where = "its map page " + hex(placed.type) + " at byte " + std::to_string(placed.offset);
    size_t got = 0;
    // A read may return less than asked. The check runs only on a full buffer, so no bytes of the
    // page before remain in it.
    while (got < image.size()) {
      const ssize_t read = ::pread(fd, image.data() + got, image.size() - got, static_cast<off_t>(placed.offset + got));
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return where + " cannot be read: " + std::strerror(errno);
      // Without this the loop would never end. In a file cut at 0x4700, the PMap page at 0x4600
      // yields 256 bytes, then 0.
      if (read == 0) return where + " lies past the end of the file";
      got += static_cast<size_t>(read);
    }
    if (const std::string fault = map_page_fault(version, placed, image); !fault.empty()) return where + " " + fault;
  }
  return {};
}

}  // namespace pstcore
