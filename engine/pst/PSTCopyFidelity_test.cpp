// A PST whose items have the shapes real files have (a distribution list, multi-valued and GUID
// properties, an attached message with properties of its own, times with fractions of a second,
// an item without a last-modification time, a subject's prefix marker, empty texts, recipients'
// display types and flags, a Unicode body stored with its terminator, a sender with only an
// Exchange address, a recurring meeting from an invitation in a zone other than the machine's, an
// all-day event), copied through the export into a new PST: the copy holds every property of
// every item as the source does (and a last-modification time where the source has none), read by
// this project's reader and by pffexport, and converts to the same text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTStreamAdapters.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/converters/testing/ICalendarCheck.h"
#include "engine/converters/testing/MachineZone.h"
#include "engine/converters/testing/MeetingFixture.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/pst/PSTAssets.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/ltp/string8.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using namespace source_pst;
using testing::HasSubstr;

using Bytes = std::vector<uint8_t>;

Bytes Le64(uint64_t v) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return bytes;
}

Bytes Utf16(const std::wstring& text) { return ZentrelStringUtilities::WStringToUTF16LEBytes(text); }

prop_tag Named(pstcore::pst& file, const pstcore::guid& set, uint32_t lid, uint16_t type) {
  return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(file.get_name_map(), set, lid, true), type);
}

// ---- The source ----

constexpr prop_tag kTransportHeaders = 0x007D001F;

