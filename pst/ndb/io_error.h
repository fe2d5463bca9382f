// The one error of the PST file layer: an operation on a file that the system refused. It keeps
// what was done, to which file, and the system's reason (errno), so that a full disk reaches the
// user as "No space left on device" with the file's path rather than as a bare "fwrite failed".
#pragma once

#include <string>

#include "pst/ndb/exceptions.h"

namespace pstcore {

// One of the library's own errors (pst_error): a caller that takes "the library refused" catches
// it with the others.
class io_error : public pst_error {
 public:
  // `operation` names the call that failed ("fopen", "fread", "fwrite", "fseek", "fflush",
  // "fsync", "fstat"); `error_number` is the errno it left, or 0 for a read that met the end of
  // the file. what() is "<operation> failed: <path>: <the system's text for the errno>".
  io_error(const std::string& operation, const std::string& path, int error_number);

  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  int error_number() const { return error_number_; }
  // The system's text for the errno ("No space left on device"); "unexpected end of file" for 0.
  std::string reason() const;

 private:
  std::string operation_;
  std::string path_;
  int error_number_;
};

}  // namespace pstcore
