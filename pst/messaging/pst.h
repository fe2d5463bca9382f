// The opened message store: its node database and the property context of the message store
// object, opened on first use.
//
// Errors of the messaging layer (store, folders, messages, attachments, recipients, the name-to-id
// map, message copy): the node database's model (exceptions.h). A damaged object throws
// database_corrupt or one of its kinds, an absent one key_not_found (of its node id, its name or
// its named property); std::bad_cast answers an attachment opened as a message that is not one.
// The layer catches only what it answers itself: an absent subnode, table or named property read
// as "none" where the format allows an object without it, each such place saying so; a folder's
// destructor lets nothing out.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/messaging/name_id_map.h"
#include "pst/ndb/db_context.h"

namespace pstcore {

class pst {
 public:
  explicit pst(const boost::shared_ptr<db_context>& db) : db_(db) {}
  pst(const pst&) = delete;
  pst& operator=(const pst&) = delete;

  const boost::shared_ptr<db_context>& get_db() const { return db_; }

  // The message store's property context (node 0x21), opened on the first call and the same bag
  // afterwards. Throws key_not_found<unsigned int> when the store has no such node, and the
  // property context's errors; nothing is kept then, and the next call tries again.
  property_bag& get_property_bag();
  // The record key of the message store (PidTagRecordKey), which every entry id of the store's
  // objects carries; empty when the store has none. Throws as get_property_bag does.
  std::vector<uint8_t> get_record_key();
  // Whether get_property_bag has opened the bag (and so may hold changes to save).
  bool has_property_bag() const { return store_bag_ != nullptr; }

  // The store's name-to-id map, made on the first call (name_id_map's errors then; nothing is
  // kept, and the next call tries again) and the same map afterwards.
  name_id_map& get_name_map();
  // The map when it has been made, else empty.
  const boost::shared_ptr<name_id_map>& name_map() const { return name_map_; }
  // The property id of a numeric named property, through the store's map.
  prop_id lookup_prop_id(const guid& g, uint32_t lid) { return get_name_map().lookup(g, lid); }

 private:
  boost::shared_ptr<db_context> db_;
  boost::shared_ptr<property_bag> store_bag_;
  boost::shared_ptr<name_id_map> name_map_;
};

}  // namespace pstcore