void WriteSource(const std::string& path) {
  SourcePSTWriter w(path);
  w.Folder(L"Mail", kFolderMail);
  w.Folder(L"Contacts", kFolderContacts);
  w.Folder(L"Calendar", kFolderCalendar);
  const boost::shared_ptr<pstcore::pst> file = w.File();

  // A distribution list: its members are multi-valued binaries.
  const auto list = w.Message(L"Contacts", L"IPM.DistList", L"Team");
  std::vector<Bytes> members;
  std::vector<Bytes> oneOffs;
  for (const wchar_t* name : {L"Ann", L"Bo", L"Cy"}) {
    Bytes member = {0,    0,    0,    0,    0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF,
                    0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4, 0xC3};
    for (const wchar_t c : std::wstring(name)) member.push_back(static_cast<uint8_t>(c));
    members.push_back(member);
    oneOffs.push_back(MakeOneOffEntryId(name, L"SMTP", std::wstring(name) + L"@example.com"));
  }
  pstcore::WriteMultiValuedProperty(list->get_property_bag(), Named(*file, kPSETIDAddress, 0x8055, 0x1102), members);
  pstcore::WriteMultiValuedProperty(list->get_property_bag(), Named(*file, kPSETIDAddress, 0x8054, 0x1102), oneOffs);
  list->write_prop(Named(*file, kPSETIDAddress, 0x8053, 0x001F), std::wstring(L"Team"));
  list->write_prop(Named(*file, kPSETIDAddress, 0x804C, 0x0003), int32_t{0x1234});

  // A message of many value forms, from a sender with only an Exchange address.
  const auto kinds = w.Message(L"Mail", L"IPM.Note", L"Kinds");
  pstcore::property_bag& bag = kinds->get_property_bag();
  bag.write_prop(kSubject, Utf16(L"\x01\x04RE: Kinds"));
  bag.write_prop(0x003D001F, {});  // PidTagSubjectPrefix, empty
  bag.write_prop(0x0E1D001F, {});  // PidTagNormalizedSubject, empty
  bag.write_prop(kClientSubmitTime, Le64(pstcore::time_t_to_filetime(1700000000) + 5000000));  // .5 s
  bag.write_prop(kDeliveryTime, Le64(pstcore::time_t_to_filetime(1700000100) + 1));
  bag.remove_prop(pstcore::tag_last_modification_time);
  bag.write_prop(Named(*file, kPSETIDCommon, 0x8580, 0x1003), {2, 0, 0, 0, 7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  // Categories as an ANSI file keeps them: 8-bit texts.
  const pstcore::prop_id keywords =
      pstcore::GetOrCreateNamedPropByName(file->get_name_map(), pstcore::ps_public_strings, L"Keywords", true);
  pstcore::WriteMultiValuedProperty(bag, pstcore::make_prop_tag(keywords, 0x101E),
                                    {{'R', 'e', 'd'}, {'C', 'a', 'f', 0xE9}});
  bag.write_prop(0x66300048, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});  // PT_CLSID
  bag.write_prop(0x66311048, Bytes(32, 0x5C));                                          // PT_MV_CLSID
  Bytes body = Utf16(L"Unicode body \u00e9\u4e2d\r\nsecond line");
  body.insert(body.end(), {0, 0});
  bag.write_prop(kBody, body);
  kinds->write_prop(kSentRepresentingName, std::wstring(L"Some Name"));
  kinds->write_prop(0x0064001F, std::wstring(L"EX"));
  kinds->write_prop(kSentRepresentingAddress, std::wstring(L"/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=SNAME"));
  pstcore::table& recipients = kinds->get_recipient_table();
  for (const prop_tag tag :
       {kRecipientType, kDisplayName, kAddressType, kEmailAddress, 0x39000003u, 0x5FFD0003u, 0x3A00001Fu}) {
    if (!recipients->has_column(tag)) recipients->add_column(tag);
  }
  const uint64_t row = recipients->add_row(1);
  recipients->set_cell_value(row, kRecipientType, 1);
  recipients->write_cell(row, kDisplayName, Utf16(L"Ann Able"));
  recipients->write_cell(row, kAddressType, Utf16(L"SMTP"));
  recipients->write_cell(row, kEmailAddress, Utf16(L"ann@example.com"));
  recipients->set_cell_value(row, 0x39000003, 6);      // PidTagDisplayType
  recipients->set_cell_value(row, 0x5FFD0003, 0x201);  // PidTagRecipientFlags
  recipients->set_cell_value(row, 0x3A00001F, 0);      // PidTagAccount, empty
  // An attached message whose attachment has its own names, flags and times.
  const auto inner = pstcore::CreateEmbeddedMessageAttachment(*kinds, L"IPM.Note");
  inner->write_prop(kSubject, std::wstring(L"Inner"));
  inner->get_property_bag().write_prop(pstcore::tag_creation_time, Le64(pstcore::time_t_to_filetime(1600000000) + 3));
  pstcore::WriteEmbeddedMessageObjects(*inner);
  {
    pstcore::property_bag& a = *kinds->pending_embedded_messages().back().attachment_bag;
    a.write_prop(kDisplayName, Utf16(L"Forwarded: Inner"));
    a.write_prop(0x3707001F, Utf16(L"Inner.msg"));
    a.write_inline_prop(0x37140003, 0x4);  // PidTagAttachFlags
    a.write_prop(0x30070040, Le64(pstcore::time_t_to_filetime(1600000000) + 1234));
    a.write_prop(0x30080040, Le64(pstcore::time_t_to_filetime(1600000001) + 5678));
  }
  SourcePSTWriter::AddAttachment(*kinds, {L"notes.txt", {'n', 'o', 't', 'e', 's'}});

  // A weekly Pacific meeting from an invitation: one instance deleted, two moved.
  const converters_testing::PacificMeeting pacific = converters_testing::MakePacificMeeting();
  const auto meeting = w.Message(L"Calendar", L"IPM.Appointment", L"Pacific sync");
  meeting->write_prop(Named(*file, kPSETIDAppointment, 0x820D, 0x0040), pacific.start);
  meeting->write_prop(Named(*file, kPSETIDAppointment, 0x820E, 0x0040), pacific.start + 3600);
  meeting->write_prop(Named(*file, kPSETIDAppointment, 0x8216, 0x0102), pacific.blob.Bytes());
  meeting->write_prop(Named(*file, kPSETIDAppointment, 0x8260, 0x0102), pacific.zoneDefinition);
  meeting->write_prop(Named(*file, kPSETIDMeeting, 0x0003, 0x0102), pacific.globalObjectId);

  // An all-day event of a Tokyo calendar.
  const std::unique_ptr<icu::TimeZone> tokyo(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  const int64_t day = converters_testing::FromWallClock(2024, 5, 3, 0, 0, *tokyo);
  const auto holiday = w.Message(L"Calendar", L"IPM.Appointment", L"Constitution Day");
  holiday->write_prop(Named(*file, kPSETIDAppointment, 0x820D, 0x0040), day);
  holiday->write_prop(Named(*file, kPSETIDAppointment, 0x820E, 0x0040), day + 86400);
  holiday->write_prop(Named(*file, kPSETIDAppointment, 0x8215, 0x000B), true);
  holiday->write_prop(Named(*file, kPSETIDAppointment, 0x8233, 0x0102),
                      converters_testing::TimeZoneStruct(converters_testing::TimeZoneRule{0, -540, 0, 0, {}, {}}));
  holiday->write_prop(Named(*file, kPSETIDAppointment, 0x8234, 0x001F),
                      std::wstring(L"(UTC+09:00) Osaka, Sapporo, Tokyo"));
  file->get_name_map().save();
  w.Finish();
}

// ---- Property by property through this project's reader ----

// A property as compared: its key (the named property's, else the tag's id), its type and bytes.
struct Value {
  uint16_t type;
  Bytes bytes;
  bool operator==(const Value&) const = default;
};
using Properties = std::map<std::string, Value>;

// Tags the copy sets itself: the message's size, an attachment's size and its data object (the
// copy's own nodes), and the store-internal tags a copy leaves behind.
bool SetByTheCopy(prop_tag tag) {
  for (const prop_tag own : {pstcore::tag_message_size, pstcore::tag_attach_size, pstcore::tag_attach_data_object,
                             0x6704000Bu, 0x6742000Bu, 0x67430014u, 0x67F40014u}) {
    if (tag == own) return true;
  }
  return false;
}

std::string KeyOf(pstcore::name_id_map& map, prop_tag tag) {
  const pstcore::named_prop key = pstcore::SourceNamedProp(map, pstcore::get_tag_id(tag));
  std::ostringstream text;
  for (const uint8_t b : key.guid.bytes) text << std::hex << int{b} << ".";
  if (key.is_string) {
    text << ZentrelStringUtilities::WStringToUTF8(key.name);
  } else {
    text << "#" << key.lid;
  }
  return text.str();
}

// The values of an object, 8-bit text made UTF-16 as a Unicode file holds it.
Properties ValuesOf(pstcore::const_property_object& object, pstcore::name_id_map& map) {
  Properties values;
  for (const prop_tag tag : object.get_prop_list()) {
    if (SetByTheCopy(tag)) continue;
    Value v{pstcore::get_tag_type(tag), object.get_value_variable(tag)};
    if (v.type == pstcore::prop_type_string) {
      v = {pstcore::prop_type_wstring, pstcore::string8_to_utf16le(v.bytes, object.get_string_converter())};
    } else if (v.type == pstcore::prop_type_mv_string) {
      std::vector<Bytes> items = pstcore::ReadMultiValuedProperty(object, tag);
      for (Bytes& item : items) item = pstcore::string8_to_utf16le(item, object.get_string_converter());
      v = {pstcore::prop_type_mv_wstring, pstcore::MultiValuedLayout(items)};
    }
    values[KeyOf(map, tag)] = v;
  }
  return values;
}

// Everything of a message: its values, its recipient rows, its attachments' values and, for an
// attached message, what it holds.
struct Content {
  Properties values;
  std::vector<Properties> recipients;
  std::vector<Properties> attachments;
  std::vector<Content> attached;
  bool operator==(const Content&) const = default;
};

Content ContentOf(pstcore::message& m, pstcore::name_id_map& map) {
  Content c;
  c.values = ValuesOf(m.get_property_bag(), map);
  try {
    const auto rows = m.get_recipient_table().get_impl();
    for (uint64_t row = 0; row < rows->size(); ++row) {
      pstcore::const_table_row recipient(row, rows);
      c.recipients.push_back(ValuesOf(recipient, map));
    }
  } catch (const pstcore::key_not_found<unsigned int>&) {
  }
  try {
    if (m.get_attachment_table()->size() == 0) return c;
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return c;
  }
  for (auto it = m.attachment_begin(); !(it == m.attachment_end()); ++it) {
    pstcore::attachment a = *it;
    c.attachments.push_back(ValuesOf(a.get_property_bag(), map));
    if (a.get_property_bag().get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
      c.attached.push_back(ContentOf(*a.open_as_message(), map));
    }
  }
  return c;
}

// Folder path -> the contents of its messages, in the folder's order.
std::map<std::wstring, std::vector<Content>> ReadFile(const std::string& path) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true));
  std::map<std::wstring, std::vector<Content>> contents;
  for (const boost::shared_ptr<pstcore::folder> folder :
       pstcore::get_subfolders(pstcore::open_folder(file, pstcore::ipm_subtree_id(file)))) {
    const std::wstring name =
        pstcore::const_property_object::read_prop_wstring(folder->get_property_bag(), kDisplayName);
    for (auto it = pstcore::message_begin(*folder), end = pstcore::message_end(*folder); !(it == end); ++it) {
      contents[name].push_back(ContentOf(**it, file.get_name_map()));
    }
  }
  return contents;
}

