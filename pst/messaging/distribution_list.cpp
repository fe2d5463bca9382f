/*
 * Rewrites the members of a distribution list so that they name copied objects in another store.
 * RepointListMembers finds the list's properties through the store's name map, has
 * list_member_node pick out the members that belong to the source store, and asks the caller's
 * function for each copy. It works on a copy of the member list, because the old bytes are needed
 * afterwards to tell whether the stored checksum was theirs.
 */
#include "pst/messaging/distribution_list.h"

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <stdexcept>

#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// PSETID_Address {00062004-0000-0000-C000-000000000046}
constexpr guid psetid_address{
    {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr uint32_t lid_members = 0x8055;   // PidLidDistributionListMembers
constexpr uint32_t lid_checksum = 0x804C;  // PidLidDistributionListChecksum

constexpr std::array<uint8_t, 16> wrapped_entry_id_provider = {0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11,
                                                               0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};
constexpr size_t wrapped_header_size = 21;  // flags, provider UID, kind of member
constexpr size_t store_entry_id_size = 24;  // flags, the store's record key, the node id
// 21 + 4 = 25, past the flags of the inner entry id.
constexpr size_t record_key_offset = wrapped_header_size + 4;
// 21 + 20 = 41, the last four of a member's 45 bytes.
constexpr size_t node_offset = wrapped_header_size + 20;

// Reads four bytes without a bounds check, so the caller must have checked the size.
uint32_t load32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// The bytes run on from member to member with no lengths between them, so the order of members
// counts but not where one ends.
uint32_t checksum_of(const std::vector<std::vector<uint8_t>>& members) {
  boost::crc_32_type crc;
  for (const std::vector<uint8_t>& member : members) crc.process_bytes(member.data(), member.size());
  return crc.checksum();
}

// The property id of the list's named property in `store`; 0 when its map has none.
prop_id named_id(pst& store, uint32_t lid) {
  return store.get_name_map().find_id(named_prop{psetid_address, false, lid, {}}).value_or(0);
}

}  // namespace

node_id list_member_node(const std::vector<uint8_t>& member, const std::vector<uint8_t>& record_key) {
  // The exact size is checked first, which keeps the fixed offsets below in range.
  if (member.size() != wrapped_header_size + store_entry_id_size || record_key.size() != 16) return 0;
  if (load32(member, 0) != 0 ||
      !std::equal(wrapped_entry_id_provider.begin(), wrapped_entry_id_provider.end(), member.begin() + 4)) {
    return 0;
  }
  if (!std::equal(record_key.begin(), record_key.end(), member.begin() + record_key_offset)) return 0;
  return load32(member, node_offset);
}

repointed_members RepointListMembers(message& list, pst& store, const std::vector<uint8_t>& from_key,
                                     const std::vector<uint8_t>& to_key,
                                     const std::function<node_id(node_id)>& copied) {
  // The new key is copied over the old one in place, so a longer one would overwrite the node id.
  if (to_key.size() != from_key.size()) throw std::invalid_argument("record keys of different lengths");
  const prop_id members_id = named_id(store, lid_members);
  property_bag& bag = list.get_property_bag();
  const prop_tag members_tag = make_prop_tag(members_id, prop_type_mv_binary);
  repointed_members result;
  if (members_id == 0 || !bag.prop_exists(members_tag)) return result;
  const std::vector<std::vector<uint8_t>> before = ReadMultiValuedProperty(bag, members_tag);
  std::vector<std::vector<uint8_t>> after = before;
  for (std::vector<uint8_t>& member : after) {
    const node_id source_node = list_member_node(member, from_key);
    // One-off members and those of a third store are counted neither as changed nor as left.
    if (source_node == 0) continue;
    const node_id copy = copied(source_node);
    if (copy == 0) {
      // Counts members, while missing ends up with nodes: two members naming 0x200084 and one
      // naming 0x200064 give left 3 and two missing nodes.
      ++result.left;
      result.missing.push_back(source_node);
      continue;
    }
    std::copy(to_key.begin(), to_key.end(), member.begin() + record_key_offset);
    // Little-endian: 0x300044 is stored as 44 00 30 00.
    for (size_t i = 0; i < 4; ++i) member[node_offset + i] = static_cast<uint8_t>(copy >> (8 * i));
    ++result.changed;
  }
  // Sorted first, since unique drops only neighbouring duplicates.
  std::sort(result.missing.begin(), result.missing.end());
  result.missing.erase(std::unique(result.missing.begin(), result.missing.end()), result.missing.end());
  if (result.changed == 0) return result;
  WriteMultiValuedProperty(bag, members_tag, after);
  const prop_id checksum_id = named_id(store, lid_checksum);
  const prop_tag checksum_tag = make_prop_tag(checksum_id, prop_type_long);
  // A checksum made another way is left as it is: it cannot be made again the same way.
  if (checksum_id != 0 && bag.prop_exists(checksum_tag) && bag.get_value_4(checksum_tag) == checksum_of(before)) {
    bag.write_inline_prop(checksum_tag, checksum_of(after));
  }
  return result;
}

}  // namespace pstcore
