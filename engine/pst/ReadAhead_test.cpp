#include "engine/pst/ReadAhead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Common/CommonLib/testing/AwaitCondition.h"
#include "Common/CommonLib/testing/NarrowedAffinity.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/pst/HeldCalls.h"
#include "engine/pst/testing/FailingAllocations.h"
#include "engine/pst/testing/ScriptedIterator.h"

namespace {

using namespace ZentrelMIMEEngineCommon;
using testing::Contains;
using testing::Each;
using testing::Not;

// An asset that notes where it was prepared and freed; preparing the one named "bad" throws.
class WatchedAsset : public FakeAsset {
 public:
  struct Watch {
    std::mutex mutex;
    std::vector<std::thread::id> preparedOn;
    std::vector<std::thread::id> freedOn;
    // Per asset prepared, the thread that freed it is the one that prepared it.
    size_t freedWhereItWasPrepared = 0;
  };

  WatchedAsset(std::wstring name, Watch& watch) : FakeAsset(std::move(name)), watch_(watch) {}
  ~WatchedAsset() override {
    std::lock_guard<std::mutex> lock(watch_.mutex);
    watch_.freedOn.push_back(std::this_thread::get_id());
    if (preparedOn_ == std::this_thread::get_id()) ++watch_.freedWhereItWasPrepared;
  }
  uint64_t PrepareForConversion() override {
    {
      std::lock_guard<std::mutex> lock(watch_.mutex);
      watch_.preparedOn.push_back(std::this_thread::get_id());
      preparedOn_ = std::this_thread::get_id();
    }
    prepared = true;
    if (GetName() == L"bad") throw std::runtime_error("cannot prepare");
    return preparedBytes;
  }

  std::atomic<bool> prepared{false};
  // What preparing it answers it holds beside its size (the length of its name).
  uint64_t preparedBytes = 0;

 private:
  Watch& watch_;
  std::thread::id preparedOn_;
};

class ReadAheadTest : public testing::Test {
 protected:
  // An iterator over `count` items named m0, m1, ..., changed by `change`, reporting its fetches
  // and moves through the ordered logger and presenter.
  boost::shared_ptr<ScriptedIterator> Items(size_t count,
                                            const std::function<void(std::vector<ScriptItem>&)>& change = {}) {
    std::vector<ScriptItem> items;
    for (size_t i = 0; i < count; ++i) items.push_back({L"m" + std::to_wstring(i)});
    if (change) change(items);
    auto iterator = boost::make_shared<ScriptedIterator>(std::move(items));
    iterator->logger = boost::make_shared<OrderedLogger>(logger);
    iterator->presenter = boost::make_shared<OrderedPresenter>(progress);
    return iterator;
  }

  // Walks to the end as the export does, logging each item's name when it is taken; answers the
  // names in order. `atItem` is called with each item's position after it was taken.
  std::vector<std::wstring> Walk(ReadAhead& walk, const std::function<void(size_t)>& atItem = {}) {
    std::vector<std::wstring> names;
    boost::shared_ptr<IAssetQueryResult> result;
    boost::shared_ptr<IAsset> asset;
    for (size_t position = 0;; ++position) {
      walk.Release(result, asset);
      EXPECT_FALSE(result || asset);
      if (!walk.HasCurrent()) break;
      result = walk.GetCurrent();
      while (result && result->GetStatus() == kOperationBusy) result = walk.GetCurrent();
      asset = result ? result->GetAsset() : nullptr;
      names.push_back(asset ? asset->GetName() : L"");
      logger->Log(names.back(), false, true);
      if (atItem) atItem(position);
      walk.Increment();
    }
    return names;
  }

