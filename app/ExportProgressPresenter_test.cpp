/*
 * Drives a presenter as an export would and reads the outcome back from a real
 * ProgressViewController, so an expectation covers both the composed text and its way to the GUI
 * side. For each folder the total is set before the name, and the advances follow. Labels,
 * percentages and texts reach the controller as queued calls, which is why the tests deliver
 * posted events before reading them; the cancel flag is read without that step. The last tests
 * cover the merging of many updates into one, the use from a second thread, and the limits of the
 * percentage.
 */
#include "app/ExportProgressPresenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "app/ProgressViewController.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

// Counts the queued calls delivered to the object it watches.
class CallCounter : public QObject {
 public:
  // Returning false passes the event on to the controller, so counting a call does not swallow the
  // update whose values the test reads next.
  bool eventFilter(QObject*, QEvent* event) override {
    // Qt delivers a queued invocation as a MetaCall event; other events posted to the object are
    // left out of the count.
    if (event->type() == QEvent::MetaCall) ++calls;
    return false;
  }
  int calls = 0;
};

// One folder's run and what the controller must show after its last advance. With knowsTotals the
// labels show the sum of the units, so {3} reads as 3 items; without it they count the Advance
// calls, so {1000, 3000} reads as 2 items while the bars stand at 4000 bytes.
struct AdvanceCase {
  // Becomes the end of the generated test's name, so it must be unique among the cases and free of
  // spaces and punctuation.
  const char* name;
  bool knowsTotals;
  int64_t folderTotal;
  int64_t overallTotal;
  std::vector<int64_t> advances;
  const char* currentLabel;
  // Compared with EXPECT_DOUBLE_EQ, which allows a few units in the last place, so a value such as
  // 100.0 / 900.0 need not be computed in the same order of operations as in the presenter.
  double currentPercent;
  const char* itemsLabel;
  double overallPercent;
};

class ExportProgressPresenterTest : public testing::TestWithParam<AdvanceCase> {};

TEST_P(ExportProgressPresenterTest, LabelsAndPercentagesFollowTheUnits) {
  const AdvanceCase& c = GetParam();
  ProgressViewController controller;
  // Declared after the controller and so destroyed before it, as the presenter's constructor
  // requires.
  ExportProgressPresenter presenter(&controller, c.knowsTotals);
  presenter.SetOverallTotal(c.overallTotal);
  presenter.SetOverallFoldersLabel(L"Overall: Folders [ 1 / 2 ]");
  presenter.SetCurrentTotal(c.folderTotal);
  presenter.SetCurrentName(L"Folder: Inbox");
  // No event is delivered between the advances, so only the final state is checked here.
  for (int64_t units : c.advances) presenter.Advance(units);
  QCoreApplication::sendPostedEvents();

  EXPECT_EQ(controller.currentProgressLabel(), QString::fromLatin1(c.currentLabel));
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), c.currentPercent);
  EXPECT_EQ(controller.overallItemsLabel(), QString::fromLatin1(c.itemsLabel));
  EXPECT_DOUBLE_EQ(controller.overallProgressValue(), c.overallPercent);
  EXPECT_EQ(controller.overallFoldersLabel(), QStringLiteral("Overall: Folders [ 1 / 2 ]"));
}

// BytesSecondItem, for example, adds 1000 + 3000 = 4000 bytes: all of the folder's 4000 and half
// of the overall 8000, hence 100 and 50 percent with 2 items.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportProgressPresenterTest,
    testing::Values(
        // mbox units are bytes: the labels count items, the bars follow the bytes.
        AdvanceCase{
            "BytesFirstItem", false, 4000, 8000, {1000}, "Folder: Inbox [ 1 ]", 25.0, "Overall: Items [ 1 ]", 12.5},
        AdvanceCase{"BytesSecondItem",
                    false,
                    4000,
                    8000,
                    {1000, 3000},
                    "Folder: Inbox [ 2 ]",
                    100.0,
                    "Overall: Items [ 2 ]",
                    50.0},
        AdvanceCase{
            "Items", true, 40, 900, {1}, "Folder: Inbox [ 1 / 40 ]", 2.5, "Overall: Items [ 1 / 900 ]", 100.0 / 900.0},
        // A total of 0 that still yields items shows an empty bar, never NaN or infinity.
        AdvanceCase{"ZeroTotals", true, 0, 0, {1, 1}, "Folder: Inbox [ 2 / 0 ]", 0.0, "Overall: Items [ 2 / 0 ]", 0.0},
        // Units beyond a stale total fill the bar and no more.
        AdvanceCase{
            "PastTheTotal", true, 2, 2, {3}, "Folder: Inbox [ 3 / 2 ]", 100.0, "Overall: Items [ 3 / 2 ]", 100.0}),
    [](const testing::TestParamInfo<AdvanceCase>& info) { return std::string(info.param.name); });

