/*
 * Serves small reads from whole windows of the file kept in memory, and passes the others to the
 * base class. The file's size is taken once, at opening, and bounds both the reads and the last
 * window.
 */
#include "pst/ndb/read_ahead_file.h"

#include <algorithm>
#include <cstring>

namespace pstcore {

read_ahead_file::read_ahead_file(const std::string& path) : file(path, true), size_(size()), windows_(window_count) {}

read_ahead_file::read_ahead_file(int fd, const std::string& path)
    : file(fd, path, true), size_(size()), windows_(window_count) {}

// The offset is compared with the size before the subtraction, which therefore cannot wrap. For
// example, 128 bytes at 65472 end at 65600, past the window's 65536, and go to the file directly.
size_t read_ahead_file::read(std::vector<uint8_t>& buffer, uint64_t offset) {
  const uint64_t start = offset - offset % window_size;
  if (buffer.empty() || offset > size_ || buffer.size() > size_ - offset ||
      offset + buffer.size() > start + window_size) {
    return file::read(buffer, offset);
  }
  auto kept = std::find_if(windows_.begin(), windows_.end(),
                           [start](const window& w) { return w.length != 0 && w.offset == start; });
  if (kept == windows_.end()) {
    // A window not yet used has last_use 0 and is taken before the others.
    kept = std::min_element(windows_.begin(), windows_.end(),
                            [](const window& a, const window& b) { return a.last_use < b.last_use; });
    // Emptied first, so that a failed read leaves no window that seems to hold the file's bytes.
    kept->length = 0;
    const auto length = static_cast<size_t>(std::min<uint64_t>(window_size, size_ - start));
    kept->bytes.resize(length);
    fill(kept->bytes, start);
    kept->offset = start;
    kept->length = length;
  }
  kept->last_use = ++uses_;
  std::memcpy(buffer.data(), kept->bytes.data() + (offset - start), buffer.size());
  return buffer.size();
}

void read_ahead_file::fill(std::vector<uint8_t>& window, uint64_t offset) { file::read(window, offset); }

}  // namespace pstcore
