/*
 * Presents a byte range of a file as text with some bytes left out. The constructor turns the
 * dropped file offsets into text positions; Read then finds how many of them lie at or before its
 * position and adds that count to reach the file. Read seeks before each run, so it does not
 * matter where the file last stood.
 */
#include "engine/mime/MBOXMessageText.h"

#include <algorithm>

namespace ZentrelMIMEEngineCommon {

MBOXMessageText::MBOXMessageText(boost::shared_ptr<ZTDataReadable> file, uint64_t offset, uint64_t length,
                                 std::vector<uint64_t> dropped)
    : file_(std::move(file)), offset_(offset), length_(length), dropped_(std::move(dropped)) {
  // With offset 100, the dropped file offsets 110 and 120 become 10 and 19.
  for (size_t i = 0; i < dropped_.size(); ++i) dropped_[i] -= offset_ + i;
}

int64_t MBOXMessageText::Seek(int64_t offset, int whence) {
  const auto size = static_cast<int64_t>(GetSize());
  const std::optional<int64_t> target = ZTSeekTarget(offset, whence, static_cast<int64_t>(position_), size);
  position_ = static_cast<uint64_t>(std::clamp<int64_t>(target.value_or(0), 0, size));
  return static_cast<int64_t>(position_);
}

size_t MBOXMessageText::Read(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  const uint64_t size = GetSize();
  size_t done = 0;
  while (done < count && position_ < size) {
    // The dropped bytes before the position, and the run of file bytes up to the next one.
    const auto next = std::upper_bound(dropped_.begin(), dropped_.end(), position_);
    // A dropped byte that stands exactly at the position is counted too, so the run starts after
    // it.
    const auto before = static_cast<uint64_t>(next - dropped_.begin());
    const uint64_t runEnd = next == dropped_.end() ? size : *next;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, runEnd - position_));
    if (file_->Seek(static_cast<int64_t>(offset_ + position_ + before), 0) !=
        static_cast<int64_t>(offset_ + position_ + before))
      break;
    const size_t got = file_->Read(out + done, want);
    if (got == 0) break;
    done += got;
    position_ += got;
  }
  return done;
}

}  // namespace ZentrelMIMEEngineCommon
