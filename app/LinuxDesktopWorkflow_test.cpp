// Walks through the main window as a user of this system meets it: names that say what the files
// hold, ticks without Alt, the question before an export stops, the keyboard's row in the tree,
// texts of this system rather than a Mac's, plain sentences in the report, and the smaller things
// (an empty source, our own output inside a source, the order of names, whole names in tool
// tips, the chooser's starting folder, counters that show at once).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QTreeView>
#include <boost/make_shared.hpp>
#include <optional>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/testing/ScopedEnvironment.h"
#include "app/BundleResources.h"
#include "app/ExportProgressPresenter.h"
#include "app/FileOrFolderDialog.h"
#include "app/FolderNodeData.h"
#include "app/testing/HoldingPresenter.h"
#include "app/testing/MainWindowFixture.h"
#include "engine/pst/testing/FullDiskStore.h"

namespace {

using namespace window_testing;

// A home folder of the test's own, set before the window's controllers read it.
class OwnHome {
 protected:
  TempFolder homeFolder;
  ScopedEnvironment home{"HOME", homeFolder.Path().string().c_str()};
};

class LinuxDesktopWorkflowTest : public OwnHome, public MainWindowFixture {
 protected:
  QTreeView* Tree() { return nib.folderViewController().folderView(); }
  // The names of the shown rows below the store's row, in their order, each level in turn.
  QStringList RowNames(const QModelIndex& parent = {}) {
    const QAbstractItemModel* model = Tree()->model();
    const QModelIndex from = parent.isValid() ? parent : model->index(0, 0, {});
    QStringList names;
    for (int row = 0; row < model->rowCount(from); ++row) {
      const QModelIndex index = model->index(row, 0, from);
      names << index.data().toString().section(QStringLiteral("  ["), 0, 0);
      names << RowNames(index);
    }
    return names;
  }
  QModelIndex RowNamed(const QString& name) {
    const QAbstractItemModel* model = Tree()->model();
    const QModelIndexList found =
        model->match(model->index(0, 0, {}), Qt::DisplayRole, name, 1, Qt::MatchStartsWith | Qt::MatchRecursive);
    return found.isEmpty() ? QModelIndex() : found.front();
  }
  bool Ticked(const QString& name) {
    const auto node = nib.folderViewController().nodeForIndex(RowNamed(name));
    return node && node->nodeDataAs<FolderNodeData>()->isSelected();
  }
  QString TextOf(QDialog* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    return box ? box->text() + QLatin1Char('|') + box->informativeText() : QString();
  }
};

// 79.1: the output files are named after what they hold.
TEST_F(LinuxDesktopWorkflowTest, OutputFilesAreNamedAfterWhatTheyHold) {
  temp.Write("Inbox.mbox", Mailbox(2));
  LoadMBOX(temp.Path() / "Inbox.mbox");
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Out" / "Exported PST Files" / "mbox Export.pst"));
  EXPECT_TRUE(Footer1().contains(QStringLiteral("\nmbox Export.pst: 2 messages, "))) << Footer1().toStdString();
  CloseReport();

  fs::create_directories(temp.Path() / "Notes");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  LoadEML(temp.Path() / "Notes");
  Convert(temp.Path() / "Out");
  EXPECT_TRUE(fs::is_regular_file(temp.Path() / "Out" / "Exported PST Files (1)" / "EML Export.pst"));
  EXPECT_FALSE(fs::exists(temp.Path() / "Out" / "Exported PST Files (1)" / "Apple Mail Export.pst"));
  CloseReport();
}

// 79.2: a folder is ticked without its subfolders where Alt + click belongs to the window manager:
// from the context menu, and with Shift + Space or Shift + click; the tool tip says how.
TEST_F(LinuxDesktopWorkflowTest, AFolderIsTickedAloneWithoutAlt) {
  fs::create_directories(temp.Path() / "Mail" / "Archive.sbd");
  temp.Write("Mail/Archive", Mailbox(1));
  temp.Write("Mail/Archive.sbd/2020", Mailbox(1));
  temp.Write("Mail/Archive.sbd/2021", Mailbox(1));
  LoadMBOX(temp.Path() / "Mail");
  ASSERT_EQ(RowNames(), (QStringList{"Archive", "2020", "2021"}));
  const QModelIndex archive = RowNamed(QStringLiteral("Archive"));
  EXPECT_TRUE(archive.data(Qt::ToolTipRole).toString().contains(QStringLiteral("Shift + click or Shift + Space")));
  EXPECT_FALSE(archive.data(Qt::ToolTipRole).toString().contains(QStringLiteral("Alt")));

  // The context menu of a folder.
  Tree()->scrollTo(archive);
  emit Tree()->customContextMenuRequested(Tree()->visualRect(archive).center());
  QMenu* menu = nib.folderViewController().contextMenu();
  ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, kWait));
  QStringList commands;
  for (const QAction* action : menu->actions()) commands << action->text().remove(QLatin1Char('&'));
  EXPECT_EQ(commands, (QStringList{"Tick This Folder Only", "Tick With Subfolders", "Untick This Folder Only",
                                   "Untick With Subfolders"}));
  menu->actions()[3]->trigger();  // Untick With Subfolders
  menu->close();
  EXPECT_FALSE(Ticked(QStringLiteral("Archive")));
  EXPECT_FALSE(Ticked(QStringLiteral("2020")));
  emit Tree()->customContextMenuRequested(Tree()->visualRect(archive).center());
  menu->actions()[0]->trigger();  // Tick This Folder Only
  menu->close();
  EXPECT_TRUE(Ticked(QStringLiteral("Archive")));
  EXPECT_FALSE(Ticked(QStringLiteral("2020")));
  EXPECT_FALSE(Ticked(QStringLiteral("2021")));

  // Shift + Space changes the current row alone; Space with its subfolders.
  Tree()->setFocus();
  Tree()->setCurrentIndex(RowNamed(QStringLiteral("2020")));
  QTest::keyClick(Tree(), Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_TRUE(Ticked(QStringLiteral("2020")));
  Tree()->setCurrentIndex(archive);
  QTest::keyClick(Tree(), Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_FALSE(Ticked(QStringLiteral("Archive")));
  EXPECT_TRUE(Ticked(QStringLiteral("2020")));
  QTest::keyClick(Tree(), Qt::Key_Space);
  EXPECT_TRUE(Ticked(QStringLiteral("Archive")));
  EXPECT_TRUE(Ticked(QStringLiteral("2021")));

  // Shift + click on the box: the row alone.
  const QRect box = Tree()->visualRect(archive);
  QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                    QPoint(box.left() + box.height() / 2, box.center().y()));
  EXPECT_FALSE(Ticked(QStringLiteral("Archive")));
  EXPECT_TRUE(Ticked(QStringLiteral("2021")));
  QStringList names;
  for (const auto& row : store().getSelectedItems()) names << QString::fromStdWString(row->getFolder()->GetName());
  EXPECT_EQ(names, (QStringList{"2020", "2021"}));
}

