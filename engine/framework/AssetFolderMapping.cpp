// The mapping of a source folder into an output store (AssetStoreBase::MapAssetFolderRelative): the
// output mirrors the source folder's place in its tree, level by level, creating what is missing.
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetStoreBase.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// An empty logger is allowed and drops the line, so callers log without a check of their own. The
// two true flags arrive as toMemory and toFile in the tests' recording logger.
void LogLine(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const wchar_t* line) {
  if (logger) logger->Log(line, true, true);
}

}  // namespace

// The chain is collected from the source upwards, then replayed from the top down through
// MapLevel, which moves relativeRoot one level deeper each time. relativeRoot is therefore an
// in-out argument: the caller's pointer ends at the mapped folder, or empty after a failed level.
OperationResultCode AssetStoreBase::MapAssetFolderRelative(
    const boost::shared_ptr<IAssetFolder>& source, boost::shared_ptr<IAssetFolderMutable>& relativeRoot, bool create,
    const std::string& uidPrefix, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, boost::shared_ptr<IAssetFolderMutable>& out) {
  // This return and the one for a missing root come before out is touched, so the caller's folder
  // stays in it.
  if (!source) return kOperationFailed;
  FolderGuard guard(folderLock_);
  if (!relativeRoot) relativeRoot = GetRootFolderMutable();
  if (!relativeRoot) return kOperationFailed;

  // From the source folder up to the child of its store's root; the root itself is no level.
  std::vector<boost::shared_ptr<IAssetFolder>> chain;
  // For /Archive/2019/Projects the chain is Projects, 2019, Archive, which is why it is read
  // backwards below. A source that is itself a store root gives an empty chain, so the result is
  // relativeRoot unchanged, with success.
  for (boost::shared_ptr<IAssetFolder> level = source; level && level->GetFolderType() != kFolderStoreRoot;
       level = level->GetParentFolder()) {
    chain.push_back(level);
  }

  // The type of the folder being mapped goes along to each level, because CreateMappedLevel
  // retries a refused level with it.
  const AssetFolderType sourceType = source->GetFolderType();
  OperationResultCode result = kOperationSucceeded;
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    bool clash = false;
    result = MapLevel(**level, sourceType, relativeRoot, create, uidPrefix, cancelable, logger, clash);
    // A UID clash must leave out as it was. Levels mapped before the clash stay in the output, and
    // relativeRoot stays at the last of them.
    if (clash) return result;
    if (result != kOperationSucceeded) break;
  }
  // After any other failure MapLevel has emptied relativeRoot, so out becomes empty as well and
  // can't be mistaken for a mapped folder.
  out = relativeRoot;
  return result;
}

// Maps just the source folder under a parent the caller has already mapped, without looking at the
// levels above it. MapLevel works on the copy `at`, so parentMapped isn't moved, and out follows
// the same rule as in MapAssetFolderRelative: kept on a clash, emptied on other failures.
OperationResultCode AssetStoreBase::MapAssetFolderLevel(const boost::shared_ptr<IAssetFolder>& source,
                                                        const boost::shared_ptr<IAssetFolderMutable>& parentMapped,
                                                        bool create, const std::string& uidPrefix,
                                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                        boost::shared_ptr<IAssetFolderMutable>& out) {
  if (!source || !parentMapped || source->GetFolderType() == kFolderStoreRoot) return kOperationFailed;
  FolderGuard guard(folderLock_);
  boost::shared_ptr<IAssetFolderMutable> at = parentMapped;
  bool clash = false;
  const OperationResultCode result =
      MapLevel(*source, source->GetFolderType(), at, create, uidPrefix, cancelable, logger, clash);
  if (!clash) out = at;
  return result;
}

