// A walk through the main window's workflow with the program's own stores and PST output:
// choose a source, let it load, Convert into a temporary folder, read the report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QtMath>
#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/ScopedEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/BundleResources.h"
#include "app/ExportProgressPresenter.h"
#include "app/FileOrFolderDialog.h"
#include "app/FolderNodeData.h"
#include "app/MainNib.h"
#include "app/OnlyIntegerValueFormatter.h"
#include "app/RQXAppInfo.h"
#include "app/UserDefaults.h"
#include "app/testing/HoldingPresenter.h"
#include "app/testing/MainWindowFixture.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/FullDiskStore.h"

namespace {

using namespace window_testing;

class MainWindowWorkflowTest : public MainWindowFixture {};

// The desktop shows the title with the application's display name after it unless the title is
// that name: the title is the display name, once. The menus are the desktop's: File with Quit on
// Ctrl+Q, Help with About, mnemonics throughout, no application menu with Hide.
TEST_F(MainWindowWorkflowTest, TheWindowAndItsMenusFollowTheDesktopConventions) {
  const QString name = QString::fromStdString(GetBundleDisplayName());
  EXPECT_EQ(nib.mainWindow().windowTitle(), name);
  EXPECT_EQ(nib.mainWindowController().aboutTitle(), QStringLiteral("About ") + name);
  EXPECT_EQ(nib.mainWindowController().quitTitle(), QStringLiteral("Quit ") + name);
  EXPECT_TRUE(store().mergeContacts());
  EXPECT_TRUE(store().mergeCalendar());

  QStringList menus;
  std::map<QString, QAction*> actions;
  for (QAction* menuAction : nib.mainWindow().menuBar()->actions()) {
    menus << menuAction->text();
    for (QAction* action : menuAction->menu()->actions()) {
      if (action->isSeparator()) continue;
      EXPECT_TRUE(action->text().contains(QLatin1Char('&'))) << action->text().toStdString() << " has a mnemonic";
      EXPECT_FALSE(action->text().contains(QStringLiteral("Hide"))) << action->text().toStdString();
      actions[menuAction->text() + QLatin1Char('/') + action->text()] = action;
    }
  }
  EXPECT_EQ(menus, (QStringList{QStringLiteral("&File"), QStringLiteral("&Help")}));
  ASSERT_TRUE(actions.count(QStringLiteral("&File/&Quit")));
  EXPECT_EQ(actions[QStringLiteral("&File/&Quit")]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  ASSERT_TRUE(actions.count(QStringLiteral("&Help/&About ") + name));
  ASSERT_TRUE(actions.count(QStringLiteral("&Help/") + name + QStringLiteral(" &Help")));
  EXPECT_EQ(actions[QStringLiteral("&Help/") + name + QStringLiteral(" &Help")]->shortcut(), QKeySequence(Qt::Key_F1));
  for (const char* command : {"&File/&MBOX Files...", "&File/&EML Files...", "&File/&Convert..."}) {
    EXPECT_TRUE(actions.count(QString::fromLatin1(command))) << command;
  }

  // The mnemonics of the menu bar and of the window's controls are each used once.
  QStringList texts = menus;
  for (const QAbstractButton* button : nib.mainWindow().findChildren<QAbstractButton*>()) texts << button->text();
  for (const QLabel* label : nib.mainWindow().findChildren<QLabel*>()) texts << label->text();
  std::map<QChar, QString> mnemonics;
  for (const QString& text : texts) {
    const qsizetype at = text.indexOf(QLatin1Char('&'));
    if (at < 0 || at + 1 >= text.size()) continue;
    const QChar key = text[at + 1].toLower();
    EXPECT_FALSE(mnemonics.count(key)) << text.toStdString() << " and " << mnemonics[key].toStdString();
    mnemonics[key] = text;
  }
  EXPECT_GE(mnemonics.size(), 10u);

  // Quit closes the window, which ends the application while no export runs.
  actions[QStringLiteral("&File/&Quit")]->trigger();
  EXPECT_EQ(quits, 1);
}

// With no source loaded Convert is not offered; reached all the same, it asks for folders.
TEST_F(MainWindowWorkflowTest, ConvertWithNothingLoadedAsksForFolders) {
  EXPECT_FALSE(nib.mainWindowController().convertButton()->isEnabled());
  nib.mainWindowController().clickConvert();
  auto* alert = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Please select one or more folders for processing."));
  EXPECT_TRUE(alert->isVisible());
  EXPECT_FALSE(state().contains(kSelectedItems));
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
}

// The size field keeps what the user typed: "1.5" never becomes 15 nor "-5" 5. A text that is
// not a whole number in range is refused with a visible message and is not stored, and Convert
// will not run with it; an empty field says that it means no limit.
TEST_F(MainWindowWorkflowTest, TheSizeFieldRefusesWhatIsNotAWholeNumberInRange) {
  const int32_t largest = MainWindowController::kLargestPSTFileSize;
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"", true},     {"0", true},     {"25", true},           {"+7", true},   {" 12 ", true},
               {"1024", true}, {"1025", false}, {"99999999999", false}, {"-", false},   {"-3", false},
               {"-5", false},  {"2.5", false},  {"1.5", false},         {"12a", false}, {"a", false},
               {"1,5", false}, {"  ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyIntegerValueFormatter::isPartialStringValid(QString::fromLatin1(c.text), largest), c.valid) << c.text;
  }

  QLineEdit* field = nib.mainWindowController().pstMaxSizeField();
  QLabel* message = nib.mainWindowController().pstMaxSizeMessage();
  const auto stored = [this] { return defaults.integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey)); };
  field->clear();
  EXPECT_EQ(field->placeholderText(), QStringLiteral("No limit"));
  QTest::keyClicks(field, QStringLiteral("12"));
  EXPECT_EQ(stored(), 12);
  EXPECT_FALSE(message->isVisible());
  // What each text was taken for when keystrokes were refused or the number was clamped.
  const struct {
    const char* typed;
    qint64 misread;
  } refused[] = {{"1.5", 15}, {"-5", 5}, {"99999999999", 2147483647}, {"12a", -1}};
  for (const auto& r : refused) {
    field->clear();
    QTest::keyClicks(field, QString::fromLatin1(r.typed));
    EXPECT_EQ(field->text(), QString::fromLatin1(r.typed)) << "what the user typed stays";
    EXPECT_TRUE(message->isVisible()) << r.typed;
    EXPECT_TRUE(message->text().contains(QStringLiteral("whole number"))) << message->text().toStdString();
    EXPECT_NE(stored(), r.misread) << r.typed;
  }

  // Convert refuses to run with the refused size.
  temp.Write("One.mbox", Mailbox(1));
  answers.push_back(Path(temp.Path() / "One.mbox"));
  nib.mainWindowController().clickOpenMBOX();
  WaitForLoad();
  panelMessages.clear();
  nib.mainWindowController().convertButton()->click();
  auto* alert = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("The maximum PST file size \"12a\" is not valid."));
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
  alert->close();

  field->setText(QStringLiteral("7"));
  EXPECT_FALSE(message->isVisible());
  EXPECT_EQ(stored(), 7);
  field->clear();
  EXPECT_EQ(stored(), 0);
}

TEST_F(MainWindowWorkflowTest, AnMboxFolderExportsIntoNumberedFoldersWithTheReport) {
  fs::create_directories(temp.Path() / "Mail" / "Archive");
  temp.Write("Mail/Inbox.mbox", Mailbox(3));
  temp.Write("Mail/Archive/Old.mbox", Mailbox(2));
  answers.push_back(Path(temp.Path() / "Mail"));
  nib.mainWindowController().clickOpenMBOX();
  WaitForLoad();
  EXPECT_EQ(panelMessages.back(), QStringLiteral("Select *.mbox file or a folder containing mbox files."));
  EXPECT_EQ(state().value(kSourceFormatKey).toInt(), types::kStoreMBOXFiles);
  const QAbstractItemModel* model = nib.folderViewController().model();
  const QModelIndex top = model->index(0, 0, {});
  EXPECT_EQ(top.data().toString(), QStringLiteral("MBOX Files \u2013 Mail"));
  EXPECT_TRUE(nib.folderViewController().folderView()->isExpanded(top));
  const std::vector<Qt::CheckState> checks = CheckStates();
  EXPECT_EQ(checks.size(), 4u);
  for (Qt::CheckState check : checks) EXPECT_EQ(check, Qt::Checked);

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  EXPECT_EQ(panelMessages.back(), QStringLiteral("Select a folder to save converted PST file:"));
  const fs::path exported = temp.Path() / "Out" / "Exported PST Files";
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed Successfully.")) << report.report().toStdString();
  EXPECT_TRUE(fs::is_regular_file(exported / "mbox Export.pst"));
  EXPECT_TRUE(fs::is_regular_file(exported / "Detailed Log Report.txt"));
  EXPECT_EQ(report.footer1(), QStringLiteral("The converted PST file is saved in this folder:\n") + Path(exported) +
                                  QStringLiteral("\nmbox Export.pst: 5 messages, ") +
                                  FileSizeToString(fs::file_size(exported / "mbox Export.pst")));
  EXPECT_EQ(report.footer2(),
            QStringLiteral("The detailed log report is saved as:\n") + Path(exported / "Detailed Log Report.txt"));
  EXPECT_FALSE(report.report().isEmpty());
  const ProgressViewController& progress = nib.progressViewController();
  EXPECT_FALSE(progress.progressWindowDetailed()->isVisible());
  // mbox folders count their bytes: the labels count the items written.
  EXPECT_EQ(progress.overallFoldersLabel(), QStringLiteral("Overall: Folders [ 3 / 3 ]"));
  EXPECT_TRUE(progress.currentProgressLabel().startsWith(QStringLiteral("Folder: ")))
      << progress.currentProgressLabel().toStdString();
  EXPECT_EQ(progress.overallItemsLabel(), QStringLiteral("Overall: Items [ 5 ]"));
  EXPECT_GT(progress.overallProgressValue(), 0.0);
  EXPECT_LE(progress.overallProgressValue(), 100.0);
  CloseReport();

  Convert(temp.Path() / "Out");
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Out" / "Exported PST Files (1)" / "mbox Export.pst"));
  EXPECT_EQ(state().value(kExportPath).toString(), Path(temp.Path() / "Out" / "Exported PST Files (1)"));
  CloseReport();
}