// 79.3: closing the progress sheet, Escape and Cancel ask the question the main window asks;
// only its answer stops the export.
TEST_F(LinuxDesktopWorkflowTest, TheProgressSheetAsksBeforeTheExportStops) {
  temp.Write("One.mbox", Mailbox(3));
  LoadMBOX(temp.Path() / "One.mbox");
  std::atomic<bool> started{false};
  nib.progressViewController().setExportRunner(WaitingRunner(started));
  answers.push_back(Path(temp.Path()));
  QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
  nib.mainWindowController().convertButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, kWait));
  ProgressViewController& progress = nib.progressViewController();
  ProgressSheet* sheet = progress.progressWindowDetailed();

  const std::function<void()> requests[] = {
      [sheet] { QTest::keyClick(sheet, Qt::Key_Escape); },
      [sheet] { sheet->close(); },
      [sheet] { sheet->cancelButton()->click(); },
  };
  for (const auto& request : requests) {
    request();
    QMessageBox* question = progress.stopQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Stop the export?"));
    EXPECT_EQ(question->text(), QStringLiteral("An export is running."));
    EXPECT_EQ(question->defaultButton()->text(), QStringLiteral("Co&ntinue Export"));
    EXPECT_FALSE(progress._cancelProgress()) << "nothing stops before the answer";
    EXPECT_TRUE(sheet->isVisible());
    ButtonOf(question, QStringLiteral("Co&ntinue Export"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress.stopQuestion() == nullptr; }, kWait));
    EXPECT_FALSE(progress._cancelProgress());
    EXPECT_TRUE(progress.isExporting());
    EXPECT_TRUE(ended.isEmpty());
  }

  // The same question as the main window's close, with this sheet's way out.
  sheet->cancelButton()->click();
  ButtonOf(progress.stopQuestion(), QStringLiteral("&Stop Export"))->click();
  ASSERT_TRUE(ended.wait(kWait));
  EXPECT_EQ(state().value(kExportResult).toInt(), types::kOperationAborted);
  EXPECT_EQ(quits, 0);
  ASSERT_TRUE(QTest::qWaitFor([this] { return nib.reportWindowController().reportWindow() != nullptr; }, kWait));
  CloseReport();
}

