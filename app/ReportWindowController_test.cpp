#include "app/ReportWindowController.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/AppStateData.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

class ReportWindowControllerTest : public testing::Test {
 protected:
  ReportWindowControllerTest()
      : controller([this](const QString& path) { revealed.append(path); },
                   [this](const QString& path) { opened.append(path); }) {
    state.setMainWindow(&window);
    state.awakeFromNib();
  }

  void SetExport(int result, const QString& report, const QString& folder) {
    QVariantMap& data = state._stateData();
    data[kExportResult] = result;
    data[kBriefReportPath] = report;
    data[kExportPath] = folder;
    data[kLogReportPath] = folder + "/Detailed Log Report.txt";
  }

  // The texts the sheet shows, in their order on it.
  QStringList Shown() const {
    QStringList texts;
    for (const QLabel* label : controller.reportWindow()->findChildren<QLabel*>()) texts << label->text();
    texts.insert(1, controller.reportWindow()->findChild<QPlainTextEdit*>()->toPlainText());
    return texts;
  }

  QMainWindow window;
  AppStateData state;
  QStringList revealed;
  QStringList opened;
  ReportWindowController controller;
};

TEST_F(ReportWindowControllerTest, TitlesOfTheFourResults) {
  const char* const titles[] = {
      "Operation Completed Successfully.",
      "Operation aborted. Data was Partially exported.",
      "Operation failed.",
      "Operation Completed with Warnings. Please see log for details.",
  };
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
  SetExport(2, "Exception occurred during export - disk full", "/home/u/Exported PST Files (1)");
  controller.beginReport(&window);

  QDialog* sheet = controller.reportWindow();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), &window);
  EXPECT_EQ(Shown(), (QStringList{"Operation failed.", "Exception occurred during export - disk full",
                                  "Converted PST file is saved at following path:\n/home/u/Exported PST Files (1)",
                                  "A detailed Log Report is saved at following path:\n/home/u/Exported PST Files "
                                  "(1)/Detailed Log Report.txt"}));

  const QList<QPushButton*> buttons = sheet->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 3);
  buttons[0]->click();
  buttons[1]->click();
  EXPECT_EQ(revealed, QStringList{"/home/u/Exported PST Files (1)"});
  EXPECT_EQ(opened, QStringList{"/home/u/Exported PST Files (1)/Detailed Log Report.txt"});

  sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_FALSE(sheet->isVisible());

  // The next export opens the same sheet again with fresh texts.
  SetExport(1, "Cancelled by the user.", "/home/u/Exported PST Files (2)");
  controller.beginReport(&window);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(Shown()[0], "Operation aborted. Data was Partially exported.");
  EXPECT_EQ(Shown()[1], "Cancelled by the user.");
  controller.locateOutput();
  EXPECT_EQ(revealed.last(), "/home/u/Exported PST Files (2)");
}

}  // namespace
