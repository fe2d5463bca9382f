/*
 * Exercises the provider that picks the output file and folder for each exported item, using fake
 * stores in place of real ones. Most tests open a fake source store, ask the provider for the
 * folder matching one of its folders, and then look at the returned folder, its store and its
 * path. Writing through a returned folder raises the size of its file, and the request after the
 * limit is reached moves on to a new file, so the order of requests and writes matters. Later
 * tests swap in store types that record calls, and the last one runs the whole export loop over
 * several limits.
 */
#include "engine/pst/OutputStoreProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/testing/FakeOutputStore.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/pst/ExportAgent.h"

namespace {

using namespace ZentrelMIMEEngineCommon;
using testing::ElementsAre;

using Provider = OutputStoreProviderTemplateFileDBBased<FakeOutputStore, FakeOutputFolder>;

// An item of a chosen type.
class TypedAsset : public FakeAsset {
 public:
  // The type is fixed here because requests are routed by it: with merging on, it decides which
  // default folder is chosen.
  TypedAsset(std::wstring name, AssetType type) : FakeAsset(std::move(name)), type_(type) {}
  AssetType GetAssetType() const override { return type_; }

 private:
  AssetType type_;
};

// Every test gets a fresh fixture, and so its own temporary folder and logger; no file name taken
// in one test affects the numbering in another.
class OutputStoreProviderTest : public testing::Test {
 protected:
  // Builds a source store from a folder list and returns it already open. Every store gets the
  // same path, so two calls with the same display name give stores that differ only in their
  // folders and identity.
  boost::shared_ptr<FakeSourceStore> Source(std::vector<FakeFolderEntry> folders,
                                            const std::wstring& displayName = L"Fake Source") {
    auto store =
        boost::make_shared<FakeSourceStore>(std::move(folders), "/mail/source", "", kStoreMBOXFiles, displayName);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    return store;
  }

  // A `maxBytes` of 0 means no limit. Output goes to the fixture's temporary folder, so files
  // written there beforehand compete for the same names.
  std::unique_ptr<Provider> MakeProvider(uint64_t maxBytes, std::vector<AssetType> merged = {},
                                         bool topFolderPerStore = false, bool filePerStore = false) {
    return std::make_unique<Provider>(temp.Path().string(), std::move(merged), maxBytes, L"Apple Mail Export", L"pst",
                                      topFolderPerStore, filePerStore, nullptr, nullptr);
  }

  // Asks for the output folder of a mail item of `folder`; empty when the request fails.
  boost::shared_ptr<IAssetFolderMutable> Request(IOutputStoreProvider& provider,
                                                 const boost::shared_ptr<IAssetFolder>& folder,
                                                 AssetType type = kAssetEmail, bool mergeAll = false,
                                                 OperationResultCode* code = nullptr) {
    // The item built here only carries the type to the provider and is never written. The result
    // code is copied out before success is judged, so a caller can check why it got an empty
    // pointer.
    boost::shared_ptr<IAssetFolderMutable> out;
    const OperationResultCode answer =
        provider.GetOutputFolder(folder, boost::make_shared<TypedAsset>(L"item", type), mergeAll, {}, logger, out);
    if (code) *code = answer;
    return answer == kOperationSucceeded ? out : nullptr;
  }

  // Writes one item into the output folder, as the driver does.
  static uint32_t Write(const boost::shared_ptr<IAssetFolderMutable>& output) {
    // Returns the import code, which is how a caller learns that this write brought the file to
    // its limit. The item is new and untyped, so the type given to `Request` plays no part in the
    // write.
    return output->ImportAsset(boost::make_shared<FakeAsset>(L"item"), {}, {}, {}, "").code;
  }

  // Only the last path component is returned, which keeps expectations independent of where the
  // temporary folder lies.
  static std::string FileOf(const boost::shared_ptr<IAssetFolderMutable>& folder) {
    return std::filesystem::path(folder->GetAssetStore()->GetSourcePath()).filename().string();
  }

