// Whole exports of Thunderbird profiles into PST files, as the application runs them: the profile
// chosen from its profiles.ini, the store opened, every folder exported. The profiles have the
// shapes current clients write (relative account folders only, a folder cache of another place,
// summaries that locate messages by their store token, a folder without summary) and the shapes of
// hostile or damaged ones. The output is read back by this project's reader and, when they are
// installed, by readpst and pffexport run as black boxes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/SpecialFiles.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/OutputMessages.h"
#include "engine/pst/testing/SourceExport.h"
#include "engine/pst/testing/StoredStates.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBProfiles.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"
#include "engine/thunderbird/thunderbird_format.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/message.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using tb_testing::MakeMessage;
using tb_testing::TestMessage;
using ZentrelStringUtilities::WStringToUTF8;

// What a message must hold in the output: its sender's address, a text of its body and its
// attachment (name and bytes), or that it is a placeholder of a message never downloaded.
struct Expected {
  std::string sender;
  std::string body;
  std::string attachmentName;
  std::string attachmentBytes;
  bool placeholder = false;
};
// Output folder name -> subject -> message.
using ExpectedTree = std::map<std::string, std::map<std::string, Expected>>;

struct Stored {
  std::string sender;
  std::string body;
  std::map<std::string, std::string> attachments;
};

std::string Text(pstcore::property_bag& bag, uint32_t tag) {
  return bag.prop_exists(tag) ? WStringToUTF8(pstcore::const_property_object::read_prop_wstring(bag, tag)) : "";
}

// Every message of the file by its folder's name and its subject; a subject met twice in one
// folder is counted in `twice`.
void ReadTree(const boost::shared_ptr<IAssetFolder>& root, std::map<std::string, std::map<std::string, Stored>>& out,
              int& twice) {
  output_messages::VisitMessages(
      root, [&](const boost::shared_ptr<IAssetFolder>& folder, const std::wstring&, pstcore::message& m) {
        auto& bag = m.get_property_bag();
        Stored stored{Text(bag, kTagSentRepresentingEmailAddress), Text(bag, kTagBody), {}};
        if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
          for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
            pstcore::attachment attached = *it;
            auto& attachedBag = attached.get_property_bag();
            const auto data = attachedBag.get_value_variable(pstcore::tag_attach_data_binary);
            stored.attachments[Text(attachedBag, pstcore::tag_attach_long_filename)] =
                std::string(data.begin(), data.end());
          }
        }
        if (!out[WStringToUTF8(folder->GetName())].emplace(Text(bag, kTagSubject), stored).second) ++twice;
      });
}

std::string HeaderValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + name.size();
  std::string value = text.substr(from, text.find('\n', from) - from);
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  return value;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

