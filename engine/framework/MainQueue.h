// The hand-off of work to the application's main thread. The engine knows no window toolkit: the
// application installs its own runner at start-up (one that queues the task on the main dispatch
// queue and returns at once), and tests install one of their own.
#pragma once

#include <functional>

namespace ZentrelMIMEEngineCommon {

using MainQueueTask = std::function<void()>;
using MainQueueRunner = std::function<void(MainQueueTask)>;

// Installs `runner` for the whole process and returns the one it replaces (empty at first).
MainQueueRunner SetMainQueueRunner(MainQueueRunner runner);

// Hands `task` to the installed runner. Without a runner the task cannot reach the main thread:
// it is dropped and a diagnostic line says so. May be called from any thread.
void RunOnMainQueue(MainQueueTask task);

}  // namespace ZentrelMIMEEngineCommon
