// A walk through every state of the main window, drawn offscreen into PNG files in the build tree
// ("screenshots" beside this program), so that the next look at the window is one command:
//   ninja -C <build> app_screenshots
// The walk uses the program's own stores and PST output on sources it writes itself; each picture
// is the main window with the sheet, panel or alert of that state drawn over it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/ScopedEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/MainNib.h"
#include "app/UserDefaults.h"
#include "app/testing/HoldingPresenter.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/pst/testing/FullDiskStore.h"

namespace {

namespace fs = std::filesystem;
namespace types = ZentrelMIMEEngineCommon;

constexpr int kWait = 300000;

std::string Eml(int i) {
  return "From: Ann Example <ann@example.com>\r\nTo: you@example.com\r\nSubject: Note " + std::to_string(i) +
         "\r\nDate: Mon, 12 Sep 2022 15:04:05 +0000\r\n\r\nHello.\r\n";
}

// An mbox file of `count` messages with bodies of `bodyBytes` bytes.
std::string Mbox(int count, size_t bodyBytes) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "From ann@example.com Mon Sep 12 15:04:05 2022\n" + Eml(i) + std::string(bodyBytes, 'b') + "\n\n";
  }
  return text;
}

class ScreenshotWalk : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeGMime(); }

  ScreenshotWalk() {
    fs::create_directories(kFolder);
    nib.mainWindowController().setQuitApplication([] {});
    nib.mainWindow().show();
    Settle();
  }

  void Settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  // Draws the main window, with `over` (a sheet, panel or alert) centred near its top and the
  // window dimmed beneath it, into "<name>.png".
  void Shoot(const std::string& name, QWidget* over = nullptr) { Shoot(name, std::vector<QWidget*>{over}); }
  // The same with sheets over sheets, each drawn a little lower than the one beneath it.
  void Shoot(const std::string& name, const std::vector<QWidget*>& overs) {
    Settle();
    const QImage window = nib.mainWindow().grab().toImage();
    QImage picture = window;
    int top = 40;
    for (QWidget* over : overs) {
      if (over == nullptr || !over->isVisible()) continue;
      if (over->layout()) over->layout()->activate();
      const QImage sheet = over->grab().toImage();
      const QSize size(std::max(picture.width(), sheet.width() + 40),
                       std::max(picture.height(), top + sheet.height() + 20));
      QImage larger(size, QImage::Format_ARGB32_Premultiplied);
      larger.fill(QColor(0x30, 0x30, 0x30));
      QPainter painter(&larger);
      painter.drawImage(0, 0, picture);
      painter.fillRect(QRect(QPoint(0, 0), picture.size()), QColor(0, 0, 0, 70));
      const QPoint at((size.width() - sheet.width()) / 2, top);
      painter.fillRect(QRect(at + QPoint(3, 3), sheet.size()), QColor(0, 0, 0, 90));
      painter.drawImage(at, sheet);
      painter.end();
      picture = larger;
      top += 60;
    }
    Save(name, picture);
  }
  // Draws the main window with a pop-up menu where it opened over the window.
  void ShootMenu(const std::string& name, QMenu* menu) {
    Settle();
    QImage picture = nib.mainWindow().grab().toImage();
    ASSERT_TRUE(menu->isVisible()) << name;
    const QPoint at = menu->pos() - nib.mainWindow().mapToGlobal(QPoint(0, 0));
    QPainter painter(&picture);
    painter.fillRect(QRect(at + QPoint(3, 3), menu->size()), QColor(0, 0, 0, 90));
    painter.drawImage(at, menu->grab().toImage());
    painter.end();
    Save(name, picture);
  }
  void Save(const std::string& name, const QImage& picture) {
    const std::string path = kFolder + "/" + name + ".png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path))) << path;
    EXPECT_GT(fs::file_size(path), 1000u) << path;
  }

  QWidget* ModalDialog() {
    Settle();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget != &nib.mainWindow() && qobject_cast<QDialog*>(widget)) return widget;
    }
    return nullptr;
  }

  void Load(int format, const fs::path& path) {
    nib.appStateData()._stateData()[kSourceFormatKey] = format;
    nib.storeContentViewController().loadStore(QString::fromStdString(path.string()));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
          return !nib.storeContentViewController().isLoading() && !nib.storeContentViewController().folderLoading();
        },
        kWait));
    Settle();
  }

  // Converts into `output` through the panel seam; `during` runs while the export is held at its
  // second item. The output files are those of `makeProvider` (empty: the export's own), with
  // `maxFileBytes` when it is not 0.
  void Convert(const fs::path& output, const std::function<void()>& during = nullptr,
               const types::OutputProviderFactory& makeProvider = {}, uint64_t maxFileBytes = 0) {
    nib.mainWindowController().setPathPanel(
        [output](QWidget*, const MainWindowController::PanelRequest&, std::function<void(const QString&)> chosen) {
          chosen(QString::fromStdString(output.string()));
        });
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{during == nullptr};
    nib.progressViewController().setExportRunner(
        [&](const types::PSTExportRequest& request,
            const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
          auto holding =
              boost::make_shared<HoldingPresenter>(presenter, cancelable, HoldingPresenter::kAdvance, 2, held, letGo);
          types::PSTExportRequest limited = request;
          if (maxFileBytes != 0) limited.maxFileBytes = maxFileBytes;
          return types::RunPSTExport(limited, holding, holding, makeProvider);
        });
    QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
    nib.mainWindowController().convertButton()->click();
    if (during) {
      if (QTest::qWaitFor([&] { return held.load() || !ended.isEmpty(); }, kWait) && held) {
        QTest::qWait(100);  // the coalesced texts reach the sheet
        during();
      }
      letGo = true;
    }
    ASSERT_TRUE(!ended.isEmpty() || ended.wait(kWait));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
          return nib.reportWindowController().reportWindow() &&
                 nib.reportWindowController().reportWindow()->isVisible();
        },
        kWait));
  }
  // Closes a not-found alert and the folder chooser it then opens.
  void CloseAndRejectChooser(QDialog* alert) {
    ASSERT_NE(alert, nullptr);
    alert->close();
    QWidget* chooser = ModalDialog();
    if (chooser != nullptr) qobject_cast<QDialog*>(chooser)->reject();
    Settle();
  }
  void ShootReport(const std::string& name) {
    Shoot(name, nib.reportWindowController().reportWindow());
    nib.reportWindowController().clickOk();
  }

  const std::string kFolder = MAILCONV_SCREENSHOT_FOLDER;
  TempFolder temp;
  // A home folder of the walk's own: the choosers look there and find no mail client's data.
  ScopedEnvironment home{"HOME", temp.Path().string().c_str()};
  TempFolder settingsFolder;
  UserDefaults defaults{
      std::make_unique<QSettings>(QString::fromStdString(settingsFolder.File("settings.ini")), QSettings::IniFormat)};
  MainNib nib{&defaults};
};

