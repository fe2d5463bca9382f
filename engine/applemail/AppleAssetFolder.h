// The folders of the Apple Mail stores that read the mailbox folders directly, without an index:
//   - AppleAssetFolder: a plain folder that only holds subfolders;
//   - AppleMailAssetFolderV1: a mailbox of the first layout, whose messages are the ".emlx" files of
//     its "Messages" folders;
//   - AppleMailAssetFolderV2: a mailbox of the second layout, whose "Messages" folders lie below the
//     folder named by a UUID inside the mailbox (UUID/Data/.../Messages).
// A mailbox of either kind is read with the layout it has, whichever store found it: its own
// "Messages" folder and the "Messages" folders below each UUID-named folder in it (a V2 folder, a
// migrated or merged one may hold both). Their items are walked by AppleMailAssetFolderV1Iterator.
// Folders that cannot be listed count as empty; folders and files whose links lead out of the
// chosen folder are not read, and the store names them in the log.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/PathAccess.h"
#include "engine/framework/AssetFolderBase.h"
#include "engine/mime/ListedFolderState.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

class AppleAssetFolder : public AssetFolderBase {
 public:
  // An empty name gives the file name of `sourcePath`. `reserved` is not used.
  AppleAssetFolder(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                   const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);

  // An AppleMailAssetFolderV1Iterator over MessageFolders() for kIterateAll (a plain folder's
  // walk yields nothing, so that exporting a tree of folders passes over the plain ones); empty for
  // any other type.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // A walk's beginning reads only what the load left with this folder (under its lock) and the
  // chosen folder as the load resolved it, and opens this folder's own message folders and files.
  bool MayBeginAhead() const override { return true; }
  // The folders whose ".emlx" files are the folder's items, in order; none for a plain folder.
  virtual std::vector<std::string> MessageFolders() const { return {}; }
  // The first of the folder's folders that could not be listed when it was counted, and why; its
  // messages cannot be had. Nothing for a plain folder.
  virtual std::optional<std::pair<std::string, int>> Unlistable() const { return std::nullopt; }
  // A message file of a message folder as the count listed it.
  struct CountedFile {
    std::string name;
    // A link out of the chosen folder then: named, and not counted.
    bool leftOut = false;
  };
  // The message files the folder `folder` (one of MessageFolders()) held when the folder was
  // counted, in the order of that listing; nothing when it was not counted.
  virtual std::optional<std::vector<CountedFile>> CountedFiles(const std::string&) const { return std::nullopt; }
  // The state of the message folder `folder` when the count listed it; nothing when it was not
  // counted, or could not be examined.
  virtual std::optional<ListedFolderState> CountedState(const std::string&) const { return std::nullopt; }
  // Appends the message files `listing` names of the message folder `folder` to `files`, in the
  // order of the listing (AppleDouble companions and names of no ".emlx" file left out; a link out
  // of the chosen folder kept as left out, and named in the load's log once when `noteLeftOut`),
  // and answers how many of them are messages. `mayHoldFolder`, when given, is set when an entry
  // may be a folder.
  int64_t ListMessageFiles(ZTFileSystem::FolderListing& listing, const std::string& folder,
                           std::vector<CountedFile>& files, bool* mayHoldFolder, bool noteLeftOut);

  // Throws std::runtime_error: these folders take no items.
  virtual std::wstring MapFileName();
  // Whether the path's extension is ".emlx" in any letter case (12.partial.emlx included).
  virtual bool ShouldHandleThisFile(const std::string& path);
};

class AppleMailAssetFolderV1 : public AppleAssetFolder {
 public:
  // A mail folder whose message folder is sourcePath/Messages.
  AppleMailAssetFolderV1(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                         const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);

  // Finds the message folders anew, then counts their ".emlx" files, AppleDouble companions ("._"
  // names) and files whose links lead out of the chosen folder left out. A message folder that more
  // than one of its paths leads to is kept once, where it comes first. A folder of the mailbox
  // that cannot be listed is kept as Unlistable.
  OperationResultCode UpdateUnitCount() override;
  // The same from the entries of the mailbox's folder that a walk of it has listed already
  // (`listingError` the errno of that listing, 0 when it listed whole), the walk's descriptor of
  // that folder being `folder` (-1 when it has none): the folders the walk found there lie inside
  // the chosen folder already, and its "Messages" folder is listed relative to the descriptor.
  // `ends`, when given, is the walk's (FolderWalk::Ends), for the listings of the count.
  OperationResultCode UpdateUnitCount(const std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int listingError,
                                      int folder = -1, const std::shared_ptr<ZTFileSystem::ListingEnds>& ends = nullptr);
  // Whether the last count listed the mailbox's own "Messages" folder whole and found nothing in it
  // that may be a folder: a walk for mailboxes then has nothing to look for in it.
  bool MessagesFolderHoldsNoFolder() const;
  // The mailbox's folder `path` could not be listed, for `error`: kept as Unlistable unless one was.
  void NoteUnlistable(const std::string& path, int error);
  std::optional<std::pair<std::string, int>> Unlistable() const override;
  std::optional<std::vector<CountedFile>> CountedFiles(const std::string& folder) const override;
  std::optional<ListedFolderState> CountedState(const std::string& folder) const override;
  // The message of the file `path`, which must lie in this mailbox's folder and exist:
  // kOperationSucceeded with `out` set, else kOperationFailed with `out` untouched.
  virtual OperationResultCode RetrieveAssetFromFile(const std::string& path, boost::shared_ptr<IAsset>& out);

  std::vector<std::string> MessageFolders() const override;

 protected:
  // The mailbox's "Messages" folder, then every "Messages" folder below each UUID-named folder of
  // the mailbox (in name order; "Attachments" folders left out), each inside the chosen folder.
  void CollectMessageFolders();
  // As above, from what a listing of the mailbox's folder found: whether it holds a "Messages"
  // folder, the paths of its UUID-named folders, and the errno of the listing (0 when whole).
  // `listedByWalk`: the folders were found by a walk that keeps to the chosen folder, and are not
  // looked up again. `ends`, when given, is the load's walk's (FolderWalk::Ends), for the walk of
  // the UUID-named folders.
  void CollectMessageFolders(bool messagesFolder, std::vector<std::string> uuids, int listingError,
                             bool listedByWalk = false, const std::shared_ptr<ZTFileSystem::ListingEnds>& ends = nullptr);
  // With `mailboxFolder` (the open folder of the mailbox, else -1) the mailbox's own "Messages"
  // folder is listed relative to it, through a link only when `messagesLink`. `ends`, when given,
  // tells which listings end at a short read.
  void CountMessageFiles(int mailboxFolder = -1, bool messagesLink = false, ZTFileSystem::ListingEnds* ends = nullptr);

  std::vector<std::string> messageFolders_;
  std::optional<std::pair<std::string, int>> unlistable_;
  // The message files counted in each message folder, by the folder's path, in listing order.
  std::map<std::string, std::vector<CountedFile>> counted_;
  // The state of each message folder counted, by its path, when its listing ended.
  std::map<std::string, ListedFolderState> countedStates_;
  // The last count listed the mailbox's own "Messages" folder whole, with no entry that may be a
  // folder.
  bool messagesHoldNoFolder_ = false;

 private:
  class MessageFolderWalk;
};

class AppleMailAssetFolderV2 : public AppleMailAssetFolderV1 {
 public:
  AppleMailAssetFolderV2(int64_t reserved, const std::wstring& name, const std::string& sourcePath,
                         const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& parent);
};

}  // namespace ZentrelMIMEEngineCommon
