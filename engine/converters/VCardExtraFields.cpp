// The contact fields that vCard 3.0 has no line for (hobbies, assistant, gender, anniversary,
// spouse, children, manager, account, billing, identification numbers, further telephone numbers
// and so on), shown as the converter's mode says: entries of the additional note that opens the
// NOTE, labelled ITEM groups, or X- lines. A field whose property is absent or whose text is empty
// is left out in every mode; values on lines are escaped, values in the note are plain text.
#include <unicode/timezone.h>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/converters/PSTContactToVCFConverter.h"
#include "engine/converters/PropertyAccess.h"
#include "pst/messaging/message_copy.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using pstcore::prop_tag;

constexpr prop_tag kTagGender = 0x3A4D0002;
constexpr prop_tag kTagWeddingAnniversary = 0x3A410040;
constexpr prop_tag kTagChildrensNames = 0x3A58101F;

// PidTagGender.
constexpr uint16_t kGenderUnspecified = 0;
constexpr uint16_t kGenderFemale = 1;

// How one mode shows a text field: in the note (null), or on the line that begins so.
struct TextField {
  prop_tag tag;  // 0: PidLidBilling, resolved per file
  const char* label;
  const char* item;       // mode 1: the ITEM format's name, or null for the note
  const char* itemValue;  // mode 1: the value line of the ITEM group
  const char* mode2;      // mode 2: the line's start before the charset, or null for the note
  const char* mode3;      // mode 3: likewise
};

// The ITEM groups' labels are those Apple's address book shows.
constexpr TextField kHobbies{0x3A43001F, "Hobbies: ", nullptr, nullptr, "X-INTERESTS;CHARSET=", "X-INTERESTS;CHARSET="};
constexpr TextField kAssistant{0x3A30001F,         "Assistant: ",          "_$!<Assistant>!$_",
                               "X-ABRELATEDNAMES", "X-ASSISTANT;CHARSET=", "X-ASSISTANT;CHARSET="};
constexpr TextField kSpouse{0x3A48001F,         "Spouse Name: ",     "_$!<Spouse>!$_",
                            "X-ABRELATEDNAMES", "X-SPOUSE;CHARSET=", "X-SPOUSE;CHARSET="};
constexpr TextField kManager{0x3A4E001F,         "Manager: ",          "_$!<Manager>!$_",
                             "X-ABRELATEDNAMES", "X-MANAGER;CHARSET=", "X-MANAGER;CHARSET="};
// The fields after the children, in card order.
constexpr TextField kLaterFields[] = {
    {0x3A00001F, "Account: ", nullptr, nullptr, "X-ACCOUNT;CHARSET=", nullptr},
    {0x3A2E001F, "Assistant Telephone Number: ", "Assistant Telephone", "TEL", "TEL;CHARSET=", "TEL;CHARSET="},
    {0, "Billing Information: ", nullptr, nullptr, nullptr, "X-BILLINGINFO;CHARSET="},
    {0x3A4A001F, "Customer ID: ", nullptr, nullptr, nullptr, "X-CUSTOMERID;CHARSET="},
    {0x3A4C001F, "FTP Site: ", nullptr, nullptr, nullptr, "X-FTPSITE;CHARSET="},
    {0x3A07001F, "Government ID Number: ", nullptr, nullptr, nullptr, "X-GOVTID;CHARSET="},
    {0x3A0D001F, "Location: ", nullptr, nullptr, nullptr, "X-LOCATION;CHARSET="},
    {0x3A19001F, "Office Location: ", nullptr, nullptr, nullptr, "X-OFFICELOCATION;CHARSET="},
    {0x3A10001F, "Organizational ID Number: ", nullptr, nullptr, nullptr, "X-ORGID;CHARSET="},
    {0x3A02001F, "Callback Telephone Number: ", "Callback Telephone", "TEL", nullptr, "TEL;TYPE=X-CALLBACK;CHARSET="},
    {0x3A1D001F, "Radio Telephone Number: ", "Radio Telephone", "TEL", nullptr, "TEL;TYPE=X-RADIO;CHARSET="},
    {0x3A1F001F, "Other Telephone Number: ", "Other Telephone", "TEL", nullptr, "TEL;TYPE=X-OTHER;CHARSET="},
    {0x3A47001F, "Preferred By Name: ", nullptr, nullptr, nullptr, "X-PREFERREDBYNAME;CHARSET="},
    {0x3A2C001F, "Telex Number: ", "Telex", "TEL", nullptr, "TEL;TYPE=X-TELEX;CHARSET="},
    {0x3A4B001F, "TTY/TDD Phone: ", "TTY/TDD Phone", "TEL", nullptr, "TEL;TYPE=X-TTYTDD;CHARSET="},
};
// The assistant's telephone line names its type after the charset.
constexpr const char* kAssistantTelephoneType = ";TYPE=X-ASSISTANT";

}  // namespace