void Collect(const boost::shared_ptr<IAssetFolder>& folder, std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

class TBExportTest : public ::testing::Test {
 protected:
  // Writes the prefs.js of a profile at `profile` whose one account is "Local Folders"; answers
  // that account's folder.
  static fs::path LocalFoldersProfile(const fs::path& profile) {
    tb_testing::WriteFile(profile / "prefs.js",
                          tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
    return profile / "Mail" / "Local Folders";
  }
  // The profile that profiles.ini in `root` names as its default.
  static fs::path DefaultProfile(const fs::path& root) {
    std::ifstream ini(root / "profiles.ini", std::ios::binary);
    std::list<TBProfileInfo> profiles;
    ReadProfilesIni(ini, profiles, root.string());
    EXPECT_FALSE(profiles.empty());
    const TBProfileInfo* chosen = profiles.empty() ? nullptr : &profiles.front();
    for (const TBProfileInfo& profile : profiles) chosen = profile.isDefault ? &profile : chosen;
    return chosen ? fs::path(ProfileFolderOf(*chosen, root.string())) : root;
  }

  // Opens the profile as the window does, exports every folder and checks the output with every
  // reader against `expected`. Returns the export's result.
  PSTExportResult ExportAndCheck(const fs::path& profile, const ExpectedTree& expected) {
    const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
    const auto loadLog = boost::make_shared<RecordingLogger>();
    EXPECT_EQ(store->Open({}, nullptr, nullptr, loadLog, false, 0, nullptr, nullptr), kOperationSucceeded);
    PSTExportRequest request;
    request.chosenFolder = out_.Path().string();
    if (store->GetRootFolder()) Collect(store->GetRootFolder(), request.folders);
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    store->Close(nullptr, nullptr);
    EXPECT_EQ(result.pstFiles.size(), 1u);
    if (!result.pstFiles.empty()) CheckOutput(result.pstFiles.front().path, expected);
    return result;
  }

  // Our reader finds every expected message whole in its folder, and no other.
  void CheckOutput(const std::string& file, const ExpectedTree& expected) {
    std::map<std::string, std::map<std::string, Stored>> stored;
    int twice = 0;
    {
      const auto output = boost::make_shared<PSTAssetStore>(file, L"", nullptr, 0, kInMemoryStateDatabase);
      EXPECT_EQ(output->Open({}, {}, {}, {}, false, 0, {}, {}), kOperationSucceeded);
      if (output->GetRootFolder()) ReadTree(output->GetRootFolder(), stored, twice);
      output->Close({}, {});
    }
    EXPECT_EQ(twice, 0) << "a message was written twice into one folder";
    std::map<std::string, std::set<std::string>> subjects;
    for (const auto& [folder, messages] : expected) {
      for (const auto& [subject, message] : messages) {
        subjects[folder].insert(subject);
        SCOPED_TRACE(folder + ": " + subject);
        ASSERT_EQ(stored[folder].count(subject), 1u);
        const Stored& found = stored[folder].at(subject);
        EXPECT_EQ(found.sender, message.sender);
        if (message.placeholder) {
          EXPECT_EQ(found.body.find(message.body), std::string::npos);
        } else {
          EXPECT_NE(found.body.find(message.body), std::string::npos) << found.body;
        }
        if (!message.attachmentName.empty()) {
          ASSERT_EQ(found.attachments.count(message.attachmentName), 1u);
          EXPECT_EQ(found.attachments.at(message.attachmentName), message.attachmentBytes);
        }
      }
    }
    std::map<std::string, std::set<std::string>> storedSubjects;
    for (const auto& [folder, messages] : stored) {
      for (const auto& [subject, message] : messages) storedSubjects[folder].insert(subject);
    }
    EXPECT_EQ(storedSubjects, subjects);
    CheckWithOtherReaders(file, expected);
  }

  // readpst and pffexport find the same messages in the same folders, each with its body.
  void CheckWithOtherReaders(const std::string& file, const ExpectedTree& expected) {
    EXPECT_TRUE(pst_testing::FollowsPstFormat(file));
    std::map<std::string, std::set<std::string>> subjects;
    for (const auto& [folder, messages] : expected) {
      for (const auto& [subject, message] : messages) subjects[folder].insert(subject);
    }
    std::string log;
    if (external_tool::OnPath("readpst")) {
      const fs::path target = out_.Path() / "readpst";
      fs::remove_all(target);
      fs::create_directories(target);
      ASSERT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-e", "-o", target.string(), file}, log)) << log;
      std::map<std::string, std::set<std::string>> found;
      for (const auto& entry : fs::recursive_directory_iterator(target)) {
        if (entry.path().extension() != ".eml") continue;
        const std::string text = TempFolder::ReadFile(entry.path().string());
        const std::string folder = entry.path().parent_path().filename().string();
        const std::string subject = HeaderValue(text, "Subject:");
        found[folder].insert(subject);
        const auto inFolder = expected.find(folder);
        if (inFolder == expected.end() || inFolder->second.count(subject) == 0) continue;
        const Expected& message = inFolder->second.at(subject);
        if (!message.placeholder) {
          EXPECT_NE(text.find(message.body), std::string::npos) << folder << ": " << subject;
        }
        if (!message.attachmentName.empty()) {
          EXPECT_NE(text.find(message.attachmentName), std::string::npos) << folder << ": " << subject;
        }
      }
      EXPECT_EQ(found, subjects);
    }
    if (external_tool::OnPath("pffexport")) {
      const fs::path target = out_.Path() / "pff";
      fs::remove_all(target.string() + ".export");
      fs::remove_all(target.string() + ".recovered");
      ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target.string(), file}, log))
          << log;
      std::map<std::string, std::set<std::string>> found;
      for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
        if (entry.path().filename() != "OutlookHeaders.txt") continue;
        const fs::path message = entry.path().parent_path();
        const std::string folder = message.parent_path().filename().string();
        const std::string subject = HeaderValue(TempFolder::ReadFile(entry.path().string()), "Subject:");
        found[folder].insert(subject);
        const auto inFolder = expected.find(folder);
        if (inFolder == expected.end() || inFolder->second.count(subject) == 0) continue;
        const Expected& expectedMessage = inFolder->second.at(subject);
        if (!expectedMessage.placeholder && fs::exists(message / "Message.txt")) {
          EXPECT_NE(TempFolder::ReadFile((message / "Message.txt").string()).find(expectedMessage.body),
                    std::string::npos)
              << folder << ": " << subject;
        }
      }
      EXPECT_EQ(found, subjects);
    }
    if (!external_tool::OnPath("readpst") || !external_tool::OnPath("pffexport")) {
      GTEST_SKIP() << "readpst or pffexport is not installed";
    }
  }

  // Messages of one folder: plain ones, and every `withAttachment`-th one with an attachment.
  static std::vector<TestMessage> Messages(const std::string& folder, uint32_t count, ExpectedTree& expected,
                                           uint32_t firstKey = 1) {
    std::vector<TestMessage> messages;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string subject = folder + " message " + std::to_string(i + 1);
      const std::string body = "The body of " + subject + ".";
      TestMessage m = MakeMessage(firstKey + i, subject, body + "\n");
      m.sender = "Ann <ann" + std::to_string(i) + "@example.org>";
      Expected e{"ann" + std::to_string(i) + "@example.org", body, "", "", false};
      if (i % 2 == 1) {
        e.attachmentName = "file" + std::to_string(i) + ".bin";
        e.attachmentBytes = std::string("\x00\x01\xFF", 3) + subject;
        m.text = tb_testing::MessageWithAttachment(m.sender, subject, m.messageId, body, e.attachmentName,
                                                   e.attachmentBytes);
      } else {
        m.text = tb_testing::MessageText(m.sender, subject, m.messageId, body + "\n");
      }
      m.text = tb_testing::WithMozillaStatus(m.text, 0x0001);
      expected[folder][subject] = e;
      messages.push_back(m);
    }
    return messages;
  }

  TempFolder source_;
  TempFolder out_;
  DiagnosticCapture quiet_;
};

