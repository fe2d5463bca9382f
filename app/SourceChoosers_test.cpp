/*
 * Tests the steps by which a user picks a mail source: finding profile roots below a home folder,
 * building profile rows, the file or folder dialog, the Apple Mail and profile choosers, and
 * dropped folders. Real folders are made in a temporary home, while profile lists come from stub
 * readers where a test needs entries. The chooser tests share a fixture and follow one path: a
 * choice writes the format and folder keys into the application state and then emits
 * workflowStepCompleted. A choice that fails must leave both keys alone and emit nothing.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/AppStateData.h"
#include "app/FileOrFolderDialog.h"
#include "app/MailDBViewDnD.h"
#include "app/OpenDatabaseWindowController.h"
#include "app/OpenTBDatabaseWindowController.h"
#include "app/SourceLocations.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

// A home folder made in a temporary folder.
class Home {
 public:
  QString path() const { return QString::fromStdString(folder_.Path().string()); }
  // Makes the folder `relative` (and its parents) and returns its path.
  QString mkdir(const QString& relative) const {
    QDir().mkpath(path() + "/" + relative);
    return path() + "/" + relative;
  }
  // Writes an empty file. That is enough for profileRoot(), which asks only whether "profiles.ini"
  // exists and does not read it.
  QString touch(const QString& relative) const {
    folder_.Write(relative.toStdString(), "");
    return path() + "/" + relative;
  }

 private:
  TempFolder folder_;
};

// One home folder grows step by step, so each expectation depends on the folders and files made
// above it. Moving a mkdir() or touch() changes which candidate wins further down.
TEST(SourceLocations, ProfileRootsAreTriedInOrder) {
  Home home;
  const SourceLocations locations(home.path());
  EXPECT_EQ(locations.appleMailFolder(), home.path() + "/Library/Mail");
  EXPECT_EQ(locations.profileRoot(false), "") << "not installed";
  EXPECT_EQ(locations.profileRoot(true), "");

  // A copied macOS profile root serves while there is no other; the Thunderbird of this system
  // wins once it has a profile list, and an existing root without one counts only when no
  // candidate has a list.
  const QString appSupport = home.mkdir("Library/Application Support/Thunderbird");
  // No candidate holds a list yet, so the second pass of profileRoot() decides. This folder is the
  // last Thunderbird candidate, but the only one that exists.
  EXPECT_EQ(locations.profileRoot(false), appSupport);
  const QString dotThunderbird = home.mkdir(".thunderbird");
  // Two roots now exist and neither has a list, so candidate order decides and ".thunderbird"
  // comes first.
  EXPECT_EQ(locations.profileRoot(false), dotThunderbird);
  home.mkdir("Library/Thunderbird");
  // section('/', 0, -2) drops the last part of the path, the file name, and leaves the folder.
  // This folder is only the fourth candidate, yet it beats ".thunderbird" because it alone has a
  // list.
  const QString library = home.touch("Library/Thunderbird/profiles.ini").section('/', 0, -2);
  EXPECT_EQ(locations.profileRoot(false), library);
  home.touch(".thunderbird/profiles.ini");
  // With a list in both folders, candidate order decides again.
  EXPECT_EQ(locations.profileRoot(false), dotThunderbird);

  const QString postbox = home.mkdir("Library/Application Support/Postbox");
  EXPECT_EQ(locations.profileRoot(true), postbox);

  // Thunderbird as a Flatpak and as a Snap keeps its profiles in a folder of its own.
  EXPECT_EQ(SourceLocations(home.path()).profileRootCandidates(false).mid(0, 3),
            (QStringList{home.path() + "/.thunderbird", home.path() + "/.var/app/org.mozilla.Thunderbird/.thunderbird",
                         home.path() + "/snap/thunderbird/common/.thunderbird"}));
  // A fresh home, since the lists made above in ".thunderbird" and "Library/Thunderbird" would
  // hide whether the Snap folder is found.
  Home snapHome;
  const QString snap = snapHome.mkdir("snap/thunderbird/common/.thunderbird");
  snapHome.touch("snap/thunderbird/common/.thunderbird/profiles.ini");
  EXPECT_EQ(SourceLocations(snapHome.path()).profileRoot(false), snap);
}

TEST(SourceLocations, ProfileRows) {
  // The entries cover both flags in each combination. A relative path is joined to the root and
  // cleaned, so "../c" below "/home/u/.thunderbird" becomes "/home/u/c"; the absolute "/mail/b" is
  // kept as written.
  const ProfileRows rows = BuildProfileRows({{"first", "Profiles/a.default", false, true},
                                             {"second", "/mail/b", true, false},
                                             {"third", "../c", false, true},
                                             {"fourth", "Profiles/d", true, true}},
                                            "/home/u/.thunderbird");
  EXPECT_EQ(rows.rows, (QList<ProfileRow>{{"first", "/home/u/.thunderbird/Profiles/a.default"},
                                          {"(Default Profile) - second", "/mail/b"},
                                          {"third", "/home/u/c"},
                                          {"(Default Profile) - fourth", "/home/u/.thunderbird/Profiles/d"}}));
  // The second entry sets the default row to 1 and the fourth overwrites it with 3.
  EXPECT_EQ(rows.defaultRow, 3) << "the last default wins";
  // No entry is marked default, so the row keeps its initial 0.
  EXPECT_EQ(BuildProfileRows({{"only", "p", false, true}}, "/r").defaultRow, 0);
  EXPECT_TRUE(BuildProfileRows({}, "/r").rows.isEmpty());
}

TEST(FileOrFolderDialog, ChoosesAnExistingFileOrFolder) {
  Home home;
  const QString folder = home.mkdir("mail");
  const QString file = home.touch("mail/box.mbox");
  EXPECT_EQ(FileOrFolderDialog::ChosenPath({folder}), folder);
  EXPECT_EQ(FileOrFolderDialog::ChosenPath({file}), file);
  // A path that does not exist counts as no choice, just like an empty selection or an empty
  // string.
  EXPECT_EQ(FileOrFolderDialog::ChosenPath({home.path() + "/gone"}), "");
  EXPECT_EQ(FileOrFolderDialog::ChosenPath({}), "");
  EXPECT_EQ(FileOrFolderDialog::ChosenPath({""}), "");

  // Open on a selected folder chooses it rather than going into it.
  for (const QString& path : {folder, file}) {
    FileOrFolderDialog dialog(nullptr, "Choose", home.path(), true);
    dialog.selectFile(path);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.chosenPath(), path);
  }
}

// Sets up an application state with a main window, and locations in a temporary home. The choosers
// are handed only the locations, yet their results appear in this state and their windows belong
// to this main window. The member order matters: `home` must be built before `locations` takes its
// path, and `state`, declared last, is destroyed before the window it was given.
class ChooserTest : public testing::Test {
 protected:
  ChooserTest() : locations(home.path()) {
    state.setMainWindow(&window);
    state.awakeFromNib();
  }
  QVariantMap& Data() { return state._stateData(); }

  Home home;
  SourceLocations locations;
  QMainWindow window;
  AppStateData state;
};

TEST_F(ChooserTest, AppleMailChooserTakesTheFolderItIsGiven) {
  // The folder must exist before the click, so that the chooser can take it without asking for
  // another.
  home.mkdir("Library/Mail");
  OpenDatabaseWindowController chooser(locations);
  QSignalSpy completed(&chooser, &OpenDatabaseWindowController::workflowStepCompleted);
  chooser.beginDatabaseSelection();
  ASSERT_TRUE(chooser.openDatabaseWindow()->isVisible());
  EXPECT_EQ(chooser.openDatabaseWindow()->parentWidget(), &window);

  chooser.clickLoadMailDatabase();
  EXPECT_FALSE(chooser.openDatabaseWindow()->isVisible());
  EXPECT_EQ(Data().value(kSourceFormatKey), 0);
  EXPECT_EQ(Data().value(kMailFolderPath), home.path() + "/Library/Mail");
  ASSERT_EQ(completed.size(), 1);
  // The signal carries the chooser that finished, so a receiver can tell which step it came from.
  EXPECT_EQ(completed.at(0).at(0).value<QObject*>(), &chooser);
}

// An empty choice shows the alert and must not load the previous path as Apple Mail data: the
// keys stay and no step is reported.
TEST_F(ChooserTest, AppleMailChooserGivenNothingAlertsAndLoadsNothing) {
  // Values from an earlier choice are put in first. Without them, a chooser that wrongly cleared
  // or rewrote the keys could not be told from one that left them alone.
  Data()[kSourceFormatKey] = 6;
  Data()[kMailFolderPath] = "/previous/profile";
  OpenDatabaseWindowController chooser(locations);
  QSignalSpy completed(&chooser, &OpenDatabaseWindowController::workflowStepCompleted);
  chooser.localFolderSelectionCompleted("");

  EXPECT_EQ(completed.size(), 0);
  EXPECT_EQ(Data().value(kSourceFormatKey), 6);
  EXPECT_EQ(Data().value(kMailFolderPath), "/previous/profile");
  auto* alert = qobject_cast<QMessageBox*>(chooser.alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert->text(), "Failed to Access [User Home]/Library/Mail folder.");
  // No support address is configured: the alert names none.
  EXPECT_EQ(alert->informativeText(),
            "Please ensure that you select \"Library/Mail\" folder located in your User Home Directory.");
  ASSERT_EQ(alert->buttons().size(), 1);
  EXPECT_EQ(alert->buttons().front()->text(), "OK");
  alert->close();
}

// With a single profile there is nothing to ask: the click reads the list, stores the folder and
// completes the step without showing a sheet. The loop checks this for both clients in the same
// home.
TEST_F(ChooserTest, ProfileChooserTakesTheOnlyProfileAtOnce) {
  const QString root = home.mkdir(".thunderbird");
  QString readPath;
  for (const int32_t format :
       {OpenTBDatabaseWindowController::kThunderbird, OpenTBDatabaseWindowController::kPostbox}) {
    SCOPED_TRACE(format);
    // Made only in the second pass, as the Postbox root is not needed while Thunderbird is tested.
    if (format == OpenTBDatabaseWindowController::kPostbox) home.mkdir("Library/Application Support/Postbox");
    OpenTBDatabaseWindowController chooser(locations);
    // The stub replaces the reading of the list, so no "profiles.ini" is on disk. The root is
    // still found because an existing folder without a list is the fallback, and the captured path
    // shows which file the chooser asked for.
    chooser.profileSelectionController().setProfileListReader([&](const QString& ini, const QString&) {
      readPath = ini;
      return QList<ProfileEntry>{{"main", "Profiles/main", false, true}};
    });
    QSignalSpy completed(&chooser, &OpenTBDatabaseWindowController::workflowStepCompleted);
    chooser.setSelectedFormat(format);
    chooser.clickLoadMailDatabase();

    const QString expectedRoot = format == OpenTBDatabaseWindowController::kPostbox
                                     ? home.path() + "/Library/Application Support/Postbox"
                                     : root;
    EXPECT_EQ(readPath, expectedRoot + "/profiles.ini");
    EXPECT_EQ(completed.size(), 1);
    // The stub's entry is relative, so its path is expected below the root.
    EXPECT_EQ(Data().value(kMailFolderPath), expectedRoot + "/Profiles/main");
    EXPECT_EQ(Data().value(kSourceFormatKey), format == OpenTBDatabaseWindowController::kPostbox ? 4 : 3);
    EXPECT_EQ(chooser.profileSelectionController().window(), nullptr) << "no sheet for one profile";
  }
}

// A profile names the client that wrote it (the program folders in its compatibility.ini): the
// source is loaded as that client's, whichever client the sheet last had ticked; a profile that
// does not say is loaded as the ticked client's.
TEST_F(ChooserTest, AProfileIsLoadedAsTheClientThatWroteIt) {
  struct Case {
    const char* compatibility;  // null: no compatibility.ini
    int32_t ticked;
    int expected;  // SourceFormatKey: 3 Thunderbird, 4 Postbox
  };
  // The first three cases tick the other client, so the expected format can only come from the
  // file. They vary the line ends (CRLF and LF) and the style of the program folder (Linux, macOS
  // and Windows). The fourth has a file without a program folder and the last two have no file, so
  // there the ticked client decides.
  const Case cases[] = {
      {"[Compatibility]\r\nLastVersion=115.3.1_20230921/20230921\r\nLastOSABI=Linux_x86_64-gcc3\r\n"
       "LastPlatformDir=/usr/lib/thunderbird\r\nLastAppDir=/usr/lib/thunderbird\r\n",
       OpenTBDatabaseWindowController::kPostbox, 3},
      {"[Compatibility]\nLastPlatformDir=/Applications/Postbox.app/Contents/Frameworks/Postbox.framework\n"
       "LastAppDir=/Applications/Postbox.app/Contents/Resources\n",
       OpenTBDatabaseWindowController::kThunderbird, 4},
      {"[Compatibility]\nLastAppDir=C:\\Program Files\\Mozilla Thunderbird\n", OpenTBDatabaseWindowController::kPostbox,
       3},
      {"[Compatibility]\nLastVersion=1\n", OpenTBDatabaseWindowController::kPostbox, 4},
      {nullptr, OpenTBDatabaseWindowController::kPostbox, 4},
      {nullptr, OpenTBDatabaseWindowController::kThunderbird, 3},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(number);
    // Each case gets a folder of its own; in a shared one, the file of an earlier case would still
    // be there for the cases that expect none. The number is raised after SCOPED_TRACE has
    // recorded it, so trace and folder name agree.
    const QString profile = home.mkdir("profile" + QString::number(number++));
    if (c.compatibility != nullptr) {
      // The file object lives only in this block, so it is closed and its text flushed before the
      // chooser looks at the profile.
      QFile file(profile + "/compatibility.ini");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.compatibility);
    }
    OpenTBDatabaseWindowController chooser(locations);
    QSignalSpy completed(&chooser, &OpenTBDatabaseWindowController::workflowStepCompleted);
    chooser.setSelectedFormat(c.ticked);
    // Hands the folder over directly, as if it had been chosen, so no window or profile list is
    // involved.
    chooser.localFolderSelectionCompleted(profile);
    EXPECT_EQ(completed.size(), 1);
    EXPECT_EQ(Data().value(kSourceFormatKey), c.expected);
  }
}

TEST_F(ChooserTest, ProfileChooserOffersSeveralProfilesWithTheDefaultSelected) {
  const QString root = home.mkdir(".thunderbird");
  OpenTBDatabaseWindowController chooser(locations);
  ThunderbirdProfileFolderSelectionController& profiles = chooser.profileSelectionController();
  profiles.setProfileListReader([](const QString&, const QString&) {
    // The default entry is the second one, so a preselected row 1 cannot be confused with the
    // fallback row 0. One path is relative and one absolute.
    return QList<ProfileEntry>{{"work", "Profiles/work", false, true}, {"home", "/data/home", true, false}};
  });
  QSignalSpy completed(&chooser, &OpenTBDatabaseWindowController::workflowStepCompleted);
  // No format is set before this click; the format 3 expected at the end shows that the chooser
  // starts out with Thunderbird.
  chooser.clickLoadMailDatabase();

  ASSERT_NE(profiles.window(), nullptr);
  EXPECT_TRUE(profiles.window()->isVisible());
  EXPECT_EQ(profiles.window()->windowModality(), Qt::WindowModal);
  QListWidget* list = profiles.profilesTableView();
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), "work");
  EXPECT_EQ(list->item(1)->text(), "(Default Profile) - home");
  EXPECT_EQ(list->currentRow(), 1);
  // Several profiles need an answer from the user, so opening the sheet must not complete the
  // step.
  EXPECT_EQ(completed.size(), 0);

  // Cancel tells nobody; OK without a selected row does nothing; OK hands the selected folder on.
  profiles.clickCancel();
  EXPECT_FALSE(profiles.window()->isVisible());
  EXPECT_EQ(completed.size(), 0);
  chooser.clickLoadMailDatabase();
  // clearSelection() leaves the current row as it is. OK must therefore go by the selection and
  // not by currentRow(), or it would hand on a profile that is not highlighted.
  profiles.profilesTableView()->clearSelection();
  profiles.clickOk();
  EXPECT_TRUE(profiles.window()->isVisible());
  EXPECT_EQ(completed.size(), 0);
  // Sets the current row and selects it in one call, replacing whatever was selected. Row 0 is not
  // the default, so the result below shows that the user's choice is used.
  profiles.profilesTableView()->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
  profiles.clickOk();
  EXPECT_FALSE(profiles.window()->isVisible());
  EXPECT_EQ(completed.size(), 1);
  EXPECT_EQ(Data().value(kMailFolderPath), root + "/Profiles/work");
  EXPECT_EQ(Data().value(kSourceFormatKey), 3);
}

TEST_F(ChooserTest, ProfileChooserWithoutProfilesOrClientLoadsNothing) {
  // Earlier values, so that the checks further down can show that neither failure touches the
  // keys.
  Data()[kSourceFormatKey] = 6;
  Data()[kMailFolderPath] = "/previous/mbox";
  OpenTBDatabaseWindowController chooser(locations);
  QSignalSpy completed(&chooser, &OpenTBDatabaseWindowController::workflowStepCompleted);

  // No profile root at all: the alert says what was looked for and where, and the folder chooser
  // opens at home once it is closed.
  chooser.setSelectedFormat(OpenTBDatabaseWindowController::kPostbox);
  chooser.clickLoadMailDatabase();
  auto* alert = qobject_cast<QMessageBox*>(chooser.alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "No Postbox Profiles Found");
  EXPECT_EQ(alert->informativeText(),
            "No profile list of Postbox (profiles.ini) was found in a copy of a Mac's Library folder in your home "
            "folder (~/Library/Application Support/Postbox). Postbox does not run on Linux: copy its profile folder "
            "from the computer it ran on. Choose the profile folder in the folder chooser that opens now.");
  // The folder chooser must wait for the alert: it is absent while the alert is open and appears
  // once the alert is closed.
  EXPECT_EQ(window.findChild<FileOrFolderDialog*>(), nullptr);
  alert->close();
  auto* atHome = window.findChild<FileOrFolderDialog*>();
  ASSERT_NE(atHome, nullptr);
  // Both sides go through QDir, so that the spelling of the path does not matter to the
  // comparison.
  EXPECT_EQ(QDir(atHome->directory()).absolutePath(), QDir(home.path()).absolutePath());
  atHome->reject();
  // No event loop runs here, so pending deferred deletions are carried out by hand. Otherwise the
  // rejected dialog could still be a child of the window, and the later check that no folder
  // chooser is open would find it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A root whose list yields no profile (here: no profiles.ini) loads nothing: an alert says what
  // was not found, and the folder chooser opens on that root once it is closed.
  const QString root = home.mkdir(".thunderbird");
  chooser.setSelectedFormat(OpenTBDatabaseWindowController::kThunderbird);
  chooser.clickLoadMailDatabase();
  EXPECT_TRUE(chooser.profileSelectionController().profilesArray().isEmpty());
  EXPECT_EQ(completed.size(), 0);
  EXPECT_EQ(Data().value(kSourceFormatKey), 6);
  EXPECT_EQ(Data().value(kMailFolderPath), "/previous/mbox");
  auto* missing = qobject_cast<QMessageBox*>(chooser.alert());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->informativeText(),
            "No Thunderbird profile was found in " + root +
                ": it holds no \"profiles.ini\". Choose the profile folder in the folder chooser that opens now.");
  EXPECT_EQ(window.findChild<FileOrFolderDialog*>(), nullptr);
  missing->close();
  auto* folders = window.findChild<FileOrFolderDialog*>();
  ASSERT_NE(folders, nullptr);
  EXPECT_TRUE(folders->isVisible());
  // The folder chooser now starts in the root that was found, not at home as in the first half.
  EXPECT_EQ(QDir(folders->directory()).absolutePath(), QDir(root).absolutePath());
  folders->reject();
}

// A folder chosen in the folder chooser that holds "profiles.ini" (a profile list copied from
// another system, such as Postbox's from Windows) lists its profiles; any other is the profile.
TEST_F(ChooserTest, AChosenFolderOfProfilesListsThem) {
  const QString copied = home.mkdir("Postbox from Windows");
  // The file's presence alone marks the folder as a list of profiles; its entries come from the
  // stub below.
  home.touch("Postbox from Windows/profiles.ini");
  OpenTBDatabaseWindowController chooser(locations);
  QString readRoot;
  chooser.profileSelectionController().setProfileListReader([&](const QString&, const QString& root) {
    readRoot = root;
    return QList<ProfileEntry>{{"default", "Profiles/abcd.default", true, true}};
  });
  QSignalSpy completed(&chooser, &OpenTBDatabaseWindowController::workflowStepCompleted);
  chooser.setSelectedFormat(OpenTBDatabaseWindowController::kPostbox);
  chooser.folderChosen(copied);
  // The chosen folder itself serves as the root, so relative entries are resolved below it and not
  // below a folder in the home.
  EXPECT_EQ(readRoot, copied);
  ASSERT_EQ(completed.size(), 1);
  EXPECT_EQ(Data().value(kMailFolderPath), copied + "/Profiles/abcd.default");
  // The profile has no "compatibility.ini", so the ticked client, Postbox, gives the format.
  EXPECT_EQ(Data().value(kSourceFormatKey), 4);

  const QString profile = home.mkdir("a profile");
  // This folder holds no "profiles.ini", so it is taken as the profile itself. The same chooser is
  // used again, which brings the count of completed steps to 2.
  chooser.folderChosen(profile);
  EXPECT_EQ(completed.size(), 2);
  EXPECT_EQ(Data().value(kMailFolderPath), profile);
}

TEST(MailDBViewDnD, AcceptsOneExistingFolder) {
  Home home;
  const QString folder = home.mkdir("a");
  const QString other = home.mkdir("b");
  const QString file = home.touch("a/file");
  // Only a single local folder that exists is accepted. Two folders, a file, a missing path, a web
  // address and an empty list are each refused.
  const struct {
    QList<QUrl> urls;
    bool accepted;
  } cases[] = {
      {{QUrl::fromLocalFile(folder)}, true},   {{QUrl::fromLocalFile(folder), QUrl::fromLocalFile(other)}, false},
      {{QUrl::fromLocalFile(file)}, false},    {{QUrl::fromLocalFile(home.path() + "/gone")}, false},
      {{QUrl("https://example.org/")}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    QMimeData data;
    data.setUrls(c.urls);
    // The number of URLs is added to a failure message to help tell the cases apart.
    EXPECT_EQ(MailDBViewDnD::AcceptsDrop(&data), c.accepted) << c.urls.size();
  }
  // A null pointer is a valid argument and means there is nothing to accept.
  EXPECT_FALSE(MailDBViewDnD::AcceptsDrop(nullptr));
}

}  // namespace
