/*
 * Runs an export on its own thread and shows its progress in a sheet. doExport copies the settings
 * out of the shared state, opens the sheet and starts the thread; runExport turns the copy into an
 * engine request, runs it and queues finishExport back to this object's thread, which joins the
 * export thread, stores the results and closes the sheet. Progress takes another path: the post
 * methods fill pending values in display_, and applyDisplay hands them to the setters. The shared
 * state map is not touched on the export thread.
 */
#include "app/ProgressViewController.h"

#include <pthread.h>

#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>
#include <system_error>

#include "app/AppStateData.h"
#include "app/ExportProgressPresenter.h"
#include "app/FolderNodeData.h"
#include "app/FolderViewController.h"
#include "app/UserDefaults.h"

namespace types = ZentrelMIMEEngineCommon;

namespace {

// The bars show tenths of a percent.
constexpr int kBarSteps = 1000;

// Whole gibibytes as bytes; a negative count means no limit, a count too large for 64 bits the
// largest limit there is.
uint64_t GibibytesToBytes(int64_t gibibytes) {
  // Zero also means no limit and is passed on as 0.
  if (gibibytes <= 0) return 0;
  // The largest count that survives the shift is 2^34 - 1, or 17179869183; without this cap the
  // high bits would be lost and a huge limit could become a small one. A count of 50 gives
  // 53687091200 bytes.
  const uint64_t most = std::numeric_limits<uint64_t>::max() >> 30;
  return std::min(static_cast<uint64_t>(gibibytes), most) << 30;
}

// The lines of the message line: a mail's summary is "From", "Date" and "Subject".
constexpr int kMessageLines = 3;
constexpr int kSheetWidth = 560;

// The cast cuts rather than rounds: 42.57 percent gives 425 steps, and 99.99 gives 999, so the bar
// is not full before 100.
void SetBar(QProgressBar* bar, double percent) { bar->setValue(static_cast<int>(percent * kBarSteps / 100.0)); }

// The text serves as the bar's format, in which Qt replaces %p, %v and %m, so a text holding one
// of these is not shown as written.
void SetBarText(QProgressBar* bar, const QString& text) {
  bar->setFormat(text);
  bar->setTextVisible(!text.isEmpty());
}

// A label that holds its place whatever its text: `lines` lines high, and as wide as the sheet
// makes it (a long text is cut at the sheet's edge rather than widening it).
void FixLabelGeometry(QLabel* label, int lines) {
  // Message lines can come from a mail; as plain text, a subject with tags in it is shown
  // literally instead of being rendered.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setFixedHeight(label->fontMetrics().lineSpacing() * lines);
}

}  // namespace

// Without a given UserDefaults the shared standard one is used. It is kept as a plain pointer, so
// a passed object has to live as long as this controller.
ProgressViewController::ProgressViewController(UserDefaults* defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults ? defaults : &UserDefaults::standardUserDefaults()),
      exportRunner_([](const types::PSTExportRequest& request,
                       const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
        return types::RunPSTExport(request, presenter, cancelable);
      }),
      display_(this, [this](PendingDisplay values) { applyDisplay(std::move(values)); }) {}

// The thread uses this object, and destroying a joinable std::thread ends the program, so the
// export is asked to stop and then waited for. This blocks until the runner returns. A
// finishExport queued meanwhile is dropped with its context object, so no completion is reported.
ProgressViewController::~ProgressViewController() {
  if (exportThread_.joinable()) {
    set_cancelProgress(true);
    exportThread_.join();
  }
  delete progressWindowDetailed_;
}