// What differs between two sets of values, one line each.
void Differences(const Properties& source, const Properties& copy, const std::string& where,
                 std::vector<std::string>& out) {
  for (const auto& [key, value] : source) {
    const auto found = copy.find(key);
    if (found == copy.end()) {
      out.push_back(where + ": " + key + " is missing");
    } else if (!(found->second == value)) {
      out.push_back(where + ": " + key + " differs");
    }
  }
  for (const auto& [key, value] : copy) {
    if (source.count(key) == 0) out.push_back(where + ": " + key + " was added");
  }
}

void Differences(const Content& source, const Content& copy, const std::string& where, std::vector<std::string>& out) {
  Differences(source.values, copy.values, where, out);
  if (source.recipients.size() != copy.recipients.size() || source.attachments.size() != copy.attachments.size() ||
      source.attached.size() != copy.attached.size()) {
    out.push_back(where + ": another number of recipients or attachments");
    return;
  }
  for (size_t i = 0; i < source.recipients.size(); ++i) {
    Differences(source.recipients[i], copy.recipients[i], where + " recipient " + std::to_string(i), out);
  }
  for (size_t i = 0; i < source.attachments.size(); ++i) {
    Differences(source.attachments[i], copy.attachments[i], where + " attachment " + std::to_string(i), out);
  }
  for (size_t i = 0; i < source.attached.size(); ++i) {
    Differences(source.attached[i], copy.attached[i], where + " attached message " + std::to_string(i), out);
  }
}

