/*
 * Checks that a window on in-memory text measures, seeks and reads only the part of its base that
 * it covers, also when windows are nested or locked. Each test builds its own base, so positions
 * and locks don't carry over between tests. A window moves its base's position, so the tests seek
 * before they read.
 */
#include "Common/CommonLib/ZTSubDataReadable.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/ZTContainerData.h"

namespace {

boost::shared_ptr<ZTStringData> Base(const std::string& text) {
  return boost::make_shared<ZTStringData>(boost::make_shared<std::string>(text));
}

// Reads on from the current position; blocks of three bytes make longer windows take several
// reads.
std::string ReadAll(ZTDataReadable& data) {
  std::string out;
  char block[3];
  for (size_t n; (n = data.Read(block, sizeof block)) != 0;) out.append(block, n);
  return out;
}

TEST(ZTSubDataReadable, IsClampedToItsBase) {
  auto base = Base("0123456789AB");
  struct Case {
    int64_t offset;
    uint64_t length;
    uint64_t size;
    std::string content;
  };
  for (const Case& c : {Case{10, 5, 2, "AB"}, Case{2, 4, 4, "2345"}, Case{0, kUnknownDataSize, 12, "0123456789AB"},
                        Case{12, kUnknownDataSize, 0, ""}, Case{20, 3, 0, ""}}) {
    ZTSubDataReadable window(base, c.offset, c.length);
    EXPECT_EQ(window.GetSize(), c.size) << c.offset;
    EXPECT_EQ(window.Seek(0, 2), static_cast<int64_t>(c.size)) << c.offset;
    // An offset past the base's 12 bytes is checked for size and seeking only.
    if (c.offset <= 12) {
      window.Seek(0, 0);
      EXPECT_EQ(ReadAll(window), c.content) << c.offset;
    }
  }
}

TEST(ZTSubDataReadable, SeeksStayInsideTheWindow) {
  auto base = Base("0123456789AB");
  ZTSubDataReadable window(base, 4, 5);
  EXPECT_EQ(window.Seek(-4, 0), 0);
  EXPECT_EQ(base->Seek(0, 1), 4) << "the base rests at the window's offset";
  EXPECT_EQ(window.Seek(3, 1), 3);
  // 3 + 10 would be 13, so the position stops at the window's length, 5.
  EXPECT_EQ(window.Seek(10, 1), 5);
  EXPECT_EQ(window.Seek(-2, 2), 3);
  EXPECT_EQ(window.Seek(7, 9), 0) << "an unknown whence clamps to the start";
  window.Seek(3, 0);
  char buffer[8];
  // From position 3 of 5 only two bytes are left, though the base has more.
  EXPECT_EQ(window.Read(buffer, 8), 2u);
  EXPECT_EQ(std::string(buffer, 2), "78");
}

TEST(ZTSubDataReadable, NestedWindowsLookIntoTheOuterBase) {
  auto base = Base("0123456789AB");
  auto outer = boost::make_shared<ZTSubDataReadable>(base, 10, 5);
  // Offsets add up, 10 + 1 = 11, and the unknown length ends where the outer window does.
  auto inner = boost::make_shared<ZTSubDataReadable>(outer, 1, kUnknownDataSize);
  EXPECT_EQ(inner->Base(), base);
  EXPECT_EQ(inner->Offset(), 11);
  inner->Seek(0, 0);
  EXPECT_EQ(ReadAll(*inner), "B");
  auto deeper = boost::make_shared<ZTSubDataReadable>(boost::make_shared<ZTSubDataReadable>(base, 2, 8), 3, 2);
  EXPECT_EQ(deeper->Offset(), 5);
  deeper->Seek(0, 0);
  EXPECT_EQ(ReadAll(*deeper), "56");
}

TEST(ZTSubDataReadable, LockingAWindowLocksItsBase) {
  auto base = Base("abc");
  auto window = boost::make_shared<ZTSubDataReadable>(base, 1, 1);
  {
    // Released at the end of this scope, before the base is locked directly.
    ZTDataLock<ZTDataReadable> holder(window);
    EXPECT_FALSE(base->Container()->empty());
  }
  ZTDataLock<ZTDataReadable> again(base);  // would block for ever had the window not unlocked the base
}

}  // namespace
