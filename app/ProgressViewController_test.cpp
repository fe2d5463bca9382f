#include "app/ProgressViewController.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/AppStateData.h"
#include "app/FolderNodeData.h"
#include "app/FolderViewController.h"
#include "app/UserDefaults.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/framework/testing/FakeOutputStore.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/pst/OutputStoreProvider.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
using FakeProvider = types::OutputStoreProviderTemplateFileDBBased<FakeOutputStore, FakeOutputFolder>;

// An output over fake files that runs a hook before each item's folder is handed out and counts
// how often its stores are closed.
class HookedProvider : public types::IOutputStoreProvider {
 public:
  explicit HookedProvider(const ProgressViewController::OutputSettings& settings)
      : inner_(settings.exportFolder, settings.mergeList, settings.maxFileBytes, L"Apple Mail Export", L"pst", false,
               false, {}, {}) {}

  types::OperationResultCode GetOutputFolder(const boost::shared_ptr<types::IAssetFolder>& sourceFolder,
                                             const boost::shared_ptr<types::IAsset>& asset, bool mergeAll,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                             boost::shared_ptr<types::IAssetFolderMutable>& outputFolder) override {
    ++items;
    if (beforeItem) beforeItem(items);
    return inner_.GetOutputFolder(sourceFolder, asset, mergeAll, cancelable, logger, outputFolder);
  }
  std::vector<boost::shared_ptr<types::IAssetStore>> GetOutputStores() override { return inner_.GetOutputStores(); }
  types::OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<void>& handle) override {
    ++closeCalls;
    return inner_.CloseOutputStores(presenter, handle);
  }

  std::function<void(int)> beforeItem;
  int items = 0;
  int closeCalls = 0;

 private:
  FakeProvider inner_;
};

class ExportTaskTest : public testing::Test {
 protected:
  ExportTaskTest() {
    state.setMainWindow(&window);
    state.awakeFromNib();
    source = boost::make_shared<FakeSourceStore>(
        std::vector<FakeFolderEntry>{{{L"Inbox"}, types::kFolderMail, {L"a", L"b", L"c"}},
                                     {{L"Sent"}, types::kFolderMail, std::vector<std::wstring>(20, L"s")}});
    EXPECT_EQ(source->Open({}, {}, {}, {}, false, 0, {}, {}), types::kOperationSucceeded);
    FolderViewController::RowList rows;
    for (const wchar_t* name : {L"Inbox", L"Sent"}) {
      rows.push_back(std::make_shared<FolderNodeData>(source->Folder({name})));
    }
    rows.push_back(std::make_shared<FolderNodeData>(FolderNodeData::FolderPtr()));  // a row without a folder
    state._stateData()[kSelectedItems] = QVariant::fromValue(rows);
    state._stateData()[kExportPath] = QString::fromStdString(output.Path().string());
    progress.setProviderFactory([this](const ProgressViewController::OutputSettings& settings) {
      settingsSeen.push_back(settings);
      if (failProvider) throw std::runtime_error("no room");
      provider = boost::make_shared<HookedProvider>(settings);
      provider->beforeItem = beforeItem;
      return provider;
    });
  }

  // Runs one export and waits for its end.
  void Export() {
    QSignalSpy ended(&progress, &ProgressViewController::workflowStepCompleted);
    progress.doExport(&window);
    EXPECT_TRUE(progress.progressWindowDetailed()->isVisible());
    ASSERT_TRUE(ended.wait(120000));
    EXPECT_EQ(ended.size(), 1);
    EXPECT_FALSE(progress.progressWindowDetailed()->isVisible());
  }
  QVariant Value(const char* key) { return state._stateData().value(key); }

  TempFolder output;
  TempFolder settingsFolder;
  UserDefaults defaults{
      std::make_unique<QSettings>(QString::fromStdString(settingsFolder.File("settings.ini")), QSettings::IniFormat)};
  AppStateData state;
  QMainWindow window;
  boost::shared_ptr<FakeSourceStore> source;
  std::vector<ProgressViewController::OutputSettings> settingsSeen;
  bool failProvider = false;
  std::function<void(int)> beforeItem;
  boost::shared_ptr<HookedProvider> provider;
  ProgressViewController progress{&defaults};
};

TEST_F(ExportTaskTest, ExportsIntoANewNumberedFolderWithItsLog) {
  Export();
  const std::filesystem::path first = output.Path() / "Exported PST Files";
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationSucceeded);
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), first.string());
  EXPECT_EQ(Value(kLogReportPath).toString().toStdString(), (first / "Detailed Log Report.txt").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(first / "Detailed Log Report.txt"));
  EXPECT_TRUE(std::filesystem::exists(first / "Apple Mail Export.pst"));
  EXPECT_FALSE(Value(kBriefReportPath).toString().isEmpty());
  EXPECT_EQ(provider->items, 23) << "the row without a folder is left out";
  EXPECT_GE(provider->closeCalls, 1);
  EXPECT_EQ(progress.overallItemsLabel(), QStringLiteral("Overall: Items [ 23 / 23 ]"));
  EXPECT_EQ(progress.overallFoldersLabel().left(17), QStringLiteral("Overall: Folders "));
  EXPECT_EQ(progress.currentProgressLabel(), QStringLiteral("Folder: Sent [ 20 / 20 ]"));
  EXPECT_DOUBLE_EQ(progress.overallProgressValue(), 100.0);

  state._stateData()[kExportPath] = QString::fromStdString(output.Path().string());
  Export();
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), (output.Path() / "Exported PST Files (1)").string());
}

