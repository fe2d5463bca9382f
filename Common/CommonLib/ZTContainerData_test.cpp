/*
 * Checks the in-memory data objects over a string, a byte vector and the fixed array, and the lock
 * token that guards data objects. The tests that write keep their own pointer to the container and
 * look into it afterwards, so they see what reached the shared bytes. Two fakes, ScriptedSource
 * and CountingLockable, count lock calls instead of locking, which shows when a lock is taken and
 * given back. Only the last test runs a second thread and relies on a real mutex.
 */
#include "Common/CommonLib/ZTContainerData.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<unsigned char>;

boost::shared_ptr<ZTVectorData> VectorOf(const std::string& text) {
  return boost::make_shared<ZTVectorData>(boost::make_shared<Bytes>(text.begin(), text.end()));
}

TEST(ZTContainerData, ReadCopiesFromThePositionAndStopsAtTheEnd) {
  auto text = boost::make_shared<std::string>("hello world");
  ZTStringData data(text);
  char buffer[8] = {};
  EXPECT_EQ(data.Read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Eight are asked for, but only 11 - 5 = 6 are left.
  EXPECT_EQ(data.Read(buffer, 8), 6u);
  EXPECT_EQ(std::string(buffer, 6), " world");
  EXPECT_EQ(data.Read(buffer, 8), 0u);
  EXPECT_EQ(data.Seek(0, 1), 11);
  EXPECT_EQ(data.GetSize(), 11u);
}

TEST(ZTContainerData, SeekTargetsAndClamping) {
  auto text = boost::make_shared<std::string>("abcdef");
  ZTStringData data(text);
  EXPECT_EQ(data.Seek(-5, 0), 0);
  EXPECT_EQ(data.Seek(2, 0), 2);
  // Whence 1 counts from the position, 2 + 3 = 5; whence 2 on the next line counts from the
  // length, 6 - 1 = 5.
  EXPECT_EQ(data.Seek(3, 1), 5);
  EXPECT_EQ(data.Seek(-1, 2), 5);
  EXPECT_EQ(data.Seek(3, 7), 5) << "an unknown whence leaves the position where it was";
  EXPECT_EQ(data.Seek(-100, 1), 0);
}

TEST(ZTContainerData, SeekBeyondTheEndDoesNotGrowOnlyWriteDoes) {
  auto bytes = boost::make_shared<Bytes>();
  ZTVectorData data(bytes);
  EXPECT_EQ(data.Seek(10, 0), 10);
  EXPECT_TRUE(bytes->empty());
  char buffer[4];
  EXPECT_EQ(data.Read(buffer, 4), 0u) << "reading past the end neither fails loudly nor grows";
  EXPECT_TRUE(bytes->empty());
  // The position is 10, so the vector is resized to 12, which zeroes the gap, and the two bytes go
  // in at 10.
  EXPECT_EQ(data.Write("xy", 2), 2u);
  EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'}));
}

TEST(ZTContainerData, WritePastTheEndGrowsTheSharedContainer) {
  auto bytes = boost::make_shared<Bytes>(Bytes{'a', 'b', 'c'});
  ZTVectorData data(bytes);
  data.Seek(2, 0);
  // The write ends at 2 + 4 = 6, past the length of 3: 'c' is overwritten and three bytes are
  // added.
  EXPECT_EQ(data.Write("WXYZ", 4), 4u);
  EXPECT_EQ(*bytes, (Bytes{'a', 'b', 'W', 'X', 'Y', 'Z'}));
  EXPECT_EQ(data.Seek(0, 1), 6);
}

TEST(ZTContainerData, FixedArrayNeverGrows) {
  auto array = boost::make_shared<ZTFixedBytes>();
  ZTFixedData data(array);
  EXPECT_EQ(data.GetSize(), kZTFixedContainerSize);
  EXPECT_EQ(data.Seek(5, 2), static_cast<int64_t>(kZTFixedContainerSize));
  EXPECT_EQ(data.Seek(-5, 1), 20395);
  // Only 20400 - 20395 = 5 bytes fit, so "01234" is stored and '4' lands in the last element. A
  // full array gives a short count, not an error, so callers must look at the result.
  EXPECT_EQ(data.Write("0123456789", 10), 5u);
  EXPECT_EQ((*array)[20399], '4');
  EXPECT_EQ(data.Write("x", 1), 0u);
  unsigned char buffer[16];
  data.Seek(20398, 0);
  EXPECT_EQ(data.Read(buffer, 16), 2u);
}

// A readable source that counts its reads and can deliver fewer bytes than it announces.
class ScriptedSource : public ZTDataStreamIn {
 public:
  ScriptedSource(std::string bytes, uint64_t announced) : bytes_(std::move(bytes)), announced_(announced) {}
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }
  uint64_t GetSize() override { return announced_; }
  size_t Read(void* buffer, size_t count) override {
    ++reads;
    // The position never passes the size, so the subtraction cannot wrap. At the end n is 0, and
    // that read is counted too.
    const size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  int reads = 0, locks = 0, unlocks = 0;

 private:
  std::string bytes_;
  size_t position_ = 0;
  uint64_t announced_;
};

TEST(ZTContainerData, StreamCopyConstructor) {
  const std::string text(2500, 'q');
  struct Case {
    const char* name;
    uint64_t announced;
    size_t expectedSize;
    int expectedReads;
  };
  // With an unknown size the reads give 1024, 1024, 452 and then 0, hence four. With 4000
  // announced the vector is sized to 4000, then cut to the 2500 that one Read delivered.
  for (const Case& c : {Case{"known size: a single read", 2500, 2500, 1},
                        Case{"unknown size (0): 1024-byte blocks to the end", 0, 2500, 4},
                        Case{"unknown size (all ones): never pre-sized", kUnknownDataSize, 2500, 4},
                        Case{"announced more than delivered: keeps what came", 4000, 2500, 1}}) {
    ScriptedSource source(text, c.announced);
    ZTVectorData copy(source);
    EXPECT_EQ(copy.Container()->size(), c.expectedSize) << c.name;
    EXPECT_EQ(source.reads, c.expectedReads) << c.name;
    // One lock spans the whole copy, however many reads it takes, and is also released on the
    // early return of the known-size path.
    EXPECT_EQ(source.locks, 1) << c.name;
    EXPECT_EQ(source.unlocks, 1) << c.name;
  }
}

// Counts lock calls so the sharing of one token can be observed.
class CountingLockable : public ZTDataReadable {
 public:
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }
  uint64_t GetSize() override { return 0; }
  size_t Read(void*, size_t) override { return 0; }
  int64_t Seek(int64_t, int) override { return 0; }
  int locks = 0, unlocks = 0;
};

