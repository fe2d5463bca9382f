/*
 * Runs the sheet shown while a store loads and collects the load's log. The engine's progress
 * calls reach the wrapper, which turns the text into QString and posts it to the controller; the
 * posts gather in texts_, whose callback writes the labels. The direct setters touch widgets, so
 * other threads must use the post methods.
 */
#include "app/LoadingProgressController.h"

LoadingProgressController::LoadingProgressController(QObject* parent)
    : QObject(parent), texts_(this, [this](PendingTexts texts) {
        // An unset optional leaves its line as it is, while an empty string clears it.
        if (texts.progressMessage) setProgressMessage(*texts.progressMessage);
        if (texts.filePath) setFilePath(*texts.filePath);
      }) {}

// The sheet may have gone already with its parent window; the QPointer is then null and the delete
// does nothing.
LoadingProgressController::~LoadingProgressController() { delete progressWindow_; }

void LoadingProgressController::beginProgress(QWidget* window) {
  if (progressWindow_ && progressWindow_->parentWidget() != window) {
    // The flags are passed along because setParent without them would make the sheet an embedded
    // child widget.
    progressWindow_->setParent(window, progressWindow_->windowFlags());
  }
  if (!progressWindow_) {
    auto* sheet = new ProgressSheet(window);
    sheet->setWindowTitle(QStringLiteral("Loading"));
    messageLabel_ = new QLabel(sheet);
    filePathLabel_ = new QLabel(sheet);
    for (QLabel* label : {messageLabel_, filePathLabel_}) {
      label->setTextFormat(Qt::PlainText);
      label->setMinimumWidth(420);
      sheet->addRow(label);
    }
    connect(sheet, &ProgressSheet::cancelRequested, this, &LoadingProgressController::clickCancel);
    progressWindow_ = sheet;
  }
  // A reused sheet still carries the texts of the load before.
  setProgressMessage(QString());
  setFilePath(QString());
  progressWindow_->open();
}

void LoadingProgressController::endProgress() {
  texts_.flush();
  if (progressWindow_) progressWindow_->end();
}

void LoadingProgressController::postProgressMessage(const QString& text) {
  // Overwrites only the message, so a path waiting in the same PendingTexts survives: "A", "B" and
  // path "/x" leave "B" and "/x".
  texts_.update([&](PendingTexts& pending) { pending.progressMessage = text; });
}

void LoadingProgressController::postFilePath(const QString& text) {
  texts_.update([&](PendingTexts& pending) { pending.filePath = text; });
}

void LoadingProgressController::setProgressMessage(const QString& text) {
  progressMessage_ = text;
  // The labels are the sheet's children, so this one test guards them too.
  if (progressWindow_) messageLabel_->setText(text);
}

void LoadingProgressController::setFilePath(const QString& text) {
  filePath_ = text;
  if (progressWindow_) filePathLabel_->setText(text);
}

void LoadingProgressPresenterWrapper::SetCurrentName(const std::wstring& name) {
  controller_->postProgressMessage(QString::fromStdWString(name));
}

void LoadingProgressPresenterWrapper::PostMessage(const std::wstring& message) {
  controller_->postProgressMessage(QString::fromStdWString(message));
}

void LoadingProgressPresenterWrapper::PostFilePath(const std::wstring& path) {
  controller_->postFilePath(QString::fromStdWString(path));
}

bool LoadingLogger::Log(const std::wstring& message, bool toMemory, bool toFile) {
  // A line for neither target is dropped and still reports success; one for the file alone is kept
  // in memory.
  if (!toMemory && !toFile) return true;
  const std::lock_guard<std::mutex> lock(mutex_);
  lines_.append(QString::fromStdWString(message));
  return true;
}

// Takes no lock itself: lines() locks mutex_, and a std::mutex locked twice by one thread would
// deadlock.
std::wstring LoadingLogger::GetLogText(uint64_t) { return lines().join(QLatin1Char('\n')).toStdWString(); }

QStringList LoadingLogger::lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}
