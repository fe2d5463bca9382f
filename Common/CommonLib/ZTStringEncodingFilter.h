// Re-encodes text from one character set to another through UTF-16, as a stream: the upstream is
// read in blocks of 256 bytes, and a character cut by a block edge (a multibyte sequence, a
// surrogate pair, an odd byte of UTF-16) is carried over and converted whole with the next block.
// A block shorter than 256 bytes ends the text: the conversions are flushed, so a sequence still
// incomplete then becomes the substitution character. The next Read asks the upstream again.
#pragma once

#include <string>
#include <vector>

#include "Common/CommonLib/ICUConverter.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "Common/CommonLib/ZTDataFilter.h"

class ZTStringEncodingFilter : public ZTDataFilter {
 public:
  // UTF-16LE on either side is taken or given as it is, without a converter. Throws
  // std::runtime_error when a record is empty or ICU cannot open its converter.
  ZTStringEncodingFilter(boost::shared_ptr<ZTDataStreamIn> upstream,
                         boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> from,
                         boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> to);

  // The output's length is known only at its end.
  uint64_t GetSize() override { return kUnknownDataSize; }
  size_t Read(void* buffer, size_t count) override;

 private:
  static constexpr size_t kBlockSize = 256;

  // Converts one block and appends its output to `pending_`.
  void ConvertBlock(const unsigned char* block, size_t size, bool last);

  ICUConverter fromConverter_;  // empty when the source is UTF-16LE
  ICUConverter toConverter_;    // empty when the target is UTF-16LE
  // A UTF-16LE source's odd byte at the end of a block, waiting for its partner.
  std::vector<unsigned char> carry_;
  std::u16string units_;
  // Converted bytes not yet delivered, from `pendingStart_` on.
  std::vector<unsigned char> pending_;
  size_t pendingStart_ = 0;
};
