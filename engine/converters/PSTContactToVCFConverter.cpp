/*
 * Turns one contact or distribution list of a PST message store into a vCard 3.0 on an output
 * stream. ResolveNamedProperties has to run before Convert, because the tags of the named
 * properties and the store key used for the UID come from the opened file. Convert clears the
 * state kept per card, then branches on the message class: a list goes to WriteGroup, anything
 * else is written as a person, property by property, through a ContentLineWriter. The free helpers
 * return values already escaped for vCard, and the tests for an empty compound value count its
 * separators. Notes gathered through AddNoteEntry wait in additionalNote_ until WriteNote puts
 * them before the body, while list members that cannot be written are recorded in leftOut_.
 */
#include "engine/converters/PSTContactToVCFConverter.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <istream>
#include <optional>
#include <sstream>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/mime/OneOffEntryId.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/text_encoders.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using pstcore::prop_tag;

// Properties read by fixed tag.
constexpr prop_tag kTagSurname = 0x3A11001F;
constexpr prop_tag kTagGivenName = 0x3A06001F;
constexpr prop_tag kTagMiddleName = 0x3A44001F;
constexpr prop_tag kTagDisplayNamePrefix = 0x3A45001F;
constexpr prop_tag kTagGeneration = 0x3A05001F;
constexpr prop_tag kTagNickname = 0x3A4F001F;
constexpr prop_tag kTagCompanyName = 0x3A16001F;
constexpr prop_tag kTagDepartmentName = 0x3A18001F;
constexpr prop_tag kTagTitle = 0x3A17001F;
constexpr prop_tag kTagProfession = 0x3A46001F;
constexpr prop_tag kTagBirthday = 0x3A420040;
constexpr prop_tag kTagAttachMethod = 0x37050003;
constexpr prop_tag kTagAttachDataBinary = 0x37010102;

// Home and other addresses: post office box, street, locality, region, postal code, country.
constexpr prop_tag kHomeAddress[] = {0x3A5E001F, 0x3A5D001F, 0x3A59001F, 0x3A5C001F, 0x3A5B001F, 0x3A5A001F};
// Both arrays must keep the component order that Address() relies on, which is not the numeric
// order of the tags; sorting them would put a region where the street belongs.
constexpr prop_tag kOtherAddress[] = {0x3A64001F, 0x3A63001F, 0x3A5F001F, 0x3A62001F, 0x3A61001F, 0x3A60001F};

// Telephone numbers and web pages: the line's start and the property, in card order.
struct TextLine {
  // Ends with "CHARSET=" in each row, because Convert appends the charset name and the colon.
  const char* prefix;
  prop_tag tag;
};
// Several rows share a prefix (two are TYPE=HOME, two TYPE=WORK); each property that has text gets
// a line of its own, so equal prefixes do not overwrite one another.
constexpr TextLine kTelephoneLines[] = {
    {"TEL;TYPE=PREF;CHARSET=", 0x3A1A001F},      {"TEL;TYPE=HOME;CHARSET=", 0x3A09001F},
    {"TEL;TYPE=HOME;CHARSET=", 0x3A2F001F},      {"TEL;TYPE=CELL;CHARSET=", 0x3A1C001F},
    {"TEL;TYPE=X-CAR;CHARSET=", 0x3A1E001F},     {"TEL;TYPE=PAGER;CHARSET=", 0x3A21001F},
    {"TEL;TYPE=X-ISDN;CHARSET=", 0x3A2D001F},    {"TEL;TYPE=FAX,home;CHARSET=", 0x3A25001F},
    {"TEL;TYPE=WORK,pref;CHARSET=", 0x3A57001F}, {"TEL;TYPE=WORK;CHARSET=", 0x3A08001F},
    {"TEL;TYPE=WORK;CHARSET=", 0x3A1B001F},      {"TEL;TYPE=FAX,PREF;CHARSET=", 0x3A23001F},
    {"TEL;TYPE=FAX,WORK;CHARSET=", 0x3A24001F},  {"URL;TYPE=HOME;CHARSET=", 0x3A50001F},
    {"URL;TYPE=WORK;CHARSET=", 0x3A51001F},
};

// Preferred postal address (PidLidPostalAddressId).
constexpr uint32_t kPreferredHome = 1;
// The marker lambda in Convert compares these values with the number stored in the contact; at
// most one of the three addresses can match and be marked as preferred.
constexpr uint32_t kPreferredWork = 2;
constexpr uint32_t kPreferredOther = 3;