TEST_F(MainWindowWorkflowTest, AnEMLFolderLoads) {
  fs::create_directories(temp.Path() / "Notes" / "Sub");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  temp.Write("Notes/Sub/b.eml", "Subject: b\n\nbody\n");
  answers.push_back(Path(temp.Path() / "Notes"));
  nib.mainWindowController().clickOpenEML();
  WaitForLoad();
  EXPECT_EQ(panelMessages.back(), QStringLiteral("Select a folder containing eml files."));
  EXPECT_EQ(state().value(kSourceFormatKey).toInt(), types::kStoreEMLFiles);
  EXPECT_EQ(nib.folderViewController().model()->index(0, 0, {}).data().toString().left(9), QStringLiteral("EML Files"));
  QStringList names;
  for (const auto& row : store().getSelectedItems()) names << QString::fromStdWString(row->getFolder()->GetName());
  // The chosen folder's own message is ticked with its sub-folder, so nothing of it is left out.
  EXPECT_EQ(names.join(','), QStringLiteral("Notes,Sub"));
}

TEST_F(MainWindowWorkflowTest, ACancelledLargeExportIsReportedAsPartial) {
  fs::create_directories(temp.Path() / "Big");
  temp.Write("Big/Inbox.mbox", Mailbox(20000, 200));
  answers.push_back(Path(temp.Path() / "Big"));
  nib.mainWindowController().clickOpenMBOX();
  WaitForLoad();

  answers.push_back(Path(temp.Path()));
  QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
  nib.mainWindowController().convertButton()->click();
  ProgressViewController& progress = nib.progressViewController();
  // The first item is written: the export is under way (its counters show from the start).
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return (!progress.overallItemsLabel().isEmpty() &&
                !progress.overallItemsLabel().endsWith(QStringLiteral("[ 0 ]"))) ||
               !ended.isEmpty();
      },
      kWait));
  progress.progressWindowDetailed()->cancelButton()->click();
  // Cancel asks first, as closing the window does.
  if (QMessageBox* question = progress.stopQuestion()) ProgressViewController::StopButton(question)->click();
  EXPECT_TRUE(progress.progressWindowDetailed()->isVisible() || !ended.isEmpty()) << "the sheet waits for the export";
  ASSERT_TRUE(ended.size() == 1 || ended.wait(kWait));
  ASSERT_TRUE(QTest::qWaitFor([this] { return nib.reportWindowController().reportWindow() != nullptr; }, kWait));
  EXPECT_EQ(nib.reportWindowController().reportTitle(),
            QStringLiteral("Operation canceled. Part of the data was exported."));
  // One spelling in the whole window: the title's and the report's.
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_TRUE(report.report().contains(QStringLiteral("Operation canceled by user."))) << report.report().toStdString();
  for (const QString& text : {report.reportTitle(), report.report(), report.footer1(), report.footer2()}) {
    EXPECT_FALSE(text.contains(QStringLiteral("cancelled"), Qt::CaseInsensitive)) << text.toStdString();
  }
  EXPECT_EQ(progress.overallItemsLabel().left(17), QStringLiteral("Overall: Items [ "));
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Exported PST Files" / "Detailed Log Report.txt"));
}

// A source of 2,000 folders of one message each: the window keeps handling events while it loads
// and while it converts, and the folders line counts the folders up as the export goes through them.
TEST_F(MainWindowWorkflowTest, ManySmallFoldersLoadAndConvertWithTheWindowResponsive) {
  constexpr int kFolders = 2000;
  fs::create_directories(temp.Path() / "Many");
  for (int i = 0; i < kFolders; ++i) temp.Write("Many/F" + std::to_string(i) + ".mbox", Mailbox(1));

  // A timer of the window's thread notes what it sees each time the event loop comes round.
  int turnsWhileLoading = 0;
  std::vector<QString> foldersLabels;
  QTimer watcher;
  watcher.setInterval(5);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (store().isLoading() || store().folderLoading()) ++turnsWhileLoading;
    const QString& label = nib.progressViewController().overallFoldersLabel();
    if (!label.isEmpty() && (foldersLabels.empty() || foldersLabels.back() != label)) foldersLabels.push_back(label);
  });
  watcher.start();
  LoadMBOX(temp.Path() / "Many");
  EXPECT_GT(turnsWhileLoading, 0) << "the load runs beside the event loop";
  ASSERT_EQ(CheckStates().size(), static_cast<size_t>(kFolders) + 1);

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  watcher.stop();
  EXPECT_EQ(nib.reportWindowController().reportTitle(), QStringLiteral("Operation Completed Successfully."));
  EXPECT_EQ(nib.progressViewController().overallFoldersLabel(), QStringLiteral("Overall: Folders [ 2000 / 2000 ]"));
  EXPECT_EQ(nib.progressViewController().overallItemsLabel(), QStringLiteral("Overall: Items [ 2000 ]"));
  // The labels the loop saw rise folder by folder; it saw them between the first and the last.
  std::vector<int> counted;
  for (const QString& label : foldersLabels) {
    const QStringList parts = label.split(QLatin1Char(' '));
    ASSERT_GE(parts.size(), 4) << label.toStdString();
    counted.push_back(parts[3].toInt());
  }
  EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end()));
  EXPECT_GE(std::count_if(counted.begin(), counted.end(), [](int n) { return n > 1 && n < kFolders; }), 3);
  CloseReport();
}

// One Apple Mail message file (.emlx): its length, the message, and its property list.
std::string AppleMessage() {
  const std::string message = "From: Ann <ann@example.com>\r\nSubject: Apple\r\n\r\nBody\r\n";
  return std::to_string(message.size()) + "\n" + message +
         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>flags</key>"
         "<integer>1</integer></dict></plist>\n";
}

TEST_F(MainWindowWorkflowTest, AnAppleMailFolderLoadsAndExports) {
  // A copied Mail folder of the first layout: two mailboxes of .emlx messages.
  const std::string emlx = AppleMessage();
  fs::create_directories(temp.Path() / "Mail/Mailboxes/Inbox.mbox/Messages");
  fs::create_directories(temp.Path() / "Mail/Mailboxes/Sent.mbox/Messages");
  temp.Write("Mail/Mailboxes/Inbox.mbox/Messages/1.emlx", emlx);
  temp.Write("Mail/Mailboxes/Inbox.mbox/Messages/2.emlx", emlx);
  temp.Write("Mail/Mailboxes/Sent.mbox/Messages/3.emlx", emlx);
  nib.openDatabaseWindowController().localFolderSelectionCompleted(Path(temp.Path() / "Mail"));
  WaitForLoad();
  ASSERT_TRUE(store().sourceAssetStore());
  EXPECT_EQ(state().value(kSourceFormatKey).toInt(), types::kStoreAppleMailLayout1);
  EXPECT_EQ(nib.folderViewController().model()->index(0, 0, {}).data().toString().left(19),
            QStringLiteral("Apple Mail Database"));
  QStringList names;
  for (const auto& row : store().getSelectedItems()) names << QString::fromStdWString(row->getFolder()->GetName());
  EXPECT_EQ(names.join(','), QStringLiteral("Mailboxes,Inbox,Sent"));

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed Successfully.")) << report.report().toStdString();
  // Apple Mail folders count their messages: the label shows the items written of those counted.
  EXPECT_EQ(nib.progressViewController().overallItemsLabel(), QStringLiteral("Overall: Items [ 3 / 3 ]"));
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Out" / "Exported PST Files" / "Apple Mail Export.pst"));
  CloseReport();
}