// On entry relativeRoot is the mapped parent, on success the folder for this level. The order
// matters: an existing child wins first, then create is checked, then the UID is looked up in the
// whole output, and only then is a folder made.
OperationResultCode AssetStoreBase::MapLevel(const IAssetFolder& level, AssetFolderType sourceType,
                                             boost::shared_ptr<IAssetFolderMutable>& relativeRoot, bool create,
                                             const std::string& uidPrefix,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool& clash) {
  const std::string uid = uidPrefix + level.GetUID();
  const std::wstring name = level.GetName();
  const AssetFolderType levelType = level.GetFolderType();

  // A match by name takes the folder as it is; its type and UID aren't compared with the level's.
  if (auto found =
          MatchFoldersByUID() ? relativeRoot->GetSubFolderMutableByUID(uid) : relativeRoot->GetSubFolderMutable(name)) {
    relativeRoot = found;
    return kOperationSucceeded;
  }
  // Checked before the UID lookup, so a mapping that may not create can't report a clash or write
  // a log line.
  if (!create) {
    relativeRoot.reset();
    return kOperationFailed;
  }
  if (auto existing = FindAttachedFolder(uid)) {
    // A level that an earlier mapping could not create in place lives in the default folder;
    // it is the same level, found again.
    if (IsDefaultFolderFallback(existing, levelType, cancelable, logger)) {
      relativeRoot = existing;
      return kOperationSucceeded;
    }
    ZT_DIAGNOSTIC_ERROR(
        "%s ERROR: AssetStoreBase::MapAssetFolderRelative - Folder-mapping failed because folder-UID [%s] is already "
        "present at path %s, and can't be created at %s\n",
        uid.c_str(), ZentrelStringUtilities::WStringToUTF8(existing->GetFullPath()).c_str(),
        ZentrelStringUtilities::WStringToUTF8(level.GetFullPath()).c_str());
    LogLine(logger, L"[Error] Folder-mapping failed because folder-UID is already present in folder hierarchy.");
    // relativeRoot is left alone here, unlike in the other failures; the flag tells the callers
    // which of the two happened.
    clash = true;
    return kOperationFailed;
  }
  const OperationResultCode result =
      CreateMappedLevel(relativeRoot, name, levelType, sourceType, uid, cancelable, logger);
  if (result != kOperationSucceeded) relativeRoot.reset();
  return result;
}

// Tries the level's type in place, then the source folder's type in place, then the level's type
// in the default folder. `parent` is replaced only by a successful attempt, so the second one
// still starts from the original parent.
OperationResultCode AssetStoreBase::CreateMappedLevel(boost::shared_ptr<IAssetFolderMutable>& parent,
                                                      const std::wstring& name, AssetFolderType levelType,
                                                      AssetFolderType sourceType, const std::string& uid,
                                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // A creation counts only when it hands back the folder it made.
  const auto createIn = [&](const boost::shared_ptr<IAssetFolderMutable>& where, AssetFolderType type) {
    boost::shared_ptr<IAssetFolderMutable> created;
    OperationResultCode code = where->CreateSubFolder(name, type, uid, cancelable, logger, created);
    // A reported success without a folder is turned into kOperationFailed, so the first attempt
    // then goes on to the fallbacks instead of ending with an empty parent.
    if (code == kOperationSucceeded && !created) code = kOperationFailed;
    if (code == kOperationSucceeded) parent = created;
    return code;
  };

  OperationResultCode code = createIn(parent, levelType);
  // Any failure but "refused" is the output's own answer.
  if (code != kOperationFailed) return code;
  // The output may refuse the level's type and accept the type of the folder being mapped.
  if (createIn(parent, sourceType) == kOperationSucceeded) return kOperationSucceeded;

  LogLine(logger,
          L"[Warning] Failed to create asset folder in given hierarchy. Creating the folder in default-folder "
          L"instead.");
  boost::shared_ptr<IAssetFolderMutable> defaultFolder;
  // The default folder is chosen by the level's type, not the source folder's.
  // IsDefaultFolderFallback does the same, which lets a later mapping recognise the level there.
  if (GetDefaultFolderMutable(FolderAssetType(levelType), true, cancelable, logger, defaultFolder) !=
          kOperationSucceeded ||
      !defaultFolder) {
    LogLine(logger, L"[Error] Failed to create folder under default folder because failed to get default-folder.");
    return kOperationFailed;
  }
  // This last answer is passed on as it is, for example kOperationBusy.
  code = createIn(defaultFolder, levelType);
  if (code != kOperationSucceeded) LogLine(logger, L"[Error] Failed to create folder inside default folder.");
  return code;
}

// Passes false for creation, so asking the question doesn't add a default folder to the output.
// Only a direct child of the default folder counts: with /Contacts as default, /Contacts/Address
// Book does and /Contacts/Address Book/Friends doesn't.
bool AssetStoreBase::IsDefaultFolderFallback(const boost::shared_ptr<IAssetFolderMutable>& folder,
                                             AssetFolderType levelType,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const boost::shared_ptr<IAssetFolder> parent = folder->GetParentFolder();
  if (!parent) return false;
  boost::shared_ptr<IAssetFolderMutable> defaultFolder;
  try {
    if (GetDefaultFolderMutable(FolderAssetType(levelType), false, cancelable, logger, defaultFolder) !=
        kOperationSucceeded) {
      return false;
    }
  } catch (const std::runtime_error&) {
    // A store without default folders cannot have put a level into one.
    return false;
  }
  // Both sides are compared as IAssetFolder pointers, so this asks for the same folder object, not
  // an equal name or path.
  return defaultFolder && static_cast<IAssetFolder*>(defaultFolder.get()) == parent.get();
}

}  // namespace ZentrelMIMEEngineCommon