void ProgressViewController::doExport(QWidget* window) {
  // Assigning to a thread that is still joinable would end the program. finishExport has normally
  // joined it already; if an export were still running, this would wait for it.
  if (exportThread_.joinable()) exportThread_.join();
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  // A failed export must not offer the previous export's log, report or files.
  state.remove(kLogReportPath);
  state.remove(kBriefReportPath);
  state.remove(kPSTFiles);
  state.remove(kExportItemCount);

  ExportRequest request;
  // From here on the export works on this copy, so later changes to the shared state do not reach
  // it.
  request.chosenFolder = state.value(kExportPath).toString();
  for (const auto& row : state.value(kSelectedItems).value<FolderViewController::RowList>()) {
    // A missing row becomes a null folder pointer and keeps its place in the list; it is not left
    // out.
    request.folders.push_back(row ? row->getFolder() : FolderNodeData::FolderPtr());
  }
  request.sourceFormat = state.value(kSourceFormatKey).toInt();
  // These three options are on when their key is present, whatever its value: a key stored as
  // false still counts as on, so switching one off means removing the key.
  request.hideEmptyFolders = state.contains(kHideEmptyFolders);
  request.mergeContacts = state.contains(kMergeContacts);
  request.mergeCalendar = state.contains(kMergeCalendar);
  request.maxPSTFileSize = defaults_->integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey));
  request.sourceNotes = state.value(kSourceNotes).toStringList();

  // Cleared once, before the sheet can take a click, so that an early Cancel is never lost.
  set_cancelProgress(false);
  beginProgress(window);
  try {
    exportThread_ = std::thread([this, request = std::move(request)] {
      pthread_setname_np(pthread_self(), "Export");
      runExport(request);
    });
  } catch (const std::system_error& error) {
    // No thread to run on: the export ends at once, as a failed one.
    ExportResult result;
    result.briefReport = QStringLiteral("Exception occurred during export - ") + QString::fromUtf8(error.what());
    // Queued although this is already the right thread: doExport returns before
    // workflowStepCompleted is emitted, just as with an export that did start.
    QMetaObject::invokeMethod(
        this, [this, result] { finishExport(result); }, Qt::QueuedConnection);
  }
}

// Body of the export thread. Each way out ends in the queued finishExport, and no exception may
// leave, since one escaping a thread function ends the program.
void ProgressViewController::runExport(const ExportRequest& request) {
  ExportResult result;
  try {
    types::PSTExportRequest engineRequest;
    engineRequest.chosenFolder = request.chosenFolder.toStdString();
    engineRequest.folders = request.folders;
    engineRequest.hideEmptyFolders = request.hideEmptyFolders;
    engineRequest.mergeContacts = request.mergeContacts;
    engineRequest.mergeCalendar = request.mergeCalendar;
    engineRequest.maxFileBytes = GibibytesToBytes(request.maxPSTFileSize);
    for (const QString& note : request.sourceNotes) engineRequest.sourceNotes.push_back(note.toStdWString());
    // mbox-based stores count bytes, not items.
    const bool knowsTotals =
        request.sourceFormat != types::kStoreAppleMailArchive && request.sourceFormat != types::kStoreMBOXFiles;
    const auto presenter = boost::make_shared<ExportProgressPresenter>(this, knowsTotals);
    // One object serves as both presenter and cancelable. This pointer shares the presenter's
    // ownership count, so the object lives until both are released and is deleted once.
    const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable(presenter, presenter.get());
    const types::PSTExportResult exported = exportRunner_(engineRequest, presenter, cancelable);
    // An empty folder leaves exportPath unset, and finishExport then keeps the folder the user
    // chose. A log path counts only together with an export folder.
    if (!exported.exportFolder.empty()) result.exportPath = QString::fromStdString(exported.exportFolder);
    if (!exported.exportFolder.empty() && !exported.logPath.empty()) {
      result.logReportPath = QString::fromStdString(exported.logPath);
    }
    result.code = static_cast<int32_t>(exported.outcome.code);
    result.briefReport = QString::fromStdWString(exported.briefReport);
    for (const types::PSTOutputFile& file : exported.pstFiles) {
      result.pstFiles.append({QString::fromStdString(file.path), static_cast<qint64>(file.bytes), file.messages});
    }
    // All outcomes count, not just the successes: 90 processed, 3 failed, 5 skipped and 2 ignored
    // give 100.
    result.itemCount = exported.outcome.processedCount + exported.outcome.failedCount + exported.outcome.skippedCount +
                       exported.outcome.ignoredCount;
  } catch (const std::exception& error) {
    // The top of the export thread: whatever the export let through fails it with its text.
    result.code = types::kOperationFailed;
    result.briefReport = QStringLiteral("Exception occurred during export - ") + QString::fromUtf8(error.what());
  } catch (...) {
    result.code = types::kOperationFailed;
    result.briefReport = QStringLiteral("Unknown exception occurred during export.");
  }
  // The result is captured by value because the local is gone when the call runs. With this object
  // as context, the call runs on its thread and is dropped if the object is destroyed first.
  QMetaObject::invokeMethod(
      this, [this, result] { finishExport(result); }, Qt::QueuedConnection);
}