  TempFolder temp;
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
};

TEST_F(OutputStoreProviderTest, TheFirstRequestMakesTheFileAndMirrorsTheSourcePath) {
  // The plain name is occupied before the provider exists, so the first file must take the suffix
  // (1).
  temp.Write("Apple Mail Export.pst", "taken");
  const auto source = Source({{{L"Work", L"Projects"}, kFolderMail, {}}, {{L"Inbox"}, kFolderMail, {}}});
  auto provider = MakeProvider(0);

  const auto projects = Request(*provider, source->Folder({L"Work", L"Projects"}));
  ASSERT_TRUE(projects);
  EXPECT_EQ(L"/Work/Projects", projects->GetFullPath());
  EXPECT_EQ("Apple Mail Export (1).pst", FileOf(projects));
  EXPECT_EQ(L"Apple Mail Export (1).pst", projects->GetAssetStore()->GetDisplayName());
  // Compares pointers: a repeated request must return the very same folder object, not an equal
  // copy. The Inbox request below then has to land in the same store.
  EXPECT_EQ(projects, Request(*provider, source->Folder({L"Work", L"Projects"})));
  const auto inbox = Request(*provider, source->Folder({L"Inbox"}));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->GetAssetStore(), projects->GetAssetStore());
  EXPECT_EQ(1u, provider->GetOutputStores().size());
}

TEST_F(OutputStoreProviderTest, WithoutALimitOneFileTakesEverything) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  auto provider = MakeProvider(0);
  // Twenty items would pass any of the limits used in the other tests; here each write must still
  // report plain success.
  for (int i = 0; i < 20; ++i) {
    const auto output = Request(*provider, source->Folder({L"Inbox"}));
    ASSERT_TRUE(output);
    EXPECT_EQ(kImportWritten, Write(output));
  }
  EXPECT_EQ(1u, provider->GetOutputStores().size());
}

TEST_F(OutputStoreProviderTest, AFullFileIsFollowedByNumberedFilesThatStayOpenUntilClosed) {
  const auto source = Source({{{L"Work", L"Projects"}, kFolderMail, {}}});
  auto provider = MakeProvider(250);  // three items of 100 bytes fill a file
  std::vector<std::string> files;
  std::vector<uint32_t> codes;
  // Seven items split as 3, 3 and 1. The third write takes a file from 200 to 300 bytes, past 250,
  // and returns 5; the file changes only at the request that follows.
  for (int i = 0; i < 7; ++i) {
    const auto output = Request(*provider, source->Folder({L"Work", L"Projects"}));
    ASSERT_TRUE(output);
    EXPECT_EQ(L"/Work/Projects", output->GetFullPath());
    files.push_back(FileOf(output));
    codes.push_back(Write(output));
  }
  EXPECT_THAT(files, ElementsAre("Apple Mail Export.pst", "Apple Mail Export.pst", "Apple Mail Export.pst",
                                 "Apple Mail Export (1).pst", "Apple Mail Export (1).pst", "Apple Mail Export (1).pst",
                                 "Apple Mail Export (2).pst"));
  EXPECT_THAT(codes, ElementsAre(0, 0, 5, 0, 0, 5, 0));

  // Kept as a copy, so the stores can still be examined after the provider has closed them and
  // emptied its own list.
  const auto stores = provider->GetOutputStores();
  ASSERT_EQ(3u, stores.size());
  for (const auto& store : stores) EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(kOperationSucceeded, provider->CloseOutputStores({}, {}));
  for (const auto& store : stores) {
    EXPECT_FALSE(store->IsOpen());
    // Exactly one close per store, including the full ones that the export had already moved past.
    EXPECT_EQ(1, boost::dynamic_pointer_cast<FakeOutputStore>(store)->closeCalls);
  }
  EXPECT_TRUE(provider->GetOutputStores().empty());

  // Back to the start: the next request begins a file whose name is not yet taken.
  const auto again = Request(*provider, source->Folder({L"Work", L"Projects"}));
  ASSERT_TRUE(again);
  // Closing resets the list of stores but not the names: the plain name, (1) and (2) are still
  // taken, so the next free one is (3).
  EXPECT_EQ("Apple Mail Export (3).pst", FileOf(again));
}

