/*
 * Leads the user from a choice of client to a stored mail source. The sheet starts two routes: the
 * profile controller, which looks under the client's own root, and the folder chooser, whose
 * result passes through folderChosen. Both meet in localFolderSelectionCompleted, which writes the
 * shared state and then emits workflowStepCompleted, whose receiver loads from it. selectedFormat_
 * picks the root and the wording, and decides the stored format when the profile itself does not.
 */
#include "app/OpenTBDatabaseWindowController.h"

#include <sys/stat.h>

#include <QButtonGroup>
#include <QDialog>
#include <QFileInfo>
#include <QLayout>
#include <QRadioButton>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"
#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "engine/framework/AssetTypes.h"
#include "engine/mime/SourceFiles.h"

namespace {

// The client whose program last opened the profile `profile`, as its compatibility.ini names the
// program's folders ("LastAppDir", "LastPlatformDir": /usr/lib/thunderbird,
// /Applications/Postbox.app/...); none when the file is missing, unreadable or says neither.
std::optional<int32_t> ClientThatWrote(const QString& profile) {
  const std::string folder = profile.toStdString();
  const ZTFileSystem::OpenDescriptor opened(
      ZTFileSystem::ContainedFolder(folder).OpenFileInside(folder + "/compatibility.ini"));
  if (opened.fd < 0) return std::nullopt;
  // A few lines: a larger file is no compatibility.ini.
  std::vector<unsigned char> bytes;
  bool whole = false;
  struct stat status;
  // A file that was cut off is not judged: the part read might name one client and the rest the
  // other. The caller then falls back on the ticked client.
  if (ZentrelMIMEEngineCommon::ReadSmallRegularFile(opened.fd, 64 * 1024, bytes, whole, status) != 0 || !whole) {
    return std::nullopt;
  }
  const QByteArray text(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  bool thunderbird = false;
  bool postbox = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (!line.startsWith("LastAppDir=") && !line.startsWith("LastPlatformDir=")) continue;
    const QByteArray value = line.mid(line.indexOf('=') + 1).toLower();
    postbox = postbox || value.contains("postbox");
    thunderbird = thunderbird || value.contains("thunderbird");
  }
  // Equal flags mean that neither name was found or that both were, as for
  // /home/thunderbird/postbox; neither case tells the clients apart.
  if (postbox == thunderbird) return std::nullopt;
  return postbox ? OpenTBDatabaseWindowController::kPostbox : OpenTBDatabaseWindowController::kThunderbird;
}

}  // namespace

// The members are initialised in the order the header declares them, so locations_ takes its copy
// before the argument is moved on; with the two declarations swapped it would copy a moved-from
// value.
OpenTBDatabaseWindowController::OpenTBDatabaseWindowController(SourceLocations locations, QObject* parent)
    : QObject(parent), locations_(locations), tbProfileSelectionController_(std::move(locations)) {
  tbProfileSelectionController_.setDelegate([this](const QString& path) { localFolderSelectionCompleted(path); });
  tbProfileSelectionController_.setNoProfileHandler(
      [this](const QString& root, const QString& reason) { noProfileFound(root, reason); });
}

// The sheet's buttons call back into this object, so the sheet must not outlive it. The pointer is
// null when no sheet exists, and deleting null does nothing.
OpenTBDatabaseWindowController::~OpenTBDatabaseWindowController() { delete openDatabaseWindow_; }

void OpenTBDatabaseWindowController::beginDatabaseSelection() {
  if (!openDatabaseWindow_) {
    QDialog* sheet = MakeChooserSheet(ChooserMainWindow(), QStringLiteral("Load your Thunderbird or Postbox data."),
                                      {{QStringLiteral("Load Mail Database"), [this] { clickLoadMailDatabase(); }},
                                       {QStringLiteral("Browse..."), [this] { clickBrowse(); }},
                                       {QStringLiteral("Cancel"), [this] { clickCancel(); }}});
    auto* clients = new QButtonGroup(sheet);
    const QString names[] = {QStringLiteral("Thunderbird"), QStringLiteral("Postbox")};
    // The constant is array index, button id and layout offset at once: kThunderbird (0) goes to
    // position 1 and kPostbox (1) to position 2, after the text at 0.
    for (int32_t format : {kThunderbird, kPostbox}) {
      auto* button = new QRadioButton(names[format], sheet);
      clients->addButton(button, format);
      // Above the buttons that act on the choice, below the text.
      static_cast<QVBoxLayout*>(sheet->layout())->insertWidget(1 + format, button);
    }
    connect(clients, &QButtonGroup::idClicked, this, [this](int id) { setSelectedFormat(id); });
    openDatabaseWindow_ = sheet;
  }
  // setSelectedFormat can change the choice without the sheet, so the tick is set again at each
  // opening. idClicked reports clicks, not setChecked, so nothing is written back.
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
  // Here the reason has to be a clause without a full stop, while the alert above needs a whole
  // sentence. One arg call fills all places, so a "%1" inside a folder name is not replaced in
  // turn.
  alert_ = OpenAlert(ChooserMainWindow(), QStringLiteral("No Profile Found"),
                     QStringLiteral("No %1 profile was found in %2: %3. %4").arg(clientName(), root, reason, choose));
  // finished comes however the alert is closed, so the chooser follows it instead of covering it.
  // The root is captured by value because the reference is gone by then.
  connect(alert_, &QDialog::finished, this, [this, root] { openFolderChooser(root); });
}

void OpenTBDatabaseWindowController::localFolderSelectionCompleted(const QString& path) {
  if (path.isEmpty()) return;
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  state[kMailFolderPath] = path;
  // The export is named after the client whose profile it is, whichever client the sheet had
  // ticked: the sheet keeps its choice from one opening to the next.
  const int32_t client = ClientThatWrote(path).value_or(selectedFormat_);
  // With Thunderbird ticked and a compatibility.ini that names only Postbox.app, the client is
  // kPostbox and the source is stored as kStorePostbox.
  state[kSourceFormatKey] = static_cast<int>(client == kPostbox ? ZentrelMIMEEngineCommon::kStorePostbox
                                                                : ZentrelMIMEEngineCommon::kStoreThunderbird);
  emit workflowStepCompleted(this);
}

void OpenTBDatabaseWindowController::clickCancel() {
  if (openDatabaseWindow_) openDatabaseWindow_->reject();
}

QString OpenTBDatabaseWindowController::clientName() const {
  return selectedFormat_ == kPostbox ? QStringLiteral("Postbox") : QStringLiteral("Thunderbird");
}
