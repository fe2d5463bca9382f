/*
 * Checks the report sheet's texts and commands against a shared state that the tests fill by hand,
 * with no export run. Each test stores an outcome through `SetExport`, may overwrite single keys,
 * then has the controller read the state and compares title, report, footers and buttons. The two
 * commands are replaced by recorders that append the path they get to a list, so a test can tell
 * which command ran and with what. `beginReport` takes no state argument, so it depends on the
 * state the fixture has set up.
 */
#include "app/ReportWindowController.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/AppStateData.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

class ReportWindowControllerTest : public testing::Test {
 protected:
  ReportWindowControllerTest()
      : controller([this](const QString& path, const DesktopFailure&) { revealed.append(path); },
                   [this](const QString& path, const DesktopFailure&) { opened.append(path); }) {
    state.setMainWindow(&window);
    state.awakeFromNib();
  }

  // An export that wrote a PST file and its log into `folder` (made in a temporary folder) and
  // met `items` items.
  QString SetExport(int result, const QString& report, const QString& folder, qint64 items = 5) {
    const QString path = QString::fromStdString((temp.Path() / folder.toStdString()).string());
    std::filesystem::create_directories(path.toStdString());
    temp.Write(folder.toStdString() + "/Apple Mail Export.pst", "pst");
    temp.Write(folder.toStdString() + "/Detailed Log Report.txt", "log");
    // A reference to the live map: these writes change the shared state itself, and a test can
    // overwrite single keys afterwards.
    QVariantMap& data = state._stateData();
    data[kExportResult] = result;
    data[kBriefReportPath] = report;
    data[kExportPath] = path;
    data[kLogReportPath] = path + "/Detailed Log Report.txt";
    // The size comes from this record, not from the disk: the file written above holds three
    // bytes, yet 3072 / 1024 gives the "3.0 KB" the footer must show. `items` serves as both the
    // file's message count and the export's item count, so a test that needs them to differ
    // replaces the list after this call.
    data[kPSTFiles] = QVariant::fromValue(QList<ExportedPSTFile>{{path + "/Apple Mail Export.pst", 3072, items}});
    data[kExportItemCount] = items;
    return path;
  }

  // The texts the sheet shows, in their order on it.
  QStringList Shown() const {
    QStringList texts;
    for (const QLabel* label : controller.reportWindow()->findChildren<QLabel*>()) texts << label->text();
    // The report is a text edit, not a label, so the label search misses it; index 1 puts it
    // between the title and the two footers. The sheet must exist, so `beginReport` has to come
    // first.
    texts.insert(1, controller.reportWindow()->findChild<QPlainTextEdit*>()->toPlainText());
    return texts;
  }

  TempFolder temp;
  QMainWindow window;
  AppStateData state;
  QStringList revealed;
  QStringList opened;
  // Declared last so that it is destroyed first, while the window, the state and the two lists its
  // commands write to still exist.
  ReportWindowController controller;
};

TEST_F(ReportWindowControllerTest, TitlesOfTheFourResults) {
  const char* const titles[] = {
      "Operation Completed Successfully.",
      "Operation canceled. Part of the data was exported.",
      "Operation failed.",
      "Operation Completed with Warnings. Please see log for details.",
  };
  // The result doubles as the index of its title. Result 3 comes last, which leaves `titles[3]`
  // standing for the check after the loop.
  for (int result = 0; result < 4; ++result) {
    SetExport(result, "brief", "/out");
    controller.fillFromState(state._stateData());
    EXPECT_EQ(controller.reportTitle(), titles[result]);
  }
  // A result the export never stores keeps the title as it was.
  SetExport(7, "other", "/out");
  controller.fillFromState(state._stateData());
  EXPECT_EQ(controller.reportTitle(), titles[3]);
  EXPECT_EQ(controller.report(), "other");
}

TEST_F(ReportWindowControllerTest, SheetShowsTheExportAndRunsItsCommands) {
  const QString folder = SetExport(2, "Exception occurred during export - disk full", "Exported PST Files (1)");
  controller.beginReport(&window);

  QDialog* sheet = controller.reportWindow();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), &window);
  EXPECT_EQ(Shown(), (QStringList{"Operation failed.", "Exception occurred during export - disk full",
                                  "The converted PST file is saved in this folder:\n" + folder +
                                      "\nApple Mail Export.pst: 5 messages, 3.0 KB",
                                  "The detailed log report is saved as:\n" + folder + "/Detailed Log Report.txt"}));

  // Positions matter: the first button shows the folder, the second opens the log, and the third
  // is the button box's OK.
  const QList<QPushButton*> buttons = sheet->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 3);
  buttons[0]->click();
  buttons[1]->click();
  EXPECT_EQ(revealed, QStringList{folder});
  EXPECT_EQ(opened, QStringList{folder + "/Detailed Log Report.txt"});

  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_FALSE(sheet->isVisible());

  // The next export opens the same sheet again with fresh texts.
  const QString second = SetExport(1, "Cancelled by the user.", "Exported PST Files (2)");
  controller.beginReport(&window);
  // `sheet` is still the pointer taken from the first report, so this also shows that closing the
  // dialog did not delete it.
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(Shown()[0], "Operation canceled. Part of the data was exported.");
  EXPECT_EQ(Shown()[1], "Cancelled by the user.");
  controller.locateOutput();
  // The list still holds the first export's folder from the click above, hence the last entry.
  EXPECT_EQ(revealed.last(), second);
}

