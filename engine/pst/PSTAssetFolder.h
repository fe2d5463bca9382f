// A folder of a PST file as an asset folder: named by its display name, typed by its container
// class, counted by its content count. Its children are read from the file once, on first use; new
// children are created in the file by CreateSubFolder. EndImport saves what a run of writes
// changed and commits the file, or, where the store groups its saves, leaves the commit to a
// later one (PSTAssetStore::GroupSaves).
//
// A folder without a PST folder exists only as the synthetic root that a store puts above a top
// folder holding items of its own; it has no items and only the children attached to it.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <string>

#include "engine/framework/AssetFolderBase.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

class PSTAssetStore;

// The folder type of a container class ("IPF.Note" mail, "IPF.Appointment" calendar, ...), by
// whole-string comparison with letter case; 0 for any other class.
AssetFolderType FolderTypeOfContainerClass(const std::wstring& containerClass);
// The container class written into a new folder of `type`; empty for types outside 1 to 6.
std::wstring ContainerClassOfFolderType(AssetFolderType type);

// Saves the message store's properties and the name-to-id map when they were opened, then
// commits every queued change of the file to disk; the `last` commit gives back the room at the
// end of the file (pstcore::db_context::give_back_room).
void FlushOutputFile(pstcore::pst& file, bool last = false);

// Takes a message that was created but not written out of its folder again: its contents-table
// row, one from the folder's content count and, as it was counted unread, one from the unread
// count, and its node with everything saved under it.
void RemoveUnwrittenMessage(pstcore::folder& folder, const pstcore::message& message);

class PSTAssetFolder : public AssetFolderBase {
 public:
  // `name` when not empty, else the folder's display name, else "-- No Name --". The folder's
  // type comes from its container class when that names one. Throws the PST library's errors of
  // reading the container class or a display name that is present.
  PSTAssetFolder(const boost::shared_ptr<pstcore::folder>& folder, const boost::shared_ptr<PSTAssetStore>& store,
                 const boost::shared_ptr<IAssetFolder>& parent, const std::wstring& name);
  ~PSTAssetFolder() override;

