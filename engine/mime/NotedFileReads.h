// What the reads of a message's bytes from its file found, for the message to tell, once written,
// whether what it read of the file was whole: how far the reads went, and where one came back
// with fewer bytes than it asked for (the file ended there). The file is read on the thread that
// parses the message and on the one that writes it, one after the other.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "Common/CommonLib/ZTData.h"

namespace ZentrelMIMEEngineCommon {

class FileReads {
 public:
  // A read at `position` that asked for `asked` bytes and got `got`.
  void Note(uint64_t position, size_t asked, size_t got);
  // The byte after the last one a read got, the furthest of all reads.
  uint64_t Reached() const { return reached_.load(std::memory_order_relaxed); }
  // The smallest position at which a read came back short; none when every read got what it
  // asked for.
  std::optional<uint64_t> ShortAt() const;

 private:
  std::atomic<uint64_t> reached_{0};
  std::atomic<uint64_t> shortAt_{kNone};
  static constexpr uint64_t kNone = ~uint64_t{0};
};

// `file` (a data object whose positions are the file's offsets) with each of its reads noted in
// `reads`.
class NotedFileReads : public ZTDataReadable {
 public:
  NotedFileReads(boost::shared_ptr<ZTDataReadable> file, std::shared_ptr<FileReads> reads)
      : file_(std::move(file)), reads_(std::move(reads)) {}

  void Lock() override { file_->Lock(); }
  void Unlock() override { file_->Unlock(); }
  uint64_t GetSize() override { return file_->GetSize(); }
  int64_t Seek(int64_t offset, int whence) override;
  size_t Read(void* buffer, size_t count) override;

  // Lets go of what the file object holds of the bytes read so far (ZTResetable: a buffer), so
  // that the reads after it read the file as it is then. Called once the message is parsed: its
  // parts are read from the file again as it is written.
  void ForgetWhatWasRead();

 private:
  const boost::shared_ptr<ZTDataReadable> file_;
  const std::shared_ptr<FileReads> reads_;
  // The file's position as its last seek answered it, moved on by the reads since.
  int64_t position_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
