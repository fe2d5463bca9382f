// The engine's road to the GUI thread. While an installation lives, every task handed to
// RunOnMainQueue (from any thread) is queued on the event loop of the context object's thread and
// run there later, once, in submission order with the other queued work; a task handed over on
// the GUI thread itself never runs before RunOnMainQueue returns.
#pragma once

#include <QObject>

#include "engine/framework/MainQueue.h"

class MainQueueRunnerInstallation {
 public:
  // REQUIRES: `context` outlives the installation; it is normally the application object.
  explicit MainQueueRunnerInstallation(QObject* context);
  // Puts the runner back that this one replaced; tasks handed over afterwards no longer reach
  // the event loop.
  ~MainQueueRunnerInstallation();
  MainQueueRunnerInstallation(const MainQueueRunnerInstallation&) = delete;
  MainQueueRunnerInstallation& operator=(const MainQueueRunnerInstallation&) = delete;

 private:
  ZentrelMIMEEngineCommon::MainQueueRunner previous_;
};