TEST(ZTDataLock, CopiesAndCastsShareOneToken) {
  auto object = boost::make_shared<CountingLockable>();
  {
    // Declared outside the inner scope so that both outlive the holder they are filled from.
    ZTDataLock<ZTDataStreamIn> copy;
    ZTDataLock<ZTDataSeekable> cast;
    {
      ZTDataLock<ZTDataReadable> holder(object);
      copy = holder.Cast<ZTDataStreamIn>();
      cast = holder.Cast<ZTDataSeekable>();
      ZTDataLock<ZTDataReadable> second = holder;
      EXPECT_EQ(object->locks, 1);
    }
    EXPECT_EQ(object->unlocks, 0) << "copies outlive the holder they came from";
    ASSERT_TRUE(copy);
    ASSERT_TRUE(cast);
    // Assigning an empty holder gives up one share; the cast still has the token, so the unlock
    // comes only when it leaves the scope.
    copy = ZTDataLock<ZTDataStreamIn>();
    EXPECT_EQ(object->unlocks, 0);
  }
  EXPECT_EQ(object->locks, 1);
  EXPECT_EQ(object->unlocks, 1);
}

TEST(ZTDataLock, CastToAnAbsentInterfaceIsEmptyAndKeepsTheLock) {
  auto object = boost::make_shared<CountingLockable>();
  ZTDataLock<ZTDataReadable> holder(object);
  ZTDataLock<ZTDataStreamOut> writer = holder.Cast<ZTDataStreamOut>();
  EXPECT_FALSE(writer);
  // The token must be empty as well, or a failed cast would keep the object locked through a
  // holder that tests as false.
  EXPECT_FALSE(writer.lock);
  EXPECT_FALSE(ZTDataLock<ZTDataReadable>().Cast<ZTDataStreamIn>());
  EXPECT_EQ(object->unlocks, 0);
}

TEST(ZTDataLock, ExcludesOtherThreadsUntilTheLastHolderGoes) {
  // The other thread asks for the lock once this one holds it, and reads what this one writes
  // just before it lets go: only the lock orders the two, so a lock that let the other thread in
  // early shows as the value before (and as a race to ThreadSanitizer).
  auto data = VectorOf("x");
  std::string seen;
  std::string written = "before";
  std::promise<void> asking;
  // Taken before the thread starts, so this side is sure to have the lock first; the unique_ptr
  // lets it be released midway by reset.
  auto holder = std::make_unique<ZTDataLock<ZTDataReadable>>(data);
  std::thread other([&] {
    // Set before the lock is asked for, since the constructor below blocks until the holder goes.
    // It tells that the thread runs, not that it already waits; the result is the same either way.
    asking.set_value();
    ZTDataLock<ZTDataReadable> mine(data);
    seen = written;
  });
  asking.get_future().wait();
  written = "after";
  holder.reset();
  // The join must come before the check, as it is what makes reading the other thread's result
  // here free of a race.
  other.join();
  EXPECT_EQ(seen, "after");
}

}  // namespace