void PSTContactToVCFConverter::WriteExtraContactFields(ContentLineWriter& lines, pstcore::property_bag& bag) {
  const std::string& cs = charset_;
  auto textField = [&](const TextField& field) {
    const prop_tag tag = field.tag != 0 ? field.tag : Tag(kContactBilling);
    const std::wstring text = ReadWide(bag, tag);
    if (text.empty()) return;
    const std::string plain = ZentrelStringUtilities::WStringToUTF8(text);
    const char* line = mode_ == kExtraFieldsAsXLines       ? field.mode2
                       : mode_ == kExtraFieldsAsMoreXLines ? field.mode3
                                                           : nullptr;
    if (mode_ == kExtraFieldsAsItems && field.item != nullptr) {
      WriteItem(lines, field.itemValue, plain, field.item);
    } else if (line != nullptr) {
      lines.Line(std::string(line) + cs + (field.tag == 0x3A2E001F ? kAssistantTelephoneType : "") + ":")
          .AppendText(plain);
    } else {
      AddNoteEntry(field.label, plain);
    }
  };

  textField(kHobbies);
  textField(kAssistant);

  if (const std::optional<uint32_t> value =
          bag.prop_exists(kTagGender) ? std::optional<uint32_t>(bag.get_value_2(kTagGender)) : std::nullopt;
      value && *value != kGenderUnspecified) {
    const bool female = *value == kGenderFemale;
    if (mode_ == kExtraFieldsAsXLines || mode_ == kExtraFieldsAsMoreXLines) {
      lines.Line(female ? "X-GENDER:FEMALE" : "X-GENDER:MALE");
    } else {
      AddNoteEntry("Gender: ", female ? "Female" : "Male");
    }
  }

  if (bag.prop_exists(kTagWeddingAnniversary)) {
    const std::string date = FormatDate(pstcore::const_property_object::read_prop_time_t(bag, kTagWeddingAnniversary),
                                        "yyyy'-'MM'-'dd", icu::TimeZone::getGMT());
    if (mode_ == kExtraFieldsAsItems) {
      WriteItem(lines, "X-ABDATE", date, "_$!<Anniversary>!$_");
    } else if (mode_ == kExtraFieldsAsXLines || mode_ == kExtraFieldsAsMoreXLines) {
      lines.Line("X-ANNIVERSARY:").Append(date);
    } else {
      AddNoteEntry("Anniversary: ", date);
    }
  }

  textField(kSpouse);

  if (bag.prop_exists(kTagChildrensNames)) {
    const std::vector<std::wstring> children = pstcore::ReadMultiValuedStringProperty(bag, kTagChildrensNames);
    switch (mode_) {
      case kExtraFieldsAsItems:
        for (const std::wstring& child : children) {
          if (!child.empty()) {
            WriteItem(lines, "X-ABRELATEDNAMES", ZentrelStringUtilities::WStringToUTF8(child), "_$!<Child>!$_");
          }
        }
        break;
      case kExtraFieldsAsXLines:
        for (const std::wstring& child : children) {
          if (!child.empty()) {
            lines.Line("X-CHILD;CHARSET=" + cs + ":").AppendText(ZentrelStringUtilities::WStringToUTF8(child));
          }
        }
        break;
      case kExtraFieldsAsMoreXLines: {
        lines.Line("X-CHILDREN;CHARSET=" + cs + ":");
        bool first = true;
        for (const std::wstring& child : children) {
          if (!first) lines.Append(",");
          first = false;
          lines.AppendText(ZentrelStringUtilities::WStringToUTF8(child));
        }
        break;
      }
      default: {
        std::string all;
        for (const std::wstring& child : children) {
          if (!all.empty()) all += ", ";
          all += ZentrelStringUtilities::WStringToUTF8(child);
        }
        AddNoteEntry("Children: ", all);
        break;
      }
    }
  }

  textField(kManager);
  for (const TextField& field : kLaterFields) textField(field);
}

}  // namespace ZentrelMIMEEngineCommon
