#include "engine/pst/ExportAgent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/framework/IOutputStoreProvider.h"
#include "engine/framework/testing/FakeOutputStore.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/pst/ReadAhead.h"
#include "engine/pst/WalkBegunAhead.h"
#include "engine/pst/testing/ScriptedIterator.h"
#include "pst/ndb/io_error.h"

namespace {

using namespace ZentrelMIMEEngineCommon;
using testing::ElementsAre;
using testing::HasSubstr;

const std::wstring kDoubleRule(70, L'=');
// The closing lines of a failed and of a partial export.
const std::wstring kFailedLine = L"Operation failed. Look in the detailed log for the lines marked \"[Error]\".\n";
const std::wstring kPartialLine =
    L"Operation completed partially: some items were skipped, left out or written incomplete. Look in the detailed "
    L"log for the lines marked \"[Error]\", \"[Skipped]\", \"[Warning]\" or \"WARNING\", and for \"Not read\" and "
    L"\"Not taken\".\n";
const std::wstring kSingleRule(70, L'-');
const std::wstring kItemFailed = L"[Error] Error occurred while converting this item.\r\n";

// Maps every source folder by its path into one fake output store; `answer`, when set, is asked
// first and a non-zero answer refuses the request.
class TestProvider : public IOutputStoreProvider {
 public:
  TestProvider() : store(boost::make_shared<FakeOutputStore>()) { store->Open({}, {}, {}, {}, true, 0, {}, {}); }

  OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                      const boost::shared_ptr<IAsset>& asset, bool mergeAll,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& outputFolder) override {
    ++requests;
    lastMergeAll = mergeAll;
    if (!asset) ++folderRequests;
    if (answer && asset) {
      const OperationResultCode code = answer(*asset);
      if (code != kOperationSucceeded) return code;
    }
    if (asset && (mergeAll || asset->GetName().starts_with(L"contact"))) {
      return store->GetDefaultFolderMutable(kAssetContact, true, cancelable, logger, outputFolder);
    }
    boost::shared_ptr<IAssetFolderMutable> root = store->GetRootFolderMutable();
    return store->MapAssetFolderRelative(sourceFolder, root, true, "", cancelable, logger, outputFolder);
  }
  std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() override { return {store}; }
  OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<void>& handle) override {
    store->Close(presenter, handle);
    return kOperationSucceeded;
  }

  boost::shared_ptr<FakeOutputStore> store;
  std::function<OperationResultCode(IAsset&)> answer;
  int requests = 0;
  // Requests without an item: for a folder kept when empty.
  int folderRequests = 0;
  bool lastMergeAll = false;
};

// Import answers by item name: "<anything>:<code>" answers that code; others are written.
AssetOperationResult AnswerByName(FakeOutputFolder&, IAsset& asset) {
  const std::wstring name = asset.GetName();
  const size_t colon = name.rfind(L':');
  if (colon == std::wstring::npos) return {kImportWritten, "", ""};
  return {static_cast<uint32_t>(std::stoul(name.substr(colon + 1))), "", ""};
}

class ExportAgentTest : public testing::Test {
 protected:
  // A source store with the given folders, opened.
  boost::shared_ptr<FakeSourceStore> Source(std::vector<FakeFolderEntry> folders,
                                            const std::string& path = "/mail/source") {
    auto store = boost::make_shared<FakeSourceStore>(std::move(folders), path);
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    return store;
  }

  ExportOutcome Run(const std::vector<boost::shared_ptr<IAssetFolder>>& folders, bool withPresenter = true) {
    agent.totalFolderCount = static_cast<int64_t>(folders.size());
    agent.retryDelaySeconds = 0;
    return agent.DoExport(withPresenter ? progress : nullptr, folders, logger, progress, provider, kIterateAll, true,
                          foldersDone);
  }

  // The lines that reached the brief report.
  std::vector<std::wstring> Brief() const {
    std::vector<std::wstring> lines;
    for (const auto& line : logger->Lines()) {
      if (line.toMemory) lines.push_back(line.message);
    }
    return lines;
  }
  std::vector<std::wstring> Messages() const { return logger->Messages(); }
  int CountLines(const std::wstring& text) const {
    int count = 0;
    for (const auto& line : logger->Lines()) count += line.message == text;
    return count;
  }
  std::vector<std::wstring> Imported() const {
    std::vector<std::wstring> names;
    for (const auto& import : provider->store->imports) names.push_back(import.itemName);
    return names;
  }

  // The export hands items between threads (ReadAhead): a fault there leaves it waiting for good.
  const TestDeadline deadline{std::chrono::seconds(30)};
  ExportAgent agent;
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
  boost::shared_ptr<RecordingProgress> progress = boost::make_shared<RecordingProgress>();
  boost::shared_ptr<TestProvider> provider = boost::make_shared<TestProvider>();
  int64_t foldersDone = 0;
};

TEST_F(ExportAgentTest, NoFoldersGivesTheFrameOfTheReportAndNothingElse) {
  const ExportOutcome outcome = Run({});
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(0, outcome.processedCount + outcome.failedCount + outcome.ignoredCount + outcome.skippedCount);
  const auto lines = Messages();
  ASSERT_EQ(4u, lines.size());
  EXPECT_TRUE(lines[0].starts_with(L"Export process began at: "));
  EXPECT_EQ(kSingleRule, lines[1]);
  EXPECT_EQ(L"Operation completed successfully.\n", lines[2]);
  EXPECT_TRUE(lines[3].starts_with(L"Export process ended at: "));
  EXPECT_EQ(0, provider->requests);
}

