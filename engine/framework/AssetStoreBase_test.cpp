/*
 * Exercises the life of an AssetStoreBase through fake source and output stores: construction,
 * Open, walking the folder tree, lookups, unit totals, Close and opening again. A shared fixture
 * supplies a closed store over a small sample tree, a recording progress, and recorders for the
 * main queue and the open and close notifications. Hooks and settings on the fake store steer what
 * happens while Open prepares, so cancelling, a concurrent Close and a failed preparation can be
 * provoked at a known moment. Notifications are queued, so the queue has to run before a test can
 * count them. Two tests use a second thread, and the order of their waits and joins matters.
 */
#include "engine/framework/AssetStoreBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/ILocationBase.h"
#include "engine/framework/testing/FakeOutputStore.h"
#include "engine/framework/testing/FakeSourceStore.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using ::testing::ElementsAre;

class AssetStoreBaseTest : public ::testing::Test {
 protected:
  // Inbox (3 items) with a child Projects (1 item); Contacts (2 items); Sent (no items).
  static std::vector<FakeFolderEntry> SampleTree() {
    // The item counts are the basis of the totals asserted below: mail has 3 + 1 + 0 = 4, contacts
    // 2, together 6. Inbox is listed before Contacts, so a test can tell UID order from the order
    // given here.
    return {{{L"Inbox"}, kFolderMail, {L"a", L"b", L"c"}},
            {{L"Inbox", L"Projects"}, kFolderMail, {L"p"}},
            {{L"Contacts"}, kFolderContacts, {L"x", L"y"}},
            {{L"Sent"}, kFolderMail, {}}};
  }

  // Passes the fixture's progress on each call, so reported paths collect in one recorder
  // whichever store is opened. The defaults give an Open that cannot be cancelled from outside,
  // logs nowhere and does not create a missing source.
  OperationResultCode Open(const boost::shared_ptr<AssetStoreBase>& target,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable = nullptr,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr,
                           bool createIfMissing = false) {
    return target->Open({}, progress, cancelable, logger, createIfMissing, 0, nullptr, nullptr);
  }

  // Runs the queued deliveries; answers how many notifications of class T arrived in all.
  template <class T>
  size_t Delivered() {
    // Without this run a posted notification has not reached the recorder yet, and a zero count
    // would prove nothing.
    mainQueue.RunAll();
    return notifications.ReceivedOf<T>().size();
  }

  boost::shared_ptr<FakeSourceStore> store = boost::make_shared<FakeSourceStore>(SampleTree());
  boost::shared_ptr<RecordingProgress> progress = boost::make_shared<RecordingProgress>();
  MainQueueRecorder mainQueue;
  NotificationRecorder notifications{{AssetStoreOpenNotification::TypeID(), AssetStoreCloseNotification::TypeID()}};
};

TEST_F(AssetStoreBaseTest, AConstructedStoreIsClosedWithItsIdentity) {
  EXPECT_EQ(store->GetSourcePath(), "/fake/source");
  EXPECT_EQ(store->GetDisplayName(), L"Fake Source");
  EXPECT_EQ(store->GetStoreType(), kStoreMBOXFiles);
  EXPECT_EQ(store->GetSenderTypeID(), StoreSenderTypeID());
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolder(), nullptr);
  // The state database is already connected although the store is closed: its connection does not
  // depend on Open having run.
  EXPECT_NE(store->GetStateDatabase(), nullptr);
  EXPECT_FALSE(store->MatchFoldersByUID());
  EXPECT_EQ(store->QueryReservedCode(), kOperationFailed);
  EXPECT_EQ(store->QueryReservedFlag2(), 0);
  EXPECT_FALSE(store->SupportsAutoupdateNotifications());
  EXPECT_EQ(store->ClearAssetQuery(""), kOperationSucceeded);
}

