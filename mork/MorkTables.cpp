/*
 * Turns the column names of the folder cache and of a message summary into tokens once, when a
 * reader is made, and reads single cells by those tokens afterwards. The base class finds the
 * table and allocates the token struct, the constructors here fill it, and the rows handed out
 * share it. Row getters keep no values: each call reads the row again through MorkRowContext. A
 * name the file never uses leaves token 0, so its getter answers as for a missing cell.
 */
#include "mork/MorkTables.h"

namespace TBMork {

FolderTable::FolderTable(const MorkDB& db) : MorkTypedTable(db, "ns:msg:db:row:scope:folders:all") {
  // The base constructor has allocated the struct by now, also when the file has no such table.
  FolderTableContext& c = *columns_;
  c.key = db.StringToToken("key");
  c.folderName = db.StringToToken("folderName");
  c.onlineName = db.StringToToken("onlineName");
  c.hierDelim = db.StringToToken("hierDelim");
  c.flags = db.StringToToken("flags");
  c.totalMsgs = db.StringToToken("totalMsgs");
  c.totalUnreadMsgs = db.StringToToken("totalUnreadMsgs");
  c.pendingUnreadMsgs = db.StringToToken("pendingUnreadMsgs");
  c.pendingMsgs = db.StringToToken("pendingMsgs");
  c.expungedBytes = db.StringToToken("expungedBytes");
  c.folderSize = db.StringToToken("folderSize");
  c.charset = db.StringToToken("charset");
}

std::string FolderTableRow::GetKey() const { return MorkRowContext::GetCellString(row_, columns_->key); }
std::string FolderTableRow::GetFolderName() const { return MorkRowContext::GetCellString(row_, columns_->folderName); }
std::string FolderTableRow::GetOnlineName() const { return MorkRowContext::GetCellString(row_, columns_->onlineName); }
char FolderTableRow::GetHierDelim() const {
  // Keeps the low 8 bits: "2F" and "12F" both give '/'. A number wider than 32 bits reads as 0 and
  // so gives NUL.
  return static_cast<char>(static_cast<uint8_t>(MorkRowContext::GetCellU32(row_, columns_->hierDelim)));
}
uint32_t FolderTableRow::GetFlags() const { return MorkRowContext::GetCellU32(row_, columns_->flags); }

MessageHdrTable::MessageHdrTable(const MorkDB& db) : MorkTypedTable(db, "ns:msg:db:row:scope:msgs:all") {
  MessageHdrTableInternalStruct& c = *columns_;
  c.subject = db.StringToToken("subject");
  c.sender = db.StringToToken("sender");
  c.messageId = db.StringToToken("message-id");
  c.recipients = db.StringToToken("recipients");
  c.date = db.StringToToken("date");
  c.size = db.StringToToken("size");
  c.flags = db.StringToToken("flags");
  c.numLines = db.StringToToken("numLines");
  c.ccList = db.StringToToken("ccList");
  c.bccList = db.StringToToken("bccList");
  c.msgThreadId = db.StringToToken("msgThreadId");
  c.msgCharSet = db.StringToToken("msgCharSet");
  c.msgOffset = db.StringToToken("msgOffset");
  c.offlineMsgSize = db.StringToToken("offlineMsgSize");
  c.storeToken = db.StringToToken("storeToken");
  c.keywords = db.StringToToken("keywords");
}

uint32_t MessageHdrTableRow::GetMsgKey() const {
  MkOid oid;
  return MorkRowContext::GetOid(row_, &oid) ? oid.mOid_Id : kMkId_Absent;
}
uint64_t MessageHdrTableRow::GetMsgOffset(bool* outOfRange) const {
  bool found = false;
  const uint64_t offset = MorkRowContext::GetCellU64(row_, columns_->msgOffset, &found, outOfRange);
  // A cell that is there but too wide counts as found: the caller gets 0 and `outOfRange`, not the
  // key. Row 5 without the cell gives 5.
  return found ? offset : uint64_t(GetMsgKey());
}
uint32_t MessageHdrTableRow::GetOfflineMsgSize(bool* outOfRange) const {
  return MorkRowContext::GetCellU32(row_, columns_->offlineMsgSize, nullptr, outOfRange);
}
uint32_t MessageHdrTableRow::GetSize(bool* outOfRange) const {
  return MorkRowContext::GetCellU32(row_, columns_->size, nullptr, outOfRange);
}
uint32_t MessageHdrTableRow::GetDate(bool* outOfRange) const {
  return MorkRowContext::GetCellU32(row_, columns_->date, nullptr, outOfRange);
}
uint32_t MessageHdrTableRow::GetFlags(bool* outOfRange) const {
  return MorkRowContext::GetCellU32(row_, columns_->flags, nullptr, outOfRange);
}
std::string MessageHdrTableRow::GetSender(size_t maxBytes, bool* cut) const {
  return MorkRowContext::GetCellString(row_, columns_->sender, nullptr, maxBytes, cut);
}
std::string MessageHdrTableRow::GetSubject(size_t maxBytes, bool* cut) const {
  // The limit counts bytes, not characters, so a cut can fall inside a multi-byte character.
  return MorkRowContext::GetCellString(row_, columns_->subject, nullptr, maxBytes, cut);
}
std::string MessageHdrTableRow::GetMessageId(size_t maxBytes, bool* cut) const {
  return MorkRowContext::GetCellString(row_, columns_->messageId, nullptr, maxBytes, cut);
}
std::string MessageHdrTableRow::GetStoreToken(size_t maxBytes, bool* cut) const {
  return MorkRowContext::GetCellString(row_, columns_->storeToken, nullptr, maxBytes, cut);
}

std::optional<std::string> MessageHdrTableRow::GetKeywords(size_t maxBytes, bool* cut) const {
  bool found = false;
  std::string keywords = MorkRowContext::GetCellString(row_, columns_->keywords, &found, maxBytes, cut);
  // A missing cell also reads as an empty string, so `found` decides and not the text.
  if (!found) return std::nullopt;
  return keywords;
}

}  // namespace TBMork
