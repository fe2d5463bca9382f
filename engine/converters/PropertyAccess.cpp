#include "engine/converters/PropertyAccess.h"

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

bool HasBodyProperty(pstcore::message& message) { return message.get_property_bag().prop_exists(kTagBody); }

uint16_t LookupNamedPropertyByName(const pstcore::name_id_map& map, const pstcore::guid& set,
                                   const std::wstring& name) {
  pstcore::named_prop key;
  key.guid = set;
  key.is_string = true;
  key.name = name;
  return map.lookup(key);
}

bool HasProperty(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  return tag != 0 && object.prop_exists(tag);
}

std::optional<uint32_t> ReadValue4(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!HasProperty(object, tag)) return std::nullopt;
  return object.get_value_4(tag);
}

std::wstring ReadWide(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  if (!HasProperty(object, tag)) return {};
  std::wstring text = pstcore::const_property_object::read_prop_wstring(object, tag);
  if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return text;
}

std::string ReadUTF8(const pstcore::const_property_object& object, pstcore::prop_tag tag) {
  return ZentrelStringUtilities::WStringToUTF8(ReadWide(object, tag));
}

}  // namespace ZentrelMIMEEngineCommon