  // Takes `count` items of WatchedAssets as the export does, releasing each; checks that each was
  // prepared and answers their names.
  static std::vector<std::wstring> TakePrepared(ReadAhead& walk, size_t count) {
    std::vector<std::wstring> names;
    for (size_t i = 0; i < count && walk.HasCurrent(); ++i) {
      boost::shared_ptr<IAssetQueryResult> result = walk.GetCurrent();
      boost::shared_ptr<IAsset> asset = result->GetAsset();
      EXPECT_TRUE(boost::dynamic_pointer_cast<WatchedAsset>(asset)->prepared);
      names.push_back(asset->GetName());
      walk.Release(result, asset);
      walk.Increment();
    }
    return names;
  }

  static std::vector<std::wstring> Names(size_t count) {
    std::vector<std::wstring> names;
    for (size_t i = 0; i < count; ++i) names.push_back(L"m" + std::to_wstring(i));
    return names;
  }

  // The log of a walk on one thread over `count` items: each fetch, the name and the move past.
  static std::vector<std::wstring> WalkLines(size_t count) {
    std::vector<std::wstring> lines;
    for (size_t i = 0; i < count; ++i) {
      lines.push_back(L"fetched " + std::to_wstring(i));
      lines.push_back(L"m" + std::to_wstring(i));
      lines.push_back(L"moved past " + std::to_wstring(i));
    }
    return lines;
  }

