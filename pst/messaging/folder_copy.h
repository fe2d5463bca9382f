// Copying what a folder of one message store says of itself into a folder of another: its own
// properties (container class, comment, times, flags and the rest), not its items.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/messaging/folder.h"
#include "pst/messaging/pst.h"

namespace pstcore {

// Whether the value of `tag` is one the folder copy leaves to the destination: the display name,
// which names the destination already; the counts of items, unread items and associated items,
// and whether there are subfolders, which describe the destination's own contents; and what the
// PST provider keeps about a folder in its own file (ids 0x6600 to 0x67FF: hidden counts, search
// and synchronisation state).
bool folder_value_of_destination(prop_tag tag);

// Whether `bytes` hold an entry id of the store whose record key is `record_key` (which is not
// empty): such a value names an object of that store, and means nothing in another.
bool names_store_object(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& record_key);

// Copies the properties of `source` (a folder of `source_store`) into `destination` (a folder of
// `destination_store`), and into the destination's row of its parent's hierarchy table where the
// table has the column: every value but those of folder_value_of_destination and the binary
// values (single or multi-valued) that hold an entry id of the source store. Named properties are
// re-mapped as a message copy maps them. Values the destination has and the source lacks stay.
// Nothing is saved: save_folder records the folder. Throws the errors of either store.
void CopyFolderProperties(folder& source, pst& source_store, folder& destination, pst& destination_store);

}  // namespace pstcore
