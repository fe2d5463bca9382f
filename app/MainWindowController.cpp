/*
 * Builds the main window's controls and menus and drives the work from source to report. A source
 * command asks for a path and loads it into the store view; Convert checks the selection and the
 * size limit, puts the choices into the shared state map, asks for a folder and starts the export.
 * The other controllers report back through workflowStepCompleted, which loads the chosen source
 * or, after an export, frees the commands and opens the report. While an export runs the commands
 * are off, and a wish to quit waits for its end. awakeFromNib makes the controls, so it must run
 * before they are used.
 */
#include "app/MainWindowController.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QTreeView>
#include <QVBoxLayout>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/StopSignals.h"
#include "app/AppDelegate.h"
#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "app/FileOrFolderDialog.h"
#include "app/FolderViewController.h"
#include "app/OnlyIntegerValueFormatter.h"
#include "app/OpenDatabaseWindowController.h"
#include "app/OpenTBDatabaseWindowController.h"
#include "app/ProgressViewController.h"
#include "app/ReportWindowController.h"
#include "app/SelectionFilterBar.h"
#include "app/StoreContentViewController.h"
#include "app/UserDefaults.h"
#include "engine/framework/AssetTypes.h"

namespace types = ZentrelMIMEEngineCommon;

namespace {

// The default pathPanel_. It returns at once, and `chosen` runs later, only when the dialog is
// accepted with a path; after a cancel nothing is called, so callers put whatever depends on the
// choice into the callback.
void OpenPathPanel(QWidget* window, const MainWindowController::PanelRequest& request,
                   std::function<void(const QString&)> chosen) {
  FileOrFolderDialog* dialog = MainWindowController::MakePathPanel(window, request);
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, chosen = std::move(chosen)] {
    if (!dialog->chosenPath().isEmpty()) chosen(dialog->chosenPath());
  });
  dialog->open();
}

// Returned by reference, so that an assignment through it changes the shared map and not a copy.
QVariantMap& State() { return AppStateData::getSingleton()->_stateData(); }

// One wording for the field's tool tip, the red line below it and Convert's alert, with the limit
// taken from the constant that the checks use.
QString SizeFieldRule() {
  return QStringLiteral("Enter a whole number of gigabytes up to %1, or leave the field empty for no limit.")
      .arg(MainWindowController::kLargestPSTFileSize);
}

}  // namespace

// The dialog deletes itself once closed, so a caller must not keep the pointer beyond that. Empty
// fields of the request leave the dialog's own settings alone.
FileOrFolderDialog* MainWindowController::MakePathPanel(QWidget* window, const PanelRequest& request) {
  auto* dialog = new FileOrFolderDialog(window, request.message, request.directory, request.showHidden);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (request.foldersOnly) dialog->setFoldersOnly();
  if (!request.acceptLabel.isEmpty()) dialog->setLabelText(QFileDialog::Accept, request.acceptLabel);
  if (!request.nameFilters.isEmpty()) dialog->setNameFilters(request.nameFilters);
  if (!request.selection.isEmpty()) dialog->selectFile(request.selection);
  return dialog;
}

// The parts are held by pointer and not owned. The signals are connected before the controls
// exist, which is why showOptions and showConvertCommand return early until they have been made.
MainWindowController::MainWindowController(const Parts& parts, QObject* parent)
    : QObject(parent),
      parts_(parts),
      defaults_(parts.defaults ? parts.defaults : &UserDefaults::standardUserDefaults()),
      pathPanel_(OpenPathPanel),
      quitApplication_([] { QCoreApplication::quit(); }) {
  connect(parts_.progressViewController, &ProgressViewController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.openDatabaseWindowController, &OpenDatabaseWindowController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.openTBDatabaseWindowController, &OpenTBDatabaseWindowController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.storeContentViewController, &StoreContentViewController::optionsChanged, this,
          &MainWindowController::showOptions);
  connect(parts_.folderViewController, &FolderViewController::stateChanged, this,
          &MainWindowController::showConvertCommand);
}

