// Whole stores copied end to end through the export into new PST files, and each copy copied
// again: a personal store whose top folder has a name in another language and holds items of its
// own, with folders of every kind (empty ones with their classes, a hidden one, one with a
// comment), associated items of several kinds (views, rules, the category list, autocomplete,
// work hours, a form), a distribution list whose members are contacts of the file, and tasks,
// notes and journal entries; a mailbox as an OST keeps it ("Root - Mailbox/IPM_SUBTREE", its mail
// root named by an entry id of the server's form, its synchronisation state among the associated
// items); and a store protected by a password. The copy and the copy of the copy hold the same
// folders (paths, classes and values), items and associated items as the source, read by this
// project's reader, by readpst and by pffexport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/ReadpstOutput.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/messaging/distribution_list.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/subfolder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using namespace source_pst;
using testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

constexpr prop_tag kComment = 0x3004001F;                // PidTagComment
constexpr prop_tag kCreationTime = 0x30070040;           // PidTagCreationTime
constexpr prop_tag kAttributeHidden = 0x10F4000B;        // PidTagAttributeHidden
constexpr prop_tag kIpmAppointmentEntryId = 0x36D00102;  // the calendar, as the Inbox names it
constexpr prop_tag kIpmSubtreeEntryId = 0x35E00102;      // PidTagIpmSubtreeEntryId
constexpr prop_tag kPstPassword = 0x67FF0003;            // PidTagPstPassword
constexpr prop_tag kCnsetSeen = 0x67960102;              // MetaTagCnsetSeen, of a synchronisation state
constexpr prop_tag kCnsetSeenAssociated = 0x67DA0102;    // MetaTagCnsetSeenFAI
constexpr uint32_t kLidMembers = 0x8055;                 // PidLidDistributionListMembers
constexpr uint32_t kLidOneOffMembers = 0x8054;           // PidLidDistributionListOneOffMembers
constexpr uint32_t kLidChecksum = 0x804C;                // PidLidDistributionListChecksum

Bytes Utf16(const std::wstring& text) { return ZentrelStringUtilities::WStringToUTF16LEBytes(text); }

Bytes Le(uint64_t value, size_t width) {
  Bytes bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

prop_tag Named(pstcore::pst& file, uint32_t lid, uint16_t type) {
  return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(file.get_name_map(), kPSETIDAddress, lid, true),
                                type);
}

// The entry id of an object of a PST file: four flag bytes, the store's record key, the node id.
Bytes EntryId(const Bytes& recordKey, uint32_t node) {
  Bytes id(4, 0);
  id.insert(id.end(), recordKey.begin(), recordKey.end());
  const Bytes n = Le(node, 4);
  id.insert(id.end(), n.begin(), n.end());
  return id;
}

// A member of a distribution list that is a contact of a PST file, by its first e-mail address: a
// wrapped entry id of the contact's entry id.
Bytes ContactMember(const Bytes& recordKey, uint32_t node) {
  Bytes member = {0,    0,    0,    0,    0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF,
                  0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4, 0xC3};
  const Bytes id = EntryId(recordKey, node);
  member.insert(member.end(), id.begin(), id.end());
  return member;
}

uint32_t Checksum(const std::vector<Bytes>& members) {
  boost::crc_32_type crc;
  for (const Bytes& member : members) crc.process_bytes(member.data(), member.size());
  return crc.checksum();
}

void SetInline(pstcore::folder& folder, prop_tag tag, uint32_t value) {
  folder.get_property_bag().write_inline_prop(tag, value);
}

// ---- The sources ----

