#include "engine/mime/FileSourceAssetStore.h"

#include "Common/CommonLib/DiagnosticLog.h"

namespace ZentrelMIMEEngineCommon {

FileSourceAssetStore::FileSourceAssetStore(const std::string& sourcePath, const std::wstring& displayName,
                                           AssetStoreType storeType, const std::string& stateDbPath,
                                           const char* component)
    : AssetStoreBase(sourcePath, displayName, storeType, stateDbPath), component_(component) {}

OperationResultCode FileSourceAssetStore::Open(const std::set<std::string>& options,
                                               const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               bool createIfMissing, int32_t reservedFlag,
                                               const boost::shared_ptr<void>& handle1,
                                               const boost::shared_ptr<void>& handle2) {
  return OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
}

bool FileSourceAssetStore::EnterDirectory(const std::string& path) {
  if (visited_.Enter(path)) return true;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - folder already scanned - %s\n", component_, path.c_str());
  return false;
}

EntryKind FileSourceAssetStore::ListedEntryKind(const std::string& path) {
  const EntryKind kind = EntryKindOf(path);
  if (kind == EntryKind::kBrokenLink || kind == EntryKind::kMissing) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - skipping an entry that leads nowhere - %s\n", component_, path.c_str());
  }
  return kind;
}

}  // namespace ZentrelMIMEEngineCommon