// The order matters: the menus use the names set first and the actions that layoutWindow collects,
// the validator needs the size field, and showConvertCommand needs both the button from
// layoutWindow and the action from buildMenus.
void MainWindowController::awakeFromNib() {
  // The name the user reads; the desktop shows the title as it is when it is that name.
  appName_ = QString::fromStdString(GetBundleDisplayName());
  aboutTitle_ = QStringLiteral("About %1").arg(appName_);
  quitTitle_ = QStringLiteral("Quit %1").arg(appName_);
  parts_.mainWindow->setWindowTitle(appName_);
  layoutWindow();
  buildMenus();
  pstMaxSizeField_->setValidator(new OnlyIntegerValueFormatter(kLargestPSTFileSize, pstMaxSizeField_));
  parts_.mainWindow->installEventFilter(this);
  showConvertCommand();
}

// Makes the central widget from top to bottom: source buttons, filter bar, folder tree, options
// with Convert, and the line for a bad size. It also fills workCommands_ with the source actions,
// which buildMenus then puts into the File menu.
void MainWindowController::layoutWindow() {
  QMainWindow* window = parts_.mainWindow;
  auto* central = new QWidget(window);
  centralWidget_ = central;
  auto* layout = new QVBoxLayout(central);

  auto* sources = new QHBoxLayout;
  const std::pair<QString, std::function<void()>> sourceCommands[] = {
      {QStringLiteral("&Apple Mail..."), [this] { parts_.openDatabaseWindowController->beginDatabaseSelection(); }},
      {QStringLiteral("&Thunderbird / Postbox..."),
       [this] { parts_.openTBDatabaseWindowController->beginDatabaseSelection(); }},
      {QStringLiteral("&MBOX Files..."), [this] { clickOpenMBOX(); }},
      {QStringLiteral("&EML Files..."), [this] { clickOpenEML(); }},
  };
  // Each source gets a button and a menu action bound to the same command. Only the actions go
  // into workCommands_, as the buttons are switched along with the central widget.
  for (const auto& [caption, command] : sourceCommands) {
    auto* button = new QPushButton(caption, central);
    connect(button, &QPushButton::clicked, this, command);
    sources->addWidget(button);
    auto* action = new QAction(caption, this);
    connect(action, &QAction::triggered, this, command);
    workCommands_.append(action);
  }
  sources->addStretch(1);
  layout->addLayout(sources);

  layout->addWidget(new SelectionFilterBar(parts_.folderViewController, central));
  auto* tree = new QTreeView(central);
  parts_.folderViewController->setFolderView(tree);
  layout->addWidget(tree, 1);

  auto* options = new QHBoxLayout;
  ignoreEmptyFoldersBox_ = new QCheckBox(QStringLiteral("H&ide empty folders"), central);
  mergeContactsBox_ = new QCheckBox(QStringLiteral("Merge c&ontacts"), central);
  mergeCalendarBox_ = new QCheckBox(QStringLiteral("Merge ca&lendars"), central);
  StoreContentViewController* store = parts_.storeContentViewController;
  connect(ignoreEmptyFoldersBox_, &QCheckBox::toggled, store, &StoreContentViewController::setIgnoreEmptyFolders);
  connect(mergeContactsBox_, &QCheckBox::toggled, store, &StoreContentViewController::setMergeContacts);
  connect(mergeCalendarBox_, &QCheckBox::toggled, store, &StoreContentViewController::setMergeCalendar);
  options->addWidget(ignoreEmptyFoldersBox_);
  options->addWidget(mergeContactsBox_);
  options->addWidget(mergeCalendarBox_);
  options->addStretch(1);
  auto* sizeLabel = new QLabel(QStringLiteral("Maximum PST file si&ze (GB):"), central);
  options->addWidget(sizeLabel);
  pstMaxSizeField_ = new QLineEdit(central);
  pstMaxSizeField_->setMaximumWidth(80);
  pstMaxSizeField_->setPlaceholderText(QStringLiteral("No limit"));
  pstMaxSizeField_->setToolTip(SizeFieldRule());
  sizeLabel->setBuddy(pstMaxSizeField_);
  const qint64 maxSize = defaults_->integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey));
  // A stored 0 means no limit and leaves the field empty, so that its placeholder says so.
  if (maxSize > 0) pstMaxSizeField_->setText(QString::number(maxSize));
  // Connected after the stored value is shown: storeMaxSize uses pstMaxSizeMessage_, which is made
  // further down, and would only write back what was just read.
  connect(pstMaxSizeField_, &QLineEdit::textChanged, this, &MainWindowController::storeMaxSize);
  options->addWidget(pstMaxSizeField_);
  convertButton_ = new QPushButton(QStringLiteral("&Convert"), central);
  connect(convertButton_, &QPushButton::clicked, this, &MainWindowController::clickConvert);
  options->addWidget(convertButton_);
  layout->addLayout(options);

  pstMaxSizeMessage_ = new QLabel(SizeFieldRule(), central);
  pstMaxSizeMessage_->setTextFormat(Qt::PlainText);
  pstMaxSizeMessage_->setAlignment(Qt::AlignRight);
  QPalette warning = pstMaxSizeMessage_->palette();
  warning.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
  pstMaxSizeMessage_->setPalette(warning);
  // The line keeps its room, so the window does not move when the message comes and goes.
  QSizePolicy keepRoom = pstMaxSizeMessage_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  pstMaxSizeMessage_->setSizePolicy(keepRoom);
  pstMaxSizeMessage_->hide();
  layout->addWidget(pstMaxSizeMessage_);

  window->setCentralWidget(central);
  // The boxes start unticked, so the store's options are brought in once all three exist.
  showOptions();
}

