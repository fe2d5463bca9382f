/*
 * Looks up and extends the table that turns named property keys into a store's property ids. A
 * lookup tries the ids already found, then turns the GUID into an index, hashes the key to one
 * bucket and scans that bucket's records, reading the entry and string streams only to confirm a
 * name. An addition runs the same lookup first, then appends to the streams and the bucket with
 * the same hash, so both sides must compute it alike. The free functions at the end combine the
 * two as find-or-add and write a message property under the resulting id.
 */
#include "pst/messaging/name_id_map.h"

#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

constexpr prop_tag tag_bucket_count = 0x00010003;   // PidTagNameidBucketCount
constexpr prop_tag tag_stream_guid = 0x00020102;    // PidTagNameidStreamGuid
constexpr prop_tag tag_stream_entry = 0x00030102;   // PidTagNameidStreamEntry
constexpr prop_tag tag_stream_string = 0x00040102;  // PidTagNameidStreamString
constexpr prop_id bucket_base = 0x1000;             // PidTagNameidBucketBase
constexpr prop_id first_named_id = 0x8000;

constexpr size_t record_size = 8;     // NAMEID
constexpr size_t name_alignment = 4;  // names of the string stream start on this boundary

// Rounds up to the next multiple of 4 and leaves a multiple as it is: 30 becomes 32, and 32 stays
// 32.
size_t align_name(size_t offset) { return (offset + name_alignment - 1) / name_alignment * name_alignment; }
constexpr size_t guid_size = 16;
// Indexes 0 to 2 stand for the three fixed GUIDs and occupy no stream space, so index 3 is the
// GUID at byte 0 of the stream and index 4 the one at byte 16.
constexpr uint16_t first_stream_guid_index = 3;

// Little-endian, with no bounds check: the caller makes sure that offset + 4 lies within the
// bytes. The top byte is widened to unsigned first, because shifting it as an int could reach the
// sign bit.
uint32_t load32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}
uint16_t load16(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
void append32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

prop_tag bucket_tag(uint32_t bucket) {
  return make_prop_tag(static_cast<prop_id>(bucket_base + bucket), prop_type_binary);
}

// The value a key is hashed and recorded in its bucket with: the LID, or the name's CRC-32.
uint32_t hash_value(const named_prop& key) { return key.is_string ? named_prop_name_crc(key.name) : key.lid; }

}  // namespace

// The bytes are hashed as they are, without case folding or a terminator, so "Name" and "name" are
// separate keys.
uint32_t named_prop_name_crc(const std::wstring& name) {
  const std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(name);
  return compute_crc(utf16.data(), utf16.size());
}

namespace {
// Atomic, so that maps constructed on different threads still draw different serials.
std::atomic<uint64_t> next_serial{1};
}  // namespace

name_id_map::name_id_map(const boost::shared_ptr<db_context>& db)
    : bag_(db->lookup_node(nid_name_to_id_map)), serial_(next_serial++) {
  bucket_count_ = bag_.get_value_4(tag_bucket_count);
  // The count is the divisor that picks a bucket, so zero has to be refused before any lookup.
  if (bucket_count_ == 0) throw database_corrupt("name-to-id map has no buckets");
  // Bucket properties are 0x1000 + n and must stay below the named ids.
  if (bucket_count_ > first_named_id - bucket_base) throw database_corrupt("name-to-id map has too many buckets");
}

// Also used for buckets: one that has no records yet reads as empty, and add then creates it with
// its first record.
std::vector<uint8_t> name_id_map::read_stream(prop_tag tag) const {
  if (!bag_.prop_exists(tag)) return {};
  return bag_.get_value_variable(tag);
}

// An absent stream is kept as an empty vector, so it is not asked for again either. The reference
// points into the kept value and is good only until forget() or an addition replaces it.
const std::vector<uint8_t>& name_id_map::stream(std::optional<std::vector<uint8_t>>& kept, prop_tag tag) const {
  if (!kept) kept = read_stream(tag);
  return *kept;
}
const std::vector<uint8_t>& name_id_map::guid_stream() const { return stream(guids_, tag_stream_guid); }
const std::vector<uint8_t>& name_id_map::entry_stream() const { return stream(entries_, tag_stream_entry); }
const std::vector<uint8_t>& name_id_map::string_stream() const { return stream(strings_, tag_stream_string); }

