// The entry identifier of an object of the message store itself (a folder or a message), as the
// store's properties name its special folders (PidTagIpmSubtreeEntryId and the like), little-endian:
//   0   4  flags, 0
//   4  16  the provider UID of the store (its PidTagRecordKey)
//   20  4  the node id of the object
#pragma once

#include <cstddef>

namespace pstcore::disk {

inline constexpr size_t entry_id_nid_offset = 20;
inline constexpr size_t entry_id_size = 24;

}  // namespace pstcore::disk