// A folder's counters show as it begins, before its first item (which may take long) is written.
TEST(ExportProgressPresenter, ANewFolderStartsItsCountAgainAndShowsItAtOnce) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, true);
  presenter.SetOverallTotal(10);
  presenter.SetOverallFoldersLabel(L"Overall: Folders [ 1 / 2 ]");
  presenter.SetCurrentTotal(4);
  presenter.SetCurrentName(L"Folder: A");
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: A [ 0 / 4 ]"));
  EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 0 / 10 ]"));
  EXPECT_EQ(controller.overallFoldersLabel(), QStringLiteral("Overall: Folders [ 1 / 2 ]"));
  // Built with CountOfTotal instead of spelled out, so that the test does not depend on how the
  // user's locale writes numbers.
  EXPECT_EQ(controller.currentProgressText(), CountOfTotal(0, 4));
  EXPECT_EQ(controller.overallProgressText(), CountOfTotal(0, 10));
  // Stays in the overall count when folder B begins: with B's three items the overall label ends
  // at 4 + 3 = 7 of 10, while B's own count starts at 0.
  presenter.Advance(4);
  // Must precede SetCurrentName, which posts the counters at once: in the other order B would
  // first be posted with A's total of 4.
  presenter.SetCurrentTotal(6);
  presenter.SetCurrentName(L"Folder: B");
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: B [ 0 / 6 ]"));
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), 0.0);
  presenter.Advance(3);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: B [ 3 / 6 ]"));
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), 50.0);
  EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 7 / 10 ]"));
}

// Where the units are bytes (mbox files), the bars say how many bytes of how many are done.
TEST(ExportProgressPresenter, ByteSourcesShowTheSizeOfTheTotalOnTheBars) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, false);
  presenter.SetOverallTotal(3 * 1024 * 1024);
  presenter.SetCurrentTotal(2 * 1024 * 1024);
  presenter.SetCurrentName(L"Folder: Inbox");
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressText(), QStringLiteral("0 bytes of 2.0 MB"));
  EXPECT_EQ(controller.overallProgressText(), QStringLiteral("0 bytes of 3.0 MB"));
  // One Advance is one item whatever its size: the bars' texts move by 512 KB, the label by 1.
  presenter.Advance(512 * 1024);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressText(), QStringLiteral("512.0 KB of 2.0 MB"));
  EXPECT_EQ(controller.overallProgressText(), QStringLiteral("512.0 KB of 3.0 MB"));
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: Inbox [ 1 ]"));
}

