/*
 * Opens the messages listed by a folder's contents table or associated contents table. An iterator
 * pairs a table position with a transform that holds the database and the folder; only
 * dereferencing it looks up the node of the row's id and makes the message.
 */
#include "pst/messaging/folder_messages.h"

namespace pstcore {

boost::shared_ptr<message> message_transform_row::operator()(const const_table_row& row) const {
  return MakeMessageObject(db_->lookup_node(row.get_table()->get_row_id(row.get_row())), folder_);
}

message_iterator message_begin(folder& f) {
  // Made before the table is opened, so a folder without a shared owner throws here with its table
  // untouched.
  const message_transform_row transform(f.get_db(), f.shared_from_this());
  return message_iterator(ContentsTableLazy(f)->begin(), transform);
}

message_iterator message_end(folder& f) {
  const message_transform_row transform(f.get_db(), f.shared_from_this());
  return message_iterator(ContentsTableLazy(f)->end(), transform);
}

message_iterator associated_message_begin(folder& f) {
  const message_transform_row transform(f.get_db(), f.shared_from_this());
  return message_iterator(AssociatedContentsTableLazy(f)->begin(), transform);
}

message_iterator associated_message_end(folder& f) {
  const message_transform_row transform(f.get_db(), f.shared_from_this());
  return message_iterator(AssociatedContentsTableLazy(f)->end(), transform);
}

}  // namespace pstcore