// A message file gone between the load and Convert is named with its reason and left out: the
// export is no success, and nothing is written in its place.
TEST_F(MainWindowWorkflowTest, AnAppleMailMessageFileGoneSinceTheLoadIsNamedAndLeftOut) {
  const std::string emlx = AppleMessage();
  fs::create_directories(temp.Path() / "Mail/Mailboxes/Inbox.mbox/Messages");
  temp.Write("Mail/Mailboxes/Inbox.mbox/Messages/1.emlx", emlx);
  temp.Write("Mail/Mailboxes/Inbox.mbox/Messages/2.emlx", emlx);
  nib.openDatabaseWindowController().localFolderSelectionCompleted(Path(temp.Path() / "Mail"));
  WaitForLoad();
  ASSERT_TRUE(store().sourceAssetStore());
  const fs::path gone = temp.Path() / "Mail/Mailboxes/Inbox.mbox/Messages/2.emlx";
  fs::remove(gone);

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_NE(report.reportTitle(), QStringLiteral("Operation Completed Successfully.")) << report.report().toStdString();
  const std::string log = LogOf(temp.Path() / "Out" / "Exported PST Files");
  EXPECT_NE(log.find(gone.string()), std::string::npos) << log;
  EXPECT_NE(log.find("the file is gone since the source was loaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("has not downloaded"), std::string::npos) << log;
  CloseReport();
}

// A folder of .eml files chosen as Apple Mail data is not empty: it is no Apple Mail data folder,
// and the alert says so, with where Apple Mail keeps its data; Convert says the same.
TEST_F(MainWindowWorkflowTest, AFolderOfEmlFilesChosenAsAppleMailIsNamedAsNoAppleMailFolder) {
  fs::create_directories(temp.Path() / "Notes");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  nib.openDatabaseWindowController().localFolderSelectionCompleted(Path(temp.Path() / "Notes"));
  WaitForLoad();
  const QString alert =
      Path(temp.Path() / "Notes") +
      QStringLiteral(
          " is not an Apple Mail data folder.|It holds no Apple Mail mailbox (a folder ending in .mbox) and "
          "no message index. Apple Mail keeps its data on a Mac, in the folder Library/Mail of the user's "
          "home folder: copy that folder to this computer and choose it, or choose Library/Mail on a "
          "mounted Mac disk. To convert .eml files or mbox files, choose EML Files or MBOX Files instead.");
  EXPECT_EQ(LoadAlert(), alert);
  store().alert()->close();
  panelMessages.clear();
  nib.mainWindowController().convertButton()->click();
  auto* box = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text() + QLatin1Char('|') + box->informativeText(), alert);
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
}

TEST_F(MainWindowWorkflowTest, AFolderThatIsNoThunderbirdProfileEndsInTheLoadAlert) {
  fs::create_directories(temp.Path() / "NotAProfile");
  OpenTBDatabaseWindowController& chooser = nib.openTBDatabaseWindowController();
  chooser.setSelectedFormat(OpenTBDatabaseWindowController::kThunderbird);
  chooser.localFolderSelectionCompleted(Path(temp.Path() / "NotAProfile"));
  WaitForLoad();
  auto* alert = qobject_cast<QMessageBox*>(store().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QString::fromLatin1(kLoadFailureMessage));
  EXPECT_EQ(state().value(kMailFolderPath).toString(), Path(temp.Path() / "NotAProfile"));
  EXPECT_FALSE(store().sourceAssetStore());
}

TEST_F(MainWindowWorkflowTest, UntickedMergeOptionsAreRemovedForTheNextConvert) {
  temp.Write("One.mbox", Mailbox(1));
  answers.push_back(Path(temp.Path() / "One.mbox"));
  nib.mainWindowController().clickOpenMBOX();
  WaitForLoad();
  nib.mainWindowController().convertButton()->click();  // the output panel is cancelled
  EXPECT_TRUE(state().contains(kMergeContacts));
  EXPECT_TRUE(state().contains(kMergeCalendar));
  EXPECT_FALSE(state().contains(kExportPath));
  EXPECT_EQ(state().value(kSelectedItems).value<FolderViewController::RowList>().size(), 1);

  store().setMergeContacts(false);
  nib.mainWindowController().convertButton()->click();
  EXPECT_FALSE(state().contains(kMergeContacts));
  EXPECT_TRUE(state().contains(kMergeCalendar));
}

// An export that writes no PST file never says that one is saved, nor offers to show it.
TEST_F(MainWindowWorkflowTest, AReportWithoutAPSTFileSaysSoAndWhy) {
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");

  // A file chosen as the output folder: no export folder, no log.
  const std::string file = temp.Write("not-a-folder", "x");
  Convert(file);
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation failed."));
  EXPECT_EQ(Footer1(), QStringLiteral("No PST file was written: the export folder could not be created in ") +
                           Path(file) + QLatin1Char('.'));
  EXPECT_EQ(report.footer2(), QStringLiteral("No log report was written."));
  EXPECT_FALSE(report.locateButton()->isEnabled());
  EXPECT_FALSE(report.openLogButton()->isEnabled());
  CloseReport();

  // A whole export shows and offers both.
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  EXPECT_TRUE(Footer1().startsWith(QStringLiteral("The converted PST file is saved in this folder:\n")));
  EXPECT_TRUE(report.locateButton()->isEnabled());
  EXPECT_TRUE(report.openLogButton()->isEnabled());
  CloseReport();
}

TEST_F(MainWindowWorkflowTest, AnOutputFolderThatCannotBeWrittenIsReported) {
  if (RunsAsSuperuser()) GTEST_SKIP() << "permissions do not bind the superuser";
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  const ReportWindowController& report = nib.reportWindowController();
  fs::create_directories(temp.Path() / "ReadOnly");
  const ScopedPermissions readOnly(temp.Path() / "ReadOnly", fs::perms::owner_read | fs::perms::owner_exec);
  Convert(temp.Path() / "ReadOnly");
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation failed."));
  EXPECT_TRUE(Footer1().startsWith(QStringLiteral("No PST file was written: the export folder could not be created")));
  EXPECT_FALSE(report.locateButton()->isEnabled());
  EXPECT_TRUE(report.report().contains(QStringLiteral("Permission denied"))) << report.report().toStdString();
  CloseReport();
}

// An export that meets no message at all says so, not that it succeeded, and wrote no PST file:
// only the source's empty mbox file is ticked.
TEST_F(MainWindowWorkflowTest, AnExportThatFindsNoMessageSaysSo) {
  fs::create_directories(temp.Path() / "Empty");
  temp.Write("Empty/Inbox.mbox", Mailbox(1));
  temp.Write("Empty/Nothing.mbox", "");
  LoadMBOX(temp.Path() / "Empty");
  FolderViewController& folders = nib.folderViewController();
  const QModelIndex inbox = folders.model()->index(0, 0, folders.model()->index(0, 0, {}));
  ASSERT_TRUE(inbox.data().toString().startsWith(QStringLiteral("Inbox")));
  folders.setObjectValue(folders.nodeForIndex(inbox), false, true);
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("No messages were found in the chosen folders"));
  EXPECT_EQ(Footer1(), QStringLiteral("No PST file was written: no messages were found in the chosen folders."));
  EXPECT_FALSE(report.locateButton()->isEnabled());
  EXPECT_TRUE(report.openLogButton()->isEnabled()) << "the log is there";
  EXPECT_FALSE(fs::exists(temp.Path() / "Out" / "Exported PST Files" / "mbox Export.pst"));
  CloseReport();
}

