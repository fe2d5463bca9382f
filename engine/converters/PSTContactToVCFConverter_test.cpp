// Contacts written into a PST file with this project's writer and converted to vCard 3.0: the empty
// card, names, organisation, addresses with the preferred one marked, e-mail addresses,
// categories, the note with its code pages, the photo, and the extra contact fields in the four
// modes. Every card is read back by a strict vCard 3.0 reader, and its values equal the PST's.
#include "engine/converters/PSTContactToVCFConverter.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/ContentLineText.h"
#include "engine/converters/testing/PSTItems.h"
#include "engine/converters/testing/PythonCheck.h"
#include "engine/converters/testing/ReadFaults.h"
#include "engine/converters/testing/VCardReader.h"
#include "engine/mime/OneOffEntryId.h"
#include "pst/messaging/property_writers.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using converters_testing::DecodedValue;
using converters_testing::Find;
using converters_testing::ReadVCard;
using converters_testing::SplitValue;
using converters_testing::Unfold;
using converters_testing::VCardProperty;
using pstcore::prop_tag;

class ContactTest : public ::testing::Test {
 protected:
  ContactTest() {
    postalAddressId_ = items_.Named(kPSETIDAddress, 0x8022, 0x0003);
    homeLabel_ = items_.Named(kPSETIDAddress, 0x801A, 0x001F);
    workLabel_ = items_.Named(kPSETIDAddress, 0x801B, 0x001F);
    otherLabel_ = items_.Named(kPSETIDAddress, 0x801C, 0x001F);
    workCity_ = items_.Named(kPSETIDAddress, 0x8046, 0x001F);
    workBox_ = items_.Named(kPSETIDAddress, 0x804A, 0x001F);
    for (int n = 0; n < 3; ++n) {
      emailDisplay_[n] = items_.Named(kPSETIDAddress, 0x8084 + 0x10 * n, 0x001F);
      emailType_[n] = items_.Named(kPSETIDAddress, 0x8082 + 0x10 * n, 0x001F);
      emailAddress_[n] = items_.Named(kPSETIDAddress, 0x8083 + 0x10 * n, 0x001F);
    }
    keywords_ = items_.NamedByName(pstcore::ps_public_strings, L"Keywords", 0x101F);
    billing_ = items_.Named(kPSETIDCommon, 0x8535, 0x001F);
  }

  boost::shared_ptr<pstcore::message> NewContact() { return items_.NewMessage(L"IPM.Contact"); }

  // The card of the message, after the file was committed and opened again; it must read as a
  // vCard 3.0 card. What the converter left out goes to `leftOut`, and is otherwise expected to be
  // nothing.
  std::string Convert(const boost::shared_ptr<pstcore::message>& written, uint32_t mode = 0,
                      std::vector<std::wstring>* leftOut = nullptr) {
    const auto m = items_.Reopened(written);
    PSTContactToVCFConverter converter(mode, 1252, true);
    converter.ResolveNamedProperties(items_.File());
    std::ostringstream out;
    EXPECT_EQ(converter.Convert(out, m, {}, {}), 0);
    if (leftOut != nullptr) {
      *leftOut = converter.LeftOut();
    } else {
      EXPECT_TRUE(converter.LeftOut().empty()) << ZentrelStringUtilities::WStringToUTF8(converter.LeftOut().front());
    }
    try {
      card_ = ReadVCard(out.str());
    } catch (const converters_testing::VCardError& e) {
      ADD_FAILURE() << e.what() << "\n" << out.str();
      card_.clear();
    }
    return out.str();
  }

  // What vobject, a second vCard reader, reads of the card's FN, N and group members, one line
  // each; none when it refuses the card. Asked only where vobject is installed.
  static std::optional<std::string> ReadByVobject(const std::string& card) {
    std::string failure;
    const auto read = converters_testing::RunPython(
        "import sys, vobject\n"
        "card = vobject.readOne(open(sys.argv[1], encoding='utf-8', newline='').read(), validate=True)\n"
        "print(card.fn.value)\n"
        "n = card.n.value\n"
        "print(n.family, n.given, sep='|')\n"
        "for m in card.contents.get('x-addressbookserver-member', []): print(m.value)\n",
        card, failure);
    if (!read) ADD_FAILURE() << failure << "\n" << card;
    return read;
  }

