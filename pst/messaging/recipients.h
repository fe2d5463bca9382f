// The recipients of a message, row by row: each row of its recipient table seen as a recipient
// that shares the table. The table is the message's own, opened on first use and kept.
#pragma once

#include <boost/shared_ptr.hpp>

#include "pst/ltp/table.h"
#include "pst/messaging/message.h"

namespace pstcore {

class recipient_iterator {
 public:
  explicit recipient_iterator(const const_table_row_iter& row) : row_(row) {}

  // A new recipient over the current row. Reading its cells throws the table's errors.
  boost::shared_ptr<recipient> operator*() const;
  recipient_iterator& operator++() {
    ++row_;
    return *this;
  }
  bool operator==(const recipient_iterator& other) const { return row_ == other.row_; }

 private:
  const_table_row_iter row_;
};

// The first row and one past the last row (the row count at the time of the call) of the
// message's recipient table. Throw key_not_found<unsigned int> when the message has no recipient
// table, and the table's format errors when the subnode holds no sound table; the message then
// keeps no table and tries again at the next call.
recipient_iterator recipient_begin(message& m);
recipient_iterator recipient_end(message& m);

}  // namespace pstcore
