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
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/MainNib.h"
#include "app/UserDefaults.h"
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

// A presenter that holds the export at its `holdAt`-th item until it is let go or cancelled, so
// that the progress sheet can be drawn with an export under way.
class HoldingPresenter : public ZentrelCommon::ICancelableProgressPresenter {
 public:
  HoldingPresenter(boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter,
                   boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, int holdAt, std::atomic<bool>& held,
                   std::atomic<bool>& letGo)
      : presenter_(std::move(presenter)),
        cancelable_(std::move(cancelable)),
        holdAt_(holdAt),
        held_(held),
        letGo_(letGo) {}

  void SetCurrentTotal(int64_t total) override { presenter_->SetCurrentTotal(total); }
  void SetOverallTotal(int64_t total) override { presenter_->SetOverallTotal(total); }
  void Advance(int64_t units) override {
    presenter_->Advance(units);
    if (++advances_ != holdAt_) return;
    held_ = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!letGo_ && !cancelable_->IsCancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void SetCurrentName(const std::wstring& name) override { presenter_->SetCurrentName(name); }
  void SetOverallFoldersLabel(const std::wstring& label) override { presenter_->SetOverallFoldersLabel(label); }
  void PostMessage(const std::wstring& message) override { presenter_->PostMessage(message); }
  void PostFilePath(const std::wstring& path) override { presenter_->PostFilePath(path); }
  bool IsCancelled() override { return cancelable_->IsCancelled(); }
  void Cancel() override { cancelable_->Cancel(); }

 private:
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  const int holdAt_;
  int advances_ = 0;
  std::atomic<bool>& held_;
  std::atomic<bool>& letGo_;
};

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
  void Shoot(const std::string& name, QWidget* over = nullptr) {
    Settle();
    const QImage window = nib.mainWindow().grab().toImage();
    QImage picture = window;
    if (over != nullptr && over->isVisible()) {
      if (over->layout()) over->layout()->activate();
      const QImage sheet = over->grab().toImage();
      const QSize size(std::max(window.width(), sheet.width() + 40), std::max(window.height(), sheet.height() + 60));
      picture = QImage(size, QImage::Format_ARGB32_Premultiplied);
      picture.fill(QColor(0x30, 0x30, 0x30));
      QPainter painter(&picture);
      painter.drawImage(0, 0, window);
      painter.fillRect(QRect(QPoint(0, 0), window.size()), QColor(0, 0, 0, 70));
      const QPoint at((size.width() - sheet.width()) / 2, 40);
      painter.fillRect(QRect(at + QPoint(3, 3), sheet.size()), QColor(0, 0, 0, 90));
      painter.drawImage(at, sheet);
    }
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
          auto holding = boost::make_shared<HoldingPresenter>(presenter, cancelable, 2, held, letGo);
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
  void ShootReport(const std::string& name) {
    Shoot(name, nib.reportWindowController().reportWindow());
    nib.reportWindowController().clickOk();
  }

  const std::string kFolder = MAILCONV_SCREENSHOT_FOLDER;
  TempFolder temp;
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

  fs::create_directories(temp.Path() / "Empty");
  temp.Write("Empty/Inbox.mbox", "");
  Load(types::kStoreMBOXFiles, temp.Path() / "Empty");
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
}

}  // namespace