void MainWindowController::buildMenus() {
  QMenuBar* menus = parts_.mainWindow->menuBar();
  QMenu* fileMenu = menus->addMenu(QStringLiteral("&File"));
  // as_const keeps the loop from detaching the list, which would copy it.
  for (QAction* action : std::as_const(workCommands_)) fileMenu->addAction(action);
  fileMenu->addSeparator();
  convertAction_ = new QAction(QStringLiteral("&Convert..."), this);
  connect(convertAction_, &QAction::triggered, this, &MainWindowController::clickConvert);
  // Added after the loop above, so Convert gets its own place below the separator and is still
  // switched with the other work commands.
  workCommands_.append(convertAction_);
  fileMenu->addAction(convertAction_);
  fileMenu->addSeparator();
  // Quit goes through the window's close, which asks first while an export runs.
  QAction* quit = fileMenu->addAction(QStringLiteral("&Quit"), parts_.mainWindow, &QWidget::close);
  // Ctrl+Q on every desktop of this system, whatever key scheme the platform theme reports.
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setMenuRole(QAction::QuitRole);

  QMenu* helpMenu = menus->addMenu(QStringLiteral("&Help"));
  // Without a delegate there is no user guide to open, so the menu holds About alone.
  if (parts_.appDelegate) {
    QAction* help = helpMenu->addAction(QStringLiteral("%1 &Help").arg(appName_), this,
                                        [this] { parts_.appDelegate->openUserGuide(); });
    help->setShortcut(QKeySequence(Qt::Key_F1));
    helpMenu->addSeparator();
  }
  QAction* about = helpMenu->addAction(QStringLiteral("&About %1").arg(appName_), this, [this] {
    auto* box = new QMessageBox(QMessageBox::Information, aboutTitle_,
                                QStringLiteral("%1 %2").arg(appName_, QApplication::applicationVersion()),
                                QMessageBox::Ok, parts_.mainWindow);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  });
  about->setMenuRole(QAction::AboutRole);
}

// Brings the boxes in line with the store, which holds the options. The boxes' own toggles go the
// other way, straight to the store's setters.
void MainWindowController::showOptions() {
  if (!ignoreEmptyFoldersBox_) return;
  const StoreContentViewController* store = parts_.storeContentViewController;
  // Without the blockers setChecked would emit toggled and send the store's own values back to its
  // setters.
  const QSignalBlocker blockIgnore(ignoreEmptyFoldersBox_);
  const QSignalBlocker blockContacts(mergeContactsBox_);
  const QSignalBlocker blockCalendar(mergeCalendarBox_);
  ignoreEmptyFoldersBox_->setChecked(store->ignoreEmptyFolders());
  ignoreEmptyFoldersBox_->setVisible(!store->hideIgnoreEmptyFolders());
  mergeContactsBox_->setChecked(store->mergeContacts());
  mergeCalendarBox_->setChecked(store->mergeCalendar());
}