// This runs when the bag is handed out, not when it is written. Code that holds on to the bag must
// fetch it again before a later change, or streams read in between stay kept. The bucket count is
// not read again.
void name_id_map::forget() {
  found_.clear();
  translations_.clear();
  guids_.reset();
  entries_.reset();
  strings_.reset();
}

prop_id name_id_map::translated(const name_id_map& source, prop_id source_id) const {
  const auto found = translations_.find(source.serial_);
  if (found == translations_.end() || source_id < first_named_id) return 0;
  return found->second[source_id - first_named_id];
}

// The first translation from a source allocates a slot for each possible named id, so 0x8000 to
// 0xFFFF land in slots 0 to 0x7FFF. Ids below 0x8000 are ignored, and translated() answers 0 for
// them.
void name_id_map::remember_translation(const name_id_map& source, prop_id source_id, prop_id id) {
  if (source_id < first_named_id) return;
  std::vector<prop_id>& ids = translations_[source.serial_];
  if (ids.empty()) ids.resize(max_named_entries);
  ids[source_id - first_named_id] = id;
}

uint32_t name_id_map::get_entry_count() const { return static_cast<uint32_t>(entry_stream().size() / record_size); }

uint16_t name_id_map::lookup_guid_index(const pstcore::guid& g) const {
  const std::optional<uint16_t> index = find_guid_index(g);
  if (!index) throw key_not_found<pstcore::guid>(g);
  return *index;
}

std::optional<uint16_t> name_id_map::find_guid_index(const pstcore::guid& g) const {
  if (g == null_guid) return 0;
  if (g == ps_mapi) return 1;
  if (g == ps_public_strings) return 2;
  const std::vector<uint8_t>& guids = guid_stream();
  // The index shares a 16-bit field with the kind bit, which leaves it 15 bits; GUIDs past index
  // 0x7FFF cannot be referred to. A partial GUID at the end of the stream is not compared.
  for (size_t p = 0; (p + 1) * guid_size <= guids.size() && p + first_stream_guid_index <= 0x7FFF; ++p) {
    if (std::equal(g.bytes.begin(), g.bytes.end(), guids.begin() + static_cast<ptrdiff_t>(p * guid_size))) {
      return static_cast<uint16_t>(p + first_stream_guid_index);
    }
  }
  return std::nullopt;
}

pstcore::guid name_id_map::guid_for_index(uint16_t index) const {
  if (index == 0) return null_guid;
  if (index == 1) return ps_mapi;
  if (index == 2) return ps_public_strings;
  const std::vector<uint8_t>& guids = guid_stream();
  const size_t position = index - first_stream_guid_index;
  if (position >= static_cast<uint16_t>(guids.size() / guid_size)) throw database_corrupt("Guid index out of bound.");
  pstcore::guid g;
  std::copy_n(guids.begin() + static_cast<ptrdiff_t>(position * guid_size), guid_size, g.bytes.begin());
  return g;
}

std::wstring name_id_map::read_name_string(uint32_t offset) const {
  const std::vector<uint8_t>& strings = string_stream();
  // The sums are made in 64 bits, since a corrupt offset or length near 4 GiB would wrap in 32
  // bits and pass the check.
  if (uint64_t{offset} + 4 > strings.size()) throw database_corrupt("name string out of bounds");
  const uint32_t length = load32(strings, offset);
  if (uint64_t{offset} + 4 + length > strings.size()) throw database_corrupt("name string out of bounds");
  // An odd length loses its last byte, so only whole UTF-16 units are converted.
  return ZentrelStringUtilities::UTF16LEBytesToWString(strings.data() + offset + 4, length & ~1u);
}

