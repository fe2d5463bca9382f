// The export task and its progress sheet. The task runs on a thread of its own: it runs the
// engine's whole PST export of the ticked folders (the export folder "Exported PST Files",
// numbered when taken, in the chosen folder, with the detailed log and the PST files, all closed
// at the end) and hands the result, the brief report, the PST files written and the number of
// items met back to the shared state. Meanwhile the sheet, over the main window, shows the
// export's progress in lines that keep their place and offers Cancel. Cancel, Escape and the
// sheet's close button ask "Stop the export?" first, as closing the main window does; the export
// stops only on the user's answer. The sheet does not block the main window, so that a request to
// close it is heard; the main window takes no other input while an export runs.
//
// The task reads a copy of the state taken on the GUI thread when it starts, and its results
// reach the shared state on the GUI thread, just before the sheet closes; display values cross
// through one coalescing queue, so a fast export never floods the event loop. No call of the task
// waits for the GUI thread. Every failure of the task, an exception included, ends in the report
// as a failed export.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QStringList>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppStateData.h"
#include "app/CoalescedUpdates.h"
#include "app/ProgressSheet.h"
#include "engine/framework/AssetTypes.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/pst/PSTExport.h"

class QAbstractButton;
class UserDefaults;

// The name of the user default that holds the largest size of one output file in whole gibibytes
// (0 or absent: no limit).
inline constexpr char kMaxPSTFileSizeKey[] = "maxPSTFileSize";

class ProgressViewController : public QObject {
  Q_OBJECT

 public:
  // Runs one whole export on the calling thread (the engine's PST export).
  using ExportRunner = std::function<ZentrelMIMEEngineCommon::PSTExportResult(
      const ZentrelMIMEEngineCommon::PSTExportRequest& request,
      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable)>;

  // The PST files of this application. `defaults` (null: the user's) gives the size limit.
  explicit ProgressViewController(UserDefaults* defaults = nullptr, QObject* parent = nullptr);
  // Asks a running export to stop and waits until it has.
  ~ProgressViewController() override;

  // Test seam: how every later export runs.
  void setExportRunner(ExportRunner runner) { exportRunner_ = std::move(runner); }

  // Starts the export of the shared state's selection into its ExportPath on the export thread,
  // with the sheet over `window`. Clears the cancel flag, LogReportPath and BriefReportPath first.
  // REQUIRES: GUI thread; the shared state exists; no export is running.
  void doExport(QWidget* window);
  bool isExporting() const { return exportThread_.joinable(); }

  // Shows the sheet over `window`.
  void beginProgress(QWidget* window);
  // Closes the sheet and tells the workflow the export has ended.
  void endProgress();
  // The export stops before its next item; the sheet stays until it has.
  void clickCancel() { set_cancelProgress(true); }
  // The sheet's Cancel, Escape and close: asks whether to stop the export (clickCancel on yes);
  // while the question is up, another request raises it.
  void askToStop();
  // The question of askToStop; null when none is open.
  QMessageBox* stopQuestion() const { return stopQuestion_; }

  // The question asked before an export is stopped, over `parent`, not yet shown: "Stop the
  // export?", with `stopText` on the button that stops (its clicked signal is the caller's) and
  // "Continue Export", which Enter and Escape press. It deletes itself when closed.
  static QMessageBox* MakeStopQuestion(QWidget* parent, const QString& stopText, const QString& informativeText);
  // The button of a stop question that stops the export.
  static QAbstractButton* StopButton(QMessageBox* question);

  // Post operations: any thread; the value is shown on the GUI thread soon after.
  void postProgressMessage(const QString& text);
  void postFilePath(const QString& text);
  void postCurrentProgressLabel(const QString& text);
  void postCurrentProgressValue(double percent);
  void postOverallFoldersLabel(const QString& text);
  void postOverallItemsLabel(const QString& text);
  void postOverallProgressValue(double percent);
  // The bars' own texts (the count done of a known total); empty shows none.
  void postCurrentProgressText(const QString& text);
  void postOverallProgressText(const QString& text);