// An mbox file that cannot be read is a failed folder, with the reason in the report and the log;
// what the load could not read is named after the load and in the export's log; a chosen folder
// that may not be read fails its load with that cause.
TEST_F(MainWindowWorkflowTest, AnUnreadableMboxFileIsAFailedFolderWithTheReason) {
  if (RunsAsSuperuser()) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directories(temp.Path() / "Mail" / "Locked");
  temp.Write("Mail/Inbox.mbox", Mailbox(2));
  temp.Write("Mail/Hidden.mbox", Mailbox(1));
  const ScopedPermissions lockedFile(temp.Path() / "Mail" / "Hidden.mbox", fs::perms::none);
  const ScopedPermissions lockedFolder(temp.Path() / "Mail" / "Locked", fs::perms::none);
  LoadMBOX(temp.Path() / "Mail");
  const QString hidden = Path(temp.Path() / "Mail" / "Hidden.mbox");
  const QString locked = Path(temp.Path() / "Mail" / "Locked");
  EXPECT_EQ(LoadAlert(), QStringLiteral("Some of your email data could not be read.|Could not read ") + hidden +
                             QStringLiteral(": Permission denied\nCould not list the folder ") + locked +
                             QStringLiteral(": Permission denied"));
  QStringList names;
  for (const auto& row : store().getSelectedItems()) names << QString::fromStdWString(row->getFolder()->GetName());
  names.sort();
  EXPECT_EQ(names.join(','), QStringLiteral("Hidden,Inbox,Locked")) << "nothing is left out silently";

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation failed."));
  const QString reason = QStringLiteral("[Error] Could not read the mbox file ") + hidden + ": Permission denied";
  EXPECT_TRUE(report.report().contains(reason)) << report.report().toStdString();
  const std::string log = LogOf(temp.Path() / "Out" / "Exported PST Files");
  EXPECT_NE(log.find(reason.toStdString()), std::string::npos) << log;
  EXPECT_NE(log.find("Not read when the source was loaded: Could not list the folder " + locked.toStdString()),
            std::string::npos)
      << log;
  CloseReport();

  // One mbox file chosen alone that turns unreadable after the load: no success with 0 items.
  temp.Write("Alone.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "Alone.mbox");
  const ScopedPermissions lockedAlone(temp.Path() / "Alone.mbox", fs::perms::none);
  Convert(temp.Path() / "Out");
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation failed."));
  EXPECT_TRUE(report.report().contains(QStringLiteral("Could not read the mbox file ") +
                                       Path(temp.Path() / "Alone.mbox") + ": Permission denied"));
  EXPECT_FALSE(report.locateButton()->isEnabled());
  CloseReport();

  // A chosen folder that may not be read: the load says so, with the path.
  LoadMBOX(temp.Path() / "Mail" / "Locked");
  EXPECT_EQ(LoadAlert(), QString::fromLatin1(kLoadFailureMessage) +
                             QStringLiteral("|You do not have permission to read ") + locked + QLatin1Char('.'));
}

// A file chosen on its own is checked like the files of a chosen folder: only an mbox file loads.
// Mail programs here keep mbox files without an extension, and those load.
TEST_F(MainWindowWorkflowTest, AFileThatIsNoMboxIsRefusedWhenChosenAlone) {
  temp.Write("README", "This is not mail.\nJust a text.\n");
  LoadMBOX(temp.Path() / "README");
  EXPECT_EQ(LoadAlert(), QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') + Path(temp.Path() / "README") +
                             QStringLiteral(" is not an mbox file: an mbox file begins with a line \"From \"."));
  EXPECT_FALSE(store().sourceAssetStore());
  EXPECT_EQ(nib.folderViewController().model()->rowCount({}), 0);

  temp.Write("Inbox", Mailbox(2));
  LoadMBOX(temp.Path() / "Inbox");
  ASSERT_TRUE(store().sourceAssetStore());
  ASSERT_EQ(store().getSelectedItems().size(), 1);
  EXPECT_EQ(store().getSelectedItems().front()->getFolder()->GetName(), L"Inbox");
}

// The EML panel offers folders only (a single .eml file would end in the load failure alert), and
// a file handed to the EML source says what is wanted instead.
TEST_F(MainWindowWorkflowTest, TheEMLPanelTakesFoldersOnly) {
  nib.mainWindowController().clickOpenEML();  // cancelled
  ASSERT_EQ(panelRequests.size(), 1u);
  EXPECT_TRUE(panelRequests.back().foldersOnly);
  EXPECT_EQ(panelRequests.back().directory, QDir::homePath());
  FileOrFolderDialog* panel = MainWindowController::MakePathPanel(&nib.mainWindow(), panelRequests.back());
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
  delete panel;

  temp.Write("note.eml", "Subject: n\n\nbody\n");
  LoadEML(temp.Path() / "note.eml");
  EXPECT_EQ(LoadAlert(), QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') + Path(temp.Path() / "note.eml") +
                             QStringLiteral(" is not a folder: choose the folder that holds the .eml files."));
}

// The output panel takes folders only and starts where the user last chose one, else at home.
TEST_F(MainWindowWorkflowTest, TheOutputPanelTakesFoldersAndStartsWhereTheUserLastChose) {
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  nib.mainWindowController().convertButton()->click();  // cancelled
  const MainWindowController::PanelRequest first = panelRequests.back();
  EXPECT_TRUE(first.foldersOnly);
  EXPECT_EQ(first.directory, QDir::homePath()) << "not the program's working folder";
  FileOrFolderDialog* panel = MainWindowController::MakePathPanel(&nib.mainWindow(), first);
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(panel->directory().absolutePath(), QDir::homePath());
  delete panel;

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  CloseReport();
  nib.mainWindowController().convertButton()->click();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, Path(temp.Path() / "Out"));

  fs::remove_all(temp.Path() / "Out");
  nib.mainWindowController().convertButton()->click();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, QDir::homePath()) << "a folder that is gone is not offered";
}

// A failed load gives its real cause on this system, and never speaks of a Mac.
TEST_F(MainWindowWorkflowTest, LoadFailuresGiveTheCauseOnThisSystem) {
  const QString missing = Path(temp.Path() / "gone");
  LoadMBOX(temp.Path() / "gone");
  EXPECT_EQ(LoadAlert(),
            QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') + missing + QStringLiteral(" was not found."));

  OpenDatabaseWindowController& appleMail = nib.openDatabaseWindowController();
  appleMail.localFolderSelectionCompleted(missing);
  WaitForLoad();
  EXPECT_EQ(LoadAlert(),
            QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') + missing + QStringLiteral(" was not found."));
  for (const QString& word : {QStringLiteral("OSX"), QStringLiteral("Mac"), QStringLiteral("Full Disk Access")}) {
    EXPECT_FALSE(LoadAlert().contains(word)) << word.toStdString();
  }
}

// The mbox panel shows files without an extension: "All files" comes first.
TEST_F(MainWindowWorkflowTest, TheMboxPanelShowsFilesWithoutAnExtension) {
  nib.mainWindowController().clickOpenMBOX();  // cancelled
  const MainWindowController::PanelRequest request = panelRequests.back();
  EXPECT_EQ(request.nameFilters, (QStringList{QStringLiteral("All files (*)"), QStringLiteral("mbox files (*.mbox)")}));
  EXPECT_FALSE(request.foldersOnly) << "a file or a folder";
  FileOrFolderDialog* panel = MainWindowController::MakePathPanel(&nib.mainWindow(), request);
  EXPECT_EQ(panel->selectedNameFilter(), QStringLiteral("All files (*)"));
  delete panel;
}

// Closing the window during an export asks first; stopping ends the export cleanly (its log
// complete, no report over a closing window) and then quits. The progress sheet does not block
// the window, so the desktop's close request reaches it at all.
TEST_F(MainWindowWorkflowTest, ClosingDuringAnExportAsksAndStopsCleanly) {
  temp.Write("One.mbox", Mailbox(3));
  LoadMBOX(temp.Path() / "One.mbox");
  std::atomic<bool> started{false};
  nib.progressViewController().setExportRunner(WaitingRunner(started));
  answers.push_back(Path(temp.Path()));
  QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
  nib.mainWindowController().convertButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, kWait));
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << "nothing blocks the main window's close";
  EXPECT_FALSE(nib.mainWindowController().convertButton()->isEnabled()) << "no second export meanwhile";

  // The user keeps the export.
  EXPECT_FALSE(nib.mainWindow().close());
  EXPECT_TRUE(nib.mainWindow().isVisible());
  QMessageBox* question = nib.mainWindowController().closeQuestion();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->text(), QStringLiteral("An export is running."));
  ButtonOf(question, QStringLiteral("Co&ntinue Export"))->click();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(ended.isEmpty());
  EXPECT_TRUE(nib.progressViewController().isExporting());

  // The user stops it.
  EXPECT_FALSE(nib.mainWindow().close());
  question = nib.mainWindowController().closeQuestion();
  ASSERT_NE(question, nullptr);
  ButtonOf(question, QStringLiteral("&Stop and Quit"))->click();
  ASSERT_TRUE(ended.wait(kWait));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(state().value(kExportResult).toInt(), types::kOperationAborted);
  const std::string log = LogOf(temp.Path() / "Exported PST Files");
  EXPECT_NE(log.find("Export process ended at:"), std::string::npos) << "the log is complete";
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(!nib.reportWindowController().reportWindow() || !nib.reportWindowController().reportWindow()->isVisible())
      << "no report over a quitting window";
}

// A stop signal (here SIGTERM, as a logout sends it) during an export does what Stop and Quit
// does, without a question: the export stops, its log ends, and the application quits.
TEST_F(MainWindowWorkflowTest, AStopSignalStopsTheExportAsStopAndQuitDoes) {
  temp.Write("One.mbox", Mailbox(3));
  LoadMBOX(temp.Path() / "One.mbox");
  std::atomic<bool> started{false};
  nib.progressViewController().setExportRunner(WaitingRunner(started));
  answers.push_back(Path(temp.Path()));
  QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
  nib.mainWindowController().watchStopSignals();
  nib.mainWindowController().convertButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, kWait));

  ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
  ASSERT_TRUE(ended.wait(kWait));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(nib.mainWindowController().closeQuestion(), nullptr) << "nobody is asked";
  EXPECT_EQ(state().value(kExportResult).toInt(), types::kOperationAborted);
  const std::string log = LogOf(temp.Path() / "Exported PST Files");
  EXPECT_NE(log.find("Export process ended at:"), std::string::npos) << "the log is complete";
}

