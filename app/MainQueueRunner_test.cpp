/*
 * Checks the runner against a real event loop, which the tests turn by hand with sendPostedEvents,
 * so that they can look at the state before and after a queued task runs.
 */
#include "app/MainQueueRunner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/framework/testing/MainQueueRecorder.h"

namespace {

using ZentrelMIMEEngineCommon::RunOnMainQueue;

TEST(MainQueueRunner, TasksRunLaterOnTheGuiThreadInOrder) {
  MainQueueRunnerInstallation installation(QCoreApplication::instance());
  std::vector<int> ran;
  std::vector<bool> onGuiThread;
  const auto task = [&](int number) {
    return [&, number] {
      ran.push_back(number);
      onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    };
  };
  RunOnMainQueue(task(1));
  EXPECT_TRUE(ran.empty()) << "a task handed over on the GUI thread does not run before the call returns";
  std::thread worker([&] {
    RunOnMainQueue(task(2));
    RunOnMainQueue(task(3));
  });
  // The join ends the worker before the queue is emptied, so the order 1, 2, 3 is certain.
  worker.join();
  EXPECT_TRUE(ran.empty());
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(onGuiThread, (std::vector<bool>{true, true, true}));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ran.size(), 3u) << "each task runs once";
}

// The empty task must leave one diagnostic line and nothing that throws when the events are sent.
TEST(MainQueueRunner, AnEmptyTaskIsDropped) {
  MainQueueRunnerInstallation installation(QCoreApplication::instance());
  DiagnosticCapture capture;
  RunOnMainQueue({});
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(capture.Count("ERROR: RunOnMainQueue - empty task dropped"), 1);
}

// The recorder is the runner in place before the installation, so its Pending() count shows which
// of the two received a task.
TEST(MainQueueRunner, TheReplacedRunnerComesBack) {
  MainQueueRecorder recorder;
  int ran = 0;
  {
    MainQueueRunnerInstallation installation(QCoreApplication::instance());
    RunOnMainQueue([&] { ++ran; });
    EXPECT_EQ(recorder.Pending(), 0u);
  }
  RunOnMainQueue([&] { ran += 10; });
  EXPECT_EQ(recorder.Pending(), 1u);
  QCoreApplication::sendPostedEvents();
  // Only the first task went to the event loop, giving 1; the second adds its 10 when the recorder
  // runs it, giving 11.
  EXPECT_EQ(ran, 1);
  recorder.RunAll();
  EXPECT_EQ(ran, 11);
}

}  // namespace