// A personal store of a Japanese mail client: the top folder ("Top of Personal Folders" in
// Japanese) holds a mail and a meeting request of its own.
void WritePersonal(const std::string& path) {
  SourcePSTWriter w(path);
  const boost::shared_ptr<pstcore::pst> file = w.File();
  const Bytes key = file->get_record_key();
  w.NameTop(L"\u500B\u4EBA\u7528\u30D5\u30A9\u30EB\u30C0\u30FC");
  w.Message(L"", L"IPM.Note", L"In the top");
  w.Message(L"", L"IPM.Schedule.Meeting.Request", L"A meeting request in the top");
  w.Associated(L"", L"IPM.Microsoft.FolderDesign.NamedView", L"Messages");

  w.Folder(L"Inbox", kFolderMail);
  w.Message(L"Inbox", L"IPM.Note", L"Hello");
  w.Message(L"Inbox", L"IPM.Note.SMIME", L"Signed");
  w.Associated(L"Inbox", L"IPM.Rule.Version2.Message", L"Move newsletters")
      ->write_prop(0x65EB001F, std::wstring(L"RuleOrganizer"));
  w.Associated(L"Inbox", L"IPM.Configuration.CategoryList")
      ->write_prop(0x7C080102, Utf16(L"<categories><category name=\"Red\"/></categories>"));
  w.Associated(L"Inbox", L"IPM.Configuration.Autocomplete")
      ->write_prop(0x7C090102, Utf16(L"<AutoCompleteCache><entry smtp=\"ann@example.com\"/></AutoCompleteCache>"));
  w.Associated(L"Inbox", L"IPM.Microsoft.FolderDesign.NamedView", L"Compact");
  const auto calendar = w.Folder(L"Calendar", kFolderCalendar);
  w.Message(L"Calendar", L"IPM.Appointment", L"Dentist");
  w.Associated(L"Calendar", L"IPM.Configuration.WorkHours")
      ->write_prop(0x7C080102, Utf16(L"<WorkHoursVersion1><TimeSlot Start=\"08:00\"/></WorkHoursVersion1>"));
  // The Inbox names the calendar by its entry id, as a mail client's store does.
  SourcePSTWriter::SetFolderValue(*w.PSTFolder(L"Inbox"), kIpmAppointmentEntryId, EntryId(key, calendar->get_id()));

  w.Folder(L"Contacts", kFolderContacts);
  const auto ann = w.Message(L"Contacts", L"IPM.Contact", L"Ann Able");
  ann->write_prop(kDisplayName, std::wstring(L"Ann Able"));
  const auto list = w.Message(L"Contacts", L"IPM.DistList", L"Team");
  const auto bo = w.Message(L"Contacts", L"IPM.Contact", L"Bo Baker");
  bo->write_prop(kDisplayName, std::wstring(L"Bo Baker"));
  w.Associated(L"Contacts", L"IPM.Microsoft.FolderDesign.FormsDescription", L"Contact form");

  // A member of the list is a contact of a folder copied after the list's.
  w.FolderOfClass(L"Suggested Contacts", L"IPF.Contact.RecipientCache");
  const auto di = w.Message(L"Suggested Contacts", L"IPM.Contact", L"Di Dunn");
  di->write_prop(kDisplayName, std::wstring(L"Di Dunn"));
  const std::vector<Bytes> members = {ContactMember(key, ann->get_id()), ContactMember(key, bo->get_id()),
                                      MakeOneOffEntryId(L"Cy", L"SMTP", L"cy@example.com"),
                                      ContactMember(key, di->get_id())};
  pstcore::WriteMultiValuedProperty(list->get_property_bag(), Named(*file, kLidMembers, 0x1102), members);
  pstcore::WriteMultiValuedProperty(
      list->get_property_bag(), Named(*file, kLidOneOffMembers, 0x1102),
      {MakeOneOffEntryId(L"Ann Able", L"SMTP", L"ann@example.com"),
       MakeOneOffEntryId(L"Bo Baker", L"SMTP", L"bo@example.com"), MakeOneOffEntryId(L"Cy", L"SMTP", L"cy@example.com"),
       MakeOneOffEntryId(L"Di Dunn", L"SMTP", L"di@example.com")});
  list->write_prop(Named(*file, kLidChecksum, 0x0003), static_cast<int32_t>(Checksum(members)));
  const auto archive = w.Folder(L"Archive", kFolderMail);
  SourcePSTWriter::SetFolderValue(*archive, kComment, Utf16(L"Mail of earlier years"));
  archive->get_property_bag().write_prop(kCreationTime, Le(pstcore::time_t_to_filetime(1500000000) + 1234567, 8));
  w.FolderOfClass(L"2019", L"", L"Archive");
  const auto settings = w.FolderOfClass(L"Conversation Action Settings", L"IPF.Configuration");
  SetInline(*settings, kAttributeHidden, 1);
  w.Associated(L"Conversation Action Settings", L"IPM.ConversationAction", L"Always move");

  w.Folder(L"Tasks", kFolderTasks);
  w.Message(L"Tasks", L"IPM.Task", L"Pay the rent");
  w.Folder(L"Journal", kFolderJournal);
  w.Message(L"Journal", L"IPM.Activity", L"Called Ann");
  w.Folder(L"Notes", kFolderNotes);
  w.Message(L"Notes", L"IPM.StickyNote", L"Milk");
  file->get_name_map().save();
  w.Finish();
}