// An item written without some of its parts, whether its conversion named them (the import's
// leftOut, also with a file that has reached its size limit) or its source holds only a part of it
// (its client had not downloaded it whole), is counted as processed and as written incomplete,
// named with what it lacks in the log and the brief report, and the export does not say it
// succeeded.
TEST_F(ExportAgentTest, AnItemWrittenIncompleteIsNamedAndTheExportEndsWithWarnings) {
  struct Case {
    const wchar_t* item;
    uint32_t code;
    std::vector<std::wstring> leftOut;
    const wchar_t* named;
  };
  const Case cases[] = {
      {L"incomplete b", kImportWritten, {}, L"incomplete b - its source holds only a part of it"},
      {L"b",
       kImportWritten,
       {L"attachment \"x.pdf\" could not be read"},
       L"b - attachment \"x.pdf\" could not be read"},
      {L"b", kImportWrittenSizeLimitReached, {L"one", L"two"}, L"b - one; two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.named));
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    provider->store->importAnswer = [&c](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
      if (asset.GetName() == L"a") return {kImportWritten, "", ""};
      return {c.code, "", "", c.leftOut};
    };
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", c.item}}});
    const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
    EXPECT_EQ(kOperationWarnings, outcome.code);
    EXPECT_EQ(2, outcome.processedCount);
    EXPECT_EQ(1, outcome.incompleteCount);
    EXPECT_EQ(0, outcome.failedCount);
    const std::wstring line = std::wstring(L"[Warning] Written incomplete: ") + c.named;
    EXPECT_THAT(Brief(), testing::Contains(line));
    EXPECT_EQ(1, CountLines(line));
    EXPECT_EQ(0, CountLines(L"Operation completed successfully.\n"));
    EXPECT_EQ(1, CountLines(kPartialLine));
    EXPECT_EQ(1, CountLines(L"Total number of items written incomplete (see \"Written incomplete\" in the detailed "
                            L"log): 1"));
  }
}

// A folder of a whole store being copied (kFolderFlagKeptWhenEmpty) gets its place in the output
// without items, begun and ended as for items; another empty folder does not. Associated items
// are written and counted apart from the items.
TEST_F(ExportAgentTest, AFolderKeptWhenEmptyGetsItsPlaceAndAssociatedItemsAreCountedApart) {
  const auto source = Source({{{L"Kept"}, kFolderMail, {}},
                              {{L"Plain"}, kFolderMail, {}},
                              {{L"Inbox"}, kFolderMail, {L"a", L"associated view"}}});
  source->Folder({L"Kept"})->SetFolderFlags(kFolderFlagKeptWhenEmpty, nullptr, nullptr);
  source->Folder({L"Inbox"})->SetFolderFlags(kFolderFlagKeptWhenEmpty, nullptr, nullptr);
  const ExportOutcome outcome =
      Run({source->Folder({L"Kept"}), source->Folder({L"Plain"}), source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_EQ(1, outcome.associatedCount);
  EXPECT_EQ(1, provider->folderRequests);
  const auto root = provider->store->GetRootFolder();
  EXPECT_TRUE(root->GetSubFolder(L"Kept"));
  EXPECT_FALSE(root->GetSubFolder(L"Plain"));
  EXPECT_EQ(Imported(), (std::vector<std::wstring>{L"a", L"associated view"}));
  EXPECT_EQ(1, CountLines(L"Saved As: " + ZentrelStringUtilities::UTF8ToWString(provider->store->GetSourcePath()) +
                          L"/Kept"));
  EXPECT_EQ(1, CountLines(L"Associated Item Count: 1"));
  EXPECT_EQ(1, CountLines(L"Total number of items processed: 1"));
  EXPECT_EQ(1, CountLines(L"Total number of associated items (views, rules, forms, settings) copied: 1"));
}

// A source that left something out when it was loaded gives no success, however well the items
// it has are written.
TEST_F(ExportAgentTest, ASourceThatLeftSomethingOutEndsWithWarnings) {
  agent.sourceIncomplete = true;
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_EQ(0, CountLines(L"Operation completed successfully.\n"));
  EXPECT_EQ(1, CountLines(kPartialLine));
}

// The check of the output runs once every folder is walked and before the closing lines: it sees
// the walk's outcome, its lines come before the verdict, and the verdict, said once, is the worse
// of the walk's and its own; a stop asked for during the check ends the export as stopped.
TEST_F(ExportAgentTest, TheOutputCheckComesBeforeTheOneVerdictItMayMakeWorse) {
  const std::wstring kCheckedPartial =
      L"Operation completed partially: look in this report for the lines marked \"[Warning]\".\n";
  const struct {
    const char* name;
    OperationResultCode checked;
    bool stopDuringCheck;
    OperationResultCode code;
    std::wstring verdict;
  } cases[] = {
      {"the output as written", kOperationSucceeded, false, kOperationSucceeded,
       L"Operation completed successfully.\n"},
      {"the output with warnings", kOperationWarnings, false, kOperationWarnings, kCheckedPartial},
      {"the output failed", kOperationFailed, false, kOperationFailed, kFailedLine},
      {"a stop during the check", kOperationFailed, true, kOperationAborted, L"Operation canceled by user.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger = boost::make_shared<RecordingLogger>();
    progress = boost::make_shared<RecordingProgress>();
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b"}}});
    std::optional<ExportOutcome> walked;
    agent.checkOutput = [&](const ExportOutcome& outcome) {
      walked = outcome;
      logger->Log(L"checked", true, true);
      if (c.stopDuringCheck) progress->Cancel();
      return c.checked;
    };
    const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(kOperationSucceeded, walked->code);
    EXPECT_EQ(2, walked->processedCount);
    EXPECT_EQ(c.code, outcome.code);
    EXPECT_EQ(2, outcome.processedCount);
    const std::vector<std::wstring> brief = Brief();
    const auto checked = std::find(brief.begin(), brief.end(), L"checked");
    ASSERT_NE(brief.end(), checked);
    ASSERT_LT(checked + 2, brief.end());
    EXPECT_EQ(kSingleRule, checked[1]);
    EXPECT_EQ(c.verdict, checked[2]);
    EXPECT_EQ(1, std::count_if(brief.begin(), brief.end(),
                               [](const std::wstring& line) { return line.starts_with(L"Operation "); }));
  }
}

// Messages saved and others left out (a folder that could not be read, an item that failed): the
// export completed, with warnings, and says so, naming each item left out in the brief report too;
// only an export that saved nothing and left something out failed.
TEST_F(ExportAgentTest, AnExportThatSavedMessagesAndLeftOthersOutCompletesWithWarnings) {
  const std::wstring& partial = kPartialLine;
  provider->store->importAnswer = AnswerByName;
  const auto source =
      Source({{{L"Lost"}, kFolderMail, {L"x"}}, {{L"Inbox"}, kFolderMail, {L"a", L"bad:3", L"b", L"c", L"d"}}});
  source->Folder({L"Lost"})->makeIterator = [] {
    auto iterator = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{});
    iterator->beginAnswer = kOperationFailed;
    return iterator;
  };
  const ExportOutcome outcome = Run({source->Folder({L"Lost"}), source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(4, outcome.processedCount);
  EXPECT_EQ(1, outcome.failedCount);
  EXPECT_EQ(1, outcome.failedFolderCount);
  EXPECT_EQ(1, CountLines(partial));
  EXPECT_EQ(0, CountLines(kFailedLine));
  const std::vector<std::wstring> brief = Brief();
  EXPECT_EQ(1, std::count(brief.begin(), brief.end(), L"[Error] Failed item: bad:3 - the conversion failed"));

  // Nothing saved: the export failed.
  logger = boost::make_shared<RecordingLogger>();
  provider = boost::make_shared<TestProvider>();
  provider->store->importAnswer = AnswerByName;
  const auto nothing = Source({{{L"Inbox"}, kFolderMail, {L"bad:3", L"worse:3"}}});
  EXPECT_EQ(kOperationFailed, Run({nothing->Folder({L"Inbox"})}).code);
  EXPECT_EQ(1, CountLines(kFailedLine));
}

// The brief report names the first hundred items left out one by one and counts the rest, each of
// which the detailed log names.
TEST_F(ExportAgentTest, TheBriefReportNamesTheFirstItemsLeftOutAndCountsTheRest) {
  provider->store->importAnswer = AnswerByName;
  std::vector<std::wstring> items{L"kept"};
  for (int i = 0; i < 103; ++i) items.push_back(L"bad" + std::to_wstring(i) + L":3");
  const auto source = Source({{{L"Inbox"}, kFolderMail, items}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(103, outcome.failedCount);
  int named = 0;
  for (const std::wstring& line : Brief()) named += line.starts_with(L"[Error] Failed item: ");
  EXPECT_EQ(100, named);
  EXPECT_EQ(1, CountLines(L"Items left out and not named above (the detailed log names each): 3"));
  EXPECT_EQ(1, CountLines(L"[Error] Failed item: bad102:3 - the conversion failed"));
}

TEST_F(ExportAgentTest, WritesEveryItemAndLogsTheFoldersOfOneStoreUnderOneSourceLine) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b"}}, {{L"Work", L"Projects"}, kFolderMail, {L"c"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Work", L"Projects"})});

  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(3, outcome.processedCount);
  EXPECT_EQ(2, foldersDone);
  EXPECT_THAT(Imported(), ElementsAre(L"a", L"b", L"c"));
  EXPECT_EQ(L"/Work/Projects", provider->store->imports[2].folderPath);
  EXPECT_THAT(provider->store->events,
              ElementsAre(L"begin /Inbox", L"end /Inbox", L"begin /Work/Projects", L"end /Work/Projects"));
  EXPECT_FALSE(provider->lastMergeAll);
  EXPECT_EQ(3, progress->advanced);
  EXPECT_EQ(L"Overall: Folders [ 2 / 2 ]", progress->foldersLabel);
  EXPECT_EQ(L"Folder: Projects", progress->currentName);
  EXPECT_THAT(progress->filePaths, ElementsAre(L"/mail/source"));
  EXPECT_THAT(progress->messages, ElementsAre(L"a", L"b", L"c"));

  const auto brief = Brief();
  ASSERT_EQ(16u, brief.size());
  EXPECT_EQ(L"Processing Content From: /mail/source", brief[1]);
  EXPECT_EQ(kDoubleRule, brief[2]);
  EXPECT_EQ(L"Begin processing Folder: /Inbox", brief[3]);
  EXPECT_EQ(L"", brief[4]);  // after "Saved As: "
  EXPECT_EQ(L"Processed Item Count: 2", brief[5]);
  EXPECT_EQ(L"", brief[6]);
  EXPECT_EQ(L"Begin processing Folder: /Work/Projects", brief[8]);
  EXPECT_EQ(L"Processed Item Count: 1", brief[10]);
  EXPECT_EQ(kSingleRule, brief[12]);
  EXPECT_EQ(L"Operation completed successfully.\n", brief[13]);
  EXPECT_EQ(L"Total number of items processed: 3", brief[14]);
  EXPECT_EQ(1, CountLines(L"Saved As: /fake/output.pst/Inbox"));
  EXPECT_EQ(1, CountLines(L"End processing Folder: Projects"));
}

// A folder nested deeply is named in full where its path fits PATH_MAX, and by its ends beyond:
// every line stays bounded however deep the tree, and names its first and last folders.
TEST_F(ExportAgentTest, TheLinesOfADeepFolderNameItsPathByItsEndsBeyondPathMax) {
  struct Case {
    size_t depth;
    bool whole;
  };
  for (const Case& c : {Case{500, true}, Case{1000, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.depth);
    // Names of six characters: a path of 7 * depth.
    std::vector<std::wstring> names;
    std::wstring path;
    for (size_t level = 0; level < c.depth; ++level) {
      wchar_t name[8];
      std::swprintf(name, 8, L"F%05zu", level);
      names.emplace_back(name);
      path += L"/" + names.back();
    }
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    const auto source = Source({{names, kFolderMail, {L"a"}}});
    EXPECT_EQ(1, Run({source->Folder(names)}).processedCount);

    std::wstring begin;
    std::wstring savedAs;
    for (const auto& line : logger->Lines()) {
      EXPECT_LE(line.message.size(), kLoggedPathLimit + 64);
      if (line.message.starts_with(L"Begin processing Folder: ")) begin = line.message.substr(25);
      if (line.message.starts_with(L"Saved As: /fake/output.pst")) savedAs = line.message.substr(26);
    }
    EXPECT_EQ(begin, savedAs);
    if (c.whole) {
      EXPECT_EQ(path, begin);
      continue;
    }
    EXPECT_LE(begin.size(), kLoggedPathLimit);
    EXPECT_TRUE(begin.starts_with(L"/F00000/F00001/F00002/")) << begin.substr(0, 40);
    EXPECT_TRUE(begin.ends_with(L"/" + names[c.depth - 2] + L"/" + names.back())) << begin.substr(begin.size() - 40);
    // The ends are cut between names, around the ellipsis.
    const size_t ellipsis = begin.find(L"/.../");
    ASSERT_NE(std::wstring::npos, ellipsis);
    EXPECT_EQ(path.substr(0, ellipsis + 1), begin.substr(0, ellipsis + 1));
    EXPECT_TRUE(path.ends_with(begin.substr(ellipsis + 4)));
    EXPECT_GT(begin.size(), kLoggedPathLimit - 2 * 7);
  }
}

// The rule itself, to any depth: a path that fits is named whole; a longer one by its whole first
// and last names within the bound, and a name longer than an end is cut.
TEST(LoggedPathTest, APathBeyondPathMaxIsNamedByItsEndsWithinTheBound) {
  const auto nested = [](size_t depth) {
    std::wstring path;
    for (size_t level = 0; level < depth; ++level) path += L"/F" + std::to_wstring(100000 + level);
    return path;
  };
  struct Case {
    std::wstring path;
    std::wstring head;
    std::wstring tail;
  };
  const std::wstring longName(5000, L'n');
  for (const Case& c :
       {Case{nested(500), L"", L""}, Case{nested(1000), L"/F100000/F100001/", L"/F100998/F100999"},
        Case{nested(5000), L"/F100000/", L"/F104999"}, Case{nested(20000), L"/F100000/", L"/F119999"},
        Case{L"/" + longName, L"/nnn", L"nnn"}, Case{L"/" + longName + L"/Inbox", L"/nnn", L"n.../Inbox"}}) {
    SCOPED_TRACE(c.path.size());
    const std::wstring logged = LoggedPath(c.path);
    if (c.head.empty()) {
      EXPECT_EQ(c.path, logged);
      continue;
    }
    EXPECT_LE(logged.size(), kLoggedPathLimit);
    EXPECT_GT(logged.size(), kLoggedPathLimit / 2);
    EXPECT_TRUE(logged.starts_with(c.head)) << logged.substr(0, 20);
    EXPECT_TRUE(logged.ends_with(c.tail)) << logged.substr(logged.size() - 20);
    const size_t ellipsis = logged.find(L"...");
    ASSERT_NE(std::wstring::npos, ellipsis);
    EXPECT_TRUE(c.path.starts_with(logged.substr(0, ellipsis)));
    EXPECT_TRUE(c.path.ends_with(logged.substr(ellipsis + 3)));
  }
}

TEST_F(ExportAgentTest, EachImportCodeIsCountedAndSetsTheOutcome) {
  struct Case {
    uint32_t code;
    int64_t processed, failed, ignored, skipped;
    OperationResultCode outcome;
    bool itemFailedLine;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 0, kOperationSucceeded, false}, {1, 0, 0, 0, 1, kOperationWarnings, false},
      {2, 0, 0, 1, 0, kOperationSucceeded, false}, {3, 0, 1, 0, 0, kOperationFailed, true},
      {4, 0, 1, 0, 0, kOperationFailed, true},     {5, 1, 0, 0, 0, kOperationSucceeded, false},
      {7, 0, 1, 0, 0, kOperationFailed, true},     {9, 0, 1, 0, 0, kOperationFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    provider->store->importAnswer = AnswerByName;
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"item:" + std::to_wstring(c.code)}}});
    const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
    EXPECT_EQ(c.outcome, outcome.code);
    EXPECT_EQ(c.processed, outcome.processedCount);
    EXPECT_EQ(c.failed, outcome.failedCount);
    EXPECT_EQ(c.ignored, outcome.ignoredCount);
    EXPECT_EQ(c.skipped, outcome.skippedCount);
    EXPECT_EQ(c.itemFailedLine ? 1 : 0, CountLines(kItemFailed));
    EXPECT_EQ(1, provider->requests);  // never offered twice
    // Given up with no stop asked (code 7), an item counts as failed; given up at a stop it is not
    // counted done (AStopSeenWhileAnItemIsInHandGivesTheItemUp).
    EXPECT_EQ(1, progress->advanced);
    progress->advanced = 0;
  }
}

