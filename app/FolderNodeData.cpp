#include "app/FolderNodeData.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <charconv>
#include <iterator>

#include "engine/framework/IAssetStore.h"

namespace {

using ZentrelMIMEEngineCommon::IAssetStore;

// The folder type of a store's root folder.
constexpr int32_t kStoreRootType = ZentrelMIMEEngineCommon::kFolderStoreRoot;

// Whether the unit counts of a store's folders are byte counts, shown as size texts: mbox files,
// mailbox archives (read as mbox files) and the code 2, which no store reports.
bool CountsBytes(int32_t storeType) {
  return storeType == ZentrelMIMEEngineCommon::kStoreMBOXFiles ||
         storeType == ZentrelMIMEEngineCommon::kStoreAppleMailArchive || storeType == 2;
}

}  // namespace

QString FileSizeToString(std::optional<double> bytes) {
  static const char* const kUnits[] = {"BYTES", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (!bytes) return {};
  double value = *bytes;
  size_t unit = 0;
  // The test for more than one byte comes before each division, the test for less than 1024
  // after it, so any count above one byte is shown in KB or larger.
  while (value > 1.0 && unit + 1 < std::size(kUnits)) {
    value *= 0.0009765625;
    ++unit;
    if (value < 1024.0) break;
  }
  // As printf's "%.0f" or "%.1f" rounds, with a point whatever the locale. The largest double,
  // in exbibytes, has 291 digits.
  char digits[320];
  const auto written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, unit == 0 ? 0 : 1);
  return QString::fromLatin1(digits, written.ptr - digits) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

const TextStyle& FolderNameStyle() {
  static const TextStyle* const style = new TextStyle{QFontDatabase::systemFont(QFontDatabase::GeneralFont),
                                                      QGuiApplication::palette().color(QPalette::Text)};
  return *style;
}

const TextStyle& FolderCountStyle() {
  static const TextStyle* const style = [] {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(12);
    font.setBold(true);
    return new TextStyle{font, QColor::fromRgbF(0.22f, 0.48f, 0.74f, 1.0f)};
  }();
  return *style;
}

FolderNodeData::FolderNodeData(FolderPtr folder) : _assetFolder(std::move(folder)) {
  if (!_assetFolder) return;
  folderType_ = _assetFolder->GetFolderType();
  if (folderType_ == ZentrelMIMEEngineCommon::kFolderPlain) folderType_ = ZentrelMIMEEngineCommon::kFolderMail;
  contentCount_ = _assetFolder->GetUnitCount();

  // A folder whose store is gone keeps its own name, and its count is shown as a number.
  const boost::shared_ptr<IAssetStore> store = _assetFolder->GetAssetStore();
  const std::wstring name = folderType_ == kStoreRootType && store ? store->GetDisplayName() : _assetFolder->GetName();
  attributedDescription_.append(TextRun{QString::fromStdWString(name), FolderNameStyle()});
  if (contentCount_ > 0) {
    const QString count =
        store && CountsBytes(store->GetStoreType()) ? FileSizeToString(contentCount_) : QString::number(contentCount_);
    attributedDescription_.append(TextRun{QStringLiteral("  [%1]").arg(count), FolderCountStyle()});
  }
}

QString FolderNodeData::description() const {
  const QString name = _assetFolder ? QString::fromStdWString(_assetFolder->GetName()) : QString();
  return contentCount_ >= 0 ? QStringLiteral("%1 [%2]").arg(name).arg(contentCount_) : name;
}