// Values of the attachment's method property. WritePhoto takes kAttachByValue when the property is
// absent.
constexpr uint32_t kAttachByReference = 4;
constexpr uint32_t kAttachEmbeddedMessage = 5;
constexpr uint32_t kAttachOle = 6;
constexpr uint32_t kAttachByValue = 1;

// ContactNamedPropertyTable, in the order of ContactNamedProperty.
const NamedPropertyRow kContactNamedPropertyTable[kContactNamedPropertyCount] = {
    {&kPSETIDAddress, 0x8022, nullptr, 0x001F},  // PidLidPostalAddressId (read as a 32-bit number)
    {&kPSETIDAddress, 0x801A, nullptr, 0x001F},  // PidLidHomeAddress
    {&kPSETIDAddress, 0x801B, nullptr, 0x001F},  // PidLidWorkAddress
    {&kPSETIDAddress, 0x801C, nullptr, 0x001F},  // PidLidOtherAddress
    {&kPSETIDAddress, 0x8046, nullptr, 0x001F},  // PidLidWorkAddressCity
    {&kPSETIDAddress, 0x8049, nullptr, 0x001F},  // PidLidWorkAddressCountry
    {&kPSETIDAddress, 0x8045, nullptr, 0x001F},  // PidLidWorkAddressStreet
    {&kPSETIDAddress, 0x8048, nullptr, 0x001F},  // PidLidWorkAddressPostalCode
    {&kPSETIDAddress, 0x8047, nullptr, 0x001F},  // PidLidWorkAddressState
    {&kPSETIDAddress, 0x804A, nullptr, 0x001F},  // PidLidWorkAddressPostOfficeBox
    {&kPSETIDAddress, 0x8084, nullptr, 0x001F},  // PidLidEmail1OriginalDisplayName
    {&kPSETIDAddress, 0x8094, nullptr, 0x001F},  // PidLidEmail2OriginalDisplayName
    {&kPSETIDAddress, 0x80A4, nullptr, 0x001F},  // PidLidEmail3OriginalDisplayName
    {&kPSETIDAddress, 0x8082, nullptr, 0x001F},  // PidLidEmail1AddressType
    {&kPSETIDAddress, 0x8083, nullptr, 0x001F},  // PidLidEmail1EmailAddress
    {&kPSETIDAddress, 0x8092, nullptr, 0x001F},  // PidLidEmail2AddressType
    {&kPSETIDAddress, 0x8093, nullptr, 0x001F},  // PidLidEmail2EmailAddress
    {&kPSETIDAddress, 0x80A2, nullptr, 0x001F},  // PidLidEmail3AddressType
    {&kPSETIDAddress, 0x80A3, nullptr, 0x001F},  // PidLidEmail3EmailAddress
    {&pstcore::ps_public_strings, 0, L"Keywords", 0x101F},
    {&kPSETIDCommon, 0x8535, nullptr, 0x001F},   // PidLidBilling
    {&kPSETIDAddress, 0x8005, nullptr, 0x001F},  // PidLidFileUnder
    {&kPSETIDAddress, 0x8053, nullptr, 0x001F},  // PidLidDistributionListName
    {&kPSETIDAddress, 0x8054, nullptr, 0x1102},  // PidLidDistributionListOneOffMembers
    {&kPSETIDAddress, 0x8055, nullptr, 0x1102},  // PidLidDistributionListMembers
};

// The property's text, escaped as a vCard value.
std::string Text(const pstcore::const_property_object& object, prop_tag tag) {
  std::string value;
  // Tag 0 gives an empty text without any read, so callers can pass the result of Tag() unchecked.
  if (tag != 0) pstcore::AppendPropertyAsUtf8(value, object, tag, true);
  return value;
}

// The texts joined by ";" (the separators also around empty parts).
std::string Joined(const pstcore::const_property_object& object, std::initializer_list<prop_tag> tags) {
  std::string value;
  bool first = true;
  for (const prop_tag tag : tags) {
    // N tags always give N-1 separators, whatever is empty. Callers depend on this: a result
    // longer than its separators holds at least one non-empty part.
    if (!first) value += ';';
    first = false;
    value += Text(object, tag);
  }
  return value;
}

// The seven components of an ADR value: post office box, extended address (always empty),
// street, locality, region, postal code, country.
std::string Address(const pstcore::const_property_object& object, const prop_tag (&parts)[6]) {
  // The literal holds two separators and Joined adds four, six in all, which is what kEmptyAddress
  // in Convert counts. A box "12" and a street "Main St" alone give "12;;Main St;;;;".
  return Text(object, parts[0]) + ";;" + Joined(object, {parts[1], parts[2], parts[3], parts[4], parts[5]});
}

