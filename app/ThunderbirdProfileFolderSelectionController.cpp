/*
 * Turns a client's profile root into one profile folder for the delegate. The root is looked up
 * first, then the installed reader lists its profiles, and the rows built from them are kept in
 * profilesArray_. Their number decides the way on: none is reported, one goes straight to the
 * delegate, and several fill a sheet whose OK button or double click leads to the delegate later.
 * The sheet's list and profilesArray_ share their row numbers, so both have to be refilled
 * together.
 */
#include "app/ThunderbirdProfileFolderSelectionController.h"

#include <unistd.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <list>

#include "Common/CommonLib/ContainedFolder.h"
#include "app/ChooserDialogs.h"
#include "engine/thunderbird/TBProfiles.h"

namespace {

QString ClientName(bool isPostbox) { return isPostbox ? QStringLiteral("Postbox") : QStringLiteral("Thunderbird"); }

// The profiles of a client's "profiles.ini" that hold mail data; none when the file cannot be read
// or a profile folder cannot be examined.
QList<ProfileEntry> ReadProfileList(const QString&, const QString& root) {
  QList<ProfileEntry> entries;
  std::list<ZentrelMIMEEngineCommon::TBProfileInfo> profiles;
  try {
    // Entries are added only after the whole read has succeeded, so a failure, by return value or
    // by exception, gives an empty list and not a partial one.
    if (ZentrelMIMEEngineCommon::ReadProfilesIniOf(root.toStdString(), profiles) != 0) return entries;
  } catch (const std::exception&) {
    return entries;
  }
  for (const auto& profile : profiles) {
    QString path = QString::fromStdString(profile.path);
    // A list written on Windows may separate a relative path with backslashes.
    if (profile.isRelative) path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    entries.append({QString::fromStdString(profile.name), path, profile.isDefault, profile.isRelative});
  }
  return entries;
}

// Why `root`, whose "profiles.ini" is at `profilesIni`, gave no profile.
QString NoProfileReason(const QString& profilesIni, const QString& root) {
  // The causes are tried in order: file missing, file present but not to be opened, and, once it
  // opens, only its content is left to blame. The descriptor serves just as this test and is
  // closed unread.
  if (!QFileInfo::exists(profilesIni)) return QStringLiteral("it holds no \"profiles.ini\"");
  const int fd = ZTFileSystem::ContainedFolder(root.toStdString()).OpenFileInside(profilesIni.toStdString());
  if (fd < 0) {
    return QStringLiteral("its \"profiles.ini\" cannot be read (%1)")
        .arg(QString::fromStdString(ZTFileSystem::RefusalText(errno)));
  }
  ::close(fd);
  return QStringLiteral("its \"profiles.ini\" lists no profile folder that holds mail data");
}

}  // namespace

ThunderbirdProfileFolderSelectionController::ThunderbirdProfileFolderSelectionController(SourceLocations locations,
                                                                                         QObject* parent)
    : QObject(parent), locations_(std::move(locations)), reader_(ReadProfileList) {}

// The sheet's Qt parent is the caller's window and not this object, so it has to be deleted here.
// When that window went first, the QPointer is already null and the delete does nothing.
ThunderbirdProfileFolderSelectionController::~ThunderbirdProfileFolderSelectionController() { delete window_; }

void ThunderbirdProfileFolderSelectionController::beginProfileSelection(QWidget* window, bool isPostbox,
                                                                        bool loadDefaultProfile) {
  const QString root = locations_.profileRoot(isPostbox);
  if (root.isEmpty()) {
    const QString reason = NotFoundText(isPostbox);
    if (noProfile_) {
      noProfile_(QString(), reason);
    } else {
      alert_ = OpenAlert(window, NotFoundTitle(isPostbox), reason);
    }
    return;
  }
  selectProfile(window, root, loadDefaultProfile);
}

QString ThunderbirdProfileFolderSelectionController::NotFoundTitle(bool isPostbox) {
  return QStringLiteral("No %1 Profiles Found").arg(ClientName(isPostbox));
}