TEST_F(TBExportTest, AProfileAsCurrentClientsWriteIt) {
  const fs::path root = source_.Path() / ".thunderbird";
  const fs::path profile = root / "abcd.default-release";
  const std::string recorded = "/home/olduser/.thunderbird/abcd.default-release";
  tb_testing::WriteFile(root / "profiles.ini",
                        "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\nLocked=1\n\n[Profile0]\n"
                        "Name=default-release\nIsRelative=1\nPath=abcd.default-release\n\n[General]\n"
                        "StartWithLastProfile=1\nVersion=2\n");
  tb_testing::WriteFile(
      profile / "prefs.js",
      tb_testing::Pref("extensions.webextensions.uuids", tb_testing::Quoted(std::string(30000, 'u'))) +
          tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                        {"server2", "imap", "ImapMail/imap.example.com", "ann@example.com"}}));
  ExpectedTree expected;
  const fs::path local = profile / "Mail" / "Local Folders";
  const fs::path imap = profile / "ImapMail" / "imap.example.com";
  auto writeCurrent = [](const fs::path& mailPath, std::vector<TestMessage> messages) {
    tb_testing::WriteMbox(mailPath, messages);
    tb_testing::UseStoreTokens(messages, 1);
    tb_testing::WriteFile(mailPath.string() + ".msf", tb_testing::SummaryText(messages, true));
  };
  writeCurrent(local / "Inbox", Messages("Inbox", 6, expected));
  writeCurrent(local / "Inbox.sbd" / "Work", Messages("Work", 4, expected));
  // A stale summary: each size runs to the end of the file.
  {
    std::vector<TestMessage> archive = Messages("Archive", 4, expected);
    tb_testing::WriteMbox(local / "Archive", archive);
    tb_testing::UseStoreTokens(archive, 1);
    for (TestMessage& m : archive) m.size = static_cast<uint32_t>(fs::file_size(local / "Archive"));
    tb_testing::WriteFile((local / "Archive").string() + ".msf", tb_testing::SummaryText(archive, true));
  }
  // No summary: one of its messages is marked expunged in the file.
  {
    std::vector<TestMessage> drafts = Messages("Drafts", 4, expected);
    drafts[2].text = tb_testing::WithMozillaStatus(
        tb_testing::MessageText(drafts[2].sender, "Drafts expunged", drafts[2].messageId, "Gone.\n"), 0x0009);
    expected["Drafts"].erase("Drafts message 3");
    tb_testing::WriteMbox(local / "Drafts", drafts);
  }
  // An IMAP folder: its offline copies, and one message the client never downloaded.
  {
    std::vector<TestMessage> inbox = Messages("INBOX", 5, expected);
    for (TestMessage& m : inbox) m.flags = 0x81;
    tb_testing::WriteMbox(imap / "INBOX", inbox);
    tb_testing::UseStoreTokens(inbox, 1);
    TestMessage online = MakeMessage(100, "Never downloaded");
    online.sender = "Bob <bob@example.org>";
    online.flags = 0x01;
    online.writeOffset = false;
    inbox.push_back(online);
    expected["INBOX"]["Never downloaded"] = {"bob@example.org", "The body", "", "", true};
    tb_testing::WriteFile((imap / "INBOX").string() + ".msf", tb_testing::SummaryText(inbox, true));
  }
  {
    std::vector<TestMessage> sent = Messages("Sent", 3, expected);
    for (TestMessage& m : sent) m.flags = 0x81;
    writeCurrent(imap / "INBOX.sbd" / "Sent", sent);
  }
  tb_testing::WriteFile(
      profile / "folderCache.json",
      tb_testing::FolderCacheJson({
          {recorded + "/Mail/Local Folders/Inbox.msf", "Inbox", "", 0, 0x1004},
          {recorded + "/Mail/Local Folders/Inbox.sbd/Work.msf", "Work", "", 0, 0x4},
          {recorded + "/Mail/Local Folders/Archive.msf", "Archive", "", 0, 0x4004},
          {recorded + "/Mail/Local Folders/Drafts.msf", "Drafts", "", 0, 0x404},
          {recorded + "/Mail/Local Folders/Trash.msf", "Trash", "", 0, 0x104},
          {recorded + "/ImapMail/imap.example.com/INBOX.msf", "Inbox", "INBOX", '/', 0x1004},
          {recorded + "/ImapMail/imap.example.com/INBOX.sbd/Sent.msf", "Sent", "INBOX/Sent", '/', 0x204},
      }));

  const PSTExportResult result = ExportAndCheck(DefaultProfile(root), expected);
  EXPECT_EQ(result.outcome.processedCount, 26);
  EXPECT_EQ(result.outcome.failedCount, 0);
  EXPECT_EQ(result.outcome.skippedCount, 0);
  // One message of the IMAP inbox was never downloaded: a placeholder, written incomplete.
  EXPECT_EQ(result.outcome.incompleteCount, 1);
  EXPECT_EQ(result.outcome.code, kOperationWarnings) << WStringToUTF8(result.briefReport);
  EXPECT_NE(result.briefReport.find(L"Drafts has no summary (.msf)"), std::wstring::npos);
  const std::string log = TempFolder::ReadFile(result.logPath);
  EXPECT_NE(log.find("Deleted message left out: "), std::string::npos);
  EXPECT_EQ(log.find("Drafts expunged"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "has not downloaded"), 1u);
}