void ProgressViewController::finishExport(const ExportResult& result) {
  // Queuing this call was the thread's last step, so the wait is short. When no thread could be
  // started there is nothing to join.
  if (exportThread_.joinable()) exportThread_.join();
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  if (result.exportPath) state[kExportPath] = *result.exportPath;
  if (result.logReportPath) state[kLogReportPath] = *result.logReportPath;
  // All results are stored before endProgress, because its signal tells the receivers that they
  // can be read.
  state[kExportResult] = result.code;
  // The entry holds the report's text, not a path.
  state[kBriefReportPath] = result.briefReport;
  state[kPSTFiles] = QVariant::fromValue(result.pstFiles);
  state[kExportItemCount] = result.itemCount;
  // Display values still pending belong to the export that ended; a question about it has no
  // object any more.
  display_.flush();
  if (stopQuestion_) stopQuestion_->reject();
  endProgress();
}

// Builds the question without showing it. It deletes itself when closed, so a plain pointer to it
// must not be used after that.
QMessageBox* ProgressViewController::MakeStopQuestion(QWidget* parent, const QString& stopText,
                                                      const QString& informativeText) {
  auto* question = new QMessageBox(QMessageBox::Question, QStringLiteral("Stop the export?"),
                                   QStringLiteral("An export is running."), QMessageBox::NoButton, parent);
  question->setInformativeText(informativeText);
  question->addButton(stopText, QMessageBox::DestructiveRole);
  // Going on is the safe answer: Enter and Escape keep the export.
  QPushButton* keep = question->addButton(QStringLiteral("Co&ntinue Export"), QMessageBox::RejectRole);
  question->setDefaultButton(keep);
  question->setEscapeButton(keep);
  question->setAttribute(Qt::WA_DeleteOnClose);
  return question;
}

// Finds the button by its role because the text differs by caller. Null when no button has that
// role; MakeStopQuestion adds exactly one.
QAbstractButton* ProgressViewController::StopButton(QMessageBox* question) {
  for (QAbstractButton* button : question->buttons()) {
    if (question->buttonRole(button) == QMessageBox::DestructiveRole) return button;
  }
  return nullptr;
}

void ProgressViewController::askToStop() {
  // A question answered is closed, though it may not be deleted yet.
  if (stopQuestion_ && stopQuestion_->isVisible()) {
    stopQuestion_->raise();
    return;
  }
  // The export may have ended before the request arrived, and then there is nothing to ask.
  if (!isExporting()) return;
  QMessageBox* question =
      MakeStopQuestion(progressWindowDetailed_, QStringLiteral("&Stop Export"),
                       QStringLiteral("Stop the export? What was written so far stays in the export folder, with its "
                                      "log."));
  // Tied to the stop button rather than to the closing of the question, so the reject() in
  // finishExport closes it without cancelling anything.
  connect(StopButton(question), &QAbstractButton::clicked, this, &ProgressViewController::clickCancel);
  stopQuestion_ = question;
  question->open();
}