  // The decoded values of the card's properties of a name.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const VCardProperty& p : Find(card_, name)) values.push_back(DecodedValue(p));
    return values;
  }

  static void SetText(pstcore::message& m, prop_tag tag, const std::wstring& text) { m.write_prop(tag, text); }

  converters_testing::PSTItems items_;
  std::vector<VCardProperty> card_;
  prop_tag postalAddressId_, homeLabel_, workLabel_, otherLabel_, workCity_, workBox_, keywords_, billing_;
  prop_tag emailDisplay_[3], emailType_[3], emailAddress_[3];
};

TEST_F(ContactTest, EmptyContactGivesTheFrameItsUIDAndEmptyNames) {
  auto m = NewContact();
  const uint32_t nid = m->get_id();
  const std::string text = Convert(m);
  // The UID is made of the file's record key and the node id, so that contacts of two files differ.
  EXPECT_EQ(text, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + ItemUUID(StoreRecordKey(*items_.File()), nid) +
                      "\r\nN;CHARSET=UTF-8:;;;;\r\nFN;CHARSET=UTF-8:\r\nEND:VCARD\r\n");
  EXPECT_EQ(Convert(pstcore::MakeMessageObject(items_.Db()->lookup_node(nid), {})), text);
}

// A read that fails, or bytes that are damaged, fail the card wherever they are met: in the
// name-to-id map (no card without its addresses), the body or the photo.
TEST_F(ContactTest, EveryReadFaultFailsTheCard) {
  auto m = NewContact();
  SetText(*m, 0x0037001F, L"Ann Lee");
  SetText(*m, 0x3A06001F, L"Ann");
  SetText(*m, workCity_, L"Leeds");
  SetText(*m, emailAddress_[0], L"ann@example.com");
  m->write_prop(kTagBody, std::wstring(5000, L'n'));
  pstcore::WritePSTAttachment(*m, L"photo.jpg", L"", L"", L"photo.jpg", L"", L"image/jpeg",
                              std::vector<uint8_t>(9000, 0xFF), L"", true);
  const pstcore::node_id nid = items_.Reopened(m)->get_id();
  for (const auto fault : {converters_testing::ReadFault::kUnreadable, converters_testing::ReadFault::kDamaged}) {
    const std::vector<converters_testing::RunOutcome> outcomes =
        converters_testing::RunWithEachReadFailing(items_.Path(), fault, [nid](const auto& db) {
          PSTContactToVCFConverter converter(0, 1252, true);
          converter.ResolveNamedProperties(boost::make_shared<pstcore::pst>(db));
          std::ostringstream out;
          return converter.Convert(out, pstcore::MakeMessageObject(db->lookup_node(nid), nullptr), {}, {});
        });
    converters_testing::ExpectEveryFaultFails(outcomes, fault);
  }
}

