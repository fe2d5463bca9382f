#include "Common/CommonLib/Processors.h"

#include <gtest/gtest.h>

#include <thread>

#include "Common/CommonLib/testing/NarrowedAffinity.h"

namespace {

using ZentrelCommon::UsableProcessorCount;

// Under a narrowed mask the count is the mask's, also in a thread started meanwhile; the old count
// comes back with the old mask.
TEST(ProcessorsTest, TheCountFollowsTheProcessorMask) {
  const unsigned all = UsableProcessorCount();
  ASSERT_GE(all, 1u);
  EXPECT_LE(all, std::thread::hardware_concurrency());
  for (unsigned count : {1u, 2u, 3u}) {
    NarrowedAffinity mask(count);
    if (!mask.narrowed()) continue;  // a machine with fewer processors
    EXPECT_EQ(UsableProcessorCount(), count);
    unsigned inThread = 0;
    std::thread([&] { inThread = UsableProcessorCount(); }).join();
    EXPECT_EQ(inThread, count);
  }
  EXPECT_EQ(UsableProcessorCount(), all);
}

}  // namespace