void ProgressViewController::beginProgress(QWidget* window) {
  if (progressWindowDetailed_ && progressWindowDetailed_->parentWidget() != window) {
    // The flags are passed on because setParent with a parent alone clears the window flag and
    // would embed the sheet in the window as a child widget.
    progressWindowDetailed_->setParent(window, progressWindowDetailed_->windowFlags());
  }
  // The sheet is built once and used again, so its signal is connected here, once; connecting at
  // each export would run askToStop several times for one click.
  if (!progressWindowDetailed_) {
    auto* sheet = new ProgressSheet(window);
    sheet->setWindowTitle(QStringLiteral("Exporting"));
    progressMessageLabel_ = new QLabel(sheet);
    filePathLabel_ = new QLabel(sheet);
    currentLabel_ = new QLabel(sheet);
    currentBar_ = new QProgressBar(sheet);
    foldersLabel_ = new QLabel(sheet);
    itemsLabel_ = new QLabel(sheet);
    overallBar_ = new QProgressBar(sheet);
    FixLabelGeometry(progressMessageLabel_, kMessageLines);
    for (QLabel* label : {filePathLabel_, currentLabel_, foldersLabel_, itemsLabel_}) FixLabelGeometry(label, 1);
    for (QProgressBar* bar : {currentBar_, overallBar_}) {
      bar->setRange(0, kBarSteps);
      SetBarText(bar, QString());
    }
    sheet->setFixedWidth(kSheetWidth);
    // Not modal: a request to close the main window must reach it while the export runs.
    sheet->setWindowModality(Qt::NonModal);
    // The order here is the order on screen, since addRow puts each row below the earlier ones and
    // above the Cancel button.
    for (QWidget* row : std::initializer_list<QWidget*>{progressMessageLabel_, filePathLabel_, currentLabel_,
                                                        currentBar_, foldersLabel_, itemsLabel_, overallBar_}) {
      sheet->addRow(row);
    }
    connect(sheet, &ProgressSheet::cancelRequested, this, &ProgressViewController::askToStop);
    progressWindowDetailed_ = sheet;
  }
  // The fields are emptied and then written to the widgets by showFields; otherwise a reused sheet
  // would open with the last export's texts and full bars.
  progressMessage_.clear();
  filePath_.clear();
  currentProgressLabel_.clear();
  currentProgressValue_ = 0.0;
  overallFoldersLabel_.clear();
  overallItemsLabel_.clear();
  overallProgressValue_ = 0.0;
  currentProgressText_.clear();
  overallProgressText_.clear();
  showFields();
  // Shown, not opened: open() would make the sheet modal to the window again.
  progressWindowDetailed_->show();
  progressWindowDetailed_->raise();
  progressWindowDetailed_->activateWindow();
}

// Emitted after failed and cancelled exports as well; kExportResult tells the receiver how it
// went.
void ProgressViewController::endProgress() {
  if (progressWindowDetailed_) progressWindowDetailed_->end();
  emit workflowStepCompleted(this);
}

// The post methods touch no widget themselves. Each sets one pending field and leaves the others,
// so of 41.0 and 41.6 posted before the next hand-over only 41.6 is shown. The lambdas capture by
// reference, which requires update to run them before it returns.
void ProgressViewController::postProgressMessage(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.progressMessage = text; });
}
void ProgressViewController::postFilePath(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.filePath = text; });
}
void ProgressViewController::postCurrentProgressLabel(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.currentProgressLabel = text; });
}
void ProgressViewController::postCurrentProgressValue(double percent) {
  display_.update([&](PendingDisplay& pending) { pending.currentProgressValue = percent; });
}
void ProgressViewController::postOverallFoldersLabel(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.overallFoldersLabel = text; });
}
void ProgressViewController::postOverallItemsLabel(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.overallItemsLabel = text; });
}
void ProgressViewController::postOverallProgressValue(double percent) {
  display_.update([&](PendingDisplay& pending) { pending.overallProgressValue = percent; });
}

