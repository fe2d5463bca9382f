#include "app/MainQueueRunner.h"

#include <QMetaObject>

#include "Common/CommonLib/DiagnosticLog.h"

MainQueueRunnerInstallation::MainQueueRunnerInstallation(QObject* context)
    : previous_(ZentrelMIMEEngineCommon::SetMainQueueRunner([context](ZentrelMIMEEngineCommon::MainQueueTask task) {
        // An empty task would throw inside the event loop, where nothing can catch it.
        if (!task) {
          ZT_DIAGNOSTIC_ERROR("%s ERROR: RunOnMainQueue - empty task dropped\n");
          return;
        }
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
      })) {}

MainQueueRunnerInstallation::~MainQueueRunnerInstallation() {
  ZentrelMIMEEngineCommon::SetMainQueueRunner(std::move(previous_));
}
