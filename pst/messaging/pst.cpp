/*
 * Opens the store's property bag and name map lazily: each getter builds its object on the first
 * call and keeps it in a shared pointer member.
 */
#include "pst/messaging/pst.h"

#include <boost/make_shared.hpp>

namespace pstcore {
namespace {

constexpr node_id message_store_nid = 0x21;      // NID_MESSAGE_STORE
constexpr prop_tag tag_record_key = 0x0FF90102;  // PidTagRecordKey

}  // namespace

property_bag& pst::get_property_bag() {
  // The member is assigned only after construction succeeds, so a throw leaves it null.
  if (!store_bag_) store_bag_ = boost::make_shared<property_bag>(db_->lookup_node(message_store_nid));
  return *store_bag_;
}

std::vector<uint8_t> pst::get_record_key() {
  property_bag& bag = get_property_bag();
  return bag.prop_exists(tag_record_key) ? bag.get_value_variable(tag_record_key) : std::vector<uint8_t>();
}

name_id_map& pst::get_name_map() {
  if (!name_map_) name_map_ = boost::make_shared<name_id_map>(db_);
  return *name_map_;
}

}  // namespace pstcore
