// The text of a large mbox message read from the file itself rather than from a copy: the bytes
// between its envelope line and the next, with the ">" dropped that the mbox quoting added in front
// of each quoted "From " line. Seekable, so that GMime parses it as it parses a file, keeping the
// parts' content in the file and reading it when it is asked for.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "Common/CommonLib/ZTData.h"

namespace ZentrelMIMEEngineCommon {

class MBOXMessageText : public ZTDataReadable {
 public:
  // The `length` bytes of `file` from `offset`, less the bytes at the file offsets `dropped`
  // (ascending, each inside the range). The file is moved by every Read; its lock is this object's.
  MBOXMessageText(boost::shared_ptr<ZTDataReadable> file, uint64_t offset, uint64_t length,
                  std::vector<uint64_t> dropped);

  void Lock() override { file_->Lock(); }
  void Unlock() override { file_->Unlock(); }

  uint64_t GetSize() override { return length_ - dropped_.size(); }
  // Positions are clamped to [0, GetSize()]; a whence other than 0, 1 and 2 moves to the start.
  int64_t Seek(int64_t offset, int whence) override;
  size_t Read(void* buffer, size_t count) override;

 private:
  boost::shared_ptr<ZTDataReadable> file_;
  uint64_t offset_;
  uint64_t length_;
  // Where each dropped byte would stand in the text: the text runs on from there with the byte
  // after it.
  std::vector<uint64_t> dropped_;
  uint64_t position_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