TEST_F(ContactTest, NamesAndOrganisation) {
  auto given = NewContact();
  SetText(*given, 0x3A06001F, L"Ann");
  SetText(*given, 0x3A18001F, L"Sales; EMEA");
  given->write_prop(0x3001001F, std::wstring(L"Display only"));
  const std::string text = Convert(given);
  EXPECT_NE(text.find("\r\nN;CHARSET=UTF-8:;Ann;;;\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nORG;CHARSET=UTF-8:;Sales\\; EMEA\r\n"), std::string::npos);
  EXPECT_EQ(Values("FN"), (std::vector<std::string>{"Display only"}));
  EXPECT_EQ(SplitValue(Values("ORG").at(0), ';'), (std::vector<std::string>{"", "Sales; EMEA"}));

  auto full = NewContact();
  SetText(*full, 0x3A11001F, L"M\x00FCller");
  SetText(*full, 0x3A06001F, L"J\x00FCrgen");
  SetText(*full, 0x3A44001F, L"K.");
  SetText(*full, 0x3A45001F, L"Dr.");
  SetText(*full, 0x3A05001F, L"Jr.");
  SetText(*full, 0x0037001F, L"J\x00FCrgen M\x00FCller, Jr.");
  SetText(*full, 0x3A4F001F, L"J\x00FCr");
  SetText(*full, 0x3A16001F, L"Example AG");
  SetText(*full, 0x3A17001F, L"Chief");
  SetText(*full, 0x3A46001F, L"Engineer");
  full->write_prop(0x3A420040, int64_t{315532800});  // 1980-01-01
  Convert(full);
  EXPECT_EQ(SplitValue(Values("N").at(0), ';'),
            (std::vector<std::string>{"M\xC3\xBCller", "J\xC3\xBCrgen", "K.", "Dr.", "Jr."}));
  EXPECT_EQ(SplitValue(Values("FN").at(0), ';').at(0), "J\xC3\xBCrgen M\xC3\xBCller, Jr.");
  EXPECT_EQ(Values("NICKNAME"), (std::vector<std::string>{"J\xC3\xBCr"}));
  EXPECT_EQ(SplitValue(Values("ORG").at(0), ';'), (std::vector<std::string>{"Example AG", ""}));
  EXPECT_EQ(Values("TITLE"), (std::vector<std::string>{"Chief"}));
  EXPECT_EQ(Values("ROLE"), (std::vector<std::string>{"Engineer"}));
  EXPECT_EQ(Values("BDAY"), (std::vector<std::string>{"1980-01-01"}));

  auto empty = NewContact();
  SetText(*empty, 0x0037001F, L"");
  Convert(empty);
  EXPECT_EQ(Values("FN"), (std::vector<std::string>{""}));
}

