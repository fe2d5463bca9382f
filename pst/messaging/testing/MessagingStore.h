// Test support: a small Unicode message store made with the node database and the property and
// table writers: the name-to-id map (node 0x61, a bucket count and no streams), the recipient and
// attachment table templates (0x692, 0x671), the root folder 0x122 and one folder under it
// (0x8022, "Inbox") with its hierarchy and contents tables and zero counts.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"

namespace messaging_testing {

using pstcore::node_id;
using pstcore::prop_tag;

inline constexpr node_id kRootFolder = 0x122;
inline constexpr node_id kInbox = 0x8022;
inline constexpr prop_tag kDisplayName = 0x3001001F;
inline constexpr uint32_t kBucketCount = 13;

inline std::vector<uint8_t> Utf16(const std::wstring& text) {
  std::vector<uint8_t> bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// An empty table of node `nid` with the row id and row version columns and `columns`.
inline void CreateTable(const boost::shared_ptr<pstcore::db_context>& db, node_id nid,
                        const std::vector<prop_tag>& columns) {
  pstcore::create_table(db->create_node(nid), columns)->save();
}

inline void CreateFolder(const boost::shared_ptr<pstcore::db_context>& db, node_id nid, node_id parent,
                         const std::wstring& name) {
  const pstcore::node created = db->create_node(nid);
  created->set_parent_id(parent);
  pstcore::property_bag bag(created);
  bag.write_prop(kDisplayName, Utf16(name));
  bag.write_inline_prop(pstcore::tag_content_count, 0);
  bag.write_inline_prop(pstcore::tag_content_unread_count, 0);
  bag.get_node()->save();
  CreateTable(db, (nid & ~0x1Fu) | 0x0D, {kDisplayName, pstcore::tag_content_count, pstcore::tag_content_unread_count});
  CreateTable(db, (nid & ~0x1Fu) | 0x0E,
              {0x001A001F, 0x0037001F, 0x0E070003, 0x0E080003, 0x0E1B000B, 0x30080040, 0x0E300003, 0x0E330014,
               0x0E340102, 0x10970003, 0x00170003, 0x0E060040, 0x0FFF0102});
}

class MessagingStore {
 public:
  MessagingStore() : path_(folder_.File("store.pst")) {
    pstcore::create_unicode_database(path_, pstcore::crypt_method_none);
    Reopen();
    {
      const pstcore::node map = db_->create_node(0x61);
      pstcore::property_bag bag(map);
      bag.write_inline_prop(0x00010003, kBucketCount);
      bag.get_node()->save();
    }
    CreateTable(db_, 0x692, {0x0C150003, kDisplayName, 0x3002001F, 0x3003001F, 0x0FFF0102});
    CreateTable(db_, 0x671, {0x0E200003, 0x3704001F, 0x37050003, 0x370B0003});
    CreateFolder(db_, kRootFolder, kRootFolder, L"");
    CreateFolder(db_, kInbox, kRootFolder, L"Inbox");
    pstcore::table hierarchy(db_->lookup_node(0x12D));
    const uint64_t row = hierarchy->add_row(kInbox);
    hierarchy->write_cell(row, kDisplayName, Utf16(L"Inbox"));
    hierarchy->set_cell_value(row, pstcore::tag_content_count, 0);
    hierarchy->set_cell_value(row, pstcore::tag_content_unread_count, 0);
    hierarchy->save();
    db_->commit(true);
  }

  const std::string& Path() const { return path_; }
  const boost::shared_ptr<pstcore::db_context>& Db() const { return db_; }
  TempFolder& Folder() { return folder_; }

  // Drops every object of the old database and opens the file again.
  void Reopen() {
    db_.reset();
    db_ = pstcore::open_database(std::wstring(path_.begin(), path_.end()), false);
  }

  // The Inbox, with the root as its parent.
  boost::shared_ptr<pstcore::folder> Inbox() {
    pstcore::pst store(db_);
    const auto root = pstcore::open_root_folder(store);
    return pstcore::make_shared_folder(db_, db_->lookup_node(kInbox), root);
  }

 private:
  TempFolder folder_;
  std::string path_;
  boost::shared_ptr<pstcore::db_context> db_;
};

}  // namespace messaging_testing
