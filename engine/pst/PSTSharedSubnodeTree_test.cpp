// A PST file whose messages all name one message's subnode tree (its recipients, attachments and
// large values) in their node records, copied into a new PST through the export and written
// through the conversions, end to end. Where the block of that tree counts one reference, the tree
// is the first message's alone: the others are written without it, each named once as damaged,
// and the export ends with warnings, its output no larger than the source's data. Where the count
// says the tree is shared on purpose, every message is written with it. Whatever the file's trees
// name, what an export reads out of it is bounded by what its blocks can hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/testing/SourceExport.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using namespace source_pst;
using testing::HasSubstr;

constexpr size_t kMessages = 20;
constexpr size_t kAttachmentBytes = 512 * 1024;

// Every mail of the store written through its conversion to MIME, as `export_bench convert` does.
struct Converted {
  size_t items = 0;
  size_t incomplete = 0;
  size_t withAttachment = 0;
  uint64_t bytes = 0;
  std::vector<std::wstring> failures;
};
Converted ConvertAll(PSTAssetStore& store) {
  Converted converted;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store.GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto item = iterator->GetCurrent();
      const auto asset = item->GetAsset();
      if (!asset) {
        converted.failures.push_back(item->GetFailureReason());
        continue;
      }
      std::ostringstream out;
      const ItemResult result = ConvertItem(asset, out, nullptr);
      if (!result.Written()) converted.failures.push_back(result.Reason());
      ++converted.items;
      if ((asset->GetAssetFlags() & kAssetFlagIncomplete) != 0 || !result.LeftOut().empty()) ++converted.incomplete;
      if (out.str().find("shared.bin") != std::string::npos) ++converted.withAttachment;
      converted.bytes += out.str().size();
    }
  }
  return converted;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t found = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++found;
  return found;
}

class PSTSharedSubnodeTreeTest : public testing::Test {
 protected:
  // kMessages mails, the first with an attachment of kAttachmentBytes, all naming its subnode
  // tree, whose block counts `count` references.
  void WriteSource(uint16_t count) {
    pstcore::node_id owner = 0;
    std::vector<pstcore::node_id> borrowers;
    fs::remove(path_);
    {
      SourcePSTWriter w(path_);
      w.Folder(L"Mail", kFolderMail);
      for (size_t i = 0; i < kMessages; ++i) {
        const auto m = w.Message(L"Mail", L"IPM.Note", L"Message " + std::to_wstring(i));
        // Where the tree is counted once, message 1's body is too large for its property context: a
        // subnode of the tree its record named before holds it.
        const bool large = i == 1 && count == 1;
        m->write_prop(kBody, large ? std::wstring(8000, L'b') : L"The body of message " + std::to_wstring(i) + L".");
        if (i == 0) {
          std::vector<uint8_t> data(kAttachmentBytes);
          for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(b * 7 + b / 251);
          SourcePSTWriter::AddAttachment(*m, {L"shared.bin", data});
          owner = m->get_id();
        } else {
          borrowers.push_back(m->get_id());
        }
      }
      w.Finish();
    }
    ShareSubnodeTree(path_, owner, borrowers, count);
  }

  boost::shared_ptr<PSTAssetStore> Store() {
    return boost::make_shared<PSTAssetStore>(path_, L"", nullptr, 0, kInMemoryStateDatabase);
  }

  uint64_t OutputBytes(const source_export::Exported& exported) const {
    uint64_t bytes = 0;
    for (const PSTOutputFile& file : exported.result.pstFiles) bytes += fs::file_size(file.path);
    return bytes;
  }

  TempFolder temp_;
  const std::string path_ = temp_.File("source.pst");
  const DiagnosticCapture quiet_;
};

