// A Thunderbird and a Postbox profile through the main window: the profile chosen from its
// "profiles.ini", loaded, every folder ticked, converted, and the PST file read back by the
// independent readers when they are installed.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/MainNib.h"
#include "app/UserDefaults.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
namespace fs = std::filesystem;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;

constexpr int kWait = 300000;

using external_tool::OnPath;

std::string ReadAll(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

class ThunderbirdWorkflowTest : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { InitializeGMime(); }

  ThunderbirdWorkflowTest() {
    nib.mainWindowController().setPathPanel(
        [this](QWidget*, const MainWindowController::PanelRequest&, std::function<void(const QString&)> chosen) {
          if (answers.empty()) return;
          const QString path = answers.front();
          answers.pop_front();
          chosen(path);
        });
    nib.mainWindow().show();
  }

  // A profiles folder with one profile recorded on a Mac and copied here: a local account with a
  // nested folder and an IMAP account with one message not stored offline.
  fs::path WriteProfiles() {
    const fs::path root = temp.Path() / "profiles";
    const fs::path profile = root / "Profiles" / "abcd.default";
    const std::string recorded = "/Users/old/Library/Thunderbird/Profiles/abcd.default";
    tb_testing::WriteFile(root / "profiles.ini",
                          "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                          "Path=Profiles/abcd.default\nDefault=1\n");
    tb_testing::WriteFile(profile / "prefs.js",
                          tb_testing::PrefsText(recorded, {{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                                           {"server2", "imap", "ImapMail/imap.example.com", "Work"}}));
    std::vector<TestMessage> inbox = {MakeMessage(1, "Inbox one"), MakeMessage(2, "Inbox two"),
                                      MakeMessage(3, "Inbox three", "From the body, unquoted.\n")};
    tb_testing::WriteMboxFolder(profile / "Mail/Local Folders/Inbox", inbox);
    std::vector<TestMessage> lists = {MakeMessage(1, "Deep message")};
    tb_testing::WriteMboxFolder(profile / "Mail/Local Folders/Inbox.sbd/Lists", lists);
    std::vector<TestMessage> imap = {MakeMessage(1, "Offline message"), MakeMessage(2, "Server only")};
    imap[0].flags = 0x81;
    tb_testing::WriteMboxFolder(profile / "ImapMail/imap.example.com/INBOX", imap);
    tb_testing::WriteFile(profile / "folderCache.json",
                          tb_testing::FolderCacheJson({
                              {recorded + "/Mail/Local Folders/Inbox.msf", "Inbox", "", 0, 0x1000},
                              {recorded + "/Mail/Local Folders/Inbox.sbd/Lists.msf", "Lists", "", 0, 0},
                              {recorded + "/ImapMail/imap.example.com/INBOX.msf", "Inbox", "INBOX", '/', 0x1000},
                          }));
    return root;
  }

  TempFolder temp;
  TempFolder settingsFolder;
  UserDefaults defaults{
      std::make_unique<QSettings>(QString::fromStdString(settingsFolder.File("settings.ini")), QSettings::IniFormat)};
  MainNib nib{&defaults};
  std::deque<QString> answers;
};

TEST_P(ThunderbirdWorkflowTest, AProfileExportsEndToEnd) {
  const bool postbox = GetParam();
  const fs::path root = WriteProfiles();
  OpenTBDatabaseWindowController& chooser = nib.openTBDatabaseWindowController();
  chooser.setSelectedFormat(postbox ? OpenTBDatabaseWindowController::kPostbox
                                    : OpenTBDatabaseWindowController::kThunderbird);
  chooser.profileSelectionController().selectProfile(&nib.mainWindow(), QString::fromStdString(root.string()), true);
  StoreContentViewController& store = nib.storeContentViewController();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !store.isLoading() && !store.folderLoading(); }, kWait));
  QCoreApplication::sendPostedEvents();
  QVariantMap& state = nib.appStateData()._stateData();
  EXPECT_EQ(state.value(kSourceFormatKey).toInt(), postbox ? types::kStorePostbox : types::kStoreThunderbird);
  ASSERT_TRUE(store.sourceAssetStore());
  // The store's row names the profile it shows.
  EXPECT_EQ(nib.folderViewController().model()->index(0, 0, {}).data().toString(),
            (postbox ? QStringLiteral("Postbox Database \u2013 ") : QStringLiteral("Thunderbird Database \u2013 ")) +
                QFileInfo(state.value(kMailFolderPath).toString()).fileName());

  const fs::path out = temp.Path() / "Out";
  fs::create_directories(out);
  answers.push_back(QString::fromStdString(out.string()));
  QSignalSpy ended(&nib.progressViewController(), &ProgressViewController::workflowStepCompleted);
  nib.mainWindowController().convertButton()->click();
  ASSERT_TRUE(ended.wait(kWait));
  ASSERT_TRUE(QTest::qWaitFor(
      [this] {
        return nib.reportWindowController().reportWindow() && nib.reportWindowController().reportWindow()->isVisible();
      },
      kWait));
  const ReportWindowController& report = nib.reportWindowController();
  // The profile holds a message its client never downloaded: it goes out as a placeholder, and the
  // export does not say that it converted everything.
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed with Warnings. Please see log for details."))
      << report.report().toStdString();
  const fs::path exported = out / "Exported PST Files";
  // Named after what it holds.
  const std::string pst = (exported / (postbox ? "Postbox Export.pst" : "Thunderbird Export.pst")).string();
  ASSERT_TRUE(fs::is_regular_file(pst));
  const std::string log = TempFolder::ReadFile((exported / "Detailed Log Report.txt").string());
  EXPECT_NE(log.find(postbox ? "Postbox has not downloaded following email from the server:"
                             : "Thunderbird has not downloaded following email from the server:"),
            std::string::npos);
  nib.reportWindowController().clickOk();

  const char* subjects[] = {"Inbox one", "Inbox two", "Inbox three", "Deep message", "Offline message", "Server only"};
  if (OnPath("readpst")) {
    const fs::path target = temp.Path() / "readpst";
    fs::create_directories(target);
    std::string output;
    ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", target.string(), pst}, output), 0)
        << output;
    const std::string all = ReadAll(target);
    for (const char* subject : subjects) EXPECT_NE(all.find(subject), std::string::npos) << subject;
    EXPECT_NE(all.find("From the body, unquoted."), std::string::npos);
  }
  if (OnPath("pffexport")) {
    const std::string target = (temp.Path() / "pff").string();
    std::string output;
    ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target, pst}, output), 0)
        << output;
    const std::string all = ReadAll(target + ".export");
    for (const char* subject : subjects) EXPECT_NE(all.find(subject), std::string::npos) << subject;
  }
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

INSTANTIATE_TEST_SUITE_P(Clients, ThunderbirdWorkflowTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Postbox" : "Thunderbird";
                         });

}  // namespace