// A profile as a real client leaves it: the states of the messages only in the summary (the mail
// file carries no status headers, or ones that lag behind), the tags in prefs.js.
TEST_F(TBExportTest, MessageStatesComeFromTheSummaryAndTagsFromThePreferences) {
  using stored_states::Read;
  const fs::path profile = source_.Path() / "profile";
  tb_testing::WriteFile(profile / "prefs.js",
                        tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}}) +
                            tb_testing::Pref("mailnews.tags.$label1.tag", tb_testing::Quoted("Urgent")) +
                            tb_testing::Pref("mailnews.tags.project_x.tag", tb_testing::Quoted("Project X")) +
                            tb_testing::Pref("mailnews.tags.project_x.color", tb_testing::Quoted("#3366FF")));
  const fs::path inbox = profile / "Mail" / "Local Folders" / "Inbox";
  std::vector<TestMessage> messages = {MakeMessage(1, "read"),          MakeMessage(2, "read starred"),
                                       MakeMessage(3, "replied"),       MakeMessage(4, "forwarded"),
                                       MakeMessage(5, "unread tagged"), MakeMessage(6, "header lags behind"),
                                       MakeMessage(7, "unread")};
  const uint32_t flags[] = {0x1, 0x5, 0x3, 0x1001, 0x0, 0x0, 0x0};
  for (size_t i = 0; i < messages.size(); ++i) messages[i].flags = flags[i];
  messages[4].keywords = "$label1 project_x deleted_tag $label4";
  // The row says unread and has no keywords: the header's flags lag behind, its keywords count.
  messages[5].text = tb_testing::WithMozillaStatus(messages[5].text, 0x0005);
  messages[5].text.replace(messages[5].text.find("X-Mozilla-Keys: "), 23, "X-Mozilla-Keys: $label2");
  tb_testing::WriteMbox(inbox, messages);
  tb_testing::UseStoreTokens(messages, 1);
  tb_testing::WriteFile(inbox.string() + ".msf", tb_testing::SummaryText(messages, true));
  tb_testing::WriteFile(
      profile / "folderCache.json",
      tb_testing::FolderCacheJson({{(profile / "Mail/Local Folders/Inbox.msf").string(), "Inbox", "", 0, 0x1004}}));

  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  const PSTExportResult result = stored_states::ExportStore(store, out_.Path());
  ASSERT_EQ(result.outcome.code, kOperationSucceeded) << WStringToUTF8(result.briefReport);
  ASSERT_EQ(result.pstFiles.size(), 1u);
  const std::map<std::wstring, stored_states::States> expected = {
      {L"read", Read(true)},
      {L"read starred", Read(true, true)},
      {L"replied", Read(true, false, kVerbReplyToSender)},
      {L"forwarded", Read(true, false, kVerbForward)},
      {L"unread tagged", Read(false, false, std::nullopt, {L"Urgent", L"Project X", L"To Do"})},
      {L"header lags behind", Read(false, false, std::nullopt, {L"Work"})},
      {L"unread", Read(false)},
  };
  EXPECT_EQ(stored_states::ReadStates(result.pstFiles[0].path), expected);
  stored_states::ExpectIndependentReaders(result.pstFiles[0].path, expected, out_.Path() / "readers");
}

// A local mail file deleted after the profile was loaded: its folder cannot be read, and its
// messages are left out by name of the file and reason, not written as placeholders of messages
// the client never downloaded; a folder of one message as well as one of several. An IMAP folder
// without mail file still gives placeholders of the messages not stored offline.
TEST_F(TBExportTest, AMailFileGoneAfterLoadingIsAFolderThatCannotBeRead) {
  const struct {
    int messages;
    const char* leftOut;
  } cases[] = {{1, "the 1 message of its summary is left out."}, {9, "the 9 messages of its summary are left out."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    const fs::path profile = source_.Path() / ("profile" + std::to_string(c.messages));
    tb_testing::WriteFile(profile / "prefs.js",
                          tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"},
                                                        {"server2", "imap", "ImapMail/imap.example.com", "Work"}}));
    const fs::path local = profile / "Mail" / "Local Folders";
    const fs::path imap = profile / "ImapMail" / "imap.example.com";
    ExpectedTree expected;
    std::vector<TestMessage> inbox = Messages("Inbox", c.messages, expected);
    expected.erase("Inbox");
    tb_testing::WriteMboxFolder(local / "Inbox", inbox);
    std::vector<TestMessage> work = Messages("Work", 2, expected);
    tb_testing::WriteMboxFolder(local / "Work", work);
    TestMessage online = MakeMessage(1, "Never downloaded");
    online.flags = 0x01;
    online.writeOffset = false;
    tb_testing::WriteFile((imap / "INBOX").string() + ".msf", tb_testing::SummaryText({online}));
    expected["INBOX"]["Never downloaded"] = {"ann@example.org", "Hello.", "", "", true};
    tb_testing::WriteFile(profile / "folderCache.json",
                          tb_testing::FolderCacheJson({
                              {(local / "Inbox.msf").string(), "Inbox", "", 0, 0x1004},
                              {(local / "Work.msf").string(), "Work", "", 0, 0x4},
                              {(imap / "INBOX.msf").string(), "Inbox", "INBOX", '/', 0x1004},
                          }));

    const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
    ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
    // Gone between loading and converting.
    ASSERT_TRUE(fs::remove(local / "Inbox"));
    PSTExportRequest request;
    request.chosenFolder = (out_.Path() / std::to_string(c.messages)).string();
    fs::create_directories(request.chosenFolder);
    Collect(store->GetRootFolder(), request.folders);
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    store->Close(nullptr, nullptr);
    ASSERT_EQ(result.pstFiles.size(), 1u);
    CheckOutput(result.pstFiles.front().path, expected);
    EXPECT_EQ(result.outcome.processedCount, 3);
    EXPECT_EQ(result.outcome.failedFolderCount, 1);
    EXPECT_EQ(result.outcome.incompleteCount, 1) << "the IMAP placeholder alone";
    EXPECT_EQ(result.outcome.code, kOperationWarnings);
    const std::string report = WStringToUTF8(result.briefReport);
    EXPECT_NE(report.find("[Error] Could not read the mail file " + (local / "Inbox").string() + ": "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(c.leftOut), std::string::npos) << report;
    const std::string log = TempFolder::ReadFile(result.logPath);
    EXPECT_EQ(Occurrences(log, "has not downloaded"), 1u) << "the IMAP message alone";
  }
}

