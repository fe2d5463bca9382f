// Test support: PST items written with this project's own PST writer into a small Unicode store,
// committed, and opened again from the file as the converters meet them: named properties through
// the store's name-to-id map, recipients as rows of the recipient table, attachments by value.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/pst.h"
#include "pst/messaging/subfolder.h"
#include "pst/messaging/testing/MessagingStore.h"

namespace converters_testing {

using pstcore::prop_tag;

class PSTItems {
 public:
  PSTItems() : file_(boost::make_shared<pstcore::pst>(store_.Db())) {}

  // A new message of the class in the Inbox, committed when the store is reopened.
  boost::shared_ptr<pstcore::message> NewMessage(const std::wstring& messageClass) {
    return pstcore::CreatePSTMessage(Inbox(), messageClass, pstcore::message_commit::by_caller);
  }

  // The tag of a named property with a numeric name, added to the map when missing.
  prop_tag Named(const pstcore::guid& set, uint32_t lid, uint16_t type) {
    return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(file_->get_name_map(), set, lid, true), type);
  }
  prop_tag NamedByName(const pstcore::guid& set, const std::wstring& name, uint16_t type) {
    return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropByName(file_->get_name_map(), set, name, true), type);
  }

  // Adds a recipient row with the given cells (PT_LONG values and UTF-16 texts), adding columns
  // the table lacks.
  static void AddRecipient(pstcore::message& m, const std::vector<std::pair<prop_tag, uint32_t>>& numbers,
                           const std::vector<std::pair<prop_tag, std::wstring>>& texts) {
    pstcore::table& table = m.get_recipient_table();
    const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
    for (const auto& [tag, value] : numbers) {
      if (!table->has_column(tag)) table->add_column(tag);
      table->set_cell_value(row, tag, value);
    }
    for (const auto& [tag, text] : texts) {
      if (!table->has_column(tag)) table->add_column(tag);
      table->write_cell(row, tag, ZentrelStringUtilities::WStringToUTF16LEBytes(text));
    }
  }

  // Commits every message made so far, opens the file again and returns message `nid` from it.
  boost::shared_ptr<pstcore::message> Reopened(const boost::shared_ptr<pstcore::message>& written) {
    const pstcore::node_id nid = written->get_id();
    pstcore::WriteEmbeddedMessageObjects(*written);
    pstcore::save_folder(*Inbox());
    store_.Db()->commit(true);
    inbox_.reset();
    store_.Reopen();
    file_ = boost::make_shared<pstcore::pst>(store_.Db());
    return pstcore::MakeMessageObject(store_.Db()->lookup_node(nid), Inbox());
  }

  const boost::shared_ptr<pstcore::pst>& File() const { return file_; }
  const std::string& Path() const { return store_.Path(); }
  const boost::shared_ptr<pstcore::db_context>& Db() const { return store_.Db(); }

 private:
  const boost::shared_ptr<pstcore::folder>& Inbox() {
    if (!inbox_) inbox_ = store_.Inbox();
    return inbox_;
  }

  messaging_testing::MessagingStore store_;
  boost::shared_ptr<pstcore::pst> file_;
  boost::shared_ptr<pstcore::folder> inbox_;
};

}  // namespace converters_testing
