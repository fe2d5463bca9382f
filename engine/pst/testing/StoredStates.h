// Test support: the states of the messages of an exported PST file (read, flagged, last verb,
// categories) as our reader finds them, each folder's unread count against its messages, and the
// same states as the independent readers show them: readpst (always "-j 0") and pffexport, run
// as black boxes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MessageStates.h"
#include "engine/pst/PSTExport.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/pst.h"

namespace stored_states {

// Exports every folder below the store's root into an export folder made in `chosenFolder`, as
// the window does.
inline ZentrelMIMEEngineCommon::PSTExportResult ExportStore(
    const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore>& store, const std::filesystem::path& chosenFolder) {
  ZentrelMIMEEngineCommon::PSTExportRequest request;
  request.chosenFolder = chosenFolder.string();
  std::filesystem::create_directories(chosenFolder);
  std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>> pending =
      store->GetRootFolder()->GetSubFolders();
  while (!pending.empty()) {
    boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder> next = pending.back();
    pending.pop_back();
    request.folders.push_back(next);
    for (const auto& child : next->GetSubFolders()) pending.push_back(child);
  }
  if (request.folders.empty()) request.folders.push_back(store->GetRootFolder());
  return ZentrelMIMEEngineCommon::RunPSTExport(request, nullptr, nullptr);
}

// One message's states as the file holds them.
struct States {
  bool read = false;
  bool flagged = false;
  std::optional<int32_t> lastVerb;
  std::vector<std::wstring> categories;

  bool operator==(const States&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const States& s) {
  out << "{read " << s.read << ", flagged " << s.flagged << ", verb " << s.lastVerb.value_or(0) << ", [";
  for (const std::wstring& c : s.categories) out << ZentrelStringUtilities::WStringToUTF8(c) << ";";
  return out << "]}";
}

inline States Read(bool read, bool flagged = false, std::optional<int32_t> verb = std::nullopt,
                   std::vector<std::wstring> categories = {}) {
  return {read, flagged, verb, std::move(categories)};
}

// The states of every message of the file by subject. Checks on the way that each folder's unread
// count is the number of its messages without MSGFLAG_READ, that a flagged message carries the
// follow-up icon and the to-do marks, and that a last verb has its icon.
inline std::map<std::wstring, States> ReadStates(const std::string& pstPath) {
  using namespace ZentrelMIMEEngineCommon;
  std::map<std::wstring, States> found;
  auto db = pstcore::open_database(std::wstring(pstPath.begin(), pstPath.end()), true);
  pstcore::pst store(db);
  pstcore::name_id_map& map = store.get_name_map();
  pstcore::prop_id keywords = 0;
  try {
    keywords = pstcore::GetOrCreateNamedPropByName(map, pstcore::ps_public_strings, kKeywordsName, false);
  } catch (const std::exception&) {
    // No message has categories.
  }
  std::vector<boost::shared_ptr<pstcore::folder>> pending{pstcore::open_root_folder(store)};
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    for (const auto& child : pstcore::get_subfolders(folder)) pending.push_back(child);
    pstcore::table& contents = pstcore::ContentsTableLazy(*folder);
    uint32_t unread = 0;
    for (uint64_t row = 0; row < contents->size(); ++row) {
      const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), folder);
      pstcore::property_bag& bag = m->get_property_bag();
      States states;
      states.read = (bag.get_value_4(kTagMessageFlags) & kMessageFlagRead) != 0;
      unread += states.read ? 0 : 1;
      states.flagged = bag.prop_exists(kTagFlagStatus) && bag.get_value_4(kTagFlagStatus) == kFlagStatusFlagged;
      if (states.flagged) {
        EXPECT_EQ(bag.get_value_4(kTagFollowupIcon), static_cast<uint32_t>(kFollowupIconRed));
        EXPECT_EQ(bag.get_value_4(kTagToDoItemFlags), static_cast<uint32_t>(kToDoTimeFlagged));
      }
      if (bag.prop_exists(kTagLastVerbExecuted)) {
        states.lastVerb = static_cast<int32_t>(bag.get_value_4(kTagLastVerbExecuted));
        EXPECT_EQ(bag.get_value_4(kTagIconIndex),
                  static_cast<uint32_t>(*states.lastVerb == kVerbForward ? kIconForwarded : kIconReplied));
      }
      const pstcore::prop_tag tag = pstcore::make_prop_tag(keywords, pstcore::prop_type_mv_wstring);
      if (keywords != 0 && bag.prop_exists(tag)) {
        states.categories = pstcore::ReadMultiValuedStringProperty(bag, tag);
      }
      found[pstcore::const_property_object::read_prop_wstring(bag, kTagSubject)] = states;
    }
    pstcore::property_bag& folderBag = folder->get_property_bag();
    if (folderBag.prop_exists(pstcore::tag_content_unread_count)) {
      EXPECT_EQ(folderBag.get_value_4(pstcore::tag_content_unread_count), unread) << "a folder's unread count";
    }
  }
  return found;
}

// Whether readpst -j 0 takes each message for read, by subject: it writes "Status: RO" of a read
// message at the end of its header block, before its own MIME-Version line (the fixtures do not end
// their headers with a Status line of their own).
inline std::map<std::wstring, bool> ReadpstReadStates(const std::string& pstPath, const std::filesystem::path& out) {
  std::map<std::wstring, bool> read;
  std::filesystem::create_directories(out);
  std::string output;
  EXPECT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-o", out.string(), pstPath}, output), 0) << output;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = "\n" + TempFolder::ReadFile(entry.path().string());
    for (size_t at = text.find("\nFrom \""); at != std::string::npos;) {
      const size_t next = text.find("\nFrom \"", at + 1);
      const std::string message = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      const size_t body = message.find("\n\n");
      const std::string headers = message.substr(0, body);
      const size_t subject = headers.find("\nSubject: ");
      if (subject != std::string::npos) {
        const size_t end = headers.find('\n', subject + 1);
        read[ZentrelStringUtilities::UTF8ToWString(headers.substr(subject + 10, end - subject - 10))] =
            headers.find("\nStatus: RO\nMIME-Version: 1.0\n") != std::string::npos;
      }
      at = next;
    }
  }
  return read;
}