// An N value made of a full name (already escaped): "Family, Given" as it says (the form names are
// filed under), else its last word the family name and the words before it the given names.
std::string NameOfFullName(const std::string& fullName) {
  // The comma is searched in its escaped form, backslash, comma and space, hence the 3 characters
  // skipped after it. "Smith\, John" becomes "Smith;John;;;", with the prefix and suffix parts
  // left empty.
  if (const size_t comma = fullName.find("\\, "); comma != std::string::npos) {
    return fullName.substr(0, comma) + ";" + fullName.substr(comma + 3) + ";;;";
  }
  // "John Paul Smith" becomes "Smith;John Paul;;;". A single word is taken as the family name, and
  // an empty full name gives just the four separators, so N always has its five components.
  const size_t space = fullName.find_last_of(' ');
  if (space == std::string::npos) return fullName + ";;;;";
  return fullName.substr(space + 1) + ";" + fullName.substr(0, space) + ";;;";
}

// The provider UID of an entry id that wraps the entry id of an item in a message store (a contact
// or a list of the user's), and where the wrapped entry id begins: after the flags, this UID and
// a byte of type.
constexpr uint8_t kWrappedEntryProviderUID[16] = {0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11,
                                                  0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};
constexpr size_t kWrappedEntryId = 21;
// A message's entry id in a PST file: flags, the store's record key, then the node id.
constexpr size_t kMessageEntryIdNodeId = 20;

// The name, address type and address of a one-off entry id; none for another kind of entry id.
std::optional<std::array<std::wstring, 3>> OneOffMember(const std::vector<uint8_t>& entryId) {
  // The size is tested first because the comparison reads the UID from byte 4 on without a bounds
  // check of its own.
  if (entryId.size() < kOneOffEntryIdHeaderSize ||
      !std::equal(std::begin(kOneOffProviderUID), std::end(kOneOffProviderUID), entryId.begin() + 4)) {
    return std::nullopt;
  }
  std::vector<std::wstring> texts;
  // The flags are a 16-bit number stored low byte first. They decide whether the three strings are
  // wide or 8-bit ones.
  if ((entryId[22] | (entryId[23] << 8)) & kOneOffUnicodeFlag) {
    texts = ReadOneOffEntryStrings(entryId);
  } else {
    // 8-bit texts, each ended by a zero byte.
    std::string text;
    // A zero byte closes the current text. The bytes of "Ann", 0, "SMTP", 0 and an address
    // followed by 0 give three entries: name, type, address.
    for (size_t at = kOneOffEntryIdHeaderSize; at < entryId.size(); ++at) {
      if (entryId[at] != 0) {
        text += static_cast<char>(entryId[at]);
        continue;
      }
      // The bytes are converted as code page 1252, whatever the code page of the store.
      texts.push_back(ZentrelStringUtilities::UTF8ToWString(ZentrelStringUtilities::MultiBytesToUTF8(
          std::vector<unsigned char>(text.begin(), text.end()), ZentrelStringUtilities::GetTextEncoding(1252))));
      text.clear();
    }
  }
  // Pads missing strings with empty ones and drops surplus ones, so that the three indexes below
  // exist even for a cut-off entry id.
  texts.resize(3);
  return std::array<std::wstring, 3>{texts[0], texts[1], texts[2]};
}

// The media type of a picture, from its first bytes.
const char* PictureType(std::istream& data) {
  unsigned char head[4] = {};
  data.read(reinterpret_cast<char*>(head), sizeof head);
  // A picture shorter than four bytes leaves the stream in a failed state, in which seekg would do
  // nothing; the flags are cleared first so that the caller gets the stream back at its start.
  data.clear();
  data.seekg(0);
  // The head array starts zeroed, so short data fails both comparisons and falls through to JPEG,
  // as does any format other than PNG and GIF.
  if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') return "PNG";
  if (head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8') return "GIF";
  return "JPEG";
}

}  // namespace

// A mode above the last known one falls back to kExtraFieldsInNote instead of being kept as an
// unknown value.
PSTContactToVCFConverter::PSTContactToVCFConverter(uint32_t mode, uint32_t storeCodePage, bool /*unicodeStore*/)
    : mode_(mode <= kExtraFieldsAsMoreXLines ? mode : kExtraFieldsInNote), storeCodePage_(storeCodePage) {}

// Has to be called again when another file is converted, since both results belong to one file.
// The rows of the table and the slots of tags_ are matched by position alone, so a new
// ContactNamedProperty needs its table row at the same place.
void PSTContactToVCFConverter::ResolveNamedProperties(const boost::shared_ptr<pstcore::pst>& file) {
  ResolveNamedPropertyTags(*file, kContactNamedPropertyTable, kContactNamedPropertyCount, tags_.data());
  storeRecordKey_ = StoreRecordKey(*file);
}

