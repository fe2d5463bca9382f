// A PST file opened for reading only, whose reads are served from windows of the file read from
// the system whole: a reader that walks a file mostly forward, page by page and block by block
// (counting what a file just written holds), makes one system call for many of its reads instead
// of one for each. The windows are small, and several, so that a reader that goes back and forth
// between the regions of a file (its B-tree pages, its blocks) keeps each, and one that keeps none
// pays little more than its own reads. For a file that nothing writes while it is open: the
// windows are never read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/file.h"

namespace pstcore {

class read_ahead_file : public file {
 public:
  // Windows of this many bytes, at offsets that are a multiple of it, this many kept at a time.
  static constexpr size_t window_size = 64 * 1024;
  static constexpr size_t window_count = 16;

  // Opens `path` for reading; throws io_error "fopen" as file does, and "fstat" when its size
  // cannot be read.
  explicit read_ahead_file(const std::string& path);
  // Adopts the open descriptor `fd` (closed with the file) of the file that `path` names in
  // errors, as file does; throws io_error "fopen" (EBADF) when it is negative, and "fstat" as above.
  read_ahead_file(int fd, const std::string& path);

  // A read within one window of the file's bytes is served from that window, which is read whole
  // (up to the end of the file) when it is not kept, in place of the window used least recently.
  // Any other read (across two windows, or past the file's end) is the file's own. Throws as
  // file::read does.
  size_t read(std::vector<uint8_t>& buffer, uint64_t offset) override;

 protected:
  // Reads the bytes of one window from the system: file::read. A test counts the calls here.
  virtual void fill(std::vector<uint8_t>& window, uint64_t offset);

 private:
  struct window {
    uint64_t offset = 0;
    // The bytes it holds, 0 while it holds none; the room of `bytes` is kept from one window of the
    // file to the next.
    size_t length = 0;
    std::vector<uint8_t> bytes;
    uint64_t last_use = 0;
  };

  uint64_t size_;
  uint64_t uses_ = 0;
  std::vector<window> windows_;
};

}  // namespace pstcore
