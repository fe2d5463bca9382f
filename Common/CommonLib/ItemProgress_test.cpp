#include "Common/CommonLib/ItemProgress.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "Common/CommonLib/testing/ManualSchedulerClock.h"

namespace {

using ZentrelCommon::ItemProgress;
using Phase = ItemProgress::Phase;

TEST(ItemProgressTest, EachPhaseMovesThroughItsShareOfTheItemsUnits) {
  ItemProgress progress;
  const ItemProgress::Scope scope(&progress);
  ItemProgress::ReportUnits(1000000);
  struct Case {
    Phase phase;
    uint64_t done;
    uint64_t total;
    int64_t units;
  };
  const Case cases[] = {
      {Phase::kRead, 0, 10, 0},      {Phase::kRead, 5, 10, 90000},  {Phase::kRead, 10, 10, 180000},
      {Phase::kParse, 1, 2, 280000}, {Phase::kParse, 2, 2, 380000}, {Phase::kWrite, 1, 4, 500000},
      {Phase::kWrite, 9, 4, 860000},  // held to the total; saving the file, after, ends with the item
  };
  for (const Case& c : cases) {
    ItemProgress::Report(c.phase, c.done, c.total);
    EXPECT_EQ(c.units, progress.UnitsDone()) << static_cast<int>(c.phase) << " " << c.done << "/" << c.total;
  }
}

TEST(ItemProgressTest, NothingGoesBackNothingIsShownWithoutUnitsAndResetBeginsAnew) {
  ItemProgress progress;
  const ItemProgress::Scope scope(&progress);
  ItemProgress::Report(Phase::kParse, 1, 2);
  EXPECT_EQ(0, progress.UnitsDone());  // the units are not known yet
  // A bound while the item's end is looked for, then its units.
  ItemProgress::ReportUnits(2000);
  EXPECT_EQ(560, progress.UnitsDone());
  ItemProgress::Report(Phase::kRead, 1, 2);   // behind what was done: kept
  ItemProgress::Report(Phase::kParse, 0, 0);  // no total: nothing
  EXPECT_EQ(560, progress.UnitsDone());
  ItemProgress::ReportUnits(1);  // an item of a source counted in items: counted when it ends
  ItemProgress::Report(Phase::kWrite, 1, 1);
  EXPECT_EQ(0, progress.UnitsDone());
  progress.Reset();
  EXPECT_EQ(0, progress.UnitsDone());
  ItemProgress::ReportUnits(100);
  ItemProgress::Report(Phase::kRead, 1, 1);
  EXPECT_EQ(18, progress.UnitsDone());
}

TEST(ItemProgressTest, HeldUnitsStandUntilReset) {
  ItemProgress progress;
  const ItemProgress::Scope scope(&progress);
  ItemProgress::HoldUnits(1);  // one item, walked through a file counted in bytes
  ItemProgress::ReportUnits(5000000);
  ItemProgress::Report(Phase::kParse, 1, 1);
  EXPECT_EQ(0, progress.UnitsDone());
  progress.Reset();
  ItemProgress::ReportUnits(5000000);
  ItemProgress::Report(Phase::kParse, 1, 1);
  EXPECT_EQ(1900000, progress.UnitsDone());
}

TEST(ItemProgressTest, ReportsGoToTheCallingThreadsProgressOnly) {
  ItemProgress outer;
  ItemProgress inner;
  ItemProgress::Report(Phase::kWrite, 1, 1);  // none installed: nothing happens
  EXPECT_EQ(nullptr, ItemProgress::Current());
  {
    const ItemProgress::Scope outerScope(&outer);
    ItemProgress::ReportUnits(10);
    {
      const ItemProgress::Scope innerScope(&inner);
      ItemProgress::ReportUnits(10);
      ItemProgress::Report(Phase::kWrite, 1, 1);
      const ItemProgress::Scope none(nullptr);
      ItemProgress::Report(Phase::kWrite, 1, 1);
    }
    EXPECT_EQ(&outer, ItemProgress::Current());
    std::thread([] {
      EXPECT_EQ(nullptr, ItemProgress::Current());
      ItemProgress::Report(Phase::kWrite, 1, 1);
    }).join();
  }
  EXPECT_EQ(nullptr, ItemProgress::Current());
  EXPECT_EQ(0, outer.UnitsDone());
  EXPECT_EQ(8, inner.UnitsDone());  // its writing done; saving the file ends with the item
}

// On a clock of the test's own, which moves only when the test moves it: however slowly the
// machine runs the reports, they fall within the interval or after it as the test says.
TEST(ItemProgressTest, APosterIsCalledWhenTheWorkGrowsAtMostOncePerInterval) {
  const auto clock = boost::make_shared<ManualSchedulerClock>();
  int posts = 0;
  ItemProgress progress([&posts] { ++posts; }, clock);
  const ItemProgress::Scope scope(&progress);
  ItemProgress::ReportUnits(100);
  ItemProgress::Report(Phase::kRead, 1, 2);
  EXPECT_EQ(1, posts);  // the first at once
  for (uint64_t done = 1; done <= 100; ++done) ItemProgress::Report(Phase::kParse, done, 100);
  EXPECT_EQ(1, posts);  // within the interval
  clock->Advance(ItemProgress::kPostInterval.count() - 1);
  ItemProgress::Report(Phase::kWrite, 1, 100);
  EXPECT_EQ(1, posts) << "a millisecond short of the interval";
  clock->Advance(1);
  ItemProgress::Report(Phase::kWrite, 1, 100);  // no growth: no call
  EXPECT_EQ(1, posts);
  ItemProgress::Report(Phase::kWrite, 2, 100);
  EXPECT_EQ(2, posts);
}

}  // namespace