QString ThunderbirdProfileFolderSelectionController::NotFoundText(bool isPostbox) const {
  // The places of this system by name; those of a copy of a Mac's Library folder together.
  QStringList here;
  // Copies are kept apart because they are listed one by one only when this system has no place of
  // its own to name; otherwise one closing phrase stands for them all.
  QStringList copies;
  for (const SourceLocations::ProfilePlace& place : locations_.profilePlaces(isPostbox)) {
    QString where = locations_.displayPath(place.path);
    if (!place.note.isEmpty()) where += QStringLiteral(" (%1)").arg(place.note);
    (place.macCopy ? copies : here) << where;
  }
  const QString client = ClientName(isPostbox);
  QString text = QStringLiteral("No profile list of %1 (profiles.ini) was found ").arg(client);
  if (here.isEmpty()) {
    return text + QStringLiteral(
                      "in a copy of a Mac's Library folder in your home folder (%1). %2 does not run on "
                      "Linux: copy its profile folder from the computer it ran on.")
                      .arg(copies.join(QStringLiteral(", ")), client);
  }
  text += QStringLiteral("in ") + here.join(QStringLiteral(", "));
  if (!copies.isEmpty()) text += QStringLiteral(", nor in a copy of a Mac's Library folder in your home folder");
  return text + QLatin1Char('.');
}

void ThunderbirdProfileFolderSelectionController::selectProfile(QWidget* window, const QString& root, bool) {
  const QString profilesIni = root + QStringLiteral("/profiles.ini");
  // An empty function can be installed as the reader, and calling it would throw, so it counts as
  // a reader that found nothing.
  const QList<ProfileEntry> profiles = reader_ ? reader_(profilesIni, root) : QList<ProfileEntry>();
  const ProfileRows rows = BuildProfileRows(profiles, root);
  profilesArray_ = rows.rows;
  if (profilesArray_.isEmpty()) {
    if (noProfile_) {
      noProfile_(root, NoProfileReason(profilesIni, root));
    } else {
      tell(QString());
    }
  } else if (profilesArray_.size() == 1) {
    tell(profilesArray_.first().profilePath);
  } else {
    showSheet(window, rows.defaultRow);
  }
}

void ThunderbirdProfileFolderSelectionController::showSheet(QWidget* parentWindow, int defaultRow) {
  // A window-modal sheet blocks the window it was made for, so one made for another parent is
  // dropped. The delete nulls window_, which makes the next test build a new sheet; for the same
  // parent the old one is refilled and shown again.
  if (window_ && window_->parentWidget() != parentWindow) delete window_;
  if (!window_) {
    auto* sheet = new QDialog(parentWindow);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(QStringLiteral("Select Profile"));
    // This plain pointer dies with the sheet and is not nulled then, so window_ has to be checked
    // before the list is used.
    profilesTableView_ = new QListWidget(sheet);
    connect(profilesTableView_, &QListWidget::itemDoubleClicked, this, [this] { clickOk(); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { clickOk(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { clickCancel(); });
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(QStringLiteral("Select the profile to load:"), sheet));
    layout->addWidget(profilesTableView_);
    layout->addWidget(buttons);
    window_ = sheet;
  }
  profilesTableView_->clear();
  // Items go in without sorting, because selectionCompleted uses the list's row as an index into
  // profilesArray_.
  for (const ProfileRow& row : profilesArray_) profilesTableView_->addItem(row.profileName);
  // The row is made selected as well as current: clickOk looks at the selection,
  // selectionCompleted at the current row.
  profilesTableView_->setCurrentRow(defaultRow, QItemSelectionModel::ClearAndSelect);
  FocusDefaultButton(window_);
  // open() returns at once, so selectProfile ends before the user has chosen.
  window_->open();
}

void ThunderbirdProfileFolderSelectionController::clickOk() {
  if (!window_ || profilesTableView_->selectedItems().isEmpty()) return;
  // The sheet closes before the delegate runs, so the delegate does not work behind a modal sheet.
  // accept() only hides the dialog, and the list can still be read afterwards.
  window_->accept();
  selectionCompleted();
}

void ThunderbirdProfileFolderSelectionController::clickCancel() {
  if (window_) window_->reject();
}

void ThunderbirdProfileFolderSelectionController::selectionCompleted() {
  const int row = profilesTableView_->currentRow();
  // currentRow() is -1 without a current item; the range check keeps that from indexing the array.
  if (row >= 0 && row < profilesArray_.size()) tell(profilesArray_.at(row).profilePath);
}