// While one large item is written, the bars and the sizes move with it; the item is counted only
// when it is done, and its Advance takes the place of what was shown of it.
TEST(ExportProgressPresenter, TheProgressOfTheItemAtHandMovesTheBarsButNotTheCount) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, false);
  presenter.SetOverallTotal(4 * 1024 * 1024);
  presenter.SetCurrentTotal(2 * 1024 * 1024);
  presenter.SetCurrentName(L"Folder: Inbox");
  presenter.Advance(512 * 1024);
  // itemDone is the whole progress of the item so far, not a step to add. In the last row 512 KB
  // finished plus 1024 KB shown make 1.5 MB, which is 75 percent of 2 MB and 37.5 percent of 4 MB;
  // adding up the rows would give 1.75 MB.
  const struct {
    int64_t itemDone;
    const char* currentText;
    double currentPercent;
    const char* overallText;
    double overallPercent;
  } steps[] = {
      {0, "512.0 KB of 2.0 MB", 25.0, "512.0 KB of 4.0 MB", 12.5},
      {256 * 1024, "768.0 KB of 2.0 MB", 37.5, "768.0 KB of 4.0 MB", 18.75},
      {1024 * 1024, "1.5 MB of 2.0 MB", 75.0, "1.5 MB of 4.0 MB", 37.5},
  };
  for (const auto& step : steps) {
    presenter.ShowItemProgress(step.itemDone);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(controller.currentProgressText(), QString::fromLatin1(step.currentText)) << step.itemDone;
    EXPECT_DOUBLE_EQ(controller.currentProgressValue(), step.currentPercent) << step.itemDone;
    EXPECT_EQ(controller.overallProgressText(), QString::fromLatin1(step.overallText)) << step.itemDone;
    EXPECT_DOUBLE_EQ(controller.overallProgressValue(), step.overallPercent) << step.itemDone;
    EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: Inbox [ 1 ]"));
    EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 1 ]"));
  }
  // The item ends: its units are counted once, with the item.
  presenter.Advance(1536 * 1024);
  // 512 KB + 1536 KB = 2 MB. Had the 1 MB shown before stayed on top of the units now added, the
  // bars would stand at 3 MB.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.currentProgressText(), QStringLiteral("2.0 MB of 2.0 MB"));
  EXPECT_EQ(controller.overallProgressText(), QStringLiteral("2.0 MB of 4.0 MB"));
  EXPECT_DOUBLE_EQ(controller.overallProgressValue(), 50.0);
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: Inbox [ 2 ]"));
  EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 2 ]"));
  // Both sums hold the units of finished items only; what ShowItemProgress showed was never added
  // to them.
  EXPECT_EQ(presenter.currentDone, 2 * 1024 * 1024);
  EXPECT_EQ(presenter.overallDone, 2 * 1024 * 1024);
  // A new folder shows nothing of an item yet.
  presenter.ShowItemProgress(1024);
  presenter.SetCurrentTotal(2 * 1024 * 1024);
  presenter.SetCurrentName(L"Folder: Sent");
  QCoreApplication::sendPostedEvents();
  // The 1024 bytes shown before the change of folder would read "1.0 KB" here if they were kept.
  // The overall text is rounded to a tenth of a megabyte, so it is this text that shows the reset.
  EXPECT_EQ(controller.currentProgressText(), QStringLiteral("0 bytes of 2.0 MB"));
  EXPECT_EQ(controller.overallProgressText(), QStringLiteral("2.0 MB of 4.0 MB"));
}

// Where the units are items, a part of an item moves the bars; the counts wait for the item.
TEST(ExportProgressPresenter, ItemSourcesCountTheItemOnlyWhenItIsDone) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, true);
  presenter.SetOverallTotal(10);
  presenter.SetCurrentTotal(4);
  presenter.SetCurrentName(L"Folder: A");
  presenter.ShowItemProgress(1);
  QCoreApplication::sendPostedEvents();
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), 25.0);
  EXPECT_EQ(controller.currentProgressText(), CountOfTotal(0, 4));
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: A [ 0 / 4 ]"));
  // The bar stays at 25 percent, since the unit shown in advance, 0 + 1 of 4, becomes a finished
  // one, 1 + 0 of 4. Only the count moves.
  presenter.Advance(1);
  QCoreApplication::sendPostedEvents();
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), 25.0);
  EXPECT_EQ(controller.currentProgressText(), CountOfTotal(1, 4));
  EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 1 / 10 ]"));
}

// Sizes as the desktop writes them: bytes in words, larger sizes as the report writes them.
TEST(ExportProgressPresenter, SizesAreWrittenAsTheDesktopWritesThem) {
  // 1023 is the last size given in bytes. 1717986918 is 1.6 times 2^30, rounded down. The 5 is
  // widened to int64_t before the shift because 5 << 30 does not fit a 32-bit int.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},   {1, "1 byte"},    {2, "2 bytes"},         {1023, "1023 bytes"},
               {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1717986918, "1.6 GB"}, {int64_t{5} << 30, "5.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(ProgressSizeText(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
  EXPECT_EQ(SizeOfTotal(0, 1717986918), QStringLiteral("0 bytes of 1.6 GB"));
}

TEST(ExportProgressPresenter, MessagesPathsAndCancelReachTheController) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, true);
  // The accented letter shows that text beyond ASCII survives the change from std::wstring to
  // QString.
  presenter.PostMessage(L"Subject \u00e9");
  presenter.PostFilePath(L"/mail/Inbox.mbox");
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(controller.progressMessage(), QStringLiteral("Subject \u00e9"));
  EXPECT_EQ(controller.filePath(), QStringLiteral("/mail/Inbox.mbox"));

  EXPECT_FALSE(presenter.IsCancelled());
  // No events are delivered before the next check: the click sets the flag directly, so an export
  // thread can see it without waiting for the GUI's event loop.
  controller.clickCancel();
  EXPECT_TRUE(presenter.IsCancelled());
  // Clears the flag the click left behind; otherwise the last expectation would hold even if
  // Cancel did nothing.
  controller.set_cancelProgress(false);
  presenter.Cancel();
  EXPECT_TRUE(controller._cancelProgress());
}