// A contact named only by its display name (or the name it is filed under, or its address) has the
// FN and N vCard 3.0 requires, made of that name.
TEST_F(ContactTest, ANameOnlyContactHasItsFNAndN) {
  const prop_tag fileUnder = items_.Named(kPSETIDAddress, 0x8005, 0x001F);
  struct Case {
    prop_tag tag;
    std::wstring text;
    std::string fn;
    std::vector<std::string> n;
  };
  const Case cases[] = {
      {0x3001001F, L"Ann Marie Lee", "Ann Marie Lee", {"Lee", "Ann Marie", "", "", ""}},
      {0x3001001F, L"Reception", "Reception", {"Reception", "", "", "", ""}},
      {fileUnder, L"Lee, Ann", "Lee, Ann", {"Lee", "Ann", "", "", ""}},
      {emailAddress_[0], L"ann@example.com", "ann@example.com", {"ann@example.com", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    auto m = NewContact();
    SetText(*m, c.tag, c.text);
    const std::string card = Convert(m);
    ASSERT_EQ(Values("FN").size(), 1u);
    EXPECT_EQ(converters_testing::UnescapeText(Values("FN")[0]), c.fn);
    ASSERT_EQ(Values("N").size(), 1u);
    EXPECT_EQ(SplitValue(Values("N")[0], ';'), c.n);
    if (converters_testing::PythonHas("vobject")) {
      EXPECT_EQ(ReadByVobject(card), c.fn + "\n" + c.n[0] + "|" + c.n[1] + "\n");
    }
  }
}

// A distribution list is a group card with one member line per member, by its address and name:
// from the one-off entry ids the list keeps of every member, or, where it keeps none, from its
// members' entry ids (one-off ones, and those of contacts of the file).
TEST_F(ContactTest, ADistributionListIsAGroupCardWithItsMembers) {
  const prop_tag listName = items_.Named(kPSETIDAddress, 0x8053, 0x001F);
  const prop_tag oneOffs = items_.Named(kPSETIDAddress, 0x8054, 0x1102);
  const prop_tag members = items_.Named(kPSETIDAddress, 0x8055, 0x1102);
  auto member = NewContact();
  SetText(*member, 0x3001001F, L"Carl Berg");
  SetText(*member, emailAddress_[0], L"carl@example.com");
  const uint32_t memberId = items_.Reopened(member)->get_id();
  // An entry id that wraps the contact's: flags, provider, type, then flags, the store's record
  // key and the node id.
  std::vector<uint8_t> wrapped = {0,    0,    0,    0,    0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF,
                                  0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4, 0xC3};
  wrapped.resize(wrapped.size() + 20, 0x11);
  for (int i = 0; i < 4; ++i) wrapped.push_back(static_cast<uint8_t>(memberId >> (8 * i)));
  const auto ann = MakeOneOffEntryId(L"Ann Lee", L"SMTP", L"ann@example.com");
  const auto bob = MakeOneOffEntryId(L"", L"SMTP", L"bob@example.org");

  auto list = items_.NewMessage(L"IPM.DistList");
  SetText(*list, listName, L"Team; Berlin");
  SetText(*list, 0x0037001F, L"Team; Berlin");
  pstcore::WriteMultiValuedProperty(list->get_property_bag(), oneOffs, {ann, bob});
  pstcore::WriteMultiValuedProperty(list->get_property_bag(), members, {ann, bob});
  pstcore::WriteMultiValuedStringProperty(list->get_property_bag(), keywords_, {L"Work"});
  list->write_prop(kTagBody, std::wstring(L"The team."));
  const std::string text = Convert(list);
  EXPECT_EQ(converters_testing::UnescapeText(Values("FN").at(0)), "Team; Berlin");
  EXPECT_EQ(SplitValue(Values("N").at(0), ';').at(0), "Team; Berlin");
  EXPECT_EQ(Values("X-ADDRESSBOOKSERVER-KIND"), (std::vector<std::string>{"group"}));
  EXPECT_EQ(Values("X-ADDRESSBOOKSERVER-MEMBER"),
            (std::vector<std::string>{"mailto:ann@example.com", "mailto:bob@example.org"}));
  const auto lines = Find(card_, "X-ADDRESSBOOKSERVER-MEMBER");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].parameters.find("CN")->second, "Ann Lee");
  EXPECT_EQ(lines[1].parameters.count("CN"), 0u);
  EXPECT_EQ(Values("CATEGORIES"), (std::vector<std::string>{"Work"}));
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"The team."}));
  if (converters_testing::PythonHas("vobject")) {
    EXPECT_EQ(ReadByVobject(text), "Team; Berlin\nTeam; Berlin|\nmailto:ann@example.com\nmailto:bob@example.org\n");
  }

  auto byEntryIds = items_.NewMessage(L"IPM.DistList");
  SetText(*byEntryIds, 0x0037001F, L"Mixed");
  pstcore::WriteMultiValuedProperty(byEntryIds->get_property_bag(), members, {wrapped, ann});
  Convert(byEntryIds);
  EXPECT_EQ(Values("X-ADDRESSBOOKSERVER-MEMBER"),
            (std::vector<std::string>{"mailto:carl@example.com", "mailto:ann@example.com"}));
  EXPECT_EQ(Find(card_, "X-ADDRESSBOOKSERVER-MEMBER").at(0).parameters.find("CN")->second, "Carl Berg");
}