TEST_F(ExportAgentTest, TheItemThatFillsTheFileIsWrittenOnceAndTheNextGoesOn) {
  provider->store->importAnswer = AnswerByName;
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"big:5", L"c"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(3, outcome.processedCount);
  EXPECT_EQ(3, provider->requests);
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 3"));
}

// A failed item is logged with its reason and the walk goes on, through every folder; the brief
// report names the folders in which items failed.
TEST_F(ExportAgentTest, TheWorstOutcomeIsKeptAndAFailedItemEndsNothing) {
  provider->store->importAnswer = [](FakeOutputFolder& folder, IAsset& asset) {
    AssetOperationResult result = AnswerByName(folder, asset);
    if (result.code == kImportFailed) result.message = "it was broken";
    return result;
  };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"bad:3", L"skip:1", L"fine"}},
                              {{L"Sent"}, kFolderMail, {L"s"}},
                              {{L"Old"}, kFolderMail, {L"worse:3"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"}), source->Folder({L"Old"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
  EXPECT_EQ(2, outcome.failedCount);
  EXPECT_EQ(1, outcome.skippedCount);
  EXPECT_EQ(2, outcome.processedCount);
  EXPECT_EQ(3, foldersDone);
  EXPECT_THAT(Imported(), ElementsAre(L"fine", L"s"));
  EXPECT_EQ(1, CountLines(L"[Error] Failed item: bad:3 - it was broken"));
  const std::vector<std::wstring> brief = Brief();
  const auto listed = std::find(brief.begin(), brief.end(), L"Folders with items that failed or could not be read:");
  ASSERT_NE(listed, brief.end());
  EXPECT_THAT(std::vector<std::wstring>(listed + 1, brief.end() - 1),
              ElementsAre(L"    " + source->Folder({L"Inbox"})->GetFullPath(),
                          L"    " + source->Folder({L"Old"})->GetFullPath()));
  EXPECT_EQ(1, CountLines(L"Skipped Item Count: 1"));
  EXPECT_EQ(2, CountLines(L"Failed Item Count: 1"));
  EXPECT_EQ(1, CountLines(kPartialLine));
  EXPECT_EQ(1, CountLines(L"Total number of items skipped or failed: 3")) << "no support address, no sentence";
}

TEST_F(ExportAgentTest, SkippedItemsLeaveTheExportGoingWithAPartialResult) {
  provider->store->importAnswer = AnswerByName;
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"skip:1"}}, {{L"Sent"}, kFolderMail, {L"s", L"gone:2"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(2, foldersDone);
  EXPECT_EQ(1, outcome.ignoredCount);
  EXPECT_EQ(1, CountLines(kPartialLine));
  EXPECT_EQ(1, CountLines(L"Total number of items skipped or failed: 1"));
}

TEST_F(ExportAgentTest, ResultsTheSourceSkippedAreCountedAndDeletedOnesAreNot) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  const auto folder = source->Folder({L"Inbox"});
  folder->makeIterator = [] {
    return boost::make_shared<ScriptedIterator>(
        std::vector<ScriptItem>{{L"x", kQuerySkipped}, {L"y", kQueryDeleted}, {L"z", kQueryModified}});
  };
  const ExportOutcome outcome = Run({folder});
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(1, outcome.skippedCount);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_THAT(Imported(), ElementsAre(L"z"));
  EXPECT_EQ(1, CountLines(L"[Skipped] The source could not supply the item uid-0"));
}

TEST_F(ExportAgentTest, AnItemWithoutAnAssetFails) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  const auto folder = source->Folder({L"Inbox"});
  folder->makeIterator = [] {
    ScriptItem noResult;
    noResult.noResult = true;
    return boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{{L""}, noResult, {L"ok"}});
  };
  const ExportOutcome outcome = Run({folder});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
  EXPECT_EQ(2, outcome.failedCount);
  EXPECT_EQ(1, outcome.processedCount);
  // What failed is said as it is, once: reading the item, not converting it; there is no backup.
  EXPECT_EQ(2, CountLines(L"[Error] Failed item: (unnamed) - the item could not be read from its source"));
  EXPECT_EQ(0, CountLines(kItemFailed));
  for (const std::wstring& line : Messages()) {
    EXPECT_TRUE(!line.starts_with(L"[Error]") || line.starts_with(L"[Error] Failed item: ")) << line;
  }
  for (const std::wstring& line : Messages()) EXPECT_EQ(line.find(L"backup"), std::wstring::npos) << line;
}

