// The walk over the ".emlx" files of a folder of the folder layouts (AppleAssetFolder and its
// mailboxes AppleMailAssetFolderV1 and V2): the files of its message folders, folder after folder,
// each in listing order: the files the load counted, as it listed them, for a folder it counted.
// A counted folder that may have changed since (its status through the descriptor Begin opens
// differs from the load's, or the load's listing was uncertain) is listed again by Begin, and its
// walk takes what it holds then, with the files gone since at its end; the unit count follows, and
// the log says what changed.
// Names that begin with "." are passed over, and so are files whose links led out of the chosen
// folder at the load (each named in the log). The message folders are opened by Begin
// through the store's chosen folder and the files relative to them; a counted folder whose status
// still matches the load's is not opened, its files are opened by their path below the folder the
// store keeps above it, through no link. A folder or file that became a link out of the chosen
// folder since the load is named and not read. Used once, by one thread; takes no lock.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/PathAccess.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailFolderLayoutStore.h"
#include "engine/framework/IAssetIterator.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailAssetFolderV1Iterator : public IAssetIterator {
 public:
  AppleMailAssetFolderV1Iterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                 const boost::shared_ptr<AppleAssetFolder>& folder);

  // Takes the folder's message folders, opens them and stands on the first file; later calls do
  // nothing. kOperationFailed, with the reason logged, when a folder of the mailbox could not be
  // listed by the load, or a message folder cannot be opened now.
  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // The current file as a new EMLXEmailAsset (one unit, no UID); a file gone since the walk found
  // it gives a result without asset and status kOperationFailed. An incomplete message is reported
  // in the log. A file without a message (blank, truncated, unreadable) gives an asset named after
  // what is wrong, whose conversion fails.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // Leaves the reading and parsing of the file, and of the parts kept beside it, to the function
  // returned; the notes and warnings of that reading are its log calls.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  // The folder's unit count.
  OperationResultCode GetUnitCount(uint64_t& count) override;
  // The current file's name as item id.
  AssetInfo GetCurrentAssetInfo() override;

 private:
  // Lists again, through the descriptors Begin opened, the counted folders that may have changed
  // since the load (relisted_), and logs what changed.
  void TakeWhatTheFoldersHold();
  // The folder `above` as `store` keeps it, with the rest of the path to the message folder `path`,
  // when the load counted that folder and what the path leads to now has the status of that
  // listing; nothing otherwise.
  std::optional<AppleMailFolderLayoutStore::KeptStart> UnchangedBelowKept(AppleMailFolderLayoutStore& store,
                                                                          const std::string& above,
                                                                          const std::string& path) const;

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<AppleAssetFolder> folder_;
  std::vector<std::string> folders_;
  // The message folders as Begin opened them, the next of them to list, and the one listed.
  std::vector<std::shared_ptr<const ZTFileSystem::OpenDescriptor>> opened_;
  // Whether each was opened for reading (and is listed itself), not as a place only.
  std::vector<bool> listable_;
  // For each, the path of the message folder below the descriptor opened_ holds when that is the
  // folder the store keeps above it (the message folder was found unchanged since the load);
  // empty where opened_ holds the message folder itself.
  std::vector<std::string> below_;
  // For each, the files Begin found when it listed the folder again because it changed since the
  // load; nothing where the load's listing stands.
  std::vector<std::optional<std::vector<AppleAssetFolder::CountedFile>>> relisted_;
  // The messages those listings hold beyond the load's.
  int64_t unitsAdded_ = 0;
  size_t nextFolder_ = 0;
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> directory_;
  std::string directoryPath_;
  // below_ of that folder.
  std::string directoryBelow_;
  // The files the load counted in that folder, in the order it listed them, and the next of them:
  // the folder is not listed again, and a file gone since is a failed item that names its file.
  std::optional<std::vector<AppleAssetFolder::CountedFile>> counted_;
  size_t nextCounted_ = 0;
  // The listing of a folder the load did not count.
  std::unique_ptr<ZTFileSystem::FolderListing> listing_;
  // The name of the current file in that folder.
  std::string current_;
  // The chosen folder with its links resolved; empty when the folder's store is not a folder-layout
  // store (nothing is then refused).
  std::string resolvedRoot_;
  // The store's chosen folder, through which what is read is opened.
  std::optional<ZTFileSystem::ContainedFolder> within_;
  bool hasCurrent_ = false;
  bool begun_ = false;
};

// Writes the warning of a message whose content is incomplete into the log (brief report and
// file): where it is (its file, or its mailbox when it has none) and its name.
void LogIncompleteMessage(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::wstring& where,
                          const std::wstring& name);
// Writes each note of a message's reading into the log file as a warning.
void LogReadNotes(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::vector<std::string>& notes);

}  // namespace ZentrelMIMEEngineCommon