// 79.4: when Tab brings the tree the focus, a row is seen to have it: the current row, the first
// when there is none, is selected and framed; Space then acts on the row that is seen.
TEST_F(LinuxDesktopWorkflowTest, TheRowThatHasTheFocusIsShown) {
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox", Mailbox(1));
  temp.Write("Mail/Sent", Mailbox(1));
  LoadMBOX(temp.Path() / "Mail");
  nib.mainWindow().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nib.mainWindow()));
  nib.mainWindowController().convertButton()->setFocus(Qt::OtherFocusReason);
  Tree()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(Tree()->hasFocus());
  const QModelIndex first = Tree()->model()->index(0, 0, {});
  EXPECT_EQ(Tree()->currentIndex(), first);
  EXPECT_EQ(Tree()->selectionModel()->selectedRows(), QModelIndexList{first});

  // The frame of the focus, also on a row that is not selected.
  const QModelIndex inbox = RowNamed(QStringLiteral("Inbox"));
  Tree()->setCurrentIndex(inbox);
  Tree()->selectionModel()->clearSelection();
  const auto rowImage = [&] {
    Tree()->viewport()->repaint();
    return Tree()->viewport()->grab(Tree()->visualRect(inbox)).toImage();
  };
  const QImage focused = rowImage();
  nib.mainWindowController().convertButton()->setFocus(Qt::TabFocusReason);
  ASSERT_FALSE(Tree()->hasFocus());
  EXPECT_NE(focused, rowImage()) << "the focus frame is drawn";

  // A click's focus keeps the user's own selection.
  Tree()->selectionModel()->clearSelection();
  Tree()->setFocus(Qt::MouseFocusReason);
  EXPECT_TRUE(Tree()->selectionModel()->selectedRows().isEmpty());
}

