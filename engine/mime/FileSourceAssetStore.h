// What the stores that read mail from files in a directory tree (mbox files, ".eml" files) have in
// common: the source store's Open sequence, and the walk's record of the directories it entered,
// with the notes it leaves on the diagnostic channel for entries it passes over.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "engine/framework/AssetStoreBase.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

class FileSourceAssetStore : public AssetStoreBase {
 public:
  // Opens through OpenSourceStore, which builds the tree with PrepareFolders.
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;

 protected:
  // `component` names the store in its diagnostic notes.
  FileSourceAssetStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                       const std::string& stateDbPath, const char* component);

  // Forgets the directories of an earlier walk.
  void BeginWalk() { visited_ = VisitedDirectories(); }
  // True the first time the walk enters the directory at `path`; otherwise notes the directory as
  // scanned already and answers false.
  bool EnterDirectory(const std::string& path);
  // What stands at an entry of a listing. An entry that is gone since the listing named it, and a
  // link that leads nowhere or round in a loop, are noted.
  EntryKind ListedEntryKind(const std::string& path);

 private:
  const char* const component_;
  VisitedDirectories visited_;
};

}  // namespace ZentrelMIMEEngineCommon