// The list keeps each member at the same place of its one-off members and of its members: one whose
// one-off entry cannot be read is taken from the other; one that neither gives an address, and the
// members of a list whose two lists cannot be read at all, are named as left out.
TEST_F(ContactTest, AListMemberIsTakenFromTheOtherListWhereOneCannotBeRead) {
  const prop_tag oneOffs = items_.Named(kPSETIDAddress, 0x8054, 0x1102);
  const prop_tag members = items_.Named(kPSETIDAddress, 0x8055, 0x1102);
  const auto ann = MakeOneOffEntryId(L"Ann Lee", L"SMTP", L"ann@example.com");
  const auto bob = MakeOneOffEntryId(L"Bob", L"SMTP", L"bob@example.org");
  const std::vector<uint8_t> damaged(ann.size(), 0xEE);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> oneOffs;
    std::vector<std::vector<uint8_t>> members;
    std::vector<uint8_t> rawOneOffs;  // written as they stand when not empty
    std::vector<std::string> written;
    std::vector<std::wstring> leftOut;
  };
  const Case cases[] = {
      {"every one-off entry damaged",
       {damaged, damaged},
       {ann, bob},
       {},
       {"mailto:ann@example.com", "mailto:bob@example.org"},
       {}},
      {"one member in neither",
       {damaged, bob},
       {damaged, bob},
       {},
       {"mailto:bob@example.org"},
       {L"member 1 of the list: no entry of it gives an e-mail address that can be read"}},
      {"the one-off list cut short, no members",
       {},
       {},
       {2, 0, 0},
       {},
       {L"its one-off members of the list, which could not be read (mv prop too short)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = items_.NewMessage(L"IPM.DistList");
    SetText(*list, 0x0037001F, L"Team");
    if (!c.rawOneOffs.empty()) {
      list->get_property_bag().write_prop(oneOffs, c.rawOneOffs);
    } else {
      pstcore::WriteMultiValuedProperty(list->get_property_bag(), oneOffs, c.oneOffs);
    }
    if (!c.members.empty()) pstcore::WriteMultiValuedProperty(list->get_property_bag(), members, c.members);
    std::vector<std::wstring> leftOut;
    DiagnosticCapture quiet;
    Convert(list, 0, &leftOut);
    EXPECT_EQ(Values("X-ADDRESSBOOKSERVER-MEMBER"), c.written);
    EXPECT_EQ(leftOut, c.leftOut);
  }
}

TEST_F(ContactTest, AddressesLabelsAndThePreferredOne) {
  struct Case {
    int32_t preferred;
    const char* work;
    const char* workLabel;
    const char* other;
    const char* otherLabel;
  };
  const Case cases[] = {
      {2, "ADR;CHARSET=UTF-8;TYPE=WORK;TYPE=PREF:", "LABEL;CHARSET=UTF-8;TYPE=WORK;TYPE=PREF:",
       "ADR;TYPE=X-OTHER;CHARSET=UTF-8:", "LABEL;TYPE=X-OTHER;CHARSET=UTF-8:"},
      {3, "ADR;CHARSET=UTF-8;TYPE=WORK:", "LABEL;CHARSET=UTF-8;TYPE=WORK:", "ADR;TYPE=X-OTHER;CHARSET=UTF-8;TYPE=PREF:",
       "LABEL;TYPE=X-OTHER;CHARSET=UTF-8;TYPE=pref:"},
      {0, "ADR;CHARSET=UTF-8;TYPE=WORK:", "LABEL;CHARSET=UTF-8;TYPE=WORK:", "ADR;TYPE=X-OTHER;CHARSET=UTF-8:",
       "LABEL;TYPE=X-OTHER;CHARSET=UTF-8:"},
  };
  for (const Case& c : cases) {
    auto m = NewContact();
    if (c.preferred != 0) m->write_prop(postalAddressId_, c.preferred);
    SetText(*m, workBox_, L"Box 7");
    SetText(*m, workCity_, L"Bern");
    SetText(*m, workLabel_, L"Box 7\r\nBern");
    SetText(*m, 0x3A64001F, L"PO 1");              // other: post office box alone
    SetText(*m, otherLabel_, L"PO 1");             // a label of four bytes
    SetText(*m, 0x3A5D001F, L"Main St. 1, back");  // home street
    const std::string text = Unfold(Convert(m));
    EXPECT_NE(text.find(std::string("\r\n") + c.work + "Box 7;;;Bern;;;\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\r\n") + c.workLabel + "Box 7\\nBern\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\r\n") + c.other + "PO 1;;;;;;\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\r\n") + c.otherLabel + "PO 1\r\n"), std::string::npos) << text;
    EXPECT_EQ(SplitValue(Values("ADR").at(0), ';'),
              (std::vector<std::string>{"", "", "Main St. 1, back", "", "", "", ""}));
    EXPECT_EQ(Find(card_, "LABEL").size(), 2u);  // no home label
  }
}

