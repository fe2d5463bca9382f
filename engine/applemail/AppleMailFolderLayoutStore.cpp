#include "engine/applemail/AppleMailFolderLayoutStore.h"

#include "Common/CommonLib/DiagnosticLog.h"

namespace ZentrelMIMEEngineCommon {

AppleMailFolderLayoutStore::AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName,
                                                       AssetStoreType storeType, const std::string& stateDbPath)
    : AssetStoreBase(sourcePath, displayName.empty() ? L"Apple Mail Database" : displayName, storeType, stateDbPath) {}

OperationResultCode AppleMailFolderLayoutStore::Open(
    const std::set<std::string>& options, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing, int32_t reservedFlag,
    const boost::shared_ptr<void>& handle1, const boost::shared_ptr<void>& handle2) {
  OperationResultCode result;
  try {
    result = OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - %s\n", GetSourcePath().c_str(), e.what());
    result = kOperationFailed;
  }
  if (result != kOperationSucceeded && !IsOpen()) SetRootFolder(nullptr);
  return result;
}

bool AppleMailFolderLayoutStore::SupportsFolderType(int32_t folderType) const { return folderType == kFolderMail; }

void AppleMailFolderLayoutStore::BeginScan() {
  visited_ = VisitedDirectories();
  visited_.Enter(GetSourcePath());
}

}  // namespace ZentrelMIMEEngineCommon
