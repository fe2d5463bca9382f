// mbox and EML files cut while they are exported: between the load and the export, and while the
// walk of the file runs. The file is named as changed, the message whose bytes end early is written
// incomplete (never counted as written whole), what the file no longer holds is left out by name,
// and the export ends with warnings. An mbox file replaced by another since the load is named as
// replaced, and exported as it is now.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MBOXAssetFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/MimePartContent.h"
#include "engine/pst/testing/ConvertedMail.h"
#include "engine/pst/testing/SourceExport.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using source_export::Exported;
using source_export::ExportSource;

constexpr int kMessages = 40;
constexpr size_t kAttachmentBytes = 20480;
constexpr char kEnvelope[] = "From a@example.com Mon Sep 12 15:04:05 2022\n";

// A message with `attachments` attachments of 20,480 bytes, base64 in lines of 76; its subject is
// `word` and its number.
std::string MessageWithAttachment(int number, const std::string& word = "message", int attachments = 1) {
  std::string text = "From: a@example.com\nTo: b@example.com\nSubject: " + word + " " + std::to_string(number) +
                     "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\nMIME-Version: 1.0\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nBody " +
                     std::to_string(number) + ".\n";
  const size_t encoded = (kAttachmentBytes + 2) / 3 * 4;
  for (int i = 0; i < attachments; ++i) {
    text += "--b\nContent-Type: application/octet-stream; name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n";
    for (size_t done = 0; done < encoded; done += 76)
      text += std::string(std::min<size_t>(76, encoded - done), 'A') + "\n";
  }
  return text + "--b--\n";
}

// The mailbox of `count` messages whose subjects say `word`, and the offset of each message's
// envelope line.
std::string Mailbox(std::vector<size_t>& envelopes, int count = kMessages, const std::string& word = "message") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    envelopes.push_back(text.size());
    text += kEnvelope + MessageWithAttachment(i, word) + "\n";
  }
  return text;
}

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class ChangedSourceExportTest : public ::testing::Test {
 protected:
  // The walk of `file`, written with `mailbox` and loaded, begun with `logger`; empty when Begin fails.
  boost::shared_ptr<IAssetIterator> BegunWalk(const fs::path& file, const std::string& mailbox,
                                              const boost::shared_ptr<RecordingLogger>& logger) {
    fs::create_directories(file.parent_path());
    Write(file, mailbox);
    const auto folder = boost::make_shared<MBOXAssetFolder>(file.string(), L"", false, boost::weak_ptr<IAssetStore>(),
                                                            boost::weak_ptr<IAssetFolder>(), 0);
    folder->UpdateUnitCount();
    const auto walk = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
    return walk->Begin() == kOperationSucceeded ? walk : nullptr;
  }

  TempFolder temp_;
  const fs::path source_ = temp_.Path() / "source";
  const fs::path chosen_ = temp_.Path() / "chosen";
};

