// The common implementation of IAssetFolderMutable from which every folder class derives. It keeps
// a folder's identity (name, full path, UID, type, source path), its links to its store and parent,
// its children in a two-key index, its unit count and flags, and the tree operations (attach, look
// up, create, delete, rename, move, unique names) with their notifications. A concrete folder
// supplies its items (iterator, import) and, where its source lists children lazily,
// LoadSubFolders.
//
// Identity rules:
//  - The full path is "/" for a root; below it the parent's full path, "/" (unless the parent's
//    path already ends with one) and the name.
//  - The default UID is the percent-encoding of the full path's UTF-8 form (a root's is %2F).
//    While a folder's UID equals the default UID of its full path it follows the path through
//    renames and moves; once another UID is set, path changes leave it alone.
//  - Neither the full path nor a default UID is kept: a folder keeps its name and the part its
//    name adds to its parent's default UID, and both are made on request from the folders up to
//    the root (a tree n deep would otherwise hold n * n / 2 names). Only a UID of its own is kept.
//  - Children are unique by UID (byte order, which is the order of every listing and walk) and
//    looked up by name without regard to ASCII letter case; equal names keep their order of
//    arrival and a lookup answers the first.
//
// Locking: each folder has a recursive lock guarding its child index and loaded flag. Where a
// parent's and a child's lock are both held, the parent's is taken first. The identity getters
// take no lock and answer copies.
#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/framework/IAssetFolder.h"

namespace ZentrelMIMEEngineCommon {

class AssetFolderBase;
class IZTNotification;

// Orders folder names character by character after folding the ASCII letters a to z to upper
// case; no other character folds. A name that is a prefix of the other comes first.
struct FolderNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Whether two folder names are equal under FolderNameLess.
bool FolderNamesEqual(const std::wstring& a, const std::wstring& b);

// The UID index keys a child by the folder itself: a UID that follows the path is not kept but
// made from the parent's and the name (see AssetFolderBase), and compared as that UID.
struct FolderUIDKey {
  using result_type = const AssetFolderBase*;
  const AssetFolderBase* operator()(const boost::shared_ptr<AssetFolderBase>& folder) const { return folder.get(); }
};

// Orders the children of one folder by their UIDs, byte by byte; a UID given as text is compared
// with the UID a child carries.
struct FolderUIDLess {
  bool operator()(const AssetFolderBase* a, const AssetFolderBase* b) const;
  bool operator()(const AssetFolderBase* a, const std::string& b) const;
  bool operator()(const std::string& a, const AssetFolderBase* b) const;
};

struct FolderNameKey {
  using result_type = std::wstring;
  const std::wstring& operator()(const boost::shared_ptr<AssetFolderBase>& folder) const;
};

// The children of a folder: unique by UID in byte order, and by name in FolderNameLess order.
using FolderChildIndex = boost::multi_index_container<
    boost::shared_ptr<AssetFolderBase>,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<FolderUIDKey, FolderUIDLess>,
                                   boost::multi_index::ordered_non_unique<FolderNameKey, FolderNameLess>>>;

class AssetFolderBase : public IAssetFolderMutable, public boost::enable_shared_from_this<AssetFolderBase> {
 public:
  // An empty `name` is replaced by the file-name part of `sourcePath` (the text after its last
  // "/"; "." when it ends with "/"). The folder is of type kFolderPlain when `parent` refers to a
  // live folder, else kFolderStoreRoot, and gets the default UID of its full path. Constructing a
  // folder with a parent does not attach it: the parent's AddSubFolder does. `flag` is kept for
  // the folder class.
  AssetFolderBase(const std::wstring& name, const std::string& sourcePath, const boost::weak_ptr<IAssetStore>& store,
                  const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag);
  ~AssetFolderBase() override;

  AssetFolderBase(const AssetFolderBase&) = delete;
  AssetFolderBase& operator=(const AssetFolderBase&) = delete;

  // The default UID of a folder whose full path is `fullPath`.
  static std::string DefaultUID(const std::wstring& fullPath);

  uint64_t GetSenderTypeID() const override;

  AssetFolderType GetFolderType() const override;
  int64_t GetUnitCount() const override;
  int32_t GetReserved1() const override;
  boost::shared_ptr<void> GetReserved2() const override;
  std::wstring GetName() const override;
  std::wstring GetDisplayName() const override;
  std::wstring GetFullPath() const override;
  std::string GetSourcePath() const override;
  boost::shared_ptr<IAssetFolder> GetParentFolder() const override;
  boost::shared_ptr<IAssetStore> GetAssetStore() const override;
  OperationResultCode UpdateUnitCount() override;
  OperationResultCode LoadSubFolders() override;
  std::vector<boost::shared_ptr<IAssetFolder>> GetSubFolders() override;
  uint64_t GetSubFolderCount() const override;
  boost::shared_ptr<IAssetFolder> GetSubFolder(const std::wstring& name) override;
  boost::shared_ptr<IAssetFolder> GetSubFolderByUID(const std::string& uid) override;
  std::string GetUID() const override;
  FolderFlags GetFolderFlags() const override;
  // The three item operations below have no base implementation and throw std::runtime_error.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode RetrieveAsset(const std::string& uid,
                                    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    boost::shared_ptr<IAsset>& out) override;
  OperationResultCode UpdateNewAssetStatus(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           bool reset) override;