TEST_F(ContactTest, EmailAddressesByTheirType) {
  auto m = NewContact();
  SetText(*m, emailAddress_[0], L"first@example.com");
  SetText(*m, emailType_[1], L"smtp");
  SetText(*m, emailAddress_[1], L"ignored@example.com");
  SetText(*m, emailDisplay_[1], L"second@example.org");
  SetText(*m, emailType_[2], L"EX");
  SetText(*m, emailAddress_[2], L"/O=ORG/CN=THIRD");
  SetText(*m, emailDisplay_[2], L"Third Person");
  const std::string text = Convert(m);
  EXPECT_EQ(Values("EMAIL"), (std::vector<std::string>{"first@example.com", "second@example.org"}));
  EXPECT_NE(text.find("\r\nEMAIL;TYPE=INTERNET;CHARSET=UTF-8:first@example.com\r\n"), std::string::npos);
}

TEST_F(ContactTest, CategoriesAreEscapedAndSeparated) {
  auto m = NewContact();
  pstcore::WriteMultiValuedStringProperty(m->get_property_bag(), keywords_, {L"Friends, close", L"Work"});
  const std::string text = Unfold(Convert(m));
  EXPECT_NE(text.find("\r\nCATEGORIES;CHARSET=UTF-8:Friends\\, close,Work\r\n"), std::string::npos) << text;
  EXPECT_EQ(SplitValue(Values("CATEGORIES").at(0), ','), (std::vector<std::string>{"Friends, close", "Work"}));
}

TEST_F(ContactTest, NoteHoldsTheAdditionalNoteAndTheBodyInTheirCodePages) {
  // A Unicode body.
  auto unicode = NewContact();
  unicode->write_prop(kTagBody, std::wstring(L"Caf\x00E9 \x20AC\r\nline 2"));
  SetText(*unicode, 0x3A30001F, L"Ann");
  Convert(unicode);
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"Assistant: Ann\r\nCaf\xC3\xA9 \xE2\x82\xAC\r\nline 2"}));

  // An 8-bit body in the message's code page.
  auto ansi = NewContact();
  ansi->write_prop(0x1000001E, std::string("Caf\xE9 \x80"));
  ansi->write_prop(0x3FDE0003, int32_t{1252});
  Convert(ansi);
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"Caf\xC3\xA9 \xE2\x82\xAC"}));

  // A code page the registry does not know: the note keeps only the additional note.
  auto unknown = NewContact();
  unknown->write_prop(0x1000001E, std::string("text"));
  unknown->write_prop(0x3FDE0003, int32_t{99999});
  SetText(*unknown, 0x3A48001F, L"Sam");
  Convert(unknown);
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"Spouse Name: Sam\r\n"}));
}

TEST_F(ContactTest, PhotoTypeFollowsItsBytes) {
  struct Case {
    std::vector<uint8_t> data;
    const char* type;
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(57, 0x11);
  const Case cases[] = {{png, "PNG"}, {{'G', 'I', 'F', '8', '9', 'a'}, "GIF"}, {{0xFF, 0xD8, 0xFF, 0xE0}, "JPEG"}};
  for (const Case& c : cases) {
    auto m = NewContact();
    m->write_prop(pstcore::tag_message_flags, int32_t{0});
    pstcore::WritePSTAttachment(*m, L"other.bin", L"", L"", L"other.bin", L"", L"", {1, 2}, L"", false);
    pstcore::WritePSTAttachment(*m, L"photo", L"", L"", L"photo", L"", L"", c.data, L"", true);
    const std::string text = Convert(m);
    const auto photos = Find(card_, "PHOTO");
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].parameters.find("TYPE")->second, c.type);
    EXPECT_EQ(DecodedValue(photos[0]), std::string(c.data.begin(), c.data.end()));
  }
}