// The mbox file cut between the load and the export: inside a message's attachment, just before a message's
// envelope line, and to its first 100 bytes. The messages before the one the file now ends in are
// written whole; that one is written incomplete (the walk cannot tell a message that ended there
// from one the cut went through), the rest of the file is left out by name, and the export ends
// with warnings. Replaced instead by another file, as large, larger or smaller: the file there now
// is written whole and named as replaced, the file the source loaded is left out by name, and the
// export ends with warnings too.
TEST_F(ChangedSourceExportTest, AnMboxFileCutOrReplacedAfterTheLoadIsNamedAndTheExportEndsWithWarnings) {
  std::vector<size_t> envelopes;
  const std::string mailbox = Mailbox(envelopes);
  struct Case {
    const char* name;
    size_t keep;       // the bytes the cut keeps
    int replacedWith;  // the messages of the file put in its place; 0: the file is cut
  };
  const Case cases[] = {
      {"inside a message", envelopes[kMessages / 2] + 5000, 0},
      {"at an envelope line", envelopes[kMessages / 2], 0},
      {"100 bytes", 100, 0},
      {"replaced, as large", 0, kMessages},
      {"replaced, larger", 0, kMessages + 5},
      {"replaced, smaller", 0, kMessages / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = source_ / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "Inbox.mbox";
    Write(file, mailbox);
    std::vector<size_t> replacedEnvelopes;
    // "renewed" is as long as "message": the file as large is as large to the byte.
    const std::string replacement = c.replacedWith ? Mailbox(replacedEnvelopes, c.replacedWith, "renewed") : "";
    const fs::path other = temp_.Path() / (std::string(c.name) + ".new");
    int64_t written = c.replacedWith;
    for (const size_t at : envelopes) written += at < c.keep ? 1 : 0;
    const Exported exported = ExportSource(
        boost::make_shared<MBOXAssetStore>(folder.string(), L"MBOX Files", "", kStoreMBOXFiles), chosen_ / c.name, [&] {
          if (c.replacedWith == 0) {
            fs::resize_file(file, c.keep);
            return;
          }
          Write(other, replacement);
          fs::rename(other, file);
        });
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(written, exported.result.outcome.processedCount);
    EXPECT_EQ(written, exported.Messages());
    EXPECT_EQ(1, exported.result.outcome.skippedCount) << exported.brief;
    EXPECT_FALSE(exported.BriefHas("Operation completed successfully")) << exported.brief;
    if (c.replacedWith != 0) {
      for (const auto& [output, subjects] : exported.subjects) {
        for (const std::string& subject : subjects) EXPECT_EQ(0u, subject.rfind("renewed ", 0)) << subject;
      }
      EXPECT_EQ(0, exported.result.outcome.incompleteCount) << exported.brief;
      const std::string replaced = "[Warning] The mbox file " + file.string() +
                                   " was replaced since the source was loaded: the file there now, of " +
                                   std::to_string(replacement.size()) +
                                   " bytes, is exported as it is, and the one of " + std::to_string(mailbox.size()) +
                                   " bytes the source loaded is left out.";
      EXPECT_TRUE(exported.BriefHas(replaced)) << exported.brief;
      EXPECT_TRUE(exported.LogHas(replaced));
      EXPECT_TRUE(exported.LogHas(file.string() + " as the source loaded it")) << exported.log;
      EXPECT_FALSE(exported.LogHas("changed while it was exported")) << exported.log;
      continue;
    }
    EXPECT_EQ(1, exported.result.outcome.incompleteCount) << exported.brief;
    // The size it had is the load's: the walk began on the file already cut.
    const std::string changed = "[Warning] The mbox file " + file.string() +
                                " changed while it was exported: it held " + std::to_string(mailbox.size()) +
                                " bytes when the source was loaded and holds " + std::to_string(c.keep) +
                                " now; the walk ended at byte " + std::to_string(c.keep);
    EXPECT_TRUE(exported.BriefHas(changed)) << exported.brief;
    EXPECT_TRUE(exported.LogHas(changed));
    EXPECT_TRUE(exported.LogHas(file.string() + " from byte " + std::to_string(c.keep) + " on")) << exported.log;
    EXPECT_TRUE(exported.BriefHas("[Warning] Written incomplete: " + file.string() + ", message " +
                                  std::to_string(written) + " at byte " + std::to_string(envelopes[written - 1])))
        << exported.brief;
  }
}

// The file cut while its walk runs, after its first message was handed out: the walk meets the end
// before the size it began with. The message the cut falls in is handed out incomplete, then one
// skipped item for the rest; the file is named once. Cut to nothing, the walk ends at once with
// the skipped item.
TEST_F(ChangedSourceExportTest, AnMboxFileCutWhileItsWalkRunsEndsTheWalkWithTheRestLeftOut) {
  std::vector<size_t> envelopes;
  const std::string mailbox = Mailbox(envelopes);
  for (const size_t keep : {envelopes[kMessages / 2] + 5000, size_t{0}}) {
    SCOPED_TRACE(keep);
    const fs::path file = source_ / "walked.mbox";
    const auto logger = boost::make_shared<RecordingLogger>();
    const auto walk = BegunWalk(file, mailbox, logger);
    ASSERT_TRUE(walk);
    ASSERT_TRUE(walk->HasCurrent());
    ASSERT_EQ(0, walk->GetCurrent()->GetAsset()->GetAssetFlags() & kAssetFlagIncomplete);
    // The walk has read ahead at most one block of the file: the cut lies beyond it.
    fs::resize_file(file, keep);
    int whole = 1;
    int incomplete = 0;
    int skipped = 0;
    for (walk->Increment(); walk->HasCurrent(); walk->Increment()) {
      const auto current = walk->GetCurrent();
      if (current->GetKind() == kQuerySkipped) {
        ++skipped;
        if (keep > 0) {
          EXPECT_EQ(file.string() + " from byte " + std::to_string(keep) + " on", current->GetUID());
        }
        continue;
      }
      EXPECT_EQ(0, skipped) << "the skipped item comes last";
      const bool cut = (current->GetAsset()->GetAssetFlags() & kAssetFlagIncomplete) != 0;
      (cut ? incomplete : whole) += 1;
    }
    EXPECT_EQ(1, skipped);
    int before = 0;
    for (const size_t at : envelopes) before += at < std::max<size_t>(keep, 1) ? 1 : 0;
    if (keep == 0) {
      // What the walk read before the cut is still handed out; the messages it reaches past it are not.
      EXPECT_LE(incomplete, 1);
    } else {
      EXPECT_EQ(1, incomplete);
      EXPECT_EQ(before - 1, whole);
    }
    int named = 0;
    for (const std::wstring& line : logger->Messages()) {
      named += line.find(L"changed while it was exported") != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(1, named);
    fs::remove(file);
  }
}

// A large message of an mbox file, read from the file as it is written, whose file is cut after
// the message was handed out whole: the message is marked incomplete when it is written, and the
// file is named with the byte the message runs to.
TEST_F(ChangedSourceExportTest, AnMboxFileCutUnderALargeMessageMarksItIncompleteWhenWritten) {
  SetLargePartBytes(1024);
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
  std::vector<size_t> envelopes;
  const std::string mailbox = Mailbox(envelopes, 2);
  const fs::path file = source_ / "large.mbox";
  const auto walk = BegunWalk(file, mailbox, nullptr);
  ASSERT_TRUE(walk && walk->HasCurrent());
  const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(walk->GetCurrent()->GetAsset());
  ASSERT_TRUE(mail);
  ASSERT_EQ(0, mail->GetAssetFlags() & kAssetFlagIncomplete);
  fs::resize_file(file, envelopes[0] + 5000);
  const auto logger = boost::make_shared<RecordingLogger>();
  EXPECT_EQ(kOperationSucceeded, converted_mail::ConvertIntoNewPST(*mail, (temp_.Path() / "out.pst").string(), logger));
  EXPECT_NE(0, mail->GetAssetFlags() & kAssetFlagIncomplete);
  int named = 0;
  for (const std::wstring& line : logger->Messages()) {
    named += line.starts_with(L"[Warning] The file " + ZentrelStringUtilities::UTF8ToWString(file.string()) +
                              L" was cut while its message was exported");
  }
  EXPECT_EQ(1, named);
}

// A large message of an .eml or mbox file, read from the file as it is written, whose parts are
// all read when its conversion is prepared. Cut before that, the reads of its parts come back
// short: it is marked incomplete and the file is named as cut. Cut after that (while the PST is
// written), every byte it is written with was read: it is whole, and nothing is said of the file.
TEST_F(ChangedSourceExportTest, ALargeMessageIsMarkedCutOnlyWhenItsFileWasCutBeforeItsBytesWereRead) {
  SetLargePartBytes(40000);
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
  const std::string message = MessageWithAttachment(1, "message", 3);
  struct Case {
    const char* name;
    bool mbox;
    bool readBeforeTheCut;
  };
  const Case cases[] = {{"eml, cut before", false, false},
                        {"eml, cut after", false, true},
                        {"mbox, cut before", true, false},
                        {"mbox, cut after", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = source_ / c.name / (c.mbox ? "Inbox.mbox" : "1.eml");
    fs::create_directories(file.parent_path());
    boost::shared_ptr<IEmailAsset> mail;
    boost::shared_ptr<IAssetIterator> walk;
    // The message runs to the file's end.
    const std::string text = c.mbox ? kEnvelope + message + "\n" : message;
    const uint64_t end = text.size();
    if (c.mbox) {
      walk = BegunWalk(file, text, nullptr);
      ASSERT_TRUE(walk && walk->HasCurrent());
      mail = boost::dynamic_pointer_cast<IEmailAsset>(walk->GetCurrent()->GetAsset());
    } else {
      Write(file, message);
      mail = boost::make_shared<EMLEmailAsset>(file.string(), ::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0,
                                               message.size());
    }
    ASSERT_TRUE(mail);
    ASSERT_EQ(0, mail->GetAssetFlags() & kAssetFlagIncomplete);
    if (c.readBeforeTheCut) {
      EXPECT_GT(mail->PrepareForConversion(), 3 * kAttachmentBytes);
    }
    const uint64_t keep = end - 30000;
    fs::resize_file(file, keep);
    const auto logger = boost::make_shared<RecordingLogger>();
    EXPECT_EQ(kOperationSucceeded, converted_mail::ConvertIntoNewPST(
                                       *mail, (temp_.Path() / (std::string(c.name) + ".pst")).string(), logger));
    EXPECT_EQ(!c.readBeforeTheCut, (mail->GetAssetFlags() & kAssetFlagIncomplete) != 0);
    const std::wstring line = L"[Warning] The file " + ZentrelStringUtilities::UTF8ToWString(file.string()) +
                              L" was cut while its message was exported: the message runs to byte " +
                              std::to_wstring(end) + L" of it, and it holds " + std::to_wstring(keep) +
                              L" bytes now; the message is written with what the file held when it was read.";
    EXPECT_EQ(c.readBeforeTheCut ? std::vector<std::wstring>{} : std::vector<std::wstring>{line}, logger->Messages());
  }
}

// A file cut after a walk that read and held all of it: every message was handed out from what the
// walk holds, so nothing is lost, none is incomplete and the file is not named as changed.
TEST_F(ChangedSourceExportTest, AnMboxFileCutAfterItsWalkHeldAllOfItLosesNothing) {
  const fs::path file = source_ / "held.mbox";
  std::string mailbox;
  for (int i = 1; i <= 3; ++i)
    mailbox += kEnvelope + std::string("Subject: held ") + std::to_string(i) + "\n\nBody.\n\n";
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto walk = BegunWalk(file, mailbox, logger);
  ASSERT_TRUE(walk);
  // The walk has read the small file whole with its first message.
  fs::resize_file(file, 0);
  int messages = 0;
  for (; walk->HasCurrent(); walk->Increment()) {
    const auto current = walk->GetCurrent();
    ASSERT_EQ(kQueryNew, current->GetKind()) << current->GetUID();
    EXPECT_EQ(0, current->GetAsset()->GetAssetFlags() & kAssetFlagIncomplete);
    ++messages;
  }
  EXPECT_EQ(3, messages);
  for (const std::wstring& line : logger->Messages()) {
    EXPECT_EQ(std::wstring::npos, line.find(L"changed while it was exported"))
        << ZentrelStringUtilities::WStringToUTF8(line);
  }
}

// Five .eml files cut to 100 bytes after the load: each is written incomplete and named, and the
// export ends with warnings.
TEST_F(ChangedSourceExportTest, EmlFilesCutAfterTheLoadAreWrittenIncompleteAndNamed) {
  fs::create_directories(source_ / "Inbox");
  for (int i = 1; i <= 5; ++i) Write(source_ / "Inbox" / (std::to_string(i) + ".eml"), MessageWithAttachment(i));
  const size_t listed = MessageWithAttachment(1).size();
  const Exported exported =
      ExportSource(boost::make_shared<EMLAssetStore>(source_.string(), L"EML Files", true, ""), chosen_, [this] {
        for (int i = 1; i <= 5; ++i) fs::resize_file(source_ / "Inbox" / (std::to_string(i) + ".eml"), 100);
      });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(5, exported.result.outcome.processedCount);
  EXPECT_EQ(5, exported.result.outcome.incompleteCount);
  for (int i = 1; i <= 5; ++i) {
    const std::string path = (source_ / "Inbox" / (std::to_string(i) + ".eml")).string();
    const std::string line = "[Warning] The message file " + path + " changed while it was exported: it held " +
                             std::to_string(listed) + " bytes when the source was loaded, and 100 were read.";
    EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
    EXPECT_TRUE(exported.BriefHas("[Warning] Written incomplete: " + path)) << exported.brief;
  }
  EXPECT_FALSE(exported.BriefHas("Operation completed successfully")) << exported.brief;
}

// An .eml file replaced by another whole file after the load (put in its place under its name), as
// a mail client saves a message anew: the file there now is exported whole, as it is, and the log
// and the report say that it replaced the one the source loaded; it is not taken for a cut file.
TEST_F(ChangedSourceExportTest, AnEmlFileReplacedSinceTheLoadIsExportedAsItIsAndNamed) {
  struct Case {
    const char* name;
    int attachments;  // of the file put in its place (the one loaded has one)
  };
  const Case cases[] = {{"by a smaller file", 0}, {"by a file as large", 1}, {"by a larger file", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = source_ / c.name;
    fs::create_directories(folder / "Inbox");
    for (int i = 1; i <= 3; ++i) Write(folder / "Inbox" / (std::to_string(i) + ".eml"), MessageWithAttachment(i));
    const std::string replacement = MessageWithAttachment(2, "renewed", c.attachments);
    const Exported exported =
        ExportSource(boost::make_shared<EMLAssetStore>(folder.string(), L"EML Files", true, ""), chosen_ / c.name, [&] {
          const fs::path other = temp_.Path() / "other.eml";
          Write(other, replacement);
          fs::rename(other, folder / "Inbox" / "2.eml");
        });
    EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(3, exported.result.outcome.processedCount);
    EXPECT_EQ(0, exported.result.outcome.incompleteCount);
    EXPECT_EQ((std::multiset<std::string>{"message 1", "renewed 2", "message 3"}), exported.subjects.at("/Inbox"));
    const std::string path = (folder / "Inbox" / "2.eml").string();
    EXPECT_TRUE(exported.BriefHas(
        "[Warning] The message file " + path + " was replaced since the source was loaded: the file there now, of " +
        std::to_string(replacement.size()) + " bytes, is exported as it is, in place of the one of " +
        std::to_string(MessageWithAttachment(2).size()) + " bytes the source loaded."))
        << exported.brief;
    EXPECT_FALSE(exported.BriefHas("changed while it was exported")) << exported.brief;
  }
}

// A folder whose files changed after the load (one added) is listed again at the export; a file
// the load listed and that was cut since is still written incomplete and named.
TEST_F(ChangedSourceExportTest, AnEmlFileCutInAFolderListedAgainIsWrittenIncomplete) {
  fs::create_directories(source_ / "Inbox");
  for (int i = 1; i <= 3; ++i) Write(source_ / "Inbox" / (std::to_string(i) + ".eml"), MessageWithAttachment(i));
  const Exported exported =
      ExportSource(boost::make_shared<EMLAssetStore>(source_.string(), L"EML Files", true, ""), chosen_, [this] {
        fs::resize_file(source_ / "Inbox" / "2.eml", 100);
        Write(source_ / "Inbox" / "4.eml", MessageWithAttachment(4));
      });
  EXPECT_TRUE(exported.BriefHas("changed since the source was loaded: 1 message file")) << exported.brief;
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(4, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.incompleteCount);
  const std::string path = (source_ / "Inbox" / "2.eml").string();
  EXPECT_TRUE(exported.BriefHas("[Warning] The message file " + path + " changed while it was exported: it held " +
                                std::to_string(MessageWithAttachment(2).size()) +
                                " bytes when the source was loaded, and 100 were read."))
      << exported.brief;
  EXPECT_TRUE(exported.BriefHas("[Warning] Written incomplete: " + path)) << exported.brief;
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
