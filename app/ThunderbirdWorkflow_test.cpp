// A Thunderbird and a Postbox profile through the main window: the profile chosen from its
// "profiles.ini", loaded, every folder ticked, converted, and the PST file read back by the
// independent readers when they are installed.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/testing/MainWindowFixture.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;
namespace fs = std::filesystem;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;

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

class ThunderbirdWorkflowTest : public window_testing::MainWindowFixture, public testing::WithParamInterface<bool> {
 protected:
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

  // Chooses the profiles folder `root` in the chooser of the client under test and waits until it
  // is loaded.
  void LoadProfiles(const fs::path& root) {
    OpenTBDatabaseWindowController& chooser = nib.openTBDatabaseWindowController();
    chooser.setSelectedFormat(GetParam() ? OpenTBDatabaseWindowController::kPostbox
                                         : OpenTBDatabaseWindowController::kThunderbird);
    chooser.profileSelectionController().selectProfile(&nib.mainWindow(), Path(root), true);
    ASSERT_NO_FATAL_FAILURE(WaitForLoad());
    ASSERT_TRUE(store().sourceAssetStore());
  }
};

TEST_P(ThunderbirdWorkflowTest, AProfileExportsEndToEnd) {
  const bool postbox = GetParam();
  const fs::path root = WriteProfiles();
  ASSERT_NO_FATAL_FAILURE(LoadProfiles(root));
  QVariantMap& state = nib.appStateData()._stateData();
  EXPECT_EQ(state.value(kSourceFormatKey).toInt(), postbox ? types::kStorePostbox : types::kStoreThunderbird);
  // The store's row names the profile it shows.
  EXPECT_EQ(nib.folderViewController().model()->index(0, 0, {}).data().toString(),
            (postbox ? QStringLiteral("Postbox Database \u2013 ") : QStringLiteral("Thunderbird Database \u2013 ")) +
                QFileInfo(state.value(kMailFolderPath).toString()).fileName());

  const fs::path out = temp.Path() / "Out";
  fs::create_directories(out);
  ASSERT_NO_FATAL_FAILURE(Convert(out));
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

// The local inbox's mail file deleted between loading and Convert: the export names the file and
// the reason, leaves its messages out and ends with warnings; only the IMAP message the client
// never downloaded is called so.
TEST_P(ThunderbirdWorkflowTest, AMailFileGoneBeforeConvertIsNamedAndItsMessagesLeftOut) {
  const fs::path root = WriteProfiles();
  ASSERT_NO_FATAL_FAILURE(LoadProfiles(root));
  const fs::path inbox = root / "Profiles" / "abcd.default" / "Mail" / "Local Folders" / "Inbox";
  ASSERT_TRUE(fs::remove(inbox));

  const fs::path out = temp.Path() / "Out";
  fs::create_directories(out);
  ASSERT_NO_FATAL_FAILURE(Convert(out));
  const ReportWindowController& report = nib.reportWindowController();
  EXPECT_EQ(report.reportTitle(), QStringLiteral("Operation Completed with Warnings. Please see log for details."))
      << report.report().toStdString();
  const std::string text = report.report().toStdString();
  EXPECT_NE(text.find("Could not read the mail file " + inbox.string() + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("the 3 messages of its summary are left out."), std::string::npos) << text;
  const std::string log = TempFolder::ReadFile((out / "Exported PST Files" / "Detailed Log Report.txt").string());
  // Only the IMAP message the client never downloaded is called so.
  const size_t first = log.find("has not downloaded");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("has not downloaded", first + 1), std::string::npos) << log;
  nib.reportWindowController().clickOk();
}

// A local mail file gone or unreadable when the profile is loaded is named at once, with its
// reason, as the mbox and EML sources name a file they cannot read.
TEST_P(ThunderbirdWorkflowTest, AMailFileGoneOrUnreadableIsNamedAtLoad) {
  const fs::path root = WriteProfiles();
  const fs::path inbox = root / "Profiles" / "abcd.default" / "Mail" / "Local Folders" / "Inbox";
  {
    SCOPED_TRACE("gone");
    ASSERT_TRUE(fs::remove(inbox));
    ASSERT_NO_FATAL_FAILURE(LoadProfiles(root));
    EXPECT_TRUE(LoadAlert().contains(QString::fromLatin1(kLoadNotesMessage))) << LoadAlert().toStdString();
    EXPECT_TRUE(LoadAlert().contains(QStringLiteral("Could not read the mail file ") + Path(inbox) +
                                     QStringLiteral(": No such file or directory")))
        << LoadAlert().toStdString();
    EXPECT_FALSE(LoadAlert().contains(QStringLiteral("INBOX"))) << "the IMAP folder keeps no file of a message";
    if (store().alert()) store().alert()->close();
  }
  if (window_testing::RunsAsSuperuser()) return;
  SCOPED_TRACE("unreadable");
  std::vector<TestMessage> messages = {MakeMessage(1, "Inbox one")};
  tb_testing::WriteMboxFolder(inbox, messages);
  const window_testing::ScopedPermissions closed(inbox, fs::perms::none);
  ASSERT_NO_FATAL_FAILURE(LoadProfiles(root));
  EXPECT_TRUE(LoadAlert().contains(QStringLiteral("Could not read the mail file ") + Path(inbox) +
                                   QStringLiteral(": Permission denied")))
      << LoadAlert().toStdString();
  if (store().alert()) store().alert()->close();
}

INSTANTIATE_TEST_SUITE_P(Clients, ThunderbirdWorkflowTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Postbox" : "Thunderbird";
                         });

}  // namespace