// A stop that comes while a folder's last message is written ends the export as cancelled, whether
// the sheet's Stop Export or the window's Stop and Quit asked for it: the report and the log say
// so, never that the operation completed, and name the folders not exported.
TEST_F(MainWindowWorkflowTest, AStopDuringAFoldersLastMessageIsACancelledExport) {
  fs::create_directories(temp.Path() / "Mail");
  for (const char* name : {"A", "B", "C"}) temp.Write(std::string("Mail/") + name, Mailbox(1));
  LoadMBOX(temp.Path() / "Mail");
  const std::function<void()> stops[] = {
      [this] {
        nib.progressViewController().progressWindowDetailed()->cancelButton()->click();
        ButtonOf(nib.progressViewController().stopQuestion(), QStringLiteral("&Stop Export"))->click();
      },
      [this] {
        nib.mainWindow().close();
        ButtonOf(nib.mainWindowController().closeQuestion(), QStringLiteral("&Stop and Quit"))->click();
      },
  };
  int exportNumber = 0;
  for (const auto& stop : stops) {
    SCOPED_TRACE(exportNumber);
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    // Held once the first folder's only message is written, until the stop.
    nib.progressViewController().setExportRunner(
        [&](const types::PSTExportRequest& request,
            const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
          auto holding =
              boost::make_shared<HoldingPresenter>(presenter, cancelable, HoldingPresenter::kAdvance, 1, held, letGo);
          return types::RunPSTExport(request, holding, holding);
        });
    const fs::path out = temp.Path() / ("Out" + std::to_string(exportNumber++));
    fs::create_directories(out);
    answers.push_back(Path(out));
    QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
    nib.mainWindowController().convertButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, kWait));
    stop();
    ASSERT_TRUE(ended.wait(kWait));
    EXPECT_EQ(state().value(kExportResult).toInt(), types::kOperationAborted);
    const std::string log = LogOf(out / "Exported PST Files");
    const QString brief = state().value(kBriefReportPath).toString();
    for (const std::string& text : {log, brief.toStdString()}) {
      EXPECT_NE(text.find("Operation canceled by user."), std::string::npos) << text;
      EXPECT_EQ(text.find("Operation completed successfully"), std::string::npos) << text;
      EXPECT_NE(text.find("Folders not exported: 2, the first of them "), std::string::npos) << text;
    }
    EXPECT_NE(log.find("Not exported: "), std::string::npos) << log;
    EXPECT_NE(log.find("Export process ended at:"), std::string::npos) << "the log is complete";
    if (quits == 0) {
      ASSERT_TRUE(QTest::qWaitFor([this] { return nib.reportWindowController().reportWindow() != nullptr; }, kWait));
      EXPECT_EQ(nib.reportWindowController().reportTitle(),
                QStringLiteral("Operation canceled. Part of the data was exported."));
      CloseReport();
    }
  }
  EXPECT_EQ(quits, 1);
}

// The first window fits in the room the screen leaves for windows, however large the scale.
TEST_F(MainWindowWorkflowTest, TheFirstWindowFitsTheScreen) {
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(nib.mainWindow().frameGeometry().width(), room.width());
  EXPECT_LE(nib.mainWindow().frameGeometry().height(), room.height());
}

// The log has one line-end convention, and a message without a Date field is dated by its mbox
// envelope line, never as the start of 1970.
TEST_F(MainWindowWorkflowTest, TheLogKeepsOneLineEndAndDatesAMessageByItsEnvelope) {
  temp.Write("Mixed.mbox", Mailbox(1) +
                               "From someone@example.com Sat Jan 15 12:00:00 2000\nFrom: a@example.com\n"
                               "Subject: No date\n\nbody\n\n");
  LoadMBOX(temp.Path() / "Mixed.mbox");
  Convert(temp.Path());
  CloseReport();
  const std::string log = LogOf(temp.Path() / "Exported PST Files");
  ASSERT_FALSE(log.empty());
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && log[at - 1] == '\r') << "a bare LF at byte " << at << " of:\n" << log;
  }
  for (size_t at = log.find('\r'); at != std::string::npos; at = log.find('\r', at + 1)) {
    ASSERT_TRUE(at + 1 < log.size() && log[at + 1] == '\n') << "a bare CR at byte " << at;
  }
  const size_t subject = log.find("\r\nSubject : No date");
  ASSERT_NE(subject, std::string::npos) << log;
  const size_t dateLine = log.rfind("Date : ", subject);
  ASSERT_NE(dateLine, std::string::npos) << log;
  EXPECT_NE(log.substr(dateLine, subject - dateLine).find("15 Jan 2000"), std::string::npos) << log;
  EXPECT_EQ(log.find("1970"), std::string::npos) << log;
}

// The progress sheet's lines keep their place when a one-line message replaces a mail's three
// lines, and the bars show the counts when the totals are known.
TEST_F(MainWindowWorkflowTest, TheProgressLinesKeepTheirPlace) {
  ProgressViewController& progress = nib.progressViewController();
  progress.beginProgress(&nib.mainWindow());
  ProgressSheet* sheet = progress.progressWindowDetailed();
  const auto geometry = [sheet] {
    sheet->layout()->activate();
    QList<QRect> places{sheet->geometry()};
    for (const QWidget* row : sheet->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      places << row->geometry();
    }
    return places;
  };
  progress.setProgressMessage(QStringLiteral("From : Ann <ann@example.com>\r\nDate : (no date)\r\nSubject : Hi"));
  progress.setFilePath(QStringLiteral("/home/user/Mail/Inbox"));
  progress.setCurrentProgressLabel(QStringLiteral("Folder: Inbox [ 12 / 40 ]"));
  const QList<QRect> withMail = geometry();
  progress.setProgressMessage(QStringLiteral("Writing data to disk."));
  progress.setFilePath(QStringLiteral("/a/very/long/path/") + QString(400, QLatin1Char('x')));
  EXPECT_EQ(geometry(), withMail);
  const QLabel* message = sheet->findChildren<QLabel*>().front();
  EXPECT_FALSE(message->text().contains(QLatin1Char('\r')));

  // EML folders count items: the bars say how many of how many.
  fs::create_directories(temp.Path() / "Notes");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  temp.Write("Notes/b.eml", "Subject: b\n\nbody\n");
  progress.endProgress();
  LoadEML(temp.Path() / "Notes");
  Convert(temp.Path());
  EXPECT_EQ(progress.overallProgressText(), QStringLiteral("2 of 2"));
  EXPECT_EQ(progress.currentProgressText(), QStringLiteral("2 of 2"));
  const QList<QProgressBar*> bars = sheet->findChildren<QProgressBar*>();
  ASSERT_EQ(bars.size(), 2);
  EXPECT_TRUE(bars[1]->isTextVisible());
  EXPECT_EQ(bars[1]->text(), QStringLiteral("2 of 2"));
  CloseReport();
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(CountOfTotal(51505, 100000), QStringLiteral("51,505 of 100,000"));
  QLocale::setDefault(before);
}

// ---- What the user sees is what happened ----

// The room a test disk has: the new PST file and its name, not the first folder's messages.
constexpr uint64_t kDiskFullAtOnce = 300 * 1024;

// Exports run through `makeProvider` from now on, with `maxFileBytes` (0: the user's setting).
ProgressViewController::ExportRunner RunnerWith(types::OutputProviderFactory makeProvider, uint64_t maxFileBytes = 0) {
  return [makeProvider, maxFileBytes](const types::PSTExportRequest& request,
                                      const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
    types::PSTExportRequest limited = request;
    if (maxFileBytes != 0) limited.maxFileBytes = maxFileBytes;
    return types::RunPSTExport(limited, presenter, cancelable, makeProvider);
  };
}

// A disk that is full before the PST file's first save: the report gives the system's reason with
// the file and says that the disk is full; it says that the file holds no message, names no
// folder of converted files and offers nothing to show.
TEST_F(MainWindowWorkflowTest, AFullDiskIsReportedAsItIsAndAnEmptyFileIsNotOffered) {
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox.mbox", Mailbox(40, 2000));
  LoadMBOX(temp.Path() / "Mail");
  nib.progressViewController().setExportRunner(RunnerWith(types::FullDiskProvider<kDiskFullAtOnce>));
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  const QString file = Path(temp.Path() / "Out" / "Exported PST Files" / "mbox Export.pst");
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation failed."));
  EXPECT_TRUE(report.report().contains(QStringLiteral("fwrite failed: ") + file +
                                       QStringLiteral(": No space left on device\r\nThe disk is full: ")))
      << report.report().toStdString();
  EXPECT_TRUE(report.report().contains(QStringLiteral("PST file: ") + file + QStringLiteral(" - 0 messages, ")))
      << report.report().toStdString();
  EXPECT_TRUE(report.report().contains(QStringLiteral("The PST files hold 0 messages of the ")));
  EXPECT_EQ(Footer1(), QStringLiteral("No message was saved: the PST file ") + file +
                           QStringLiteral(" holds none. The report and the log say why."));
  EXPECT_FALSE(report.locateButton()->isEnabled());
  EXPECT_TRUE(report.openLogButton()->isEnabled());
  EXPECT_NE(LogOf(temp.Path() / "Out" / "Exported PST Files").find("The disk is full: "), std::string::npos);
  CloseReport();
}