// The mail root of a mailbox as an OST keeps it: "IPM_SUBTREE" in "Root - Mailbox", named by the
// store with an entry id of the server's form ([MS-OXCDATA]: flags, provider, folder type,
// database, global counter), which holds no node id. Its Inbox keeps the state of its
// synchronisation with the server among its associated items.
void WriteMailbox(const std::string& path) {
  SourcePSTWriter w(path);
  w.NameTop(L"Root - Mailbox");
  w.FolderOfClass(L"IPM_SUBTREE", L"");
  w.Folder(L"Inbox", kFolderMail, L"IPM_SUBTREE");
  w.Message(L"Inbox", L"IPM.Note", L"Welcome");
  w.Message(L"Inbox", L"IPM.Note", L"Agenda");
  w.Associated(L"Inbox", L"IPM.Microsoft.FolderDesign.NamedView", L"Unread");
  const auto state = w.Associated(L"Inbox", L"IPM.Microsoft.ICS.SyncState");
  state->get_property_bag().write_prop(kCnsetSeen, {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
  state->get_property_bag().write_prop(kCnsetSeenAssociated, {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
  w.Folder(L"Sync Issues", kFolderMail, L"IPM_SUBTREE");
  w.Folder(L"Calendar", kFolderCalendar, L"IPM_SUBTREE");
  w.Message(L"Calendar", L"IPM.Appointment", L"Stand-up");
  w.FolderOfClass(L"Common Views", L"");
  w.Associated(L"Common Views", L"IPM.Microsoft.WunderBar.Link", L"Inbox");
  Bytes serverId(4, 0);
  for (int i = 0; i < 16; ++i) serverId.push_back(static_cast<uint8_t>(0x30 + i));  // the provider
  serverId.insert(serverId.end(), {0x01, 0x00});                                    // a private folder
  for (int i = 0; i < 16; ++i) serverId.push_back(static_cast<uint8_t>(0x70 + i));  // its database
  serverId.insert(serverId.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00});
  w.File()->get_property_bag().write_prop(kIpmSubtreeEntryId, serverId);
  w.Finish();
}

void WriteProtected(const std::string& path) {
  SourcePSTWriter w(path);
  w.Folder(L"Inbox", kFolderMail);
  w.Message(L"Inbox", L"IPM.Note", L"Private");
  w.File()->get_property_bag().write_inline_prop(kPstPassword, 0x1DAB2C3Du);
  w.Finish();
}

// ---- This project's reader ----

// A value of a message or a folder that a copy gives anew, with why: the comparison leaves it out.
struct GivenAnew {
  pstcore::prop_id id;
  const char* why;
};
constexpr GivenAnew kGivenAnew[] = {
    {0x0E08, "PidTagMessageSize: the size of the copy's own nodes"},
    {0x6704, "a flag the PST provider keeps about its own file"},
    {0x6742, "a flag the PST provider keeps about its own file"},
    {0x6743, "a value the PST provider keeps about its own file"},
    {0x67F4, "a value the PST provider keeps about its own file"},
};
// Besides: the copy's top keeps its own name (the paths below it are the source's); a value of a
// folder that holds an entry id of an object of its own file (the Inbox's entry id of the
// calendar) is not copied, for it would name an object of the source file, and is not compared;
// the members of a distribution list are compared by what they name in their own file, for a copy
// points them at the copies of their contacts, and its checksum by whether it is that of the
// members; the record key of the message store (each file its own) is no value of a folder.

bool IsGivenAnew(prop_tag tag) {
  for (const GivenAnew& given : kGivenAnew) {
    if (pstcore::get_tag_id(tag) == given.id) return true;
  }
  return false;
}

std::string Hex(const Bytes& bytes) {
  std::ostringstream text;
  for (const uint8_t b : bytes) text << std::hex << std::setw(2) << std::setfill('0') << int{b};
  return text.str();
}

std::string Utf8(const std::wstring& text) { return ZentrelStringUtilities::WStringToUTF8(text); }

class Reader {
 public:
  explicit Reader(const std::string& path)
      : file_(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true)),
        key_(file_.get_record_key()) {}

  pstcore::pst& File() { return file_; }
  const Bytes& Key() const { return key_; }

  // A property's key: its tag's id, or a named property's set and name.
  std::string KeyOf(prop_tag tag) {
    if (pstcore::get_tag_id(tag) < 0x8000) return Hex(Le(tag, 4));
    const pstcore::named_prop key = pstcore::SourceNamedProp(file_.get_name_map(), pstcore::get_tag_id(tag));
    return Hex(Bytes(key.guid.bytes.begin(), key.guid.bytes.end())) + "/" +
           (key.is_string ? Utf8(key.name) : std::to_string(key.lid)) + "/" +
           std::to_string(pstcore::get_tag_type(tag));
  }

  bool IsNamed(prop_tag tag, uint32_t lid) {
    if (pstcore::get_tag_id(tag) < 0x8000) return false;
    const pstcore::named_prop key = pstcore::SourceNamedProp(file_.get_name_map(), pstcore::get_tag_id(tag));
    return !key.is_string && key.guid == kPSETIDAddress && key.lid == lid;
  }

  // Every value of the object as "key=value" lines, sorted, but the values given anew; members of a
  // list by the names of the contacts of this file they name.
  std::string Values(pstcore::property_bag& bag) {
    std::set<std::string> lines;
    std::vector<Bytes> members;
    for (const prop_tag tag : bag.get_prop_list()) {
      if (IsGivenAnew(tag)) continue;
      std::string value = Hex(bag.get_value_variable(tag));
      if (IsNamed(tag, kLidMembers)) {
        members = pstcore::ReadMultiValuedProperty(bag, tag);
        value.clear();
        for (const Bytes& member : members) value += NameOfMember(member) + ";";
      } else if (IsNamed(tag, kLidChecksum)) {
        continue;  // below, once the members are read
      }
      lines.insert(KeyOf(tag) + "=" + value);
    }
    for (const prop_tag tag : bag.get_prop_list()) {
      if (IsNamed(tag, kLidChecksum)) {
        lines.insert(std::string("checksum of the members: ") +
                     (bag.get_value_4(tag) == Checksum(members) ? "yes" : "no"));
      }
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

 private:
  // "contact Ann Able" for a member naming a contact of this file, else the member's bytes.
  std::string NameOfMember(const Bytes& member) {
    const pstcore::node_id node = pstcore::list_member_node(member, key_);
    if (node == 0) return Hex(member);
    const auto contact = pstcore::MakeMessageObject(file_.get_db()->lookup_node(node), {});
    return "contact " +
           Utf8(pstcore::const_property_object::read_prop_wstring(contact->get_property_bag(), kDisplayName));
  }

  pstcore::pst file_;
  Bytes key_;
};

// What a folder holds: its own values, and the values of its items and of its associated items.
struct FolderContent {
  std::string values;
  std::multiset<std::string> items;
  std::multiset<std::string> associated;
  bool operator==(const FolderContent&) const = default;
};
// By the folder's path below the mail root ("" the mail root itself).
using Inventory = std::map<std::wstring, FolderContent>;

// The folder values compared: all but those holding an entry id of an object of the file.
std::string FolderValues(Reader& reader, pstcore::folder& folder, bool top) {
  pstcore::property_bag& bag = folder.get_property_bag();
  std::string text;
  std::istringstream lines(reader.Values(bag));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(Hex(reader.Key())) != std::string::npos) continue;
    if (top && line.rfind(reader.KeyOf(kDisplayName) + "=", 0) == 0) continue;
    text += line + "\n";
  }
  return text;
}

// Everything below the mail root of the file at `path`: the folder the store's IPM subtree entry
// names, or the folder at `mailRoot` (names from the root folder down).
Inventory Read(const std::string& path, const std::vector<std::wstring>& mailRoot = {}) {
  Reader reader(path);
  boost::shared_ptr<pstcore::folder> top;
  if (mailRoot.empty()) {
    top = pstcore::open_folder(reader.File(), pstcore::ipm_subtree_id(reader.File()));
  } else {
    top = pstcore::open_root_folder(reader.File());
    for (const std::wstring& name : mailRoot) top = pstcore::open_subfolder(top, name);
  }
  Inventory inventory;
  std::vector<std::pair<std::wstring, boost::shared_ptr<pstcore::folder>>> pending{{L"", top}};
  while (!pending.empty()) {
    const auto [path, folder] = pending.back();
    pending.pop_back();
    FolderContent& content = inventory[path];
    content.values = FolderValues(reader, *folder, path.empty());
    for (auto it = pstcore::message_begin(*folder), end = pstcore::message_end(*folder); !(it == end); ++it) {
      content.items.insert(reader.Values((*it)->get_property_bag()));
    }
    for (auto it = pstcore::associated_message_begin(*folder), end = pstcore::associated_message_end(*folder);
         !(it == end); ++it) {
      content.associated.insert(reader.Values((*it)->get_property_bag()));
    }
    for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(folder)) {
      const std::wstring name =
          pstcore::const_property_object::read_prop_wstring(child->get_property_bag(), kDisplayName);
      pending.emplace_back(path + L"/" + name, child);
    }
  }
  return inventory;
}

std::vector<std::wstring> Paths(const Inventory& inventory) {
  std::vector<std::wstring> paths;
  for (const auto& [path, content] : inventory) paths.push_back(path);
  return paths;
}

// Where the two differ, folder by folder.
std::vector<std::string> Differences(const Inventory& source, const Inventory& copy) {
  std::vector<std::string> out;
  for (const auto& [path, content] : source) {
    const auto found = copy.find(path);
    if (found == copy.end()) {
      out.push_back(Utf8(path) + " is missing");
      continue;
    }
    if (found->second.values != content.values) {
      out.push_back(Utf8(path) + " values:\n" + content.values + "-- copy:\n" + found->second.values);
    }
    if (found->second.items != content.items) out.push_back(Utf8(path) + " items differ");
    if (found->second.associated != content.associated) out.push_back(Utf8(path) + " associated items differ");
  }
  for (const auto& [path, content] : copy) {
    if (source.count(path) == 0) out.push_back(Utf8(path) + " was added");
  }
  return out;
}

// ---- Through readpst and pffexport ----

using external_tool::OnPath;

// The bytes of a value as pffexport dumps them ("0x00000000: 49 00 50 00 ...  I.P.").
Bytes DumpedBytes(const std::string& block) {
  Bytes bytes;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0x", 0) != 0 || line.find(": ") == std::string::npos) continue;
    std::istringstream hex(line.substr(line.find(": ") + 2, 49));
    for (std::string byte; hex >> byte;) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return bytes;
}

// The values of an ItemValues.txt of pffexport, each a block, sorted (a table's columns are in the
// file's own order), without those the copy gives anew: the sizes of messages and attachments,
// the entry ids of objects of the file (`recordKey`), and the members of a list and their
// checksum (compared by what they name, through this project's reader); `top` leaves the display
// name out. A named property is given by the key pffexport maps it to, not by the file's id.
std::string DumpedValues(const std::string& text, const Bytes& recordKey, bool top) {
  std::vector<std::string> blocks;
  std::string kept;
  std::istringstream lines(text);
  std::string block;
  const auto close = [&] {
    const bool named = block.find("Maps to entry") != std::string::npos;
    std::string entry;
    std::istringstream blockLines(block);
    for (std::string line; std::getline(blockLines, line);) {
      if (named && line.rfind("Entry type:", 0) == 0) continue;
      entry += line + "\n";
    }
    const Bytes value = DumpedBytes(block);
    const bool given = block.find("0x00000e08") != std::string::npos || block.find("0x00000e20") != std::string::npos ||
                       block.find("0x00008055") != std::string::npos || block.find("0x0000804c") != std::string::npos ||
                       (top && block.find("Entry type:\t\t\t0x00003001") != std::string::npos) ||
                       std::search(value.begin(), value.end(), recordKey.begin(), recordKey.end()) != value.end();
    if (!block.empty() && !given) blocks.push_back(entry);
    block.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Set:", 0) == 0) {
      close();
      continue;
    }
    if (line.rfind("Entry:", 0) == 0 || line.rfind("Number of entries", 0) == 0) continue;
    if (line.rfind("Number of", 0) == 0) {
      kept += line + "\n";
      continue;
    }
    block += line + "\n";
  }
  close();
  std::sort(blocks.begin(), blocks.end());
  for (const std::string& b : blocks) kept += "--\n" + b;
  return kept;
}

