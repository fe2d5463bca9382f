// The name-to-id map of a message store (node 0x61): it gives each named property (a property set
// GUID with a numeric name, the LID, or a string name) the property id, 0x8000 and up, that this
// one store uses for it. The map is a property context holding the bucket count, the GUID stream
// (16-byte GUIDs), the entry stream (8-byte records, entry i having id 0x8000 + i), the string
// stream (u32 byte length + UTF-16LE name, back to back) and the hash buckets (property 0x1000 + n,
// 8-byte records).
//
// The bucket count is read once. The GUID, entry and string streams are read once, when first
// needed, and the id found for a key is kept: a copy between files asks for every named property
// of every item, and reading (and decompressing) the map again for each was most of its time.
// An addition keeps them up to date; handing the bag out for other changes (get_property_bag)
// forgets them. Buckets are read afresh for each key not yet found. NameIdMapWriter::Add saves
// the map's node itself, so a new entry is part of the database's pending changes as soon as it
// is added. A map is used by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ndb/db_context.h"

namespace pstcore {

class message;
class pst;

// A GUID in its stored byte order.
struct guid {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const guid&) const = default;
};

inline constexpr guid null_guid{};
// PS_MAPI {00020328-0000-0000-C000-000000000046}
inline constexpr guid ps_mapi{
    {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// PS_PUBLIC_STRINGS {00020329-0000-0000-C000-000000000046}
inline constexpr guid ps_public_strings{
    {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The key of a named property: a GUID with a LID (is_string false) or a name (is_string true).
struct named_prop {
  pstcore::guid guid;
  bool is_string = false;
  uint32_t lid = 0;
  std::wstring name;
  bool operator==(const named_prop&) const = default;
};

inline constexpr node_id nid_name_to_id_map = 0x61;
// Entries that can carry a property id: 0x8000 to 0xFFFF.
inline constexpr uint32_t max_named_entries = 0x8000;

class name_id_map {
 public:
  // Opens node 0x61 and reads the bucket count. Throws key_not_found<unsigned int> when the
  // store has no such node, key_not_found<unsigned short> when the count is missing, and
  // database_corrupt "name-to-id map has no buckets" for a count of 0 and "name-to-id map has
  // too many buckets" for more than 0x7000.
  explicit name_id_map(const boost::shared_ptr<db_context>& db);
  name_id_map(const name_id_map&) = delete;
  name_id_map& operator=(const name_id_map&) = delete;

  // The property id of a named property. PS_MAPI with a LID below 0x8000 is that LID. Throws
  // key_not_found<named_prop> carrying the key when the map has no such entry (its GUID among
  // them), database_corrupt for a stream that records run past.
  prop_id lookup(const named_prop& key) const;
  prop_id lookup(const pstcore::guid& g, uint32_t lid) const;
  prop_id lookup(const pstcore::guid& g, const std::wstring& name) const;
  // As lookup, but empty when the map has no such entry (every other error passes).
  std::optional<prop_id> find_id(const named_prop& key) const;

  // 0 for the null GUID, 1 PS_MAPI, 2 PS_PUBLIC_STRINGS, 3 + the position in the GUID stream.
  // Throws key_not_found<guid> for another GUID (also when there is no GUID stream).
  uint16_t lookup_guid_index(const pstcore::guid& g) const;
  // Entry `index` of the entry stream. Throws database_corrupt "NameId index out of bounds."
  // past the last entry and "Guid index out of bound." for a GUID index the stream lacks.
  named_prop get_named_prop(uint32_t index) const;
  named_prop make_named_prop(uint32_t property_id, uint16_t guid_and_kind) const;
  pstcore::guid guid_for_index(uint16_t index) const;
  // The name recorded at `offset` of the string stream. Throws database_corrupt "name string out
  // of bounds" for a record that runs past the stream.
  std::wstring read_name_string(uint32_t offset) const;

  // The entries in the entry stream (0 when there is none).
  uint32_t get_entry_count() const;
  uint32_t get_bucket_count() const { return bucket_count_; }
  // The bag, for changes: the streams read and the ids found so far are forgotten.
  property_bag& get_property_bag() {
    forget();
    return bag_;
  }
  // Records the map's changes in the database's pending changes.
  void save() { bag_.get_node()->save(); }

  // The id in this map of the named property that `source` gives `source_id` (0x8000 or above),
  // as remember_translation recorded it; 0 when it has not. A copy between two files asks this for
  // every named property of every item. A map made later at the address of `source` is another
  // map: nothing recorded for `source` is taken for it.
  prop_id translated(const name_id_map& source, prop_id source_id) const;
  void remember_translation(const name_id_map& source, prop_id source_id, prop_id id);

  // A stream's bytes, empty when the property is absent, read from the bag.
  std::vector<uint8_t> read_stream(prop_tag tag) const;

 private:
  friend struct NameIdMapWriter;

  // find_id through the streams, without the cache of found ids.
  std::optional<prop_id> find(const named_prop& key) const;
  // lookup_guid_index, empty for a GUID the map lacks.
  std::optional<uint16_t> find_guid_index(const pstcore::guid& g) const;
  // NameIdMapWriter::Add.
  void add(const named_prop& key);
  // The GUID, entry or string stream as read once (see the class comment).
  const std::vector<uint8_t>& stream(std::optional<std::vector<uint8_t>>& kept, prop_tag tag) const;
  const std::vector<uint8_t>& guid_stream() const;
  const std::vector<uint8_t>& entry_stream() const;
  const std::vector<uint8_t>& string_stream() const;
  void forget();

  // A key as the cache of found ids orders it.
  using cache_key = std::tuple<pstcore::guid, bool, uint32_t, std::wstring>;
  static cache_key key_of(const named_prop& key);

  property_bag bag_;
  uint32_t bucket_count_ = 0;
  // The ids found so far, by key.
  mutable std::map<cache_key, prop_id> found_;
  mutable std::optional<std::vector<uint8_t>> guids_;
  mutable std::optional<std::vector<uint8_t>> entries_;
  mutable std::optional<std::vector<uint8_t>> strings_;
  // Told apart from every other map of the process, for the translations of its ids.
  uint64_t serial_;
  // By the serial of the map they come from: this map's id for each of its named ids, 0 where
  // unknown, indexed by id - 0x8000.
  std::map<uint64_t, std::vector<prop_id>> translations_;
};

// The CRC-32 of a name's UTF-16LE bytes, with which string names are hashed and found.
uint32_t named_prop_name_crc(const std::wstring& name);

struct NameIdMapWriter {
  // Appends an entry for `key` (new GUIDs to the GUID stream, names to the string stream, the
  // record to the entry stream and to its bucket) and saves the map's node. Throws
  // duplicate_key<unsigned short> carrying the LID (cut to 16 bits) when the key is there, and
  // std::overflow_error "name-to-id map is full" when the map already has 32768 entries; other
  // errors of the lookup pass without anything written.
  static void Add(name_id_map& map, const named_prop& key);
};

// The property id of the key; with `create`, a key the map lacks is added first. Only a missing
// key leads to an addition: every other error passes.
prop_id GetOrCreateNamedPropById(name_id_map& map, const pstcore::guid& g, uint32_t lid, bool create);
prop_id GetOrCreateNamedPropByName(name_id_map& map, const pstcore::guid& g, const std::wstring& name, bool create);
// The same through the store's map, created on first use.
prop_id GetNamedPropIdByLid(pst& store, const pstcore::guid& g, uint32_t lid, bool create);

// Writes a PT_LONG named property (created in the map when missing) on the message.
void SetNamedLongProperty(message& m, pst& store, uint32_t lid, const pstcore::guid& g, int32_t value);

}  // namespace pstcore
