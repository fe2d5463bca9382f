// The open PST file: positioned reads and writes through C standard I/O. One file object is
// shared by a database and its child contexts; it takes no lock of its own, and every caller
// in the library holds global_db_mutex around each call.
//
// read, write and flush are virtual so that a test can put a file that fails on purpose under a
// database (see open_database in db_context.h).
#pragma once

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pstcore {

class file : private boost::noncopyable {
 public:
  // Opens `path` (bytes handed to fopen as they are) with mode "rb" when read_only, else "r+b".
  // Throws std::runtime_error "fopen failed" when it cannot be opened.
  file(const std::string& path, bool read_only);

  // Flushes and closes the stream. A failure cannot be thrown from here; it is reported on the
  // diagnostic channel. Callers that must know that their data reached the disk call flush first.
  virtual ~file();

  // Fills the whole buffer from `offset` and returns its size (0 for an empty buffer, which
  // touches nothing). Throws std::out_of_range "fseek failed" or "fread failed" (the file ends
  // before the buffer is full).
  virtual size_t read(std::vector<uint8_t>& buffer, uint64_t offset);

  // Writes the whole buffer at `offset` and returns its size. Throws std::out_of_range
  // "fseek failed" or "fwrite failed". Data may wait in the stream's buffer until flush.
  virtual size_t write(const std::vector<uint8_t>& buffer, uint64_t offset);

  // Hands everything written so far to the operating system and waits until it is on the disk.
  // Throws std::runtime_error "fflush failed" or "fsync failed", so that a commit on a full or
  // failing disk does not look like a success.
  virtual void flush();

  const std::string& path() const { return path_; }

 private:
  // Positions the stream at `offset` or throws "fseek failed".
  void seek(uint64_t offset);

  std::string path_;
  FILE* stream_;
};

}  // namespace pstcore
