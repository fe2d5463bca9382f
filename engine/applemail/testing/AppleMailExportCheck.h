// Test support: a whole export of an Apple Mail folder into PST files, as the application runs it:
// the store the factory makes, opened with a logger whose lines the window would show in the load's
// alert and carry into the export's log, every folder exported. The output is read back by this
// project's reader and, when they are installed, by readpst and pffexport run as black boxes, and
// compared with what each output folder must hold.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cstdlib>
#include <set>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/applemail/testing/MailboxSamples.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/OutputMessages.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon::applemail::testing {

using ZentrelStringUtilities::WStringToUTF8;

// Has the shape mail_folder_format.h asks of a UUID folder name: 36 characters with hyphens at
// positions 8 and 13. A value without that shape would not match the layout described there.
inline constexpr char kUuid[] = "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// One message as read back from the exported PST. Attachments are keyed by long filename, so two
// of the same name in one message would leave only the later one.
struct Found {
  bool read = false;
  std::map<std::string, std::string> attachments;
  std::string body;  // the plain-text body, UTF-8
};
// Output folder path below the root -> subject -> what the message holds.
using Output = std::map<std::string, std::map<std::string, Found>>;

// Files each visited message under its folder path and subject. The subject serves as the key, so
// a test's messages need different subjects within a folder; the same subject in two folders does
// not clash.
inline void ReadFolder(const boost::shared_ptr<IAssetFolder>& root, Output& output, int& twice) {
  output_messages::VisitMessages(
      root, [&](const boost::shared_ptr<IAssetFolder>&, const std::wstring& path, pstcore::message& m) {
        auto& bag = m.get_property_bag();
        Found found;
        // The lowest bit of the MAPI message flags means "read": flags of 0x11 give true, 0x10
        // false.
        found.read = (pstcore::ReadLongProperty(bag, pstcore::tag_message_flags) & 1) != 0;
        if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
          for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
            pstcore::attachment attached = *it;
            auto& attachedBag = attached.get_property_bag();
            // The long filename is the map's key, so an attachment without one is passed over.
            if (!attachedBag.prop_exists(pstcore::tag_attach_long_filename)) continue;
            const std::string name = WStringToUTF8(
                pstcore::const_property_object::read_prop_wstring(attachedBag, pstcore::tag_attach_long_filename));
            std::string bytes;
            // An attachment without this property is still recorded, with empty bytes, so that its
            // name can be matched.
            if (attachedBag.prop_exists(pstcore::tag_attach_data_binary)) {
              const auto data = attachedBag.get_value_variable(pstcore::tag_attach_data_binary);
              bytes.assign(data.begin(), data.end());
            }
            found.attachments[name] = bytes;
          }
        }
        if (bag.prop_exists(kTagBody)) {
          found.body = WStringToUTF8(pstcore::const_property_object::read_prop_wstring(bag, kTagBody));
        }
        const std::string subject =
            WStringToUTF8(pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_subject));
        // emplace keeps the first message of a subject and reports the second as not inserted,
        // which is what `twice` counts.
        if (!output[WStringToUTF8(path)].emplace(subject, found).second) ++twice;
      });
}

// Opens the PST with the project's own store and gathers its messages through ReadFolder. Problems
// are recorded with EXPECT, so a file that cannot be opened fails the test and the method still
// returns what it has, possibly an empty map.
inline Output ReadOutput(const std::string& file) {
  Output output;
  int twice = 0;
  const auto store = boost::make_shared<PSTAssetStore>(file, L"", nullptr, 0, kInMemoryStateDatabase);
  EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  // A failed Open does not end the method, so the root folder is checked before it is walked.
  if (store->GetRootFolder()) ReadFolder(store->GetRootFolder(), output, twice);
  store->Close({}, {});
  EXPECT_EQ(0, twice) << "a message was written twice into one folder";
  // erase returns the iterator after the removed entry; stepping on from the erased one would be
  // undefined behaviour.
  for (auto it = output.begin(); it != output.end();) it = it->second.empty() ? output.erase(it) : std::next(it);
  return output;
}

// Writes the bytes to `scratch`, because zip_open takes a path, and replaces whatever an earlier
// call left there. Names come back sorted, so an expected list must be sorted too and the order
// inside the archive does not matter.
inline std::vector<std::string> ZipEntries(const std::string& bytes, const fs::path& scratch) {
  WriteBytes(scratch, bytes);
  int error = 0;
  zip_t* zip = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
  // A name no archive would hold makes the comparison fail with a readable reason, where an empty
  // list would look like an empty archive.
  if (zip == nullptr) return {"<not a zip>"};
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.emplace_back(zip_get_name(zip, i, 0));
  zip_close(zip);
  std::sort(names.begin(), names.end());
  return names;
}

