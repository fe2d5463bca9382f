#include "pst/ndb/io_error.h"

#include <cstring>

namespace pstcore {

namespace {

std::string ReasonOf(int error_number) {
  if (error_number == 0) return "unexpected end of file";
  // The GNU strerror_r gives a text that may or may not be the buffer.
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace

io_error::io_error(const std::string& operation, const std::string& path, int error_number)
    : pst_error(operation + " failed: " + path + ": " + ReasonOf(error_number)),
      operation_(operation),
      path_(path),
      error_number_(error_number) {}

std::string io_error::reason() const { return ReasonOf(error_number_); }

}  // namespace pstcore