// Bit 0 of guid_and_kind tells a name from a LID and the upper 15 bits are the GUID index: 9 is a
// name under GUID index 4, and 6 is a LID under index 3. For a name, property_id is an offset into
// the string stream.
named_prop name_id_map::make_named_prop(uint32_t property_id, uint16_t guid_and_kind) const {
  named_prop key;
  key.guid = guid_for_index(static_cast<uint16_t>((guid_and_kind >> 1) & 0x7FFF));
  key.is_string = (guid_and_kind & 1) != 0;
  if (key.is_string) {
    key.name = read_name_string(property_id);
  } else {
    key.lid = property_id;
  }
  return key;
}

named_prop name_id_map::get_named_prop(uint32_t index) const {
  const std::vector<uint8_t>& entries = entry_stream();
  if (index >= entries.size() / record_size) throw database_corrupt("NameId index out of bounds.");
  const size_t at = size_t{index} * record_size;
  return make_named_prop(load32(entries, at), load16(entries, at + 4));
}

// Blanks the half of the key that its kind does not use, so a leftover LID on a string key, or a
// name on a numeric one, cannot make a second cache entry.
name_id_map::cache_key name_id_map::key_of(const named_prop& key) {
  return {key.guid, key.is_string, key.is_string ? 0 : key.lid, key.is_string ? key.name : std::wstring()};
}

prop_id name_id_map::lookup(const named_prop& key) const {
  const std::optional<prop_id> id = find_id(key);
  if (!id) throw key_not_found<named_prop>(key);
  return *id;
}

// Only hits are cached. A remembered miss would hide a key that is added later.
std::optional<prop_id> name_id_map::find_id(const named_prop& key) const {
  cache_key cached = key_of(key);
  const auto hit = found_.find(cached);
  if (hit != found_.end()) return hit->second;
  const std::optional<prop_id> id = find(key);
  if (id) found_.emplace(std::move(cached), *id);
  return id;
}

std::optional<prop_id> name_id_map::find(const named_prop& key) const {
  const std::optional<uint16_t> guid_index = find_guid_index(key.guid);
  if (!guid_index) return std::nullopt;
  if (*guid_index == 1) {
    if (!key.is_string && key.lid < first_named_id) return static_cast<prop_id>(key.lid);
    return std::nullopt;
  }
  const uint32_t value = hash_value(key);
  const uint32_t kind = (uint32_t{*guid_index} << 1) | (key.is_string ? 1 : 0);
  // For LID 0x8510 under GUID index 3, kind is 6 and the bucket is 0x8516 modulo the bucket count.
  // add() must arrive at the same number.
  const prop_tag bucket = bucket_tag((value ^ kind) % bucket_count_);
  if (!bag_.prop_exists(bucket)) return std::nullopt;
  const std::vector<uint8_t> records = bag_.get_value_variable(bucket);
  for (size_t at = 0; at + record_size <= records.size(); at += record_size) {
    const uint16_t guid_and_kind = load16(records, at + 4);
    if (load32(records, at) != value || (guid_and_kind & 0xFFFF) != kind) continue;
    const uint16_t index = load16(records, at + 6);
    // Names that share a CRC are told apart by the name itself.
    if (key.is_string && get_named_prop(index).name != key.name) continue;
    return static_cast<prop_id>(first_named_id + index);
  }
  return std::nullopt;
}

prop_id name_id_map::lookup(const pstcore::guid& g, uint32_t lid) const {
  return lookup(named_prop{g, false, lid, {}});
}

prop_id name_id_map::lookup(const pstcore::guid& g, const std::wstring& name) const {
  return lookup(named_prop{g, true, 0, name});
}

void NameIdMapWriter::Add(name_id_map& map, const named_prop& key) { map.add(key); }

