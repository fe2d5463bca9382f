// What the two Apple Mail stores read without an index (the first and the second folder layout)
// have in common: the source store's Open sequence guarded against file-system errors, mail
// folders only, and the record of the directories a scan has entered.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailFolderLayoutStore : public AssetStoreBase {
 public:
  // The source store's Open sequence. An exception that escapes the scan (a folder that cannot
  // be read) gives kOperationFailed with a diagnostic line; a store that did not open keeps no root.
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;
  // True only for mail folders.
  bool SupportsFolderType(int32_t folderType) const override;

 protected:
  // An empty display name becomes "Apple Mail Database".
  AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                             const std::string& stateDbPath);

  // Starts a scan at the source path: forgets the directories of an earlier one.
  void BeginScan();
  // True the first time a scan enters the directory at `path`, so that links leading back into the
  // tree, or round in a loop, are not followed twice.
  bool EnterDirectory(const std::string& path) { return visited_.Enter(path); }

 private:
  VisitedDirectories visited_;
};

}  // namespace ZentrelMIMEEngineCommon