TEST_F(ExportAgentTest, FoldersThatCannotBeWalkedAreCountedAndTheExportGoesOn) {
  const auto source = Source(
      {{{L"NoIterator"}, kFolderMail, {L"a"}}, {{L"NoUnits"}, kFolderMail, {L"b"}}, {{L"Fine"}, kFolderMail, {L"c"}}});
  source->Folder({L"NoIterator"})->makeIterator = [] { return boost::shared_ptr<IAssetIterator>(); };
  source->Folder({L"NoUnits"})->makeIterator = [] {
    auto iterator = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{{L"b"}});
    iterator->unitCountAnswer = kOperationFailed;
    return iterator;
  };
  const ExportOutcome outcome =
      Run({source->Folder({L"NoIterator"}), source->Folder({L"NoUnits"}), source->Folder({L"Fine"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
  EXPECT_EQ(2, outcome.failedFolderCount);
  EXPECT_EQ(3, foldersDone);
  EXPECT_THAT(Imported(), ElementsAre(L"c"));
  EXPECT_EQ(1, CountLines(L"[Error] Failed to retrieve items of this folder."));
  EXPECT_EQ(1, CountLines(L"[Error] Failed to retrieve Unit count for this folder."));
  EXPECT_EQ(1, CountLines(L"Total number of folders that could not be read: 2"));
  EXPECT_EQ(1, CountLines(kPartialLine));
}

TEST_F(ExportAgentTest, AFailedBeginFailsItsFolderAndTheExportGoesOn) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}, {{L"Sent"}, kFolderMail, {L"s"}}});
  source->Folder({L"Inbox"})->makeIterator = [] {
    auto iterator = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{});
    iterator->busyBegins = 2;
    iterator->beginAnswer = 17;
    return iterator;
  };
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // an unknown code leaves the folder out, never a success
  EXPECT_EQ(2, foldersDone);
  EXPECT_EQ(1, outcome.failedFolderCount);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_EQ(1, CountLines(L"[Error] Failed to retrieve items of this folder."));
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 1"));
}

TEST_F(ExportAgentTest, AFailedMapIsCountedAsFailedAndAnUnwritableOutputFailsTheExport) {
  provider->answer = [](IAsset& asset) { return asset.GetName() == L"lost" ? kOperationFailed : kOperationSucceeded; };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"lost", L"kept"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
  EXPECT_EQ(1, outcome.failedCount);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_EQ(1, CountLines(L"[Error] Failed to map this folder: /Inbox"));
  EXPECT_EQ(1, CountLines(L"Failed Item Count: 1"));
  EXPECT_EQ(2, progress->advanced);
}

TEST_F(ExportAgentTest, BusyStepsAreTriedAgainAndEachItemCountsOnce) {
  int busyMaps = 2;
  provider->answer = [&](IAsset&) { return busyMaps-- > 0 ? kOperationBusy : kOperationSucceeded; };
  int busyImports = 3;
  provider->store->importAnswer = [&](FakeOutputFolder&, IAsset&) -> AssetOperationResult {
    return {busyImports-- > 0 ? kImportRetry : kImportWritten, "", ""};
  };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  boost::shared_ptr<ScriptedIterator> iterator;
  source->Folder({L"Inbox"})->makeIterator = [&] {
    ScriptItem item{L"a"};
    item.busyFetches = 2;
    iterator = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{item});
    iterator->busyBegins = 2;
    return iterator;
  };
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_EQ(3, iterator->beginCalls);
  EXPECT_EQ(3, provider->requests);
  EXPECT_THAT(Imported(), ElementsAre(L"a"));
}

TEST_F(ExportAgentTest, ACancelRequestEndsABusyRetry) {
  agent.retryDelaySeconds = 0;
  int tries = 0;
  provider->store->importAnswer = [&](FakeOutputFolder&, IAsset&) -> AssetOperationResult {
    if (++tries == 5) progress->Cancel();
    return {kImportRetry, "", ""};
  };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b"}}, {{L"Sent"}, kFolderMail, {L"s"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationAborted, outcome.code);
  EXPECT_EQ(5, tries);
  EXPECT_EQ(0, outcome.processedCount + outcome.failedCount);
  EXPECT_EQ(1, foldersDone);
  EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox"));
  EXPECT_EQ(1, CountLines(L"Operation canceled by user.\n"));
}

TEST_F(ExportAgentTest, ACancelRequestEndsTheFolderWithItsClosingLines) {
  provider->store->importAnswer = [&](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
    if (asset.GetName() == L"b") progress->Cancel();
    return {kImportWritten, "", ""};
  };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b", L"c"}}, {{L"Sent"}, kFolderMail, {L"s"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationAborted, outcome.code);
  EXPECT_EQ(2, outcome.processedCount);
  EXPECT_THAT(Imported(), ElementsAre(L"a", L"b"));
  EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox"));
  EXPECT_EQ(1, CountLines(L"Saved As: /fake/output.pst/Inbox"));
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 2"));
  EXPECT_EQ(1, CountLines(L"Operation canceled by user.\n"));
  EXPECT_EQ(1, CountLines(L"Total number of items processed: 2"));
}

// A stop seen while an item is in hand, by its writing (which gives the item up) or by the making
// of its output folder (a new output file given up), ends the export with the items before it:
// the item is neither written nor failed, and the folder is named as the one the export stopped in.
TEST_F(ExportAgentTest, AStopSeenWhileAnItemIsInHandGivesTheItemUp) {
  const struct {
    const char* name;
    bool byTheWriting;
  } cases[] = {{"the item's writing", true}, {"the making of its output folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress = boost::make_shared<RecordingProgress>();
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    if (c.byTheWriting) {
      provider->store->importAnswer = [&](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
        if (asset.GetName() != L"b") return {kImportWritten, "", ""};
        progress->Cancel();
        return {kImportCancelled, "", ""};
      };
    } else {
      provider->answer = [&](IAsset& asset) {
        if (asset.GetName() != L"b") return kOperationSucceeded;
        progress->Cancel();
        return kOperationAborted;
      };
    }
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b", L"c"}}});
    const auto inbox = source->Folder({L"Inbox"});
    const ExportOutcome outcome = Run({inbox});
    EXPECT_EQ(kOperationAborted, outcome.code);
    EXPECT_EQ(1, outcome.processedCount);
    EXPECT_EQ(0, outcome.failedCount);
    EXPECT_THAT(Imported(), ElementsAre(L"a"));
    EXPECT_EQ(1, CountLines(L"Operation canceled by user.\n"));
    EXPECT_THAT(Brief(), testing::Contains(L"Stopped in the folder " + inbox->GetFullPath() +
                                           L": 1 item of it written, the rest not exported."));
    for (const std::wstring& line : Messages()) {
      EXPECT_EQ(std::wstring::npos, line.find(L"[Error]")) << ZentrelStringUtilities::WStringToUTF8(line);
    }
  }
}

// Cancels as the `at`-th item is counted done (Advance), after it was written.
class CancelAtAdvance : public RecordingProgress {
 public:
  explicit CancelAtAdvance(int at) : at_(at) {}
  void Advance(int64_t units) override {
    RecordingProgress::Advance(units);
    if (++advances_ == at_) Cancel();
  }

 private:
  const int at_;
  int advances_ = 0;
};

// A stop at any moment ends the export as cancelled, never as a success: before it begins, while
// each item is written and after each is (the last item of a folder and of the export among them).
// The items written are those before the stop, and the report names every folder not written
// whole: the one the export stopped in, with the items of it written, and the count of those not
// begun with the first of them (the log names each).
TEST_F(ExportAgentTest, AStopAtAnyMomentEndsAsCancelledAndNamesWhatWasNotWritten) {
  const std::vector<FakeFolderEntry> entries = {{{L"Inbox"}, kFolderMail, {L"a", L"b"}},
                                                {{L"Sent"}, kFolderMail, {L"s"}},
                                                {{L"Drafts"}, kFolderMail, {}},
                                                {{L"Archive"}, kFolderMail, {L"x", L"y"}}};
  std::vector<std::wstring> all;
  for (const FakeFolderEntry& entry : entries) all.insert(all.end(), entry.items.begin(), entry.items.end());
  enum Moment { kBeforeTheExport, kDuringTheItem, kAfterTheItem };
  struct Case {
    Moment moment;
    size_t item;  // the item at which the stop comes (kDuringTheItem, kAfterTheItem)
  };
  std::vector<Case> cases{{kBeforeTheExport, 0}};
  for (size_t item = 0; item < all.size(); ++item) {
    cases.push_back({kDuringTheItem, item});
    cases.push_back({kAfterTheItem, item});
  }
  for (const Case& stop : cases) {
    const std::string where =
        (stop.moment == kBeforeTheExport ? std::string("before the export")
         : stop.moment == kDuringTheItem ? "during "
                                         : "after ") +
        (stop.moment == kBeforeTheExport ? "" : ZentrelStringUtilities::WStringToUTF8(all[stop.item]));
    SCOPED_TRACE(where);
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    progress = boost::make_shared<CancelAtAdvance>(stop.moment == kAfterTheItem ? static_cast<int>(stop.item) + 1 : 0);
    if (stop.moment == kBeforeTheExport) progress->Cancel();
    if (stop.moment == kDuringTheItem) {
      provider->store->importAnswer = [&](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
        if (asset.GetName() == all[stop.item]) progress->Cancel();
        return {kImportWritten, "", ""};
      };
    }
    const auto source = Source(entries);
    std::vector<boost::shared_ptr<IAssetFolder>> folders;
    for (const FakeFolderEntry& entry : entries) folders.push_back(source->Folder(entry.path));

    const ExportOutcome outcome = Run(folders);
    EXPECT_EQ(kOperationAborted, outcome.code);
    EXPECT_EQ(1, CountLines(L"Operation canceled by user.\n"));
    EXPECT_EQ(0, CountLines(L"Operation completed successfully.\n"));
    const size_t written = stop.moment == kBeforeTheExport ? 0 : stop.item + 1;
    EXPECT_EQ(std::vector<std::wstring>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(written)), Imported());
    EXPECT_EQ(static_cast<int64_t>(written), outcome.processedCount);

    // The folder stopped in (the one of the item, unless it was its last) and the first not begun.
    std::optional<size_t> stoppedIn;
    size_t stoppedAfter = 0;
    size_t firstNotBegun = 1;
    if (stop.moment != kBeforeTheExport) {
      size_t folder = 0, first = 0;
      while (stop.item >= first + entries[folder].items.size()) first += entries[folder++].items.size();
      if (stop.item + 1 < first + entries[folder].items.size()) {
        stoppedIn = folder;
        stoppedAfter = stop.item + 1 - first;
      }
      firstNotBegun = folder + 1;
    } else {
      stoppedIn = 0;
    }
    const std::vector<std::wstring> brief = Brief();
    const auto countIn = [](const std::vector<std::wstring>& lines, const std::wstring& start) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::wstring& line) { return line.starts_with(start); });
    };
    if (stoppedIn) {
      EXPECT_THAT(brief, testing::Contains(L"Stopped in the folder " + folders[*stoppedIn]->GetFullPath() + L": " +
                                           std::to_wstring(stoppedAfter) + (stoppedAfter == 1 ? L" item" : L" items") +
                                           L" of it written, the rest not exported."));
    }
    EXPECT_EQ(stoppedIn ? 1 : 0, countIn(brief, L"Stopped in the folder "));
    for (size_t i = 0; i < folders.size(); ++i) {
      EXPECT_EQ(i >= firstNotBegun ? 1 : 0, countIn(Messages(), L"Not exported: " + folders[i]->GetFullPath()))
          << ZentrelStringUtilities::WStringToUTF8(folders[i]->GetFullPath());
    }
    if (firstNotBegun < folders.size()) {
      EXPECT_THAT(brief, testing::Contains(L"Folders not exported: " + std::to_wstring(folders.size() - firstNotBegun) +
                                           L", the first of them " + folders[firstNotBegun]->GetFullPath() +
                                           L" (the detailed log names each)."));
    } else {
      EXPECT_EQ(0, countIn(brief, L"Folders not exported: "));
    }
    EXPECT_EQ(!stoppedIn && firstNotBegun == folders.size() ? 1 : 0,
              CountLines(L"Every folder chosen had been exported when the export stopped."));
  }
}