// The duplicate check and both capacity checks come before the first write, so a refused key
// leaves the map unchanged. The entry goes in after the GUID and name it refers to, and the bucket
// record after the entry.
void name_id_map::add(const named_prop& key) {
  // Absent is the only outcome that leads to a new entry.
  if (find_id(key)) throw duplicate_key<unsigned short>(static_cast<unsigned short>(key.lid));
  // The streams are changed in copies that become the kept ones once written.
  std::vector<uint8_t> entries = entry_stream();
  const auto index = static_cast<uint32_t>(entries.size() / record_size);
  if (index >= max_named_entries) throw std::overflow_error("name-to-id map is full");
  // Drops any incomplete record at the end, so that the new one starts exactly at index * 8.
  entries.resize(size_t{index} * record_size);

  std::optional<uint16_t> guid_index = find_guid_index(key.guid);
  if (!guid_index) {
    std::vector<uint8_t> guids = guid_stream();
    const size_t count = guids.size() / guid_size;
    if (count + first_stream_guid_index > 0x7FFF) throw std::overflow_error("name-to-id map is full");
    guid_index = static_cast<uint16_t>(count + first_stream_guid_index);
    guids.resize(count * guid_size);
    guids.insert(guids.end(), key.guid.bytes.begin(), key.guid.bytes.end());
    bag_.write_prop(tag_stream_guid, guids);
    guids_ = std::move(guids);
  }

  // Written little-endian, the low half is the GUID index and kind and the high half the entry
  // index. A name under GUID index 4 as entry 3 gives 0x00030009, which find() reads back as 9 and
  // 3.
  uint32_t second_word = (uint32_t{*guid_index} << 1) | (index << 16);
  uint32_t property_id = key.lid;
  if (key.is_string) {
    second_word |= 1;
    // Each name of the string stream starts on a 4-byte boundary: zero bytes follow a name up to
    // the next one (and make up for a stream that another writer left unaligned).
    std::vector<uint8_t> strings = string_stream();
    strings.resize(align_name(strings.size()), 0);
    // Taken after the padding and before the length is appended, so it points at the length word:
    // a 30-byte stream is padded to 32 and the name is recorded at 32.
    property_id = static_cast<uint32_t>(strings.size());
    const std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(key.name);
    append32(strings, static_cast<uint32_t>(utf16.size()));
    strings.insert(strings.end(), utf16.begin(), utf16.end());
    strings.resize(align_name(strings.size()), 0);
    bag_.write_prop(tag_stream_string, strings);
    strings_ = std::move(strings);
  }
  append32(entries, property_id);
  append32(entries, second_word);
  bag_.write_prop(tag_stream_entry, entries);
  entries_ = std::move(entries);

  const uint32_t value = hash_value(key);
  // Only the low 16 bits take part, because a lookup does not yet know the entry index in the high
  // half.
  const prop_tag bucket = bucket_tag(((second_word & 0xFFFF) ^ value) % bucket_count_);
  std::vector<uint8_t> records = read_stream(bucket);
  // Unlike the entry, the bucket record of a name starts with its CRC rather than its string
  // offset, so find() can reject most other names without reading them.
  append32(records, value);
  append32(records, second_word);
  bag_.write_prop(bucket, records);
  save();
  found_[key_of(key)] = static_cast<prop_id>(first_named_id + index);
}

namespace {

prop_id get_or_create(name_id_map& map, const named_prop& key, bool create) {
  if (!create) return map.lookup(key);
  if (const std::optional<prop_id> id = map.find_id(key)) return *id;
  NameIdMapWriter::Add(map, key);
  // Answered from the ids found so far, where add() has just put the key.
  return map.lookup(key);
}

}  // namespace

prop_id GetOrCreateNamedPropById(name_id_map& map, const pstcore::guid& g, uint32_t lid, bool create) {
  return get_or_create(map, named_prop{g, false, lid, {}}, create);
}

prop_id GetOrCreateNamedPropByName(name_id_map& map, const pstcore::guid& g, const std::wstring& name, bool create) {
  return get_or_create(map, named_prop{g, true, 0, name}, create);
}

prop_id GetNamedPropIdByLid(pst& store, const pstcore::guid& g, uint32_t lid, bool create) {
  return GetOrCreateNamedPropById(store.get_name_map(), g, lid, create);
}

// Adding the key saves the map's node, but the message is only written to here; saving it and
// committing the database are left to the caller.
void SetNamedLongProperty(message& m, pst& store, uint32_t lid, const pstcore::guid& g, int32_t value) {
  const prop_id id = GetNamedPropIdByLid(store, g, lid, true);
  m.write_prop(make_prop_tag(id, prop_type_long), value);
}

}  // namespace pstcore
