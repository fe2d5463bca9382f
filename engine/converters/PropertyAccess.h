// Reading the properties of PST items for the converters: presence tests that take a tag of 0 (a
// named property the file does not map) as absent, texts as UTF-8, and the property sets of the
// named properties they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/mime/MessagePropertyTags.h"
#include "pst/ltp/property_bag.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

// PSETID_Appointment {00062002-0000-0000-C000-000000000046}
inline constexpr pstcore::guid kPSETIDAppointment{
    {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// PSETID_Address {00062004-0000-0000-C000-000000000046}
inline constexpr pstcore::guid kPSETIDAddress{
    {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// PSETID_Task {00062003-0000-0000-C000-000000000046}
inline constexpr pstcore::guid kPSETIDTask{
    {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// PSETID_Meeting {6ED8DA90-450B-101B-98DA-00AA003F1305}
inline constexpr pstcore::guid kPSETIDMeeting{
    {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10, 0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};

// A named property the converters read: its set, and its numeric name (LID) or string name, with
// the type its tag carries.
struct NamedPropertyRow {
  const pstcore::guid* set;
  uint16_t lid;
  const wchar_t* name;  // null for a numeric name
  uint16_t type;
};

// The tags of the rows in the file's name-to-id map: (id << 16) | type, or 0 for a row the map
// lacks. A map that cannot be read (a damaged or missing map node) is not an absence: its error
// passes to the caller.
void ResolveNamedPropertyTags(pstcore::pst& file, const NamedPropertyRow* rows, size_t count, pstcore::prop_tag* tags);

// The map's property id of a named property with a string name. Throws the map's key_not_found
// when the file does not map it.
uint16_t LookupNamedPropertyByName(const pstcore::name_id_map& map, const pstcore::guid& set, const std::wstring& name);

// Whether the object holds the property; false for tag 0.
bool HasProperty(const pstcore::const_property_object& object, pstcore::prop_tag tag);

// The code page of the message's body: 1200 (UTF-16LE) for a PT_UNICODE body in any file; for an
// 8-bit body PidTagInternetCodepage when the message has one other than 0, else the file's.
int32_t BodyCodePage(const pstcore::const_property_object& message, uint32_t storeCodePage);

// The attachment table's row count; 0 when the message has none.
uint64_t AttachmentCount(pstcore::message& message);
// The recipient table's row count; 0 when the message has none.
uint64_t RecipientCount(pstcore::message& message);

// The 4-byte value of the property; empty when absent or for tag 0.
std::optional<uint32_t> ReadValue4(const pstcore::const_property_object& object, pstcore::prop_tag tag);

// The record key of the file's message store (PidTagRecordKey), which tells files apart; empty
// when the store has none or it cannot be read.
std::vector<uint8_t> StoreRecordKey(pstcore::pst& file);
// The UID of an item that carries none: a name-based UUID of its store's record key and its node
// id, so that items of different files differ.
std::string ItemUUID(const std::vector<uint8_t>& storeRecordKey, uint32_t nodeId);

// The property's text in UTF-8, up to its first NUL character; empty when absent or for tag 0.
std::string ReadUTF8(const pstcore::const_property_object& object, pstcore::prop_tag tag);
// The same as a wide string.
std::wstring ReadWide(const pstcore::const_property_object& object, pstcore::prop_tag tag);

}  // namespace ZentrelMIMEEngineCommon
