/*
 * Lets the user point the program at an Apple Mail folder, either the default one or one picked in
 * a folder chooser. Both routes end in localFolderSelectionCompleted, which writes the source
 * format and path to the shared application state and then signals that the step is done. An empty
 * path ends in an alert instead, with the state untouched and no signal sent. The sheet is built
 * once and reused, and each route closes it before another dialog opens.
 */
#include "app/OpenDatabaseWindowController.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>

#include "app/AppStateData.h"
#include "app/BundleResources.h"
#include "app/ChooserDialogs.h"
#include "app/DesktopServices.h"
#include "app/RQXAppInfo.h"
#include "engine/framework/AssetTypes.h"

OpenDatabaseWindowController::OpenDatabaseWindowController(SourceLocations locations, QObject* parent)
    : QObject(parent), locations_(std::move(locations)) {}

// The sheet's button handlers hold a bare `this`, so the sheet must not outlive the controller.
OpenDatabaseWindowController::~OpenDatabaseWindowController() { delete openDatabaseWindow_; }

void OpenDatabaseWindowController::beginDatabaseSelection() {
  // Built on the first call only; later calls reopen the same sheet, with its handlers still bound
  // to this controller.
  if (!openDatabaseWindow_) {
    openDatabaseWindow_ = MakeChooserSheet(ChooserMainWindow(), QStringLiteral("Load your Apple Mail data."),
                                           {{QStringLiteral("Load Mail Database"), [this] { clickLoadMailDatabase(); }},
                                            {QStringLiteral("Browse..."), [this] { clickBrowseLibrary(); }},
                                            {QStringLiteral("Guide"), [this] { openGuide(); }},
                                            {QStringLiteral("Cancel"), [this] { clickCancel(); }}});
  }
  FocusDefaultButton(openDatabaseWindow_);
  openDatabaseWindow_->open();
}

void OpenDatabaseWindowController::clickLoadMailDatabase() {
  const QString folder = locations_.appleMailFolder();
  if (QFileInfo::exists(folder)) {
    localFolderSelectionCompleted(folder);
    return;
  }
  // Apple Mail keeps its data on a Mac: here there is only what was copied from one.
  clickCancel();
  alert_ = OpenAlert(ChooserMainWindow(), QStringLiteral("No Apple Mail Folder Found"),
                     QStringLiteral("%1 was not found. Apple Mail keeps its data on a Mac, in the folder Library/Mail "
                                    "of the user's home folder: copy that folder to this computer, then choose it in "
                                    "the folder chooser that opens now.")
                         .arg(locations_.displayPath(folder)));
  // The chooser waits for `finished`, which Qt emits however the alert is closed, so the
  // explanation is seen first and dismissing it still leads on to browsing.
  connect(alert_, &QDialog::finished, this, [this] { clickBrowseLibrary(); });
}

void OpenDatabaseWindowController::clickBrowseLibrary() {
  clickCancel();
  // The Apple Mail folder where there is one; else the home folder.
  const QString folder = locations_.appleMailFolder();
  OpenFileOrFolderDialog(ChooserMainWindow(),
                         QStringLiteral("Click on Open button to load your \"Library/Mail\" folder."),
                         QFileInfo::exists(folder) ? folder : locations_.home(),
                         [this](const QString& path) { localFolderSelectionCompleted(path); });
}

void OpenDatabaseWindowController::localFolderSelectionCompleted(const QString& path) {
  // Needed when the default folder was found, as the sheet is still up then; the browsing route
  // has already closed it.
  clickCancel();
  if (path.isEmpty()) {
    QString text =
        QStringLiteral("Please ensure that you select \"Library/Mail\" folder located in your User Home Directory.");
    // The way to the support team only where there is an address.
    const QString support = QString::fromStdString(RQXAppInfo().GetSupportAddress());
    if (!support.isEmpty()) {
      text += QStringLiteral(
                  "\n\nIf you are having trouble locating  your \"[User Home]/Library/Mail\" folder then please "
                  "contact for support at %1.")
                  .arg(support);
    }
    alert_ = OpenAlert(ChooserMainWindow(), QStringLiteral("Failed to Access [User Home]/Library/Mail folder."), text);
    return;
  }
  // Taken by reference, so the two writes below change the shared state itself.
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  state[kSourceFormatKey] = static_cast<int>(ZentrelMIMEEngineCommon::kStoreAppleMailSQLite);
  state[kMailFolderPath] = path;
  // Emitted last because directly connected slots run inside the emit and must find both values
  // already stored.
  emit workflowStepCompleted(this);
}

void OpenDatabaseWindowController::clickCancel() {
  // Also called by the other steps to put the sheet away, possibly before one was ever built,
  // hence the test. Rejecting only hides it, which is what lets beginDatabaseSelection open it
  // again.
  if (openDatabaseWindow_) openDatabaseWindow_->reject();
}

void OpenDatabaseWindowController::openGuide() {
  const QString path =
      QDir::cleanPath(BundleResourceFolder() + QLatin1Char('/') + QLatin1String(kDatabaseGuideDocument));
  // The failure callback may run after this controller is destroyed; the QPointer is null by then,
  // and the callback returns without touching it. `path` is captured by value for the same reason.
  OpenWithDefaultApplication(path, [self = QPointer<OpenDatabaseWindowController>(this), path] {
    if (!self) return;
    // Over the sheet the guide was asked from, while it is up: the keyboard goes back to it.
    QWidget* over = self->openDatabaseWindow_ && self->openDatabaseWindow_->isVisible()
                        ? static_cast<QWidget*>(self->openDatabaseWindow_)
                        : ChooserMainWindow();
    self->alert_ = OpenNotOpenedAlert(over, QStringLiteral("No application could open the database guide."), path);
  });
}
