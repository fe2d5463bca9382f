/*
 * Drives the block copy between in-memory vectors and two stub streams, one that limits what it
 * takes and one that gives no usable size. Each case wraps its streams in holders and copies
 * through those. The checks cover the result and, where it matters, what reached the sink, since a
 * copy can fail after part of the data went through.
 */
#include "Common/CommonLib/ZTDataCopy.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/ZTContainerData.h"

namespace {

boost::shared_ptr<ZTVectorData> Vector(size_t size) {
  auto bytes = boost::make_shared<std::vector<unsigned char>>(size);
  // The value wraps modulo 256: byte 37 is 259 - 256 = 3.
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<unsigned char>(i * 7);
  return boost::make_shared<ZTVectorData>(bytes);
}

// A sink that takes at most `capacity` bytes in all and can fail its flush.
class LimitedSink : public ZTDataStreamOut {
 public:
  LimitedSink(size_t capacity, bool flushSucceeds) : capacity_(capacity), flushSucceeds_(flushSucceeds) {}
  void Lock() override {}
  void Unlock() override {}
  size_t Write(const void*, size_t count) override {
    // written never passes capacity_, so the subtraction cannot wrap. With a capacity of 5000 the
    // first block of 4096 fits and the second is cut to 904.
    const size_t n = std::min(count, capacity_ - written);
    written += n;
    return n;
  }
  bool Flush() override {
    ++flushes;
    return flushSucceeds_;
  }
  size_t written = 0;
  int flushes = 0;

 private:
  size_t capacity_;
  bool flushSucceeds_;
};

// A source that cannot tell its size, as a decoding filter.
class UnsizedSource : public ZTDataStreamIn {
 public:
  UnsizedSource(size_t length, uint64_t reported) : left_(length), reported_(reported) {}
  void Lock() override {}
  void Unlock() override {}
  uint64_t GetSize() override { return reported_; }
  size_t Read(void* buffer, size_t count) override {
    // Gives 0 once left_ is used up, which ends the copy; reported_ plays no part in reading.
    const size_t n = std::min(count, left_);
    std::memset(buffer, 'u', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  uint64_t reported_;
};

TEST(CopyDataWithProgress, CopiesInBlocksAndReportsEachBlock) {
  auto source = Vector(10000);
  auto target = boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>());
  ZTDataLock<ZTDataStreamIn> in(source);
  ZTDataLock<ZTDataStreamOut> out(target);
  std::vector<size_t> calls;
  std::function<bool(size_t)> progress = [&](size_t n) {
    calls.push_back(n);
    return false;
  };
  EXPECT_TRUE(CopyDataWithProgress(in, out, progress));
  // 10000 bytes are two full blocks of 4096 and a rest of 1808.
  EXPECT_EQ(calls, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(*target->Container(), *source->Container());
}

TEST(CopyDataWithProgress, FailuresAreReported) {
  std::function<bool(size_t)> none;
  {
    std::function<bool(size_t)> cancel = [](size_t) { return true; };
    auto target = boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>());
    ZTDataLock<ZTDataStreamIn> in(Vector(10000));
    ZTDataLock<ZTDataStreamOut> out(target);
    // The callback runs after its block is written, so cancelling at the first call leaves exactly
    // one block in the target.
    EXPECT_FALSE(CopyDataWithProgress(in, out, cancel));
    EXPECT_EQ(target->Container()->size(), 4096u) << "what was written before the cancel stays";
  }
  {
    auto sink = boost::make_shared<LimitedSink>(5000, true);
    ZTDataLock<ZTDataStreamIn> in(Vector(10000));
    ZTDataLock<ZTDataStreamOut> out(sink);
    EXPECT_FALSE(CopyDataWithProgress(in, out, none)) << "short write";
    // The short write returns before the flush is reached.
    EXPECT_EQ(sink->flushes, 0);
  }
  {
    auto sink = boost::make_shared<LimitedSink>(100000, false);
    ZTDataLock<ZTDataStreamIn> in(Vector(10000));
    ZTDataLock<ZTDataStreamOut> out(sink);
    EXPECT_FALSE(CopyDataWithProgress(in, out, none)) << "failed flush";
  }
  {
    ZTDataLock<ZTDataStreamIn> in(Vector(10));
    ZTDataLock<ZTDataStreamOut> empty;
    EXPECT_FALSE(CopyDataWithProgress(in, empty, none)) << "empty holder";
  }
  {
    auto source = Vector(10000);
    // Reading starts at 100, so 9900 bytes are copied while the source's size is 10000.
    source->Seek(100, 0);
    ZTDataLock<ZTDataStreamIn> in(source);
    ZTDataLock<ZTDataStreamOut> out(boost::make_shared<LimitedSink>(100000, true));
    EXPECT_FALSE(CopyDataWithProgress(in, out, none)) << "the total differs from the source's size";
  }
}

TEST(CopyDataWithProgress, SourceOfUnknownSizeIsCopiedToItsEnd) {
  // Both values skip the comparison of total and size, so reaching the end and flushing is enough.
  for (uint64_t reported : {uint64_t{0}, kUnknownDataSize}) {
    auto sink = boost::make_shared<LimitedSink>(100000, true);
    ZTDataLock<ZTDataStreamIn> in(boost::make_shared<UnsizedSource>(9000, reported));
    ZTDataLock<ZTDataStreamOut> out(sink);
    std::function<bool(size_t)> none;
    EXPECT_TRUE(CopyDataWithProgress(in, out, none));
    EXPECT_EQ(sink->written, 9000u);
    EXPECT_EQ(sink->flushes, 1);
  }
}

}  // namespace