TEST_F(ExportAgentTest, AnExceptionEndsItsFolderWhoseOutputIsStillEndedAndTheNextFolderGoesOut) {
  provider->store->importAnswer = [](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
    if (asset.GetName() == L"b") throw std::runtime_error("disk broke");
    return {kImportWritten, "", ""};
  };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"b", L"c"}}, {{L"Sent"}, kFolderMail, {L"s"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
  EXPECT_EQ(2, outcome.processedCount);
  EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox", L"begin /Sent", L"end /Sent"));
  EXPECT_EQ(2, foldersDone);
  const auto brief = Brief();
  EXPECT_THAT(brief, testing::Contains(L"Exception occurred during conversion - disk broke"));
  EXPECT_THAT(brief, testing::Contains(L"    " + source->Folder({L"Inbox"})->GetFullPath()));
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 1")) << "the Sent folder's; the Inbox walk ended at b";
  EXPECT_EQ(1, CountLines(L"Total number of items processed: 2"));
}

// A file that could not be written is reported with the operation, the file and the system's
// reason; where the reason is the disk's, a plain sentence says so, once however many folders
// meet it. Other reasons get no sentence.
TEST_F(ExportAgentTest, AFailedWriteGivesTheSystemsReasonAndOncePlainlyWhenItIsTheDisks) {
  const struct {
    int errorNumber;
    bool systemError;  // thrown as a std::system_error rather than the PST file layer's error
    const wchar_t* plain;
  } cases[] = {
      {ENOSPC, false,
       L"The disk is full: make room on it, or choose an output folder on another disk, and export again."},
      {EDQUOT, false,
       L"The disk quota of this user is used up: make room, or choose an output folder on another disk, "
       L"and export again."},
      {EFBIG, false,
       L"The PST file has reached the largest file that this process may write (its file-size limit, ulimit -f) "
       L"or that the disk allows: raise the limit, or set a smaller maximum PST file size, and export again."},
      {ENOSPC, true,
       L"The disk is full: make room on it, or choose an output folder on another disk, and export again."},
      {EIO, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorNumber);
    logger = boost::make_shared<RecordingLogger>();
    provider->store->importAnswer = [&c](FakeOutputFolder&, IAsset&) -> AssetOperationResult {
      if (c.systemError) throw std::system_error(c.errorNumber, std::generic_category(), "writing /out/a.pst");
      throw pstcore::io_error("fwrite", "/out/a.pst", c.errorNumber);
    };
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a"}}, {{L"Sent"}, kFolderMail, {L"s"}}});
    EXPECT_EQ(kOperationFailed, Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})}).code);
    const std::wstring reason = ZentrelStringUtilities::UTF8ToWString(std::strerror(c.errorNumber));
    const std::wstring line = c.systemError
                                  ? L"Exception occurred during conversion - writing /out/a.pst: " + reason
                                  : L"Exception occurred during conversion - fwrite failed: /out/a.pst: " + reason;
    const auto brief = Brief();
    EXPECT_EQ(2, std::count(brief.begin(), brief.end(), line)) << "one for each folder";
    if (c.plain != nullptr) {
      ASSERT_EQ(1, std::count(brief.begin(), brief.end(), c.plain));
      EXPECT_EQ(*(std::find(brief.begin(), brief.end(), line) + 1), c.plain) << "right after the first failure";
    } else {
      for (const auto& l : brief) EXPECT_FALSE(l.starts_with(L"The disk") || l.starts_with(L"The PST file")) << l;
    }
  }
}

// The line of the items skipped or failed sends the user to the support team only when the
// application information has an address.
TEST_F(ExportAgentTest, TheSupportSentenceNeedsAnAddress) {
  class SupportInfo : public IAppInfo {
   public:
    std::string GetAppName() const override { return "app"; }
    std::string GetWebSite() const override { return ""; }
    std::string GetAlternateWebSite() const override { return ""; }
    std::string GetVersion() const override { return ""; }
    int64_t GetBuildNumber() const override { return 0; }
    std::string GetAppDataFolder() const override { return ""; }
    int64_t GetBuildDate() const override { return 0; }
    std::string GetSupportAddress() const override { return address; }
    std::string address;
  };
  const boost::shared_ptr<IAppInfo> before = GetAppInfo(AppInfoHolder());
  const auto info = boost::make_shared<SupportInfo>();
  SetAppInfo(AppInfoHolder(), info);
  provider->store->importAnswer = AnswerByName;
  for (const std::string address : {"", "help@example.org"}) {
    logger = boost::make_shared<RecordingLogger>();
    info->address = address;
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"bad:3"}}});
    Run({source->Folder({L"Inbox"})});
    EXPECT_EQ(1, CountLines(address.empty() ? std::wstring(L"Total number of items skipped or failed: 1")
                                            : L"Total number of items skipped or failed: 1 (Please contact our Support "
                                              L"Team for assistance at help@example.org)"))
        << address;
  }
  SetAppInfo(AppInfoHolder(), before);
}

TEST_F(ExportAgentTest, AnUnknownExceptionFailsTheExportThereWithItsSummary) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}, {{L"Sent"}, kFolderMail, {L"s"}}});
  source->Folder({L"Inbox"})->makeIterator = []() -> boost::shared_ptr<IAssetIterator> { throw 42; };
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"}), source->Folder({L"Sent"})});
  EXPECT_EQ(kOperationFailed, outcome.code);
  EXPECT_EQ(0, outcome.processedCount) << "no folder goes out after it";
  EXPECT_THAT(Brief(), testing::Contains(L"Unknown error occurred during conversion."));
  EXPECT_EQ(1, CountLines(kFailedLine));
}

TEST_F(ExportAgentTest, AChangeOfOutputFolderEndsTheOneLeft) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a", L"contact1", L"b"}}});
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})});
  EXPECT_EQ(3, outcome.processedCount);
  EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox", L"begin /Contacts", L"end /Contacts",
                                                   L"begin /Inbox", L"end /Inbox"));
  EXPECT_EQ(2, CountLines(L"Saved As: /fake/output.pst/Inbox"));
  EXPECT_EQ(1, CountLines(L"Saved As: /fake/output.pst/Contacts"));
}

TEST_F(ExportAgentTest, FilteredItemsAreNotCountedAndWithoutPresenterNoUnitCountIsAsked) {
  agent.assetFilter = [](const boost::shared_ptr<IAsset>& asset) { return asset && asset->GetName() != L"hidden"; };
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  source->Folder({L"Inbox"})->makeIterator = [] {
    auto iterator = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{{L"hidden"}, {L"shown"}});
    iterator->unitCountAnswer = kOperationFailed;
    return iterator;
  };
  const ExportOutcome outcome = Run({source->Folder({L"Inbox"})}, false);
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(1, outcome.processedCount);
  EXPECT_THAT(Imported(), ElementsAre(L"shown"));
}

