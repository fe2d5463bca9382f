/*
 * Maps folders of a fake source store into a fake output store and checks the resulting tree, the
 * out folder and the lines logged. The fixture opens both stores afresh for each test. Most cases
 * go through Map, which starts at the output's root, while creationAnswer lets a test decide how
 * the output responds to each creation. The out folder is often preset to a real folder, because a
 * failure may either keep it or empty it and the tests tell the two apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/testing/FakeOutputStore.h"
#include "engine/framework/testing/FakeSourceStore.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using MutableFolderPtr = boost::shared_ptr<IAssetFolderMutable>;

// Must match the text logged by CreateMappedLevel word for word, since the tests compare whole
// messages.
constexpr wchar_t kWarningFallback[] =
    L"[Warning] Failed to create asset folder in given hierarchy. Creating the folder in default-folder instead.";

class AssetFolderMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a store that isn't open.
    ASSERT_EQ(source->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
    ASSERT_EQ(output->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  }
  void TearDown() override {
    source->Close(nullptr, nullptr);
    output->Close(nullptr, nullptr);
  }

  boost::shared_ptr<IAssetFolder> Source(const std::vector<std::wstring>& path) { return source->Folder(path); }

  // Maps the source folder at `path` from the output's root.
  OperationResultCode Map(const std::vector<std::wstring>& path, MutableFolderPtr& out, bool create = true) {
    return output->MapAssetFolder(Source(path), create, nullptr, logger, out);
  }

  // The output refuses to create folders of `refused` type at its root.
  void RefuseAtRoot(AssetFolderType refused) {
    // `refused` is captured by value because the store keeps the function after RefuseAtRoot has
    // returned. Folders below the root are accepted whatever their type.
    output->creationAnswer = [refused](const FakeOutputFolder& parent, const std::wstring&, AssetFolderType type) {
      return parent.GetFolderType() == kFolderStoreRoot && type == refused ? kOperationFailed : kOperationSucceeded;
    };
  }

  // The full paths of every folder of the output below its root, in walk order.
  std::vector<std::wstring> OutputTree() {
    std::vector<std::wstring> paths;
    // A std::function gives the lambda a name it can call itself by. Each path is added before its
    // children are visited, so parents come before their subfolders in the expected lists.
    const std::function<void(const MutableFolderPtr&)> walk = [&](const MutableFolderPtr& folder) {
      for (const auto& child : folder->GetSubFoldersMutable()) {
        paths.push_back(child->GetFullPath());
        walk(child);
      }
    };
    walk(output->GetRootFolderMutable());
    return paths;
  }

  // Projects and Notes share two levels, which shows reuse; Friends and Work share one that can be
  // forced into a default folder. Leaf is a plain folder, used where no default folder can be had.
  boost::shared_ptr<FakeSourceStore> source = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{
      {{L"Archive", L"2019", L"Projects"}, kFolderMail, {L"m"}},
      {{L"Archive", L"2019", L"Notes"}, kFolderMail, {}},
      {{L"INBOX"}, kFolderMail, {}},
      {{L"Sent"}, kFolderMail, {}},
      {{L"Address Book", L"Friends"}, kFolderContacts, {}},
      {{L"Address Book", L"Work"}, kFolderContacts, {}},
      {{L"Diary", L"Mixed"}, kFolderMail, {}},
      {{L"Loose", L"Leaf"}, kFolderPlain, {}},
  });
  boost::shared_ptr<FakeOutputStore> output = boost::make_shared<FakeOutputStore>();
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
};

TEST_F(AssetFolderMappingTest, ASourceChainIsMirroredWithItsNamesTypesAndUIDs) {
  MutableFolderPtr out;
  ASSERT_EQ(Map({L"Archive", L"2019", L"Projects"}, out), kOperationSucceeded);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetFullPath(), L"/Archive/2019/Projects");
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Archive", L"/Archive/2019", L"/Archive/2019/Projects"));
  for (const auto& path : std::vector<std::vector<std::wstring>>{
           {L"Archive"}, {L"Archive", L"2019"}, {L"Archive", L"2019", L"Projects"}}) {
    const auto mapped = output->RetrieveFolderMutableByPath(path);
    ASSERT_NE(mapped, nullptr);
    // The UIDs must be the source's own, with nothing in front, as Map passes no prefix.
    EXPECT_EQ(mapped->GetUID(), Source(path)->GetUID());
    EXPECT_EQ(mapped->GetFolderType(), Source(path)->GetFolderType());
  }
  // An empty log shows that no level went by way of the default folder, since that writes a
  // warning.
  EXPECT_THAT(logger->Lines(), IsEmpty());
}

TEST_F(AssetFolderMappingTest, MappingAgainFindsEveryLevelAndCreatesNothing) {
  MutableFolderPtr first;
  ASSERT_EQ(Map({L"Archive", L"2019", L"Projects"}, first), kOperationSucceeded);
  // Taken after the first run, so the comparisons below count only what later mappings ask for.
  const int requests = output->creationRequests;
  MutableFolderPtr second;
  ASSERT_EQ(Map({L"Archive", L"2019", L"Projects"}, second), kOperationSucceeded);
  EXPECT_EQ(second, first);
  EXPECT_EQ(output->creationRequests, requests);

  // A sibling reuses the levels above it.
  MutableFolderPtr sibling;
  ASSERT_EQ(Map({L"Archive", L"2019", L"Notes"}, sibling), kOperationSucceeded);
  EXPECT_EQ(sibling->GetParentFolder(), first->GetParentFolder());
  // Archive and 2019 are found, so the single new request is for Notes.
  EXPECT_EQ(output->creationRequests, requests + 1);
}

TEST_F(AssetFolderMappingTest, ExistingFoldersAreReusedWhateverTheirLetterCaseTypeOrUID) {
  // The existing folder differs from the source's INBOX in letter case, type and UID at once. The
  // name match comes before any look at the UID, so it's reused and keeps its own UID.
  const auto inbox = output->Root()->MakeChild(L"Inbox", kFolderPlain, "some-other-uid");
  MutableFolderPtr out;
  ASSERT_EQ(Map({L"INBOX"}, out), kOperationSucceeded);
  EXPECT_EQ(out, inbox);
  EXPECT_EQ(out->GetUID(), "some-other-uid");
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Inbox"));
}

TEST_F(AssetFolderMappingTest, AStoreRootMapsToTheRelativeRoot) {
  MutableFolderPtr out;
  // A root has no levels to mirror, so the chain is empty and the starting folder comes back.
  ASSERT_EQ(output->MapAssetFolder(source->GetRootFolder(), true, nullptr, logger, out), kOperationSucceeded);
  EXPECT_EQ(out, output->GetRootFolderMutable());

  const auto top = output->Root()->MakeChild(L"Top", kFolderPlain, "");
  // A separate variable, because the call takes relativeRoot by non-const reference and may move
  // it; `top` stays available for the comparison.
  MutableFolderPtr relativeRoot = top;
  ASSERT_EQ(output->MapAssetFolderRelative(source->GetRootFolder(), relativeRoot, true, "", nullptr, logger, out),
            kOperationSucceeded);
  EXPECT_EQ(out, top);
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Top"));
}

TEST_F(AssetFolderMappingTest, ARelativeRootAndAPrefixPlaceTheMirror) {
  const auto top = output->Root()->MakeChild(L"Source One", kFolderPlain, "");
  MutableFolderPtr relativeRoot = top;
  MutableFolderPtr out;
  ASSERT_EQ(
      output->MapAssetFolderRelative(Source({L"Archive", L"2019"}), relativeRoot, true, "one:", nullptr, logger, out),
      kOperationSucceeded);
  EXPECT_EQ(out->GetFullPath(), L"/Source One/Archive/2019");
  // The prefix goes in front of each level's own UID and isn't passed down, so 2019 carries "one:"
  // once, although it lies below another prefixed level.
  EXPECT_EQ(out->GetUID(), "one:" + Source({L"Archive", L"2019"})->GetUID());
  // The relative root was advanced to the mapped folder.
  EXPECT_EQ(relativeRoot, out);
}

TEST_F(AssetFolderMappingTest, AMissingLevelIsNotCreatedWhenNotAsked) {
  // Mapping Notes first makes Archive and 2019 exist, so the mapping of Projects fails at its last
  // level and not at the first.
  MutableFolderPtr existing;
  ASSERT_EQ(Map({L"Archive", L"2019", L"Notes"}, existing), kOperationSucceeded);
  // Preset to a real folder so that the emptying can be seen: MapLevel resets relativeRoot, and
  // that is then copied to out.
  MutableFolderPtr out = existing;
  EXPECT_EQ(Map({L"Archive", L"2019", L"Projects"}, out, false), kOperationFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Archive", L"/Archive/2019", L"/Archive/2019/Notes"));
}

TEST_F(AssetFolderMappingTest, NothingToMapFromOrIntoFails) {
  MutableFolderPtr out = output->GetRootFolderMutable();
  const MutableFolderPtr before = out;
  // Without a source the call returns before it assigns out, in contrast to the missing level
  // above.
  EXPECT_EQ(output->MapAssetFolder(nullptr, true, nullptr, logger, out), kOperationFailed);
  EXPECT_EQ(out, before);

  // An output without a root (closed).
  output->Close(nullptr, nullptr);
  // The source store is still open, so the failure comes from the output having no root to start
  // from.
  EXPECT_EQ(Map({L"INBOX"}, out), kOperationFailed);
  EXPECT_EQ(out, before);
  EXPECT_THAT(logger->Lines(), IsEmpty());
}

TEST_F(AssetFolderMappingTest, AUIDPresentElsewhereIsRefused) {
  DiagnosticCapture diagnostics;
  const std::string uid = Source({L"INBOX"})->GetUID();
  // The UID sits two levels down, under a folder that isn't the default folder for mail. It's
  // therefore no earlier fallback but a clash.
  output->Root()->MakeChild(L"Elsewhere", kFolderMail, "")->MakeChild(L"Taken", kFolderMail, uid);
  const MutableFolderPtr before = output->Root();
  MutableFolderPtr out = before;
  EXPECT_EQ(Map({L"INBOX"}, out), kOperationFailed);
  // A clash keeps the caller's folder, where a refused creation would empty it.
  EXPECT_EQ(out, before);
  // The line begins with the UID itself, so the search starts at the fixed text after it. It names
  // both places: where the UID is now and where the level was wanted.
  EXPECT_EQ(diagnostics.Count("ERROR: AssetStoreBase::MapAssetFolderRelative - Folder-mapping failed because "
                              "folder-UID [" +
                              uid + "] is already present at path /Elsewhere/Taken, and can't be created at /INBOX\n"),
            1);
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_EQ(logger->Lines()[0].message,
            L"[Error] Folder-mapping failed because folder-UID is already present in folder hierarchy.");
  // LogLine passes true for both targets.
  EXPECT_TRUE(logger->Lines()[0].toMemory && logger->Lines()[0].toFile);
  // The clash is found before any creation is tried, so the tree is unchanged.
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Elsewhere", L"/Elsewhere/Taken"));
}

// A mapping that creates a folder looks its UID up without walking the output's folders: mapping
// many folders side by side costs time that grows with their number, not with its square.
TEST_F(AssetFolderMappingTest, MappingFoldersSideBySideWalksNoFolderOfTheOutput) {
  std::vector<FakeFolderEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({{L"Folder " + std::to_wstring(i)}, kFolderMail, {}});
  const auto many = boost::make_shared<FakeSourceStore>(entries);
  ASSERT_EQ(many->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  // Read before the loop and compared right after it, before OutputTree walks the folders itself.
  // If each mapping listed the root's children, the count would rise over the 40 rounds.
  const int before = output->childListings;
  for (int i = 0; i < 40; ++i) {
    MutableFolderPtr out;
    ASSERT_EQ(output->MapAssetFolder(many->Folder({L"Folder " + std::to_wstring(i)}), true, nullptr, logger, out),
              kOperationSucceeded);
  }
  EXPECT_EQ(output->childListings, before);
  EXPECT_EQ(OutputTree().size(), 40u);
  many->Close(nullptr, nullptr);
}

// A UID taken by a folder that was attached and renamed since, or taken out of the tree, is found
// where it is now, or not at all.
TEST_F(AssetFolderMappingTest, AUIDIsLookedUpWhereItIsNow) {
  DiagnosticCapture diagnostics;
  const std::string uid = Source({L"INBOX"})->GetUID();
  const auto elsewhere = output->Root()->MakeChild(L"Elsewhere", kFolderMail, "");
  // The folder is attached without the UID and gets it afterwards, so a lookup that noted UIDs
  // only on attaching would miss the clash.
  const auto taken = elsewhere->MakeChild(L"Taken", kFolderMail, "");
  ASSERT_TRUE(taken->SetUID(uid));
  MutableFolderPtr out;
  EXPECT_EQ(Map({L"INBOX"}, out), kOperationFailed) << "given the UID after it was attached";
  // With the UID given up, the same mapping must go through; an entry left behind for the old UID
  // would still refuse it.
  ASSERT_TRUE(taken->SetUID("another"));
  EXPECT_EQ(Map({L"INBOX"}, out), kOperationSucceeded) << "the UID left it";
  const auto second = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"Sent"}, kFolderMail, {}}});
  ASSERT_EQ(second->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  const std::string sent = second->Folder({L"Sent"})->GetUID();
  // Here the UID is present from the start and leaves with the deleted folder. The new folder must
  // then be made in place, at /Sent.
  const auto gone = elsewhere->MakeChild(L"Gone", kFolderMail, sent);
  ASSERT_EQ(gone->DeleteFolder(), kOperationSucceeded);
  EXPECT_EQ(output->MapAssetFolder(second->Folder({L"Sent"}), true, nullptr, logger, out), kOperationSucceeded)
      << "out of the tree";
  EXPECT_EQ(out->GetFullPath(), L"/Sent");
  second->Close(nullptr, nullptr);
}

TEST_F(AssetFolderMappingTest, AUIDClashInAStoreWithoutDefaultFoldersIsRefused) {
  DiagnosticCapture diagnostics;
  // The source store itself as the output: it has no default folders to look in.
  const auto other =
      boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"Elsewhere"}, kFolderMail, {}}});
  ASSERT_EQ(other->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
  // Gives the output's only listed folder the UID of the source's INBOX, so the names differ and
  // the UIDs clash.
  ASSERT_TRUE(other->Folder({L"Elsewhere"})->SetUID(Source({L"INBOX"})->GetUID()));
  MutableFolderPtr out;
  // IsDefaultFolderFallback has to answer false here, be it through a result code or a caught
  // std::runtime_error, so the mapping ends as an ordinary clash and no exception reaches the
  // caller. The missing logger doesn't suppress the diagnostic line.
  EXPECT_EQ(other->MapAssetFolder(Source({L"INBOX"}), true, nullptr, nullptr, out), kOperationFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(diagnostics.Count("is already present at path /Elsewhere"), 1);
  other->Close(nullptr, nullptr);
}

TEST_F(AssetFolderMappingTest, ARefusedTypeIsRetriedWithTheSourceFoldersType) {
  RefuseAtRoot(kFolderCalendar);
  // Diary becomes a calendar and is refused at the root, while Mixed, the folder being mapped, is
  // mail. The second attempt therefore creates Diary as mail, with its name and UID kept.
  source->Folder({L"Diary"})->SetType(kFolderCalendar);
  MutableFolderPtr out;
  ASSERT_EQ(Map({L"Diary", L"Mixed"}, out), kOperationSucceeded);
  const auto diary = output->RetrieveFolderMutableByPath({L"Diary"});
  ASSERT_NE(diary, nullptr);
  EXPECT_EQ(diary->GetFolderType(), kFolderMail);
  EXPECT_EQ(diary->GetUID(), Source({L"Diary"})->GetUID());
  EXPECT_EQ(out->GetFullPath(), L"/Diary/Mixed");
  // The retry with the other type is silent; only the step to the default folder warns.
  EXPECT_THAT(logger->Lines(), IsEmpty());
}

TEST_F(AssetFolderMappingTest, ALevelRefusedInPlaceGoesIntoTheDefaultFolderAndIsFoundThereAgain) {
  // The output's own default folder "Contacts" is still made at its root.
  RefuseAtRoot(kFolderContacts);
  // Address Book and Friends now have the same type, so the retry with the source folder's type is
  // refused as well and only the default folder is left.
  source->Folder({L"Address Book"})->SetType(kFolderContacts);
  MutableFolderPtr friends;
  ASSERT_EQ(Map({L"Address Book", L"Friends"}, friends), kOperationSucceeded);
  EXPECT_EQ(friends->GetFullPath(), L"/Contacts/Address Book/Friends");
  EXPECT_THAT(logger->Messages(), ElementsAre(kWarningFallback));

  // A sibling below the level that fell back finds it by its UID in the default folder.
  MutableFolderPtr work;
  // Address Book isn't a child of the root, so the name lookup misses it. FindAttachedFolder finds
  // it under /Contacts, IsDefaultFolderFallback accepts it, and Work is created below it.
  ASSERT_EQ(Map({L"Address Book", L"Work"}, work), kOperationSucceeded);
  EXPECT_EQ(work->GetFullPath(), L"/Contacts/Address Book/Work");
  // And a second run maps to the same folders without a word.
  MutableFolderPtr again;
  ASSERT_EQ(Map({L"Address Book", L"Friends"}, again), kOperationSucceeded);
  EXPECT_EQ(again, friends);
  // Still the one warning from the first mapping: finding the level again isn't a new fallback.
  EXPECT_THAT(logger->Messages(), ElementsAre(kWarningFallback));
  EXPECT_THAT(OutputTree(), ElementsAre(L"/Contacts", L"/Contacts/Address Book", L"/Contacts/Address Book/Friends",
                                        L"/Contacts/Address Book/Work"));
}

// Each row sets the answers at the root and inside Inbox, and lists the result and messages that
// must follow. kOperationWarnings is returned at once, without a retry or a line. kOperationFailed
// leads through both attempts at the root to the default folder, whose own answer, such as
// kOperationBusy, becomes the result.
TEST_F(AssetFolderMappingTest, FailedCreationsEmptyTheOutFolder) {
  const struct {
    const char* label;
    // The answer of a creation at the root; below it creations succeed.
    OperationResultCode atRoot;
    // The answer of a creation inside a default folder.
    OperationResultCode inDefault;
    std::vector<std::wstring> path;
    OperationResultCode result;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"the output's own failure", kOperationWarnings, kOperationSucceeded, {L"Sent"}, kOperationWarnings, {}},
      {"a plain folder has no default folder",
       kOperationFailed,
       kOperationSucceeded,
       {L"Loose", L"Leaf"},
       kOperationFailed,
       {kWarningFallback,
        L"[Error] Failed to create folder under default folder because failed to get default-folder."}},
      {"the default folder refuses too",
       kOperationFailed,
       kOperationBusy,
       {L"Sent"},
       kOperationBusy,
       {kWarningFallback, L"[Error] Failed to create folder inside default folder."}},
  };
  for (const auto& c : cases) {
    const auto target = boost::make_shared<FakeOutputStore>();
    ASSERT_EQ(target->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr), kOperationSucceeded);
    // The default folders exist already, so that a refusal inside them is told apart.
    MutableFolderPtr inbox;
    // Made before creationAnswer is set, because a default folder created later would itself be
    // refused at the root, and the row for a refusal inside it would fail one step earlier.
    ASSERT_EQ(target->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, inbox), kOperationSucceeded);
    // Capturing the row by reference is fine because the table outlives the store made in this
    // round.
    target->creationAnswer = [&c](const FakeOutputFolder& parent, const std::wstring&, AssetFolderType) {
      if (parent.GetFolderType() == kFolderStoreRoot) return c.atRoot;
      return parent.GetName() == L"Inbox" ? c.inDefault : kOperationSucceeded;
    };
    const auto log = boost::make_shared<RecordingLogger>();
    // Starts as the root, so an empty folder afterwards shows that the failure cleared it.
    MutableFolderPtr out = target->GetRootFolderMutable();
    EXPECT_EQ(target->MapAssetFolder(Source(c.path), true, nullptr, log, out), c.result) << c.label;
    EXPECT_EQ(out, nullptr) << c.label;
    EXPECT_EQ(log->Messages(), c.lines) << c.label;
    target->Close(nullptr, nullptr);
  }
}

TEST_F(AssetFolderMappingTest, WithoutALoggerOnlyTheDiagnosticLineIsWritten) {
  DiagnosticCapture diagnostics;
  // Refuses everywhere, so the mapping runs through the fallback steps and their log lines with no
  // logger present.
  output->creationAnswer = [](const FakeOutputFolder&, const std::wstring&, AssetFolderType) {
    return kOperationFailed;
  };
  MutableFolderPtr out;
  EXPECT_EQ(output->MapAssetFolder(Source({L"Loose", L"Leaf"}), true, nullptr, nullptr, out), kOperationFailed);
  EXPECT_EQ(out, nullptr);
  // Only a UID clash writes a diagnostic line; a refused creation reports through the logger
  // alone, so nothing appears here.
  EXPECT_TRUE(diagnostics.Text().empty());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