  // The display fields; GUI thread.
  const QString& progressMessage() const { return progressMessage_; }
  void setProgressMessage(const QString& text);
  const QString& filePath() const { return filePath_; }
  void setFilePath(const QString& text);
  const QString& currentProgressLabel() const { return currentProgressLabel_; }
  void setCurrentProgressLabel(const QString& text);
  double currentProgressValue() const { return currentProgressValue_; }
  void setCurrentProgressValue(double percent);
  const QString& overallFoldersLabel() const { return overallFoldersLabel_; }
  void setOverallFoldersLabel(const QString& text);
  const QString& overallItemsLabel() const { return overallItemsLabel_; }
  void setOverallItemsLabel(const QString& text);
  double overallProgressValue() const { return overallProgressValue_; }
  void setOverallProgressValue(double percent);
  const QString& currentProgressText() const { return currentProgressText_; }
  void setCurrentProgressText(const QString& text);
  const QString& overallProgressText() const { return overallProgressText_; }
  void setOverallProgressText(const QString& text);

  // The cancel flag; any thread.
  bool _cancelProgress() const { return cancelProgress_.load(); }
  void set_cancelProgress(bool cancel) { cancelProgress_.store(cancel); }

  // The sheet; null before the first export.
  ProgressSheet* progressWindowDetailed() const { return progressWindowDetailed_; }

 signals:
  // The export has ended and its results are in the shared state.
  void workflowStepCompleted(QObject* sender);

 private:
  // What the task needs of the shared state, copied on the GUI thread.
  struct ExportRequest {
    QString chosenFolder;
    std::vector<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>> folders;  // empty rows stay empty
    int32_t sourceFormat = 0;
    bool hideEmptyFolders = false;
    bool mergeContacts = false;
    bool mergeCalendar = false;
    int64_t maxPSTFileSize = 0;  // whole gibibytes
    QStringList sourceNotes;
  };
  // What the task leaves for the shared state.
  struct ExportResult {
    std::optional<QString> exportPath;
    std::optional<QString> logReportPath;
    int32_t code = ZentrelMIMEEngineCommon::kOperationFailed;
    QString briefReport;
    QList<ExportedPSTFile> pstFiles;
    qint64 itemCount = 0;
  };
  // The display fields posted since the last flush.
  struct PendingDisplay {
    std::optional<QString> progressMessage, filePath, currentProgressLabel, overallFoldersLabel, overallItemsLabel,
        currentProgressText, overallProgressText;
    std::optional<double> currentProgressValue, overallProgressValue;
  };

  // The task, on the export thread.
  void runExport(const ExportRequest& request);
  // GUI thread: stores the results, then ends the sheet.
  void finishExport(const ExportResult& result);
  void applyDisplay(PendingDisplay values);
  void showFields();

  UserDefaults* const defaults_;
  ExportRunner exportRunner_;
  std::atomic<bool> cancelProgress_{false};
  std::thread exportThread_;
  CoalescedUpdates<PendingDisplay> display_;

  QString progressMessage_;
  QString filePath_;
  QString currentProgressLabel_;
  double currentProgressValue_ = 0.0;
  QString overallFoldersLabel_;
  QString overallItemsLabel_;
  double overallProgressValue_ = 0.0;
  QString currentProgressText_;
  QString overallProgressText_;

  // The sheet and its controls; the controls are used only while the sheet exists.
  QPointer<ProgressSheet> progressWindowDetailed_;
  QPointer<QMessageBox> stopQuestion_;
  QLabel* progressMessageLabel_ = nullptr;
  QLabel* filePathLabel_ = nullptr;
  QLabel* currentLabel_ = nullptr;
  QProgressBar* currentBar_ = nullptr;
  QLabel* foldersLabel_ = nullptr;
  QLabel* itemsLabel_ = nullptr;
  QProgressBar* overallBar_ = nullptr;
};