// Every file pffexport finds below the folder `root` of the file at `path` (its associated items
// among them: the export's debug mode shows them), by its path below it; the number of each item
// made its rank among the items of its kind in its folder (a copy numbers them by its own order of
// folders, items and associated items), and with what the copy gives anew taken out: the sizes
// in the texts, the values DumpedValues leaves out.
std::map<std::string, std::string> PffExportBelow(const std::string& path, const std::string& target,
                                                  const std::string& root) {
  std::string log;
  EXPECT_EQ(0, external_tool::Run("pffexport", {"-q", "-d", "-m", "debug", "-f", "all", "-t", target, path}, log))
      << log;
  const Bytes key = Reader(path).Key();
  const fs::path top = fs::path(target + ".export") / root;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = TempFolder::ReadFile(entry.path());
    std::string kept;
    if (entry.path().filename() == "ItemValues.txt") {
      kept = DumpedValues(text, key, entry.path().parent_path() == top);
    } else {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Size:", 0) != 0) kept += line + "\n";
      }
    }
    // "Inbox/Item00002/ItemValues.txt" -> "Inbox/Item#2/ItemValues.txt", by rank in the folder.
    std::string relative;
    for (fs::path at = entry.path(); at != top; at = at.parent_path()) {
      std::string name = at.filename().string();
      const size_t digits = name.find_first_of("0123456789");
      if (at != entry.path() && digits != std::string::npos && name.size() - digits == 5) {
        const std::string kind = name.substr(0, digits);
        std::vector<std::string> siblings;
        for (const auto& sibling : fs::directory_iterator(at.parent_path())) {
          const std::string other = sibling.path().filename().string();
          if (other.rfind(kind, 0) == 0 && other.size() == name.size()) siblings.push_back(other);
        }
        std::sort(siblings.begin(), siblings.end());
        name = kind + "#" + std::to_string(std::find(siblings.begin(), siblings.end(), name) - siblings.begin() + 1);
      }
      relative = relative.empty() ? name : name + "/" + relative;
    }
    files[relative] = kept;
  }
  return files;
}