TEST_F(AssetStoreBaseTest, OpensBuildsAndWalksItsTreeIteratesItemsAndCloses) {
  ASSERT_EQ(Open(store), kOperationSucceeded);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_THAT(progress->filePaths, ElementsAre(L"/fake/source"));
  EXPECT_EQ(Delivered<AssetStoreOpenNotification>(), 1u);
  // The notification is asked for its store through lock(), so it refers to the store weakly and a
  // late delivery need not keep it alive.
  EXPECT_EQ(notifications.ReceivedOf<AssetStoreOpenNotification>()[0]->GetStore().lock(), store);

  // The tree, children in UID order.
  const auto root = store->GetRootFolder();
  ASSERT_NE(root, nullptr);
  std::vector<std::wstring> names;
  for (const auto& child : root->GetSubFolders()) names.push_back(child->GetName());
  // Sample order would be Inbox, Contacts, Sent; the UIDs, such as %2FContacts and %2FInbox, sort
  // Contacts first.
  EXPECT_THAT(names, ElementsAre(L"Contacts", L"Inbox", L"Sent"));
  const auto projects = store->RetrieveFolderByPath({L"Inbox", L"Projects"});
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->GetFullPath(), L"/Inbox/Projects");
  EXPECT_EQ(store->RetrieveFolder(projects->GetUID()), projects);

  // The items of a folder come as new query results.
  const auto iterator =
      store->RetrieveFolderByPath({L"Inbox"})->GetAssetIterator(kIterateAll, progress, nullptr, nullptr);
  ASSERT_NE(iterator, nullptr);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  uint64_t units = 0;
  EXPECT_EQ(iterator->GetUnitCount(units), kOperationSucceeded);
  // Inbox holds three items of its own; the one in its child Projects is not counted.
  EXPECT_EQ(units, 3u);
  std::vector<std::wstring> items;
  for (; iterator->IsValid(); iterator->Increment()) {
    EXPECT_TRUE(iterator->HasCurrent());
    const auto result = iterator->GetCurrent();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetKind(), kQueryNew);
    EXPECT_EQ(result->GetStatus(), kOperationSucceeded);
    EXPECT_EQ(result->GetUnits(), 1);
    // The result and the iterator's asset info must name the same item, or a caller could not
    // match one with the other.
    EXPECT_EQ(result->GetUID(), iterator->GetCurrentAssetInfo().itemId);
    items.push_back(result->GetAsset()->GetName());
  }
  EXPECT_THAT(items, ElementsAre(L"a", L"b", L"c"));
  // Read after the loop, when IsValid() is already false: the asset info can still be asked for
  // past the last item.
  EXPECT_EQ(iterator->GetCurrentAssetInfo().reserved, AssetInfo::kReservedValue);
  EXPECT_EQ(iterator->GetCurrentAssetInfo().assetType, 0);

  ASSERT_EQ(store->Close(progress, nullptr), kOperationSucceeded);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolder(), nullptr);
  EXPECT_EQ(Delivered<AssetStoreCloseNotification>(), 1u);
  // The state database stays open, so the store opens again.
  EXPECT_NE(store->GetStateDatabase(), nullptr);
  EXPECT_EQ(Open(store), kOperationSucceeded);
  // One preparation for each of the two Opens: Close released the tree, so it had to be built
  // anew.
  EXPECT_EQ(store->prepareCalls, 2);
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);
}

TEST_F(AssetStoreBaseTest, AnOpenStoreOpensAgainWithoutWorkAndAClosedOneClosesSilently) {
  // Closing a store that was never opened succeeds and must leave no close notification behind,
  // which the count at the end checks.
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);
  ASSERT_EQ(Open(store), kOperationSucceeded);
  EXPECT_EQ(Open(store), kOperationSucceeded);
  // The second Open found the store open and returned success before reaching the preparation.
  EXPECT_EQ(store->prepareCalls, 1);
  EXPECT_EQ(Delivered<AssetStoreOpenNotification>(), 1u);
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);
  // Three Close calls in all, but only the middle one found the store open, so one notification
  // arrives.
  EXPECT_EQ(Delivered<AssetStoreCloseNotification>(), 1u);
}

TEST_F(AssetStoreBaseTest, ACancelledOpenReleasesTheTreeAndKeepsTheStoreClosed) {
  // Cancelling from inside the preparation makes the moment certain: Open has begun and has not
  // finished. The same progress object is then handed to Open as its cancelable.
  store->duringPrepare = [this](FakeSourceStore&) { progress->Cancel(); };
  EXPECT_EQ(Open(store, progress), kOperationAborted);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolder(), nullptr);
  EXPECT_EQ(Delivered<AssetStoreOpenNotification>(), 0u);
  // The store keeps no hold on the cancelable of a finished Open.
  EXPECT_EQ(progress.use_count(), 1);
}

