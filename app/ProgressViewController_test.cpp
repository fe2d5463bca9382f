/*
 * Runs exports of two small mailboxes through the controller and checks what reaches the shared
 * state, the disk and the sheet. The fixture fills the state and installs a runner that records
 * each request, then either throws or calls the engine with a presenter wrapped around a hook.
 * Through the hook a test cancels, throws or waits at a chosen item, on the export thread. The
 * test's own thread runs the event loop meanwhile, because the results are delivered there. An
 * export that gets its own folder replaces kExportPath with it, so the chosen folder is set again
 * before the next such run.
 */
#include "app/ProgressViewController.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/AppStateData.h"
#include "app/FolderNodeData.h"
#include "app/FolderViewController.h"
#include "app/UserDefaults.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTAssetStore.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
namespace fs = std::filesystem;

// Each message starts with a "From " separator line and ends with a blank line, which is how an
// mbox reader tells one from the next. Mailbox(2) holds the subjects m0 and m1; Mailbox(0) is an
// empty string.
std::string Mailbox(int messages) {
  std::string text;
  for (int i = 0; i < messages; ++i) {
    text += "From someone@example.com Sat Jan  1 00:00:00 2000\nFrom: someone@example.com\nSubject: m" +
            std::to_string(i) + "\n\nbody\n\n";
  }
  return text;
}

// The export's presenter as the engine sees it, with a hook run before each item's advance.
class HookedPresenter : public ZentrelCommon::ICancelableProgressPresenter {
 public:
  HookedPresenter(boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter,
                  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, std::function<void(int)> hook)
      : presenter_(std::move(presenter)), cancelable_(std::move(cancelable)), hook_(std::move(hook)) {}

  void SetCurrentTotal(int64_t total) override { presenter_->SetCurrentTotal(total); }
  void SetOverallTotal(int64_t total) override { presenter_->SetOverallTotal(total); }
  void Advance(int64_t units) override {
    // The count rises before the hook runs, so the hook sees 1 for the first item. An item whose
    // hook throws is counted but never reaches the wrapped presenter.
    ++advances;
    if (hook_) hook_(advances);
    presenter_->Advance(units);
  }
  void SetCurrentName(const std::wstring& name) override { presenter_->SetCurrentName(name); }
  void SetOverallFoldersLabel(const std::wstring& label) override { presenter_->SetOverallFoldersLabel(label); }
  void PostMessage(const std::wstring& message) override { presenter_->PostMessage(message); }
  void PostFilePath(const std::wstring& path) override { presenter_->PostFilePath(path); }
  bool IsCancelled() override { return cancelable_->IsCancelled(); }
  void Cancel() override { cancelable_->Cancel(); }

  // Atomic because the export thread raises it while the test's thread may read it.
  std::atomic<int> advances{0};

 private:
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  std::function<void(int)> hook_;
};

class ExportTaskTest : public testing::Test {
 protected:
  // GMime must be initialized before its other functions are used; once for the suite is enough.
  static void SetUpTestSuite() { InitializeGMime(); }