// Appends all folders below `folder`, each parent before its children, but not `folder` itself: a
// root holding A (with child A1) and B gives A, A1, B.
inline void Collect(const boost::shared_ptr<IAssetFolder>& folder, std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

// Resumes one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
inline int64_t Occurrences(const std::string& text, const std::string& needle) {
  int64_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Finds the first line that begins with `name`, colon included. The newline in the search keeps
// "Subject:" from matching inside "Thread-Subject:", but also means a header on the very first
// line is not found. For "A\nSubject: Hi\r\n" the match is at 1 and the value starts at 10, giving
// " Hi\r", trimmed to "Hi". Only that one line is read; a folded continuation is not joined.
inline std::string HeaderValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + name.size();
  const size_t end = text.find('\n', from);
  // Without a closing newline `end` is npos, and substr then takes the rest of the text.
  std::string value = text.substr(from, end - from);
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  return value;
}

// Fixture whose check methods run in a chain: ExportAndCheck makes the store, ExportStoreAndCheck
// exports it and compares the output, CheckWithOtherReaders repeats the comparison with outside
// tools. What an export leaves in the members stays there for further checks by the test. A failed
// ASSERT leaves only the method it stands in, so the calling test carries on unless it asks
// HasFatalFailure.
class AppleMailExportTest : public ::testing::Test {
 protected:
  // Exports every folder of the store the factory makes for `root` and checks the output against
  // `expected` (output folder -> subject -> message); `failed` items fail with their reason.
  void ExportAndCheck(const fs::path& root, int expectedStoreType,
                      const std::map<std::string, std::map<std::string, ExpectedMessage>>& expected, int64_t failed) {
    const auto store = CreateAppleMailStore(root.string(), L"Apple Mail Database", "", 0, nullptr);
    ASSERT_TRUE(store);
    ASSERT_EQ(expectedStoreType, store->GetStoreType());
    ExportStoreAndCheck(store, expected, failed);
  }

  // The same for a store made by the test.
  void ExportStoreAndCheck(const boost::shared_ptr<AssetStoreBase>& store,
                           const std::map<std::string, std::map<std::string, ExpectedMessage>>& expected,
                           int64_t failed) {
    const auto loading = boost::make_shared<RecordingLogger>();
    {
      DiagnosticCapture quiet;
      ASSERT_EQ(kOperationSucceeded, store->Open({}, nullptr, nullptr, loading, false, 0, nullptr, nullptr));
    }
    // Copied before the export begins, so it holds only what was logged while the store was
    // loaded.
    loadNotes_ = loading->Messages();
    PSTExportRequest request;
    request.chosenFolder = out_.Path().string();
    // What the store logged while it was loaded, as the window hands it on.
    request.sourceNotes = loadNotes_;
    Collect(store->GetRootFolder(), request.folders);
    DiagnosticCapture quiet;
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
    store->Close(nullptr, nullptr);
    exportCode_ = result.outcome.code;

    // Failed items are not in `expected` and are counted apart: folders with 2 and 1 subjects need
    // a processed count of 3, whatever `failed` is.
    int64_t messages = 0;
    for (const auto& [folder, subjects] : expected) messages += static_cast<int64_t>(subjects.size());
    EXPECT_EQ(messages, result.outcome.processedCount);
    // Blank files hold no message: each fails with its reason in the log, and the export goes on.
    EXPECT_EQ(failed, result.outcome.failedCount);
    EXPECT_EQ(0, result.outcome.skippedCount);
    const std::string log = TempFolder::ReadFile(result.logPath);
    log_ = log;
    // A lower bound, since the log also carries the load's notes; the error line below must appear
    // exactly once per failed item. Every item counted in `failed` has to be a blank file for this
    // to hold.
    EXPECT_LE(failed, Occurrences(log, "Skipped : Blank EMLX file: "));
    EXPECT_EQ(failed, Occurrences(log, "[Error] Error occurred while converting this item."));
    const std::string file = (fs::path(result.exportFolder) / "Apple Mail Export.pst").string();
    const Output output = ReadOutput(file);
    output_ = output;

    std::map<std::string, std::set<std::string>> expectedSubjects;
    for (const auto& [folder, subjects] : expected) {
      // ReadOutput returns only folders that hold messages, so `expected` must not name an empty
      // one.
      ASSERT_EQ(1u, output.count(folder)) << folder;
      for (const auto& [subject, message] : subjects) {
        expectedSubjects[folder].insert(subject);
        const auto found = output.at(folder).find(subject);
        ASSERT_NE(found, output.at(folder).end()) << folder << ": " << subject;
        EXPECT_EQ(message.read, found->second.read) << subject;
        for (const auto& [name, bytes] : message.attachments) {
          ASSERT_EQ(1u, found->second.attachments.count(name)) << subject << ": " << name;
          // An archive is compared by its entry names and `bytes` is ignored. The list belongs to
          // the message, so it applies to each of its expected attachments.
          if (!message.zipEntries.empty()) {
            EXPECT_EQ(message.zipEntries, ZipEntries(found->second.attachments.at(name), out_.Path() / "check.zip"));
          } else {
            EXPECT_EQ(bytes, found->second.attachments.at(name)) << subject << ": " << name;
          }
        }
        if (message.incomplete) {
          EXPECT_NE(std::string::npos, log.find("Apple Mail has not downloaded email content")) << subject;
        }
        if (message.body) {
          // Line ends are taken off the body read back but not off the expected one, which must
          // therefore be given without them: "Hello.\r\n" is compared as "Hello.".
          std::string body = found->second.body;
          while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
          EXPECT_EQ(*message.body, body) << subject;
        }
      }
    }
    // The loop above finds what is missing or different; comparing the full sets of subjects also
    // catches folders and messages that nobody expected.
    std::map<std::string, std::set<std::string>> foundSubjects;
    for (const auto& [folder, subjects] : output) {
      for (const auto& [subject, message] : subjects) foundSubjects[folder].insert(subject);
    }
    EXPECT_EQ(expectedSubjects, foundSubjects);
    CheckWithOtherReaders(file, expectedSubjects);
  }

  // readpst and pffexport find the same folders and messages (by the last folder name). The test
  // is marked skipped when either is not installed.
  void CheckWithOtherReaders(const std::string& file, const std::map<std::string, std::set<std::string>>& subjects) {
    EXPECT_TRUE(pst_testing::FollowsPstFormat(file));
    std::map<std::string, std::set<std::string>> expected;
    // Folders are merged by their last name, as the tools' output is below: "A/Inbox" and
    // "B/Inbox" become one set "Inbox", in which a subject they share appears once.
    for (const auto& [folder, names] : subjects)
      expected[fs::path(folder).filename().string()].insert(names.begin(), names.end());
    std::string log;
    if (external_tool::OnPath("readpst")) {
      // The number goes up with every tool run, so a second export in the same test gets fresh
      // folders (readpst1, pff2, then readpst3) and never counts files of the first.
      const fs::path target = out_.Path() / ("readpst" + std::to_string(++checks_));
      fs::create_directories(target);
      // With -e readpst writes each message to its own .eml file, so the file's parent folder
      // names the mail folder.
      ASSERT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-e", "-o", target.string(), file}, log)) << log;
      std::map<std::string, std::set<std::string>> found;
      for (const auto& entry : fs::recursive_directory_iterator(target)) {
        if (entry.path().extension() != ".eml") continue;
        found[entry.path().parent_path().filename().string()].insert(
            HeaderValue(TempFolder::ReadFile(entry.path()), "Subject:"));
      }
      EXPECT_EQ(expected, found);
    }
    if (external_tool::OnPath("pffexport")) {
      const fs::path target = out_.Path() / ("pff" + std::to_string(++checks_));
      ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target.string(), file}, log))
          << log;
      std::map<std::string, std::set<std::string>> found;
      // pffexport adds ".export" to the target name it is given.
      for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
        if (entry.path().filename() != "OutlookHeaders.txt") continue;
        // Each message has a directory of its own here, so the mail folder is two levels above the
        // headers file.
        found[entry.path().parent_path().parent_path().filename().string()].insert(
            HeaderValue(TempFolder::ReadFile(entry.path()), "Subject:"));
      }
      EXPECT_EQ(expected, found);
    }
    // GTEST_SKIP returns at once, so it comes last: a tool that is installed has done its check by
    // then, and a failure already recorded still fails the test.
    if (!external_tool::OnPath("readpst") || !external_tool::OnPath("pffexport"))
      GTEST_SKIP() << "readpst or pffexport is not installed";
  }

  // The load's notes (each a line of its alert), the export's log and its result, of the last export.
  std::string LoadNotes() const {
    std::string text;
    for (const std::wstring& note : loadNotes_) text += WStringToUTF8(note) + "\n";
    return text;
  }

  TempFolder mail_;
  // Takes the exported PST, the scratch file for archives and the output of both tools.
  TempFolder out_;
  std::vector<std::wstring> loadNotes_;
  Output output_;
  int checks_ = 0;
  std::string log_;
  // Starts as success, so it says something only after an export has run.
  OperationResultCode exportCode_ = kOperationSucceeded;
};

}  // namespace ZentrelMIMEEngineCommon::applemail::testing
