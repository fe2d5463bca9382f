// Typed readers of the two Mork tables the Thunderbird and Postbox sources read: the folder cache
// ("panacea.dat", one row per mail folder) and a folder's ".msf" summary (one row per message
// header). Each reader finds its table (id 1 in its named row scope) and its column tokens once,
// when it is made, and lists its rows on first demand.
//
// Rows keep their table and the whole database open. A reader and its rows are used by one thread
// at a time; nothing here throws.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mork/MorkDB.h"

namespace TBMork {

// The folder cache's column tokens, in this order; 0 for a name the file never uses.
struct FolderTableContext {
  uint32_t key = 0;
  uint32_t folderName = 0;
  uint32_t onlineName = 0;
  uint32_t hierDelim = 0;
  uint32_t flags = 0;
  uint32_t totalMsgs = 0;
  uint32_t totalUnreadMsgs = 0;
  uint32_t pendingUnreadMsgs = 0;
  uint32_t pendingMsgs = 0;
  uint32_t expungedBytes = 0;
  uint32_t folderSize = 0;
  uint32_t charset = 0;
};

// The summary's column tokens, in this order.
struct MessageHdrTableInternalStruct {
  uint32_t subject = 0;
  uint32_t sender = 0;
  uint32_t messageId = 0;
  uint32_t recipients = 0;
  uint32_t date = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t numLines = 0;
  uint32_t ccList = 0;
  uint32_t bccList = 0;
  uint32_t msgThreadId = 0;
  uint32_t msgCharSet = 0;
  uint32_t msgOffset = 0;
  uint32_t offlineMsgSize = 0;
  uint32_t storeToken = 0;
  uint32_t keywords = 0;
};

// What both readers share: the table handle, the row cache filled on first demand, and the column
// tokens that every row of the reader shares.
template <class RowT, class Columns>
class MorkTypedTable {
 public:
  using Row = RowT;
  using RowHandle = boost::shared_ptr<RowT>;

  bool HasTable() const { return static_cast<bool>(table_); }
  const MorkTableHandle& GetTableHandle() const { return table_; }
  // REQUIRES: HasTable(). Lists the rows once; later calls return the same vector. An empty cache
  // is also the unfilled state, so a table without rows is asked for its count at each call.
  std::vector<RowHandle>& GetRows() {
    if (!rows_.empty() || MorkTableContext::GetRowCount(table_) == 0) return rows_;
    std::vector<MorkRowHandle> handles = MorkTableContext::GetAllRows(table_);
    // The typed rows are made together too, in one block that every handle given out shares.
    const auto block = boost::make_shared<std::vector<RowT>>();
    block->reserve(handles.size());
    for (MorkRowHandle& handle : handles) block->emplace_back(std::move(handle), columns_);
    rows_.reserve(block->size());
    for (RowT& row : *block) rows_.emplace_back(block, &row);
    return rows_;
  }

 protected:
  // Finds the table of id 1 in the named row scope; a file without it leaves the handle empty.
  MorkTypedTable(const MorkDB& db, const char* scopeName) : columns_(new Columns) {
    if (const uint32_t scope = db.StringToToken(scopeName)) table_ = db.GetTable(MkOid{scope, 1});
  }

  MorkTableHandle table_;
  std::vector<RowHandle> rows_;
  boost::shared_ptr<Columns> columns_;
};

// A row of a typed reader: its handle and the reader's column tokens.
template <class Columns>
class MorkTypedRow {
 public:
  MorkTypedRow(MorkRowHandle row, boost::shared_ptr<Columns> columns)
      : row_(std::move(row)), columns_(std::move(columns)) {}

 protected:
  MorkRowHandle row_;
  boost::shared_ptr<Columns> columns_;
};

class FolderTableRow : public MorkTypedRow<FolderTableContext> {
 public:
  using MorkTypedRow::MorkTypedRow;
  std::string GetKey() const;
  std::string GetFolderName() const;
  std::string GetOnlineName() const;
  // The stored hex number's low 8 bits ("2F" is '/'); NUL without the cell.
  char GetHierDelim() const;
  uint32_t GetFlags() const;
};

// The folder cache: the table {"ns:msg:db:row:scope:folders:all", 1}.
class FolderTable : public MorkTypedTable<FolderTableRow, FolderTableContext> {
 public:
  explicit FolderTable(const MorkDB& db);
};

class MessageHdrTableRow : public MorkTypedRow<MessageHdrTableInternalStruct> {
 public:
  using MorkTypedRow::MorkTypedRow;
  // The row's own id; 0xFFFFFFFF when the engine cannot tell it.
  uint32_t GetMsgKey() const;
  // The numbers, 0 without the cell. A cell whose number is wider than the value
  // (MorkRowContext::GetCellU32) gives 0 and sets `outOfRange` (when given): its value is unknown.
  // "msgOffset" read as up to 16 hex digits; the message key when the cell is absent or empty.
  uint64_t GetMsgOffset(bool* outOfRange = nullptr) const;
  uint32_t GetOfflineMsgSize(bool* outOfRange = nullptr) const;
  uint32_t GetSize(bool* outOfRange = nullptr) const;
  uint32_t GetDate(bool* outOfRange = nullptr) const;
  uint32_t GetFlags(bool* outOfRange = nullptr) const;
  // The texts; of a longer value only the first `maxBytes` bytes, `cut` then set (when given).
  std::string GetSender(size_t maxBytes = SIZE_MAX, bool* cut = nullptr) const;
  std::string GetSubject(size_t maxBytes = SIZE_MAX, bool* cut = nullptr) const;
  std::string GetMessageId(size_t maxBytes = SIZE_MAX, bool* cut = nullptr) const;
  std::string GetStoreToken(size_t maxBytes = SIZE_MAX, bool* cut = nullptr) const;
  // The message's tags and marks ("keywords": keys separated by blanks); nothing without the cell.
  std::optional<std::string> GetKeywords(size_t maxBytes = SIZE_MAX, bool* cut = nullptr) const;
};

// A folder's summary: the table {"ns:msg:db:row:scope:msgs:all", 1}.
class MessageHdrTable : public MorkTypedTable<MessageHdrTableRow, MessageHdrTableInternalStruct> {
 public:
  explicit MessageHdrTable(const MorkDB& db);
};

}  // namespace TBMork
