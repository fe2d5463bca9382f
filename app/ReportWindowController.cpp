/*
 * Turns the results an export left in the shared state into a report sheet over the main window.
 * beginReport first derives the texts and flags from the state, then builds the sheet or takes the
 * existing one, and only then fills the widgets and opens it. The buttons work from the paths and
 * flags kept by that reading, not from the state. The desktop commands are handed in at
 * construction and report a failure through a callback, which puts an alert over the sheet if that
 * still exists.
 */
#include "app/ReportWindowController.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "app/DesktopServices.h"
#include "app/FolderNodeData.h"
#include "engine/framework/AssetTypes.h"

namespace {

// The title of each export result (OperationResultCode 0 to 3); a cancelled export that saved no
// message has a title of its own.
const char* const kResultTitles[] = {
    "Operation Completed Successfully.",
    "Operation canceled. Part of the data was exported.",
    "Operation failed.",
    "Operation Completed with Warnings. Please see log for details.",
};
const char kCancelledBeforeAnyMessageTitle[] = "Operation canceled. No data was exported.";

// Whether the line is a rule of the log: one character, "=" or "-", repeated.
bool IsRule(const QString& line) {
  // A shorter run such as "-----" stays as text. The length is tested first, so line[0] is never
  // read from an empty line.
  constexpr qsizetype kShortestRule = 10;
  if (line.size() < kShortestRule || (line[0] != QLatin1Char('=') && line[0] != QLatin1Char('-'))) return false;
  return std::all_of(line.begin(), line.end(), [first = line[0]](QChar c) { return c == first; });
}

// The brief report as the sheet shows it: the log's rules, as wide as the log's lines and wider
// than the sheet, become blank lines (one between two texts).
QString WithoutRules(const QString& report) {
  QStringList kept;
  for (const QString& line : report.split(QLatin1Char('\n'))) {
    QString text = line;
    // Splitting at "\n" leaves the "\r" of a CRLF line in place. It is cut only for the test; a
    // line that is kept keeps it.
    if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
    if (!IsRule(text)) {
      kept << line;
    } else if (!kept.isEmpty() && !kept.last().trimmed().isEmpty()) {
      // A rule adds a blank line only after a line with text. "A", two rules and "B" become "A",
      // "", "B", and a rule at the very start disappears.
      kept << QString();
    }
  }
  return kept.join(QLatin1Char('\n'));
}

// One line for each file: its name, the messages it holds and its size.
QString FileLines(const QList<ExportedPSTFile>& files) {
  const QLocale locale;
  QString lines;
  for (const ExportedPSTFile& file : files) {
    const QString name = QFileInfo(file.path).fileName();
    const QString size = FileSizeToString(static_cast<double>(file.bytes));
    // A negative count marks a file whose messages could not be counted; it is still listed with
    // its size.
    if (file.messages < 0) {
      lines += QStringLiteral("\n%1: could not be read, %2").arg(name, size);
    } else {
      // Each line begins with the line break, so the result can be appended directly to the
      // footer. The arg() with several strings fills all markers in one pass, so a "%2" within a
      // file name stays as it is.
      lines += QStringLiteral("\n%1: %2 %3, %4")
                   .arg(name, locale.toString(file.messages),
                        file.messages == 1 ? QStringLiteral("message") : QStringLiteral("messages"), size);
    }
  }
  return lines;
}

}  // namespace

ReportWindowController::ReportWindowController()
    : ReportWindowController(RevealInFileManager, OpenWithDefaultApplication) {}

ReportWindowController::ReportWindowController(PathCommand revealInFileManager, PathCommand openFile)
    : revealInFileManager_(std::move(revealInFileManager)), openFile_(std::move(openFile)) {}

// The sheet is a child of the window, but its buttons call into this controller, so it must not
// outlive it.
ReportWindowController::~ReportWindowController() { delete reportWindow_; }

