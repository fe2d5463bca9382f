/*
 * Reads property values, row counts and identifiers of PST items, and turns a lookup that finds
 * nothing into a plain result: tag 0, count 0 or an empty value. Tags of named properties come
 * from ResolveNamedPropertyTags, and the readers go through HasProperty, which takes its tag 0 as
 * absent. StoreRecordKey supplies the first half of the name that ItemUUID hashes.
 */
#include "engine/converters/PropertyAccess.h"

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {

void ResolveNamedPropertyTags(pstcore::pst& file, const NamedPropertyRow* rows, size_t count, pstcore::prop_tag* tags) {
  for (size_t row = 0; row < count; ++row) {
    try {
      const pstcore::name_id_map& map = file.get_name_map();
      const uint16_t id = rows[row].name != nullptr ? LookupNamedPropertyByName(map, *rows[row].set, rows[row].name)
                                                    : map.lookup(*rows[row].set, rows[row].lid);
      // Id 0x8005 with type 0x001F gives tag 0x8005001F.
      tags[row] = pstcore::make_prop_tag(id, rows[row].type);
    } catch (const pstcore::key_not_found<pstcore::named_prop>&) {
      tags[row] = 0;  // the file names no such property: its items have none
    }
  }
}

uint16_t LookupNamedPropertyByName(const pstcore::name_id_map& map, const pstcore::guid& set,
                                   const std::wstring& name) {
  pstcore::named_prop key;
  key.guid = set;
  key.is_string = true;
  key.name = name;
  return map.lookup(key);
}

int32_t BodyCodePage(const pstcore::const_property_object& message, uint32_t storeCodePage) {
  if (message.get_prop_type(kTagBody) == pstcore::prop_type_wstring) {
    return static_cast<int32_t>(ZentrelStringUtilities::kCodePageUTF16LE);
  }
  const std::optional<uint32_t> internet = ReadValue4(message, kTagInternetCodepage);
  // A stored value of 0 counts as no value: with 65001 the result is 65001, with 0 or nothing it
  // is storeCodePage.
  return static_cast<int32_t>(internet && *internet != 0 ? *internet : storeCodePage);
}

uint64_t AttachmentCount(pstcore::message& message) {
  try {
    return message.get_attachment_table()->size();
  } catch (const pstcore::key_not_found<unsigned int>&) {
    // Only the missing key is turned into 0; other errors reach the caller.
    return 0;
  }
}

uint64_t RecipientCount(pstcore::message& message) {
  try {
    return message.get_recipient_table()->size();
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return 0;
  }
}

bool HasProperty(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  // Tag 0 is tested first, so the object is not asked about it.
  return tag != 0 && object.prop_exists(tag);
}

std::optional<uint32_t> ReadValue4(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!HasProperty(object, tag)) return std::nullopt;
  return object.get_value_4(tag);
}

std::vector<uint8_t> StoreRecordKey(pstcore::pst& file) {
  try {
    return file.get_record_key();
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return {};  // a file without a message store object: its items still get UIDs
  }
}

std::string ItemUUID(const std::vector<uint8_t>& storeRecordKey, uint32_t nodeId) {
  std::string name(storeRecordKey.begin(), storeRecordKey.end());
  // Shifting fixes the order as lowest byte first on any machine, so UIDs stay the same: node
  // 0x00200024 adds 24 00 20 00.
  for (int i = 0; i < 4; ++i) name += static_cast<char>(nodeId >> (8 * i));
  return Utilities::GetNameBasedUUID(name);
}

std::wstring ReadWide(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!HasProperty(object, tag)) return {};
  std::wstring text = pstcore::const_property_object::read_prop_wstring(object, tag);
  // L"ab\0cd" becomes L"ab". ReadUTF8 builds on this method and so cuts at the same place.
  if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return text;
}

std::string ReadUTF8(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  return ZentrelStringUtilities::WStringToUTF8(ReadWide(object, tag));
}

}  // namespace ZentrelMIMEEngineCommon
