// The loading sheet and the engine's view of it. While a store opens on the loading thread, the
// sheet, modal to the main window, shows the engine's last message and the path it is reading,
// and offers Cancel, which the engine sees through LoadingCancelable.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "app/CoalescedUpdates.h"
#include "app/ProgressSheet.h"

class LoadingProgressController : public QObject {
  Q_OBJECT

 public:
  explicit LoadingProgressController(QObject* parent = nullptr);
  ~LoadingProgressController() override;

  // Shows the sheet over `window`; GUI thread.
  void beginProgress(QWidget* window);
  // Closes the sheet; GUI thread.
  void endProgress();
  // The sheet's Cancel: the load stops at the engine's next check; the sheet stays until it has.
  void clickCancel() { setCancel(true); }

  // Any thread; shown on the GUI thread soon after.
  void postProgressMessage(const QString& text);
  void postFilePath(const QString& text);

  // GUI thread.
  const QString& progressMessage() const { return progressMessage_; }
  void setProgressMessage(const QString& text);
  const QString& filePath() const { return filePath_; }
  void setFilePath(const QString& text);

  // Any thread.
  bool cancel() const { return cancel_.load(); }
  void setCancel(bool cancel) { cancel_.store(cancel); }

  // The sheet; null before the first load.
  ProgressSheet* progressWindow() const { return progressWindow_; }

 private:
  struct PendingTexts {
    std::optional<QString> progressMessage;
    std::optional<QString> filePath;
  };

  std::atomic<bool> cancel_{false};
  CoalescedUpdates<PendingTexts> texts_;
  QString progressMessage_;
  QString filePath_;
  QPointer<ProgressSheet> progressWindow_;
  QLabel* messageLabel_ = nullptr;
  QLabel* filePathLabel_ = nullptr;
};

// The engine's progress calls during a load: the folder names and messages become the sheet's
// message line, the source path its file line; totals and advances are not shown.
class LoadingProgressPresenterWrapper : public ZentrelCommon::IProgressPresenter {
 public:
  // REQUIRES: `controller` outlives the wrapper.
  explicit LoadingProgressPresenterWrapper(LoadingProgressController* controller) : controller_(controller) {}

  void SetCurrentTotal(int64_t) override {}
  void SetOverallTotal(int64_t) override {}
  void Advance(int64_t) override {}
  void SetCurrentName(const std::wstring& name) override;
  void SetOverallFoldersLabel(const std::wstring&) override {}
  void PostMessage(const std::wstring& message) override;
  void PostFilePath(const std::wstring& path) override;

 private:
  LoadingProgressController* const controller_;
};

// The sheet's Cancel as the engine polls it.
class LoadingCancelable : public ZentrelCommon::ICancelable {
 public:
  // REQUIRES: `controller` outlives the cancelable.
  explicit LoadingCancelable(LoadingProgressController* controller) : controller_(controller) {}

  bool IsCancelled() override { return controller_->cancel(); }
  void Cancel() override { controller_->setCancel(true); }

 private:
  LoadingProgressController* const controller_;
};

// The load's logger: keeps every line a store logs for the user while it opens (a file or folder
// it could not read, why the source is not what it was taken for). Nothing goes to a file.
class LoadingLogger : public ZentrelCommon::ILogger {
 public:
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override;
  boost::shared_ptr<ZTFileData> GetLogFile() override { return {}; }
  std::string GetLogPath() override { return {}; }
  std::wstring GetLogText(uint64_t tail) override;

  // The lines logged so far, in order; any thread.
  QStringList lines() const;

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
};