int PSTContactToVCFConverter::Convert(std::ostream& out, const boost::shared_ptr<pstcore::message>& message,
                                      const boost::shared_ptr<void>&, const boost::shared_ptr<void>&) {
  const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> utf8 =
      ZentrelStringUtilities::GetTextEncoding(static_cast<int>(ZentrelStringUtilities::kCodePageUTF8));
  charset_ = utf8 ? utf8->converterName : "UTF-8";
  // One converter object serves many messages, so everything gathered for the previous card is
  // dropped here. Without this, its notes, item numbers and left-out members would run on into the
  // next card.
  additionalNote_.clear();
  itemCounter_ = 1;
  leftOut_.clear();
  pstcore::property_bag& bag = message->get_property_bag();
  const std::string& cs = charset_;

  // No line break is written here: starting a new content line is left to Line(). For the same
  // reason the break after END:VCARD is written by hand.
  out << "BEGIN:VCARD";
  ContentLineWriter lines(out);
  lines.Line("VERSION:3.0");
  // The store's record key goes in with the message's id because node ids are unique only within
  // one file.
  lines.Line("UID:").Append(ItemUUID(storeRecordKey_, message->get_id()));

  // Only the start of the class is compared, so classes derived from IPM.DistList are lists too.
  // The list branch ends the card itself and skips everything below, photo included.
  if (ZentrelStringUtilities::StartsWithIgnoringASCIICase(ReadWide(bag, kTagMessageClass), L"IPM.DistList")) {
    WriteGroup(lines, *message);
    lines.Line("END:VCARD");
    out << "\r\n";
    return 0;
  }

  // vCard 3.0 requires FN and N. The full name is the display name, else the subject, else the
  // name the contact is filed under, else its first e-mail address.
  const std::vector<std::string> emails = EmailAddresses(bag);
  std::string fullName = Text(bag, kTagDisplayName);
  if (fullName.empty()) fullName = Text(bag, kTagSubject);
  if (fullName.empty()) fullName = Text(bag, Tag(kContactFileUnder));
  if (fullName.empty() && !emails.empty()) fullName = emails.front();
  // Five parts and four separators: at least one part is not empty; else the full name's.
  std::string name = Joined(bag, {kTagSurname, kTagGivenName, kTagMiddleName, kTagDisplayNamePrefix, kTagGeneration});
  // With all parts empty the joined value is ";;;;", 4 characters; one letter in any part makes it
  // 5. Only the empty case is rebuilt from the full name, which is already escaped, as
  // NameOfFullName expects.
  if (name.size() < 5) name = NameOfFullName(fullName);
  lines.Line("N;CHARSET=" + cs + ":").Append(name);
  lines.Line("FN;CHARSET=" + cs + ":").Append(fullName);
  if (const std::string nickname = Text(bag, kTagNickname); !nickname.empty()) {
    lines.Line("NICKNAME;CHARSET=" + cs + ":").Append(nickname);
  }

  const std::optional<uint32_t> preferred = ReadValue4(bag, Tag(kContactPostalAddressId));
  // Returns the end of the line's start, colon included, so the callers add none. When the contact
  // stores no preference, all addresses get the plain colon.
  auto marker = [&preferred](uint32_t kind, const char* text) {
    return preferred && *preferred == kind ? std::string(text) : std::string(":");
  };
  // An address has six separators: it is written when one part is not empty.
  constexpr size_t kEmptyAddress = 6;
  const std::string home = Address(bag, kHomeAddress);
  if (home.size() > kEmptyAddress) {
    lines.Line("ADR;CHARSET=" + cs + ";TYPE=HOME" + marker(kPreferredHome, ";TYPE=PREF:")).Append(home);
  }
  if (const std::string label = Text(bag, Tag(kContactHomeAddress)); !label.empty()) {
    lines.Line("LABEL;CHARSET=" + cs + ";TYPE=HOME" + marker(kPreferredHome, ";TYPE=PREF:")).Append(label);
  }
  // The work address has named properties instead of fixed tags, so Address() cannot build it. The
  // order and the six separators must stay the same as there, or the size test below no longer
  // fits.
  const std::string work =
      Text(bag, Tag(kContactWorkAddressPostOfficeBox)) + ";;" +
      Joined(bag, {Tag(kContactWorkAddressStreet), Tag(kContactWorkAddressCity), Tag(kContactWorkAddressState),
                   Tag(kContactWorkAddressPostalCode), Tag(kContactWorkAddressCountry)});
  if (work.size() > kEmptyAddress) {
    lines.Line("ADR;CHARSET=" + cs + ";TYPE=WORK" + marker(kPreferredWork, ";TYPE=PREF:")).Append(work);
  }
  if (const std::string label = Text(bag, Tag(kContactWorkAddress)); !label.empty()) {
    lines.Line("LABEL;CHARSET=" + cs + ";TYPE=WORK" + marker(kPreferredWork, ";TYPE=PREF:")).Append(label);
  }
  const std::string other = Address(bag, kOtherAddress);
  if (other.size() > kEmptyAddress) {
    lines.Line("ADR;TYPE=X-OTHER;CHARSET=" + cs + marker(kPreferredOther, ";TYPE=PREF:")).Append(other);
  }
  if (const std::string label = Text(bag, Tag(kContactOtherAddress)); !label.empty()) {
    lines.Line("LABEL;TYPE=X-OTHER;CHARSET=" + cs + marker(kPreferredOther, ";TYPE=pref:")).Append(label);
  }

  // Two parts and one separator.
  if (const std::string org = Joined(bag, {kTagCompanyName, kTagDepartmentName}); org.size() >= 2) {
    lines.Line("ORG;CHARSET=" + cs + ":").Append(org);
  }
  if (const std::string title = Text(bag, kTagTitle); !title.empty()) {
    lines.Line("TITLE;CHARSET=" + cs + ":").Append(title);
  }
  if (const std::string role = Text(bag, kTagProfession); !role.empty()) {
    lines.Line("ROLE;CHARSET=" + cs + ":").Append(role);
  }
  if (bag.prop_exists(kTagBirthday)) {
    // Formatted in GMT so that the local time zone cannot move the day: midnight of 1 May in GMT
    // would come out as 30 April in a zone west of it.
    lines.Line("BDAY:").Append(FormatDate(pstcore::const_property_object::read_prop_time_t(bag, kTagBirthday),
                                          "yyyy'-'MM'-'dd", icu::TimeZone::getGMT()));
  }
  for (const TextLine& line : kTelephoneLines) {
    if (const std::string value = Text(bag, line.tag); !value.empty()) {
      lines.Line(std::string(line.prefix) + cs + ":").Append(value);
    }
  }

  // The addresses come escaped from EmailAddresses, so Append is used; AppendText would escape
  // them a second time.
  for (const std::string& email : emails) lines.Line("EMAIL;TYPE=INTERNET;CHARSET=" + cs + ":").Append(email);
  WriteCategories(lines, bag);
  // Runs before the note is tested, so that whatever is added to additionalNote_ for the extra
  // fields is in place when the NOTE line is decided on and written.
  WriteExtraContactFields(lines, bag);
  if (!additionalNote_.empty() || HasBodyProperty(message->get_property_bag())) {
    WriteNote(lines, *message, additionalNote_, charset_.c_str(), utf8);
  }
  WriteExtraProperties(lines, *message);
  if (AttachmentCount(*message) != 0) WritePhoto(lines, *message);
  lines.Line("END:VCARD");
  out << "\r\n";
  return 0;
}