void ReportWindowController::fillFromState(const QVariantMap& state) {
  report_ = WithoutRules(state.value(kBriefReportPath).toString());
  const int result = state.value(kExportResult).toInt();
  exportPath_ = state.value(kExportPath).toString();
  logReportPath_ = state.value(kLogReportPath).toString();
  const QList<ExportedPSTFile> files = state.value(kPSTFiles).value<QList<ExportedPSTFile>>();
  qint64 held = 0;
  // An unreadable file counts as 0 here: counts of -1 and 5 give 5, not 4.
  for (const ExportedPSTFile& file : files) held += std::max<qint64>(file.messages, 0);
  const bool metItems = state.value(kExportItemCount).toLongLong() > 0;
  // A path in the state is not enough: the log may have been named and yet not be there as a file.
  const bool hasLog = !logReportPath_.isEmpty() && QFileInfo(logReportPath_).isFile();
  // A file is offered only when it holds what the export wrote.
  canLocateOutput_ = held > 0 && QFileInfo(exportPath_).isDir();
  canOpenLogReport_ = hasLog;

  // Messages that were saved decide first, whatever the result code, so a cancelled or failed
  // export that saved some still names its folder. The branches after this one can rely on `held`
  // being 0.
  if (held > 0) {
    // The file lines are added after arg() has filled in the folder, so file names are never
    // searched for markers.
    footer1_ = (files.size() == 1 ? QStringLiteral("The converted PST file is saved in this folder:\n%1")
                                  : QStringLiteral("The converted PST files are saved in this folder:\n%1"))
                   .arg(exportPath_) +
               FileLines(files);
  } else if (!files.isEmpty()) {
    // Files were begun, but none holds a message: writing them failed before their first save.
    footer1_ = (files.size() == 1
                    ? QStringLiteral("No message was saved: the PST file %1 holds none.").arg(files[0].path)
                    : QStringLiteral("No message was saved: none of the PST files in %1 holds one.").arg(exportPath_)) +
               QStringLiteral(" The report and the log say why.");
  } else if (logReportPath_.isEmpty()) {
    // The export stopped before it had a folder of its own: ExportPath is the folder chosen.
    footer1_ =
        QStringLiteral("No PST file was written: the export folder could not be created in %1.").arg(exportPath_);
  } else if (result == ZentrelMIMEEngineCommon::kOperationAborted) {
    // Reached only with no PST file and with a log path, so the export had a folder of its own
    // when it was stopped.
    footer1_ = QStringLiteral("No PST file was written: the export was canceled before any message was written.");
  } else if (!metItems && result == ZentrelMIMEEngineCommon::kOperationSucceeded) {
    footer1_ = QStringLiteral("No PST file was written: no messages were found in the chosen folders.");
  } else {
    footer1_ = QStringLiteral("No PST file was written: the report and the log say why.");
  }
  footer2_ = hasLog ? QStringLiteral("The detailed log report is saved as:\n%1").arg(logReportPath_)
                    : QStringLiteral("No log report was written.");
  // Tested before the table, which would otherwise announce a plain success for an export that met
  // nothing.
  if (result == ZentrelMIMEEngineCommon::kOperationSucceeded && !metItems) {
    reportTitle_ = QString::fromLatin1(kNothingFoundTitle);
  } else if (result == ZentrelMIMEEngineCommon::kOperationAborted && held == 0) {
    // With saved messages a cancelled export goes on to the table instead, whose title says that
    // part of the data was exported.
    reportTitle_ = QString::fromLatin1(kCancelledBeforeAnyMessageTitle);
  } else if (result >= 0 && result < static_cast<int>(std::size(kResultTitles))) {
    // The result code is the index into the table, so the order of the titles must follow the
    // codes.
    reportTitle_ = QString::fromLatin1(kResultTitles[result]);
  }
}

void ReportWindowController::beginReport(QWidget* window) {
  // The state is read once for each report; later changes to it do not alter an open sheet.
  fillFromState(AppStateData::getSingleton()->_stateData());
  prepareWindow(window);
  showTexts();
  FocusDefaultButton(reportWindow_);
  // open() returns at once and does not wait for the sheet to be closed.
  reportWindow_->open();
}

void ReportWindowController::locateOutput() {
  if (!canLocateOutput_) return;
  // A copy, because a later report may refill exportPath_ before the desktop answers; the alert
  // must name the path that was tried.
  const QString path = exportPath_;
  // The desktop answers later: the sheet, which goes with this controller, tells whether it is still there.
  revealInFileManager_(path, [this, sheet = reportWindow_, path] {
    if (sheet)
      alert_ = OpenNotOpenedAlert(sheet, QStringLiteral("No file manager could show the export folder."), path);
  });
}