// Every file readpst writes of the file at `path` (mail folders as mbox files, recursively), below
// the folder it names after the store, with its random MIME boundaries masked.
std::map<std::string, std::string> ReadpstBelow(const std::string& path, const std::string& target) {
  fs::create_directories(target);
  std::string log;
  EXPECT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-r", "-o", target, path}, log)) << log;
  std::map<std::string, std::string> files;
  for (const auto& store : fs::directory_iterator(target)) {
    for (const auto& entry : fs::recursive_directory_iterator(store.path())) {
      if (!entry.is_regular_file()) continue;
      files[fs::relative(entry.path(), store.path()).string()] =
          readpst_output::WithBoundariesMasked(TempFolder::ReadFile(entry.path()));
    }
  }
  return files;
}

// ---- The copies ----

class PSTStoreCopyTest : public ::testing::Test {
 protected:
  // Copies the store at `source` into a new export folder below `name`; the copy's path.
  std::string Copy(const std::string& source, const std::string& name, PSTExportResult& result) {
    const auto store = OpenSource(source);
    EXPECT_TRUE(store) << source;
    if (!store) return {};
    PSTExportRequest request;
    request.chosenFolder = temp_.File(name);
    fs::create_directories(request.chosenFolder);
    CollectFolders(store->GetRootFolder(), request.folders);
    result = RunPSTExport(request, nullptr, nullptr);
    store->Close({}, {});
    EXPECT_EQ(result.outcome.code, kOperationSucceeded) << Utf8(result.briefReport);
    EXPECT_EQ(result.pstFiles.size(), 1u);
    return result.pstFiles.empty() ? std::string() : result.pstFiles.front().path;
  }