// Summary rows as a damaged or hostile summary may hold them: every tag of a row is kept, a flags
// cell wider than 32 bits is unknown (its message kept), and every message left out for its
// expunged flag, or whose tags are cut, is named in the log.
TEST_F(TBExportTest, SummaryRowsKeepTheirTagsAndNameWhatTheyLeaveOut) {
  using stored_states::Read;
  const fs::path profile = source_.Path() / "profile";
  std::string prefs = tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}});
  std::string allTags;
  std::vector<std::wstring> tagNames;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "tag_" + std::to_string(1000 + i);
    prefs += tb_testing::Pref("mailnews.tags." + key + ".tag", tb_testing::Quoted("Tag " + std::to_string(i)));
    allTags += (i == 0 ? "" : " ") + key;
    tagNames.push_back(L"Tag " + std::to_wstring(i));
  }
  tb_testing::WriteFile(profile / "prefs.js", prefs);
  const fs::path inbox = profile / "Mail" / "Local Folders" / "Inbox";
  std::vector<TestMessage> messages = {MakeMessage(1, "two hundred tags"), MakeMessage(2, "wide flags"),
                                       MakeMessage(3, "deleted"), MakeMessage(4, "too many tags")};
  messages[0].keywords = allTags;
  messages[1].flags = 0x1235;  // written wider below
  messages[2].flags = thunderbird_format::kMessageFlagExpunged | 0x1;
  std::string tooMany;
  for (int i = 0; i < 600; ++i) tooMany += "$label1 ";
  messages[3].keywords = tooMany;
  tb_testing::WriteMbox(inbox, messages);
  tb_testing::UseStoreTokens(messages, 1);
  std::string summary = tb_testing::SummaryText(messages, true);
  // Its first eight digits would mark it expunged.
  summary.replace(summary.find("(^85=1235)"), 10, "(^85=123456789)");
  tb_testing::WriteFile(inbox.string() + ".msf", summary);
  tb_testing::WriteFile(
      profile / "folderCache.json",
      tb_testing::FolderCacheJson({{(profile / "Mail/Local Folders/Inbox.msf").string(), "Inbox", "", 0, 0x1004}}));

  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  ASSERT_EQ(store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  const PSTExportResult result = stored_states::ExportStore(store, out_.Path());
  ASSERT_EQ(result.pstFiles.size(), 1u);
  const std::map<std::wstring, stored_states::States> expected = {
      {L"two hundred tags", Read(false, false, std::nullopt, tagNames)},
      {L"wide flags", Read(false)},
      {L"too many tags", Read(false, false, std::nullopt, {L"Important"})},
  };
  EXPECT_EQ(stored_states::ReadStates(result.pstFiles[0].path), expected);
  const std::string log = TempFolder::ReadFile(result.logPath);
  const std::string mail = inbox.string();
  EXPECT_NE(log.find("Deleted message left out: " + mail + ", message 3 at byte "), std::string::npos) << log;
  EXPECT_NE(log.find("(its summary row marks it expunged)"), std::string::npos);
  EXPECT_NE(log.find("[Warning] " + mail + ", message 2 at byte "), std::string::npos);
  EXPECT_NE(log.find("holds a number wider than its cell"), std::string::npos);
  EXPECT_NE(log.find("[Warning] " + mail + ", message 4 at byte "), std::string::npos);
  EXPECT_NE(log.find("those past it are left out"), std::string::npos);
}

