// A sticky note of a PST file (a message of class "IPM.StickyNote") as plain UTF-8 text: its body,
// or, when it has none, the text of its HTML body. Nothing is written before or after the text.
#pragma once

#include <boost/shared_ptr.hpp>
#include <ostream>

#include "pst/messaging/message.h"
#include "pst/ndb/db_context.h"

namespace ZentrelMIMEEngineCommon {

class PSTMessageToNoteConverter {
 public:
  virtual ~PSTMessageToNoteConverter() = default;

  // Writes the note's text to `out` and returns 0. A PT_UNICODE body is read as UTF-16LE, an 8-bit
  // one in the file's 8-bit character set (`database`'s converter). The two handles are not read.
  // Errors of the PST layer pass to the caller, with what was written left in the stream.
  virtual int Convert(const boost::shared_ptr<pstcore::message>& message,
                      const boost::shared_ptr<pstcore::db_context>& database, std::ostream& out,
                      const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2);
};

}  // namespace ZentrelMIMEEngineCommon