// An export that a size limit splits into two files names both, each with the messages it holds
// and its size.
TEST_F(MainWindowWorkflowTest, AReportOfAnExportSplitIntoTwoFilesListsBoth) {
  temp.Write("Two.mbox", Mailbox(2));
  LoadMBOX(temp.Path() / "Two.mbox");
  // Every new file is past one byte: each message fills a file of its own.
  nib.progressViewController().setExportRunner(RunnerWith(types::MakePSTOutputProvider<>, 1));
  Convert(temp.Path());
  const fs::path exported = temp.Path() / "Exported PST Files";
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed Successfully."));
  const auto sizeOf = [&](const char* name) { return FileSizeToString(fs::file_size(exported / name)); };
  EXPECT_EQ(Footer1(), QStringLiteral("The converted PST files are saved in this folder:\n") + Path(exported) +
                           QStringLiteral("\nmbox Export.pst: 1 message, ") + sizeOf("mbox Export.pst") +
                           QStringLiteral("\nmbox Export (1).pst: 1 message, ") + sizeOf("mbox Export (1).pst"));
  EXPECT_TRUE(report.locateButton()->isEnabled());
  EXPECT_TRUE(report.report().contains(QStringLiteral("PST file: ") + Path(exported / "mbox Export (1).pst") +
                                       QStringLiteral(" - 1 message, ")))
      << report.report().toStdString();
  CloseReport();
}

// A folder with nothing to convert in it, chosen as an mbox or an EML source, is named as such
// when it is loaded, not only when Convert finds nothing ticked.
TEST_F(MainWindowWorkflowTest, ASourceWithNothingToConvertSaysSoWhenItIsLoaded) {
  fs::create_directories(temp.Path() / "Empty");
  LoadEML(temp.Path() / "Empty");
  EXPECT_EQ(LoadAlert(), QStringLiteral("No mail was found in ") + Path(temp.Path() / "Empty") +
                             QStringLiteral(".|It holds no messages to convert. Choose a folder of .eml files with "
                                            "messages in it."));
  store().alert()->close();
  LoadMBOX(temp.Path() / "Empty");
  EXPECT_EQ(LoadAlert(), QStringLiteral("No mail was found in ") + Path(temp.Path() / "Empty") +
                             QStringLiteral(".|It holds no messages to convert. Choose an mbox file or a folder of "
                                            "mbox files with messages in it."));
  store().alert()->close();

  // A source with mail says nothing.
  temp.Write("Empty/Inbox.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "Empty");
  EXPECT_EQ(store().alert(), nullptr);
}

// The application information names no support address unless the build gives one: neither the
// Apple Mail chooser's alert nor the report names one.
TEST_F(MainWindowWorkflowTest, NoSupportAddressIsNamedWhereNoneIsConfigured) {
  const boost::shared_ptr<IAppInfo> before = GetAppInfo(AppInfoHolder());
  SetAppInfo(AppInfoHolder(), boost::make_shared<RQXAppInfo>());  // as the program does
  EXPECT_EQ(RQXAppInfo().GetSupportAddress(), "");
  nib.openDatabaseWindowController().localFolderSelectionCompleted(QString());
  auto* alert = qobject_cast<QMessageBox*>(nib.openDatabaseWindowController().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_FALSE(alert->informativeText().contains(QLatin1Char('@'))) << alert->informativeText().toStdString();
  EXPECT_FALSE(alert->informativeText().contains(QStringLiteral("support")));
  alert->close();
  SetAppInfo(AppInfoHolder(), before);
}

// Where the desktop cannot show the folder or open the log or the help, a message gives the path
// to open by hand; where it can, nothing more is shown.
TEST_F(MainWindowWorkflowTest, CommandsTheDesktopCannotCarryOutSayWhereTheFileIs) {
  // No session bus, and an xdg-open that finds no application (as xdg-utils answers then), or one
  // that opens what it is given.
  const ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + temp.File("no-bus")).c_str());
  fs::create_directories(temp.Path() / "bin");
  const std::string opened = temp.File("opened");
  const auto installOpener = [&](int exitCode) {
    temp.Write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\nexit " + std::to_string(exitCode) + "\n");
    fs::permissions(temp.Path() / "bin" / "xdg-open", fs::perms::owner_all);
  };
  const ScopedEnvironment path("PATH", temp.File("bin").c_str());
  installOpener(3);

  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  Convert(temp.Path());
  ReportWindowController& report = nib.reportWindowController();
  const QString folder = Path(temp.Path() / "Exported PST Files");
  const QString log = Path(temp.Path() / "Exported PST Files" / "Detailed Log Report.txt");
  const auto alertOf = [](QDialog* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    return box ? box->text() + QLatin1Char('|') + box->informativeText() : QString();
  };
  // Closes the alert and waits until it is gone.
  const auto closeAlert = [](QDialog* dialog) {
    QPointer<QDialog> alert(dialog);
    alert->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, kWait));
  };
  report.locateButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return report.alert() != nullptr; }, kWait));
  EXPECT_EQ(alertOf(report.alert()), QStringLiteral("No file manager could show the export folder.|You can open it "
                                                    "yourself; it is at:\n") +
                                         folder);
  closeAlert(report.alert());
  report.openLogButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return report.alert() != nullptr; }, kWait));
  EXPECT_EQ(alertOf(report.alert()),
            QStringLiteral("No application could open the log report.|You can open it yourself; it is at:\n") + log);
  closeAlert(report.alert());
  CloseReport();
  const QString help = QDir::cleanPath(BundleResourceFolder() + QLatin1Char('/') + QLatin1String(kHelpDocument));
  nib.appDelegate().openUserGuide();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nib.appDelegate().alert() != nullptr; }, kWait));
  EXPECT_EQ(
      alertOf(nib.appDelegate().alert()),
      QStringLiteral("No application could open the help document.|You can open it yourself; it is at:\n") + help);
  closeAlert(nib.appDelegate().alert());
  EXPECT_EQ(TempFolder::ReadFile(opened),
            folder.toStdString() + "\n" + log.toStdString() + "\n" + help.toStdString() + "\n")
      << "each command asked the desktop";
  // The Apple Mail sheet's guide: its alert stands over the sheet, which the keyboard then reaches
  // again when it closes.
  OpenDatabaseWindowController& appleMail = nib.openDatabaseWindowController();
  appleMail.beginDatabaseSelection();
  appleMail.openGuide();
  ASSERT_TRUE(QTest::qWaitFor([&] { return appleMail.alert() != nullptr; }, kWait));
  EXPECT_EQ(appleMail.alert()->parentWidget(), appleMail.openDatabaseWindow());
  closeAlert(appleMail.alert());
  EXPECT_TRUE(appleMail.openDatabaseWindow()->isVisible());
  appleMail.clickCancel();

  // A desktop that opens the files: no message.
  installOpener(0);
  fs::remove(opened);
  Convert(temp.Path());
  report.openLogButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(opened); }, kWait));
  QTest::qWait(200);
  EXPECT_EQ(report.alert(), nullptr);
  EXPECT_EQ(TempFolder::ReadFile(opened),
            Path(temp.Path() / "Exported PST Files (1)" / "Detailed Log Report.txt").toStdString() + "\n");
  CloseReport();
}

