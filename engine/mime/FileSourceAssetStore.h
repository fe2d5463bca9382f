// What the stores that read mail from files in a directory tree (mbox files, ".eml" files) have in
// common: the source store's Open sequence, and the walk's record of the directories it entered,
// with the notes it leaves on the diagnostic channel for entries it passes over. What the user must
// hear of (a file or folder that cannot be read, a source of the wrong kind) also goes, as one line
// each, to the logger given to Open.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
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
  // The folders the export's walk opened last below Contained(), which the next folder it opens
  // starts from (ContainedFolder::OpenInside with a chain); renewed with Contained() by BeginWalk.
  const std::shared_ptr<ZTFileSystem::ContainedFolder::OpenedChain>& FoldersOpened() const { return foldersOpened_; }
  // Contained(); nothing before BeginWalk.
  std::optional<ZTFileSystem::ContainedFolder> ChosenFolder() const override {
    if (contained_.Resolved().empty()) return std::nullopt;
    return contained_;
  }

 protected:
  // `component` names the store in its diagnostic notes.
  FileSourceAssetStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                       const std::string& stateDbPath, const char* component);

  // Forgets the directories and the entries not taken of an earlier walk; a walk of the folder at
  // `folder` follows no link out of it, and enters each folder once.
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
  // What the stores' walks have in common: a link left out, and a folder entered before, are
  // noted; what a listed entry is is noted where it is no file or folder to read.
  class SourceWalk : public ZTFileSystem::FolderWalk::Visitor {
   public:
    explicit SourceWalk(FileSourceAssetStore& store) : store_(store) {}
    // Notes for the user "<path> is left out: <reason>."
    void LinkLeftOut(const std::string& path, const ZTFileSystem::ContainedFolder::Located& located) override;
    // Notes the folder as not taken: "another way to a folder read already".
    void EnteredBefore(const std::string& path) override;
    // Notes the folder as not taken: "an earlier export of this program, not mail".
    void ExportFolderLeftOut(const std::string& path) override;

    // The kind of the entry of the listed folder at `folder`. An entry that is gone since the
    // listing named it, a link that leads nowhere or round in a loop, and a FIFO, socket or device
    // are noted as not taken; an entry whose status the system refuses (a folder on the way that
    // may not be searched) as unreadable, for the user.
    EntryKind NoteListedEntry(const std::string& folder, const ZTFileSystem::FolderWalk::Entry& entry);

   protected:
    FileSourceAssetStore& store_;
  };

  // Walks the tree at `top` with the walk BeginWalk began: see ZTFileSystem::FolderWalk.
  ZTFileSystem::FolderWalk::Result Walk(const std::string& top, SourceWalk& visitor,
                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
    return walk_.Walk(top, visitor, cancelable.get());
  }

 private:
  const char* const component_;
  ZTFileSystem::ContainedFolder contained_;
  std::shared_ptr<ZTFileSystem::ContainedFolder::OpenedChain> foldersOpened_ =
      std::make_shared<ZTFileSystem::ContainedFolder::OpenedChain>();
  ZTFileSystem::FolderWalk walk_;
  boost::shared_ptr<ZentrelCommon::ILogger> openLogger_;
};

}  // namespace ZentrelMIMEEngineCommon
