// Copying a message, with its recipients, attachments and attached messages, from one message
// store into a message already created in another. Named properties have store-specific ids: each
// id from 0x8000 on is turned into its key through the source store's map and back into an id
// through the destination's, which gains the key when it lacks it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/pst.h"

namespace pstcore {

// Thrown by a copy told to stop (copy_stop): the copy ends where it is, and what it wrote of the
// destination stays as its other failures leave it (the caller gives the destination up).
// Deliberately not a std::exception, so that no handler of a failed part takes it for one and
// goes on with the rest.
struct copy_stopped {};

// Whether a copy is to stop, asked as the copy's data passes: once per bytes_per_look of the
// values, objects, attached messages and table rows (a message's recipients) copied. A copy of
// gigabytes then stops within a fraction of a second of being told, and one of the usual size asks
// once or never.
class copy_stop {
 public:
  static constexpr uint64_t bytes_per_look = 1024 * 1024;

  // `asked` answers true once the copy is to stop; it is called from the copying thread.
  explicit copy_stop(std::function<bool()> asked) : asked_(std::move(asked)) {}

  // Counts `bytes` more copied; once bytes_per_look have passed since the last look, looks again.
  // Throws copy_stopped when the stop was asked.
  void passed(uint64_t bytes);

 private:
  std::function<bool()> asked_;
  uint64_t since_look_ = 0;
};

// A value as the copy writes it: the source's tag, the key of a named property (ids from 0x8000 on)
// in the source store, and the value: a value of 1, 2 or 4 bytes in `scalar`, the items of 8-bit
// multi-valued text (as UTF-16LE) in `items`, any other in `bytes` (8-bit text as UTF-16LE).
struct copied_value {
  prop_tag tag = 0;
  std::optional<named_prop> key;
  uint32_t scalar = 0;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> items;
};

// A table cell as the copy writes it: a fixed-size value in `value`, else its bytes (8-bit text,
// single or multi-valued, as UTF-16LE).
struct copied_cell {
  prop_tag tag = 0;
  std::optional<named_prop> key;
  bool fixed = false;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
};

struct copied_row {
  uint32_t id = 0;
  std::vector<copied_cell> cells;
};

// A message read whole out of its store, so that its copy writes without reading the source: its
// properties, recipient rows and attachments, each attachment as its properties.
struct copied_message {
  // The source store's map, only to know which translations of its named ids the destination
  // keeps; never read.
  const name_id_map* source_map = nullptr;
  std::vector<copied_value> properties;
  std::vector<copied_row> recipients;
  bool has_attachments = false;
  std::vector<std::vector<copied_value>> attachments;
  // About the bytes held.
  uint64_t bytes = 0;
};

// Reads the source message as CopyPSTMessage would copy it into `read`, taking at most about `limit`
// bytes; false, leaving `read` as it was, for a message that only a copy from its store takes
// over: one with an attached message, a value that is an object or a value of 1 MB or more, or
// more bytes than `limit`. The errors of the source pass.
bool ReadPSTMessage(message& source, pst& source_store, copied_message& read, uint64_t limit);

// Writes a message read by ReadPSTMessage into `destination` as the copy from its store does. The
// source store (whose name map `source` names) must still be open.
void CopyPSTMessage(const copied_message& source, message& destination, pst& destination_store);

// Copies the source message's properties (all but its size and the store-internal tags 0x6704000B,
// 0x6742000B, 0x67430014 and 0x67F40014), its recipient rows, its attachments with their own
// properties and, recursively, its attached messages into `destination`, which is not committed
// here. The creation and last-modification times and the search key that the writer gave the new
// message (and each new attached message) are taken out where the source has none; then a message
// whose source lacks one of the two times, which every message must have, is given the other, else
// the source's delivery time, else the time of the copy. A source without a recipient or
// attachment table has none copied. Other errors (a recipient table that cannot be read among
// them) stop the copy and pass; what was written stays. With `stop`, the copy throws
// copy_stopped as its data passes once the stop is asked.
void CopyPSTMessage(message& source, pst& source_store, message& destination, pst& destination_store,
                    copy_stop* stop = nullptr);

// Copies of the source message only what its property context holds itself, for a message whose
// subnode tree is not read (a tree that another message owns): its properties as CopyPSTMessage
// copies them, but those a subnode holds (a large value, an object); no recipient, no attachment.
// Answers the tags of the properties left out. Errors pass as CopyPSTMessage's do.
std::vector<prop_tag> CopyPSTMessageProperties(message& source, pst& source_store, message& destination,
                                               pst& destination_store);

// The tag under which the destination store keeps the source store's property: tags of ids below
// 0x8000 are the same; others are re-mapped through both maps (the destination's gaining the key).
prop_tag RemapNamedPropId(prop_tag tag, pst& source_store, pst& destination_store);
// The same with the source's key of the id, when known, and the maps: `source_map` is only read
// for a key not given and not translated before.
prop_tag RemapNamedPropId(prop_tag tag, const std::optional<named_prop>& key, const name_id_map& source_map,
                          name_id_map& destination_map);

// The key of property id `id` in `map`: {PS_MAPI, id} below 0x8000. Throws
// key_not_found<unsigned short> carrying the id for an id that names no entry of the map (from
// 0x8000 + the entry count on).
named_prop SourceNamedProp(const name_id_map& map, prop_id id);

// Copies one value from `source` (under source_tag) into `destination` (under destination_tag),
// and its single values into `mirror`'s row. Every value is copied as it stands (times with the
// fractions of their second, texts with a prefix marker or a terminator they hold, empty texts as
// empty values), except that 8-bit text, single or multi-valued, becomes UTF-16 under the PT_UNICODE
// or PT_MV_UNICODE type, and that a PT_OBJECT value's node (an OLE object) is copied along with
// everything below it. A type this code does not know is copied as the bytes it stands in.
// Throws database_corrupt for a PT_OBJECT value that is not 8 bytes, and the errors of either bag;
// with `stop`, copy_stopped as copy_stop says.
void CopyPropertyValue(prop_tag source_tag, prop_tag destination_tag, property_bag& source, property_bag& destination,
                       const row_mirror& mirror, copy_stop* stop = nullptr);

// Appends every row of `source` to `destination` with the same row ids, adding the columns it lacks
// (UTF-16 for 8-bit text), copying the cells present (8-bit text as UTF-16LE, empty values as
// empty cells), then saves it.
void CopyTableRows(table& source, pst& source_store, table& destination, pst& destination_store);

// The items of a multi-valued variable-size value (u32 count, u32 offsets, items). Throws
// database_corrupt "mv prop too short" when the value cannot hold its count and offsets,
// "inconsistent mv prop toc" when an item ends before it starts, and "mv prop offset past the end"
// when an item runs past the value.
std::vector<std::vector<uint8_t>> ReadMultiValuedProperty(const const_property_object& object, prop_tag tag);
// The items as text: PT_MV_STRING8 in the store's 8-bit character set, else UTF-16LE (an item of
// 5 bytes or more beginning 01 00 01 00 loses those 4).
std::vector<std::wstring> ReadMultiValuedStringProperty(const const_property_object& object, prop_tag tag);
// The FILETIMEs of the value as seconds since 1970, rounded toward zero.
std::vector<int64_t> ReadMultiValuedTimeProperty(const const_property_object& object, prop_tag tag);

}  // namespace pstcore