  TempFolder temp_;
};

TEST_F(PSTStoreCopyTest, APersonalStoreAndItsCopyOfACopyHoldTheSameFoldersItemsAndAssociatedItems) {
  const std::string source = temp_.File("personal.pst");
  WritePersonal(source);
  PSTExportResult first;
  const std::string copy = Copy(source, "first", first);
  PSTExportResult second;
  const std::string copyOfCopy = Copy(copy, "second", second);

  const Inventory original = Read(source);
  EXPECT_EQ(Paths(original), (std::vector<std::wstring>{L"", L"/Archive", L"/Archive/2019", L"/Calendar", L"/Contacts",
                                                        L"/Conversation Action Settings", L"/Deleted Items", L"/Inbox",
                                                        L"/Journal", L"/Notes", L"/Suggested Contacts", L"/Tasks"}));
  EXPECT_EQ(original.at(L"").items.size(), 2u);
  EXPECT_EQ(original.at(L"/Inbox").associated.size(), 4u);
  for (const auto& [name, copied] : {std::pair{"copy", copy}, std::pair{"copy of the copy", copyOfCopy}}) {
    const std::vector<std::string> differences = Differences(original, Read(copied));
    EXPECT_TRUE(differences.empty()) << name << ":\n" << testing::PrintToString(differences);
  }
  for (const PSTExportResult* result : {&first, &second}) {
    EXPECT_EQ(result->outcome.processedCount, 12);
    EXPECT_EQ(result->outcome.associatedCount, 8);
    EXPECT_EQ(result->outcome.failedCount, 0);
    EXPECT_THAT(result->briefReport, HasSubstr(L"Total number of associated items (views, rules, forms, settings) "
                                               L"copied: 8\r\n"));
    EXPECT_THAT(result->briefReport, testing::Not(HasSubstr(L"password")));
  }

  // The list's members are the copy's own contacts (the reader names them so only when they
  // point into the file that holds them), and each file has a record key of its own.
  const Inventory copied = Read(copy);
  const std::multiset<std::string>& contacts = copied.at(L"/Contacts").items;
  EXPECT_EQ(std::count_if(contacts.begin(), contacts.end(),
                          [](const std::string& item) {
                            return item.find("contact Ann Able;contact Bo Baker;") != std::string::npos &&
                                   item.find(";contact Di Dunn;") != std::string::npos &&
                                   item.find("checksum of the members: yes") != std::string::npos;
                          }),
            1);
  EXPECT_NE(Reader(source).Key(), Reader(copy).Key());
  EXPECT_NE(Reader(copy).Key(), Reader(copyOfCopy).Key());
  // The Inbox's entry id of the source's calendar is not carried over.
  Reader reader(copy);
  const auto inbox =
      pstcore::open_subfolder(pstcore::open_folder(reader.File(), pstcore::ipm_subtree_id(reader.File())), L"Inbox");
  EXPECT_FALSE(inbox->get_property_bag().prop_exists(kIpmAppointmentEntryId));

  // The other readers find the same in the copies as in the source.
  if (OnPath("pffexport")) {
    const auto fromSource = PffExportBelow(source, temp_.File("pff-source"),
                                           "Folder00003/\u500B\u4EBA\u7528\u30D5\u30A9\u30EB\u30C0\u30FC");
    EXPECT_GE(fromSource.size(), 40u);
    EXPECT_EQ(fromSource.count("Suggested Contacts/ItemValues.txt"), 1u);
    EXPECT_EQ(fromSource.count("Inbox/Item#4/ItemValues.txt"), 1u);
    EXPECT_EQ(fromSource, PffExportBelow(copy, temp_.File("pff-copy"), "Folder00003/Top of Personal Folders"));
    EXPECT_EQ(fromSource, PffExportBelow(copyOfCopy, temp_.File("pff-copy2"), "Folder00003/Top of Personal Folders"));
  }
  if (OnPath("readpst")) {
    const auto fromSource = ReadpstBelow(source, temp_.File("readpst-source"));
    EXPECT_EQ(fromSource.count("Inbox/mbox"), 1u);
    EXPECT_EQ(fromSource, ReadpstBelow(copy, temp_.File("readpst-copy")));
    EXPECT_EQ(fromSource, ReadpstBelow(copyOfCopy, temp_.File("readpst-copy2")));
  }
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

TEST_F(PSTStoreCopyTest, AnOSTsMailRootIsTheCopysTopAndItsSynchronisationStateStaysBehind) {
  const std::string source = temp_.File("mailbox.ost");
  WriteMailbox(source);
  PSTExportResult first;
  const std::string copy = Copy(source, "first", first);
  PSTExportResult second;
  const std::string copyOfCopy = Copy(copy, "second", second);

  Inventory original = Read(source, {L"Root - Mailbox", L"IPM_SUBTREE"});
  EXPECT_EQ(Paths(original), (std::vector<std::wstring>{L"", L"/Calendar", L"/Inbox", L"/Sync Issues"}));
  // The state of synchronisation with the server means nothing in a PST file: the copy leaves it,
  // and the log says so.
  ASSERT_EQ(original.at(L"/Inbox").associated.size(), 2u);
  for (auto it = original.at(L"/Inbox").associated.begin(); it != original.at(L"/Inbox").associated.end();) {
    it = it->find(Hex(Le(kCnsetSeen, 4))) != std::string::npos ? original.at(L"/Inbox").associated.erase(it) : ++it;
  }
  // The copy's top is the template's, with its own "Deleted Items".
  original[L"/Deleted Items"] = Read(copy).at(L"/Deleted Items");
  original.at(L"").values = Read(copy).at(L"").values;
  for (const auto& [name, copied] : {std::pair{"copy", copy}, std::pair{"copy of the copy", copyOfCopy}}) {
    const std::vector<std::string> differences = Differences(original, Read(copied));
    EXPECT_TRUE(differences.empty()) << name << ":\n" << testing::PrintToString(differences);
  }
  EXPECT_EQ(first.outcome.processedCount, 3);
  EXPECT_EQ(first.outcome.associatedCount, 1);
  EXPECT_THAT(first.briefReport, HasSubstr(L", folder /Inbox: 1 associated items of the OST file's "
                                           L"synchronisation state with its server, which a PST file has no use for."));
  EXPECT_EQ(second.outcome.associatedCount, 1);

  if (OnPath("pffexport")) {
    auto fromSource = PffExportBelow(source, temp_.File("pff-source"), "Folder00003/Root - Mailbox/IPM_SUBTREE");
    // The synchronisation state stays behind; the copy's top has its own "Deleted Items".
    ASSERT_THAT(fromSource["Inbox/Item#2/ItemValues.txt"], HasSubstr("0x00006796"));
    fromSource.erase("Inbox/Item#2/ItemValues.txt");
    for (const auto& [name, copied] : {std::pair{"copy", copy}, std::pair{"copy of the copy", copyOfCopy}}) {
      auto fromCopy =
          PffExportBelow(copied, temp_.File(std::string("pff-") + name), "Folder00003/Top of Personal Folders");
      ASSERT_EQ(fromCopy.erase("Deleted Items/ItemValues.txt"), 1u) << name;
      fromCopy["ItemValues.txt"] = fromSource["ItemValues.txt"];
      EXPECT_EQ(fromSource, fromCopy) << name;
    }
  }
  if (OnPath("readpst")) {
    // readpst does not find a mail root that an entry id of the server's form names: the copies
    // are compared with each other.
    const auto fromCopy = ReadpstBelow(copy, temp_.File("readpst-copy"));
    EXPECT_EQ(fromCopy.count("Inbox/mbox"), 1u);
    EXPECT_EQ(fromCopy, ReadpstBelow(copyOfCopy, temp_.File("readpst-copy2")));
  }
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

TEST_F(PSTStoreCopyTest, APasswordOfTheSourceIsNamedAndTheCopyHasNone) {
  const std::string source = temp_.File("protected.pst");
  WriteProtected(source);
  PSTExportResult result;
  const std::string copy = Copy(source, "out", result);
  EXPECT_THAT(result.briefReport, HasSubstr(L"The PST file " + ZentrelStringUtilities::UTF8ToWString(source) +
                                            L" is protected by a password. Its copy has no password: give it one "
                                            L"in Outlook if it needs one.\r\n"));
  EXPECT_THAT(TempFolder::ReadFile(result.logPath), HasSubstr("is protected by a password. Its copy has no password"));
  Reader reader(copy);
  EXPECT_FALSE(reader.File().get_property_bag().prop_exists(kPstPassword));
  EXPECT_EQ(Read(copy).at(L"/Inbox").items.size(), 1u);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