void ProgressViewController::postCurrentProgressText(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.currentProgressText = text; });
}
void ProgressViewController::postOverallProgressText(const QString& text) {
  display_.update([&](PendingDisplay& pending) { pending.overallProgressText = text; });
}

// A field that was not posted is unset and skipped, so its widget keeps what it shows; a posted
// empty text does clear it.
void ProgressViewController::applyDisplay(PendingDisplay values) {
  if (values.progressMessage) setProgressMessage(*values.progressMessage);
  if (values.filePath) setFilePath(*values.filePath);
  if (values.currentProgressValue) setCurrentProgressValue(*values.currentProgressValue);
  if (values.currentProgressLabel) setCurrentProgressLabel(*values.currentProgressLabel);
  if (values.overallFoldersLabel) setOverallFoldersLabel(*values.overallFoldersLabel);
  if (values.overallProgressValue) setOverallProgressValue(*values.overallProgressValue);
  if (values.overallItemsLabel) setOverallItemsLabel(*values.overallItemsLabel);
  if (values.currentProgressText) setCurrentProgressText(*values.currentProgressText);
  if (values.overallProgressText) setOverallProgressText(*values.overallProgressText);
}

// Like the other setters, this keeps the value even when there is no sheet. The field holds the
// text as it came, and only the label's copy has its line ends changed.
void ProgressViewController::setProgressMessage(const QString& text) {
  progressMessage_ = text;
  // A mail's summary comes in lines ended by CR LF; a label breaks at LF.
  if (progressWindowDetailed_) progressMessageLabel_->setText(QString(text).replace(QStringLiteral("\r\n"), "\n"));
}
void ProgressViewController::setFilePath(const QString& text) {
  filePath_ = text;
  if (progressWindowDetailed_) filePathLabel_->setText(text);
}
void ProgressViewController::setCurrentProgressLabel(const QString& text) {
  currentProgressLabel_ = text;
  if (progressWindowDetailed_) currentLabel_->setText(text);
}
// Takes a percentage from 0 to 100, not a fraction; SetBar turns it into steps.
void ProgressViewController::setCurrentProgressValue(double percent) {
  currentProgressValue_ = percent;
  if (progressWindowDetailed_) SetBar(currentBar_, percent);
}
void ProgressViewController::setOverallFoldersLabel(const QString& text) {
  overallFoldersLabel_ = text;
  if (progressWindowDetailed_) foldersLabel_->setText(text);
}
void ProgressViewController::setOverallItemsLabel(const QString& text) {
  overallItemsLabel_ = text;
  if (progressWindowDetailed_) itemsLabel_->setText(text);
}
void ProgressViewController::setOverallProgressValue(double percent) {
  overallProgressValue_ = percent;
  if (progressWindowDetailed_) SetBar(overallBar_, percent);
}
void ProgressViewController::setCurrentProgressText(const QString& text) {
  currentProgressText_ = text;
  if (progressWindowDetailed_) SetBarText(currentBar_, text);
}
void ProgressViewController::setOverallProgressText(const QString& text) {
  overallProgressText_ = text;
  if (progressWindowDetailed_) SetBarText(overallBar_, text);
}

// Goes through the setters so that the same conversions apply: cleared fields give empty labels,
// bars at 0 and hidden bar texts. A new field needs a line here and one in beginProgress.
void ProgressViewController::showFields() {
  setProgressMessage(progressMessage_);
  setFilePath(filePath_);
  setCurrentProgressLabel(currentProgressLabel_);
  setCurrentProgressValue(currentProgressValue_);
  setOverallFoldersLabel(overallFoldersLabel_);
  setOverallItemsLabel(overallItemsLabel_);
  setOverallProgressValue(overallProgressValue_);
  setCurrentProgressText(currentProgressText_);
  setOverallProgressText(overallProgressText_);
}