  // The threads hand items over in a fixed order: a fault in it leaves one waiting for good.
  const TestDeadline deadline{std::chrono::seconds(30)};
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
  boost::shared_ptr<RecordingProgress> progress = boost::make_shared<RecordingProgress>();
};

TEST_F(ReadAheadTest, EveryItemComesOnceInOrderWithTheLogOfAWalkOnOneThread) {
  const size_t count = 5 * ReadAhead::kMaxItems;
  const auto iterator = Items(count);
  const size_t ahead = ReadAhead::kMaxItems / 2;
  {
    ReadAhead walk(iterator, nullptr);
    // The walk goes on ahead while the export writes its first item.
    EXPECT_EQ(Names(count), Walk(walk, [&](size_t position) {
                if (position == 0) EXPECT_TRUE(AwaitCondition([&] { return iterator->fetchCount > ahead; }));
              }));
    EXPECT_FALSE(walk.HasCurrent());
  }
  EXPECT_EQ(WalkLines(count), logger->Messages());
  EXPECT_EQ(WalkFetches(count), iterator->fetches);
  // The export loaded the first item itself (no thread was at work yet); the loading thread walked
  // on from there.
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_EQ(here, iterator->fetchThreads[0]);
  const std::vector<std::thread::id> loadedAhead(iterator->fetchThreads.begin() + 1,
                                                 iterator->fetchThreads.begin() + 1 + ahead);
  EXPECT_THAT(loadedAhead, Each(Not(here)));
  EXPECT_EQ(count, progress->messages.size());
}

TEST_F(ReadAheadTest, ABusyItemIsWalkedOnTheExportThreadUntilItIsDoneThenTheWalkIsHandedBack) {
  const auto iterator = Items(40, [](std::vector<ScriptItem>& items) {
    items[5].busyFetches = 2;
    items[39].busyFetches = 1;
  });
  {
    ReadAhead walk(iterator, nullptr);
    EXPECT_EQ(Names(40), Walk(walk, [&](size_t position) {
                // The walk stops ahead at the busy item; once the export has walked it, the walk is
                // handed back and goes on ahead.
                if (position == 0) EXPECT_TRUE(AwaitCondition([&] { return iterator->fetchCount >= 6; }));
                if (position == 7) EXPECT_TRUE(AwaitCondition([&] { return iterator->fetchCount >= 30; }));
              }));
  }
  EXPECT_EQ(WalkFetches(40, {{5, 2}, {39, 1}}), iterator->fetches);
  // The busy item's first fetch was ahead; the fetches again and the move past it were the export's.
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_NE(here, iterator->fetchThreads[5]);
  EXPECT_EQ(here, iterator->fetchThreads[6]);
  EXPECT_EQ(here, iterator->fetchThreads[7]);
  // Items 10 to 27, loaded ahead again.
  const std::vector<std::thread::id> again(iterator->fetchThreads.begin() + 12, iterator->fetchThreads.begin() + 30);
  EXPECT_THAT(again, Each(Not(here)));
  std::vector<std::wstring> lines = WalkLines(40);
  lines.insert(lines.begin() + 3 * 5 + 1, {L"fetched 5", L"fetched 5"});
  lines.insert(lines.begin() + 2 + 3 * 39 + 1, L"fetched 39");
  EXPECT_EQ(lines, logger->Messages());
}

// What a source may throw at a step: an error of its own, a failed allocation, an exception of no
// standard type.
struct NotAStandardException {};
const struct Thrower {
  const char* kind;
  void (*throwStep)(const char* what);
} kThrowers[] = {
    {"step broke", [](const char* what) { throw std::runtime_error(what); }},
    {"std::bad_alloc", [](const char*) { throw std::bad_alloc(); }},
    {"not std", [](const char*) { throw NotAStandardException{}; }},
};

// The export's walk from where it stands: the names it took until the walk threw, and what that
// was ("step broke" for the runtime_error of either step, the others by their kind, "" for none).
// `hadCurrent`, when given, tells whether HasCurrent had answered true at the item that threw.
std::pair<std::vector<std::wstring>, std::string> WalkUntilThrown(ReadAhead& walk, bool* hadCurrent = nullptr) {
  std::vector<std::wstring> names;
  bool answered = false;
  const auto result = [&](const char* thrown) {
    if (hadCurrent != nullptr) *hadCurrent = answered;
    return std::make_pair(names, std::string(thrown));
  };
  try {
    while ((answered = walk.HasCurrent())) {
      names.push_back(walk.GetCurrent()->GetAsset()->GetName());
      walk.Increment();
      answered = false;
    }
  } catch (const std::runtime_error&) {
    return result("step broke");
  } catch (const std::bad_alloc&) {
    return result("std::bad_alloc");
  } catch (const NotAStandardException&) {
    return result("not std");
  }
  return result("");
}

TEST_F(ReadAheadTest, AnExceptionOfTheSourceIsThrownAtItsItemWhateverItsType) {
  enum Step { kFetch, kIncrement, kDeferredLoad };
  for (const Thrower& thrower : kThrowers) {
    for (const Step step : {kFetch, kIncrement, kDeferredLoad}) {
      SCOPED_TRACE(testing::Message() << thrower.kind << " at step " << step);
      const auto iterator = Items(100, [&](std::vector<ScriptItem>& items) {
        if (step == kIncrement) {
          items[6].throwOnIncrement = true;
        } else {
          items[7].throwOnFetch = true;
        }
      });
      iterator->throwStep = thrower.throwStep;
      iterator->deferLoads = step == kDeferredLoad;
      ReadAhead walk(iterator, nullptr);
      for (size_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(walk.HasCurrent());
        EXPECT_EQ(L"m" + std::to_wstring(i), walk.GetCurrent()->GetAsset()->GetName());
        walk.Increment();
      }
      // A fetch that threw still has its item: HasCurrent answers true and GetCurrent throws.
      bool hadCurrent = false;
      const std::string thrown = WalkUntilThrown(walk, &hadCurrent).second;
      EXPECT_EQ(thrower.kind, thrown);
      EXPECT_EQ(step != kIncrement, hadCurrent);
      // Asked again, the walk throws the same again: nothing of it comes after what the source
      // threw (and nothing waits for it).
      for (int again = 0; again < 2; ++again) {
        bool answered = true;
        EXPECT_EQ(thrower.kind, WalkUntilThrown(walk, &answered).second);
        EXPECT_FALSE(answered);
      }
    }
  }
}

// Takes the first item, which the export loads (and prepares) itself, and waits until `ahead`
// answers true: the threads have gone that far ahead. Answers the first item's name.
std::wstring TakeFirstThenAwait(ReadAhead& walk, const std::function<bool()>& ahead) {
  EXPECT_TRUE(walk.HasCurrent());
  const std::wstring name = walk.GetCurrent()->GetAsset()->GetName();
  EXPECT_TRUE(AwaitCondition(ahead));
  walk.Increment();
  return name;
}

// An allocation that fails on the loading thread, in the source's step or in queueing the item it
// loaded, ends the walk there: the export takes the items before and then meets std::bad_alloc.
// The queue allocates for a few items at a time, so the failure begins at each of several items.
// (The first item is the export's own load.)
TEST_F(ReadAheadTest, AnAllocationThatFailsOnTheLoadingThreadEndsTheWalkWithItsFailure) {
  for (size_t failing = 1; failing < 12; ++failing) {
    SCOPED_TRACE(failing);
    const auto iterator = Items(100);
    iterator->onFetch = [failing](size_t position) {
      if (position == failing) pst_testing::FailAllocationsOnThisThread(true);
    };
    ReadAhead walk(iterator, nullptr);
    std::vector<std::wstring> names{TakeFirstThenAwait(walk, [&] { return iterator->fetchCount > failing; })};
    const auto [rest, thrown] = WalkUntilThrown(walk);
    names.insert(names.end(), rest.begin(), rest.end());
    EXPECT_EQ(Names(failing), names);
    EXPECT_EQ("std::bad_alloc", thrown);
  }
}

// An allocation that fails on a preparing thread, once an item's deferred load is done, fails the
// item where keeping its log call needs room, else the next one, whose load fails: the export takes
// the items before and meets std::bad_alloc there. (The first item is the export's own, prepared
// by it.)
TEST_F(ReadAheadTest, AnAllocationThatFailsOnAPreparingThreadFailsItsItem) {
  for (size_t failing = 1; failing < 5; ++failing) {
    SCOPED_TRACE(failing);
    const auto iterator = Items(100);
    iterator->deferLoads = true;
    iterator->onLoaded = [failing](size_t position) {
      if (position == failing) pst_testing::FailAllocationsOnThisThread(true);
    };
    // One preparing thread, which prepares every item from there on with its allocations failing;
    // the export waits until it has taken on every item the export could take on itself.
    ReadAhead walk(iterator, nullptr, 1);
    std::vector<std::wstring> names{
        TakeFirstThenAwait(walk, [&] { return iterator->loadCount > failing + 1 + ReadAhead::kExportBatch; })};
    const auto [rest, thrown] = WalkUntilThrown(walk);
    names.insert(names.end(), rest.begin(), rest.end());
    EXPECT_THAT(names, testing::AnyOf(Names(failing), Names(failing + 1)));
    EXPECT_EQ("std::bad_alloc", thrown);
  }
}

TEST_F(ReadAheadTest, ACancelRequestStopsTheLoadingAndTheExportWalksOnItself) {
  const size_t count = 200;
  const auto iterator = Items(count);
  {
    // It keeps pointers of its own: the caller's may go.
    ReadAhead walk{boost::shared_ptr<IAssetIterator>(iterator),
                   boost::shared_ptr<ZentrelCommon::ICancelable>(progress)};
    EXPECT_EQ(Names(count), Walk(walk, [&](size_t position) {
                if (position == 10) progress->Cancel();
              }));
  }
  EXPECT_EQ(WalkLines(count), logger->Messages());
  // What was loaded ahead when the request came still came from the queue; the rest was walked
  // here, each item fetched once.
  ASSERT_EQ(WalkFetches(count), iterator->fetches);
  const std::vector<std::thread::id> late(iterator->fetchThreads.begin() + 11 + ReadAhead::kMaxItems,
                                          iterator->fetchThreads.end());
  EXPECT_THAT(late, Each(std::this_thread::get_id()));
}

TEST_F(ReadAheadTest, ItemsArePreparedAheadOnAnotherThreadAndFreedThereOnceReleased) {
  WatchedAsset::Watch watch;
  const auto iterator = Items(50, [](std::vector<ScriptItem>& items) { items[3].name = L"bad"; });
  iterator->makeAsset = [&](const std::wstring& name) { return boost::make_shared<WatchedAsset>(name, watch); };
  std::vector<std::wstring> names = Names(50);
  names[3] = L"bad";
  const std::thread::id here = std::this_thread::get_id();
  {
    ReadAhead walk(iterator, nullptr, 3);
    // The first item the export loads and prepares itself; the others are prepared ahead, while it
    // writes.
    std::vector<std::wstring> taken{TakeFirstThenAwait(walk, [&] {
      std::lock_guard<std::mutex> lock(watch.mutex);
      return watch.preparedOn.size() == 50;
    })};
    // A preparation that failed hands its item over all the same.
    const std::vector<std::wstring> rest = TakePrepared(walk, 49);
    taken.insert(taken.end(), rest.begin(), rest.end());
    EXPECT_EQ(names, taken);
    EXPECT_FALSE(walk.HasCurrent());
  }
  EXPECT_EQ(50u, watch.preparedOn.size());
  EXPECT_EQ(1, std::count(watch.preparedOn.begin(), watch.preparedOn.end(), here));
  EXPECT_EQ(50u, watch.freedOn.size());
  EXPECT_EQ(1, std::count(watch.freedOn.begin(), watch.freedOn.end(), here));
  EXPECT_EQ(50u, watch.freedWhereItWasPrepared) << "each on the thread that prepared it, of three and the export";
}

TEST_F(ReadAheadTest, DeferredLoadsRunOnThePreparingThreadsAndTheirItemsStillComeInOrder) {
  // Several preparing threads, items whose loading ends after that of a later item: the export
  // still takes each once, in order, and a deferred load that throws is thrown at its item.
  WatchedAsset::Watch watch;
  const size_t count = 3 * ReadAhead::kMaxItems;
  const auto iterator = Items(count, [](std::vector<ScriptItem>& items) { items[70].throwOnFetch = true; });
  iterator->deferLoads = true;
  iterator->logger.reset();
  // Every item whose name ends in 0, 3, 6 or 9 is made only once a later item's making has
  // begun. No three such items follow one another, so three preparing threads always have one
  // free for the next item; the gate opens for good before the walk is dropped.
  struct {
    std::mutex mutex;
    std::condition_variable changed;
    size_t latestBegun = 0;
    bool open = false;
  } gate;
  iterator->makeAsset = [&](const std::wstring& name) {
    const size_t position = std::stoul(name.substr(1));
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.latestBegun = std::max(gate.latestBegun, position);
    gate.changed.notify_all();
    if (name.back() % 3 == 0) gate.changed.wait(lock, [&] { return gate.open || gate.latestBegun > position; });
    return boost::make_shared<WatchedAsset>(name, watch);
  };
  const auto openGate = [&] {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  };
  const std::thread::id here = std::this_thread::get_id();
  {
    ReadAhead walk(iterator, nullptr, 3);
    // The first item the export loads itself; it waits until every later item it could take on
    // itself has been taken on by a preparing thread.
    std::vector<std::wstring> taken{TakeFirstThenAwait(walk, [&] { return iterator->loadCount >= 76; })};
    const std::vector<std::wstring> rest = TakePrepared(walk, 69);
    taken.insert(taken.end(), rest.begin(), rest.end());
    EXPECT_EQ(Names(70), taken);
    ASSERT_TRUE(walk.HasCurrent());
    EXPECT_THROW(walk.GetCurrent(), std::runtime_error);
    openGate();
  }
  ASSERT_GE(iterator->loadThreads.size(), 71u);
  // The export fetched and loaded the first item itself, and loaded no other. The loads are noted
  // in the order they ran, which is not the items' order: the loading thread walks on while the
  // export still loads the first.
  EXPECT_EQ(here, iterator->fetchThreads.front());
  const std::vector<std::thread::id>& loads = iterator->loadThreads;
  EXPECT_EQ(1, std::count(loads.begin(), loads.end(), here));
  // Past the first item, the walk stayed on the loading thread, apart from the loads.
  const std::vector<std::thread::id> fetches(iterator->fetchThreads.begin() + 1, iterator->fetchThreads.end());
  EXPECT_THAT(fetches, Each(fetches.front()));
  EXPECT_THAT(loads, Each(Not(fetches.front())));
}

TEST_F(ReadAheadTest, TheLogCallsOfDeferredLoadsAreMadeWhereTheirItemsStand) {
  const size_t count = 2 * ReadAhead::kMaxItems;
  const auto iterator = Items(count);
  iterator->deferLoads = true;
  {
    ReadAhead walk(iterator, nullptr, 3);
    EXPECT_EQ(Names(count), Walk(walk));
  }
  std::vector<std::wstring> lines;
  for (size_t i = 0; i < count; ++i) {
    for (const wchar_t* line : {L"fetched ", L"loaded ", L"m", L"moved past "}) {
      lines.push_back(std::wstring(line) + std::to_wstring(i));
    }
  }
  EXPECT_EQ(lines, logger->Messages());
}

TEST_F(ReadAheadTest, AtMostTheBoundIsLoadedAheadAndHalfTakenFillsItAgain) {
  // Every fetch is checked against what the walk allows when it is made: the bound at first, no
  // more while fewer than half of it are taken, then half a bound more. The allowance is raised
  // before the take that earns it.
  const auto iterator = Items(500);
  // Deferred loads run only on queued items: the last one begun tells that the walk has queued it.
  iterator->deferLoads = true;
  // The first item is the export's own, taken at once: the bound counts from the next.
  std::atomic<size_t> allowed{1 + ReadAhead::kMaxItems};
  iterator->onFetch = [&](size_t position) { EXPECT_LT(position, allowed.load()) << "fetched too early"; };
  // With the walk's units known, the loading thread waits until the export has taken its first
  // item, so the bound is reached by later items alone, however the threads are scheduled.
  // (Without them, the first item may still be queued when the loading thread fills the queue.)
  ReadAhead walk(nullptr);
  walk.Start(iterator, 500);
  const auto reaches = [&](size_t queued) {
    EXPECT_TRUE(AwaitCondition([&] { return iterator->loadCount >= queued; }));
  };
  const auto take = [&](size_t items) {
    for (size_t i = 0; i < items; ++i) {
      ASSERT_TRUE(walk.HasCurrent());
      walk.GetCurrent();
      walk.Increment();
    }
  };
  take(1);
  reaches(1 + ReadAhead::kMaxItems);
  take(ReadAhead::kMaxItems / 2 - 1);
  allowed = 1 + ReadAhead::kMaxItems + ReadAhead::kMaxItems / 2;
  take(1);
  reaches(1 + ReadAhead::kMaxItems + ReadAhead::kMaxItems / 2);
  // Destroyed with a full queue: the threads stop and the queued items are dropped.
}

// The threads of this process.
size_t ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return size_t(std::distance(begin(tasks), end(tasks)));
}