TEST_F(AssetStoreBaseTest, ACloseFromAnotherThreadStopsAnOpenInProgress) {
  // Declared outside the hook so that it can be joined after Open returns. Joining inside the hook
  // would deadlock, because Close waits for the very Open that is running the hook.
  std::thread closer;
  store->duringPrepare = [&closer](FakeSourceStore& self) {
    closer = std::thread([&self] { self.Close(nullptr, nullptr); });
    // The Close asks for the stop before it waits for the Open to let go of the store.
    while (!self.StopRequested()) std::this_thread::yield();
  };
  // An EXPECT rather than an ASSERT: an early return here would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_EQ(Open(store), kOperationAborted);
  closer.join();
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(store->GetRootFolder(), nullptr);
  // The request to stop must be gone once the Close is done, or the next Open would abort as well.
  EXPECT_FALSE(store->StopRequested());
  // Both counts are unsigned, so a sum of zero means both are zero: the aborted Open was not
  // announced, and the Close found nothing open to announce.
  EXPECT_EQ(Delivered<AssetStoreOpenNotification>() + Delivered<AssetStoreCloseNotification>(), 0u);

  // The hook would start another Close and abort the next Open too; it also refers to the local
  // thread object.
  store->duringPrepare = nullptr;
  EXPECT_EQ(Open(store), kOperationSucceeded);
  EXPECT_EQ(store->Close(nullptr, nullptr), kOperationSucceeded);
}

TEST_F(AssetStoreBaseTest, AFailedPreparationIsAnsweredUnchanged) {
  // A code other than success and plain failure, so the test would notice if Open replaced the
  // answer with kOperationFailed.
  store->prepareResult = kOperationWarnings;
  EXPECT_EQ(Open(store), kOperationWarnings);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(Delivered<AssetStoreOpenNotification>(), 0u);
}

TEST_F(AssetStoreBaseTest, AStoreWhoseDatabaseNeedsAnUpgradeDoesNotOpen) {
  TempFolder folder;
  const std::string path = folder.File("state.db");
  {
    // Constructing this store creates the database file and records the current schema version in
    // it. The block ends its life before the stores under test use the file.
    const auto old = boost::make_shared<FakeSourceStore>(SampleTree(), "/fake/source", path);
    // The file exists by the time the next store connects, so it is not taken for new and this
    // older number is not overwritten. The blanks around it show that the number is read despite
    // padding, since the log line has none.
    ASSERT_EQ(
        sqlite3_exec(old->GetStateDatabase(), "UPDATE DBSchemaInfo SET VALUE=' 220529 ' WHERE KEY='DB_SCHEMA_MINOR'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  // In the second case the folder "missing" does not exist, so SQLite cannot create the file.
  // Without a connection an upgrade counts as needed, and the version is logged as -1.
  const struct {
    std::string path;
    const wchar_t* line;
  } cases[] = {
      {path, L"[Error] Failed to open store because it needs upgrade. It's DB_SCHEMA is: 220529"},
      // No connection at all: no number can be read.
      {folder.File("missing/state.db"),
       L"[Error] Failed to open store because it needs upgrade. It's DB_SCHEMA is: -1"},
  };
  for (const auto& c : cases) {
    const auto logger = boost::make_shared<RecordingLogger>();
    const auto target = boost::make_shared<FakeSourceStore>(SampleTree(), "/fake/source", c.path);
    EXPECT_EQ(Open(target, nullptr, logger), kOperationFailed) << c.path;
    EXPECT_FALSE(target->IsOpen());
    // The schema is checked before the preparation, so a refused store does no work on its source.
    EXPECT_EQ(target->prepareCalls, 0);
    // Has to be an ASSERT, as the lines below index the first entry.
    ASSERT_EQ(logger->Lines().size(), 1u);
    EXPECT_EQ(logger->Lines()[0].message, c.line);
    EXPECT_TRUE(logger->Lines()[0].toMemory && logger->Lines()[0].toFile);
    // Without a logger the answer is the same.
    EXPECT_EQ(Open(target), kOperationFailed);
  }
}

TEST_F(AssetStoreBaseTest, AMissingSourceIsCreatedWhenAsked) {
  TempFolder folder;
  // Neither a nor b exists yet, so Open has to create the parent folders as well.
  const std::string source = folder.File("a/b/source");
  const auto target = boost::make_shared<FakeSourceStore>(SampleTree(), source);
  ASSERT_EQ(Open(target, nullptr, nullptr, true), kOperationSucceeded);
  EXPECT_TRUE(std::filesystem::is_directory(source));
  // Widening the path byte by byte gives the right text only while the temporary path is plain
  // ASCII.
  EXPECT_THAT(progress->filePaths, ElementsAre(std::wstring(source.begin(), source.end())));
  target->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, FoldersAreFoundByPathAndByUID) {
  // Must exist before the first lookup, or its message would not be captured.
  DiagnosticCapture diagnostics;
  // Before Open there is no tree.
  EXPECT_EQ(store->RetrieveFolderMutable("%2F"), nullptr);
  EXPECT_EQ(diagnostics.Count("ERROR: RetrieveFolderMutableLocal got a null folder to look"), 1);
  ASSERT_EQ(Open(store), kOperationSucceeded);

  const auto root = store->GetRootFolderMutable();
  // An empty path names the root itself.
  EXPECT_EQ(store->RetrieveFolderMutableByPath({}), root);
  EXPECT_EQ(store->RetrieveFolderMutable(root->GetUID()), root);
  // Path parts match without regard to case, and the folder found keeps its own spelling.
  const auto projects = store->RetrieveFolderMutableByPath({L"INBOX", L"projects"});
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->GetName(), L"Projects");
  // A UID here is the full path with each slash written as %2F, so /Inbox/Projects becomes
  // %2FInbox%2FProjects.
  EXPECT_EQ(store->RetrieveFolderMutable("%2FInbox%2FProjects"), projects);
  // Each part must be found under the one before it: Projects exists, but not below Missing.
  EXPECT_EQ(store->RetrieveFolderMutableByPath({L"Missing", L"Projects"}), nullptr);
  EXPECT_EQ(store->RetrieveFolderMutableByPath({L"Inbox", L"Projects", L"Deeper"}), nullptr);
  // Unlike paths, UIDs are compared exactly, so different case finds nothing.
  EXPECT_EQ(store->RetrieveFolderMutable("%2finbox"), nullptr);
  store->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, TheUIDSearchIsDepthFirstInUIDOrder) {
  ASSERT_EQ(Open(store), kOperationSucceeded);
  // Give two folders in different branches the same UID: the branch first in UID order wins.
  const auto projects = store->Folder({L"Inbox", L"Projects"});
  const auto sent = store->Folder({L"Sent"});
  ASSERT_TRUE(projects->SetUID("dup"));
  ASSERT_TRUE(sent->SetUID("dup"));
  // Tells the two search orders apart: level by level, Sent would be met first, as it lies
  // directly under the root and Projects one level deeper. Depth first, all of Inbox is searched
  // before Sent.
  EXPECT_EQ(store->RetrieveFolderMutable("dup"), projects);
  store->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, UnitTotalsCountTheFoldersOfTheAskedType) {
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny), 0);
  ASSERT_EQ(Open(store), kOperationSucceeded);
  // Any type gives 3 + 1 + 2 = 6, email 3 + 1 = 4 from Inbox and Projects, contacts 2. No folder
  // holds tasks, so that total is 0 and not an error.
  const struct {
    AssetType type;
    int64_t total;
  } cases[] = {{kAssetAny, 6}, {kAssetEmail, 4}, {kAssetContact, 2}, {kAssetTask, 0}};
  for (const auto& c : cases) EXPECT_EQ(store->GetTotalUnitCount(c.type), c.total) << c.type;

  // A plain folder counts only for any type.
  store->Folder({L"Sent"})->SetType(kFolderPlain);
  store->Folder({L"Sent"})->SetItems({L"s"});
  // The unit count is brought up to date after the items change, before the totals are asked for
  // again.
  store->Folder({L"Sent"})->UpdateUnitCount();
  // Sent now holds one item but is no longer a mail folder, so email stays at 4 while any type
  // rises from 6 to 7.
  EXPECT_EQ(store->GetTotalUnitCount(kAssetEmail), 4);
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny), 7);

  store->Close(nullptr, nullptr);
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny), 0);
}