// Returns the usable addresses of the three e-mail slots in slot order, escaped. Empty slots leave
// no gap, so front() may come from the second or third slot.
std::vector<std::string> PSTContactToVCFConverter::EmailAddresses(const pstcore::const_property_object& bag) const {
  const ContactNamedProperty emailRows[3][3] = {
      {kContactEmail1AddressType, kContactEmail1EmailAddress, kContactEmail1OriginalDisplayName},
      {kContactEmail2AddressType, kContactEmail2EmailAddress, kContactEmail2OriginalDisplayName},
      {kContactEmail3AddressType, kContactEmail3EmailAddress, kContactEmail3OriginalDisplayName}};
  std::vector<std::string> addresses;
  for (const auto& [typeRow, addressRow, displayRow] : emailRows) {
    std::string value;
    // An entry without a type is treated like an SMTP one. For other types, such as Exchange, the
    // address field need not hold an internet address, so the original display name is tried
    // instead and kept only if it looks like one.
    if (!HasProperty(bag, Tag(typeRow)) || ReadWide(bag, Tag(typeRow)) == L"SMTP") {
      value = Text(bag, Tag(addressRow));
    } else if (HasProperty(bag, Tag(displayRow))) {
      value = Text(bag, Tag(displayRow));
      if (!LooksLikeEmailAddress(value.c_str())) value.clear();
    }
    if (!value.empty()) addresses.push_back(value);
  }
  return addresses;
}