// 79.5: the Apple Mail sheet's default button says that the folder was not found and offers the
// folder chooser; the Thunderbird and Postbox alerts say what was looked for and where, on this
// system; the help is named after the application.
TEST_F(LinuxDesktopWorkflowTest, TextsSpeakOfThisSystem) {
  OpenDatabaseWindowController& appleMail = nib.openDatabaseWindowController();
  appleMail.beginDatabaseSelection();
  ButtonNamed(appleMail.openDatabaseWindow(), QStringLiteral("Load Mail Database"))->click();
  EXPECT_EQ(TextOf(appleMail.alert()),
            QStringLiteral("No Apple Mail Folder Found|~/Library/Mail was not found. Apple Mail keeps its data on a "
                           "Mac, in the folder Library/Mail of the "
                           "user's home folder: copy that folder to this computer, then choose it in the folder "
                           "chooser that opens now."));
  EXPECT_FALSE(store().isLoading()) << "nothing is loaded";
  EXPECT_EQ(store().alert(), nullptr);
  ASSERT_NE(appleMail.alert(), nullptr);
  appleMail.alert()->close();
  auto* chooser = nib.mainWindow().findChild<FileOrFolderDialog*>();
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_EQ(QDir(chooser->directory()).absolutePath(), QDir::homePath());
  chooser->reject();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  OpenTBDatabaseWindowController& profiles = nib.openTBDatabaseWindowController();
  profiles.setSelectedFormat(OpenTBDatabaseWindowController::kThunderbird);
  profiles.clickLoadMailDatabase();
  auto* alert = qobject_cast<QMessageBox*>(profiles.alert());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("No Thunderbird Profiles Found"));
  EXPECT_NE(alert->windowTitle(), QStringLiteral("Error"));
  EXPECT_EQ(alert->informativeText(),
            QStringLiteral("No profile list of Thunderbird (profiles.ini) was found in ~/.thunderbird, "
                           "~/.var/app/org.mozilla.Thunderbird/.thunderbird (as a Flatpak), "
                           "~/snap/thunderbird/common/.thunderbird (as a Snap), nor in a copy of a Mac's Library "
                           "folder in your home folder. Choose the profile folder in the folder chooser that opens "
                           "now."));
  alert->close();
  chooser = nib.mainWindow().findChild<FileOrFolderDialog*>();
  ASSERT_NE(chooser, nullptr);
  chooser->reject();

  const QString help = QString::fromStdString(GetBundleDisplayName()) + QStringLiteral(" Help.pdf");
  EXPECT_EQ(QString::fromLatin1(kHelpDocument), help);
  EXPECT_TRUE(QFileInfo(QStringLiteral(MAILCONV_APP_RESOURCE_FOLDER "/") + help).isFile());
}

// 79.6: an output folder that cannot be written is said in one plain sentence with the folder and
// the reason, and the next Convert's panel does not start there.
TEST_F(LinuxDesktopWorkflowTest, AnUnwritableOutputFolderIsSaidPlainlyAndNotOfferedAgain) {
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  CloseReport();

  const std::string file = temp.Write("not-a-folder", "x");
  Convert(file);
  EXPECT_EQ(nib.reportWindowController().report(),
            QStringLiteral("The export folder could not be created in ") + Path(file) +
                QStringLiteral(": Not a directory. Choose a folder where you may write."));
  CloseReport();

  // A folder this user may not write in: the superuser may write anywhere but in /sys.
  fs::path unwritable = temp.Path() / "ReadOnly";
  std::optional<ScopedPermissions> readOnly;
  if (RunsAsSuperuser()) {
    unwritable = "/sys";
  } else {
    fs::create_directories(unwritable);
    readOnly.emplace(unwritable, fs::perms::owner_read | fs::perms::owner_exec);
  }
  if (!fs::is_directory(unwritable)) GTEST_SKIP() << unwritable << " is not there";
  Convert(unwritable);
  const QString report = nib.reportWindowController().report();
  if (!report.startsWith(QStringLiteral("The export folder could not be created in "))) {
    CloseReport();
    GTEST_SKIP() << "this system lets the export write in " << unwritable;
  }
  EXPECT_FALSE(report.contains(QStringLiteral("Exception"))) << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("filesystem error"))) << report.toStdString();
  CloseReport();
  nib.mainWindowController().convertButton()->click();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, Path(temp.Path() / "Out")) << "not the folder that failed";
}