// Unless told how many, a read-ahead starts as many preparing threads as the processors it may run
// on leave beside the export and the walk, however many the machine has.
TEST_F(ReadAheadTest, ThePreparingThreadsFollowTheProcessorMask) {
  struct Case {
    unsigned processors;
    size_t preparers;
  };
  // A sanitizer's runtime starts a thread of its own with the first thread made: make one first,
  // so that the counts below see only the read-ahead's.
  std::thread([] {}).join();
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 3}}) {
    NarrowedAffinity mask(c.processors);
    if (!mask.narrowed()) continue;  // a machine with fewer processors
    const size_t before = ThreadCount();
    // More items than are loaded ahead: the threads wait and stay.
    ReadAhead walk(Items(2 * ReadAhead::kMaxItems), nullptr);
    EXPECT_EQ(ThreadCount() - before, 1 + c.preparers) << c.processors << " processors";
  }
}

// One read-ahead serves walk after walk with the same threads: none is made or ended for a walk,
// and each walk comes whole and in order, with the log of a walk on one thread.
TEST_F(ReadAheadTest, OneReadAheadServesWalkAfterWalkWithTheSameThreads) {
  // A sanitizer's runtime starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  ReadAhead ahead(nullptr, 2);
  size_t threads = 0;
  std::vector<std::wstring> lines;
  for (const size_t count : {size_t{1}, size_t{0}, 3 * ReadAhead::kMaxItems, size_t{2}, size_t{1}}) {
    SCOPED_TRACE(count);
    const auto iterator = Items(count);
    ahead.Start(iterator);
    if (threads == 0) threads = ThreadCount();
    EXPECT_EQ(threads, ThreadCount());
    EXPECT_EQ(Names(count), Walk(ahead));
    ahead.Finish();
    EXPECT_EQ(threads, ThreadCount()) << "the threads stay between walks";
    const std::vector<std::wstring> walkLines = WalkLines(count);
    lines.insert(lines.end(), walkLines.begin(), walkLines.end());
  }
  EXPECT_EQ(lines, logger->Messages());
}