void PSTContactToVCFConverter::WriteCategories(ContentLineWriter& lines, pstcore::property_bag& bag) {
  if (!HasProperty(bag, Tag(kContactKeywords))) return;
  lines.Line("CATEGORIES;CHARSET=" + charset_ + ":");
  bool first = true;
  for (const std::wstring& category : pstcore::ReadMultiValuedStringProperty(bag, Tag(kContactKeywords))) {
    // The comma between categories is added raw, whereas AppendText escapes commas inside one. The
    // categories "Red" and "A,B" give "Red,A\,B", which a reader can still split into two.
    if (!first) lines.Append(",");
    first = false;
    lines.AppendText(ZentrelStringUtilities::WStringToUTF8(category));
  }
}

// Writes a list as a group card: the names, then one member line for each member with an address,
// then categories and body. It relies on Convert having started the card and set charset_.
void PSTContactToVCFConverter::WriteGroup(ContentLineWriter& lines, pstcore::message& message) {
  pstcore::property_bag& bag = message.get_property_bag();
  const std::string& cs = charset_;
  std::string name = Text(bag, Tag(kContactDistributionListName));
  if (name.empty()) name = Text(bag, kTagDisplayName);
  if (name.empty()) name = Text(bag, kTagSubject);
  // The whole list name fills the family name component, since a list has no given name.
  lines.Line("N;CHARSET=" + cs + ":").Append(name + ";;;;");
  lines.Line("FN;CHARSET=" + cs + ":").Append(name);
  lines.Line("X-ADDRESSBOOKSERVER-KIND:group");
  // The list keeps every member twice, at the same place of two lists: by its one-off entry id,
  // and by its entry id (a one-off one, or one that wraps the entry id of a contact of this file).
  // A member is taken from the first of the two that names it by an address.
  std::vector<std::wstring> unreadable;
  const std::vector<std::vector<uint8_t>> oneOffs =
      MemberEntries(bag, Tag(kContactDistributionListOneOffMembers), L"its one-off members", unreadable);
  const std::vector<std::vector<uint8_t>> members =
      MemberEntries(bag, Tag(kContactDistributionListMembers), L"its members", unreadable);
  // Goes on to the longer list's end, as either list may be shorter, or empty after a failed read.
  for (size_t at = 0, count = std::max(oneOffs.size(), members.size()); at < count; ++at) {
    std::wstring memberName;
    std::string address;  // escaped as a text value
    // The one-off entry comes first; the other is looked at only if the first gives no usable
    // address.
    for (const std::vector<std::vector<uint8_t>>* entries : {&oneOffs, &members}) {
      if (at >= entries->size()) continue;
      std::wstring entryName;
      const std::string entryAddress = MemberAddress(message, (*entries)[at], entryName);
      // Keeps the first name found, even from an entry without a usable address, so that the
      // message about a left-out member can still name it. The entry that supplies the address
      // replaces it below if it has a name of its own.
      if (memberName.empty()) memberName = entryName;
      if (LooksLikeEmailAddress(entryAddress.c_str())) {
        if (!entryName.empty()) memberName = entryName;
        address = entryAddress;
        break;
      }
    }
    if (address.empty()) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: a member of the list \"%s\" has no e-mail address and is not written\n",
                          name.c_str());
      // The position is reported counting from 1. The loop then goes on, so one bad member does
      // not cost the list the others.
      leftOut_.push_back(L"member " + std::to_wstring(at + 1) +
                         (memberName.empty() ? std::wstring() : L" (" + memberName + L")") +
                         L" of the list: no entry of it gives an e-mail address that can be read");
      continue;
    }
    lines.Line("X-ADDRESSBOOKSERVER-MEMBER");
    // The name is still unescaped here and goes into a parameter, where quoting replaces the
    // backslash escapes of a text value. The address below is already escaped and is appended as
    // it is.
    if (!memberName.empty()) lines.Append(";CN=").AppendQuoted(ZentrelStringUtilities::WStringToUTF8(memberName));
    lines.Append(":mailto:").Append(address);
  }
  // Entries that could not be read at all, when no other names the members: the members are lost.
  if (oneOffs.empty() && members.empty()) {
    for (const std::wstring& what : unreadable) leftOut_.push_back(what);
  }
  WriteCategories(lines, bag);
  if (HasBodyProperty(bag)) {
    // WriteNote takes the additional note by reference and may extend it; a list has none, so an
    // empty local string is passed.
    std::string noNote;
    WriteNote(lines, message, noNote, charset_.c_str(),
              ZentrelStringUtilities::GetTextEncoding(static_cast<int>(ZentrelStringUtilities::kCodePageUTF8)));
  }
}