void ReportWindowController::openLogReport() {
  if (!canOpenLogReport_) return;
  const QString path = logReportPath_;
  // The callback holds its own reference to the sheet and its own copy of the path, for the same
  // late answer as in locateOutput.
  openFile_(path, [this, sheet = reportWindow_, path] {
    if (sheet) alert_ = OpenNotOpenedAlert(sheet, QStringLiteral("No application could open the log report."), path);
  });
}

void ReportWindowController::clickOk() {
  if (reportWindow_) reportWindow_->accept();
}

void ReportWindowController::prepareWindow(QWidget* window) {
  if (reportWindow_) {
    // The flags are passed along because setParent with a parent alone clears the window flags,
    // which would turn the dialog into a plain child widget inside the window.
    if (reportWindow_->parentWidget() != window) reportWindow_->setParent(window, reportWindow_->windowFlags());
    return;
  }
  auto* dialog = new QDialog(window);
  dialog->setWindowTitle(QStringLiteral("Report"));
  // Blocks input to the parent window only, not to the application's other windows.
  dialog->setWindowModality(Qt::WindowModal);

  titleLabel_ = new QLabel(dialog);
  titleLabel_->setTextFormat(Qt::PlainText);
  QFont titleFont = titleLabel_->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleLabel_->setFont(titleFont);
  titleLabel_->setWordWrap(true);

  reportText_ = new QPlainTextEdit(dialog);
  reportText_->setReadOnly(true);
  // The brief report in the standard text colour, whatever the widget's own style says.
  QPalette palette = reportText_->palette();
  palette.setColor(QPalette::Text, dialog->palette().color(QPalette::WindowText));
  reportText_->setPalette(palette);

  footer1Label_ = new QLabel(dialog);
  footer2Label_ = new QLabel(dialog);
  for (QLabel* footer : {footer1Label_, footer2Label_}) {
    // Paths and file names are shown as they are; with automatic detection, one that looks like
    // markup would be rendered as rich text.
    footer->setTextFormat(Qt::PlainText);
    footer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    footer->setWordWrap(true);
  }
  auto* locate = new QPushButton(QStringLiteral("&Show in File Manager"), dialog);
  auto* openLog = new QPushButton(QStringLiteral("Open &Log Report"), dialog);
  // The dialog is the context object, so the connection ends with it.
  QObject::connect(locate, &QPushButton::clicked, dialog, [this] { locateOutput(); });
  QObject::connect(openLog, &QPushButton::clicked, dialog, [this] { openLogReport(); });
  locateButton_ = locate;
  openLogButton_ = openLog;
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this] { clickOk(); });
  okButton_ = buttons->button(QDialogButtonBox::Ok);
  // Enter then presses OK and not one of the two buttons that open something.
  okButton_->setDefault(true);

  auto* footer1Row = new QHBoxLayout;
  // The stretch gives spare width to the text, while the button keeps its own.
  footer1Row->addWidget(footer1Label_, 1);
  footer1Row->addWidget(locate);
  auto* footer2Row = new QHBoxLayout;
  footer2Row->addWidget(footer2Label_, 1);
  footer2Row->addWidget(openLog);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(titleLabel_);
  layout->addWidget(reportText_, 1);
  layout->addLayout(footer1Row);
  layout->addLayout(footer2Row);
  layout->addWidget(buttons);
  dialog->resize(560, 420);
  // Set last: a non-null sheet tells the next call that all its widgets exist.
  reportWindow_ = dialog;
}

// Needs prepareWindow first, which creates the widgets. It runs for each report, so a reused sheet
// shows nothing of the one before.
void ReportWindowController::showTexts() {
  titleLabel_->setText(reportTitle_);
  reportText_->setPlainText(report_);
  footer1Label_->setText(footer1_);
  footer2Label_->setText(footer2_);
  locateButton_->setEnabled(canLocateOutput_);
  openLogButton_->setEnabled(canOpenLogReport_);
}
