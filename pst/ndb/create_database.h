// A new, empty Unicode PST file: the smallest file the database opens for writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/block_encoding.h"

namespace pstcore {

// The bytes of an empty Unicode file: the header (wVer 23, wVerClient 19, block encoding `method`,
// a crypt_method of block_encoding.h), an empty density list, the first allocation map page with
// its page map, and an empty leaf page as the root of each of the node and block B-trees. Every
// node-id counter starts where the published format has a new file start it. The same bytes every
// time.
std::vector<uint8_t> empty_unicode_database(uint8_t method);

// Writes empty_unicode_database to a new file at `path`, replacing any file there. Throws
// io_error "fopen" when the file cannot be created, "fwrite" when it cannot be written whole.
void create_unicode_database(const std::string& path, uint8_t method);

}  // namespace pstcore
