/*
 * Turns a failed file operation into an exception whose message and reason() share one helper, so
 * their wording agrees.
 */
#include "pst/ndb/io_error.h"

#include "Common/CommonLib/PathAccess.h"

namespace pstcore {

namespace {

std::string ReasonOf(int error_number) {
  // Tested first, because the system's text for 0 would not describe a failure.
  if (error_number == 0) return "unexpected end of file";
  return ZTFileSystem::SystemErrorText(error_number);
}

}  // namespace

io_error::io_error(const std::string& operation, const std::string& path, int error_number)
    : pst_error(operation + " failed: " + path + ": " + ReasonOf(error_number)),
      operation_(operation),
      path_(path),
      error_number_(error_number) {}

std::string io_error::reason() const { return ReasonOf(error_number_); }

}  // namespace pstcore