// ---- Through pffexport ----

// The file's named property ids, as labels of their keys.
std::map<uint32_t, std::string> NamedLabels(const std::string& path) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true));
  std::map<uint32_t, std::string> labels;
  pstcore::name_id_map& map = file.get_name_map();
  for (uint32_t i = 0; i < map.get_entry_count(); ++i) {
    labels[0x8000 + i] = "named " + KeyOf(map, pstcore::make_prop_tag(static_cast<pstcore::prop_id>(0x8000 + i), 0));
  }
  return labels;
}

// The values pffexport dumps of an item (ItemValues.txt and its kin): one text per value, its
// entry type given as the key of a named property, sorted (the order of a table's columns is the
// file's own), without the sizes that the copy sets itself.
std::string NormalisedValues(const std::string& text, const std::map<uint32_t, std::string>& named) {
  std::vector<std::string> blocks;
  std::istringstream lines(text);
  std::string header;
  std::string block;
  const auto close = [&] {
    const bool own = block.find("Entry type:\t\t\t0x00000e08") != std::string::npos ||
                     block.find("Entry type:\t\t\t0x00000e20") != std::string::npos;
    if (!block.empty() && !own) blocks.push_back(block);
    block.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Set:", 0) == 0) {
      close();
      continue;
    }
    if (line.rfind("Entry:", 0) == 0) continue;
    if (line.rfind("Number of", 0) == 0) {
      header += line.rfind("Number of entries", 0) == 0 ? "" : line + "\n";
      continue;
    }
    if (line.rfind("Entry type:", 0) == 0) {
      const uint32_t type = static_cast<uint32_t>(std::stoul(line.substr(line.find("0x")), nullptr, 16));
      if (const auto label = named.find(type); label != named.end()) line = "Entry type: " + label->second;
    }
    block += line + "\n";
  }
  close();
  std::sort(blocks.begin(), blocks.end());
  for (const std::string& b : blocks) header += "--\n" + b;
  return header;
}