TEST_F(AssetStoreBaseTest, UnitTotalsNeverWaitForAnOpenInProgress) {
  ASSERT_EQ(Open(store), kOperationSucceeded);
  // This answer matters later: 4 is the last total worked out before the lock is taken.
  EXPECT_EQ(store->GetTotalUnitCount(kAssetEmail), 4);
  store->Folder({L"Sent"})->SetItems({L"s1", L"s2"});
  store->Folder({L"Sent"})->UpdateUnitCount();

  // Another thread holds the state lock, as an Open or a database operation does.
  std::promise<void> locked;
  std::promise<void> release;
  // The lock must be held by another thread, because the mutex is recursive and would let this one
  // straight in.
  std::thread holder([&] {
    boost::unique_lock<boost::recursive_timed_mutex> guard(store->StateLock());
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really held; otherwise the total below could be counted afresh and
  // give 8.
  locked.get_future().wait();
  // With the lock taken, the call answers the last total it worked out, the 4 from the email
  // question, although any type is asked for now. Callers must expect a stale number that may
  // belong to another type.
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny), 4);
  release.set_value();
  holder.join();
  // The join guarantees that the lock is free, so the folders are counted again: 6 + 2 = 8.
  EXPECT_EQ(store->GetTotalUnitCount(kAssetAny), 8);
  store->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, OnlyAClosedStoreTakesANewLocation) {
  const auto location = boost::make_shared<StorageLocation>(
      ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), "/elsewhere/mail"));
  // A location that is not a StorageLocation, to check that the kind of location matters.
  class OtherLocation : public ILocationBase {
   public:
    ZTPath GetLocationPath() const override { return ZTPath(nullptr, "/other"); }
  };
  EXPECT_EQ(store->SetStoreLocations({}), kOperationFailed);
  // A usable location in second place does not rescue the list when the first is of the wrong
  // kind.
  EXPECT_EQ(store->SetStoreLocations({boost::make_shared<OtherLocation>(), location}), kOperationFailed);
  // A refused call must leave the old location in place.
  EXPECT_EQ(store->GetSourcePath(), "/fake/source");

  ASSERT_EQ(Open(store), kOperationSucceeded);
  EXPECT_EQ(store->SetStoreLocations({location}), kOperationFailed);
  EXPECT_EQ(store->GetSourcePath(), "/fake/source");
  store->Close(nullptr, nullptr);

  EXPECT_EQ(store->SetStoreLocations({location}), kOperationSucceeded);
  EXPECT_EQ(store->GetSourcePath(), "/elsewhere/mail");
}

