/*
 * Copies one folder's property values into a folder of another store, tag by tag. Two tests decide
 * what stays behind: one looks at the tag's id alone, the other searches a binary value for the
 * source store's record key. What passes both goes, under a tag re-mapped for the destination, to
 * its property bag and its row in the parent's hierarchy table.
 */
#include "pst/messaging/folder_copy.h"

#include <algorithm>

#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"

namespace pstcore {
namespace {

// Ids of the values the destination folder keeps for itself.
constexpr prop_id display_name_id = 0x3001;              // PidTagDisplayName
constexpr prop_id content_count_id = 0x3602;             // PidTagContentCount
constexpr prop_id content_unread_count_id = 0x3603;      // PidTagContentUnreadCount
constexpr prop_id subfolders_id = 0x360A;                // PidTagSubfolders
constexpr prop_id associated_content_count_id = 0x3617;  // PidTagAssociatedContentCount
constexpr prop_id first_provider_internal_id = 0x6600;
constexpr prop_id last_provider_internal_id = 0x67FF;

bool is_binary(uint16_t type) { return type == prop_type_binary || type == prop_type_mv_binary; }

}  // namespace

bool folder_value_of_destination(prop_tag tag) {
  // The type half of the tag plays no part, so 0x3001001F and 0x3001001E both count as the display
  // name.
  const prop_id id = get_tag_id(tag);
  switch (id) {
    case display_name_id:
    case content_count_id:
    case content_unread_count_id:
    case subfolders_id:
    case associated_content_count_id:
      return true;
    default:
      return id >= first_provider_internal_id && id <= last_provider_internal_id;
  }
}

bool names_store_object(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& record_key) {
  return std::search(bytes.begin(), bytes.end(), record_key.begin(), record_key.end()) != bytes.end();
}

void CopyFolderProperties(folder& source, pst& source_store, folder& destination, pst& destination_store) {
  const std::vector<uint8_t> source_key = source_store.get_record_key();
  row_mirror row;
  // Without a parent the mirror stays empty, and the values reach the property bag alone.
  if (const boost::shared_ptr<folder>& parent = destination.get_parent()) {
    row = find_row_mirror(parent->get_hierarchy_table(), destination.get_id());
  }
  property_bag& from = source.get_property_bag();
  property_bag& to = destination.get_property_bag();
  for (const prop_tag tag : from.get_prop_list()) {
    if (folder_value_of_destination(tag)) continue;
    // An empty key would be found at the start of each non-empty value and hold it back, so
    // without a key no value is searched.
    if (!source_key.empty() && is_binary(get_tag_type(tag)) &&
        names_store_object(from.get_value_variable(tag), source_key)) {
      continue;
    }
    CopyPropertyValue(tag, RemapNamedPropId(tag, source_store, destination_store), from, to, row);
  }
}

}  // namespace pstcore
