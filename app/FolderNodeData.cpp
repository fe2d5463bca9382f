#include "app/FolderNodeData.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

#include "Common/CommonLib/Utilities.h"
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
  if (!bytes) return {};
  return QString::fromStdString(Utilities::FileSizeText(*bytes));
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
  QString name = QString::fromStdWString(_assetFolder->GetName());
  if (folderType_ == kStoreRootType && store) {
    // The store's name, and which profile or folder of its kind it shows.
    name = QString::fromStdWString(store->GetDisplayName());
    const QString source = QFileInfo(QDir::cleanPath(QString::fromStdString(store->GetSourcePath()))).fileName();
    if (!source.isEmpty()) name += QStringLiteral(" \u2013 ") + source;
  }
  attributedDescription_.append(TextRun{name, FolderNameStyle()});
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