TEST_F(AssetStoreBaseTest, FoldersAreCreatedUnderTheParentOfTheGivenUID) {
  const auto output = boost::make_shared<FakeOutputStore>();
  ASSERT_EQ(Open(output), kOperationSucceeded);
  boost::shared_ptr<IAssetFolderMutable> created;
  // An unknown parent UID fails and leaves the output pointer null; the folder is not put under
  // the root instead.
  EXPECT_EQ(output->CreateFolder("no-such-folder", L"A", kFolderMail, "uid-a", nullptr, nullptr, created),
            kOperationFailed);
  EXPECT_EQ(created, nullptr);
  // %2F is the UID of the root. The new folder keeps the UID it is given, uid-a, rather than one
  // formed from its path.
  ASSERT_EQ(output->CreateFolder("%2F", L"A", kFolderMail, "uid-a", nullptr, nullptr, created), kOperationSucceeded);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetUID(), "uid-a");
  EXPECT_EQ(created->GetFolderType(), kFolderMail);
  EXPECT_EQ(output->RetrieveFolderMutableByPath({L"a"}), created);
  output->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, OperationsWithoutABaseImplementationThrow) {
  ASSERT_EQ(Open(store), kOperationSucceeded);
  // Compares the whole message, and reports a failure when the call returns normally. An exception
  // of another type is not caught here and fails the test.
  const auto expectThrow = [](const auto& call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no exception: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), text);
    }
  };
  expectThrow([&] { store->GetAllAssetIterator(); },
              "AssetStoreBase::GetAllAssetIterator - Need to implement in derived class.");
  boost::shared_ptr<IAssetFolderMutable> folder;
  expectThrow([&] { store->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, folder); },
              "IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
  boost::shared_ptr<IAssetFolder> readOnly;
  // The text names the mutable variant because the read-only call goes through it.
  expectThrow([&] { store->GetDefaultFolder(kAssetEmail, nullptr, nullptr, readOnly); },
              "IAssetFolderMutable::GetDefaultFolderMutable : Not implemented.");
  expectThrow([&] { store->MapSourceStoreStatus(nullptr, {}); },
              "AssetStoreBase::MapSourceStoreStatus - Need to implement in derived class.");
  expectThrow([&] { store->ReformDatabase(); }, "AssetStoreBase::ReformDatabase - Need to implement in derived class.");
  store->Close(nullptr, nullptr);
}

TEST_F(AssetStoreBaseTest, TheReadOnlyDefaultFolderNeverCreates) {
  const auto output = boost::make_shared<FakeOutputStore>();
  ASSERT_EQ(Open(output), kOperationSucceeded);
  boost::shared_ptr<IAssetFolder> folder;
  // No contacts folder exists yet, so the read-only call fails instead of making one.
  EXPECT_EQ(output->GetDefaultFolder(kAssetContact, nullptr, nullptr, folder), kOperationFailed);
  EXPECT_EQ(folder, nullptr);
  boost::shared_ptr<IAssetFolderMutable> made;
  ASSERT_EQ(output->GetDefaultFolderMutable(kAssetContact, true, nullptr, nullptr, made), kOperationSucceeded);
  EXPECT_EQ(output->GetDefaultFolder(kAssetContact, nullptr, nullptr, folder), kOperationSucceeded);
  // Both calls must answer the same folder object, not a copy or a second folder.
  EXPECT_EQ(folder, made);
  output->Close(nullptr, nullptr);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
