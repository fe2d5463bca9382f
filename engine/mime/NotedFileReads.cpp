/*
 * Passes seeks and reads on to a data object and records, in atomics shared with the message, the
 * furthest byte reached and the lowest offset where a read fell short.
 */
#include "engine/mime/NotedFileReads.h"

namespace ZentrelMIMEEngineCommon {

void FileReads::Note(uint64_t position, size_t asked, size_t got) {
  const uint64_t end = position + got;
  uint64_t reached = reached_.load(std::memory_order_relaxed);
  // A failed exchange reloads `reached`, so the loop ends once a value at least as large is
  // stored.
  while (end > reached && !reached_.compare_exchange_weak(reached, end, std::memory_order_relaxed)) {
  }
  // Asking for 50 bytes at 100 and getting 20 sets both marks to 120.
  if (got >= asked) return;
  uint64_t shortAt = shortAt_.load(std::memory_order_relaxed);
  while (end < shortAt && !shortAt_.compare_exchange_weak(shortAt, end, std::memory_order_relaxed)) {
  }
}

std::optional<uint64_t> FileReads::ShortAt() const {
  const uint64_t shortAt = shortAt_.load(std::memory_order_relaxed);
  return shortAt == kNone ? std::nullopt : std::optional<uint64_t>(shortAt);
}

int64_t NotedFileReads::Seek(int64_t offset, int whence) {
  position_ = file_->Seek(offset, whence);
  return position_;
}

void NotedFileReads::ForgetWhatWasRead() {
  auto* resetable = dynamic_cast<ZTResetable*>(file_.get());
  // An object that cannot be reset keeps its position, so `position_` must stay too.
  if (resetable == nullptr) return;
  const ZTDataLock<ZTLockable> lock(file_);
  resetable->Reset();
  position_ = 0;
}

size_t NotedFileReads::Read(void* buffer, size_t count) {
  const size_t got = file_->Read(buffer, count);
  if (position_ >= 0) reads_->Note(static_cast<uint64_t>(position_), count, got);
  position_ += static_cast<int64_t>(got);
  return got;
}

}  // namespace ZentrelMIMEEngineCommon
