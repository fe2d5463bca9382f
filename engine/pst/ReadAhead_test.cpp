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
    return 0;
  }

  std::atomic<bool> prepared{false};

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
  {
    ReadAhead walk(iterator, nullptr);
    EXPECT_EQ(Names(count), Walk(walk));
    EXPECT_FALSE(walk.HasCurrent());
  }
  EXPECT_EQ(WalkLines(count), logger->Messages());
  EXPECT_EQ(WalkFetches(count), iterator->fetches);
  EXPECT_THAT(iterator->fetchThreads, Each(Not(std::this_thread::get_id())));
  EXPECT_EQ(count, progress->messages.size());
}

TEST_F(ReadAheadTest, ABusyItemIsWalkedOnTheExportThreadUntilItIsDoneThenTheWalkIsHandedBack) {
  const auto iterator = Items(40, [](std::vector<ScriptItem>& items) {
    items[5].busyFetches = 2;
    items[39].busyFetches = 1;
  });
  {
    ReadAhead walk(iterator, nullptr);
    EXPECT_EQ(Names(40), Walk(walk));
  }
  EXPECT_EQ(WalkFetches(40, {{5, 2}, {39, 1}}), iterator->fetches);
  // The busy item's first fetch was ahead; the fetches again and the move past it were the export's.
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_NE(here, iterator->fetchThreads[5]);
  EXPECT_EQ(here, iterator->fetchThreads[6]);
  EXPECT_EQ(here, iterator->fetchThreads[7]);
  EXPECT_NE(here, iterator->fetchThreads[8]);  // item 6, loaded ahead again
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
    }
  }
}

// An allocation that fails on the loading thread, in the source's step or in queueing the item it
// loaded, ends the walk there: the export takes the items before and then meets std::bad_alloc.
// The queue allocates for a few items at a time, so the failure begins at each of several items.
TEST_F(ReadAheadTest, AnAllocationThatFailsOnTheLoadingThreadEndsTheWalkWithItsFailure) {
  for (size_t failing = 0; failing < 12; ++failing) {
    SCOPED_TRACE(failing);
    const auto iterator = Items(100);
    iterator->onFetch = [failing](size_t position) {
      if (position == failing) pst_testing::FailAllocationsOnThisThread(true);
    };
    ReadAhead walk(iterator, nullptr);
    const auto [names, thrown] = WalkUntilThrown(walk);
    EXPECT_EQ(Names(failing), names);
    EXPECT_EQ("std::bad_alloc", thrown);
  }
}

// An allocation that fails on a preparing thread, once an item's deferred load is done, fails the
// item where keeping its log call needs room (the first item's always does: it is the first call
// held with it), else the next one, whose load fails: the export takes the items before and meets
// std::bad_alloc there.
TEST_F(ReadAheadTest, AnAllocationThatFailsOnAPreparingThreadFailsItsItem) {
  for (size_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    const auto iterator = Items(100);
    iterator->deferLoads = true;
    iterator->onLoaded = [failing](size_t position) {
      if (position == failing) pst_testing::FailAllocationsOnThisThread(true);
    };
    // One preparing thread, which prepares every item from there on with its allocations failing.
    ReadAhead walk(iterator, nullptr, 1);
    const auto [names, thrown] = WalkUntilThrown(walk);
    EXPECT_THAT(names, testing::AnyOf(Names(failing), Names(failing + 1)));
    if (failing == 0) EXPECT_EQ(Names(0), names);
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
  {
    ReadAhead walk(iterator, nullptr, 3);
    // A preparation that failed hands its item over all the same.
    EXPECT_EQ(names, TakePrepared(walk, 50));
    EXPECT_FALSE(walk.HasCurrent());
  }
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_EQ(50u, watch.preparedOn.size());
  EXPECT_THAT(watch.preparedOn, Each(Not(here)));
  EXPECT_EQ(50u, watch.freedOn.size());
  EXPECT_THAT(watch.freedOn, Not(Contains(here)));
  EXPECT_EQ(50u, watch.freedWhereItWasPrepared) << "each on the thread that prepared it, of three";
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
    EXPECT_EQ(Names(70), TakePrepared(walk, 70));
    ASSERT_TRUE(walk.HasCurrent());
    EXPECT_THROW(walk.GetCurrent(), std::runtime_error);
    openGate();
  }
  ASSERT_GE(iterator->loadThreads.size(), 71u);
  EXPECT_THAT(iterator->loadThreads, Each(Not(here)));
  // The walk itself stayed on the loading thread, apart from the loads.
  EXPECT_THAT(iterator->fetchThreads, Each(iterator->fetchThreads.front()));
  EXPECT_THAT(iterator->loadThreads, Each(Not(iterator->fetchThreads.front())));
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
  std::atomic<size_t> allowed{ReadAhead::kMaxItems};
  iterator->onFetch = [&](size_t position) { EXPECT_LT(position, allowed.load()) << "fetched too early"; };
  ReadAhead walk(iterator, nullptr);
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
  reaches(ReadAhead::kMaxItems);
  take(ReadAhead::kMaxItems / 2 - 1);
  allowed = ReadAhead::kMaxItems + ReadAhead::kMaxItems / 2;
  take(1);
  reaches(ReadAhead::kMaxItems + ReadAhead::kMaxItems / 2);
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

}  // namespace
