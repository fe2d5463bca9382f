#include "Common/CommonLib/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

using ZentrelCommon::SignalCancelable;
using ZentrelCommon::StopSignals;

// The first stop signal is the one kept, the process goes on, the pipe becomes readable and a
// cancel request sees it. (The handlers stay for the rest of this test program.)
TEST(StopSignals, ASignalBecomesAStopRequestAndNothingElse) {
  // As a process started from a terminal has them, however this test program was started.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_DFL);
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

// A stop signal the process was started with ignored stays ignored: SIGHUP under nohup, SIGINT of a
// job a shell runs in the background. The others become stop requests all the same. (A process of
// its own, started afresh, so that the handlers are installed here first.)
TEST(StopSignalsDeathTest, ASignalIgnoredAtTheStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto startedIgnoring = [] {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    StopSignals::Install();
    std::raise(SIGHUP);
    std::raise(SIGINT);
    const bool noneYet = StopSignals::Received() == 0;
    struct sigaction hangup {};
    ::sigaction(SIGHUP, nullptr, &hangup);
    std::raise(SIGTERM);
    std::_Exit(noneYet && hangup.sa_handler == SIG_IGN && StopSignals::Received() == SIGTERM ? 0 : 1);
  };
  EXPECT_EXIT(startedIgnoring(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalCancelable, CancelAloneCancels) {
  SignalCancelable cancelable;
  cancelable.Cancel();
  EXPECT_TRUE(cancelable.IsCancelled());
}

}  // namespace