// 79.7: the report speaks plainly: what to look for as the log writes it, one message, counts
// after a space, and no rule that wraps in the report box.
TEST_F(LinuxDesktopWorkflowTest, TheReportSpeaksPlainly) {
  temp.Write("One.mbox", Mailbox(1));
  LoadMBOX(temp.Path() / "One.mbox");
  Convert(temp.Path());
  const QString report = nib.reportWindowController().report();
  EXPECT_TRUE(report.contains(QStringLiteral("Total number of items processed: 1"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral(" - 1 message, "))) << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("1 messages")));
  EXPECT_FALSE(report.contains(QStringLiteral("==========")));
  EXPECT_FALSE(report.contains(QStringLiteral("----------")));
  EXPECT_TRUE(Footer1().startsWith(QStringLiteral("The converted PST file is saved in this folder:\n")));
  EXPECT_FALSE(nib.reportWindowController().footer2().contains(QStringLiteral("following path")));
  EXPECT_NE(LogOf(temp.Path() / "Exported PST Files").find(std::string(70, '=')), std::string::npos)
      << "the log keeps its rules";
  CloseReport();

  // A failed export names what the log writes.
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox.mbox", Mailbox(40, 2000));
  LoadMBOX(temp.Path() / "Mail");
  nib.progressViewController().setExportRunner([](const types::PSTExportRequest& request,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
    return types::RunPSTExport(request, presenter, cancelable, types::FullDiskProvider<300 * 1024>);
  });
  fs::create_directories(temp.Path() / "Full");
  Convert(temp.Path() / "Full");
  EXPECT_EQ(nib.reportWindowController().reportTitle(), QStringLiteral("Operation failed."));
  EXPECT_TRUE(nib.reportWindowController().report().contains(
      QStringLiteral("Look in the detailed log for the lines marked \"[Error]\".")))
      << nib.reportWindowController().report().toStdString();
  EXPECT_FALSE(nib.reportWindowController().report().contains(QStringLiteral("look for ERROR")));
  EXPECT_NE(LogOf(temp.Path() / "Full" / "Exported PST Files").find("[Error]"), std::string::npos);
  CloseReport();
}