// Runs on each change of the text. Text that is not acceptable shows the red line and leaves the
// last good value in the settings, which is why clickConvert checks the field again before an
// export.
void MainWindowController::storeMaxSize(const QString& text) {
  const bool acceptable = OnlyIntegerValueFormatter::isPartialStringValid(text, kLargestPSTFileSize);
  pstMaxSizeMessage_->setVisible(!acceptable);
  if (!acceptable) return;
  // Empty and 0 both mean no limit.
  const std::optional<int32_t> value = OnlyIntegerValueFormatter::WholeNumber(text, kLargestPSTFileSize);
  // When WholeNumber yields nothing, 0 is written, replacing an earlier limit; layoutWindow shows
  // a stored 0 as an empty field at the next start.
  defaults_->setObjectForKey(static_cast<qint64>(value.value_or(0)), QString::fromLatin1(kMaxPSTFileSizeKey));
}

// Tests the source, then the selection, then the size, and the first that fails opens its alert
// and ends the command. The shared state is untouched until all three pass.
void MainWindowController::clickConvert() {
  StoreContentViewController* store = parts_.storeContentViewController;
  if (store->sourceHoldsNothing()) {
    // Nothing could be converted, whatever is ticked: the source is what is wrong, not the ticks.
    alert_ = store->openNothingToConvertAlert(parts_.mainWindow,
                                              QString::fromStdString(store->sourceAssetStore()->GetSourcePath()));
    return;
  }
  if (store->getSelectedItems().isEmpty()) {
    alert_ =
        OpenAlert(parts_.mainWindow, QStringLiteral("Please select one or more folders for processing."), QString());
    return;
  }
  // The export would run with a size the user did not enter.
  if (!OnlyIntegerValueFormatter::isPartialStringValid(pstMaxSizeField_->text(), kLargestPSTFileSize)) {
    alert_ = OpenAlert(parts_.mainWindow,
                       QStringLiteral("The maximum PST file size \"%1\" is not valid.").arg(pstMaxSizeField_->text()),
                       SizeFieldRule());
    pstMaxSizeField_->setFocus();
    return;
  }
  startExport();
}

// Puts the choices into the shared map before the folder is asked for. If the user then cancels
// the panel they stay there, which does no harm because the next Convert sets or removes each of
// these keys again.
void MainWindowController::startExport() {
  QVariantMap& state = State();
  state[kSelectedItems] = QVariant::fromValue(parts_.storeContentViewController->getSelectedItems());
  // An option turned off since the last Convert must not merge again.
  if (parts_.storeContentViewController->mergeContacts()) {
    // The key's presence is the flag: an option that is on is stored as true, and one that is off
    // has no key at all instead of a false.
    state[kMergeContacts] = true;
  } else {
    state.remove(kMergeContacts);
  }
  if (parts_.storeContentViewController->mergeCalendar()) {
    state[kMergeCalendar] = true;
  } else {
    state.remove(kMergeCalendar);
  }
  if (parts_.storeContentViewController->ignoreEmptyFolders()) {
    state[kHideEmptyFolders] = true;
  } else {
    state.remove(kHideEmptyFolders);
  }
  chooseSavePath();
}

// The remembered folder may have been deleted or its disk unmounted since, so it is offered only
// while it is still a folder.
QString MainWindowController::startingExportFolder() const {
  const QString last = defaults_->objectForKey(QString::fromLatin1(kLastExportFolderKey)).toString();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  return QDir::homePath();
}