// A folder asked for after its parent is mapped one level below the parent's output folder, not
// from the top again: a tree n deep costs n lookups, not n * n / 2. Asked for again, it is
// answered at once; after a rollover, the new file gets the whole path.
TEST_F(OutputStoreProviderTest, ANestedFolderIsMappedBelowItsParentsOutputFolder) {
  constexpr int kDepth = 60;
  std::vector<FakeFolderEntry> entries;
  std::vector<std::wstring> path;
  for (int i = 0; i < kDepth; ++i) {
    path.push_back(L"F" + std::to_wstring(i));
    entries.push_back({path, kFolderMail, {}});
  }
  const auto source = Source(entries);
  auto provider = MakeProvider(250);  // three items of 100 bytes fill a file
  std::wstring expected;
  boost::shared_ptr<FakeOutputStore> first;
  for (int i = 0; i < kDepth; ++i) {
    expected += L"/F" + std::to_wstring(i);
    // Takes the first i + 1 names of the path, so i = 0 asks for F0 and i = 1 for F0/F1. Parents
    // are thus always requested before their children.
    const auto folder = source->Folder({path.begin(), path.begin() + i + 1});
    const auto output = Request(*provider, folder);
    ASSERT_TRUE(output) << i;
    EXPECT_EQ(expected, output->GetFullPath());
    EXPECT_EQ(output, Request(*provider, folder)) << i;
    // The first file's store is kept because its lookup counter is checked after the loop.
    if (!first) first = boost::dynamic_pointer_cast<FakeOutputStore>(output->GetAssetStore());
  }
  ASSERT_TRUE(first);
  // Walking from the top each time would cost 1 + 2 + ... + 60 = 1830 lookups; the bound is 180,
  // or three per folder. The repeated request for each folder has to fit in it too.
  EXPECT_LE(first->nameLookups, 3 * kDepth);

  const auto deepest = source->Folder(path);
  std::vector<uint32_t> codes;
  // Nothing was written while the folders were being mapped, so the first file starts empty here
  // and the third item fills it.
  for (int i = 0; i < 3; ++i) codes.push_back(Write(Request(*provider, deepest)));
  EXPECT_THAT(codes, ElementsAre(0, 0, 5));
  const auto next = Request(*provider, deepest);
  ASSERT_TRUE(next);
  EXPECT_EQ("Apple Mail Export (1).pst", FileOf(next));
  // The new file holds none of the parents yet, so all 60 levels have to be made there for this
  // one request.
  EXPECT_EQ(expected, next->GetFullPath());
}

TEST_F(OutputStoreProviderTest, StoresShareTheFileAndFoldersOfTheSameNameIgnoringCase) {
  const auto first = Source({{{L"Inbox"}, kFolderMail, {}}});
  const auto second = Source({{{L"INBOX"}, kFolderMail, {}}, {{L"Other"}, kFolderMail, {}}});
  auto provider = MakeProvider(0);
  const auto inbox = Request(*provider, first->Folder({L"Inbox"}));
  // Same pointer again: INBOX from the second store must resolve to the folder first made as
  // Inbox.
  EXPECT_EQ(inbox, Request(*provider, second->Folder({L"INBOX"})));
  const auto other = Request(*provider, second->Folder({L"Other"}));
  ASSERT_TRUE(other);
  EXPECT_EQ(inbox->GetAssetStore(), other->GetAssetStore());
}

// An output store that records the sources it is told it copies, and whether it was open then.
class ExpectingStore : public FakeOutputStore {
 public:
  using FakeOutputStore::FakeOutputStore;
  // The open state is captured at the moment of the call, since the store may be opened right
  // afterwards and a later check could not tell the order.
  void ExpectCopyOf(const boost::shared_ptr<IAssetStore>& source) { told.emplace_back(source, IsOpen()); }
  std::vector<std::pair<boost::shared_ptr<IAssetStore>, bool>> told;
};