TEST_F(ExportAgentTest, AnEmptySourceFolderWritesItsLinesWithoutAskingForAnOutput) {
  const auto source = Source({{{L"Empty"}, kFolderMail, {}}});
  const ExportOutcome outcome = Run({source->Folder({L"Empty"})});
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(0, provider->requests);
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 0"));
  EXPECT_TRUE(provider->store->events.empty());
}

// Items named "m0", "m1", ... of one folder, walked by a scripted iterator that logs and posts
// through what its folder hands it; `change` adjusts the items before the walk.
class ExportAgentReadAheadTest : public ExportAgentTest {
 protected:
  std::vector<boost::shared_ptr<IAssetFolder>> Walk(size_t count,
                                                    const std::function<void(std::vector<ScriptItem>&)>& change = {}) {
    std::vector<ScriptItem> items;
    for (size_t i = 0; i < count; ++i) items.push_back({L"m" + std::to_wstring(i)});
    if (change) change(items);
    source = Source({{{L"Inbox"}, kFolderMail, {}}});
    const boost::shared_ptr<FakeSourceFolder> folder = source->Folder({L"Inbox"});
    FakeSourceFolder* made = folder.get();
    folder->makeIterator = [this, made, items] {
      iterator = boost::make_shared<ScriptedIterator>(items);
      iterator->logger = made->iteratorLogger;
      iterator->presenter = made->iteratorPresenter;
      if (setUpIterator) setUpIterator(*iterator);
      return iterator;
    };
    return {folder};
  }

  // The log lines of a walk on one thread over items [0, count): each item's fetch, its name and
  // the move past it (not past the last item without `movePastLast`).
  static std::vector<std::wstring> WalkLines(size_t count, bool movePastLast = true) {
    std::vector<std::wstring> lines;
    for (size_t i = 0; i < count; ++i) {
      lines.push_back(L"fetched " + std::to_wstring(i));
      lines.push_back(L"m" + std::to_wstring(i));
      if (movePastLast || i + 1 < count) lines.push_back(L"moved past " + std::to_wstring(i));
    }
    return lines;
  }