// The report and the log use the same words: the marks the report sends the user to are the
// marks the log writes ("[Skipped]" with its brackets), one line with one mark says what failed of
// each file gone since the load (reading it from the source, not converting it, not from a
// backup) and why, and a count stands after a space. The files are named in the order the user
// sees their names in ("2.eml" before "10.eml"), not the directory's.
TEST_F(LinuxDesktopWorkflowTest, TheReportAndTheLogUseTheSameWords) {
  fs::create_directories(temp.Path() / "Notes");
  constexpr int kFiles = 103;
  for (int i = 0; i < kFiles; ++i) {
    temp.Write("Notes/" + std::to_string(i) + ".eml", "Subject: note " + std::to_string(i) + "\n\nbody\n");
  }
  LoadEML(temp.Path() / "Notes");
  // All but one file are gone once the source is loaded: more left out than the report names.
  for (int i = 1; i < kFiles; ++i) fs::remove(temp.Path() / "Notes" / (std::to_string(i) + ".eml"));
  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out");
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed with Warnings. Please see log for details."));
  const QString text = report.report();
  EXPECT_TRUE(text.contains(QStringLiteral("Look in the detailed log for the lines marked \"[Error]\", \"[Skipped]\"")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Items left out and not named above (the detailed log names each): 2")))
      << text.toStdString();
  const std::string log = LogOf(temp.Path() / "Out" / "Exported PST Files");
  size_t at = 0;
  for (int i = 1; i < kFiles; ++i) {
    const std::string gone = (temp.Path() / "Notes" / (std::to_string(i) + ".eml")).string();
    const std::string line = "[Error] Failed item: " + gone + " - the file is gone since the source was loaded\r\n";
    const size_t found = log.find(line);
    ASSERT_NE(found, std::string::npos) << line << log;
    EXPECT_EQ(log.find(line, found + 1), std::string::npos) << "named once: " << gone;
    EXPECT_GT(found, at) << "in the order of the names: " << gone;
    at = found;
    EXPECT_EQ(log.find(gone + ":"), std::string::npos) << "no second line: " << gone;
  }
  EXPECT_EQ(log.find("\n[Skipped]"), std::string::npos) << "one mark for each file";
  EXPECT_EQ(log.find("\nSkipped "), std::string::npos) << "every skipped line is marked as the report says";
  EXPECT_EQ(log.find("Could not read this item"), std::string::npos);
  EXPECT_EQ(log.find("Error occurred while converting"), std::string::npos) << "nothing was converted";
  EXPECT_EQ(log.find("backup"), std::string::npos) << "there is no backup";
  CloseReport();
}

// 79.8: an empty source says that it holds nothing, also at Convert, and shows no ticked root.
TEST_F(LinuxDesktopWorkflowTest, AnEmptySourceSaysItHoldsNothing) {
  fs::create_directories(temp.Path() / "Empty");
  LoadEML(temp.Path() / "Empty");
  ASSERT_NE(store().alert(), nullptr);
  store().alert()->close();
  EXPECT_EQ(Tree()->model()->index(0, 0, {}).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  nib.mainWindowController().convertButton()->click();
  EXPECT_EQ(
      TextOf(nib.mainWindowController().alert()),
      QStringLiteral("No mail was found in ") + Path(temp.Path() / "Empty") +
          QStringLiteral(".|It holds no messages to convert. Choose a folder of .eml files with messages in it."));
  EXPECT_TRUE(panelMessages.size() == 1) << "no output folder is asked for";
}

// 79.8: an export written into the source folder is not offered as mail when the source is read
// again.
TEST_F(LinuxDesktopWorkflowTest, OurOwnOutputInASourceIsNoMail) {
  fs::create_directories(temp.Path() / "Mail" / "Inbox");
  temp.Write("Mail/Inbox/a.eml", "Subject: a\n\nbody\n");
  LoadEML(temp.Path() / "Mail");
  Convert(temp.Path() / "Mail");
  CloseReport();
  Convert(temp.Path() / "Mail");
  CloseReport();
  ASSERT_TRUE(fs::is_directory(temp.Path() / "Mail" / "Exported PST Files (1)"));
  // A folder that only shares the name is mail.
  fs::create_directories(temp.Path() / "Mail" / "Exported PST Files 2020");
  temp.Write("Mail/Exported PST Files 2020/b.eml", "Subject: b\n\nbody\n");
  LoadEML(temp.Path() / "Mail");
  EXPECT_EQ(RowNames(), (QStringList{"Exported PST Files 2020", "Inbox"}));
}

// 79.8: names in the order of the desktop's file manager; whole names and counts in tool tips; the
// store's row names the source.
TEST_F(LinuxDesktopWorkflowTest, RowsAreSortedAsTheFileManagerSortsAndSayAllInTheirTips) {
  fs::create_directories(temp.Path() / "Mail");
  const QString longName =
      QStringLiteral("A folder whose name is far longer than the tree is wide ") + QString(80, 'x');
  for (const QString& name : {QStringLiteral("banana"), QStringLiteral("Zebra"), QStringLiteral("\u00c9clair"),
                              QStringLiteral("item10"), QStringLiteral("item2"), QStringLiteral("apple"), longName}) {
    temp.Write("Mail/" + name.toStdString(), Mailbox(1));
  }
  LoadMBOX(temp.Path() / "Mail");
  EXPECT_EQ(RowNames(), (QStringList{longName, "apple", "banana", "\u00c9clair", "item2", "item10", "Zebra"}));
  QStringList exported;
  for (const auto& row : store().getSelectedItems()) exported << QString::fromStdWString(row->getFolder()->GetName());
  EXPECT_EQ(exported, RowNames()) << "the export takes them in the tree's order";

  const QModelIndex top = Tree()->model()->index(0, 0, {});
  EXPECT_EQ(top.data().toString(), QStringLiteral("MBOX Files \u2013 Mail"));
  EXPECT_TRUE(top.data(Qt::ToolTipRole).toString().contains(Path(temp.Path() / "Mail")));
  const QModelIndex row = RowNamed(longName);
  const QString size =
      FileSizeToString(static_cast<double>(fs::file_size(temp.Path() / "Mail" / longName.toStdString())));
  EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), longName + QStringLiteral("  [") + size + QLatin1Char(']'));
}

// 79.8: the mbox and EML panels start where the last source of their kind was, that source
// selected.
TEST_F(LinuxDesktopWorkflowTest, SourcePanelsStartAtTheLastSource) {
  fs::create_directories(temp.Path() / "Mail");
  temp.Write("Mail/Inbox.mbox", Mailbox(1));
  fs::create_directories(temp.Path() / "Notes" / "Work");
  temp.Write("Notes/Work/a.eml", "Subject: a\n\nbody\n");
  nib.mainWindowController().clickOpenMBOX();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, QDir::homePath());
  LoadMBOX(temp.Path() / "Mail" / "Inbox.mbox");
  LoadEML(temp.Path() / "Notes" / "Work");
  nib.mainWindowController().clickOpenMBOX();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, Path(temp.Path() / "Mail"));
  EXPECT_EQ(panelRequests.back().selection, Path(temp.Path() / "Mail" / "Inbox.mbox"));
  nib.mainWindowController().clickOpenEML();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, Path(temp.Path() / "Notes"));
  EXPECT_EQ(panelRequests.back().selection, Path(temp.Path() / "Notes" / "Work"));
  FileOrFolderDialog* panel = MainWindowController::MakePathPanel(&nib.mainWindow(), panelRequests.back());
  EXPECT_EQ(panel->directory().absolutePath(), Path(temp.Path() / "Notes"));
  EXPECT_EQ(panel->selectedFiles(), QStringList{Path(temp.Path() / "Notes" / "Work")});
  delete panel;

  // A source that is gone: its folder, else home.
  fs::remove_all(temp.Path() / "Notes" / "Work");
  nib.mainWindowController().clickOpenEML();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, Path(temp.Path() / "Notes"));
  EXPECT_EQ(panelRequests.back().selection, QString());
  fs::remove_all(temp.Path() / "Notes");
  nib.mainWindowController().clickOpenEML();  // cancelled
  EXPECT_EQ(panelRequests.back().directory, QDir::homePath());
}

