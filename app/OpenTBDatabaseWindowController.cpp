#include "app/OpenTBDatabaseWindowController.h"

#include <QButtonGroup>
#include <QDialog>
#include <QFileInfo>
#include <QLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "engine/framework/AssetTypes.h"

OpenTBDatabaseWindowController::OpenTBDatabaseWindowController(SourceLocations locations, QObject* parent)
    : QObject(parent), locations_(locations), tbProfileSelectionController_(std::move(locations)) {
  tbProfileSelectionController_.setDelegate([this](const QString& path) { localFolderSelectionCompleted(path); });
  tbProfileSelectionController_.setNoProfileHandler(
      [this](const QString& root, const QString& reason) { noProfileFound(root, reason); });
}

OpenTBDatabaseWindowController::~OpenTBDatabaseWindowController() { delete openDatabaseWindow_; }

void OpenTBDatabaseWindowController::beginDatabaseSelection() {
  if (!openDatabaseWindow_) {
    QDialog* sheet = MakeChooserSheet(ChooserMainWindow(), QStringLiteral("Load your Thunderbird or Postbox data."),
                                      {{QStringLiteral("Load Mail Database"), [this] { clickLoadMailDatabase(); }},
                                       {QStringLiteral("Browse..."), [this] { clickBrowse(); }},
                                       {QStringLiteral("Cancel"), [this] { clickCancel(); }}});
    auto* clients = new QButtonGroup(sheet);
    const QString names[] = {QStringLiteral("Thunderbird"), QStringLiteral("Postbox")};
    for (int32_t format : {kThunderbird, kPostbox}) {
      auto* button = new QRadioButton(names[format], sheet);
      clients->addButton(button, format);
      // Above the buttons that act on the choice, below the text.
      static_cast<QVBoxLayout*>(sheet->layout())->insertWidget(1 + format, button);
    }
    connect(clients, &QButtonGroup::idClicked, this, [this](int id) { setSelectedFormat(id); });
    openDatabaseWindow_ = sheet;
  }
  if (auto* clients = openDatabaseWindow_->findChild<QButtonGroup*>()) {
    if (QAbstractButton* button = clients->button(selectedFormat_)) button->setChecked(true);
  }
  FocusDefaultButton(openDatabaseWindow_);
  openDatabaseWindow_->open();
}

void OpenTBDatabaseWindowController::clickLoadMailDatabase() {
  clickCancel();
  tbProfileSelectionController_.beginProfileSelection(ChooserMainWindow(), selectedFormat_ == kPostbox, true);
}

void OpenTBDatabaseWindowController::clickBrowse() {
  clickCancel();
  openFolderChooser(locations_.profileRoot(selectedFormat_ == kPostbox));
}

void OpenTBDatabaseWindowController::openFolderChooser(const QString& start) {
  OpenFileOrFolderDialog(ChooserMainWindow(),
                         QStringLiteral("Click on Open button to load your \"%1\" Profile folder.").arg(clientName()),
                         start, [this](const QString& path) { folderChosen(path); });
}

void OpenTBDatabaseWindowController::folderChosen(const QString& path) {
  // A folder of profiles (one copied from another system included) lists them; any other folder is
  // taken as a profile.
  if (QFileInfo::exists(path + QStringLiteral("/profiles.ini"))) {
    tbProfileSelectionController_.selectProfile(ChooserMainWindow(), path, true);
  } else {
    localFolderSelectionCompleted(path);
  }
}

void OpenTBDatabaseWindowController::noProfileFound(const QString& root, const QString& reason) {
  const QString choose = QStringLiteral("Choose the profile folder in the folder chooser that opens now.");
  if (root.isEmpty()) {
    // No profile root at all: the chooser starts at home.
    alert_ = OpenAlert(ChooserMainWindow(),
                       ThunderbirdProfileFolderSelectionController::NotFoundTitle(selectedFormat_ == kPostbox),
                       reason + QLatin1Char(' ') + choose);
    connect(alert_, &QDialog::finished, this, [this] { openFolderChooser(locations_.home()); });
    return;
  }
  alert_ = OpenAlert(ChooserMainWindow(), QStringLiteral("No Profile Found"),
                     QStringLiteral("No %1 profile was found in %2: %3. %4").arg(clientName(), root, reason, choose));
  connect(alert_, &QDialog::finished, this, [this, root] { openFolderChooser(root); });
}

void OpenTBDatabaseWindowController::localFolderSelectionCompleted(const QString& path) {
  if (path.isEmpty()) return;
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  state[kMailFolderPath] = path;
  state[kSourceFormatKey] = static_cast<int>(selectedFormat_ == kPostbox ? ZentrelMIMEEngineCommon::kStorePostbox
                                                                         : ZentrelMIMEEngineCommon::kStoreThunderbird);
  emit workflowStepCompleted(this);
}

void OpenTBDatabaseWindowController::clickCancel() {
  if (openDatabaseWindow_) openDatabaseWindow_->reject();
}

QString OpenTBDatabaseWindowController::clientName() const {
  return selectedFormat_ == kPostbox ? QStringLiteral("Postbox") : QStringLiteral("Thunderbird");
}