// The last step before the export. All that follows the choice happens in the callback, so a
// cancelled panel leaves the commands on and starts nothing.
void MainWindowController::chooseSavePath() {
  PanelRequest request;
  request.message = QStringLiteral("Select a folder to save converted PST file:");
  request.acceptLabel = QStringLiteral("Save");
  request.foldersOnly = true;
  request.directory = startingExportFolder();
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    // Remembered once the export has made its folder there.
    exportFolderChosen_ = path;
    State()[kExportPath] = path;
    // Switched off before doExport: in the other order, an export that reported its end during the
    // call would have the commands turned on first and then off for good.
    setCommandsEnabled(false);
    parts_.progressViewController->doExport(parts_.mainWindow);
  });
}

// Disabling the central widget covers the buttons, the tree and the options together; the menu
// actions lie outside it and are switched one by one. The menu bar itself stays on, so Quit and
// Help can be reached during an export.
void MainWindowController::setCommandsEnabled(bool enabled) {
  commandsEnabled_ = enabled;
  centralWidget_->setEnabled(enabled);
  for (QAction* action : std::as_const(workCommands_)) action->setEnabled(enabled);
  // The loop has just switched Convert like the rest. With `enabled` true and no store open, this
  // call turns it off again.
  showConvertCommand();
}

// Convert needs two things at once: commands that are on and a source that is open. It is called
// when either changes, and once when the window is set up.
void MainWindowController::showConvertCommand() {
  if (!convertButton_ || !convertAction_) return;
  // Without a source shown there is nothing Convert could convert.
  const bool enabled = commandsEnabled_ && parts_.folderViewController->hasOpenedStores();
  convertButton_->setEnabled(enabled);
  convertAction_->setEnabled(enabled);
}

// The one slot for the end of a step in three controllers, told apart by the sender's address. The
// export's end frees the commands and leads to quitting or to the report; either database window's
// end leads to loading the folder it left in the shared state.
void MainWindowController::workflowStepCompleted(QObject* sender) {
  if (sender == parts_.progressViewController) {
    setCommandsEnabled(true);
    // A folder where the export could not make its own is not offered again.
    if (State().contains(kLogReportPath)) {
      defaults_->setObjectForKey(exportFolderChosen_, QString::fromLatin1(kLastExportFolderKey));
    }
    // Set by Stop and Quit or by a stop signal. Returning here skips the report, which would open
    // in a program that is going away.
    if (quitWhenExportEnds_) {
      // The export has ended whole (its files closed, its log complete): the user's quit goes on.
      quitApplication_();
      return;
    }
    // The question whether to stop the export has lost its subject, and left open it would stand
    // over the report.
    if (closeQuestion_) closeQuestion_->reject();
    // Queued, so that the report opens from the event loop after the progress controller's signal
    // has returned, not in the middle of its emission.
    QMetaObject::invokeMethod(
        this, [this] { parts_.reportWindowController->beginReport(parts_.mainWindow); }, Qt::QueuedConnection);
  } else if (sender == parts_.openDatabaseWindowController || sender == parts_.openTBDatabaseWindowController) {
    parts_.storeContentViewController->loadStore(State().value(kMailFolderPath).toString());
  }
}

// Prepares the panel from the path stored under `key`. If "/mail/old/Inbox" is stored and the file
// is gone, the panel opens in "/mail/old" with nothing selected; if that folder is gone as well,
// it opens in the home folder.
void MainWindowController::startAtLastSource(PanelRequest& request, const char* key) const {
  const QString last = defaults_->objectForKey(QString::fromLatin1(key)).toString();
  const QFileInfo source(last);
  request.directory = QDir::homePath();
  if (last.isEmpty() || !source.absoluteDir().exists()) return;
  // In the folder that holds it, the source itself selected while it is still there.
  request.directory = source.absolutePath();
  if (source.exists()) request.selection = source.absoluteFilePath();
}

// Takes a file or a folder, so foldersOnly stays unset. The path is remembered as soon as it is
// chosen, whatever comes of the load, unlike the export folder, which waits for the export's end.
void MainWindowController::clickOpenMBOX() {
  PanelRequest request;
  request.message = QStringLiteral("Select *.mbox file or a folder containing mbox files.");
  // Mail programs on this system keep mbox files without an extension.
  request.nameFilters = QStringList{QStringLiteral("All files (*)"), QStringLiteral("mbox files (*.mbox)")};
  startAtLastSource(request, kLastMBOXSourceKey);
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    defaults_->setObjectForKey(path, QString::fromLatin1(kLastMBOXSourceKey));
    // Written before loadStore, which is given only the path: the format travels through the
    // shared state.
    State()[kSourceFormatKey] = static_cast<int>(types::kStoreMBOXFiles);
    parts_.storeContentViewController->loadStore(path);
  });
}

