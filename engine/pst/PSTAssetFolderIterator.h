// The items of one folder of a PST or OST file read as a source: the rows of the folder's contents
// table in order, each opened as its message and handed out as the asset of its kind, then the
// rows of its associated contents table (its views, rules, forms and settings), each handed out
// as a PSTAssociatedAsset. The kind comes from the message class ("IPM.Note..." mail,
// "IPM.Appointment..." calendar event, ...) or, for a class of none of those, from the folder's
// type. The associated messages of an OST that hold its state of synchronisation with the server
// are passed over, and their number is logged (to the report and the log) at the end of the walk.
//
// A message whose record names another message's subnode tree, which the file counts as having one
// owner (PSTAssetStore::TakeSubnodeTree), is handed out over its own property context alone,
// marked incomplete and named in the log. The data each message holds is charged against the
// file's bound (PSTAssetStore::ChargeSourceRead); the message that would pass it fails, naming
// the rest of the folder, and ends the walk.
//
// A message that cannot be read fails alone: its query result carries no asset, status
// kOperationFailed and where the message stands, and its reason goes to the log; the walk goes on.
// A read that fails on a file shorter than it was at the load says so, once for the file.
// An associated contents table that cannot be read leaves the folder's items alone: after them,
// one failed item names the associated items, with the reason. Reading the contents table itself
// may throw the PST library's errors, which end the folder.
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/PSTAssetFolder.h"
#include "pst/messaging/folder_messages.h"

namespace ZentrelMIMEEngineCommon {

// The asset type of a message of `messageClass` (empty for none) in a folder of `folderType`: by
// the class's prefix (case-sensitive) "IPM.Note" mail, "IPM.Appointment" calendar event,
// "IPM.Contact" contact, "IPM.Activity" journal entry, "IPM.StickyNote" note, "IPM.Task" task;
// otherwise by the folder: plain and mail folders mail, the others their own kind, anything else
// (the store root) kAssetOtherPSTItem.
AssetType AssetTypeOfPSTMessage(const std::wstring& messageClass, int32_t folderType);

// A new asset of `type` over the message (kAssetOtherPSTItem for a type outside 2 to 7). Throws
// the PST library's errors of reading its name.
boost::shared_ptr<IAsset> MakePSTAsset(AssetType type, const boost::weak_ptr<PSTAssetStore>& store,
                                       const boost::shared_ptr<pstcore::message>& message);

class PSTAssetFolderIterator : public IAssetIterator {
 public:
  PSTAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                         const boost::shared_ptr<PSTAssetFolder>& folder);
  // Lets its place in the folder's contents table go under the file's read lock.
  ~PSTAssetFolderIterator() override;

  // The first call moves to the first row; later calls do nothing. Always 0.
  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // The current item: its asset with 1 unit and status 0, or, for a message that cannot be read,
  // no asset with status 2 and the message's place (for the associated items, their place and
  // why they cannot be read). Without a current item: no asset, 0 units, status 2.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  // The folder's unit count: its content count and the associated items it hands out.
  OperationResultCode GetUnitCount(uint64_t& count) override;
  // The message's node id in decimal, the folder's UID and the asset type of the folder's kind.
  AssetInfo GetCurrentAssetInfo() override;

 private:
  // Increment's work: moves to the next row, past the contents table into the associated one.
  void MoveToNextRow();
  // After a read of the file failed: says once for the file when it is shorter than it was at the
  // load (PSTAssetStore::NoteIfSourceShrank).
  void NoteIfSourceShrank() const;
  // The node id of the current row's message.
  uint32_t CurrentNodeId() const;
  // Moves past the rows of an OST's synchronisation state, counting them.
  void SkipSynchronisationState();
  // "file, folder path".
  std::wstring Location() const;
  // "file, folder path, message node N" (or "associated message node N"), for the log of an item
  // that fails.
  std::wstring Location(uint32_t nodeId) const;

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<PSTAssetFolder> folder_;
  boost::optional<pstcore::message_iterator> messageCursor_;
  boost::optional<pstcore::message_iterator> messageEnd_;
  bool hasCurrent_ = false;
  bool begun_ = false;
  // Whether the cursor walks the associated contents table (after the contents table).
  bool associated_ = false;
  // The rows of synchronisation state passed over and not yet logged.
  uint64_t leftOut_ = 0;
  // Why the associated contents table could not be read; the current item then names it.
  std::string associatedFailure_;
  // Whether an item found the file's bound of reading spent (PSTAssetStore::ChargeSourceRead): it
  // was the last.
  bool readSpent_ = false;
  // Rows moved over since the source's B-tree pages were last let go.
  unsigned rowsSinceLetGo_ = 0;
};

}  // namespace ZentrelMIMEEngineCommon