  boost::shared_ptr<IAssetStoreMutable> GetAssetStoreMutable() const override;
  // The announcing part of a creation. REQUIRES: the subclass has made the child, attached it
  // with AddSubFolder and put it into `out`. Posts AssetFolderCreateNotification and answers
  // kOperationSucceeded when `out` is that very child of this folder; kOperationFailed otherwise.
  OperationResultCode CreateSubFolder(const std::wstring& name, AssetFolderType folderType, const std::string& uid,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Takes this folder out of its parent's index and posts AssetFolderDeleteNotification;
  // kOperationFailed when it has no live parent or is not among the parent's children. The folder
  // keeps its own children and lives on as long as someone holds it.
  OperationResultCode DeleteFolder() override;
  // Renames the folder and renews its full path and the default UIDs of its subtree, then posts
  // AssetFolderAttributeUpdateNotification. The same name (exactly) answers kOperationSucceeded
  // and changes nothing; a root, or a name a sibling already has (ASCII case ignored; unless the
  // store matches folders by UID), answers kOperationFailed.
  OperationResultCode Rename(const std::wstring& newName) override;
  // Moves the folder under `newParent` and posts AssetFolderMoveNotification. The current parent
  // answers kOperationSucceeded and changes nothing. Refused with kOperationFailed and a diagnostic
  // line: a root, an empty or foreign new parent (not a folder of this framework, or of another
  // store), this folder itself or one of its descendants, and (unless the store matches folders by
  // UID) a new parent that already has a child of this folder's name.
  OperationResultCode MoveTo(const boost::shared_ptr<IAssetFolderMutable>& newParent) override;
  bool BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Posts AssetStoreUpdateContentNotification carrying this folder's UID.
  void EndImport(const boost::shared_ptr<IAssetFolder>& source,
                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // kImportFailed with empty texts.
  AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   const std::string& itemUID) override;
  // Throws std::runtime_error.
  OperationResultCode DeleteAsset(const std::string& itemUID,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  std::vector<boost::shared_ptr<IAssetFolderMutable>> GetSubFoldersMutable() override;
  boost::shared_ptr<IAssetFolderMutable> GetSubFolderMutable(const std::wstring& name) override;
  boost::shared_ptr<IAssetFolderMutable> GetSubFolderMutableByUID(const std::string& uid) override;
  std::wstring MakeUniqueSubFolderName(const std::wstring& name) override;
  // Stores the flags and posts AssetFolderAttributeUpdateNotification.
  void SetFolderFlags(FolderFlags flags, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  std::string GetPlaceholderName() override;
  void UpdateFullPath() override;
  std::vector<std::string> GetDeferredAssetIds() override;
  // Sets the UID and re-keys the folder in its parent's index. When a sibling already carries
  // `uid` the folder keeps its UID and its place, a diagnostic line is written and the answer is
  // false.
  bool SetUID(const std::string& uid) override;
  void SetName(const std::wstring& name) override;

  // Attaches `child`, a folder of the same store: sets its parent link, renews its full path (and
  // default UID) and enters it into the index. A child whose UID a sibling already carries is given
  // a distinct UID (the taken one followed by "#" and the first free number from 2) and a diagnostic
  // line reports it. False, with nothing changed, for a child of another store and for this folder
  // or one of its ancestors.
  bool AddSubFolder(const boost::shared_ptr<AssetFolderBase>& child);
  // Removes the child of that UID from the index; true when one was removed.
  bool RemoveSubFolder(const std::string& uid);

 protected:
  void SetFolderType(AssetFolderType type) { folderType_ = type; }
  void SetUnitCount(int64_t count) { unitCount_ = count; }
  // Whether LoadSubFolders has run. REQUIRES: FolderLock() held.
  bool SubFoldersLoaded() const { return subFoldersLoaded_; }
  uint8_t GetConstructionFlag() const { return constructionFlag_; }
  boost::recursive_mutex& FolderLock() const { return lock_; }

  // Hands `notification` to the notification centre.
  static void Post(const boost::shared_ptr<IZTNotification>& notification);

 private:
  friend struct FolderUIDLess;
  friend struct FolderNameKey;

  boost::shared_ptr<AssetFolderBase> ParentBase() const;
  // Tells the store this folder's UID (AssetStoreBase::NoteFolderUID): when it is attached and
  // when its UID changes.
  void NoteUIDWithStore();
  // Whether `folder` is this folder or one of its ancestors.
  bool IsSelfOrAncestor(const IAssetFolder* folder) const;
  // Whether a child other than `except` has a name equal to `name`; loads the children first.
  bool HasChildNamed(const std::wstring& name, const AssetFolderBase* except);
  // Removes `child` from the index when the index holds that very folder.
  bool RemoveChild(const AssetFolderBase& child);
  // The children in UID order, without loading.
  std::vector<boost::shared_ptr<AssetFolderBase>> ChildrenInUIDOrder() const;
  // Renews this folder's default UID when its full path changed (the UID follows the path);
  // whether its children need theirs renewed (its path changed, and it has a parent).
  bool UpdateOwnFullPath();
  // The default UID of this folder's full path, made from the parts of the folders up to the root.
  std::string PathUID() const;
  // The name as it was when the path was last renewed.
  const std::wstring& PathName() const { return pathNameApart_ ? *pathNameApart_ : name_; }
  const std::string& OwnUID() const;
  void KeepOwnUID(std::string uid);
  // The folders from this one up to the first for which `found` is true (not included), or else
  // to the root (included) or to a parent of another class, which is put into `foreign`.
  template <class Found>
  std::vector<const AssetFolderBase*> ChainUp(const Found& found, boost::shared_ptr<IAssetFolder>& foreign) const;
  // The child index's entry of `child`, found by name and identity; end() when it holds none.
  FolderChildIndex::iterator FindChild(const AssetFolderBase& child);
  // Enters `child` into the index; a child whose UID a sibling already carries is given a distinct
  // UID (see AddSubFolder). REQUIRES: FolderLock() held.
  bool InsertChild(const boost::shared_ptr<AssetFolderBase>& child);
  // Puts every child into the index again after this folder's path changed: a UID of a child's
  // own may now sort elsewhere among UIDs that follow the path.
  void ReindexChildren();
  template <class Pointer>
  std::vector<Pointer> CopySubFolders();
  // Applies `change` to this folder's key members, re-keying the folder in its parent's index when
  // the parent holds it. When the change would clash there, `undo` restores the members and the
  // answer is false.
  template <class Change, class Undo>
  bool ChangeKey(const Change& change, const Undo& undo);

  std::wstring name_;
  // The full path is not kept: GetFullPath builds it from the names of the folders up to the root
  // as each was when its path was last renewed (SetName alone leaves the paths as they were). Of
  // it this folder keeps that name, what the name adds to the parent's default UID ("%2F" unless
  // the parent's path ends with "/", and the escaped name; a root's is "%2F"), whether the path
  // ends with "/", and a hash made from the parent's and the name, which tells whether the path
  // changed since it was last renewed. That name is nearly always the name itself, and then not
  // kept again (an export of many folders would hold each name twice): PathName answers either.
  std::unique_ptr<std::wstring> pathNameApart_;
  std::string uidPart_;
  size_t pathHash_ = 0;
  // The key of the path's default UID (UIDKey), made from the parent's and the part.
  uint64_t pathUIDKey_ = 0;
  // The small members side by side, with no room between them: a tree may hold many folders.
  bool pathHashed_ = false;
  bool pathEndsWithSlash_ = true;
  // The UID is the default UID of the path; otherwise it is OwnUID(), kept apart (empty when there
  // is none): most folders have none, and an object the smaller is the lighter in a tree of many.
  bool uidFollowsPath_ = true;
  // The parent is a folder of this class: the walks up take its parts without a cast.
  bool parentIsBase_ = false;
  bool subFoldersLoaded_ = false;
  uint8_t constructionFlag_;
  FolderFlags folderFlags_ = 0;
  AssetFolderType folderType_;
  std::unique_ptr<const std::string> ownUID_;
  // The source path, kept as what it adds to the parent's where it begins with that (a tree as
  // deep as its source would otherwise hold its paths again); the parts are shared and never
  // change, so a folder moved elsewhere keeps the path it was made with.
  struct SourcePathPart {
    // Lets go of the parts above one by one, not each from the one below: a chain as long as the
    // tree is deep.
    ~SourcePathPart();
    mutable boost::shared_ptr<const SourcePathPart> above;
    std::string text;
  };
  static boost::shared_ptr<const SourcePathPart> SourcePathBelow(const boost::weak_ptr<IAssetFolder>& parent,
                                                                 const std::string& sourcePath);
  boost::shared_ptr<const SourcePathPart> sourcePath_;
  boost::weak_ptr<IAssetStore> store_;
  boost::weak_ptr<IAssetFolder> parent_;
  FolderChildIndex children_;
  std::atomic<int64_t> unitCount_{0};
  mutable boost::recursive_mutex lock_;
};

inline const std::wstring& FolderNameKey::operator()(const boost::shared_ptr<AssetFolderBase>& folder) const {
  return folder->name_;
}

}  // namespace ZentrelMIMEEngineCommon