// Each file is told of every source store it takes a copy of, once, and of the first before it is
// opened (that sizes the room the new file keeps); a file begun by a rollover is told again.
TEST_F(OutputStoreProviderTest, EachFileIsToldOfTheSourcesItCopiesTheFirstBeforeItOpens) {
  using Expecting = OutputStoreProviderTemplateFileDBBased<ExpectingStore, FakeOutputFolder>;
  const auto first = Source({{{L"Inbox"}, kFolderMail, {}}, {{L"Sent"}, kFolderMail, {}}});
  const auto second = Source({{{L"Other"}, kFolderMail, {}}});
  Expecting provider(temp.Path().string(), {}, 250, L"Export", L"pst", false, false, nullptr, nullptr);
  const auto ask = [&](const boost::shared_ptr<IAssetFolder>& folder) { return Request(provider, folder); };
  const auto fileOf = [](const boost::shared_ptr<IAssetFolderMutable>& folder) {
    return boost::dynamic_pointer_cast<ExpectingStore>(folder->GetAssetStore());
  };
  const auto inbox = ask(first->Folder({L"Inbox"}));
  ASSERT_TRUE(inbox);
  ask(first->Folder({L"Sent"}));
  ask(second->Folder({L"Other"}));
  using Told = std::vector<std::pair<boost::shared_ptr<IAssetStore>, bool>>;
  // Three requests give two entries: Sent belongs to a source already announced. The first source
  // comes while the file is still closed, the second once it is open.
  EXPECT_EQ(fileOf(inbox)->told, (Told{{first, false}, {second, true}}));

  // Three items of 100 bytes fill a file: the next request rolls over.
  for (int i = 0; i < 3; ++i) Write(inbox);
  const auto next = ask(second->Folder({L"Other"}));
  ASSERT_TRUE(next);
  ASSERT_NE(fileOf(next), fileOf(inbox));
  // Only the second store has been asked for since the rollover, so it alone is announced, and now
  // it is the one told before opening.
  EXPECT_EQ(fileOf(next)->told, (Told{{second, false}}));
}

TEST_F(OutputStoreProviderTest, AFilePerStoreGoesIntoASubFolderOfTheStoresName) {
  // An ordinary file blocks the name, so the store's folder has to become Home.Mail (1).
  temp.Write("Home.Mail", "a file takes the name");
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}}, L"Home.Mail");
  auto provider = MakeProvider(0, {}, false, true);
  const auto inbox = Request(*provider, source->Folder({L"Inbox"}));
  ASSERT_TRUE(inbox);
  // The folder keeps the whole display name plus the suffix, while the file drops what follows the
  // dot and gets the pst extension. The suffix does not carry over to the file, and the provider's
  // own base name is not used.
  EXPECT_EQ((temp.Path() / "Home.Mail (1)" / "Home.pst").string(), inbox->GetAssetStore()->GetSourcePath());
}