// Works as clickOpenMBOX, but accepts folders only and keeps its last source under a key of its
// own, so the two commands do not change each other's starting place.
void MainWindowController::clickOpenEML() {
  PanelRequest request;
  request.message = QStringLiteral("Select a folder containing eml files.");
  request.foldersOnly = true;
  startAtLastSource(request, kLastEMLSourceKey);
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    defaults_->setObjectForKey(path, QString::fromLatin1(kLastEMLSourceKey));
    State()[kSourceFormatKey] = static_cast<int>(types::kStoreEMLFiles);
    parts_.storeContentViewController->loadStore(path);
  });
}

// Asks without blocking, so the export and its progress go on behind the question. A second
// attempt to close brings the open question to the front instead of stacking another.
void MainWindowController::askToStopExport() {
  if (closeQuestion_) {
    closeQuestion_->raise();
    return;
  }
  // The question the progress sheet asks, here with quitting.
  QMessageBox* question = ProgressViewController::MakeStopQuestion(
      parts_.mainWindow, QStringLiteral("&Stop and Quit"),
      QStringLiteral("Stop the export and quit? What was written so far stays in the export folder, with its log."));
  connect(ProgressViewController::StopButton(question), &QAbstractButton::clicked, this, [this] {
    // Set before the cancel, so that an export ending during clickCancel already finds it in
    // workflowStepCompleted and quits instead of opening the report.
    quitWhenExportEnds_ = true;
    parts_.progressViewController->clickCancel();
    // Already ended while the question was up: nothing is left to wait for.
    if (!parts_.progressViewController->isExporting()) quitApplication_();
  });
  closeQuestion_ = question;
  question->open();
}

// Turns stop signals into a call on the event loop, where widgets and controllers may be used,
// which is not allowed inside a signal handler. A second call does nothing; it would otherwise put
// two notifiers on one descriptor.
void MainWindowController::watchStopSignals() {
  if (stopSignals_) return;
  ZentrelCommon::StopSignals::Install();
  stopSignals_ = new QSocketNotifier(ZentrelCommon::StopSignals::ReadFd(), QSocketNotifier::Read, this);
  connect(stopSignals_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Reads until nothing is left, since the notifier fires again while bytes remain. With 20
    // bytes waiting, the reads take 16 and 4 and several signals become one stopAndQuit. The loop
    // relies on the descriptor not blocking, or the last read would hang the GUI thread.
    while (::read(ZentrelCommon::StopSignals::ReadFd(), bytes, sizeof bytes) > 0) {
    }
    stopAndQuit();
  });
}

// The way out for a stop signal: it asks nothing, as nobody may be there to answer. With no export
// running it quits at once, and further signals during the wait for the export's end change
// nothing.
void MainWindowController::stopAndQuit() {
  if (!parts_.progressViewController->isExporting()) {
    quitApplication_();
    return;
  }
  if (quitWhenExportEnds_) return;
  // As Stop and Quit: the export's end quits (workflowStepCompleted).
  quitWhenExportEnds_ = true;
  parts_.progressViewController->clickCancel();
}

// Sees the main window's close before the window does, whether it comes from the title bar or from
// the Quit command. Without an export it quits the application and lets the event go on as usual.
bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parts_.mainWindow && event->type() == QEvent::Close) {
    if (parts_.progressViewController->isExporting()) {
      // The window stays until the export has ended; the user decides whether it ends now.
      event->ignore();
      // Once quitting is settled, another close is swallowed without a new question.
      if (!quitWhenExportEnds_) askToStopExport();
      // Ignoring the event is not enough: if it went on to the window, the default closeEvent
      // would accept it and the window would close.
      return true;
    }
    quitApplication_();
  }
  return QObject::eventFilter(watched, event);
}