// Reads one of the member lists. An absent property and a corrupt one both give an empty result,
// but only the corrupt one adds a text to unreadable, starting with the words in what. Exceptions
// of other types pass through to the caller.
std::vector<std::vector<uint8_t>> PSTContactToVCFConverter::MemberEntries(pstcore::property_bag& bag,
                                                                          pstcore::prop_tag tag,
                                                                          const std::wstring& what,
                                                                          std::vector<std::wstring>& unreadable) {
  if (tag == 0 || !bag.prop_exists(tag)) return {};
  try {
    return pstcore::ReadMultiValuedProperty(bag, tag);
  } catch (const pstcore::database_corrupt& error) {
    unreadable.push_back(what + L" of the list, which could not be read (" +
                         ZentrelStringUtilities::UTF8ToWString(error.what()) + L")");
    return {};
  }
}

// Returns the escaped address of a member, or an empty string if the entry is of neither known
// kind or the contact has no address. memberName can be set even then. The address of a one-off
// entry is not checked here; WriteGroup does that.
std::string PSTContactToVCFConverter::MemberAddress(pstcore::message& list, const std::vector<uint8_t>& entryId,
                                                    std::wstring& memberName) {
  if (const auto oneOff = OneOffMember(entryId)) {
    memberName = (*oneOff)[0];
    std::ostringstream escaped;
    // The writer over a string stream serves only to apply the same text escaping as in the card
    // itself.
    ContentLineWriter(escaped).AppendText(ZentrelStringUtilities::WStringToUTF8((*oneOff)[2]));
    return escaped.str();
  }
  // The pointer has to live as long as contactBag, which refers into the message it owns.
  if (const auto contact = WrappedContact(list, entryId)) {
    pstcore::property_bag& contactBag = contact->get_property_bag();
    memberName = ReadWide(contactBag, kTagDisplayName);
    if (memberName.empty()) memberName = ReadWide(contactBag, kTagSubject);
    const std::vector<std::string> emails = EmailAddresses(contactBag);
    if (!emails.empty()) return emails.front();
  }
  return std::string();
}

boost::shared_ptr<pstcore::message> PSTContactToVCFConverter::WrappedContact(pstcore::message& list,
                                                                             const std::vector<uint8_t>& entryId) {
  // The entry needs 21 + 20 + 4 = 45 bytes: the wrapper, the inner entry id up to the node id, and
  // the node id itself. This test also covers the unchecked reads below.
  if (entryId.size() < kWrappedEntryId + kMessageEntryIdNodeId + 4 ||
      !std::equal(std::begin(kWrappedEntryProviderUID), std::end(kWrappedEntryProviderUID), entryId.begin() + 4)) {
    return {};
  }
  const size_t at = kWrappedEntryId + kMessageEntryIdNodeId;
  // The node id is stored low byte first: the bytes 24 80 20 00 (hex) give 0x00208024. The top
  // byte is cast before the shift, since shifting it as a signed int could reach the sign bit.
  const uint32_t nodeId =
      entryId[at] | (entryId[at + 1] << 8) | (entryId[at + 2] << 16) | (static_cast<uint32_t>(entryId[at + 3]) << 24);
  if (!list.get_db()->node_exists(nodeId)) return {};  // a contact of another file
  return pstcore::MakeMessageObject(list.get_db()->lookup_node(nodeId), nullptr);
}

// Writes one NOTE line with the additional note first and the message body after it, and nothing
// at all when there is neither. The body is converted from its own code page to the encoding
// passed as utf8.
void PSTContactToVCFConverter::WriteNote(ContentLineWriter& lines, pstcore::message& message,
                                         std::string& additionalNote, const char* charsetName,
                                         const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& utf8) {
  pstcore::property_bag& bag = message.get_property_bag();
  const bool hasBody = HasBodyProperty(message.get_property_bag());
  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> encoding;
  if (hasBody) {
    const int32_t codePage = BodyCodePage(bag, storeCodePage_);
    encoding = ZentrelStringUtilities::GetTextEncoding(codePage);
    if (!encoding || encoding->supported == 0) {
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s \nContact Note  can not be written because of invalid Code-Page : %d\n",
                    codePage);
      // The empty pointer makes the copy below skip the body, while an additional note is still
      // written.
      encoding.reset();
    }
  }
  if (additionalNote.empty() && !hasBody) return;
  // Quoted-printable without soft line breaks: the folds of the line keep it short, so that a
  // reader unfolds the value whole before decoding it.
  lines.Line(std::string("NOTE;CHARSET=") + charsetName + ";ENCODING=QUOTED-PRINTABLE:");
  if (!additionalNote.empty()) {
    if (additionalNote.back() == '\r')
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Unexpected character at additional note end.\n");
    // Parts the note from the body that follows. The change is made to the caller's own string.
    additionalNote += "\r\n";
    lines.AppendQuotedPrintable(additionalNote);
  }
  if (encoding) {
    pstcore::prop_stream body(bag.open_text_stream(kTagBody));
    // The conversion writes to a stream, so this buffer stands between: what arrives is encoded
    // and appended to the NOTE line still open in lines.
    ContentLineBuffer buffer(lines, ContentLineBuffer::Mode::kQuotedPrintable);
    std::ostream text(&buffer);
    pstcore::CopyStreamConverted(body, encoding, text, utf8);
  }
}

