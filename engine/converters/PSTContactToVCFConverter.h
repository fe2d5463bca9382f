// One contact of a PST file (a message of class "IPM.Contact") as a vCard 3.0 card: identity,
// names, addresses with their labels, organisation, dates, telephone numbers, web pages, e-mail
// addresses, categories, the contact fields vCard has no line for (VCardExtraFields.cpp), the
// note and the photo, in that order. Every card has the N and FN that vCard 3.0 requires, made
// of the display name (or what else names the contact) where the item has no name parts. A
// distribution list ("IPM.DistList") is a group card in the form address books read
// (X-ADDRESSBOOKSERVER-KIND:group) with one member line per member.
//
// Every line begins with CR LF, so the card starts "BEGIN:VCARD\r\nVERSION:3.0" and ends
// "\r\nEND:VCARD\r\n". Values are UTF-8, text values escaped, and every line is folded within 75
// octets on character boundaries; each line built from a string names its character set. A
// converter serves one call: built, resolved against the file, used for one contact and dropped.
#pragma once

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "engine/converters/ContentLines.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

// How the contact fields without a vCard line are shown.
enum VCardExtraFieldMode : uint32_t {
  kExtraFieldsInNote = 0,       // every field an entry of the note
  kExtraFieldsAsItems = 1,      // labelled ITEM groups where a field has one, else the note
  kExtraFieldsAsXLines = 2,     // X- lines for nine fields, else the note
  kExtraFieldsAsMoreXLines = 3  // X- lines for twenty-one fields, else the note
};

// The rows of ContactNamedPropertyTable: the properties whose tags are resolved per file.
enum ContactNamedProperty : size_t {
  kContactPostalAddressId,
  kContactHomeAddress,
  kContactWorkAddress,
  kContactOtherAddress,
  kContactWorkAddressCity,
  kContactWorkAddressCountry,
  kContactWorkAddressStreet,
  kContactWorkAddressPostalCode,
  kContactWorkAddressState,
  kContactWorkAddressPostOfficeBox,
  kContactEmail1OriginalDisplayName,
  kContactEmail2OriginalDisplayName,
  kContactEmail3OriginalDisplayName,
  kContactEmail1AddressType,
  kContactEmail1EmailAddress,
  kContactEmail2AddressType,
  kContactEmail2EmailAddress,
  kContactEmail3AddressType,
  kContactEmail3EmailAddress,
  kContactKeywords,
  kContactBilling,
  kContactFileUnder,
  kContactDistributionListName,
  kContactDistributionListOneOffMembers,
  kContactDistributionListMembers,
  kContactNamedPropertyCount
};

class PSTContactToVCFConverter {
 public:
  // `mode` is a VCardExtraFieldMode (values above 3 count as 0); `storeCodePage` is the code page
  // of an ANSI file's 8-bit strings. Whether the file is a Unicode one needs no telling: a body
  // stored as PT_UNICODE is UTF-16LE in any file.
  PSTContactToVCFConverter(uint32_t mode, uint32_t storeCodePage, bool unicodeStore);
  virtual ~PSTContactToVCFConverter() = default;
  PSTContactToVCFConverter(const PSTContactToVCFConverter&) = delete;
  PSTContactToVCFConverter& operator=(const PSTContactToVCFConverter&) = delete;

  // Resolves the 21 named properties; one the file does not map gets tag 0 and counts as absent,
  // and a map the file cannot give passes its error to the caller. Keeps the store's record key,
  // which the UID is made of with the item's node id (ItemUUID). Called once, before Convert.
  void ResolveNamedProperties(const boost::shared_ptr<pstcore::pst>& file);

  // Writes the card and returns 0. The two handles are not read. Errors of the PST layer (a damaged
  // node, a date stored as an application time) pass to the caller, with the lines written so far
  // left in the stream.
  virtual int Convert(std::ostream& out, const boost::shared_ptr<pstcore::message>& message,
                      const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2);
  // The PHOTO line of the first attachment flagged as the contact's photo.
  virtual void WritePhoto(ContentLineWriter& lines, pstcore::message& message);
  // The attachment's data in base64; nothing when it has none.
  virtual void WriteAttachmentBase64(ContentLineWriter& lines, pstcore::property_bag& attachment);
  // A step for derived converters between the note and the photo; writes nothing here.
  virtual void WriteExtraProperties(ContentLineWriter& lines, pstcore::message& message);
  // The NOTE line: the additional note, then the body, as quoted-printable UTF-8.
  virtual void WriteNote(ContentLineWriter& lines, pstcore::message& message, std::string& additionalNote,
                         const char* charsetName,
                         const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& utf8);

  // The resolved tag of a row; 0 when unresolved.
  pstcore::prop_tag Tag(ContactNamedProperty row) const { return tags_[row]; }

  // What the last Convert wrote the item without, each part with why (a member of a list that no
  // entry of the list names readably by an address); empty when it wrote the item whole.
  const std::vector<std::wstring>& LeftOut() const { return leftOut_; }

 private:
  // The contact's e-mail addresses, escaped: each of the three whose type is SMTP (or absent), or
  // whose original display name is an address.
  std::vector<std::string> EmailAddresses(const pstcore::const_property_object& bag) const;
  // The CATEGORIES line, when the item has keywords.
  void WriteCategories(ContentLineWriter& lines, pstcore::property_bag& bag);
  // A distribution list as a group card: its name as N and FN, the group kind, one member line per
  // member by its address (with its name), its categories and its note. A member is read from its
  // entry among the list's one-off members, else from its entry among the list's members (the two
  // lists name the same members in the same order); one that neither gives an address is named in
  // LeftOut.
  void WriteGroup(ContentLineWriter& lines, pstcore::message& message);
  // The entries of the list's member list `tag`, `what` by name; none when it has none, and none,
  // with a line for `unreadable`, when they cannot be read.
  static std::vector<std::vector<uint8_t>> MemberEntries(pstcore::property_bag& bag, pstcore::prop_tag tag,
                                                         const std::wstring& what,
                                                         std::vector<std::wstring>& unreadable);
  // The address (escaped as a text value) of the member of `list` that `entryId` names: a one-off
  // entry id, or one that wraps the entry id of a contact of this file (its first e-mail address);
  // empty for another or for one without an address. Its name goes to `memberName`.
  std::string MemberAddress(pstcore::message& list, const std::vector<uint8_t>& entryId, std::wstring& memberName);
  // The contact of this file whose entry id `entryId` wraps; empty for another kind of entry id or
  // a contact of another file.
  static boost::shared_ptr<pstcore::message> WrappedContact(pstcore::message& list,
                                                            const std::vector<uint8_t>& entryId);
  // The contact fields without a vCard line, shown as the mode says (VCardExtraFields.cpp).
  void WriteExtraContactFields(ContentLineWriter& lines, pstcore::property_bag& bag);
  // Adds an entry to the additional note.
  void AddNoteEntry(const std::string& label, const std::string& value);
  // Writes an ITEM group: the value line (the UTF-8 value escaped) and its label line, under the
  // next group number.
  void WriteItem(ContentLineWriter& lines, const std::string& valueLine, const std::string& value,
                 const std::string& label);

  uint32_t mode_;
  std::array<pstcore::prop_tag, kContactNamedPropertyCount> tags_{};
  uint32_t storeCodePage_;
  std::vector<uint8_t> storeRecordKey_;
  // State of one Convert call.
  std::string charset_;
  std::string additionalNote_;
  int itemCounter_ = 1;
  std::vector<std::wstring> leftOut_;
};

}  // namespace ZentrelMIMEEngineCommon