TEST_F(TBExportTest, HostileProfilesEndInBoundedTimeAndReadOnlyTheProfile) {
  const fs::path root = source_.Path() / "profiles";
  const fs::path profile = root / "Profiles" / "good.default";
  // A profile path element longer than a file name may be hides no other profile.
  tb_testing::WriteFile(root / "profiles.ini", "[Profile0]\nName=long\nIsRelative=1\nPath=" + std::string(300, 'p') +
                                                   "\n\n[Profile1]\nName=good\nIsRelative=1\nPath=Profiles/good.default"
                                                   "\nDefault=1\n");
  tb_testing::WriteFile(profile / "prefs.js",
                        tb_testing::Pref("extensions.settings", tb_testing::Quoted(std::string(30000, 'x'))) +
                            tb_testing::CurrentPrefsText({{"server1", "none", "Mail/Local Folders", "Local Folders"}}));
  // A folder cache of 44,000 nested brackets: refused, the profile is scanned.
  tb_testing::WriteFile(profile / "folderCache.json", std::string(44000, '[') + std::string(44000, ']'));
  // A link in Mail to the root of the disk.
  fs::create_directories(profile / "Mail" / "Local Folders");
  fs::create_directory_symlink("/", profile / "Mail" / "root");
  ExpectedTree expected;
  const fs::path local = profile / "Mail" / "Local Folders";
  // 200 rows at offset 0 of a 1 MB message.
  {
    std::vector<TestMessage> big = {MakeMessage(1, "One megabyte", std::string(1 << 20, 'm') + "\n")};
    expected["Big"]["One megabyte"] = {"ann@example.org", std::string(100, 'm'), "", "", false};
    tb_testing::WriteMbox(local / "Big", big);
    tb_testing::WriteFile((local / "Big").string() + ".msf",
                          tb_testing::SummaryText(tb_testing::RowsNamingOneMessage(big[0], 200), true));
  }
  // 2,000 rows whose subject and sender are one value of 1 MB.
  {
    std::vector<TestMessage> shared;
    for (uint32_t key = 1; key <= 2000; ++key) {
      TestMessage m = MakeMessage(key, "Shared " + std::to_string(key), "Shared body " + std::to_string(key) + ".\n");
      expected["Shared"][m.subject] = {"ann@example.org", "Shared body " + std::to_string(key) + ".", "", "", false};
      shared.push_back(m);
    }
    tb_testing::WriteMbox(local / "Shared", shared);
    tb_testing::UseStoreTokens(shared);
    const std::string huge(1 << 20, 'h');
    for (TestMessage& m : shared) m.subject = m.sender = huge;
    tb_testing::WriteFile((local / "Shared").string() + ".msf", tb_testing::SummaryText(shared, true));
  }

  const auto started = std::chrono::steady_clock::now();
  const PSTExportResult result = ExportAndCheck(DefaultProfile(root), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  EXPECT_EQ(result.outcome.processedCount, 2001);
  // The 199 rows that repeat the large message, named once.
  EXPECT_EQ(result.outcome.skippedCount, 1);
  EXPECT_EQ(result.outcome.code, kOperationWarnings);
  ASSERT_FALSE(result.pstFiles.empty());
  EXPECT_LT(fs::file_size(result.pstFiles.front().path), 64u << 20);
  const std::string log = TempFolder::ReadFile(result.logPath);
  EXPECT_NE(log.find("each is cut to that length"), std::string::npos);
}

// A mail file swapped for a link that leads out of the profile between loading and Convert is not
// read through the link, whether its summary or the file alone lists its messages: the folder is
// named, what else the profile holds is saved, and the export ends with warnings.
TEST_F(TBExportTest, MailFilesThatBecameLinksOutSinceTheLoadAreNotRead) {
  const fs::path profile = source_.Path() / "profile";
  const fs::path local = profile / "Mail" / "Local Folders";
  std::vector<TestMessage> inbox = {MakeMessage(1, "kept")};
  std::vector<TestMessage> other = {MakeMessage(1, "swapped")};
  std::vector<TestMessage> alone = {MakeMessage(1, "swapped alone")};
  std::vector<TestMessage> outside = {MakeMessage(1, "outside")};
  tb_testing::WriteMboxFolder(local / "Inbox", inbox);
  tb_testing::WriteMboxFolder(local / "Other", other);
  tb_testing::WriteMbox(local / "Alone", alone);
  tb_testing::WriteMbox(source_.Path() / "outside", outside);
  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  const source_export::Exported exported = source_export::ExportSource(store, out_.Path(), [&] {
    for (const char* name : {"Other", "Alone"}) {
      fs::remove(local / name);
      fs::create_symlink(source_.Path() / "outside", local / name);
    }
  });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  EXPECT_EQ(std::multiset<std::string>{"kept"}, all) << exported.brief;
  for (const char* name : {"Other", "Alone"}) {
    const std::string line =
        "[Error] " + (local / name).string() + " is left out: it became a link out of the chosen folder.";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
}

// The profile folder swapped for a link to another profile between loading and Convert: the export
// reads the profile as the load opened it, its summaries and mail files alike, and nothing through
// the link.
TEST_F(TBExportTest, AProfileSwappedForALinkSinceTheLoadIsReadAsItWasOpened) {
  const fs::path profile = source_.Path() / "profile";
  std::vector<TestMessage> inbox = {MakeMessage(1, "kept"), MakeMessage(2, "kept too")};
  std::vector<TestMessage> other = {MakeMessage(1, "elsewhere"), MakeMessage(2, "elsewhere too")};
  tb_testing::WriteMboxFolder(profile / "Mail" / "Local Folders" / "Inbox", inbox);
  tb_testing::WriteMboxFolder(source_.Path() / "other" / "Mail" / "Local Folders" / "Inbox", other);
  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  const source_export::Exported exported = source_export::ExportSource(store, out_.Path(), [&] {
    fs::rename(profile, source_.Path() / "moved");
    fs::create_symlink(source_.Path() / "other", profile);
  });
  EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  EXPECT_EQ((std::multiset<std::string>{"kept", "kept too"}), all) << exported.brief;
}

// A summary linked out of the profile beside a real mail file: the load names it as leading out,
// and the export reads nothing through it either: the folder's own messages are read from the mail
// file, the summary is named with the reason, and nothing of what it lists outside is written.
TEST_F(TBExportTest, ASummaryLinkedOutOfTheProfileIsLeftOutAndItsMailFileRead) {
  const fs::path profile = source_.Path() / "profile";
  const fs::path local = LocalFoldersProfile(profile);
  ExpectedTree expected;
  std::vector<TestMessage> inbox = Messages("Inbox", 9, expected);
  tb_testing::WriteMbox(local / "Inbox", inbox);
  ExpectedTree elsewhere;
  std::vector<TestMessage> outside = Messages("Outside", 7, elsewhere);
  tb_testing::WriteMboxFolder(source_.Path() / "outside" / "Inbox", outside);
  fs::create_symlink(source_.Path() / "outside" / "Inbox.msf", local / "Inbox.msf");
  tb_testing::WriteFile(profile / "folderCache.json",
                        tb_testing::FolderCacheJson({{(local / "Inbox.msf").string(), "Inbox", "", 0, 0x1004}}));

  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  const source_export::Exported exported = source_export::ExportSource(store, out_.Path());
  ASSERT_EQ(exported.result.pstFiles.size(), 1u);
  CheckOutput(exported.result.pstFiles.front().path, expected);
  EXPECT_EQ(exported.result.outcome.processedCount, 9);
  EXPECT_EQ(exported.result.outcome.incompleteCount, 0);
  EXPECT_EQ(exported.result.outcome.code, kOperationWarnings);
  const std::string atLoad = (local / "Inbox.msf").string() + " is left out: it leads out of the profile folder.";
  EXPECT_TRUE(exported.LogHas(atLoad)) << exported.log;
  const std::string atExport = "[Warning] The summary " + (local / "Inbox.msf").string() +
                               " is left out: it leads out of the profile folder. The messages of " +
                               (local / "Inbox").string() + " are read from the mail file itself";
  EXPECT_TRUE(exported.BriefHas(atExport)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(atExport));
}

// A FIFO or a socket in place of each file a profile's load and export read: nothing waits for
// it, each ends within seconds, and what was left out is named with the reason; what else the
// profile holds is written.
TEST_F(TBExportTest, AFifoOrASocketInPlaceOfAProfileFileIsNamedAndNeverWaitedFor) {
  struct Case {
    const char* file;   // below the profile
    bool inboxWritten;  // whether the Inbox's messages are still written
    const char* line;   // how the log names it, after its path
  };
  const Case cases[] = {
      {"Mail/Local Folders/Inbox.msf", true, " is left out: it is not a regular file."},
      {"Mail/Local Folders/Inbox", false, ": not a regular file"},
      {"folderCache.json", true, " cannot be read (it is not a regular file)"},
      {"prefs.js", true, " cannot be read (it is not a regular file)"},
  };
  const TestDeadline deadline(std::chrono::seconds(120));
  for (const special_files::Kind kind : {special_files::Kind::kFifo, special_files::Kind::kSocket}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(special_files::NameOf(kind)) + " as " + c.file);
      const TempFolder source;
      const fs::path profile = source.Path() / "profile";
      const fs::path local = LocalFoldersProfile(profile);
      ExpectedTree expected;
      std::vector<TestMessage> inbox = Messages("Inbox", 3, expected);
      tb_testing::WriteMboxFolder(local / "Inbox", inbox);
      std::vector<TestMessage> work = Messages("Work", 2, expected);
      tb_testing::WriteMboxFolder(local / "Work", work);
      tb_testing::WriteFile(profile / "folderCache.json",
                            tb_testing::FolderCacheJson({{(local / "Inbox.msf").string(), "Inbox", "", 0, 0x1004},
                                                         {(local / "Work.msf").string(), "Work", "", 0, 0x4}}));
      special_files::Make(kind, profile / c.file);
      std::multiset<std::string> subjects;
      for (const auto& [folder, messages] : expected) {
        if (folder == "Inbox" && !c.inboxWritten) continue;
        for (const auto& [subject, message] : messages) subjects.insert(subject);
      }
      const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
      const source_export::Exported exported = source_export::ExportSource(store, source.Path() / "chosen");
      ASSERT_EQ(kOperationSucceeded, exported.opened);
      std::multiset<std::string> all;
      for (const auto& [folder, held] : exported.subjects) all.insert(held.begin(), held.end());
      EXPECT_EQ(subjects, all) << exported.brief;
      EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
      const std::string named = (profile / c.file).string() + c.line;
      EXPECT_TRUE(exported.LogHas(named)) << named << "\n" << exported.log;
    }
  }
}