void PSTContactToVCFConverter::WriteExtraProperties(ContentLineWriter&, pstcore::message&) {}

// Writes the first attachment flagged as the contact's photo; the return at the end of the loop
// body ignores later flagged ones.
void PSTContactToVCFConverter::WritePhoto(ContentLineWriter& lines, pstcore::message& message) {
  const uint64_t count = AttachmentCount(message);
  for (uint64_t row = 0; row < count; ++row) {
    // shared_from_this needs a message owned by a shared pointer, as the one handed to Convert is.
    // The attachment is kept in a local variable because bag refers into it.
    pstcore::attachment attachment = *pstcore::attachment_iterator(row, message.shared_from_this());
    pstcore::property_bag& bag = attachment.get_property_bag();
    const std::optional<uint32_t> flag = ReadValue4(bag, kTagAttachmentContactPhoto);
    if (!flag || *flag == 0) continue;
    const uint32_t method = ReadValue4(bag, kTagAttachMethod).value_or(kAttachByValue);
    const char* type = "JPEG";
    std::optional<pstcore::prop_stream> data;
    // The type stands in the line's start, ahead of the data, so the picture is examined before
    // anything is written. Without data to look at, the type stays JPEG.
    if (method == kAttachByValue && bag.prop_exists(kTagAttachDataBinary)) {
      data.emplace(bag.open_prop_stream(kTagAttachDataBinary));
      type = PictureType(*data);
    }
    lines.Line("PHOTO;ENCODING=B;TYPE=").Append(type).Append(":");
    switch (method) {
      case kAttachByValue:
        WriteAttachmentBase64(lines, bag);
        break;
      case kAttachByReference:
        ZT_DIAGNOSTIC(kDiagnosticInfo, "%s \nLOG: UNHANDLED ATTACH BY REF\n");
        break;
      case kAttachEmbeddedMessage:
        ZT_DIAGNOSTIC(kDiagnosticInfo, "%s \nLOG: UNHANDLED EMBEDED MSG\n");
        break;
      case kAttachOle:
        ZT_DIAGNOSTIC(kDiagnosticInfo, "%s \nLOG: UNHANDLED OLE ATTACH\n");
        break;
      default:
        break;
    }
    return;
  }
}

void PSTContactToVCFConverter::WriteAttachmentBase64(ContentLineWriter& lines, pstcore::property_bag& attachment) {
  if (!attachment.prop_exists(kTagAttachDataBinary)) return;
  // Opens a stream of its own, independent of the one WritePhoto used to find the type.
  pstcore::prop_stream data(attachment.open_prop_stream(kTagAttachDataBinary));
  // Raw mode, because the stream already carries Base64, which needs no further encoding or
  // escaping.
  ContentLineBuffer buffer(lines, ContentLineBuffer::Mode::kRaw);
  std::ostream out(&buffer);
  pstcore::Base64EncodeStreamLines(data, out, "");
}

// The break goes before an entry, and not before the first, so the text never ends in one;
// WriteNote adds the last. Two entries give "A: 1", a line break and "B: 2".
void PSTContactToVCFConverter::AddNoteEntry(const std::string& label, const std::string& value) {
  if (!additionalNote_.empty()) additionalNote_ += "\r\n";
  additionalNote_ += label;
  additionalNote_ += value;
}

// Writes a property with a label of its own, tied together by a shared group name: the first call
// in a card gives "ITEM1." on both lines, the next "ITEM2.". The value is escaped here; the label
// is appended as it is, so it must already be in its final form.
void PSTContactToVCFConverter::WriteItem(ContentLineWriter& lines, const std::string& valueLine,
                                         const std::string& value, const std::string& label) {
  const std::string group = "ITEM" + std::to_string(itemCounter_++) + ".";
  lines.Line(group + valueLine + ":").AppendText(value);
  lines.Line(group + "X-ABLABEL:").Append(label);
}

}  // namespace ZentrelMIMEEngineCommon