// Every file pffexport writes of the items of `path`, by its path below the export, normalised.
std::map<std::string, std::string> PffExport(const std::string& path, const std::string& target) {
  std::string log;
  EXPECT_EQ(0, external_tool::Run("pffexport", {"-q", "-d", "-m", "items", "-f", "all", "-t", target, path}, log))
      << log;
  const std::map<uint32_t, std::string> named = NamedLabels(path);
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(target + ".export")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = TempFolder::ReadFile(entry.path());
    std::string kept;
    if (entry.path().filename().string().find("ItemValues") != std::string::npos) {
      kept = NormalisedValues(text, named);
    } else {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Size:", 0) != 0) kept += line + "\n";
      }
    }
    files[fs::relative(entry.path(), target + ".export").string()] = kept;
  }
  return files;
}

// ---- The test ----

class PSTCopyFidelityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = temp_.File("source.pst");
    WriteSource(source_);
    const auto store = OpenSource(source_);
    ASSERT_TRUE(store);
    PSTExportRequest request;
    request.chosenFolder = temp_.File("chosen");
    fs::create_directories(request.chosenFolder);
    CollectFolders(store->GetRootFolder(), request.folders);
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    ASSERT_EQ(result.outcome.code, kOperationSucceeded) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    ASSERT_EQ(result.outcome.processedCount, 4);
    ASSERT_EQ(result.pstFiles.size(), 1u);
    copy_ = result.pstFiles.front().path;
  }

  TempFolder temp_;
  std::string source_;
  std::string copy_;
};

// Everything is as the source holds it, but that the message without a time of modification, which
// every message must have, is given its creation time.
TEST_F(PSTCopyFidelityTest, TheCopyHoldsEveryPropertyOfEveryItem) {
  EXPECT_TRUE(pst_testing::FollowsPstFormat(copy_));
  const auto source = ReadFile(source_);
  auto copy = ReadFile(copy_);
  ASSERT_EQ(source.size(), 3u);
  std::string modified;
  std::string created;
  {
    pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(source_), true));
    modified = KeyOf(file.get_name_map(), pstcore::tag_last_modification_time);
    created = KeyOf(file.get_name_map(), pstcore::tag_creation_time);
  }
  int given = 0;
  std::vector<std::string> differences;
  for (const auto& [folder, messages] : source) {
    const std::string where = ZentrelStringUtilities::WStringToUTF8(folder);
    ASSERT_EQ(copy.count(folder), 1u) << where;
    ASSERT_EQ(copy.at(folder).size(), messages.size()) << where;
    for (size_t i = 0; i < messages.size(); ++i) {
      Properties& copied = copy.at(folder)[i].values;
      if (messages[i].values.count(modified) == 0 && copied.count(modified) != 0) {
        ++given;
        EXPECT_EQ(messages[i].values.at(created), copied.at(modified)) << where << " message " << i;
        copied.erase(modified);
      }
      Differences(messages[i], copy.at(folder)[i], where + " message " + std::to_string(i), differences);
    }
  }
  EXPECT_EQ(1, given);
  EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
}