TEST_F(ScreenshotWalk, EveryStateOfTheWindow) {
  Shoot("01-first-window");

  nib.openDatabaseWindowController().beginDatabaseSelection();
  Shoot("02-apple-mail-sheet", nib.openDatabaseWindowController().openDatabaseWindow());
  nib.openDatabaseWindowController().clickCancel();
  nib.openTBDatabaseWindowController().beginDatabaseSelection();
  Shoot("03-thunderbird-postbox-sheet", nib.openTBDatabaseWindowController().openDatabaseWindow());
  nib.openTBDatabaseWindowController().clickCancel();
  for (const auto& [name, open] : {std::pair<std::string, std::function<void()>>{
                                       "04-mbox-panel", [this] { nib.mainWindowController().clickOpenMBOX(); }},
                                   {"05-eml-panel", [this] { nib.mainWindowController().clickOpenEML(); }}}) {
    open();
    QWidget* panel = ModalDialog();
    ASSERT_NE(panel, nullptr) << name;
    Shoot(name, panel);
    qobject_cast<QDialog*>(panel)->reject();
  }

  temp.Write("README", "Not mail.\n");
  Load(types::kStoreMBOXFiles, temp.Path() / "README");
  Shoot("06-load-failure", nib.storeContentViewController().alert());
  nib.storeContentViewController().alert()->close();

  for (const char* folder : {"Mail/Inbox", "Mail/Archive/2020", "Mail/Sent"})
    fs::create_directories(temp.Path() / folder);
  for (int i = 0; i < 6; ++i) temp.Write("Mail/Inbox/" + std::to_string(i) + ".eml", Eml(i));
  for (int i = 6; i < 9; ++i) temp.Write("Mail/Archive/2020/" + std::to_string(i) + ".eml", Eml(i));
  temp.Write("Mail/Sent/9.eml", Eml(9));
  Load(types::kStoreEMLFiles, temp.Path() / "Mail");
  Shoot("07-tree");

  QLineEdit* size = nib.mainWindowController().pstMaxSizeField();
  size->setText(QStringLiteral("1.5"));
  Shoot("08-size-field-refused");
  size->clear();

  fs::create_directories(temp.Path() / "Out");
  Convert(temp.Path() / "Out", [this] {
    Shoot("09-progress", nib.progressViewController().progressWindowDetailed());
    nib.mainWindow().close();
    QMessageBox* question = nib.mainWindowController().closeQuestion();
    ASSERT_NE(question, nullptr);
    Shoot("10-close-during-export", question);
    question->reject();
  });
  ShootReport("11-report-success");

  Convert(temp.Path() / "Out", [this] { nib.progressViewController().clickCancel(); });
  ShootReport("12-report-partial");

  Convert(temp.Write("not-a-folder", "x"));
  ShootReport("13-report-failure");

  // Only an empty mbox file ticked.
  fs::create_directories(temp.Path() / "Empty");
  temp.Write("Empty/Inbox.mbox", Mbox(1, 10));
  temp.Write("Empty/Nothing.mbox", "");
  Load(types::kStoreMBOXFiles, temp.Path() / "Empty");
  {
    FolderViewController& folders = nib.folderViewController();
    const QModelIndex inbox = folders.model()->index(0, 0, folders.model()->index(0, 0, {}));
    ASSERT_TRUE(inbox.data().toString().startsWith(QStringLiteral("Inbox")));
    folders.setObjectValue(folders.nodeForIndex(inbox), false, true);
  }
  Convert(temp.Path() / "Out");
  ShootReport("14-report-nothing-found");

  // A folder with nothing to convert is named as one when it is loaded.
  fs::create_directories(temp.Path() / "Nothing");
  Load(types::kStoreEMLFiles, temp.Path() / "Nothing");
  Shoot("15-empty-source", nib.storeContentViewController().alert());
  nib.storeContentViewController().alert()->close();

  // A folder unticked below others: its parents show the mixed mark.
  Load(types::kStoreEMLFiles, temp.Path() / "Mail");
  FolderViewController& folders = nib.folderViewController();
  const QModelIndex root = folders.model()->index(0, 0, {});
  for (int row = 0; row < folders.model()->rowCount(root); ++row) {
    const QModelIndex archive = folders.model()->index(row, 0, root);
    if (!archive.data().toString().startsWith(QStringLiteral("Archive"))) continue;
    folders.setObjectValue(folders.nodeForIndex(folders.model()->index(0, 0, archive)), false, true);
  }
  ASSERT_EQ(root.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  Shoot("16-partly-ticked-tree");

  // The context menu of a folder, and the row that has the keyboard's focus.
  QTreeView* tree = folders.folderView();
  const QRect inbox = tree->visualRect(folders.model()->index(1, 0, root));
  emit tree->customContextMenuRequested(QPoint(inbox.left() + 120, inbox.center().y()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return folders.contextMenu()->isVisible(); }, kWait));
  ShootMenu("19-context-menu", folders.contextMenu());
  folders.contextMenu()->close();
  nib.mainWindow().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nib.mainWindow()));
  nib.mainWindowController().convertButton()->setFocus(Qt::OtherFocusReason);
  tree->setFocus(Qt::TabFocusReason);
  Shoot("20-focused-row");

  // The disk fills before the PST file's first save.
  fs::create_directories(temp.Path() / "Big");
  temp.Write("Big/Inbox.mbox", Mbox(40, 2000));
  Load(types::kStoreMBOXFiles, temp.Path() / "Big");
  Convert(temp.Path() / "Out", nullptr, types::FullDiskProvider<300 * 1024>);
  ShootReport("17-report-full-disk");

  // A size limit splits the export into two files (each message fills a file of its own).
  temp.Write("Two.mbox", Mbox(2, 100));
  Load(types::kStoreMBOXFiles, temp.Path() / "Two.mbox");
  Convert(temp.Path() / "Out", nullptr, {}, 1);
  ShootReport("18-report-two-files");

  // Escape on the progress sheet asks before the export stops.
  Convert(temp.Path() / "Out", [this] {
    ProgressSheet* sheet = nib.progressViewController().progressWindowDetailed();
    QTest::keyClick(sheet, Qt::Key_Escape);
    QMessageBox* question = nib.progressViewController().stopQuestion();
    ASSERT_NE(question, nullptr);
    Shoot("21-stop-question", std::vector<QWidget*>{sheet, question});
    question->reject();
  });
  nib.reportWindowController().clickOk();

  // What was not found, said as this system has it.
  nib.openDatabaseWindowController().clickLoadMailDatabase();
  Shoot("22-apple-mail-not-found", nib.openDatabaseWindowController().alert());
  CloseAndRejectChooser(nib.openDatabaseWindowController().alert());
  for (const auto& [name, format] :
       {std::pair<std::string, int32_t>{"23-thunderbird-not-found", OpenTBDatabaseWindowController::kThunderbird},
        {"24-postbox-not-found", OpenTBDatabaseWindowController::kPostbox}}) {
    nib.openTBDatabaseWindowController().setSelectedFormat(format);
    nib.openTBDatabaseWindowController().clickLoadMailDatabase();
    Shoot(name, nib.openTBDatabaseWindowController().alert());
    CloseAndRejectChooser(nib.openTBDatabaseWindowController().alert());
  }

  // A source that fails to load after another was shown: none is left, and Convert is not offered.
  StoreContentViewController& store = nib.storeContentViewController();
  Load(types::kStoreEMLFiles, temp.Path() / "Mail");
  Load(types::kStoreMBOXFiles, temp.Path() / "README");
  ASSERT_FALSE(nib.mainWindowController().convertButton()->isEnabled());
  Shoot("25-load-failure-after-a-source", store.alert());
  store.alert()->close();
  Shoot("26-no-source-after-a-failed-load");

  // A folder with nothing to convert, its sub-folder empty too: nothing is ticked, and Convert says
  // so again.
  fs::create_directories(temp.Path() / "NothingBelow" / "Sub");
  Load(types::kStoreEMLFiles, temp.Path() / "NothingBelow");
  Shoot("27-empty-source-with-sub-folder", store.alert());
  store.alert()->close();
  nib.mainWindowController().convertButton()->click();
  Shoot("28-convert-with-nothing-to-convert", nib.mainWindowController().alert());
  nib.mainWindowController().alert()->close();

  // A folder of .eml files chosen as Apple Mail data.
  Load(types::kStoreAppleMailSQLite, temp.Path() / "Mail");
  Shoot("29-not-an-apple-mail-folder", store.alert());
  store.alert()->close();
}

}  // namespace
