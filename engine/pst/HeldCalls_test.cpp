/*
 * These tests send calls through OrderedLogger and OrderedPresenter into recording doubles and
 * check when, where and in what order they arrive. They cover a thread without a HeldCalls, a
 * worker whose calls are taken in two batches and run after it has ended, and two threads of which
 * one holds. The workers are joined before their results are read, so the checks do not depend on
 * timing.
 */
#include "engine/pst/HeldCalls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"

namespace {

using namespace ZentrelMIMEEngineCommon;
using testing::ElementsAre;
using testing::IsEmpty;

// A logger that refuses every line.
class RefusingLogger : public RecordingLogger {
 public:
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override {
    // The line is recorded before it is refused, so a test can tell a refused line from one that
    // never arrived.
    RecordingLogger::Log(message, toMemory, toFile);
    return false;
  }
};

// Makes every call of the presenter interface once, in a fixed order.
void CallEveryPresenterMethod(ZentrelCommon::IProgressPresenter& presenter) {
  // The values differ from one another, so a call forwarded to the wrong method or with the wrong
  // argument shows up in the checks.
  presenter.SetCurrentTotal(7);
  presenter.SetOverallTotal(9);
  presenter.Advance(2);
  presenter.SetCurrentName(L"current");
  presenter.SetOverallFoldersLabel(L"label");
  presenter.PostMessage(L"message");
  presenter.PostFilePath(L"/path");
}

void ExpectEveryPresenterCallArrived(const RecordingProgress& progress) {
  EXPECT_EQ(7, progress.currentTotal);
  EXPECT_EQ(9, progress.overallTotal);
  EXPECT_EQ(2, progress.advanced);
  EXPECT_EQ(L"current", progress.currentName);
  EXPECT_EQ(L"label", progress.foldersLabel);
  // Exactly one element is expected, so a call that is made twice fails as well as one that is
  // lost.
  EXPECT_THAT(progress.messages, ElementsAre(L"message"));
  EXPECT_THAT(progress.filePaths, ElementsAre(L"/path"));
}

TEST(HeldCallsTest, WithoutHoldingCallsGoStraightThroughWithTheLoggersAnswer) {
  const auto logger = boost::make_shared<RefusingLogger>();
  const auto progress = boost::make_shared<RecordingProgress>();
  OrderedLogger ordered(logger);
  OrderedPresenter presenter(progress);
  EXPECT_FALSE(HeldCalls::Holding());
  // The false can only come from the wrapped logger, since a held line would have returned true.
  EXPECT_FALSE(ordered.Log(L"line", true, false));
  ASSERT_EQ(1u, logger->Lines().size());
  EXPECT_TRUE(logger->Lines()[0].toMemory);
  EXPECT_FALSE(logger->Lines()[0].toFile);
  CallEveryPresenterMethod(presenter);
  ExpectEveryPresenterCallArrived(*progress);
}

TEST(HeldCallsTest, CallsOnAHoldingThreadAreKeptInOrderAndMadeWhereTheyAreRun) {
  const auto logger = boost::make_shared<RefusingLogger>();
  const auto progress = boost::make_shared<RecordingProgress>();
  std::vector<std::function<void()>> first;
  std::vector<std::function<void()>> second;
  std::thread worker([&] {
    HeldCalls held;
    EXPECT_TRUE(HeldCalls::Holding());
    OrderedLogger ordered(logger);
    OrderedPresenter presenter(progress);
    // The same logger refuses every line, so true here shows that the answer was given without
    // asking it.
    EXPECT_TRUE(ordered.Log(L"one", false, true));  // a held line counts as taken
    CallEveryPresenterMethod(presenter);
    ordered.Log(L"two", true, true);
    first = held.Take();
    ordered.Log(L"three", true, false);
    second = held.Take();
  });
  // After the join the HeldCalls and both wrappers are destroyed; the closures taken must work
  // without them.
  worker.join();
  EXPECT_THAT(logger->Lines(), IsEmpty());
  EXPECT_THAT(progress->messages, IsEmpty());
  // Line "one", the seven presenter calls and line "two" make nine; "three" came after the first
  // Take and belongs to the second batch.
  ASSERT_EQ(9u, first.size());
  for (const auto& call : first) call();
  EXPECT_THAT(logger->Messages(), ElementsAre(L"one", L"two"));
  ExpectEveryPresenterCallArrived(*progress);
  ASSERT_EQ(1u, second.size());
  second[0]();
  EXPECT_THAT(logger->Messages(), ElementsAre(L"one", L"two", L"three"));
  // The flags travel with the held line: "three" was logged with toMemory true and toFile false.
  EXPECT_TRUE(logger->Lines()[2].toMemory);
  EXPECT_FALSE(logger->Lines()[2].toFile);
}

TEST(HeldCallsTest, OnlyTheHoldingThreadHoldsAndItsDroppedCallsAreNeverMade) {
  const auto logger = boost::make_shared<RecordingLogger>();
  OrderedLogger ordered(logger);
  std::thread worker([&] {
    {
      HeldCalls held;
      ordered.Log(L"dropped", false, true);
    }
    // The inner block has ended, so the destructor has cleared this thread's pointer while the
    // thread still runs.
    EXPECT_FALSE(HeldCalls::Holding());
    HeldCalls::CallInOrder([] {});  // goes straight through
  });
  worker.join();
  EXPECT_THAT(logger->Lines(), IsEmpty());
  std::vector<std::function<void()>> held;
  {
    HeldCalls here;
    // The wrapper is shared by both threads; holding depends on the calling thread, not on the
    // logger object.
    std::thread other([&] { ordered.Log(L"from another thread", false, true); });
    other.join();
    ordered.Log(L"held here", false, true);
    // Taking the calls before the block ends saves them from being dropped with the instance.
    held = here.Take();
  }
  EXPECT_THAT(logger->Messages(), ElementsAre(L"from another thread"));
  ASSERT_EQ(1u, held.size());
  held[0]();
  EXPECT_THAT(logger->Messages(), ElementsAre(L"from another thread", L"held here"));
}

}  // namespace