// A profile without a folder cache whose mail folders include files that cannot be read: mail
// files of mode 000 and 200, and a FIFO and a socket of a folder's name. Each is named with its
// reason at the load, the readable folder is written, and the export ends with warnings.
TEST_F(TBExportTest, FoldersFoundOnDiskThatCannotBeReadAreNamed) {
  const fs::path profile = source_.Path() / "p";
  const fs::path local = profile / "Mail" / "Local Folders";
  std::vector<TestMessage> work = {MakeMessage(1, "readable 1"), MakeMessage(2, "readable 2")};
  tb_testing::WriteMbox(local / "Work", work);
  std::vector<TestMessage> closed = {MakeMessage(1, "closed")};
  tb_testing::WriteMbox(local / "Closed", closed);
  tb_testing::WriteMbox(local / "WriteOnly", closed);
  fs::permissions(local / "Closed", fs::perms::none);
  fs::permissions(local / "WriteOnly", fs::perms::owner_write);
  ASSERT_EQ(0, ::mkfifo((local / "Inbox").c_str(), 0600));
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (local / "Sent").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(0, ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  // Permissions bind this thread, and the threads it starts, as they bind an ordinary user.
  const bound_by_permissions::BoundByPermissions bound;
  const bool modesBind = bound.Binding();
  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  const source_export::Exported exported = source_export::ExportSource(store, out_.Path());
  ::close(listening);
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  EXPECT_EQ((std::multiset<std::string>{"readable 1", "readable 2"}), all) << exported.brief;
  std::vector<std::pair<std::string, std::string>> named = {{"Inbox", "it is not a regular file"},
                                                            {"Sent", "it is not a regular file"}};
  if (modesBind) {
    named.emplace_back("Closed", "it cannot be read (Permission denied)");
    named.emplace_back("WriteOnly", "it cannot be read (Permission denied)");
  }
  for (const auto& [name, reason] : named) {
    const std::string line = "[Warning] " + (local / name).string() + " is left out: " + reason + ".";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.LogHas(line)) << line;
  }
  if (!modesBind) GTEST_SKIP() << "permissions do not bind this superuser: modes 000 and 200 not tried";
}