  // The content count of the PST folder and the number of its associated items that a copy
  // takes (an OST's synchronisation state left out), 0 without one. 0; kOperationFailed, with the
  // count 0 and a diagnostic line, when the folder's properties cannot be read.
  OperationResultCode UpdateUnitCount() override;
  // Its unit count: one unit an item.
  std::optional<int64_t> GetItemCountAtLoad() const override { return GetUnitCount(); }
  // Reads the children once. In one of this application's own output files (client version 19),
  // folders of tasks, notes and journal entries that are empty (no items, no subfolders) are left
  // out; children of equal names are all kept. kOperationFailed when the store is gone, and, with a diagnostic line and
  // no child added, when the file cannot be read: no exception leaves, so that the accessors that load the children on
  // first use cannot throw. A failed load is tried again on the next use.
  OperationResultCode LoadSubFolders() override;
  // Why the folder's properties or its sub-folders could not be read when last tried; "" when
  // they could. A list of sub-folders that names a folder above this one counts as unreadable.
  std::string ReadFailure() const;
  // The child of that name (letter case ignored), else a child found in or created in the file
  // under that exact name ("-- NO NAME --" for an empty one) with the container class of
  // `folderType`. kOperationFailed when the folder has no PST folder or its store is gone;
  // errors of the PST library pass. `uid` is not used: the child keeps its default UID.
  OperationResultCode CreateSubFolder(const std::wstring& name, AssetFolderType folderType, const std::string& uid,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Before the first run of writes into this folder from a folder of a PST or OST file whose place
  // in its tree (the names below the top) this folder has in its own: takes that folder's own
  // properties (its container class, comment, times, flags and the rest: pstcore::CopyFolderProperties).
  // Then the base part. Throws the errors of either file.
  bool BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Points the members of the distribution lists copied into the file at the copies of their
  // contacts (PSTAssetStore::RepointCopiedLists), saves the folder's opened tables and its node
  // (its row in its parent is saved by the commit: PSTAssetStore::SaveFolder), and, when the store
  // says a save is due (PSTAssetStore::SaveDue: always unless it groups its saves), posts "Writing
  // data to disk." and commits the file; otherwise the commit is left to a later folder's end or to
  // the store's Close. Then the base part. A folder whose store is gone saves nothing.
  void EndImport(const boost::shared_ptr<IAssetFolder>& source,
                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

  // Writes the asset as a new message of its type's class ("IPM.Note" for mail, ...) through the
  // asset's own conversion, then, when many changed blocks are queued, saves the folder (its
  // tables and its node) and commits the file with the rows of the folders changed since the last
  // commit (PSTAssetStore::CommitFile). Code 0
  // written; 5 written, and the file has now reached its size limit; 6 the conversion was busy;
  // 3 not written (no open file, a type without a message class, an asset without the interface
  // of its type, a failed conversion, with its reason in the result's message). A written item
  // that its conversion wrote without some of its parts is kept, and the result names them
  // (leftOut). A message that is not written is taken out again with its contents-table row and
  // its share of the folder's counts. An exception of the conversion fails the item (code 3, its
  // text in the result's message); one of the PST file around it (taking the message out, the
  // commit) passes on.
  AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   const std::string& itemUID) override;

  // A folder of a PST file is kept by an export of the whole store even without items
  // (kFolderFlagKeptWhenEmpty), but the synthetic root.
  FolderFlags GetFolderFlags() const override;

  // For kIterateAll a walk over the folder's messages (PSTAssetFolderIterator); a PST folder keeps
  // no record of changes, so every other type gives an empty pointer.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

  // The read lock of the store's file (PSTAssetStore::GetReadLock), held while the folder's tables
  // and messages are read; a lock of the folder's own when the store is gone.
  boost::unique_lock<boost::recursive_mutex> LockSource() const;

  // Throw std::runtime_error: nothing maps files into a PST folder.
  virtual std::string MapFileName(const std::string& name);
  virtual bool ShouldHandleThisFile(const std::string& path);

  // The folder's object in the PST file; empty for the synthetic root. A folder of an output file
  // lets go of it once its end has saved it (EndImport), and opens it again here when it is used
  // again.
  const boost::shared_ptr<pstcore::folder>& GetPSTFolder() const;

  // Whether an associated message of an OST file is its state of synchronisation with the server
  // (it carries the sets of ids and change numbers a client keeps, [MS-OXCFXICS]), which means
  // nothing in a PST file: a copy leaves it out. Read under the read lock.
  static bool IsSynchronisationState(const boost::shared_ptr<pstcore::message>& message);

  // Makes the folder stand for the top of its store's folders (type kFolderStoreRoot) wherever it
  // sits: an output mirrors the folders below it, and puts its items, at the output's own top.
  void StandForStoreTop() { SetFolderType(kFolderStoreRoot); }

 private:
  boost::shared_ptr<PSTAssetStore> LockStore() const;
  // The associated items of the PST folder a copy takes: all, but an OST's synchronisation state;
  // 1 when they cannot be read (the walk hands out one item that names them). Under the read lock.
  size_t CopiedAssociatedItems() const;
  // Whether this folder has the place of `source` in its tree: the same names below the top.
  bool MirrorsPlaceOf(const IAssetFolder& source) const;
  // LoadSubFolders' walk; throws the PST library's errors.
  OperationResultCode ReadSubFolders();
  // Keeps `what` as ReadFailure and notes it on the diagnostic channel.
  void LogReadFailure(const char* operation, const char* what);
  // Whether the PST folder `id` is this folder's or one above it.
  bool IsAncestorOrSelf(pstcore::node_id id) const;
  // At the end of a run of writes: the folder's object goes to the store, which keeps only the
  // one ended last (PSTAssetStore::KeepEndedFolder), so that an export of many folders does not
  // keep every folder's property context. Only a folder whose parent is a PST folder.
  void LetGoOfPSTFolder(PSTAssetStore& store);
  // Opens the folder's object again, or takes it up while something still holds it.
  void TakeUpPSTFolder() const;

  // Empty while let go of (letGo_ then tells whether it is still alive).
  mutable boost::shared_ptr<pstcore::folder> pstFolder_;
  mutable boost::weak_ptr<pstcore::folder> letGo_;
  // The node of the folder; 0 for the synthetic root.
  pstcore::node_id nodeId_ = 0;
  boost::shared_ptr<boost::recursive_mutex> readLock_;
  // Kept apart, as rare: an export of thousands of folders holds none.
  std::unique_ptr<const std::string> readFailure_;
  // Whether the folder has taken the properties of the source folder it mirrors (BeginImport).
  bool sourcePropertiesCopied_ = false;
};

}  // namespace ZentrelMIMEEngineCommon
