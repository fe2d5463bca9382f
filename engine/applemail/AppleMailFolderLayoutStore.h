// What the two Apple Mail stores read without an index (the first and the second folder layout)
// have in common: the source store's Open sequence guarded against file-system errors, mail
// folders only, the record of the directories a scan has entered, the test that keeps every path
// the stores read inside the chosen folder once its links are resolved, and the account folders:
//   - a version folder ("V2", "V5", ...) that is the only one of the chosen folder adds no level to
//     the tree: what it holds is shown at the top;
//   - an account folder is shown under the name "Accounts.plist" gives it (V2) or the system
//     accounts database gives the account named like the folder (V3 and above), when either is
//     there.
#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <set>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"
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

  // The chosen folder with its links resolved, once a scan has begun.
  const std::string& ResolvedRoot() const { return contained_.Resolved(); }
  // Whether `path`, with its links resolved, lies inside the chosen folder. One that does not is
  // named in the load's log (once) and is not to be read.
  bool AcceptPath(const std::string& path);

 protected:
  // An empty display name becomes "Apple Mail Database".
  AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                             const std::string& stateDbPath);

  // Starts a scan at the source path: forgets the directories of an earlier one, resolves the
  // chosen folder and reads the account names. `logger` takes what the scan leaves out.
  void BeginScan(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // True the first time a scan enters the directory at `path`, so that links leading back into the
  // tree, or round in a loop, are not followed twice; false also for a directory that leads out of
  // the chosen folder.
  bool EnterDirectory(const std::string& path) { return AcceptPath(path) && visited_.Enter(path); }
  // Whether `path` is the one version folder of the chosen folder, whose content goes to the top.
  bool IsSoleVersionFolder(const std::string& path) const {
    return !soleVersionFolder_.empty() && path == soleVersionFolder_;
  }
  // The name to show for the folder at `path` when it is an account folder with a known name; empty
  // otherwise.
  std::wstring AccountFolderName(const std::string& path) const;

 private:
  void ReadAccountNames(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

  VisitedDirectories visited_;
  ZTFileSystem::ContainedFolder contained_;
  std::string soleVersionFolder_;
  // Account folder path -> the name shown for it.
  std::map<std::string, std::wstring> accountNames_;
  boost::shared_ptr<ZentrelCommon::ILogger> scanLogger_;
  std::set<std::string> refused_;
};

}  // namespace ZentrelMIMEEngineCommon
