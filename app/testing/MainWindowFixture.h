// Test support: the main window with its controllers, on settings of its own, for walks through
// its workflow; panels answer from a queue (an empty queue cancels), and quitting is counted.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/MainNib.h"
#include "app/UserDefaults.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/pst/PSTExport.h"

namespace window_testing {

namespace types = ZentrelMIMEEngineCommon;
namespace fs = std::filesystem;

inline constexpr int kWait = 300000;

inline std::string Mailbox(int messages, size_t bodyBytes = 40) {
  std::string text;
  for (int i = 0; i < messages; ++i) {
    text +=
        "From someone@example.com Sat Jan  1 00:00:00 2000\nFrom: Someone <someone@example.com>\n"
        "To: you@example.com\nSubject: Message " +
        std::to_string(i) + "\nDate: Sat, 1 Jan 2000 00:00:00 +0000\n\n" + std::string(bodyBytes, 'b') + "\n\n";
  }
  return text;
}

class MainWindowFixture : public testing::Test {
 protected:
  // GMime as the application sets it up before anything is read.
  static void SetUpTestSuite() { InitializeGMime(); }

  MainWindowFixture() {
    nib.mainWindowController().setPathPanel([this](QWidget*, const MainWindowController::PanelRequest& request,
                                                   std::function<void(const QString&)> chosen) {
      panelMessages.push_back(request.message);
      panelRequests.push_back(request);
      if (answers.empty()) return;  // the user cancels
      const QString path = answers.front();
      answers.pop_front();
      chosen(path);
    });
    nib.mainWindowController().setQuitApplication([this] { ++quits; });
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
  // Chooses `path` in the mbox (or EML) panel and waits for the load.
  void LoadMBOX(const fs::path& path) {
    answers.push_back(Path(path));
    nib.mainWindowController().clickOpenMBOX();
    WaitForLoad();
  }
  void LoadEML(const fs::path& path) {
    answers.push_back(Path(path));
    nib.mainWindowController().clickOpenEML();
    WaitForLoad();
  }
  // The last alert of the store area: its text and informative text.
  QString LoadAlert() {
    auto* box = qobject_cast<QMessageBox*>(store().alert());
    return box ? box->text() + QLatin1Char('|') + box->informativeText() : QString();
  }
  QString Footer1() { return nib.reportWindowController().footer1(); }
  std::string LogOf(const fs::path& exportFolder) {
    return TempFolder::ReadFile((exportFolder / "Detailed Log Report.txt").string());
  }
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
  std::vector<MainWindowController::PanelRequest> panelRequests;
  int quits = 0;
};

// Permissions do not bind the superuser: the cases that need a file or folder it cannot read skip.
inline bool RunsAsSuperuser() { return geteuid() == 0; }

// Gives a file or folder back its permissions when the test ends, so that it can be removed.
class ScopedPermissions {
 public:
  ScopedPermissions(fs::path path, fs::perms perms) : path_(std::move(path)), old_(fs::status(path_).permissions()) {
    fs::permissions(path_, perms);
  }
  ~ScopedPermissions() { fs::permissions(path_, old_); }

 private:
  fs::path path_;
  fs::perms old_;
};

inline QAbstractButton* ButtonOf(QMessageBox* box, const QString& text) {
  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == text) return button;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return box->buttons().front();
}

inline QPushButton* ButtonNamed(QDialog* dialog, const QString& text) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return dialog->findChildren<QPushButton*>().front();
}

// The export of the test waits at its first item until it is cancelled.
inline ProgressViewController::ExportRunner WaitingRunner(std::atomic<bool>& started) {
  return [&started](const types::PSTExportRequest& request,
                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
    started = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cancelable->IsCancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return types::RunPSTExport(request, presenter, cancelable);
  };
}

}  // namespace window_testing
