// The map pages of a PST file read back on their own: where a file whose header puts its end at
// ibFileEof must hold them, and whether a page read there is one (its type, page id, signature
// and CRC). For a reader that checks a file it did not open as a database to write, such as one
// that counts what an export left and must know that no other program cut the file meanwhile:
// a map page written before such a cut and never written again reads as zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/map_format.h"

namespace pstcore {

// The map pages a file of `geometry` holds at their fixed places below `file_eof`, in file order:
// the DList page where the variant has one, then each AMap page and the PMap, FMap and FPMap pages
// that follow it.
std::vector<placed_map_page> map_pages_below(const map_geometry& geometry, uint64_t file_eof);

// What is wrong with `image`, the page read at placed.offset of a file of format version
// `version`, as the map page `placed`: its page type (and its repeat), its page id (the offset;
// the DList page names its own), its signature and its CRC, in that order. Empty when nothing is.
std::string map_page_fault(uint16_t version, const placed_map_page& placed, const std::vector<uint8_t>& image);

// The first of the map pages below `file_eof` (map_pages_below) of the file open as `fd`, a file of
// `geometry` and format version `version`, that is not right, as "its map page 0x84 at byte 17408
// has ..."; empty when all are. Each page is read on its own (pread), past any buffer of the
// caller's: one page every period is far less than the windows a buffered reader would fill. A
// page that cannot be read whole is not right.
std::string first_map_page_fault(int fd, const map_geometry& geometry, uint16_t version, uint64_t file_eof);

}  // namespace pstcore