// An update still waiting takes over newer values instead of being joined by another call, so a
// fast export cannot fill the GUI thread's event queue.
TEST(ExportProgressPresenter, ManyAdvancesWaitAsOneUpdate) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, true);
  presenter.SetOverallTotal(100000);
  presenter.SetCurrentTotal(100000);
  presenter.SetCurrentName(L"Folder: Big");
  for (int i = 0; i < 100000; ++i) presenter.Advance(1);
  // One queued call carries the newest values; nothing else waits.
  CallCounter counter;
  // Installing the filter after the burst is early enough, because it sees calls when they are
  // delivered, not when they are posted.
  controller.installEventFilter(&counter);
  QCoreApplication::sendPostedEvents(&controller);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: Big [ 100000 / 100000 ]"));
  // Once the waiting call has been delivered, the next advance has to queue a new one. If the
  // controller still took an update to be waiting, the count would stay at 1 and the label at
  // 100000.
  presenter.Advance(1);
  QCoreApplication::sendPostedEvents(&controller);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: Big [ 100001 / 100000 ]"));
}

// The export thread advances through two folders while the GUI thread takes the coalesced
// updates as they come; the last values shown are those of the last advance.
TEST(ExportProgressPresenter, ABurstFromTheExportThreadEndsOnItsLastValues) {
  ProgressViewController controller;
  ExportProgressPresenter presenter(&controller, false);
  std::atomic<bool> done{false};
  // The lambda uses the test's locals by reference, so the thread must be joined before they go
  // out of scope.
  std::thread exporter([&] {
    presenter.SetOverallTotal(30000);
    presenter.SetOverallFoldersLabel(L"Overall: Folders [ 1 / 2 ]");
    presenter.SetCurrentTotal(10000);
    presenter.SetCurrentName(L"Folder: A");
    // 5000 advances of 2 bytes fill folder A's 10000. Folder B adds 20000 of 1 byte, which makes
    // 25000 items and 30000 bytes overall.
    for (int i = 0; i < 5000; ++i) presenter.Advance(2);
    presenter.SetOverallFoldersLabel(L"Overall: Folders [ 2 / 2 ]");
    presenter.SetCurrentTotal(20000);
    presenter.SetCurrentName(L"Folder: B");
    for (int i = 0; i < 20000; ++i) presenter.Advance(1);
    // Set after the last advance, so once the loop below sees it, nothing more will be posted.
    done = true;
  });
  while (!done) QCoreApplication::processEvents();
  exporter.join();
  // The loop may end with the last update still queued, as done can turn true just after a round
  // of processEvents; this delivers it.
  QCoreApplication::sendPostedEvents();
  EXPECT_DOUBLE_EQ(controller.currentProgressValue(), 100.0);
  EXPECT_DOUBLE_EQ(controller.overallProgressValue(), 100.0);
  EXPECT_EQ(controller.currentProgressLabel(), QStringLiteral("Folder: B [ 20000 ]"));
  EXPECT_EQ(controller.overallFoldersLabel(), QStringLiteral("Overall: Folders [ 2 / 2 ]"));
  EXPECT_EQ(controller.overallItemsLabel(), QStringLiteral("Overall: Items [ 25000 ]"));
}

// The expected values are exact because the function returns the limits themselves when it clamps.
TEST(ProgressPercentage, NeverLeavesTheBar) {
  EXPECT_EQ(ProgressPercentage(5, 0), 0.0);
  EXPECT_EQ(ProgressPercentage(5, -3), 0.0);
  EXPECT_EQ(ProgressPercentage(-5, 10), 0.0);
  // The largest count times 100 would overflow int64_t if multiplied as an integer; the result
  // must still be a full bar.
  EXPECT_EQ(ProgressPercentage(std::numeric_limits<int64_t>::max(), 1), 100.0);
  EXPECT_FALSE(std::isnan(ProgressPercentage(0, 0)));
}

}  // namespace
