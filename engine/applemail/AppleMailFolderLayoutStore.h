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
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/PathAccess.h"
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
  // Names in the load's log (once) the folder at `path` that cannot be listed, with the reason.
  void NoteUnlisted(const std::string& path, int error);
  // Names in the load's log (once) the folder at `path` that an earlier export made, not read.
  void NoteExportFolder(const std::string& path);
  // The chosen folder, as the scan resolved it.
  const ZTFileSystem::ContainedFolder& Contained() const { return contained_; }
  // Contained(); nothing before a scan.
  std::optional<ZTFileSystem::ContainedFolder> ChosenFolder() const override {
    if (contained_.Resolved().empty()) return std::nullopt;
    return contained_;
  }
  // Opens the folder `path`, which lies below the folder `above`, as Contained().OpenInside(path,
  // flags) does: from a descriptor of `above` that the store keeps from one call to the next (the
  // mailboxes of one folder are begun one after another), through no link below it. Where a link
  // stands on the way, or `above` cannot be opened, the path is opened from the chosen folder as
  // any other. The folder kept is the one its path led to when it was opened, as the folders a
  // walk opens are. Any thread.
  int OpenFromKeptFolder(const std::string& above, const std::string& path, int flags) EXCLUDES(keptLock_);
  // The folder OpenFromKeptFolder opens `path` from, and the rest of `path` below it: the folder
  // `above` as the store keeps it (opened now, as a place only, when another one is kept). Nothing
  // when `path` does not lie below `above`, or `above` cannot be opened. Any thread.
  struct KeptStart {
    std::shared_ptr<const ZTFileSystem::OpenDescriptor> folder;
    std::string rest;
  };
  std::optional<KeptStart> KeptFolder(const std::string& above, const std::string& path) EXCLUDES(keptLock_);
  // Opens `rest` below the open folder `folder` in one call that follows no link and never leaves
  // it; -1 with errno otherwise (ELOOP for a link on the way; ENOSYS, EPERM or E2BIG where the
  // system has no such call).
  static int OpenBeneath(int folder, const std::string& rest, int flags);
  // Whether a failed OpenBeneath leaves the open to the chosen folder: a link on the way (it
  // decides whether the link is followed), or a system without that call.
  static bool TakesTheLongWay(int error) {
    return error == ELOOP || error == EXDEV || error == ENOSYS || error == EPERM || error == E2BIG;
  }

 protected:
  // An empty display name becomes "Apple Mail Database".
  AppleMailFolderLayoutStore(const std::string& sourcePath, const std::wstring& displayName, AssetStoreType storeType,
                             const std::string& stateDbPath);

  // Starts a scan at the source path: forgets the directories of an earlier one, resolves the
  // chosen folder and reads the account names. `logger` takes what the scan leaves out.
  void BeginScan(const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

  // What a folder the scan meets is to the layout.
  enum class Found {
    kNothing,            // none of the tree's folders: not entered
    kMailbox,            // a mailbox, with the mailboxes nested in it
    kSoleVersionFolder,  // the one version folder: what it holds goes to the level it lies in
    kFolder,             // a folder shown when mailboxes lie below it
  };
  // What the folder at `path`, named `name`, is; `insideMailbox` when it lies in a mailbox. Decided
  // before the folder is listed: a layout that tells a mailbox by what it holds says so once the
  // walk has listed it (SettleMailbox).
  virtual Found Classify(const std::string& path, const std::string& name, bool insideMailbox) = 0;
  // What the folder at `path` that Classify called a mailbox is, now that the walk has listed its
  // `entries` (`listingError` the errno of a listing that was not whole, else 0). kMailbox here.
  virtual Found SettleMailbox(const std::string& path, const std::vector<ZTFileSystem::FolderWalk::Entry>& entries,
                              int listingError);
  // A new mailbox folder of the layout on the folder at `path`, below `parent`.
  virtual boost::shared_ptr<AssetFolderBase> MakeMailbox(const std::string& path,
                                                         const boost::shared_ptr<AssetFolderBase>& parent) = 0;
  // Fills `root` with the tree of the chosen folder (see ZTFileSystem::FolderWalk): each folder is
  // entered once, however many links lead to it; a link that leads out of the chosen folder, or
  // round in a loop, and a folder that cannot be listed are named in the log, and the walk goes on.
  // A mailbox that cannot be listed stays in the tree and fails its export with the reason. A
  // folder is added to its parent once what lies below it is known, a mailbox when it is met.
  // kOperationAborted when cancelled.
  OperationResultCode ScanTree(const boost::shared_ptr<AssetFolderBase>& root,
                               const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // Whether `path` is the one version folder of the chosen folder, whose content goes to the top.
  bool IsSoleVersionFolder(const std::string& path) const {
    return !soleVersionFolder_.empty() && path == soleVersionFolder_;
  }
  // The name to show for the folder at `path` when it is an account folder with a known name; empty
  // otherwise.
  std::wstring AccountFolderName(const std::string& path) const;

 private:
  class TreeWalk;

  void ReadAccountNames(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);
  // Names `path` in the load's log with `text`, once.
  void NoteOnce(const std::string& path, const std::string& text);

  ZTFileSystem::ContainedFolder contained_;
  ZTFileSystem::FolderWalk walk_;
  std::string soleVersionFolder_;
  // Account folder path -> the name shown for it.
  std::map<std::string, std::wstring> accountNames_;
  boost::shared_ptr<ZentrelCommon::ILogger> scanLogger_;
  std::set<std::string> refused_;
  // The folder OpenFromKeptFolder opened last as the folder above, and its path.
  ZentrelCommon::Mutex keptLock_;
  std::string keptPath_ GUARDED_BY(keptLock_);
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> kept_ GUARDED_BY(keptLock_);
};

}  // namespace ZentrelMIMEEngineCommon