TEST_F(ContactTest, PhotoOfAnEmbeddedMessageIsEmptyAndEndsTheSearch) {
  auto m = NewContact();
  m->write_prop(pstcore::tag_message_flags, int32_t{0});
  pstcore::WritePSTAttachment(*m, L"first", L"", L"", L"first", L"", L"", {1, 2, 3}, L"", true);
  pstcore::WritePSTAttachment(*m, L"second", L"", L"", L"second", L"", L"", {4, 5, 6}, L"", true);
  {
    pstcore::attachment first = *pstcore::attachment_iterator(0, m);
    first.get_property_bag().write_inline_prop(0x37050003, 5);
    first.get_property_bag().get_node()->save();
  }
  Convert(m);
  EXPECT_EQ(Values("PHOTO"), (std::vector<std::string>{""}));
}

TEST_F(ContactTest, ExtraFieldsInTheNoteForModeZero) {
  auto m = NewContact();
  SetText(*m, 0x3A30001F, L"Ann; B");
  SetText(*m, 0x3A48001F, L"Sam");
  pstcore::WriteMultiValuedStringProperty(m->get_property_bag(), 0x3A58101F, {L"Kim", L"Lee"});
  m->write_prop(0x3A4D0002, int16_t{2});
  m->write_prop(0x3A410040, int64_t{946684800});  // 2000-01-01
  SetText(*m, billing_, L"Hourly");
  const std::string text = Convert(m);
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"Assistant: Ann; B\r\nGender: Male\r\nAnniversary: 2000-01-01\r\n"
                                                      "Spouse Name: Sam\r\nChildren: Kim, Lee\r\n"
                                                      "Billing Information: Hourly\r\n"}));
  EXPECT_NE(Unfold(text).find("NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Assistant:=20Ann;=20B=0D=0AGender:"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ITEM"), std::string::npos);
  EXPECT_EQ(text.find("X-"), std::string::npos);
}

TEST_F(ContactTest, ExtraFieldsAsItemGroupsForModeOne) {
  auto m = NewContact();
  SetText(*m, 0x3A43001F, L"Chess");
  SetText(*m, 0x3A30001F, L"Ann, PA");
  pstcore::WriteMultiValuedStringProperty(m->get_property_bag(), 0x3A58101F, {L"Kim", L"Lee"});
  SetText(*m, 0x3A2C001F, L"555");
  const std::string text = Unfold(Convert(m, kExtraFieldsAsItems));
  EXPECT_NE(text.find("\r\nITEM1.X-ABRELATEDNAMES:Ann\\, PA\r\nITEM1.X-ABLABEL:_$!<Assistant>!$_"
                      "\r\nITEM2.X-ABRELATEDNAMES:Kim\r\nITEM2.X-ABLABEL:_$!<Child>!$_"
                      "\r\nITEM3.X-ABRELATEDNAMES:Lee\r\nITEM3.X-ABLABEL:_$!<Child>!$_"
                      "\r\nITEM4.TEL:555\r\nITEM4.X-ABLABEL:Telex\r\nNOTE"),
            std::string::npos)
      << text;
  EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{"Hobbies: Chess\r\n"}));
  const auto related = Find(card_, "X-ABRELATEDNAMES");
  ASSERT_EQ(related.size(), 3u);
  EXPECT_EQ(related[0].group, "ITEM1");
  EXPECT_EQ(SplitValue(related[0].raw, ';').at(0), "Ann, PA");
}

