// The members of a personal distribution list ([MS-OXOCNTC]): PidLidDistributionListMembers
// (PSETID_Address, LID 0x8055) holds one entry id per member. A member that is a contact or a
// list of a message store is a wrapped entry id:
//   0   4  flags, 0
//   4  16  the provider UID of wrapped entry ids, C091ADD3-519D-CF11-A4A9-00AA0047FAA4
//   20  1  the kind of member (which address of a contact, or a list)
//   21  -  the entry id of the contact or list in its store: in a PST file flags (4), the store's
//          record key (16) and the node id (4)
// Any other member (a one-off entry id of a name and an address) names no object. The list also
// keeps PidLidDistributionListOneOffMembers (LID 0x8054), one one-off entry id per member, and
// PidLidDistributionListChecksum (LID 0x804C), the CRC-32 of the members' bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"

namespace pstcore {

// The node id that member `member` names in the store whose record key is `record_key`; 0 when it
// is no wrapped entry id of an object of that store.
node_id list_member_node(const std::vector<uint8_t>& member, const std::vector<uint8_t>& record_key);

struct repointed_members {
  size_t changed = 0;            // members pointed at their copies
  size_t left = 0;               // members that still name an object of the store of `from_key`
  std::vector<node_id> missing;  // the nodes of that store they name, once each
};

// Points every member of `list` (a message of `store`) that names an object of the store of
// `from_key` at the object `copied` gives for its node id, in the store of `to_key` (the same
// length); a member for whose node `copied` gives 0 stays as it is, as do one-off members. When
// the list's checksum was the CRC-32 of its members, it is made that of the new members. Nothing
// is saved: the caller saves the message's node. A list without members changes nothing. Throws
// std::invalid_argument for keys of different lengths, and the errors of the store (a damaged
// value among them: database_corrupt).
repointed_members RepointListMembers(message& list, pst& store, const std::vector<uint8_t>& from_key,
                                     const std::vector<uint8_t>& to_key, const std::function<node_id(node_id)>& copied);

}  // namespace pstcore