TEST_F(OutputStoreProviderTest, TopFoldersPerStoreKeepTheirNamesAcrossRollovers) {
  const auto first = Source({{{L"Inbox"}, kFolderMail, {}}}, L"Apple Mail Database");
  // Folder UIDs are unique in an output store, so the second store's folder has another name.
  const auto second = Source({{{L"Sent"}, kFolderMail, {}}}, L"Apple Mail Database");
  // Both stores share one file. With a limit of 150, the first item leaves it at 100 bytes and the
  // second brings it to 200, which reaches the limit.
  auto provider = MakeProvider(150, {}, true);
  const auto a = Request(*provider, first->Folder({L"Inbox"}));
  const auto b = Request(*provider, second->Folder({L"Sent"}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(L"/Apple Mail Database/Inbox", a->GetFullPath());
  EXPECT_EQ(L"/Apple Mail Database (1)/Sent", b->GetFullPath());
  EXPECT_EQ(kImportWritten, Write(a));
  EXPECT_EQ(kImportWrittenSizeLimitReached, Write(b));

  // Asked in the reverse order on purpose: if names were handed out afresh per file, the second
  // store would now get the one without a suffix.
  const auto b2 = Request(*provider, second->Folder({L"Sent"}));
  const auto a2 = Request(*provider, first->Folder({L"Inbox"}));
  ASSERT_TRUE(a2 && b2);
  EXPECT_EQ("Apple Mail Export (1).pst", FileOf(b2));
  EXPECT_EQ(a2->GetAssetStore(), b2->GetAssetStore());
  EXPECT_EQ(L"/Apple Mail Database (1)/Sent", b2->GetFullPath());
  EXPECT_EQ(L"/Apple Mail Database/Inbox", a2->GetFullPath());
}

TEST_F(OutputStoreProviderTest, MergedTypesGoToTheDefaultFolders) {
  const auto source = Source({{{L"Mixed"}, kFolderMail, {}}});
  auto provider = MakeProvider(0, {kAssetContact, kAssetCalendarEvent});
  const auto folder = source->Folder({L"Mixed"});
  // One source folder, four answers: the two merged types go to their default folders, mail keeps
  // the mirrored path, and merging everything sends mail to Inbox.
  EXPECT_EQ(L"/Contacts", Request(*provider, folder, kAssetContact)->GetFullPath());
  EXPECT_EQ(L"/Calendar", Request(*provider, folder, kAssetCalendarEvent)->GetFullPath());
  EXPECT_EQ(L"/Mixed", Request(*provider, folder, kAssetEmail)->GetFullPath());
  EXPECT_EQ(L"/Inbox", Request(*provider, folder, kAssetEmail, true)->GetFullPath());
  OperationResultCode code = kOperationSucceeded;
  // This type has no default folder to merge into, so the request fails rather than falling back
  // to the mirrored path.
  EXPECT_FALSE(Request(*provider, folder, kAssetOtherPSTItem, true, &code));
  EXPECT_EQ(kOperationFailed, code);
}

// An output store that counts the times the export left it for another file.
class LeftStore : public FakeOutputStore {
 public:
  using FakeOutputStore::FakeOutputStore;
  void Leave() { ++left; }
  // Public so that tests can read it directly; it must stay 0 for the file currently in use.
  int left = 0;
};

// A file is left when a request goes to another: a full one for the next, and with a file per
// source store, that of one store for another's; a request to the same file leaves none.
TEST_F(OutputStoreProviderTest, AFileIsLeftWhenARequestGoesToAnotherFile) {
  using Leaving = OutputStoreProviderTemplateFileDBBased<LeftStore, FakeOutputFolder>;
  const auto fileOf = [](const boost::shared_ptr<IAssetFolderMutable>& folder) {
    return boost::dynamic_pointer_cast<LeftStore>(folder->GetAssetStore());
  };
  const auto first = Source({{{L"Inbox"}, kFolderMail, {}}}, L"First");
  const auto second = Source({{{L"Sent"}, kFolderMail, {}}}, L"Second");
  {
    Leaving provider(temp.Path().string(), {}, 250, L"Export", L"pst", false, false, nullptr, nullptr);
    const auto inbox = Request(provider, first->Folder({L"Inbox"}));
    ASSERT_TRUE(inbox);
    // Three items of 100 bytes fill a file: the fourth request rolls over.
    for (int i = 0; i < 3; ++i) {
      // Each request comes before its write, so the third still sees 200 bytes and stays in the
      // same file.
      ASSERT_EQ(inbox, Request(provider, first->Folder({L"Inbox"})));
      Write(inbox);
    }
    // Reaching the limit does not count as leaving; that happens only when the next request goes
    // elsewhere.
    EXPECT_EQ(0, fileOf(inbox)->left);
    const auto next = Request(provider, first->Folder({L"Inbox"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(1, fileOf(inbox)->left);
    EXPECT_EQ(0, fileOf(next)->left);
  }
  // No limit here, so every change of file comes from the change of source store.
  Leaving provider((temp.Path() / "per store").string(), {}, 0, L"Export", L"pst", false, true, nullptr, nullptr);
  const auto inbox = Request(provider, first->Folder({L"Inbox"}));
  const auto sent = Request(provider, second->Folder({L"Sent"}));
  ASSERT_TRUE(inbox && sent);
  EXPECT_EQ(1, fileOf(inbox)->left);
  EXPECT_EQ(0, fileOf(sent)->left);
  ASSERT_TRUE(Request(provider, first->Folder({L"Inbox"})));
  EXPECT_EQ(1, fileOf(sent)->left);
  // Returning to the first file leaves the second one and adds nothing to the first one's count,
  // which stays at 1 from the earlier switch.
  EXPECT_EQ(1, fileOf(inbox)->left);
}

TEST_F(OutputStoreProviderTest, AFailedTopFolderIsTriedAgainInTheSameFile) {
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}}, L"Store");
  auto provider = MakeProvider(0, {}, true);
  bool refuse = true;
  OperationResultCode code = kOperationSucceeded;
  // The first request must succeed, because the output store can only be reached through a folder
  // it returned. The refusal is installed afterwards and so hits only the second source's top
  // folder.
  const auto first = Request(*provider, source->Folder({L"Inbox"}));
  ASSERT_TRUE(first);
  const auto store = boost::dynamic_pointer_cast<FakeOutputStore>(first->GetAssetStore());
  // `refuse` is captured by reference, so flipping it below changes the answer without replacing
  // the hook.
  store->creationAnswer = [&](const FakeOutputFolder&, const std::wstring&, AssetFolderType) {
    return refuse ? kOperationFailed : kOperationSucceeded;
  };
  const auto other = Source({{{L"Sent"}, kFolderMail, {}}}, L"Other");
  EXPECT_FALSE(Request(*provider, other->Folder({L"Sent"}), kAssetEmail, false, &code));
  EXPECT_EQ(kOperationFailed, code);
  refuse = false;
  const auto sent = Request(*provider, other->Folder({L"Sent"}));
  ASSERT_TRUE(sent);
  // The failed attempt must not use up the name: the retry yields Other, not Other (1), and the
  // same single file is kept.
  EXPECT_EQ(L"/Other/Sent", sent->GetFullPath());
  EXPECT_EQ(1u, provider->GetOutputStores().size());
}

TEST_F(OutputStoreProviderTest, AnOutputFolderThatCannotBeMadeFailsTheRequest) {
  // A directory cannot be created beneath an ordinary file, which makes the failure independent of
  // permissions.
  const std::string blocker = temp.Write("blocker", "a file where the folder should be");
  Provider provider(blocker + "/Exported PST Files", {}, 0, L"Apple Mail Export", L"pst", false, false, nullptr,
                    nullptr);
  const auto source = Source({{{L"Inbox"}, kFolderMail, {}}});
  OperationResultCode code = kOperationSucceeded;
  EXPECT_FALSE(Request(provider, source->Folder({L"Inbox"}), kAssetEmail, false, &code));
  EXPECT_EQ(kOperationFailed, code);
  // A failed start must leave no half-made store in the list.
  EXPECT_TRUE(provider.GetOutputStores().empty());
}

// The driver and the provider together: every item is written exactly once across the files, and
// an item larger than the limit fills a file of its own without being offered again.
TEST_F(OutputStoreProviderTest, AnExportRollsOverWithoutLosingOrRepeatingItems) {
  struct Case {
    uint64_t limit;  // items are 100 bytes each
    size_t files;
  };
  // With ten items, a limit of 250 gives files of 3, 3, 3 and 1; a limit of 50 is passed by every
  // single item, giving ten files; 0 keeps all in one.
  for (const Case c : {Case{250, 4}, Case{50, 10}, Case{0, 1}}) {
    SCOPED_TRACE(c.limit);
    // A folder per case, so that files of one limit do not take names from the next.
    TempFolder out;
    const auto source = Source({{{L"Inbox"}, kFolderMail, {L"1", L"2", L"3", L"4", L"5", L"6"}},
                                {{L"Work"}, kFolderMail, {L"7", L"8", L"9", L"10"}}});
    auto provider = boost::make_shared<Provider>(out.Path().string(), std::vector<AssetType>{}, c.limit,
                                                 L"Apple Mail Export", L"pst", false, false, nullptr, nullptr);
    ExportAgent agent;
    int64_t done = 0;
    ExportOutcome outcome;
    std::vector<std::wstring> written;
    {
      // The stores are read inside this block, before the guard's scope ends, because closing
      // empties the provider's list.
      ScopedOutputStoresClose closer(provider);
      outcome = agent.DoExport({}, {source->Folder({L"Inbox"}), source->Folder({L"Work"})}, logger, {}, provider,
                               kIterateAll, true, done);
      for (const auto& store : provider->GetOutputStores()) {
        const auto fake = boost::dynamic_pointer_cast<FakeOutputStore>(store);
        for (const auto& import : fake->imports) written.push_back(import.itemName);
      }
      EXPECT_EQ(c.files, provider->GetOutputStores().size());
    }
    EXPECT_EQ(kOperationSucceeded, outcome.code);
    EXPECT_EQ(10, outcome.processedCount);
    // The order counts as well: reading the files in the provider's order must give the items in
    // source order, so a lost, repeated or swapped item fails here.
    EXPECT_THAT(written, ElementsAre(L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9", L"10"));
  }
}

}  // namespace
