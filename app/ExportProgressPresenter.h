// The engine's view of the export's progress sheet: composes the current folder's and the
// export's labels and percentages from the units the export driver reports, hands them to the
// sheet's controller, and answers the driver's cancel checks from the controller's flag.
//
// Called from the export thread only (the controller's post operations cross to the GUI thread).
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "Common/CommonLib/IProgressPresenter.h"

class ProgressViewController;

class ExportProgressPresenter : public ZentrelCommon::ICancelableProgressPresenter {
 public:
  // With `knowsTotals` the units are items and the labels show "done / total"; otherwise (mbox
  // sources, whose units are bytes) they count the items written. REQUIRES: `controller`
  // outlives the presenter.
  ExportProgressPresenter(ProgressViewController* controller, bool knowsTotals);

  void SetCurrentTotal(int64_t total) override;
  void SetOverallTotal(int64_t total) override;
  // Adds the units and posts the counters (postCounters); the item's progress shown ends.
  void Advance(int64_t units) override;
  // Shows the bars and their texts `units` further on, without counting the item (postCounters).
  void ShowItemProgress(int64_t units) override;
  // Begins a folder (after SetCurrentTotal): its counters are shown at once, at 0, so that they
  // are not blank while its first item, however large, is written.
  void SetCurrentName(const std::wstring& name) override;
  void SetOverallFoldersLabel(const std::wstring& label) override { foldersLabel = label; }
  void PostMessage(const std::wstring& message) override;
  void PostFilePath(const std::wstring& path) override;
  bool IsCancelled() override;
  void Cancel() override;

  int64_t currentTotal = 0;
  int64_t overallTotal = 0;
  int64_t currentDone = 0;
  int64_t overallDone = 0;
  int64_t overallCount = 0;
  int64_t currentCount = 0;
  // The units of the item being written shown on top of currentDone and overallDone.
  int64_t itemDone = 0;
  const bool knowsTotals;
  std::wstring currentName;
  std::wstring foldersLabel;

 private:
  // Posts, in this order, the current percentage and label, the folders label, the overall
  // percentage and the items label; then the bars' texts: the count of the total where the units
  // are items (CountOfTotal), the size of the total where they are bytes (SizeOfTotal). The bars
  // and the sizes include itemDone; the counts do not.
  void postCounters();

  ProgressViewController* const controller_;
};

// `done` of `total` in percent, held to 0 ... 100; 0 when the total is 0 or negative (a folder
// that yields items though its unit count said none), so no bar is ever told NaN or infinity.
double ProgressPercentage(int64_t done, int64_t total);

// "51,505 of 100,000": the numbers grouped as the user's locale groups digits.
QString CountOfTotal(int64_t count, int64_t total);
// A byte count as the progress shows it: "0 bytes", "1 byte", "1023 bytes", then as the report
// writes sizes (FileSizeToString: "1.0 KB", "1.6 GB").
QString ProgressSizeText(int64_t bytes);
// "1.5 MB of 10.0 MB", "0 bytes of 1.6 GB": two byte counts as ProgressSizeText writes them.
QString SizeOfTotal(int64_t bytes, int64_t total);
