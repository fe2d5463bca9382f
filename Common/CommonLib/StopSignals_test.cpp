#include "Common/CommonLib/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace {

using ZentrelCommon::SignalCancelable;
using ZentrelCommon::StopSignals;

// The first stop signal is the one kept, the process goes on, the pipe becomes readable and a
// cancel request sees it. (The handlers stay for the rest of this test program.)
TEST(StopSignals, ASignalBecomesAStopRequestAndNothingElse) {
  SignalCancelable cancelable;
  StopSignals::Install();
  StopSignals::Install();
  ASSERT_GE(StopSignals::ReadFd(), 0);
  EXPECT_FALSE(cancelable.IsCancelled());
  pollfd waiting{StopSignals::ReadFd(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&waiting, 1, 0));

  ASSERT_EQ(0, std::raise(SIGHUP));
  ASSERT_EQ(0, std::raise(SIGTERM));
  EXPECT_EQ(SIGHUP, StopSignals::Received());
  EXPECT_TRUE(cancelable.IsCancelled());
  EXPECT_EQ(1, ::poll(&waiting, 1, 0));
  char bytes[4];
  EXPECT_EQ(2, ::read(StopSignals::ReadFd(), bytes, sizeof bytes));
}

TEST(SignalCancelable, CancelAloneCancels) {
  SignalCancelable cancelable;
  cancelable.Cancel();
  EXPECT_TRUE(cancelable.IsCancelled());
}

}  // namespace