// 79.8: while the first item of a folder is written, however long that takes, the counters show
// the folder's and the export's totals: items where they are counted, bytes where they are not.
TEST_F(LinuxDesktopWorkflowTest, CountersShowTheirTotalsBeforeTheFirstItemIsWritten) {
  const struct {
    bool mbox;
    const char* currentLabel;
    const char* itemsLabel;
  } cases[] = {{false, "Folder: Notes [ 0 / 2 ]", "Overall: Items [ 0 / 2 ]"},
               {true, "Folder: Inbox.mbox [ 0 ]", "Overall: Items [ 0 ]"}};
  fs::create_directories(temp.Path() / "Notes");
  temp.Write("Notes/a.eml", "Subject: a\n\nbody\n");
  temp.Write("Notes/b.eml", "Subject: b\n\nbody\n");
  temp.Write("Inbox.mbox", Mailbox(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currentLabel);
    if (c.mbox) {
      LoadMBOX(temp.Path() / "Inbox.mbox");
    } else {
      LoadEML(temp.Path() / "Notes");
    }
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    nib.progressViewController().setExportRunner(
        [&](const types::PSTExportRequest& request,
            const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
          const auto holding =
              boost::make_shared<HoldingPresenter>(presenter, cancelable, HoldingPresenter::kMessage, 1, held, letGo);
          return types::RunPSTExport(request, holding, holding);
        });
    answers.push_back(Path(temp.Path()));
    QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
    nib.mainWindowController().convertButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, kWait));
    const ProgressViewController& progress = nib.progressViewController();
    // Posted before the item began: on the sheet as soon as the event loop runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !progress.currentProgressLabel().isEmpty(); }, 10000));
    EXPECT_EQ(progress.currentProgressLabel(), QString::fromLatin1(c.currentLabel));
    EXPECT_EQ(progress.overallItemsLabel(), QString::fromLatin1(c.itemsLabel));
    const qint64 bytes = static_cast<qint64>(fs::file_size(temp.Path() / "Inbox.mbox"));
    EXPECT_EQ(progress.currentProgressText(), c.mbox ? SizeOfTotal(0, bytes) : CountOfTotal(0, 2));
    letGo = true;
    ASSERT_TRUE(ended.wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor([this] { return nib.reportWindowController().reportWindow() != nullptr; }, kWait));
    CloseReport();
  }
}

}  // namespace