// The values pffexport -d writes of one item (ItemValues.txt): by entry type, and by name for a
// named property of a string name; each value's bytes.
struct ItemValues {
  std::map<uint32_t, std::vector<uint8_t>> byType;
  std::map<std::string, std::vector<uint8_t>> byName;

  std::optional<uint32_t> Long(uint32_t type) const {
    const auto found = byType.find(type);
    if (found == byType.end() || found->second.size() < 4) return std::nullopt;
    const std::vector<uint8_t>& b = found->second;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
};

inline ItemValues ParseItemValues(const std::string& text) {
  ItemValues values;
  std::vector<uint8_t>* current = nullptr;
  uint32_t type = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Entry type:", 0) == 0) {
      type = static_cast<uint32_t>(std::stoul(line.substr(line.find("0x")), nullptr, 16));
      current = &values.byType[type];
    } else if (line.rfind("Maps to entry:", 0) == 0 && current != nullptr) {
      std::string name = line.substr(line.find_first_not_of(" \t", 14));
      values.byName[name] = *current;
      current = &values.byName[name];
    } else if (line.rfind("0x", 0) == 0 && line.size() > 12 && current != nullptr) {
      // "0x00000000: " and 16 bytes in hex, in two groups of eight, before their text.
      std::istringstream hex(line.substr(12, 49));
      for (std::string byte; hex >> byte;) current->push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    } else if (line.rfind("Set:", 0) == 0) {
      current = nullptr;
    }
  }
  return values;
}

// The strings of a PT_MV_UNICODE value: its count, the offsets, and the UTF-16LE texts.
inline std::vector<std::wstring> MultiValuedStrings(const std::vector<uint8_t>& b) {
  const auto word = [&b](size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  };
  std::vector<std::wstring> strings;
  if (b.size() < 4) return strings;
  const uint32_t count = word(0);
  for (uint32_t i = 0; i < count && 8 + 4 * i <= b.size(); ++i) {
    const size_t start = word(4 + 4 * i);
    const size_t end = i + 1 < count ? word(8 + 4 * i) : b.size();
    if (start > end || end > b.size()) break;
    strings.push_back(ZentrelStringUtilities::UTF16LEBytesToWString(b.data() + start, end - start));
  }
  return strings;
}

// The states as pffexport -d finds them, by subject; each folder's unread count is checked against
// the messages pffexport finds in it.
inline std::map<std::wstring, States> PffexportStates(const std::string& pstPath, const std::filesystem::path& target) {
  using namespace ZentrelMIMEEngineCommon;
  namespace fs = std::filesystem;
  std::map<std::wstring, States> found;
  std::string output;
  EXPECT_EQ(
      external_tool::Run("pffexport", {"-q", "-d", "-m", "items", "-f", "all", "-t", target.string(), pstPath}, output),
      0)
      << output;
  for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
    if (!entry.is_directory() || !fs::exists(entry.path() / "ItemValues.txt") ||
        entry.path().filename().string().rfind("Message", 0) == 0) {
      continue;
    }
    const ItemValues folder = ParseItemValues(TempFolder::ReadFile((entry.path() / "ItemValues.txt").string()));
    uint32_t unread = 0;
    for (const auto& item : fs::directory_iterator(entry.path())) {
      if (item.path().filename().string().rfind("Message", 0) != 0) continue;
      const ItemValues values = ParseItemValues(TempFolder::ReadFile((item.path() / "ItemValues.txt").string()));
      States states;
      states.read = (values.Long(pstcore::get_tag_id(kTagMessageFlags)).value_or(0) & kMessageFlagRead) != 0;
      unread += states.read ? 0 : 1;
      states.flagged = values.Long(pstcore::get_tag_id(kTagFlagStatus)) == static_cast<uint32_t>(kFlagStatusFlagged);
      if (const auto verb = values.Long(pstcore::get_tag_id(kTagLastVerbExecuted))) {
        states.lastVerb = static_cast<int32_t>(*verb);
      }
      if (const auto keywords = values.byName.find("Keywords"); keywords != values.byName.end()) {
        states.categories = MultiValuedStrings(keywords->second);
      }
      const std::vector<uint8_t>& subject = values.byType.at(pstcore::get_tag_id(kTagSubject));
      found[ZentrelStringUtilities::UTF16LEBytesToWString(subject.data(), subject.size())] = states;
    }
    if (const auto count = folder.Long(pstcore::get_tag_id(pstcore::tag_content_unread_count))) {
      EXPECT_EQ(*count, unread) << entry.path();
    }
  }
  return found;
}

// The states as readpst (read only: it shows no other) and pffexport find them, when installed.
inline void ExpectIndependentReaders(const std::string& pstPath, const std::map<std::wstring, States>& expected,
                                     const std::filesystem::path& scratch) {
  if (external_tool::OnPath("readpst")) {
    std::map<std::wstring, bool> read;
    for (const auto& [subject, states] : expected) read[subject] = states.read;
    EXPECT_EQ(ReadpstReadStates(pstPath, scratch / "readpst"), read);
  }
  if (external_tool::OnPath("pffexport")) EXPECT_EQ(PffexportStates(pstPath, scratch / "pff"), expected);
}

}  // namespace stored_states