TEST_F(PSTCopyFidelityTest, PffexportFindsInTheCopyWhatItFindsInTheSource) {
  if (!external_tool::OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  auto source = PffExport(source_, temp_.File("pff-source"));
  auto copy = PffExport(copy_, temp_.File("pff-copy"));
  EXPECT_GE(source.size(), 15u);
  // The categories of 8-bit text are UTF-16 in the copy; the rest is the same.
  const std::string mail = "Top of Personal Folders/Mail/Message00001/ItemValues.txt";
  ASSERT_EQ(source.count(mail), 1u);
  const auto keywords = [](std::string& text, const char* type) {
    const size_t at = text.find("Entry type: named 29.3.2.0.0.0.0.0.c0.0.0.0.0.0.0.46.Keywords\nValue type:\t\t\t");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return std::string();
    const size_t end = text.find("--\n", at);
    const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_THAT(block, HasSubstr(type));
    text.erase(at, block.size());
    return block;
  };
  keywords(source[mail], "0x0000101e");
  EXPECT_THAT(keywords(copy[mail], "0x0000101f"), HasSubstr("64 00 43 00 61 00 66 00  e9 00 "));
  // The message had no time of modification, which the copy gives it.
  std::vector<std::string> added;
  for (size_t at = copy[mail].find("--\n"); at != std::string::npos;) {
    const size_t next = copy[mail].find("--\n", at + 3);
    const std::string block = copy[mail].substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (source[mail].find(block) == std::string::npos) added.push_back(block);
    at = next;
  }
  ASSERT_EQ(1u, added.size()) << testing::PrintToString(added);
  EXPECT_THAT(added[0], HasSubstr("0x00003008"));
  copy[mail].erase(copy[mail].find(added[0]), added[0].size());
  // And it is its time of creation.
  const std::string headers = "Top of Personal Folders/Mail/Message00001/OutlookHeaders.txt";
  ASSERT_EQ(copy.count(headers), 1u);
  std::string& shown = copy[headers];
  const std::string creation = "Creation time:\t\t\t\t";
  const size_t at = shown.find(creation);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string modification =
      "Modification time:\t\t\t" + shown.substr(at + creation.size(), shown.find('\n', at) + 1 - at - creation.size());
  ASSERT_NE(shown.find(modification), std::string::npos) << shown;
  shown.erase(shown.find(modification), modification.size());
  EXPECT_EQ(source, copy);
}

// The items of a file written through their conversions, by folder and position; UIDs a file
// makes of its own record key are masked.
std::map<std::string, std::string> Converted(const std::string& path) {
  const auto store = OpenSource(path);
  std::map<std::string, std::string> texts;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store->GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    int n = 0;
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto asset = iterator->GetCurrent()->GetAsset();
      const std::string where = ZentrelStringUtilities::WStringToUTF8(folder->GetName()) + " " + std::to_string(++n);
      std::ostringstream out;
      if (const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset)) {
        EXPECT_EQ(mail->WriteMIME(boost::make_shared<ZTOStreamAdapter>(out), nullptr, nullptr), kOperationSucceeded);
      } else if (const auto event = boost::dynamic_pointer_cast<ICalendarEventAsset>(asset)) {
        EXPECT_EQ(event->WriteICS(out, nullptr, 0, nullptr, nullptr), kOperationSucceeded);
      }
      texts[where] = out.str();
    }
  }
  store->Close({}, {});
  return texts;
}

std::string WithoutLinesStarting(const std::string& text, std::initializer_list<const char*> starts) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool drop = false;
    for (const char* start : starts) drop = drop || line.rfind(start, 0) == 0;
    if (!drop) kept += line + "\n";
  }
  return kept;
}

TEST_F(PSTCopyFidelityTest, TheCopyConvertsAsTheSourceDoesOnAnyMachine) {
  converters_testing::ScopedMachineZone machine("Asia/Tokyo");
  const auto source = Converted(source_);
  const auto copy = Converted(copy_);
  ASSERT_EQ(source.size(), 4u);
  ASSERT_EQ(copy.size(), 4u);
  for (const auto& [where, text] : source) {
    // The MIME boundaries and the made Message-ID carry the item's node, which the copy chooses.
    const auto masked = [](const std::string& t) {
      std::string m = WithoutLinesStarting(t, {"Message-ID:", "UID:", "X-ENTOURAGE_UUID:", "X-WR-ALARMUID:", "--",
                                               " boundary", "Content-Type: multipart"});
      return m;
    };
    EXPECT_EQ(masked(text), masked(copy.at(where))) << where;
  }

  // The mail: its Unicode body without its terminator, its Exchange sender as a valid address.
  const std::string& mail = copy.at("Mail 1");
  EXPECT_THAT(mail, HasSubstr("From: \"Some Name\":;\r\n"));
  EXPECT_THAT(mail, testing::Not(HasSubstr("=00")));
  EXPECT_THAT(mail, HasSubstr("Subject: RE: Kinds\r\n"));
  // The meeting: the invitation's UID, its own zone, the moved occurrences in its place.
  const std::string& meeting = copy.at("Calendar 1");
  EXPECT_THAT(meeting, HasSubstr(std::string("\r\nUID:") + converters_testing::kInvitationUID + "\r\n"));
  EXPECT_THAT(meeting, HasSubstr("DTSTART;TZID=\"America/Los_Angeles\":20240229T090000\r\n"));
  EXPECT_THAT(meeting, HasSubstr("RECURRENCE-ID;TZID=\"America/Los_Angeles\":20240321T090000\r\n"));
  const auto calendar = converters_testing::ParseCalendar(meeting);
  EXPECT_EQ(converters_testing::ExpandOccurrences(calendar.get()).size(), 5u);
  EXPECT_THAT(copy.at("Calendar 2"), HasSubstr("DTSTART;VALUE=DATE:20240503\r\n"));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