  ExportTaskTest() {
    state.setMainWindow(&window);
    state.awakeFromNib();
    fs::create_directories(source.Path() / "Mail");
    // 3 messages here and 40 in the next file make the 43 items that the tests count on.
    source.Write("Mail/Inbox.mbox", Mailbox(3));
    source.Write("Mail/Sent.mbox", Mailbox(40));
    store = boost::make_shared<types::MBOXAssetStore>(source.File("Mail"), L"MBOX Files", "", types::kStoreMBOXFiles);
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);
    FolderViewController::RowList rows;
    for (const auto& folder : store->GetRootFolder()->GetSubFolders()) {
      rows.push_back(std::make_shared<FolderNodeData>(folder));
    }
    // Together with the two mailboxes this gives three rows, of which only two can be exported.
    rows.push_back(std::make_shared<FolderNodeData>(FolderNodeData::FolderPtr()));  // a row without a folder
    state._stateData()[kSelectedItems] = QVariant::fromValue(rows);
    state._stateData()[kSourceFormatKey] = static_cast<int>(types::kStoreMBOXFiles);
    ChooseOutput();
    progress.setExportRunner([this](const types::PSTExportRequest& request,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
      // Recorded before the throw below, so that a failed run's request can be examined too.
      requests.push_back(request);
      if (failRunner) throw std::runtime_error("no room");
      // Kept in the fixture so that the number of advances can still be read after the export has
      // ended.
      hooked = boost::make_shared<HookedPresenter>(presenter, cancelable, beforeAdvance);
      // One object serves as presenter and as cancelable. It forwards IsCancelled to the
      // controller's own cancelable, so a cancel made through the controller still reaches the
      // engine.
      return types::RunPSTExport(request, hooked, hooked);
    });
  }

  void ChooseOutput() { state._stateData()[kExportPath] = QString::fromStdString(output.Path().string()); }
  // Runs one export and waits for its end.
  void Export() {
    // The spy exists before the export starts, so the end signal cannot slip past it.
    QSignalSpy ended(&progress, &ProgressViewController::workflowStepCompleted);
    progress.doExport(&window);
    EXPECT_TRUE(progress.progressWindowDetailed()->isVisible());
    // The wait runs the event loop, which the export needs to hand over its results and close the
    // sheet. A timeout leaves only this helper, not the test that called it.
    ASSERT_TRUE(ended.wait(120000));
    EXPECT_EQ(ended.size(), 1);
    EXPECT_FALSE(progress.progressWindowDetailed()->isVisible());
  }
  // An absent key gives an invalid QVariant, which reads as 0 or as an empty string. Tests that
  // need a key to be gone therefore ask contains() instead.
  QVariant Value(const char* key) { return state._stateData().value(key); }
  // Whether the PST file opens again: it was closed whole.
  static bool Opens(const fs::path& path) {
    auto pst = boost::make_shared<types::PSTAssetStore>(path.string(), L"", nullptr, 0, "");
    const bool opened = pst->Open({}, {}, {}, {}, false, 0, {}, {}) == types::kOperationSucceeded;
    pst->Close({}, {});
    return opened;
  }

  TempFolder source;
  TempFolder output;
  // Declared before `defaults`, which keeps its file in this folder. The tests thus never touch
  // the user's own settings.
  TempFolder settingsFolder;
  UserDefaults defaults{
      std::make_unique<QSettings>(QString::fromStdString(settingsFolder.File("settings.ini")), QSettings::IniFormat)};
  AppStateData state;
  QMainWindow window;
  boost::shared_ptr<types::MBOXAssetStore> store;
  std::vector<types::PSTExportRequest> requests;
  bool failRunner = false;
  std::function<void(int)> beforeAdvance;
  boost::shared_ptr<HookedPresenter> hooked;
  // Declared last and so destroyed first: its destructor waits for the export thread, whose runner
  // uses the members above, and it holds a pointer to `defaults`.
  ProgressViewController progress{&defaults};
};

TEST_F(ExportTaskTest, ExportsIntoANewNumberedFolderWithItsLog) {
  Export();
  const fs::path first = output.Path() / "Exported PST Files";
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationSucceeded)
      << Value(kBriefReportPath).toString().toStdString();
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), first.string());
  EXPECT_EQ(Value(kLogReportPath).toString().toStdString(), (first / "Detailed Log Report.txt").string());
  EXPECT_TRUE(fs::is_regular_file(first / "Detailed Log Report.txt"));
  EXPECT_TRUE(Opens(first / "mbox Export.pst"));
  EXPECT_FALSE(Value(kBriefReportPath).toString().isEmpty());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].folders.size(), 3u) << "every row is handed on; the engine leaves out the one without a folder";
  // 3 + 40 messages: one advance for each item written.
  EXPECT_EQ(hooked->advances, 43);
  // mbox folders count bytes: the labels count the items written.
  EXPECT_EQ(progress.overallItemsLabel(), QStringLiteral("Overall: Items [ 43 ]"));
  // The row without a folder is not counted, hence 2 and not 3.
  EXPECT_EQ(progress.overallFoldersLabel(), QStringLiteral("Overall: Folders [ 2 / 2 ]"));
  // A complete export fills both bars: the items' units add up to their folders' unit counts.
  EXPECT_DOUBLE_EQ(progress.overallProgressValue(), 100.0);
  EXPECT_DOUBLE_EQ(progress.currentProgressValue(), 100.0);
  // The fields above hold what was set; this checks that the visible bars were brought to their
  // ends as well.
  for (const QProgressBar* bar : progress.progressWindowDetailed()->findChildren<QProgressBar*>()) {
    EXPECT_EQ(bar->value(), bar->maximum());
  }

  // ExportPath now names the first export's folder. Without this the second export would go inside
  // it and find no name to avoid.
  ChooseOutput();
  Export();
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), (output.Path() / "Exported PST Files (1)").string());
}

TEST_F(ExportTaskTest, MergeOptionsAndTheSizeLimitReachTheExport) {
  // The runner throws after recording the request, so the settings are checked without writing any
  // file, and ExportPath stays the chosen folder for the second run.
  failRunner = true;
  state._stateData()[kMergeContacts] = true;
  state._stateData()[kMergeCalendar] = true;
  defaults.setObjectForKey(2, QString::fromLatin1(kMaxPSTFileSizeKey));
  Export();
  // Only the contacts option is removed, so the second request must show false for it and still
  // true for the calendar.
  state._stateData().remove(kMergeContacts);
  defaults.setObjectForKey(-4, QString::fromLatin1(kMaxPSTFileSizeKey));
  Export();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].chosenFolder, output.Path().string());
  EXPECT_TRUE(requests[0].mergeContacts);
  EXPECT_TRUE(requests[0].mergeCalendar);
  // The default counts whole gibibytes: 2 * 1024 * 1024 * 1024 = 2147483648 bytes.
  EXPECT_EQ(requests[0].maxFileBytes, 2147483648u);
  EXPECT_FALSE(requests[1].mergeContacts);
  EXPECT_TRUE(requests[1].mergeCalendar);
  EXPECT_EQ(requests[1].maxFileBytes, 0u) << "a negative size is no limit";
}