// Told how much to take alone first, the export walks, prepares and frees the first items itself,
// walk after walk, with no other thread started; the threads start at the first item past that,
// counted in items or in bytes, whichever comes first, and the walk goes on whole and in order.
TEST_F(ReadAheadTest, AnExportTakesItsFirstItemsAloneThenTheThreadsStart) {
  // A sanitizer's runtime starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  // Each item holds 12 bytes: its name of two characters and 10 more. Two walks of three items stay
  // within either bound; the seventh item reaches it.
  const struct {
    const char* name;
    ReadAhead::AloneFirst aloneFirst;
  } cases[] = {{"items", {7, 1000}}, {"bytes", {1000, 80}}};
  const std::thread::id here = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedAsset::Watch watch;
    const auto items = [&](size_t count) {
      const auto iterator = Items(count);
      iterator->makeAsset = [&](const std::wstring& name) {
        auto asset = boost::make_shared<WatchedAsset>(name, watch);
        asset->preparedBytes = 10;
        return asset;
      };
      return iterator;
    };
    const size_t before = ThreadCount();
    ReadAhead ahead(nullptr, 2, c.aloneFirst);
    for (int walk = 0; walk < 2; ++walk) {
      const auto iterator = items(3);
      ahead.Start(iterator);
      EXPECT_EQ(Names(3), TakePrepared(ahead, 3));
      EXPECT_FALSE(ahead.HasCurrent());
      ahead.Finish();
      EXPECT_EQ(before, ThreadCount()) << "walk " << walk;
      EXPECT_THAT(iterator->fetchThreads, Each(here));
    }
    EXPECT_EQ(6u, watch.preparedOn.size());
    EXPECT_THAT(watch.preparedOn, Each(here));
    EXPECT_EQ(6u, watch.freedOn.size());
    EXPECT_THAT(watch.freedOn, Each(here));

    const size_t count = 2 * ReadAhead::kMaxItems;
    const auto iterator = items(count);
    ahead.Start(iterator);
    std::vector<std::wstring> taken;
    for (size_t i = 0; ahead.HasCurrent(); ++i) {
      // The seventh item is taken alone; the eighth starts the loading thread and two preparing
      // threads, which stay.
      EXPECT_EQ(i == 0 ? before : before + 3, ThreadCount()) << "item " << i;
      boost::shared_ptr<IAssetQueryResult> result = ahead.GetCurrent();
      boost::shared_ptr<IAsset> asset = result->GetAsset();
      taken.push_back(asset->GetName());
      ahead.Release(result, asset);
      ahead.Increment();
    }
    EXPECT_EQ(Names(count), taken);
    ahead.Finish();
    EXPECT_EQ(6 + count, watch.preparedOn.size());
  }
}