  // The log lines of the iterator and the item names (an item's name comes with the break of the
  // empty line after it), in order.
  std::vector<std::wstring> ItemLines() const {
    std::vector<std::wstring> lines;
    for (std::wstring line : Messages()) {
      if (line.ends_with(L"\n")) line.pop_back();
      if (line.starts_with(L"fetched ") || line.starts_with(L"moved past ") ||
          (line.starts_with(L"m") && line.size() > 1 && iswdigit(line[1]))) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  boost::shared_ptr<FakeSourceStore> source;
  boost::shared_ptr<ScriptedIterator> iterator;
  // When set, called with each iterator Walk makes.
  std::function<void(ScriptedIterator&)> setUpIterator;
};

// Keeps what is shown of the item at hand (ShowItemProgress), each with the units advanced before
// it; the count of what was shown may be watched from any thread.
class ItemProgressRecording : public RecordingProgress {
 public:
  void ShowItemProgress(int64_t units) override {
    shown.push_back({advanced, units});
    ++shownCount;
  }
  struct Shown {
    int64_t advancedBefore;
    int64_t units;
  };
  std::vector<Shown> shown;
  std::atomic<size_t> shownCount{0};
};

// Reports growing work on the item at hand until `count` more progress was shown, in small steps
// of `phase` so that the export thread's own posting, once per interval, is met too. However long
// that takes on a loaded machine (a fault that never shows it ends at the test's deadline).
void ReportUntilShown(ItemProgressRecording& recording, ZentrelCommon::ItemProgress::Phase phase, size_t count) {
  const size_t target = recording.shownCount + count;
  for (uint64_t step = 1; recording.shownCount < target; ++step) {
    ZentrelCommon::ItemProgress::Report(phase, step, 1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(ExportAgentReadAheadTest, ItemsLogLinesAndProgressKeepTheOrderOfAWalkOnOneThread) {
  const size_t count = 150;  // several times what is loaded ahead at once
  const ExportOutcome outcome = Run(Walk(count));
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(static_cast<int64_t>(count), outcome.processedCount);
  EXPECT_EQ(ItemLines(), WalkLines(count));
  std::vector<std::wstring> names;
  std::vector<std::wstring> posted;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(L"m" + std::to_wstring(i));
    posted.push_back(names.back());
    posted.push_back(L"moved past " + std::to_wstring(i));
  }
  EXPECT_EQ(names, Imported());
  EXPECT_EQ(posted, progress->messages);
  EXPECT_EQ(WalkFetches(count), iterator->fetches);  // each item fetched once
  EXPECT_EQ(static_cast<int64_t>(count), progress->advanced);
}

TEST_F(ExportAgentReadAheadTest, SmallItemsShowNothingOfTheirOwn) {
  const auto recording = boost::make_shared<ItemProgressRecording>();
  progress = recording;
  setUpIterator = [](ScriptedIterator& walked) { walked.deferLoads = true; };
  const ExportOutcome outcome = Run(Walk(150));
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(150, recording->advanced);
  EXPECT_EQ(0u, recording->shownCount);
}

// While a large item is prepared on another thread and then written, the progress shown moves on
// with it, before the item is counted, never back and never past its units; small items show
// nothing of their own.
TEST_F(ExportAgentReadAheadTest, TheWorkOnALargeItemIsShownBeforeItIsCounted) {
  using Phase = ZentrelCommon::ItemProgress::Phase;
  const auto recording = boost::make_shared<ItemProgressRecording>();
  progress = recording;
  constexpr size_t kLarge = 20;
  constexpr int64_t kUnits = 1000000;
  std::atomic<bool> largeTakenOn{false};
  std::atomic<bool> preparedElsewhere{false};
  const std::thread::id exportThread = std::this_thread::get_id();
  setUpIterator = [&](ScriptedIterator& walked) {
    walked.deferLoads = true;
    walked.onLoaded = [&](size_t position) {
      if (position != kLarge) return;
      preparedElsewhere = std::this_thread::get_id() != exportThread;
      largeTakenOn = true;
      largeTakenOn.notify_all();
      ZentrelCommon::ItemProgress::ReportUnits(kUnits);
      ReportUntilShown(*recording, Phase::kParse, 3);
    };
  };
  provider->store->importAnswer = [&](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
    // The first item is written once a preparing thread has taken the large one on: with the
    // export held here, only one can.
    if (asset.GetName() == L"m0") largeTakenOn.wait(false);
    if (asset.GetName() == L"m" + std::to_wstring(kLarge)) ReportUntilShown(*recording, Phase::kWrite, 2);
    return {kImportWritten, "", ""};
  };
  const ExportOutcome outcome = Run(Walk(40, [&](std::vector<ScriptItem>& items) { items[kLarge].units = kUnits; }));
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(40, outcome.processedCount);
  EXPECT_TRUE(preparedElsewhere);
  // Every unit was added once, by the items' Advance.
  EXPECT_EQ(39 + kUnits, recording->advanced);
  ASSERT_GE(recording->shown.size(), 5u);
  int64_t before = 0;
  for (const ItemProgressRecording::Shown& shown : recording->shown) {
    EXPECT_EQ(static_cast<int64_t>(kLarge), shown.advancedBefore);  // the large item's, before its Advance
    EXPECT_GT(shown.units, before);
    EXPECT_LE(shown.units, kUnits);
    before = shown.units;
  }
  // The parse's share, then the writing's.
  EXPECT_GT(recording->shown.front().units, 0);
  EXPECT_LE(recording->shown[2].units,
            kUnits * (ZentrelCommon::ItemProgress::kReadShare + ZentrelCommon::ItemProgress::kParseShare) /
                ZentrelCommon::ItemProgress::kWhole);
  EXPECT_GT(recording->shown.back().units,
            kUnits * (ZentrelCommon::ItemProgress::kReadShare + ZentrelCommon::ItemProgress::kParseShare) /
                ZentrelCommon::ItemProgress::kWhole);
}

// An export told to write its first items alone walks, prepares and writes them on its own thread.
TEST_F(ExportAgentReadAheadTest, AnExportOfAFewItemsIsDoneOnItsOwnThreadAlone) {
  agent.writtenAloneFirst = {256, 16 << 20};
  setUpIterator = [](ScriptedIterator& walked) { walked.deferLoads = true; };
  const ExportOutcome outcome = Run(Walk(40));
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(40, outcome.processedCount);
  EXPECT_EQ(40u, iterator->fetchThreads.size());
  EXPECT_THAT(iterator->fetchThreads, testing::Each(std::this_thread::get_id()));
  EXPECT_EQ(40u, iterator->loadThreads.size());
  EXPECT_THAT(iterator->loadThreads, testing::Each(std::this_thread::get_id()));
}

TEST_F(ExportAgentReadAheadTest, AnItemThatAnswersBusyIsFetchedAgainBeforeTheWalkMovesOn) {
  const ExportOutcome outcome = Run(Walk(40, [](std::vector<ScriptItem>& items) {
    items[5].busyFetches = 2;
    items[39].busyFetches = 1;
  }));
  EXPECT_EQ(kOperationSucceeded, outcome.code);
  EXPECT_EQ(40, outcome.processedCount);
  EXPECT_EQ(WalkFetches(40, {{5, 2}, {39, 1}}), iterator->fetches);
  std::vector<std::wstring> lines = WalkLines(40);
  lines.insert(lines.begin() + 3 * 5, {L"fetched 5", L"fetched 5"});
  lines.insert(lines.begin() + 2 + 3 * 39, L"fetched 39");
  EXPECT_EQ(lines, ItemLines());
  EXPECT_EQ(40u, Imported().size());
}

TEST_F(ExportAgentReadAheadTest, ACancelRequestWithItemsLoadedAheadEndsTheWalkAtTheNextItem) {
  provider->store->importAnswer = [&](FakeOutputFolder&, IAsset& asset) -> AssetOperationResult {
    if (asset.GetName() == L"m10") progress->Cancel();
    return {kImportWritten, "", ""};
  };
  const ExportOutcome outcome = Run(Walk(200));
  EXPECT_EQ(kOperationAborted, outcome.code);
  EXPECT_EQ(11, outcome.processedCount);
  EXPECT_EQ(11u, Imported().size());
  std::vector<std::wstring> lines = WalkLines(11);
  lines.push_back(L"fetched 11");  // the item at which the cancel request is seen
  EXPECT_EQ(lines, ItemLines());
  // The read-ahead stopped too, with at most a full queue loaded past the items written.
  EXPECT_LE(iterator->fetches.size(), 11u + ReadAhead::kMaxItems + 1);
  EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox"));
  EXPECT_EQ(1, CountLines(L"Processed Item Count: 11"));
}

TEST_F(ExportAgentReadAheadTest, AnExceptionFromTheSourceEndsTheExportAtItsItem) {
  struct Case {
    bool onFetch;
    std::wstring message;
  };
  for (const Case& c : {Case{true, L"fetch broke"}, Case{false, L"step broke"}}) {
    SCOPED_TRACE(c.onFetch);
    logger = boost::make_shared<RecordingLogger>();
    provider = boost::make_shared<TestProvider>();
    const ExportOutcome outcome = Run(Walk(100, [&](std::vector<ScriptItem>& items) {
      if (c.onFetch) {
        items[7].throwOnFetch = true;
      } else {
        items[6].throwOnIncrement = true;
      }
    }));
    EXPECT_EQ(kOperationWarnings, outcome.code);  // messages were saved
    EXPECT_EQ(7, outcome.processedCount);
    std::vector<std::wstring> lines = WalkLines(7, c.onFetch);
    if (c.onFetch) lines.push_back(L"fetched 7");
    EXPECT_EQ(lines, ItemLines());
    EXPECT_THAT(Brief(), testing::Contains(L"Exception occurred during conversion - " + c.message));
    EXPECT_THAT(provider->store->events, ElementsAre(L"begin /Inbox", L"end /Inbox"));
    EXPECT_EQ(0, CountLines(L"Processed Item Count: 7"));
  }
}

// A presenter that records the folder names it is shown among the messages, in order.
class NamingProgress : public RecordingProgress {
 public:
  void SetCurrentName(const std::wstring& name) override {
    RecordingProgress::SetCurrentName(name);
    messages.push_back(L"name " + name);
  }
};

// The walks of folders begun ahead (each while the folder before it is written) give the export
// what walks begun in turn give: the same log lines in the same order, the same progress, the same
// items written and the same outcome, whatever a folder's beginning or first item does.
TEST_F(ExportAgentTest, FoldersBegunAheadGiveWhatFoldersBegunInTurnGive) {
  struct Case {
    const char* name;
    // Changes the walk of folder `folder` (0 ... 11) before it is begun.
    std::function<void(ScriptedIterator& walk, size_t folder)> change;
    std::function<void(std::vector<ScriptItem>& items, size_t folder)> changeItems;
  };
  const Case cases[] = {
      {"plain", {}, {}},
      {"a busy beginning", [](ScriptedIterator& walk, size_t folder) { walk.busyBegins = folder == 2 ? 2 : 0; }, {}},
      {"a failed beginning",
       [](ScriptedIterator& walk, size_t folder) {
         if (folder == 1) walk.beginAnswer = kOperationFailed;
       },
       {}},
      {"a beginning that throws", [](ScriptedIterator& walk, size_t folder) { walk.throwOnBegin = folder == 2; }, {}},
      {"a first item that throws",
       {},
       [](std::vector<ScriptItem>& items, size_t folder) {
         if (folder == 1) items[0].throwOnFetch = true;
       }},
      {"a first HasCurrent that throws",
       {},
       [](std::vector<ScriptItem>& items, size_t folder) {
         if (folder == 1) items[0].throwOnHasCurrent = true;
       }},
      {"a first item that answers busy",
       {},
       [](std::vector<ScriptItem>& items, size_t folder) {
         if (folder == 3) items[0].busyFetches = 1;
       }},
      {"an empty folder",
       {},
       [](std::vector<ScriptItem>& items, size_t folder) {
         if (folder == 2) items.clear();
       }},
  };
  struct Seen {
    ExportOutcome outcome;
    std::vector<std::wstring> log;
    std::vector<std::wstring> posted;
    std::vector<std::wstring> imported;
    int64_t advanced = 0;
    std::vector<int> beginCalls;
  };
  constexpr size_t kFolders = 12;
  static_assert(kFolders > WalkBegunAhead::kFoldersAhead + 2);
  for (const Case& c : cases) {
    for (const bool deferLoads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deferLoads ? ", deferred loads" : ""));
      Seen runs[2];
      for (const bool ahead : {false, true}) {
        logger = boost::make_shared<RecordingLogger>();
        progress = boost::make_shared<NamingProgress>();
        provider = boost::make_shared<TestProvider>();
        // More folders than are begun ahead at once, and among them one that does not allow it
        // (E): it is begun where the export reaches it, and the folders after it are begun ahead
        // again.
        std::vector<FakeFolderEntry> specs;
        for (size_t f = 0; f < kFolders; ++f)
          specs.push_back({{std::wstring(1, static_cast<wchar_t>(L'A' + f))}, kFolderMail, {}});
        const auto source = Source(specs);
        std::vector<boost::shared_ptr<IAssetFolder>> folders;
        std::vector<boost::shared_ptr<ScriptedIterator>> walks(kFolders);
        for (size_t f = 0; f < kFolders; ++f) {
          const std::wstring name(1, static_cast<wchar_t>(L'A' + f));
          const boost::shared_ptr<FakeSourceFolder> folder = source->Folder({name});
          folder->mayBeginAhead = ahead && f != 4;
          std::vector<ScriptItem> items;
          for (int i = 0; i < 3; ++i) items.push_back({name + std::to_wstring(i)});
          if (c.changeItems) c.changeItems(items, f);
          FakeSourceFolder* made = folder.get();
          folder->makeIterator = [&, made, items, f] {
            walks[f] = boost::make_shared<ScriptedIterator>(items);
            walks[f]->logger = made->iteratorLogger;
            walks[f]->presenter = made->iteratorPresenter;
            walks[f]->reportBegin = true;
            walks[f]->deferLoads = deferLoads;
            if (c.change) c.change(*walks[f], f);
            return walks[f];
          };
          folders.push_back(folder);
        }
        Seen& run = runs[ahead];
        run.outcome = Run(folders);
        // Without the times of the first and last lines.
        for (const std::wstring& line : Messages()) {
          if (!line.starts_with(L"Export process")) run.log.push_back(line);
        }
        run.posted = progress->messages;
        run.imported = Imported();
        run.advanced = progress->advanced;
        for (const auto& walk : walks) run.beginCalls.push_back(walk ? walk->beginCalls : 0);
      }
      EXPECT_EQ(runs[0].outcome.code, runs[1].outcome.code);
      EXPECT_EQ(runs[0].outcome.processedCount, runs[1].outcome.processedCount);
      EXPECT_EQ(runs[0].outcome.failedCount, runs[1].outcome.failedCount);
      EXPECT_EQ(runs[0].outcome.failedFolderCount, runs[1].outcome.failedFolderCount);
      EXPECT_EQ(runs[0].log, runs[1].log);
      EXPECT_EQ(runs[0].posted, runs[1].posted);
      EXPECT_EQ(runs[0].imported, runs[1].imported);
      EXPECT_EQ(runs[0].advanced, runs[1].advanced);
      EXPECT_EQ(runs[0].beginCalls, runs[1].beginCalls);
    }
  }
}

// A logger whose line "begun" throws, as a log whose disk fails may.
class BeginBreaksLogger : public RecordingLogger {
 public:
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override {
    if (message == L"begun") throw std::runtime_error("log broke");
    return RecordingLogger::Log(message, toMemory, toFile);
  }
};

// A walk begun ahead whose held log call throws where the export makes it still ends on the thread
// that began it (whatever its Begin took, the lock of an open file, is let go there), and the
// export goes on with the next folder.
TEST_F(ExportAgentTest, AWalkBegunAheadWhoseHeldCallThrowsEndsOnTheThreadThatBeganIt) {
  logger = boost::make_shared<BeginBreaksLogger>();
  const auto source = Source({{{L"A"}, kFolderMail, {}}, {{L"B"}, kFolderMail, {}}, {{L"C"}, kFolderMail, {}}});
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  std::mutex mutex;
  std::map<std::wstring, std::thread::id> begunOn;
  std::map<std::wstring, std::thread::id> endedOn;
  for (const wchar_t* name : {L"A", L"B", L"C"}) {
    const boost::shared_ptr<FakeSourceFolder> folder = source->Folder({name});
    folder->mayBeginAhead = true;
    FakeSourceFolder* made = folder.get();
    folder->makeIterator = [&, made, name] {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        begunOn[name] = std::this_thread::get_id();
      }
      auto walk = boost::make_shared<ScriptedIterator>(std::vector<ScriptItem>{{std::wstring(name) + L"0"}});
      walk->logger = made->iteratorLogger;
      walk->reportBegin = std::wstring(name) == L"B";
      walk->onEnd = [&, name] {
        const std::lock_guard<std::mutex> lock(mutex);
        endedOn[name] = std::this_thread::get_id();
      };
      return walk;
    };
    folders.push_back(folder);
  }
  const ExportOutcome outcome = Run(folders);
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(2, outcome.processedCount);
  EXPECT_THAT(Imported(), ElementsAre(L"A0", L"C0"));
  EXPECT_THAT(Brief(), testing::Contains(L"Exception occurred during conversion - log broke"));
  ASSERT_EQ(1u, endedOn.count(L"B"));
  ASSERT_EQ(1u, endedOn.count(L"C"));
  EXPECT_NE(std::this_thread::get_id(), endedOn[L"B"]);
  EXPECT_NE(std::this_thread::get_id(), endedOn[L"C"]);
  EXPECT_EQ(begunOn[L"B"], endedOn[L"B"]);
  EXPECT_EQ(begunOn[L"C"], endedOn[L"C"]) << "both begun ahead, each ended where it was begun";
}

TEST_F(ExportAgentTest, TheScopedCloseClosesTheOutputStoresWhenTheExportThrows) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {L"a"}}});
  try {
    ScopedOutputStoresClose closer(provider);
    Run({source->Folder({L"Inbox"})});
    throw std::runtime_error("later failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(1, provider->store->closeCalls);
  EXPECT_FALSE(provider->store->IsOpen());
}

// The export's wait for a walk still being begun on the other thread ends at a cancel request,
// however long the thread is held (a call to the system that nothing wakes): Take answers at once
// with nothing begun and the code of a cancelled step, and the walk, once its Begin returns, is
// ended on the thread.
// The folders asked for are begun on several threads at once, dealt to them in turn, and the export
// takes the walks in its order whichever thread began them; a folder taken past others drops
// theirs, and one no longer asked for is begun by the export itself. Every walk ends on the
// thread that began it.
TEST(WalkBegunAheadTest, FoldersInTurnAreBegunOnSeveralThreadsAtOnceAndTakenInOrder) {
  const TestDeadline deadline(std::chrono::seconds(30));
  // A and B meet in their Begin: a single thread beginning both would wait for ever.
  std::latch meeting(2);
  struct Walk : ScriptedIterator {
    Walk(std::wstring name, std::latch* meet) : ScriptedIterator({{name + L"0"}}), meet_(meet) {}
    OperationResultCode Begin() override {
      if (meet_ != nullptr) meet_->arrive_and_wait();
      return ScriptedIterator::Begin();
    }
    std::latch* meet_;
  };
  const std::vector<std::wstring> names{L"A", L"B", L"C", L"D", L"E"};
  std::vector<FakeFolderEntry> specs;
  for (const std::wstring& name : names) specs.push_back({{name}, kFolderMail, {}});
  const auto store = boost::make_shared<FakeSourceStore>(specs, "/mail/source");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  std::map<std::wstring, boost::shared_ptr<IAssetFolder>> folders;
  std::mutex mutex;
  std::map<std::wstring, std::thread::id> begunOn;
  std::map<std::wstring, std::thread::id> endedOn;
  std::map<const IAssetFolder*, std::wstring> nameOf;
  for (const std::wstring& name : names) {
    const boost::shared_ptr<FakeSourceFolder> folder = store->Folder({name});
    folder->mayBeginAhead = true;
    folders[name] = folder;
    nameOf[folder.get()] = name;
  }
  {
    WalkBegunAhead ahead(
        [&](const boost::shared_ptr<IAssetFolder>& folder) -> boost::shared_ptr<IAssetIterator> {
          const std::wstring name = nameOf.at(folder.get());
          {
            const std::lock_guard<std::mutex> lock(mutex);
            begunOn[name] = std::this_thread::get_id();
          }
          auto walk = boost::make_shared<Walk>(name, name == L"A" || name == L"B" ? &meeting : nullptr);
          walk->onEnd = [&, name] {
            const std::lock_guard<std::mutex> lock(mutex);
            endedOn[name] = std::this_thread::get_id();
          };
          return walk;
        },
        nullptr, 2);
    for (const std::wstring& name : names) ahead.BeginAhead(folders[name]);
    for (const wchar_t* name : {L"A", L"B", L"D"}) {
      SCOPED_TRACE(name);
      std::optional<WalkBegunAhead::Begun> taken = ahead.Take(folders[name]);
      ASSERT_TRUE(taken);
      ASSERT_TRUE(taken->iterator);
      EXPECT_EQ(kOperationSucceeded, taken->code);
      ASSERT_TRUE(taken->iterator->HasCurrent());
      const boost::shared_ptr<IAssetQueryResult> result = taken->iterator->GetCurrent();
      ASSERT_TRUE(result && result->GetAsset());
      EXPECT_EQ(std::wstring(name) + L"0", result->GetAsset()->GetName());
      ahead.Drop(std::move(taken->iterator));
    }
    // C was passed; E is the export's own once it goes back to C.
    EXPECT_FALSE(ahead.Take(folders[L"C"]));
    EXPECT_FALSE(ahead.Take(folders[L"E"]));
  }
  EXPECT_NE(begunOn.at(L"A"), begunOn.at(L"B"));
  for (const auto& [name, thread] : begunOn) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::this_thread::get_id(), thread);
    EXPECT_EQ(thread, endedOn.at(name));
  }
}