TEST_F(ExportTaskTest, ACancelStopsBeforeTheNextItem) {
  beforeAdvance = [this](int item) {
    // This runs on the export thread. It may, because clickCancel only stores an atomic flag.
    if (item == 5) progress.clickCancel();
  };
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationAborted);
  // The cancel comes during the advance of item 5, which still completes; item 6 is never begun.
  EXPECT_EQ(hooked->advances, 5);
  EXPECT_TRUE(Opens(output.Path() / "Exported PST Files" / "mbox Export.pst"));
  // The next export starts with the flag down.
  beforeAdvance = nullptr;
  // The cancelled export also took a folder of its own and left it in ExportPath.
  ChooseOutput();
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationSucceeded);
}

// Failures of the task end in the report as a failed export; a failed export never names the
// log or report of the export before it.
TEST_F(ExportTaskTest, AnExceptionOfTheTaskEndsInAFailedReport) {
  // Leftovers of an earlier export. The start of an export clears both keys; this failure then
  // writes a new brief report but no log path.
  state._stateData()[kLogReportPath] = QStringLiteral("/old/log.txt");
  state._stateData()[kBriefReportPath] = QStringLiteral("old report");
  failRunner = true;
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
  EXPECT_EQ(Value(kBriefReportPath).toString(), QStringLiteral("Exception occurred during export - no room"));
  EXPECT_FALSE(state._stateData().contains(kLogReportPath));
  // The runner threw before any export folder was taken, so the path is still the one chosen.
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), output.Path().string());
}

TEST_F(ExportTaskTest, AFileChosenAsOutputFolderFails) {
  state._stateData()[kLogReportPath] = QStringLiteral("/old/log.txt");
  // No folder can be created below a plain file, so the real engine fails before it has a folder
  // or a log.
  const std::string file = output.Write("plain-file", "x");
  state._stateData()[kExportPath] = QString::fromStdString(file);
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
  // The middle of the message is the system's own text for the error, here "Not a directory".
  EXPECT_EQ(Value(kBriefReportPath).toString(), QStringLiteral("The export folder could not be created in ") +
                                                    QString::fromStdString(file) +
                                                    QStringLiteral(": Not a directory. Choose a folder where you may "
                                                                   "write."));
  EXPECT_FALSE(state._stateData().contains(kLogReportPath));
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), file);
}

TEST_F(ExportTaskTest, AnExceptionInTheEngineStillClosesTheOutput) {
  // One hook throws a std::exception and the other a plain int, which a handler for std::exception
  // alone would let through and so end the process.
  const std::function<void(int)> throwing[] = {
      [](int item) {
        if (item == 2) throw std::runtime_error("disk gone");
      },
      [](int item) {
        if (item == 2) throw 42;
      },
  };
  for (const auto& hook : throwing) {
    beforeAdvance = hook;
    // `requests` is empty only before the first pass, since the runner records each run. The first
    // pass thus expects the plain name and the second the one with (1).
    const fs::path folder = output.Path() / (requests.empty() ? "Exported PST Files" : "Exported PST Files (1)");
    Export();
    EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
    EXPECT_TRUE(Opens(folder / "mbox Export.pst")) << "the file written so far was closed whole";
    ChooseOutput();
  }
}

TEST_F(ExportTaskTest, ARunningExportStopsWhenItsControllerGoes) {
  // A controller of the test's own, because the fixture's cannot be destroyed in the middle of a
  // test.
  auto controller = std::make_unique<ProgressViewController>(&defaults);
  std::atomic<bool> started{false};
  boost::shared_ptr<HookedPresenter> running;
  controller->setExportRunner([&](const types::PSTExportRequest& request,
                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
    // The export waits at its first item until the controller's going cancels it, so that it
    // cannot run to its end first however fast it is.
    running = boost::make_shared<HookedPresenter>(presenter, cancelable, [&, cancelable](int) {
      started = true;
      // The limit bounds the wait at an item, so that a cancel that never comes does not block the
      // thread forever.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!cancelable->IsCancelled() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return types::RunPSTExport(request, running, running);
  });
  controller->doExport(&window);
  // The controller may go only once the export is inside its first item; otherwise the test could
  // cancel before there is any output to check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 120000));
  // The destructor sets the cancel flag and waits for the thread, so `running` can be read below
  // without a race.
  controller.reset();
  EXPECT_LT(running->advances, 43) << "the export stopped before its end";
  EXPECT_TRUE(Opens(output.Path() / "Exported PST Files" / "mbox Export.pst"));
}

}  // namespace