// Without a PST file the first footer says so and why, and only what exists is offered.
TEST_F(ReportWindowControllerTest, WithoutAPSTFileTheReportSaysWhyAndOffersOnlyWhatExists) {
  const struct {
    int result;
    qint64 items;
    // When false, the state names the chosen folder as the export path and has no log path.
    bool exportFolderMade;
    const char* title;
    const char* footer1;  // %1: the chosen folder
  } cases[] = {
      {2, 0, false, "Operation failed.", "No PST file was written: the export folder could not be created in %1."},
      {1, 0, true, "Operation canceled. No data was exported.",
       "No PST file was written: the export was canceled before any message was written."},
      {0, 0, true, "No messages were found in the chosen folders",
       "No PST file was written: no messages were found in the chosen folders."},
      {2, 3, true, "Operation failed.", "No PST file was written: the report and the log say why."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footer1);
    const QString folder = SetExport(c.result, "brief", "Exported PST Files", c.items);
    QVariantMap& data = state._stateData();
    // Must follow `SetExport`, which lists one file. That call also rewrites the path keys, so the
    // removal below does not reach the next case.
    data[kPSTFiles] = QVariant::fromValue(QList<ExportedPSTFile>());
    if (!c.exportFolderMade) {
      data[kExportPath] = QString::fromStdString(temp.Path().string());
      data.remove(kLogReportPath);
    }
    controller.beginReport(&window);
    EXPECT_EQ(controller.reportTitle(), c.title);
    EXPECT_EQ(controller.footer1(), QString::fromLatin1(c.footer1).arg(data.value(kExportPath).toString()));
    EXPECT_EQ(controller.footer2(), c.exportFolderMade
                                        ? "The detailed log report is saved as:\n" + folder + "/Detailed Log Report.txt"
                                        : QStringLiteral("No log report was written."));
    EXPECT_FALSE(controller.locateButton()->isEnabled());
    EXPECT_EQ(controller.openLogButton()->isEnabled(), c.exportFolderMade);
    // Called directly, not through the buttons, so the methods themselves must refuse when there
    // is nothing to show.
    controller.locateOutput();
    controller.openLogReport();
    EXPECT_TRUE(revealed.isEmpty()) << "nothing to show";
    EXPECT_EQ(opened.size(), c.exportFolderMade ? 1 : 0);
    opened.clear();
    controller.clickOk();
  }
}

// Every PST file is listed with the messages it holds and its size; the folder is offered only
// when a file holds a message: files that writing left without one (a full disk before their
// first save) are named as holding none.
TEST_F(ReportWindowControllerTest, TheFirstFooterListsEveryFileWithWhatItHolds) {
  const QLocale before;
  // The default locale is process-wide and decides separators such as the comma in "150,000"; it
  // is fixed for the comparisons and put back at the end.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const QString folder = SetExport(2, "brief", "Exported PST Files", 2109);
  const struct {
    // A message count of -1 marks a file that could not be read, and it does not count as holding
    // a message. Sizes are divided by 1024: 600000 bytes become 585.9 KB, and 100 bytes 0.1 KB.
    QList<ExportedPSTFile> files;
    QString footer1;  // %1: the export folder
    bool offered;
  } cases[] = {
      {{{folder + "/Apple Mail Export.pst", 1073741824, 150000}, {folder + "/Apple Mail Export (1).pst", 2048, 1}},
       "The converted PST files are saved in this folder:\n%1\nApple Mail Export.pst: 150,000 messages, 1.0 GB\n"
       "Apple Mail Export (1).pst: 1 message, 2.0 KB",
       true},
      {{{folder + "/Apple Mail Export.pst", 277504, 0}},
       "No message was saved: the PST file %1/Apple Mail Export.pst holds none. The report and the log say why.",
       false},
      {{{folder + "/Apple Mail Export.pst", 277504, 0}, {folder + "/Apple Mail Export (1).pst", 100, -1}},
       "No message was saved: none of the PST files in %1 holds one. The report and the log say why.",
       false},
      {{{folder + "/Apple Mail Export.pst", 600000, 10}, {folder + "/Apple Mail Export (1).pst", 100, -1}},
       "The converted PST files are saved in this folder:\n%1\nApple Mail Export.pst: 10 messages, 585.9 KB\n"
       "Apple Mail Export (1).pst: could not be read, 0.1 KB",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footer1.toStdString());
    state._stateData()[kPSTFiles] = QVariant::fromValue(c.files);
    controller.beginReport(&window);
    EXPECT_EQ(controller.footer1(), c.footer1.arg(folder));
    EXPECT_EQ(controller.locateButton()->isEnabled(), c.offered);
    controller.locateOutput();
    EXPECT_EQ(revealed.size(), c.offered ? 1 : 0);
    // Emptied each round so that the size check counts this case's call alone.
    revealed.clear();
    controller.clickOk();
  }
  QLocale::setDefault(before);
}

// The log's rules are as wide as the log's lines: the sheet leaves them out, one blank line
// between two texts in their place, so that no rule wraps in the report box.
TEST_F(ReportWindowControllerTest, TheSheetLeavesTheLogsRulesOut) {
  const QString rule(70, QLatin1Char('='));
  const QString dashes(70, QLatin1Char('-'));
  SetExport(0,
            "Processing Content From: /mail\r\n" + rule + "\r\nBegin processing Folder: /Inbox\r\n\r\n" + dashes +
                "\r\nOperation completed successfully.\r\n= not a rule\r\n---\r\n",
            "Exported PST Files");
  controller.beginReport(&window);
  // The first rule has no blank line beside it, so a single "\n" takes its place; the second
  // already follows a blank line, so nothing is added. The short "---" and the line that merely
  // starts with "=" stay.
  EXPECT_EQ(controller.report(),
            "Processing Content From: /mail\r\n\nBegin processing Folder: /Inbox\r\n\r\nOperation completed "
            "successfully.\r\n= not a rule\r\n---\r\n");
  EXPECT_FALSE(Shown()[1].contains(QStringLiteral("==========")));
  controller.clickOk();
}

}  // namespace