// 20,000 summary rows that name the same 5 messages: each message goes out once, and the 19,995
// rows that repeat one are named once, with their count, in one skipped item; no line a row.
TEST_F(TBExportTest, ManyRowsNamingTheSameMessagesAreNamedOnceWithTheirCount) {
  const fs::path profile = source_.Path() / "p";
  const fs::path local = profile / "Mail" / "Local Folders";
  std::vector<TestMessage> five;
  for (uint32_t key = 1; key <= 5; ++key) five.push_back(MakeMessage(key, "message " + std::to_string(key)));
  tb_testing::WriteMbox(local / "Inbox", five);
  tb_testing::UseStoreTokens(five);
  std::vector<TestMessage> rows;
  for (uint32_t key = 1; key <= 20000; ++key) {
    TestMessage row = five[(key - 1) % 5];
    row.key = key;
    rows.push_back(row);
  }
  tb_testing::WriteFile((local / "Inbox").string() + ".msf", tb_testing::SummaryText(rows, true));
  const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
  const source_export::Exported exported = source_export::ExportSource(store, out_.Path());
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(5, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.skippedCount);
  EXPECT_EQ(5, exported.Messages());
  const std::string line = "[Skipped] " + (local / "Inbox").string() +
                           ": 19995 rows of its summary name a message that an earlier row of this folder gave (the "
                           "first: message 6 at byte 0); each message went out once.";
  EXPECT_TRUE(exported.BriefHas(line)) << exported.brief;
  // The walk's line and the export's line of the one skipped item; none a row.
  EXPECT_EQ(2u, Occurrences(exported.log, "\n[Skipped] ")) << exported.log.substr(0, 4000);
  EXPECT_LT(exported.log.size(), 64u << 10);
}

// A folder whose summary cannot be read (damaged, ids wider than any number, nesting 200,000 deep,
// a FIFO, a character device, no permission) beside a mail file that can: the folder is read from
// its mail file alone, as a folder without summary is, with a warning that names the summary and
// why and one skipped item for the summary, and the export ends with warnings.
TEST_F(TBExportTest, AFolderWhoseSummaryCannotBeReadIsReadFromItsMailFile) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& summary)> spoil;  // false: the case cannot be made here
    const char* reason;
  };
  const auto text = [](std::string bytes) {
    return [bytes](const fs::path& summary) {
      tb_testing::WriteFile(summary, bytes);
      return true;
    };
  };
  std::vector<TestMessage> rows = {MakeMessage(1, "row")};
  rows[0].key = 0xFFFFFFFF;
  std::string hugeIds = tb_testing::SummaryText(rows);
  hugeIds.replace(hugeIds.find("[FFFFFFFF"), 9, "[" + std::string(40, 'F'));
  const Case cases[] = {
      {"damaged", text("this is no summary at all\n"), "it is no summary this program can read"},
      {"huge ids", text(hugeIds), "it is no summary this program can read"},
      {"deep", text(std::string(tb_testing::kMorkHeader) + std::string(200000, '{')),
       "it is no summary this program can read"},
      {"fifo", [](const fs::path& summary) { return ::mkfifo(summary.c_str(), 0600) == 0; },
       "it is not a regular file"},
      {"device", [](const fs::path& summary) { return ::mknod(summary.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; },
       "it is not a regular file"},
      {"no permission",
       [](const fs::path& summary) {
         tb_testing::WriteFile(summary, "x");
         fs::permissions(summary, fs::perms::none);
         return true;
       },
       "it cannot be read (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path profile = source_.Path() / c.name;
    const fs::path local = profile / "Mail" / "Local Folders";
    std::vector<TestMessage> inbox = {MakeMessage(1, std::string(c.name) + " 1"),
                                      MakeMessage(2, std::string(c.name) + " 2")};
    tb_testing::WriteMboxFolder(local / "Inbox", inbox);
    const fs::path summary = local / "Inbox.msf";
    fs::remove(summary);
    if (!c.spoil(summary)) {
      ADD_FAILURE() << "cannot make " << c.name << " here";
      continue;
    }
    const bound_by_permissions::BoundByPermissions bound;
    if (std::string(c.name) == "no permission" && !bound.Binding()) continue;
    const auto store = boost::make_shared<TBAssetStore>(profile.string(), L"Thunderbird Database", "", false, true);
    const source_export::Exported exported = source_export::ExportSource(store, out_.Path() / c.name);
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    // The summary, whose states and tags the messages go without, is the one item skipped.
    EXPECT_EQ(1, exported.result.outcome.skippedCount) << exported.brief;
    std::multiset<std::string> all;
    for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
    EXPECT_EQ((std::multiset<std::string>{std::string(c.name) + " 1", std::string(c.name) + " 2"}), all)
        << exported.brief;
    const std::string line = "[Warning] The summary " + summary.string() + " is left out: " + c.reason +
                             ". The messages of " + (local / "Inbox").string() + " are read from the mail file itself";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
