// The messages of a folder, row by row: each row of the folder's contents table opened as the
// message whose node id is the row's id, with the folder as its parent folder.
#pragma once

#include <boost/shared_ptr.hpp>

#include "pst/ltp/table.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace pstcore {

// Turns a contents table row into its message.
class message_transform_row {
 public:
  message_transform_row(const boost::shared_ptr<db_context>& db, const boost::shared_ptr<folder>& f)
      : db_(db), folder_(f) {}
  // Throws key_not_found<unsigned int> when the database has no node of the row's id, and the
  // property context's errors when the node holds none.
  boost::shared_ptr<message> operator()(const const_table_row& row) const;

 private:
  boost::shared_ptr<db_context> db_;
  boost::shared_ptr<folder> folder_;
};

class message_iterator {
 public:
  message_iterator(const const_table_row_iter& row, const message_transform_row& transform)
      : row_(row), transform_(transform) {}

  // A new message object each time.
  boost::shared_ptr<message> operator*() const { return transform_(*row_); }
  message_iterator& operator++() {
    ++row_;
    return *this;
  }
  // Equal at the same row of the same table.
  bool operator==(const message_iterator& other) const { return row_ == other.row_; }
  uint64_t get_row() const { return row_.get_row(); }

 private:
  const_table_row_iter row_;
  message_transform_row transform_;
};

// The first row of `f`'s contents table (opened through ContentsTableLazy), and the position at
// its row count at the time of the call. `f` must be owned by a shared pointer
// (boost::bad_weak_ptr otherwise).
message_iterator message_begin(folder& f);
message_iterator message_end(folder& f);
// The same over the rows of `f`'s associated contents table (AssociatedContentsTableLazy): the
// folder's associated messages. Throws key_not_found<unsigned int> when the folder has no such
// table.
message_iterator associated_message_begin(folder& f);
message_iterator associated_message_end(folder& f);

}  // namespace pstcore