// A folder of one message waits for no other thread: the export loads and prepares the item itself
// (no thread is at work when the walk begins), and frees it itself.
TEST_F(ReadAheadTest, AWalkOfOneItemIsLoadedPreparedAndFreedOnTheExportThread) {
  WatchedAsset::Watch watch;
  const auto iterator = Items(1);
  iterator->deferLoads = true;
  iterator->makeAsset = [&](const std::wstring& name) { return boost::make_shared<WatchedAsset>(name, watch); };
  {
    ReadAhead walk(iterator, nullptr);
    EXPECT_EQ(Names(1), TakePrepared(walk, 1));
    EXPECT_FALSE(walk.HasCurrent());
  }
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_THAT(iterator->fetchThreads, testing::ElementsAre(here));
  EXPECT_THAT(iterator->loadThreads, testing::ElementsAre(here));
  EXPECT_THAT(watch.preparedOn, testing::ElementsAre(here));
  EXPECT_THAT(watch.freedOn, testing::ElementsAre(here));
}

// Told the walk's units, the export does not wake the loading thread past an item it loaded
// itself that holds them all: it moves past it and finds the end itself (a loading thread that
// starts late loads nothing of the walk until the export wakes it). Units that prove wrong cost
// one item walked on the export thread. Either way every item comes, once and in order.
TEST_F(ReadAheadTest, AnItemHoldingAllTheWalksUnitsIsTakenForTheLastAndTheExportFindsTheEnd) {
  const struct {
    const char* name;
    std::vector<int64_t> units;
  } cases[] = {{"one item", {1}}, {"one item of many units", {7}}, {"units that count one item of three", {1, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto iterator = Items(c.units.size(), [&](std::vector<ScriptItem>& items) {
      for (size_t i = 0; i < items.size(); ++i) items[i].units = c.units[i];
    });
    iterator->deferLoads = true;
    uint64_t units = 0;
    ASSERT_EQ(iterator->GetUnitCount(units), kOperationSucceeded);
    {
      ReadAhead walk(nullptr);
      walk.Start(iterator, units);
      EXPECT_EQ(Names(c.units.size()), Walk(walk));
      EXPECT_FALSE(walk.HasCurrent());
    }
    std::vector<std::wstring> lines;
    for (size_t i = 0; i < c.units.size(); ++i) {
      const std::wstring at = std::to_wstring(i);
      for (const std::wstring& line : {L"fetched " + at, L"loaded " + at, L"m" + at, L"moved past " + at}) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, logger->Messages());
    ASSERT_FALSE(iterator->incrementThreads.empty());
    EXPECT_EQ(iterator->incrementThreads.front(), std::this_thread::get_id());
    logger = boost::make_shared<RecordingLogger>();
  }
}

// A walk ended before its end (the output failed, the export was cancelled) drops what was loaded
// ahead: nothing of it is used once it has ended, and the next walk comes whole.
TEST_F(ReadAheadTest, AWalkEndedEarlyLeavesNothingToTheNext) {
  ReadAhead ahead(nullptr);
  const auto first = Items(5 * ReadAhead::kMaxItems);
  first->deferLoads = true;
  ahead.Start(first);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ahead.HasCurrent());
    EXPECT_EQ(L"m" + std::to_wstring(i), ahead.GetCurrent()->GetAsset()->GetName());
    ahead.Increment();
  }
  ahead.Finish();
  const size_t fetched = first->fetchCount;
  const size_t loaded = first->loadCount;
  const auto second = Items(4, [](std::vector<ScriptItem>& items) {
    for (ScriptItem& item : items) item.name = L"n" + item.name;
  });
  ahead.Start(second);
  EXPECT_EQ((std::vector<std::wstring>{L"nm0", L"nm1", L"nm2", L"nm3"}), Walk(ahead));
  ahead.Finish();
  EXPECT_EQ(fetched, first->fetchCount);
  EXPECT_EQ(loaded, first->loadCount);
}

}  // namespace
