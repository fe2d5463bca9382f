/*
 * Turns the progress an export reports into percentages, labels and texts, and posts them to the
 * progress view's controller. Setting a total resets its counters without posting; naming the
 * current folder, advancing or reporting progress within an item posts the whole set again. The
 * unit depends on knowsTotals: items when it is set, bytes otherwise. Cancelling is kept in the
 * controller, not here.
 */
#include "app/ExportProgressPresenter.h"

#include <QLocale>
#include <QString>
#include <algorithm>

#include "app/FolderNodeData.h"
#include "app/ProgressViewController.h"

namespace {

// "<name> [ <count> ]", or "<name> [ <count> / <total> ]" when the totals are known.
QString CountLabel(const QString& name, int64_t count, int64_t total, bool knowsTotals) {
  QString label = name + QStringLiteral(" [ ") + QString::number(count);
  if (knowsTotals) label += QStringLiteral(" / ") + QString::number(total);
  return label + QStringLiteral(" ]");
}

}  // namespace

QString CountOfTotal(int64_t count, int64_t total) {
  // The user's digit grouping; the C locale groups with "," too.
  QLocale locale;
  locale.setNumberOptions(QLocale::DefaultNumberOptions);
  return QStringLiteral("%1 of %2")
      .arg(locale.toString(static_cast<qlonglong>(count)), locale.toString(static_cast<qlonglong>(total)));
}

QString ProgressSizeText(int64_t bytes) {
  // Below a kilobyte the desktop counts bytes, in words; above, the units of the report.
  if (bytes > -1024 && bytes < 1024) {
    // So 1 gives "1 byte", 0 gives "0 bytes" and 1023 gives "1023 bytes"; 1024 is the first size
    // passed on to FileSizeToString.
    return QString::number(bytes) + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
  }
  return FileSizeToString(static_cast<double>(bytes));
}

QString SizeOfTotal(int64_t bytes, int64_t total) {
  return QStringLiteral("%1 of %2").arg(ProgressSizeText(bytes), ProgressSizeText(total));
}

double ProgressPercentage(int64_t done, int64_t total) {
  // An unset or empty total shows an empty bar and avoids a division by zero.
  if (total <= 0) return 0.0;
  // 50 of 200 gives 25.0; 250 of 200 is held at 100.
  return std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

ExportProgressPresenter::ExportProgressPresenter(ProgressViewController* controller, bool knowsTotals)
    : knowsTotals(knowsTotals), controller_(controller) {}

void ExportProgressPresenter::SetCurrentTotal(int64_t total) {
  currentTotal = total;
  currentDone = 0;
  currentCount = 0;
  // The item's progress counts towards both bars, so either total being set anew clears it.
  itemDone = 0;
}

void ExportProgressPresenter::SetOverallTotal(int64_t total) {
  overallTotal = total;
  overallDone = 0;
  overallCount = 0;
  itemDone = 0;
}

void ExportProgressPresenter::SetCurrentName(const std::wstring& name) {
  currentName = name;
  postCounters();
}

void ExportProgressPresenter::Advance(int64_t units) {
  currentDone += units;
  // With known totals the units are themselves the items. Otherwise each call stands for one item:
  // Advance(2048) adds 2048 to the amount done and 1 to the count.
  currentCount = knowsTotals ? currentDone : currentCount + 1;
  overallDone += units;
  overallCount = knowsTotals ? overallDone : overallCount + 1;
  // The finished item is now part of the done amounts; keeping its partial progress would count it
  // twice.
  itemDone = 0;
  postCounters();
}

void ExportProgressPresenter::ShowItemProgress(int64_t units) {
  // Replaces the earlier value, so the caller passes the item's progress so far, not the step
  // since the last call.
  itemDone = units;
  postCounters();
}

void ExportProgressPresenter::postCounters() {
  // With 1000 done, 500 within the current item and a total of 4000, the bar stands at 37.5.
  controller_->postCurrentProgressValue(ProgressPercentage(currentDone + itemDone, currentTotal));
  controller_->postCurrentProgressLabel(
      CountLabel(QString::fromStdWString(currentName), currentCount, currentTotal, knowsTotals));
  controller_->postOverallFoldersLabel(QString::fromStdWString(foldersLabel));
  controller_->postOverallProgressValue(ProgressPercentage(overallDone + itemDone, overallTotal));
  controller_->postOverallItemsLabel(
      CountLabel(QStringLiteral("Overall: Items"), overallCount, overallTotal, knowsTotals));
  // The total each bar moves towards: items where they are counted, else bytes.
  if (knowsTotals) {
    // Only finished items are counted in the text, even while the bar already includes part of the
    // next one.
    controller_->postCurrentProgressText(CountOfTotal(currentCount, currentTotal));
    controller_->postOverallProgressText(CountOfTotal(overallCount, overallTotal));
  } else {
    controller_->postCurrentProgressText(SizeOfTotal(currentDone + itemDone, currentTotal));
    controller_->postOverallProgressText(SizeOfTotal(overallDone + itemDone, overallTotal));
  }
}

void ExportProgressPresenter::PostMessage(const std::wstring& message) {
  controller_->postProgressMessage(QString::fromStdWString(message));
}

void ExportProgressPresenter::PostFilePath(const std::wstring& path) {
  controller_->postFilePath(QString::fromStdWString(path));
}

bool ExportProgressPresenter::IsCancelled() { return controller_->_cancelProgress(); }

void ExportProgressPresenter::Cancel() { controller_->set_cancelProgress(true); }