// A folder goes to the thread with the fewest folders still to begin, the first in turn among those
// with as few: a thread held by a large folder gets no more while another has fewer.
TEST(WalkBegunAheadTest, AFolderGoesToTheThreadWithTheFewestStillToBegin) {
  struct Case {
    std::vector<size_t> toBegin;
    size_t next;
    size_t lane;
  };
  const Case cases[] = {
      {{0, 0}, 0, 0}, {{0, 0}, 1, 1},    {{1, 1}, 1, 1},    {{1, 0}, 0, 1},    {{2, 0}, 0, 1},
      {{0, 3}, 1, 0}, {{2, 1, 1}, 0, 1}, {{2, 1, 1}, 2, 2}, {{1, 1, 0}, 0, 2}, {{3}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.toBegin) + " from " + std::to_string(c.next));
    EXPECT_EQ(c.lane, WalkBegunAhead::LaneFor(c.toBegin, c.next));
  }
}

// Beside the export, one thread a processor left to it begins walks: on two processors one, so
// that three threads do not take turns on two.
TEST(WalkBegunAheadTest, BesideTheExportOneThreadAProcessorLeftBeginsWalks) {
  struct Case {
    unsigned asked;
    unsigned processors;
    unsigned lanes;
  };
  const Case cases[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 2}, {0, 8, WalkBegunAhead::kMaxLanes},
                        {3, 2, 3}, {1, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " asked, " + std::to_string(c.processors) + " processors");
    EXPECT_EQ(c.lanes, WalkBegunAhead::LanesFor(c.asked, c.processors));
  }
}

TEST(WalkBegunAheadTest, AWaitForAWalkStillBeingBegunEndsAtACancelRequest) {
  const TestDeadline deadline(std::chrono::seconds(30));
  struct Flag : ZentrelCommon::ICancelable {
    std::atomic<bool> cancelled{false};
    bool IsCancelled() override { return cancelled; }
    void Cancel() override { cancelled = true; }
  };
  // A walk whose Begin is held until the test lets it go.
  struct HeldWalk : ScriptedIterator {
    explicit HeldWalk(std::shared_future<void> release) : ScriptedIterator({{L"a"}}), release_(std::move(release)) {}
    OperationResultCode Begin() override {
      begun.set_value();
      release_.wait();
      return ScriptedIterator::Begin();
    }
    std::promise<void> begun;
    std::shared_future<void> release_;
  };
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto cancel = boost::make_shared<Flag>();
  const auto store =
      boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"A"}, kFolderMail, {}}}, "/mail/source");
  ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
  const boost::shared_ptr<FakeSourceFolder> folder = store->Folder({L"A"});
  folder->mayBeginAhead = true;
  boost::shared_ptr<HeldWalk> walk;
  std::future<void> begun;
  {
    WalkBegunAhead ahead(
        [&](const boost::shared_ptr<IAssetFolder>&) -> boost::shared_ptr<IAssetIterator> { return walk; }, cancel);
    walk = boost::make_shared<HeldWalk>(released);
    begun = walk->begun.get_future();
    ahead.BeginAhead(folder);
    begun.wait();
    cancel->Cancel();
    const std::optional<WalkBegunAhead::Begun> taken = ahead.Take(folder);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->iterator);
    EXPECT_EQ(kOperationAborted, taken->code);
    // The thread goes on once its call returns; the walk it began is dropped there.
    release.set_value();
  }
  EXPECT_EQ(1, walk->beginCalls);
}

}  // namespace