// The tree counted once is the first message's: each other message is copied and converted with
// what its own property context holds, named once in the log, and the export warns; the copy and
// the conversions hold the attachment once. Counted as shared by every message, the tree is
// every message's, and the export succeeds.
TEST_F(PSTSharedSubnodeTreeTest, ATreeCountedOnceIsTheFirstMessagesAndTheOthersAreNamed) {
  struct Case {
    uint16_t count;
    bool shared;
  };
  for (const Case c : {Case{1, false}, Case{static_cast<uint16_t>(kMessages), true}}) {
    SCOPED_TRACE(c.count);
    WriteSource(c.count);
    const uint64_t sourceBytes = fs::file_size(path_);
    const size_t borrowersNamed = c.shared ? 0 : kMessages - 1;

    const source_export::Exported exported =
        source_export::ExportSource(Store(), temp_.Path() / ("chosen" + std::to_string(c.count)));
    EXPECT_EQ(c.shared ? kOperationSucceeded : kOperationWarnings, exported.result.outcome.code) << exported.brief;
    EXPECT_EQ(static_cast<int64_t>(kMessages), exported.result.outcome.processedCount);
    EXPECT_EQ(0, exported.result.outcome.failedCount);
    EXPECT_EQ(static_cast<int64_t>(borrowersNamed), exported.result.outcome.incompleteCount);
    EXPECT_EQ(static_cast<int64_t>(kMessages), exported.Messages());
    EXPECT_EQ(borrowersNamed, Occurrences(exported.log, "names as its own the subnode tree of message "))
        << exported.log;
    EXPECT_EQ(borrowersNamed, Occurrences(exported.log, "[Warning] Written incomplete: ")) << exported.log;
    EXPECT_EQ(c.shared ? 0u : 1u, Occurrences(exported.log, "its recipients and attachments and 1 large values"));
    if (c.shared) {
      EXPECT_GT(OutputBytes(exported), kMessages * kAttachmentBytes);
    } else {
      EXPECT_THAT(exported.brief, testing::Not(HasSubstr("Operation completed successfully")));
      EXPECT_LT(OutputBytes(exported), 2 * sourceBytes + 1024 * 1024) << sourceBytes;
    }
    for (const PSTOutputFile& file : exported.result.pstFiles) EXPECT_TRUE(pst_testing::FollowsPstFormat(file.path));

    const auto store = OpenSource(path_);
    ASSERT_TRUE(store);
    const Converted converted = ConvertAll(*store);
    store->Close({}, {});
    EXPECT_TRUE(converted.failures.empty());
    EXPECT_EQ(kMessages, converted.items);
    EXPECT_EQ(borrowersNamed, converted.incomplete);
    EXPECT_EQ(c.shared ? kMessages : 1, converted.withAttachment);
    if (!c.shared) EXPECT_LT(converted.bytes, 2 * kAttachmentBytes);
  }
}

// A file whose trees name the same data more often than its blocks can hold it is read up to its
// bound and no further: the message that would pass it fails, naming the rest of the folder, and
// the export ends partially done, with what it wrote bounded.
TEST_F(PSTSharedSubnodeTreeTest, WhatAnExportReadsOutOfAFileIsBounded) {
  WriteSource(static_cast<uint16_t>(kMessages));
  const uint64_t bound = 4 * kAttachmentBytes;
  const auto store = Store();
  const source_export::Exported exported =
      source_export::ExportSource(store, temp_.Path() / "chosen", [&] { store->SetSourceReadBound(bound); });
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.failedCount);
  EXPECT_GE(exported.result.outcome.processedCount, 3);
  EXPECT_LE(exported.result.outcome.processedCount, 4);
  EXPECT_TRUE(exported.BriefHas("and the rest of the folder")) << exported.brief;
  EXPECT_TRUE(exported.LogHas("as much as its blocks can hold 4 times over")) << exported.log;
  EXPECT_LT(OutputBytes(exported), bound + 1024 * 1024);

  EXPECT_EQ(4 * 100 + PSTAssetStore::kSourceReadFloor, PSTAssetStore::SourceReadBoundOf(100, false));
  EXPECT_EQ(4 * 100 * 128 + PSTAssetStore::kSourceReadFloor, PSTAssetStore::SourceReadBoundOf(100, true));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
