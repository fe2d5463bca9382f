// What the stores that read mail from files in a directory tree (mbox files, ".eml" files) have in
// common: the source store's Open sequence, and the walk's record of the directories it entered,
// with the notes it leaves on the diagnostic channel for entries it passes over. What the user must
// hear of (a file or folder that cannot be read, a source of the wrong kind) also goes, as one line
// each, to the logger given to Open.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/ILogger.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

class FileSourceAssetStore : public AssetStoreBase {
 public:
  // Opens through OpenSourceStore, which builds the tree with PrepareFolders; `logger` takes the
  // walk's notes for the user (to memory and file) and is let go when Open returns.
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;

  // The folder chosen as the source, beyond which nothing is read; set by BeginWalk (empty, holding
  // nothing, before). Its folders ask it again of a link they read through.
  const ZTFileSystem::ContainedFolder& Contained() const { return contained_; }

 protected:
  // `component` names the store in its diagnostic notes.
  FileSourceAssetStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                       const std::string& stateDbPath, const char* component);

  // Forgets the directories and the entries not taken of an earlier walk; a walk of the folder at
  // `folder` follows no link out of it.
  void BeginWalk(const std::string& folder);
  // Tells the user of `line` through the logger given to Open (when there is one), and notes it on
  // the diagnostic channel.
  void NoteForUser(const std::wstring& line);
  // Notes a file or folder at `path` that cannot be read: "Could not read <path>: <reason>", or
  // "Could not list the folder <path>: <reason>" for a folder.
  void NoteUnreadable(const std::string& path, const std::string& reason, bool folder);
  // Notes an entry at `path` that the walk passes over as no mail of this source ("<path>: <why>"),
  // for the export's log (GetEntriesNotTaken) and the diagnostic channel.
  void NoteNotTaken(const std::string& path, const std::wstring& why);
  // Whether the folder at `path` can be listed; one that cannot is noted as unreadable.
  bool CanListFolder(const std::string& path);
  // Whether the walk may go on into the entry `name` of the listed folder at `folder`: anything but
  // a symbolic link, a link that leads into the chosen folder, and one round in a loop (which the
  // listing then notes as leading nowhere). A link that leads out of the chosen folder, or that
  // cannot be followed (a path too long, a folder that may not be searched), is left out and noted
  // for the user, with the reason.
  bool MayFollow(const ZTFileSystem::FolderListing& listing, const std::string& folder,
                 const ZTFileSystem::FolderListing::Entry& entry);
  // True the first time the walk enters the directory at `path`; otherwise notes the directory as
  // scanned already and answers false.
  bool EnterDirectory(const std::string& path);
  // The same for the folder `listing` lists (the folder at `path`), known by its open descriptor;
  // one that could not be opened is known by its path.
  bool EnterListedDirectory(const ZTFileSystem::FolderListing& listing, const std::string& path);
  // What stands at an entry of a listing. An entry that is gone since the listing named it, a link
  // that leads nowhere or round in a loop, and a FIFO, socket or device are noted as not taken; an entry whose status
  // the system refuses (kUnexaminable: a name too long for it, a folder on the way that may not be searched) as
  // unreadable, for the user.
  EntryKind ListedEntryKind(const std::string& path);
  // The same of an entry of a listing of the folder at `folder`: a regular file or a folder the
  // listing names as one (not through a link) is taken as the listing says, without asking the
  // system again; any other entry as above. A file gone meanwhile is then noted where it is read.
  EntryKind ListedEntryKind(const std::string& folder, const ZTFileSystem::FolderListing::Entry& entry);

 private:
  const char* const component_;
  VisitedDirectories visited_;
  ZTFileSystem::ContainedFolder contained_;
  boost::shared_ptr<ZentrelCommon::ILogger> openLogger_;
};

}  // namespace ZentrelMIMEEngineCommon
