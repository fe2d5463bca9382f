// The profile list of Thunderbird or Postbox: finds the client's profile root, reads the profiles
// its "profiles.ini" lists, and hands one profile folder to its delegate: at once when there is
// one, after the user's choice on a sheet when there are several (the default one preselected),
// and nothing when there is none.
//
// GUI thread only; the sheet and the alert are modal to the given window and shown with open().
#pragma once

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/SourceLocations.h"

class QListWidget;
class QWidget;

class ThunderbirdProfileFolderSelectionController : public QObject {
 public:
  // The profiles that `profilesIni` (the file "profiles.ini" of `root`) lists and that hold mail
  // data, in file order; none for a missing or unreadable file.
  using ProfileListReader = std::function<QList<ProfileEntry>(const QString& profilesIni, const QString& root)>;
  // Receives the chosen profile folder, or an empty path for none.
  using Delegate = std::function<void(const QString&)>;
  // Told, instead of the delegate, that `root` gave no profile, and why (a text for the user); an
  // empty root when the client has no profile root at all.
  using NoProfileHandler = std::function<void(const QString& root, const QString& reason)>;

  explicit ThunderbirdProfileFolderSelectionController(SourceLocations locations, QObject* parent = nullptr);
  ~ThunderbirdProfileFolderSelectionController() override;

  // The reader of "profiles.ini" files unless another is installed.
  void setProfileListReader(ProfileListReader reader) { reader_ = std::move(reader); }
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  void setNoProfileHandler(NoProfileHandler handler) { noProfile_ = std::move(handler); }

  // Finds the client's profile root and goes on with selectProfile; without one, the no-profile
  // handler is told NotFoundText (without a handler, an alert titled NotFoundTitle shows it), and
  // the delegate is not told.
  void beginProfileSelection(QWidget* window, bool isPostbox, bool loadDefaultProfile);
  // "No Thunderbird Profiles Found", and what was looked for and where, in the user's words.
  static QString NotFoundTitle(bool isPostbox);
  QString NotFoundText(bool isPostbox) const;
  // Lists the profiles of `root` and hands one on as described above; with none, the no-profile
  // handler is told why (the delegate gets an empty path when there is no handler). `loadDefault`
  // changes nothing: one profile is always taken at once, and of several the default is only
  // preselected.
  void selectProfile(QWidget* window, const QString& root, bool loadDefault);

  // Nothing while no row is selected; else closes the sheet and hands the row's folder on.
  void clickOk();
  // Closes the sheet; the delegate is not told.
  void clickCancel();

  const QList<ProfileRow>& profilesArray() const { return profilesArray_; }
  // The sheet and its list; null before the sheet was first shown.
  QDialog* window() const { return window_; }
  QListWidget* profilesTableView() const { return profilesTableView_; }
  // The last alert; null when none was shown.
  QDialog* alert() const { return alert_; }

 private:
  void selectionCompleted();
  void showSheet(QWidget* parentWindow, int defaultRow);
  void tell(const QString& path) {
    if (delegate_) delegate_(path);
  }

  SourceLocations locations_;
  ProfileListReader reader_;
  Delegate delegate_;
  NoProfileHandler noProfile_;
  QList<ProfileRow> profilesArray_;
  QPointer<QDialog> window_;
  QListWidget* profilesTableView_ = nullptr;
  QPointer<QDialog> alert_;
};
