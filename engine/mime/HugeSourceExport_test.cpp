// Sources far larger than the mail they hold, exported end to end: an mbox file with the runs of
// NUL bytes a crash leaves in it, and messages whose body is too large to hold as the message's
// text. The bounds are lowered so that a megabyte stands for gigabytes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/MimePartContent.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/SourceExport.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using source_export::Exported;
using source_export::ExportSource;
using ZentrelStringUtilities::WStringToUTF8;

constexpr char kEnvelope[] = "From a@example.com Mon Sep 12 15:04:05 2022\n";
constexpr size_t kRun = 1024 * 1024;

std::string Message(const std::string& subject) {
  return "From: a@example.com\nTo: b@example.com\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\nBody of " + subject + ".\n";
}

std::string Zeros(size_t count) { return std::string(count, '\0'); }

// What the export wrote of a message: its subject, its plain-text body, and its attachments by
// value (long file name, MIME tag, bytes).
struct Attached {
  std::string name;
  std::string mimeTag;
  std::string data;
};
struct Written {
  std::string subject;
  std::string body;
  std::vector<Attached> attachments;
};

std::string TextOf(pstcore::property_bag& bag, pstcore::prop_tag tag) {
  return bag.prop_exists(tag) ? WStringToUTF8(pstcore::const_property_object::read_prop_wstring(bag, tag)) : "";
}

std::vector<Written> WrittenMessages(const Exported& exported) {
  std::vector<Written> messages;
  for (const PSTOutputFile& file : exported.result.pstFiles) {
    const auto store = boost::make_shared<PSTAssetStore>(file.path, L"", nullptr, 0, kInMemoryStateDatabase);
    if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) continue;
    output_messages::VisitMessages(
        store->GetRootFolder(), [&](const boost::shared_ptr<IAssetFolder>&, const std::wstring&, pstcore::message& m) {
          pstcore::property_bag& bag = m.get_property_bag();
          Written written{TextOf(bag, kTagSubject), TextOf(bag, kTagBody), {}};
          if (bag.prop_exists(pstcore::tag_has_attachments) && bag.get_value_1(pstcore::tag_has_attachments) != 0) {
            for (auto it = m.attachment_begin(); it != m.attachment_end(); ++it) {
              pstcore::attachment a = *it;
              pstcore::property_bag& attached = a.get_property_bag();
              const auto data = attached.prop_exists(pstcore::tag_attach_data_binary)
                                    ? attached.get_value_variable(pstcore::tag_attach_data_binary)
                                    : decltype(attached.get_value_variable(pstcore::tag_attach_data_binary)){};
              written.attachments.push_back({TextOf(attached, pstcore::tag_attach_long_filename),
                                             TextOf(attached, pstcore::tag_attach_mime_tag),
                                             std::string(data.begin(), data.end())});
            }
          }
          messages.push_back(std::move(written));
        });
    store->Close({}, {});
  }
  return messages;
}

class HugeSourceExportTest : public ::testing::Test {
 protected:
  Exported ExportMbox(const std::string& name, const std::string& bytes) {
    const fs::path folder = temp_.Path() / "source" / name;
    fs::create_directories(folder);
    file_ = folder / "Inbox.mbox";
    std::ofstream(file_, std::ios::binary) << bytes;
    return ExportSource(boost::make_shared<MBOXAssetStore>(folder.string(), L"MBOX Files", "", kStoreMBOXFiles),
                        temp_.Path() / "chosen" / name);
  }

  TempFolder temp_;
  fs::path file_;
};