// Choosing the source shown again reads it again: a file added since is there, and the user's
// ticks stay on the folders that are still there.
TEST_F(MainWindowWorkflowTest, ChoosingTheSameSourceAgainLoadsItAnewAndKeepsTheTicks) {
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox.mbox", Mailbox(2));
  temp.Write("Mail/Old.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "Mail");
  const auto rowNamed = [this](const std::wstring& name) -> TreeNode::Ptr {
    TreeNode::Ptr found;
    std::function<void(const TreeNode::Ptr&)> walk = [&](const TreeNode::Ptr& node) {
      const auto row = node->nodeDataAs<FolderNodeData>();
      if (row && row->getFolder() && row->getFolder()->GetName() == name) found = node;
      for (const auto& child : node->nodeChildren()) walk(child);
    };
    walk(nib.folderViewController().rootNode());
    return found;
  };
  nib.folderViewController().setObjectValue(rowNamed(L"Old"), false, true);

  temp.Write("Mail/New.mbox", Mailbox(3));
  LoadMBOX(temp.Path() / "Mail");
  QStringList names;
  for (const auto& row : store().getSelectedItems()) names << QString::fromStdWString(row->getFolder()->GetName());
  names.sort();
  EXPECT_EQ(names.join(','), QStringLiteral("Inbox,New")) << "the new file is there, the unticked one stays unticked";
  ASSERT_NE(rowNamed(L"Old"), nullptr);

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  EXPECT_EQ(nib.reportWindowController().reportTitle(), QStringLiteral("Operation Completed Successfully."));
  EXPECT_NE(LogOf(temp.Path() / "Out" / "Exported PST Files").find("Total number of items processed: 5"),
            std::string::npos);
  CloseReport();
}

// A source that fails to load leaves no source loaded: the one shown before was replaced by the
// user's choice, and Convert must not write it as if it were the one chosen.
TEST_F(MainWindowWorkflowTest, ASourceThatFailsToLoadLeavesNothingToConvert) {
  fs::create_directories(temp.Path() / "Notes");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  LoadEML(temp.Path() / "Notes");
  const auto shown = store().sourceAssetStore();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(nib.mainWindowController().convertButton()->isEnabled());

  temp.Write("README", "This is not mail.\n");
  LoadMBOX(temp.Path() / "README");
  EXPECT_EQ(LoadAlert(), QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') + Path(temp.Path() / "README") +
                             QStringLiteral(" is not an mbox file: an mbox file begins with a line \"From \"."));
  store().alert()->close();
  EXPECT_FALSE(store().sourceAssetStore());
  EXPECT_FALSE(shown->IsOpen()) << "the source shown before is closed";
  EXPECT_EQ(nib.folderViewController().model()->rowCount({}), 0);
  EXPECT_TRUE(store().getSelectedItems().isEmpty());
  EXPECT_FALSE(nib.mainWindowController().convertButton()->isEnabled());
  QAction* convertCommand = nullptr;
  for (QAction* menu : nib.mainWindow().menuBar()->actions()) {
    for (QAction* action : menu->menu()->actions()) {
      if (action->text() == QStringLiteral("&Convert...")) convertCommand = action;
    }
  }
  ASSERT_NE(convertCommand, nullptr);
  EXPECT_FALSE(convertCommand->isEnabled());

  // Convert, however it is reached, exports nothing.
  panelMessages.clear();
  nib.mainWindowController().clickConvert();
  auto* alert = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Please select one or more folders for processing."));
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
  EXPECT_FALSE(fs::exists(temp.Path() / "Exported PST Files"));
  alert->close();

  // The next source that loads is offered again.
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  EXPECT_TRUE(nib.mainWindowController().convertButton()->isEnabled());
  EXPECT_TRUE(convertCommand->isEnabled());
}

// An EML source whose folders hold nothing: the alert says so, nothing is ticked, and Convert says
// it again rather than write an export folder with a log of nothing, whatever the user ticks.
TEST_F(MainWindowWorkflowTest, ASourceWithNothingToConvertHasNothingTicked) {
  fs::create_directories(temp.Path() / "Empty" / "Sub");
  LoadEML(temp.Path() / "Empty");
  const QString nothing = QStringLiteral("No mail was found in ") + Path(temp.Path() / "Empty") +
                          QStringLiteral(
                              ".|It holds no messages to convert. Choose a folder of .eml files with "
                              "messages in it.");
  EXPECT_EQ(LoadAlert(), nothing);
  store().alert()->close();
  const std::vector<Qt::CheckState> checks = CheckStates();
  ASSERT_GE(checks.size(), 2u) << "the folder and its sub-folder are shown";
  for (Qt::CheckState check : checks) EXPECT_EQ(check, Qt::Unchecked);
  EXPECT_TRUE(store().getSelectedItems().isEmpty());

  const auto alertText = [this] {
    auto* box = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
    return box ? box->text() + QLatin1Char('|') + box->informativeText() : QString();
  };
  panelMessages.clear();
  nib.mainWindowController().convertButton()->click();
  EXPECT_EQ(alertText(), nothing);
  ASSERT_NE(nib.mainWindowController().alert(), nullptr);
  nib.mainWindowController().alert()->close();
  const QAbstractItemModel* model = nib.folderViewController().model();
  nib.folderViewController().setObjectValue(nib.folderViewController().nodeForIndex(model->index(0, 0, {})), true,
                                            false);
  EXPECT_FALSE(store().getSelectedItems().isEmpty());
  nib.mainWindowController().convertButton()->click();
  EXPECT_EQ(alertText(), nothing);
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
  EXPECT_FALSE(fs::exists(temp.Path() / "Exported PST Files"));
}

// The shown rows of the tree with their check marks, indented by depth: "Name:state" with
// state 0 unticked, 1 partly, 2 ticked.
QStringList Marks(const QAbstractItemModel* model, const QModelIndex& parent = {}, int depth = 0) {
  QStringList marks;
  for (int row = 0; row < model->rowCount(parent); ++row) {
    const QModelIndex index = model->index(row, 0, parent);
    marks << QString(depth * 2, QLatin1Char(' ')) + index.data().toString().section(QStringLiteral("  ["), 0, 0) +
                 QLatin1Char(':') + QString::number(index.data(Qt::CheckStateRole).toInt());
    marks << Marks(model, index, depth + 1);
  }
  return marks;
}

// The largest distance, over the pixels of `area` of the image, from the colour `from`.
int LargestDistance(const QImage& image, const QRect& area, const QColor& from) {
  int largest = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      largest = std::max(largest, std::abs(c.red() - from.red()) + std::abs(c.green() - from.green()) +
                                      std::abs(c.blue() - from.blue()));
    }
  }
  return largest;
}

// The keyboard ticks folders: Space on the current row does what a click on its box does, with
// its subfolders. A parent whose subfolders are partly ticked shows the mixed mark, as the type
// filter beside the tree does. The count of a selected row stands out from the selection.
TEST_F(MainWindowWorkflowTest, TheKeyboardTicksFoldersAndTheMarksSayWhatIsTicked) {
  fs::create_directories(temp.Path() / "Mail" / "Archive");
  temp.Write("Mail/Archive.mbox", Mailbox(1));
  temp.Write("Mail/Archive/2020.mbox", Mailbox(2));
  temp.Write("Mail/Archive/2021.mbox", Mailbox(2));
  LoadMBOX(temp.Path() / "Mail");
  QTreeView* view = nib.folderViewController().folderView();
  const QAbstractItemModel* model = view->model();
  ASSERT_EQ(Marks(model), (QStringList{"MBOX Files \u2013 Mail:2", "  Archive:2", "    2020:2", "    2021:2"}));
  const QModelIndex archive = model->index(0, 0, model->index(0, 0, {}));
  const QModelIndex y2021 = model->index(1, 0, archive);

  view->setFocus();
  view->setCurrentIndex(y2021);
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_EQ(Marks(model), (QStringList{"MBOX Files \u2013 Mail:1", "  Archive:1", "    2020:2", "    2021:0"}));
  EXPECT_EQ(nib.folderViewController().emailsSelectionFilter(), FolderViewController::kMixed) << "as the filter says";
  view->setCurrentIndex(archive);
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_EQ(Marks(model), (QStringList{"MBOX Files \u2013 Mail:2", "  Archive:2", "    2020:2", "    2021:2"}))
      << "a partly ticked row ticks all, as a click does";
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_EQ(Marks(model), (QStringList{"MBOX Files \u2013 Mail:0", "  Archive:0", "    2020:0", "    2021:0"}));
  EXPECT_TRUE(store().getSelectedItems().isEmpty());
  QTest::keyClick(view, Qt::Key_Space);

  // The mixed mark is drawn, unlike both others.
  const auto boxOf = [&](const QModelIndex& index) {
    view->viewport()->repaint();
    const QRect row = view->visualRect(index);
    return view->viewport()->grab(QRect(row.topLeft(), QSize(row.height(), row.height()))).toImage();
  };
  const QImage ticked = boxOf(archive);
  nib.folderViewController().setObjectValue(nib.folderViewController().nodeForIndex(y2021), false, true);
  const QImage mixed = boxOf(archive);
  nib.folderViewController().setObjectValue(nib.folderViewController().nodeForIndex(archive), false, false);
  const QImage unticked = boxOf(archive);
  EXPECT_NE(mixed, ticked);
  EXPECT_NE(mixed, unticked);
  EXPECT_NE(ticked, unticked);

  // A selected row: its count is drawn apart from the selection's colour.
  view->selectionModel()->select(archive, QItemSelectionModel::ClearAndSelect);
  view->viewport()->repaint();
  const QImage shot = view->viewport()->grab().toImage();
  const QRect row = view->visualRect(archive);
  const auto node = nib.folderViewController().nodeForIndex(archive);
  const StyledText title = node->nodeDataAs<FolderNodeData>()->attributedDescription();
  ASSERT_EQ(title.size(), 2);
  const int titleLeft = row.left() + 2 * row.height() + 6;
  const int countLeft = titleLeft + qCeil(NaturalSize({title[0]}).width()) + 2;
  const QRect count(countLeft, row.top() + 2, qFloor(NaturalSize({title[1]}).width()) - 4, row.height() - 4);
  const QColor selection = shot.pixelColor(row.right() - 3, row.center().y());
  EXPECT_GT(LargestDistance(shot, count, selection), 200) << "the count stands out from the selection";
}

