/*
 * Forwards sizes, reads, writes and seeks to the wrapped standard stream, turning its state into
 * return values. Positions are the stream's own, so other users of the stream move them too.
 */
#include "Common/CommonLib/ZTStreamAdapters.h"

namespace {

std::ios_base::seekdir Direction(int whence) {
  switch (whence) {
    case 0:
      return std::ios_base::beg;
    case 1:
      return std::ios_base::cur;
    default:
      return std::ios_base::end;
  }
}

}  // namespace

uint64_t ZTIStreamAdapter::GetSize() {
  // The position is saved before the jump to the end and restored afterwards. A stream that cannot
  // tell its position gives -1, reported as size 0.
  const std::streampos here = stream_->tellg();
  stream_->seekg(0, std::ios_base::end);
  const std::streampos end = stream_->tellg();
  stream_->seekg(here);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

size_t ZTIStreamAdapter::Read(void* buffer, size_t count) {
  stream_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  // gcount is what really arrived, so a read cut short by the end returns less than `count`.
  return static_cast<size_t>(stream_->gcount());
}

int64_t ZTIStreamAdapter::Seek(int64_t offset, int whence) {
  stream_->seekg(offset, Direction(whence));
  return static_cast<int64_t>(stream_->tellg());
}

size_t ZTOStreamAdapter::Write(const void* buffer, size_t count) {
  stream_->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(count));
  return stream_->fail() ? 0 : count;
}

bool ZTOStreamAdapter::Flush() {
  stream_->flush();
  return !stream_->fail();
}

int64_t ZTOStreamAdapter::Seek(int64_t offset, int whence) {
  stream_->seekp(offset, Direction(whence));
  return static_cast<int64_t>(stream_->tellp());
}