// A run of NUL bytes after a message, up to the end of the file or to the next envelope line (with
// the empty line a writer puts before it, if any), is padding: left out of the message (also where it cuts the
// message's last line, and where the message is large and read from the file), named once with its size and place, and
// the export says it wrote every message. A short run, or one that text follows, is text of its message.
TEST_F(HugeSourceExportTest, ARunOfZeroBytesAfterAMessageIsPaddingNamedOnce) {
  const std::string one = kEnvelope + Message("one");
  const std::string two = kEnvelope + Message("two");
  const std::string cut = one.substr(0, one.size() - 1);
  struct Case {
    const char* name;
    std::string bytes;
    // The bodies of the messages written, none of them with a NUL byte.
    std::vector<std::string> bodies;
    // Where the padding begins; none where the run is text.
    std::optional<size_t> padding;
  };
  const Case cases[] = {
      {"after the last message", one + "\n" + Zeros(kRun), {"Body of one.\r\n\r\n"}, one.size() + 1},
      {"between two messages", one + Zeros(kRun) + two, {"Body of one.\r\n", "Body of two.\r\n"}, one.size()},
      {"before an empty line and an envelope line",
       one + Zeros(kRun) + "\r\n" + two,
       {"Body of one.\r\n", "Body of two.\r\n"},
       one.size()},
      {"before empty lines at the end", one + Zeros(kRun) + "\n\n", {"Body of one.\r\n"}, one.size()},
      {"cutting the last line", cut + Zeros(kRun), {"Body of one.\r\n"}, cut.size()},
      {"short, at the end", one + Zeros(100), {}, std::nullopt},
      {"followed by text", one + Zeros(kRun) + "more text\n", {}, std::nullopt},
  };
  for (const size_t largeBytes : {kDefaultLargePartBytes, size_t{256}}) {
    SetLargePartBytes(largeBytes);
    const std::shared_ptr<void> restore(nullptr, [](void*) { SetLargePartBytes(kDefaultLargePartBytes); });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (largeBytes < kDefaultLargePartBytes ? ", read from the file" : ""));
      const Exported exported = ExportMbox(std::string(c.name) + std::to_string(largeBytes), c.bytes);
      EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
      const std::vector<Written> written = WrittenMessages(exported);
      if (c.padding) {
        ASSERT_EQ(c.bodies.size(), written.size()) << exported.brief;
        for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(c.bodies[i], written[i].body);
      } else {
        // The run is text of the one message.
        ASSERT_EQ(1u, written.size()) << exported.brief;
        EXPECT_EQ("one", written[0].subject);
      }
      const std::string named =
          "[Warning] The mbox file " + file_.string() + " holds " + std::to_string(kRun) + " zero bytes from byte ";
      if (c.padding) {
        EXPECT_TRUE(exported.LogHas(named + std::to_string(*c.padding) + " on")) << exported.log;
        EXPECT_TRUE(exported.BriefHas(named)) << exported.brief;
        EXPECT_EQ(exported.log.find(named), exported.log.rfind(named)) << "named once";
      } else {
        EXPECT_FALSE(exported.LogHas("zero bytes")) << exported.log;
      }
    }
  }
}

// The file's first line followed by a run of NUL bytes that text follows: the run is text of that
// line, and the line is not held whole however long the run is (a sparse file stands for a disk's
// worth of zeros). The envelope line it makes is passed over, and the messages after it are written.
TEST_F(HugeSourceExportTest, AFirstLineLongerThanAMessageIsHeldToIsNotHeldWhole) {
  constexpr uint64_t kLongRun = uint64_t{512} * 1024 * 1024;
  const fs::path folder = temp_.Path() / "source" / "first line";
  fs::create_directories(folder);
  const fs::path file = folder / "Inbox.mbox";
  const std::string envelope = std::string(kEnvelope).substr(0, std::strlen(kEnvelope) - 1);
  std::ofstream(file, std::ios::binary) << envelope;
  fs::resize_file(file, envelope.size() + kLongRun);
  std::ofstream(file, std::ios::binary | std::ios::app)
      << "text after the run\n" + Message("one") + "\n" + kEnvelope + Message("two");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Exported exported = ExportSource(
      boost::make_shared<MBOXAssetStore>(folder.string(), L"MBOX Files", "", kStoreMBOXFiles), temp_.Path() / "out");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "kilobytes";
  EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
  const std::vector<Written> written = WrittenMessages(exported);
  ASSERT_EQ(2u, written.size()) << exported.brief;
  EXPECT_EQ("one", written[0].subject);
  EXPECT_EQ("Body of one.\r\n\r\n", written[0].body);
  EXPECT_EQ("two", written[1].subject);
  EXPECT_FALSE(exported.LogHas("zero bytes")) << "text follows the run";
}