TEST_F(ExportTaskTest, MergeOptionsAndTheSizeLimitReachTheOutput) {
  state._stateData()[kMergeContacts] = true;
  state._stateData()[kMergeCalendar] = true;
  defaults.setObjectForKey(2, QString::fromLatin1(kMaxPSTFileSizeKey));
  Export();
  state._stateData().remove(kMergeContacts);
  state._stateData()[kExportPath] = QString::fromStdString(output.Path().string());
  defaults.setObjectForKey(-4, QString::fromLatin1(kMaxPSTFileSizeKey));
  Export();
  ASSERT_EQ(settingsSeen.size(), 2u);
  EXPECT_EQ(settingsSeen[0].mergeList,
            (std::vector<types::AssetType>{types::kAssetContact, types::kAssetCalendarEvent}));
  EXPECT_EQ(settingsSeen[0].maxFileBytes, 2147483648u);
  EXPECT_EQ(settingsSeen[1].mergeList, std::vector<types::AssetType>{types::kAssetCalendarEvent});
  EXPECT_EQ(settingsSeen[1].maxFileBytes, 0u) << "a negative size is no limit";
}

TEST_F(ExportTaskTest, ACancelStopsBeforeTheNextItem) {
  beforeItem = [this](int item) {
    if (item == 5) progress.clickCancel();
  };
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationAborted);
  EXPECT_EQ(provider->items, 5);
  EXPECT_GE(provider->closeCalls, 1);
  // The next export starts with the flag down.
  beforeItem = nullptr;
  state._stateData()[kExportPath] = QString::fromStdString(output.Path().string());
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationSucceeded);
}

// Failures of the task end in the report as a failed export; a failed export never names the
// log or report of the export before it.
TEST_F(ExportTaskTest, AnOutputThatCannotBeMadeFails) {
  state._stateData()[kLogReportPath] = QStringLiteral("/old/log.txt");
  state._stateData()[kBriefReportPath] = QStringLiteral("old report");
  failProvider = true;
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
  EXPECT_EQ(Value(kBriefReportPath).toString(), QStringLiteral("Exception occurred during export - no room"));
  EXPECT_NE(Value(kLogReportPath).toString(), QStringLiteral("/old/log.txt"));
}

TEST_F(ExportTaskTest, AFileChosenAsOutputFolderFails) {
  state._stateData()[kLogReportPath] = QStringLiteral("/old/log.txt");
  const std::string file = output.Write("plain-file", "x");
  state._stateData()[kExportPath] = QString::fromStdString(file);
  Export();
  EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
  EXPECT_TRUE(Value(kBriefReportPath).toString().startsWith(QStringLiteral("Exception occurred during export - ")));
  EXPECT_FALSE(state._stateData().contains(kLogReportPath));
  EXPECT_EQ(Value(kExportPath).toString().toStdString(), file);
}

TEST_F(ExportTaskTest, AnExceptionEscapingTheEngineClosesTheOutput) {
  struct Failure {
    const char* name;
    std::function<void(int)> hook;
  } failures[] = {
      {"standard",
       [](int item) {
         if (item == 2) throw std::runtime_error("disk gone");
       }},
      {"other",
       [](int item) {
         if (item == 2) throw 42;
       }},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    beforeItem = failure.hook;
    state._stateData()[kExportPath] = QString::fromStdString(output.Path().string());
    Export();
    EXPECT_EQ(Value(kExportResult).toInt(), types::kOperationFailed);
    EXPECT_GE(provider->closeCalls, 1) << "the files written so far are closed";
    for (const auto& store : provider->GetOutputStores()) EXPECT_FALSE(store->IsOpen());
  }
}

TEST_F(ExportTaskTest, ARunningExportStopsWhenItsControllerGoes) {
  auto controller = std::make_unique<ProgressViewController>(&defaults);
  std::atomic<bool> started{false};
  controller->setProviderFactory([&](const ProgressViewController::OutputSettings& settings) {
    auto hooked = boost::make_shared<HookedProvider>(settings);
    hooked->beforeItem = [&](int) { started = true; };
    provider = hooked;
    return hooked;
  });
  controller->doExport(&window);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 120000));
  controller.reset();
  EXPECT_LT(provider->items, 23) << "the export stopped before its end";
  EXPECT_GE(provider->closeCalls, 1);
}

}  // namespace
