/*
 * Walks a message's recipient table: both ends come from the message's own table, and
 * dereferencing wraps the current row in a new recipient.
 */
#include "pst/messaging/recipients.h"

#include <boost/make_shared.hpp>

namespace pstcore {

boost::shared_ptr<recipient> recipient_iterator::operator*() const {
  return boost::make_shared<recipient>(row_.get_row(), row_.get_table());
}

recipient_iterator recipient_begin(message& m) { return recipient_iterator(m.get_recipient_table()->begin()); }

recipient_iterator recipient_end(message& m) { return recipient_iterator(m.get_recipient_table()->end()); }

}  // namespace pstcore
