#include "app/OpenTBDatabaseWindowController.h"

#include <QButtonGroup>
#include <QDialog>
#include <QLayout>
#include <QRadioButton>

#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "engine/framework/AssetTypes.h"

OpenTBDatabaseWindowController::OpenTBDatabaseWindowController(SourceLocations locations, QObject* parent)
    : QObject(parent), locations_(locations), tbProfileSelectionController_(std::move(locations)) {
  tbProfileSelectionController_.setDelegate([this](const QString& path) { localFolderSelectionCompleted(path); });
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
      sheet->layout()->addWidget(button);
    }
    connect(clients, &QButtonGroup::idClicked, this, [this](int id) { setSelectedFormat(id); });
    openDatabaseWindow_ = sheet;
  }
  if (auto* clients = openDatabaseWindow_->findChild<QButtonGroup*>()) {
    if (QAbstractButton* button = clients->button(selectedFormat_)) button->setChecked(true);
  }
  openDatabaseWindow_->open();
}

void OpenTBDatabaseWindowController::clickLoadMailDatabase() {
  clickCancel();
  tbProfileSelectionController_.beginProfileSelection(ChooserMainWindow(), selectedFormat_ == kPostbox, true);
}

void OpenTBDatabaseWindowController::clickBrowse() {
  clickCancel();
  const QString start = locations_.profileRoot(selectedFormat_ == kPostbox);
  OpenFileOrFolderDialog(ChooserMainWindow(),
                         QStringLiteral("Click on Open button to load your \"%1\" Profile folder.").arg(clientName()),
                         start, [this](const QString& path) { localFolderSelectionCompleted(path); });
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
