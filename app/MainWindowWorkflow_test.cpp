// A walk through the main window's workflow with the program's own stores and PST output:
// choose a source, let it load, Convert into a temporary folder, read the report.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <deque>
#include <filesystem>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/MainNib.h"
#include "app/OnlyIntegerValueFormatter.h"
#include "app/UserDefaults.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
namespace fs = std::filesystem;

constexpr int kWait = 300000;

std::string Mailbox(int messages, size_t bodyBytes = 40) {
  std::string text;
  for (int i = 0; i < messages; ++i) {
    text +=
        "From someone@example.com Sat Jan  1 00:00:00 2000\nFrom: Someone <someone@example.com>\n"
        "To: you@example.com\nSubject: Message " +
        std::to_string(i) + "\nDate: Sat, 1 Jan 2000 00:00:00 +0000\n\n" + std::string(bodyBytes, 'b') + "\n\n";
  }
  return text;
}

class MainWindowWorkflowTest : public testing::Test {
 protected:
  // GMime as the application sets it up before anything is read.
  static void SetUpTestSuite() { InitializeGMime(); }

  MainWindowWorkflowTest() {
    nib.mainWindowController().setPathPanel([this](QWidget*, const MainWindowController::PanelRequest& request,
                                                   std::function<void(const QString&)> chosen) {
      panelMessages.push_back(request.message);
      if (answers.empty()) return;  // the user cancels
      const QString path = answers.front();
      answers.pop_front();
      chosen(path);
    });
    nib.mainWindow().show();
  }

  StoreContentViewController& store() { return nib.storeContentViewController(); }
  QVariantMap& state() { return nib.appStateData()._stateData(); }
  QString Path(const fs::path& path) { return QString::fromStdString(path.string()); }

  // Waits until the load started by the last command has ended.
  void WaitForLoad() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return !store().isLoading() && !store().folderLoading(); }, kWait));
    QCoreApplication::sendPostedEvents();
  }
  // Convert into `folder`; waits for the report.
  void Convert(const fs::path& folder) {
    answers.push_back(Path(folder));
    QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
    nib.mainWindowController().convertButton()->click();
    ASSERT_TRUE(ended.wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
          return nib.reportWindowController().reportWindow() &&
                 nib.reportWindowController().reportWindow()->isVisible();
        },
        kWait));
  }
  void CloseReport() { nib.reportWindowController().clickOk(); }
  // Every shown row's check box.
  std::vector<Qt::CheckState> CheckStates() {
    std::vector<Qt::CheckState> states;
    const QAbstractItemModel* model = nib.folderViewController().model();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        states.push_back(static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt()));
        walk(index);
      }
    };
    walk({});
    return states;
  }

  TempFolder temp;
  TempFolder settingsFolder;
  UserDefaults defaults{
      std::make_unique<QSettings>(QString::fromStdString(settingsFolder.File("settings.ini")), QSettings::IniFormat)};
  MainNib nib{&defaults};
  std::deque<QString> answers;
  std::vector<QString> panelMessages;
};

TEST_F(MainWindowWorkflowTest, TheWindowIsNamedAfterTheApplication) {
  const QString name = QString::fromStdString(MainBundleInfo().name);
  EXPECT_EQ(nib.mainWindow().windowTitle(), name);
  EXPECT_EQ(nib.mainWindowController().aboutTitle(), QStringLiteral("About ") + name);
  EXPECT_EQ(nib.mainWindowController().hideTitle(), QStringLiteral("Hide ") + name);
  EXPECT_EQ(nib.mainWindowController().quitTitle(), QStringLiteral("Quit ") + name);
  EXPECT_TRUE(store().mergeContacts());
  EXPECT_TRUE(store().mergeCalendar());
}

TEST_F(MainWindowWorkflowTest, ConvertWithNothingLoadedAsksForFolders) {
  nib.mainWindowController().convertButton()->click();
  auto* alert = qobject_cast<QMessageBox*>(nib.mainWindowController().alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Please select one or more folders for processing."));
  EXPECT_TRUE(alert->isVisible());
  EXPECT_FALSE(state().contains(kSelectedItems));
  EXPECT_TRUE(panelMessages.empty()) << "no output folder is asked for";
}

TEST_F(MainWindowWorkflowTest, TheSizeFieldTakesWholeNumbersOnly) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"", true},   {"0", true},   {"25", true},   {"+7", true},   {" 12 ", true}, {"99999999999", true},
               {"-", false}, {"-3", false}, {"2.5", false}, {"12a", false}, {"a", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyIntegerValueFormatter::isPartialStringValid(QString::fromLatin1(c.text)), c.valid) << c.text;
  }
  QLineEdit* field = nib.mainWindowController().pstMaxSizeField();
  field->clear();
  QTest::keyClicks(field, QStringLiteral("12a"));
  EXPECT_EQ(field->text(), QStringLiteral("12")) << "the refused keystroke is dropped";
  EXPECT_EQ(defaults.integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey)), 12);
  QTest::keyClicks(field, QStringLiteral("."));
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  field->clear();
  EXPECT_EQ(defaults.integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey)), 0);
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
  EXPECT_EQ(top.data().toString(), QStringLiteral("MBOX Files"));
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
  EXPECT_TRUE(fs::is_regular_file(exported / "Apple Mail Export.pst"));
  EXPECT_TRUE(fs::is_regular_file(exported / "Detailed Log Report.txt"));
  EXPECT_EQ(report.footer1(), QStringLiteral("Converted PST file is saved at following path:\n") + Path(exported));
  EXPECT_EQ(report.footer2(), QStringLiteral("A detailed Log Report is saved at following path:\n") +
                                  Path(exported / "Detailed Log Report.txt"));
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
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Out" / "Exported PST Files (1)" / "Apple Mail Export.pst"));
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
  // The first item is shown: the export is under way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !progress.overallItemsLabel().isEmpty() || !ended.isEmpty(); }, kWait));
  progress.progressWindowDetailed()->cancelButton()->click();
  EXPECT_TRUE(progress.progressWindowDetailed()->isVisible() || !ended.isEmpty()) << "the sheet waits for the export";
  ASSERT_TRUE(ended.size() == 1 || ended.wait(kWait));
  ASSERT_TRUE(QTest::qWaitFor([this] { return nib.reportWindowController().reportWindow() != nullptr; }, kWait));
  EXPECT_EQ(nib.reportWindowController().reportTitle(),
            QStringLiteral("Operation aborted. Data was Partially exported."));
  EXPECT_EQ(progress.overallItemsLabel().left(17), QStringLiteral("Overall: Items [ "));
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Exported PST Files" / "Detailed Log Report.txt"));
}

TEST_F(MainWindowWorkflowTest, AnAppleMailFolderLoadsAndExports) {
  // A copied Mail folder of the first layout: two mailboxes of .emlx messages.
  const std::string message = "From: Ann <ann@example.com>\r\nSubject: Apple\r\n\r\nBody\r\n";
  const std::string emlx = std::to_string(message.size()) + "\n" + message +
                           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>flags</key>"
                           "<integer>1</integer></dict></plist>\n";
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

}  // namespace