// Each sheet opens with its default button focused, whatever was used the time before; the
// Thunderbird/Postbox choice stands above the buttons it changes; alerts say "OK".
TEST_F(MainWindowWorkflowTest, SheetsOpenOnTheirDefaultButtonAndReadTopDown) {
  const auto focusedText = [](QDialog* sheet) {
    auto* button = qobject_cast<QPushButton*>(sheet->focusWidget());
    return button ? button->text() : QString();
  };
  OpenDatabaseWindowController& appleMail = nib.openDatabaseWindowController();
  appleMail.beginDatabaseSelection();
  EXPECT_EQ(focusedText(appleMail.openDatabaseWindow()), QStringLiteral("Load Mail Database"));
  ButtonNamed(appleMail.openDatabaseWindow(), QStringLiteral("Cancel"))->setFocus();
  appleMail.clickCancel();
  appleMail.beginDatabaseSelection();
  EXPECT_EQ(focusedText(appleMail.openDatabaseWindow()), QStringLiteral("Load Mail Database"));
  EXPECT_TRUE(ButtonNamed(appleMail.openDatabaseWindow(), QStringLiteral("Load Mail Database"))->isDefault());
  appleMail.clickCancel();

  OpenTBDatabaseWindowController& thunderbird = nib.openTBDatabaseWindowController();
  thunderbird.beginDatabaseSelection();
  QDialog* sheet = thunderbird.openDatabaseWindow();
  ButtonNamed(sheet, QStringLiteral("Browse..."))->setFocus();
  thunderbird.clickCancel();
  thunderbird.beginDatabaseSelection();
  EXPECT_EQ(focusedText(sheet), QStringLiteral("Load Mail Database"));
  sheet->layout()->activate();
  int lowestChoice = 0;
  for (const QRadioButton* choice : sheet->findChildren<QRadioButton*>()) {
    lowestChoice = std::max(lowestChoice, choice->geometry().bottom());
  }
  for (const QPushButton* button : sheet->findChildren<QPushButton*>()) {
    EXPECT_GT(button->geometry().top(), lowestChoice) << button->text().toStdString() << " below the choice";
  }
  thunderbird.clickCancel();

  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  Convert(temp.Path());
  ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportWindow()->focusWidget(), report.okButton());
  report.locateButton()->setFocus();
  CloseReport();
  Convert(temp.Path());
  EXPECT_EQ(report.reportWindow()->focusWidget(), report.okButton());
  EXPECT_TRUE(report.okButton()->isDefault());
  CloseReport();

  nib.folderViewController().setEmailsSelectionFilter(FolderViewController::kNoneSelected);
  nib.mainWindowController().convertButton()->click();
  auto* alert = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(alert, nullptr);
  ASSERT_EQ(alert->buttons().size(), 1);
  EXPECT_EQ(alert->buttons().front()->text(), QStringLiteral("OK"));
  alert->close();
}

// The names of the folders of the PST file at `path`, at any depth.
QStringList FoldersOfPST(const fs::path& path) {
  QStringList names;
  const auto pst =
      boost::make_shared<types::PSTAssetStore>(path.string(), L"", nullptr, 0, types::kInMemoryStateDatabase);
  if (pst->Open({}, {}, {}, {}, false, 0, {}, {}) != types::kOperationSucceeded) return names;
  std::vector<boost::shared_ptr<types::IAssetFolder>> pending{pst->GetRootFolder()};
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    for (const auto& child : folder->GetSubFolders()) {
      names << QString::fromStdWString(child->GetName());
      pending.push_back(child);
    }
  }
  pst->Close({}, {});
  return names;
}

// A sub-folder of an EML source that may not be listed: the load says why, and the export says the
// same of the folder it could not read, not a reason of its own making.
TEST_F(MainWindowWorkflowTest, AFolderThatCouldNotBeListedKeepsItsReasonToTheReport) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  fs::create_directories(temp.Path() / "Notes" / "Locked");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  temp.Write("Notes/Locked/b.eml", "Subject: b\n\nbody\n");
  const ScopedPermissions locked(temp.Path() / "Notes" / "Locked", fs::perms::none);
  LoadEML(temp.Path() / "Notes");
  const QString folder = Path(temp.Path() / "Notes" / "Locked");
  EXPECT_TRUE(LoadAlert().contains(QStringLiteral("Could not list the folder ") + folder +
                                   QStringLiteral(": Permission denied")))
      << LoadAlert().toStdString();
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const QString report = nib.reportWindowController().report();
  EXPECT_TRUE(report.contains(QStringLiteral("[Error] Could not read the folder ") + folder +
                              QStringLiteral(": Permission denied")))
      << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("Bad file descriptor"))) << report.toStdString();
  CloseReport();
}

// A sub-folder of an mbox source that may not be listed is named as a folder that could not be read
// in the report, as the EML source names one, and no empty folder is written for it.
TEST_F(MainWindowWorkflowTest, AnMboxFolderThatCouldNotBeListedIsNamedAndNotWrittenEmpty) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  fs::create_directories(temp.Path() / "Mail" / "Locked");
  temp.Write("Mail/Inbox.mbox", Mailbox(2));
  temp.Write("Mail/Locked/Old.mbox", Mailbox(1));
  const ScopedPermissions locked(temp.Path() / "Mail" / "Locked", fs::perms::none);
  LoadMBOX(temp.Path() / "Mail");
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed with Warnings. Please see log for details."))
      << report.report().toStdString();
  const QString text = report.report();
  EXPECT_TRUE(text.contains(QStringLiteral("[Error] Could not read the folder ") +
                            Path(temp.Path() / "Mail" / "Locked") + QStringLiteral(": Permission denied")))
      << text.toStdString();
  const qsizetype listed = text.indexOf(QStringLiteral("Folders with items that failed or could not be read:"));
  ASSERT_GE(listed, 0) << text.toStdString();
  EXPECT_TRUE(text.mid(listed).section(QLatin1Char('\n'), 1, 1).trimmed().endsWith(QStringLiteral("/Locked")))
      << text.toStdString();
  const QStringList folders = FoldersOfPST(temp.Path() / "Out" / "Exported PST Files" / "mbox Export.pst");
  EXPECT_TRUE(folders.contains(QStringLiteral("Inbox"))) << folders.join(',').toStdString();
  EXPECT_FALSE(folders.contains(QStringLiteral("Locked"))) << folders.join(',').toStdString();
  CloseReport();
}

// Ticked folders that hold nothing (a client's Trash, its Unsent Messages) are written to the PST
// file all the same, unless the user asked to hide empty folders.
TEST_F(MainWindowWorkflowTest, AnEmptyTickedFolderIsWrittenUnlessEmptyFoldersAreHidden) {
  fs::create_directories(temp.Path() / "Notes" / "Trash");
  fs::create_directories(temp.Path() / "Notes" / "Unsent Messages");
  fs::create_directories(temp.Path() / "Notes" / "Inbox");
  temp.Write("Notes/Inbox/a.eml", "Subject: a\n\nbody\n");
  LoadEML(temp.Path() / "Notes");
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  QStringList folders = FoldersOfPST(temp.Path() / "Out" / "Exported PST Files" / "EML Export.pst");
  for (const QString& name : {QStringLiteral("Inbox"), QStringLiteral("Trash"), QStringLiteral("Unsent Messages")}) {
    EXPECT_TRUE(folders.contains(name)) << name.toStdString() << " in " << folders.join(',').toStdString();
  }
  CloseReport();

  store().setIgnoreEmptyFolders(true);
  Convert(temp.Path() / "Out");
  folders = FoldersOfPST(temp.Path() / "Out" / "Exported PST Files (1)" / "EML Export.pst");
  EXPECT_TRUE(folders.contains(QStringLiteral("Inbox"))) << folders.join(',').toStdString();
  EXPECT_FALSE(folders.contains(QStringLiteral("Trash"))) << folders.join(',').toStdString();
  EXPECT_FALSE(folders.contains(QStringLiteral("Unsent Messages"))) << folders.join(',').toStdString();
  CloseReport();
}

// An export made into the mbox source itself is this program's output, not mail: loaded again, the
// source shows no folder for it, and the next export writes none.
TEST_F(MainWindowWorkflowTest, AnEarlierExportInsideAnMboxSourceIsNoFolderOfIt) {
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox.mbox", Mailbox(2));
  LoadMBOX(temp.Path() / "Mail");
  Convert(temp.Path() / "Mail");
  CloseReport();
  ASSERT_TRUE(fs::is_directory(temp.Path() / "Mail" / "Exported PST Files"));
  LoadMBOX(temp.Path() / "Mail");
  const QStringList rows = Marks(nib.folderViewController().model());
  EXPECT_EQ(rows.size(), 2) << rows.join(',').toStdString();
  EXPECT_FALSE(rows.join(',').contains(QStringLiteral("Exported PST Files"))) << rows.join(',').toStdString();
  Convert(temp.Path() / "Mail");
  EXPECT_EQ(nib.reportWindowController().reportTitle(), QStringLiteral("Operation Completed Successfully."));
  const QStringList folders = FoldersOfPST(temp.Path() / "Mail" / "Exported PST Files (1)" / "mbox Export.pst");
  EXPECT_FALSE(folders.join(',').contains(QStringLiteral("Exported PST Files"))) << folders.join(',').toStdString();
  CloseReport();
}

}  // namespace