TEST_F(ContactTest, ExtraFieldsAsXLinesForModesTwoAndThree) {
  struct Case {
    uint32_t mode;
    std::vector<std::string> lines;
    const char* note;
  };
  const Case cases[] = {
      {kExtraFieldsAsXLines,
       {"\r\nX-INTERESTS;CHARSET=UTF-8:Chess\\; Go\r\n", "\r\nX-GENDER:FEMALE\r\n", "\r\nX-CHILD;CHARSET=UTF-8:Kim\r\n",
        "\r\nX-CHILD;CHARSET=UTF-8:Lee\\, Jr.\r\n", "\r\nX-ACCOUNT;CHARSET=UTF-8:A-1\r\n",
        "\r\nTEL;CHARSET=UTF-8;TYPE=X-ASSISTANT:556\r\n"},
       "Billing Information: Hourly\r\nCallback Telephone Number: 557\r\n"},
      {kExtraFieldsAsMoreXLines,
       {"\r\nX-INTERESTS;CHARSET=UTF-8:Chess\\; Go\r\n", "\r\nX-GENDER:FEMALE\r\n",
        "\r\nX-CHILDREN;CHARSET=UTF-8:Kim,Lee\\, Jr.\r\n", "\r\nX-BILLINGINFO;CHARSET=UTF-8:Hourly\r\n",
        "\r\nTEL;CHARSET=UTF-8;TYPE=X-ASSISTANT:556\r\n", "\r\nTEL;TYPE=X-CALLBACK;CHARSET=UTF-8:557\r\n"},
       "Account: A-1\r\n"},
  };
  for (const Case& c : cases) {
    auto m = NewContact();
    SetText(*m, 0x3A43001F, L"Chess; Go");
    m->write_prop(0x3A4D0002, int16_t{1});
    pstcore::WriteMultiValuedStringProperty(m->get_property_bag(), 0x3A58101F, {L"Kim", L"Lee, Jr."});
    SetText(*m, 0x3A00001F, L"A-1");
    SetText(*m, 0x3A2E001F, L"556");
    SetText(*m, billing_, L"Hourly");
    SetText(*m, 0x3A02001F, L"557");
    const std::string text = Unfold(Convert(m, c.mode));
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.mode << line << text;
    EXPECT_EQ(Values("NOTE"), (std::vector<std::string>{c.note})) << c.mode;
  }
}

TEST_F(ContactTest, UnspecifiedGenderAndEmptyChildren) {
  for (const uint32_t mode : {0u, 1u, 2u, 3u}) {
    auto m = NewContact();
    m->write_prop(0x3A4D0002, int16_t{0});
    m->get_property_bag().write_prop(0x3A58101F, {0, 0, 0, 0});  // a list of no names
    const std::string text = Convert(m, mode);
    EXPECT_EQ(text.find("GENDER"), std::string::npos) << mode;
    EXPECT_EQ(text.find("Gender"), std::string::npos) << mode;
    const std::vector<std::string> note = Values("NOTE");
    const std::vector<VCardProperty> children = Find(card_, "X-CHILDREN");
    if (mode == 0) {
      EXPECT_EQ(note, (std::vector<std::string>{"Children: \r\n"}));
    } else {
      EXPECT_TRUE(note.empty()) << mode;
    }
    EXPECT_EQ(children.size(), mode == 3 ? 1u : 0u);
    if (mode == 3) {
      EXPECT_EQ(children[0].raw, "");
    }
    EXPECT_EQ(text.find("X-CHILD;"), std::string::npos);
  }
}

TEST_F(ContactTest, LongValuesAreFoldedOnCharacterBoundaries) {
  auto m = NewContact();
  std::wstring title;
  for (int i = 0; i < 60; ++i) title += L"\x00E9\x20AC;";
  SetText(*m, 0x3A17001F, title);
  SetText(*m, 0x3A43001F, title);
  Convert(m, kExtraFieldsAsXLines);
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "\xC3\xA9\xE2\x82\xAC;";
  EXPECT_EQ(SplitValue(Values("TITLE").at(0), '\x01').at(0), expected);
  EXPECT_EQ(SplitValue(Values("X-INTERESTS").at(0), '\x01').at(0), expected);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