// An mbox entry of a message whose one body part, `body`, is of `type` in ISO-8859-1.
std::string MessageWithBody(const std::string& subject, const std::string& type, const std::string& body) {
  return std::string(kEnvelope) + "From: a@example.com\nTo: b@example.com\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\nMIME-Version: 1.0\nContent-Type: " + type +
         "; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n" + body + "\n";
}

// `lines` lines of Latin-1 text between `before` and `after`.
std::string LongText(size_t lines, const std::string& before = "", const std::string& after = "") {
  std::string text = before;
  for (size_t i = 0; i < lines; ++i) text += "Line " + std::to_string(i) + " of the long body, caf\xE9.\n";
  return text + after;
}

// A body larger than the bound is kept as a text attachment named after its kind, with its type
// and charset, written in pieces where it is large as an attachment; the message's body says so in
// a sentence, and the log names the message and why. A body within the bound stays the body.
TEST_F(HugeSourceExportTest, ABodyLargerThanTheBoundIsKeptAsATextAttachment) {
  constexpr size_t kBound = 64 * 1024;
  SetLargeBodyBytes(kBound);
  const std::shared_ptr<void> restore(nullptr, [](void*) {
    SetLargeBodyBytes(kDefaultLargeBodyBytes);
    SetLargePartBytes(kDefaultLargePartBytes);
  });
  const std::string plain = LongText(3000);
  const std::string html = LongText(3000, "<html><body><pre>", "</pre></body></html>");
  ASSERT_GT(plain.size(), kBound);
  struct Case {
    const char* subject;
    std::string type;
    std::string body;
    // The attachment's file name; none where the body stays the body.
    std::string kept;
  };
  const Case cases[] = {
      {"plain", "text/plain", plain, "body.txt"},
      {"html", "text/html", html, "body.html"},
      {"within the bound", "text/plain", "Short text, caf\xE9.\n", ""},
  };
  // Held whole, and read in pieces as a large attachment is.
  for (const size_t largePart : {kDefaultLargePartBytes, size_t{16 * 1024}}) {
    SetLargePartBytes(largePart);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.subject) + ", large parts from " + std::to_string(largePart));
      const Exported exported =
          ExportMbox(std::string(c.subject) + std::to_string(largePart), MessageWithBody(c.subject, c.type, c.body));
      EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
      const std::vector<Written> written = WrittenMessages(exported);
      ASSERT_EQ(1u, written.size());
      if (c.kept.empty()) {
        EXPECT_EQ("Short text, caf\u00E9.\r\n\r\n", written[0].body);
        EXPECT_TRUE(written[0].attachments.empty());
        EXPECT_FALSE(exported.LogHas("is kept as the attachment")) << exported.log;
        continue;
      }
      const std::string size = std::to_string(c.body.size() + 1);
      EXPECT_EQ("The text of this message (" + size + " bytes) is kept as the attachment " + c.kept +
                    ": a text this large is not shown as the message's body.\r\n",
                written[0].body);
      ASSERT_EQ(1u, written[0].attachments.size());
      EXPECT_EQ(c.kept, written[0].attachments[0].name);
      EXPECT_EQ(c.type, written[0].attachments[0].mimeTag);
      EXPECT_EQ(c.body + "\n", written[0].attachments[0].data);
      EXPECT_TRUE(exported.LogHas("[Warning] The text of the message \"" + std::string(c.subject) + "\" (" + size +
                                  " bytes) is kept as the attachment " + c.kept + ": a body of more than " +
                                  std::to_string(kBound) + " bytes is not shown as the message's text."))
          << exported.log;
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
