// Test support: PST messages written with this project's own PST writer into a store made from
// the empty-PST template, committed, and opened again from the file for the converters to read.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/db_context.h"

namespace converters_testing {

using PSTMessage = boost::shared_ptr<pstcore::message>;

inline std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline bool Holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// One row of a recipient table; an empty text leaves its cell out, a type of 0 leaves the type out,
// and so do flags of 0 (PidTagRecipientFlags: Organizer() marks a meeting organizer's row).
struct RecipientRow {
  RecipientRow(std::wstring name, std::wstring address, int32_t type = 1, std::wstring addressType = L"SMTP",
               std::wstring smtp = {}, std::wstring further = {})
      : name(std::move(name)),
        address(std::move(address)),
        type(type),
        addressType(std::move(addressType)),
        smtp(std::move(smtp)),
        further(std::move(further)) {}
  std::wstring name;
  std::wstring address;
  int32_t type;
  std::wstring addressType;
  std::wstring smtp;
  std::wstring further;
  uint32_t flags = 0;
};

// The row of a meeting's organizer: sendable and the organizer (recipSendable | recipOrganizer).
inline RecipientRow Organizer(RecipientRow row) {
  row.flags = 0x00000003;
  return row;
}

inline void AddRecipients(pstcore::message& m, const std::vector<RecipientRow>& rows) {
  using ZentrelStringUtilities::WStringToUTF16LEBytes;
  using namespace ZentrelMIMEEngineCommon;
  pstcore::table& table = m.get_recipient_table();
  for (const uint32_t column : {kTagSmtpAddress, 0x403E001Fu}) {
    if (!table->has_column(column)) table->add_column(column);
  }
  for (const RecipientRow& r : rows) {
    const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
    const auto text = [&](uint32_t tag, const std::wstring& value) {
      if (!value.empty()) table->write_cell(row, tag, WStringToUTF16LEBytes(value));
    };
    text(kTagDisplayName, r.name);
    text(kTagEmailAddress, r.address);
    text(kTagAddressType, r.addressType);
    text(kTagSmtpAddress, r.smtp);
    text(0x403E001F, r.further);
    if (r.type != 0) table->set_cell_value(row, kTagRecipientType, static_cast<uint32_t>(r.type));
    if (r.flags != 0) {
      constexpr uint32_t kTagRecipientFlags = 0x5FFD0003;
      if (!table->has_column(kTagRecipientFlags)) table->add_column(kTagRecipientFlags);
      table->set_cell_value(row, kTagRecipientFlags, r.flags);
    }
  }
}

// Writes one attachment by value with the given properties; empty texts are left out.
struct AttachmentSpec {
  std::wstring longFileName;
  std::wstring fileName;
  std::wstring displayName;
  std::wstring mimeTag;
  std::wstring contentId;
  std::vector<uint8_t> data;
};

inline void AddAttachment(pstcore::message& m, const AttachmentSpec& spec) {
  pstcore::WritePSTAttachment(m, spec.fileName, L"", spec.contentId, spec.longFileName, spec.displayName, spec.mimeTag,
                              spec.data, L"", false);
}

class PSTMessageFixture {
 public:
  PSTMessageFixture() : path_(folder_.File("fixture.pst")) {
    ZentrelMIMEEngineCommon::PSTAssetStore::CreateFromTemplate(path_);
    store_ = std::make_unique<pstcore::pst>(pstcore::open_database(std::wstring(path_.begin(), path_.end()), false));
    const auto root = pstcore::open_root_folder(*store_);
    for (const auto top : pstcore::get_subfolders(root)) {
      for (const auto child : pstcore::get_subfolders(top)) {
        if (pstcore::const_property_object::read_prop_wstring(child->get_property_bag(), 0x3001001F) ==
            L"Deleted Items") {
          folder_handle_ = child;
        }
      }
    }
    if (!folder_handle_) throw std::runtime_error("the template has no Deleted Items");
  }

  pstcore::pst& Store() { return *store_; }
  const std::string& Path() const { return path_; }

  // A new message of the class, not yet committed.
  PSTMessage NewMessage(const std::wstring& messageClass = L"IPM.Note") {
    return pstcore::CreatePSTMessage(folder_handle_, messageClass, pstcore::message_commit::by_caller);
  }

  // Commits the message and opens it again from the file.
  PSTMessage Commit(const PSTMessage& m) {
    pstcore::WriteEmbeddedMessageObjects(*m);
    pstcore::ContentsTableLazy(*folder_handle_)->save();
    folder_handle_->get_property_bag().get_node()->save();
    store_->get_db()->commit(true);
    return pstcore::MakeMessageObject(store_->get_db()->lookup_node(m->get_id()), folder_handle_);
  }

  const boost::shared_ptr<pstcore::folder>& Folder() const { return folder_handle_; }

 private:
  TempFolder folder_;
  std::string path_;
  std::unique_ptr<pstcore::pst> store_;
  boost::shared_ptr<pstcore::folder> folder_handle_;
};

// The MIME text of a message: a converter of the given newline kind on a Unicode store.
inline std::string ConvertToMIME(const PSTMessage& m, bool unixNewlines = false, bool addEnvelope = false,
                                 int* result = nullptr, const std::wstring* subjectPrefix = nullptr) {
  ZentrelMIMEEngineCommon::PSTMessageToMIMEConverter converter(addEnvelope, unixNewlines, true, 1252);
  std::ostringstream out;
  const int code = converter.ConvertMessage(out, m, subjectPrefix, {}, {});
  if (result != nullptr) *result = code;
  return out.str();
}

}  // namespace converters_testing
