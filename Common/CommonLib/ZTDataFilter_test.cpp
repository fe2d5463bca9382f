/*
 * Checks the locking and resuming of the base filter through a subclass that changes nothing. One
 * case moves a seekable container between two locks of the filter; the other counts the lock calls
 * that reach a stream without Seek.
 */
#include "Common/CommonLib/ZTDataFilter.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/DataFilterReading.h"

namespace {

class PassThroughFilter : public ZTDataFilter {
 public:
  explicit PassThroughFilter(boost::shared_ptr<ZTDataStreamIn> upstream) : ZTDataFilter(std::move(upstream)) {}
};

// An upstream that is not seekable and counts its locks.
class CountingStream : public ZTDataStreamIn {
 public:
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }
  uint64_t GetSize() override { return 77; }
  size_t Read(void* buffer, size_t count) override {
    // Fills whatever is asked and never ends; the size of 77 does not limit it.
    std::memset(buffer, 'c', count);
    return count;
  }
  int locks = 0;
  int unlocks = 0;
};

std::string Digits(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

TEST(ZTDataFilter, ResumesWhereItStoppedWhateverOthersDid) {
  const auto container = StringData(Digits(300));
  container->Seek(250, 0);
  const auto filter = boost::make_shared<PassThroughFilter>(container);
  char buffer[100];
  {
    ZTDataLock<ZTDataStreamIn> holder(filter);
    ASSERT_EQ(holder.Read(buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 3), "012") << "the first lock starts at the beginning";
  }
  // Leaves the container at 5 after the read below, while the filter has consumed 100; its next
  // Lock seeks back to 100.
  container->Seek(0, 0);
  char other[5];
  container->Read(other, 5);
  {
    ZTDataLock<ZTDataStreamIn> holder(filter);
    ASSERT_EQ(holder.Read(buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 100), Digits(300).substr(100, 100));
  }
  // Two reads of 100 came before, so the rest starts at 200.
  EXPECT_EQ(ReadToEnd(filter, 64), Digits(300).substr(200));
  EXPECT_EQ(filter->GetSize(), 300u);
}

TEST(ZTDataFilter, LocksItsUpstreamAndReadsOnlyWhileLocked) {
  const auto upstream = boost::make_shared<CountingStream>();
  const auto filter = boost::make_shared<PassThroughFilter>(upstream);
  char buffer[4];
  // Without a lock the filter has no holder, so the read returns 0 and does not touch the
  // upstream.
  EXPECT_EQ(filter->Read(buffer, 4), 0u) << "not locked";
  EXPECT_EQ(filter->GetSize(), 77u);
  EXPECT_EQ(upstream->locks, 0) << "GetSize does not lock";
  {
    ZTDataLock<ZTDataStreamIn> holder(filter);
    EXPECT_EQ(upstream->locks, 1);
    EXPECT_EQ(holder.Read(buffer, 4), 4u);
    EXPECT_EQ(upstream->unlocks, 0);
  }
  EXPECT_EQ(upstream->unlocks, 1);
}

}  // namespace
