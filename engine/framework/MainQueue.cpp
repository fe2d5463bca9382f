/*
 * Keeps one process-wide runner behind a mutex and hands tasks to a copy of it, so installing a
 * runner and posting tasks can happen on different threads.
 */
#include "engine/framework/MainQueue.h"

#include <boost/thread/mutex.hpp>

#include "Common/CommonLib/DiagnosticLog.h"

namespace ZentrelMIMEEngineCommon {

namespace {

boost::mutex& RunnerLock() {
  static boost::mutex* lock = new boost::mutex;
  return *lock;
}

MainQueueRunner& InstalledRunner() {
  static MainQueueRunner* runner = new MainQueueRunner;
  return *runner;
}

}  // namespace

MainQueueRunner SetMainQueueRunner(MainQueueRunner runner) {
  boost::mutex::scoped_lock guard(RunnerLock());
  std::swap(InstalledRunner(), runner);
  return runner;
}

void RunOnMainQueue(MainQueueTask task) {
  MainQueueRunner runner;
  {
    // Copying lets the runner be called unlocked: one that runs its task at once may post again
    // without deadlocking on this non-recursive mutex.
    boost::mutex::scoped_lock guard(RunnerLock());
    runner = InstalledRunner();
  }
  if (!runner) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: RunOnMainQueue - no main-queue runner installed, task dropped\n");
    return;
  }
  runner(std::move(task));
}

}  // namespace ZentrelMIMEEngineCommon
