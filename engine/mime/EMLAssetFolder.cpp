/*
 * Presents the .eml files of one directory as mail items, and writes mail items into it as new
 * .eml files. A count, made from a listing of its own or from entries a walk has read, keeps each
 * file's name, size and identity and the state of the directory. The iterator starts from that
 * list, so the count comes before it: Begin opens the directory once and lists it again if it may
 * have changed since. Each item is then a deferred load that opens its file relative to that open
 * directory and holds it to what the count kept. A directory that could not be listed is
 * remembered as an error, which surfaces in Begin.
 */
#include "engine/mime/EMLAssetFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTFileData.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/FileSourceAssetStore.h"
#include "engine/mime/MailImport.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

// A file named just ".eml" is hidden by this rule too, and so are the "._name.eml" companions
// macOS leaves beside files on foreign volumes.
bool IsHidden(const std::string& fileName) { return !fileName.empty() && fileName[0] == '.'; }

// Creates the directory; true only when this call made it.
bool CreateDirectory(const std::string& path) {
  return ZTFileSystem::CreateFolder(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), path));
}

// The link itself is asked after, so a dangling link exists. A path that cannot be examined counts
// as existing as well, since just a clear "not found" answers false.
bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

}  // namespace

// A folder made without a living parent is the root of its store; the name shown is the last part
// of the path.
EMLAssetFolder::EMLAssetFolder(const std::string& path, const boost::weak_ptr<IAssetStore>& store,
                               const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag)
    : AssetFolderBase(UTF8ToWString(FileNameOf(path)), path, store, parent, flag) {
  SetFolderType(parent.lock() ? kFolderMail : kFolderStoreRoot);
}

OperationResultCode EMLAssetFolder::UpdateUnitCount() {
  ZTFileSystem::FolderListing listing(GetSourcePath());
  return CountListed(listing);
}

// Counts from entries a walk has already read, so the directory is not listed a second time.
// Without a folder status no state is kept, and Begin then has nothing to compare and lets this
// list stand.
OperationResultCode EMLAssetFolder::CountWalked(int directory,
                                                const std::vector<ZTFileSystem::FolderWalk::Entry>& entries, int error,
                                                const struct stat* folderStatus) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  ClearListed();
  if (folderStatus != nullptr) listedState_.emplace(*folderStatus);
  for (const ZTFileSystem::FolderWalk::Entry& entry : entries) {
    // The walk told what each entry is, a link followed only where it leads into the chosen folder.
    if (entry.kind != ZTFileSystem::EntryKind::kRegularFile || IsHidden(entry.name) ||
        !ShouldHandleThisFile(entry.name)) {
      continue;
    }
    // Its size is what its reading is held to; a file gone meanwhile is named by the export.
    struct stat status;
    // For a link the target is measured, as its bytes are the ones read. A file that cannot be
    // examined stays in the list with size 0 and no identity.
    const bool examined = ::fstatat(directory, entry.name.c_str(), &status, entry.link ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    KeepListed(directory, entry.name, entry.link, examined ? &status : nullptr);
  }
  return EndCount(error);
}

// Leaves the folder with no items and an error, so that Begin fails and logs the reason instead of
// passing the folder off as empty.
void EMLAssetFolder::NoteUnlistable(int error) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  ClearListed();
  listError_ = error;
}

// Called with the folder's lock held. It leaves listError_ as it was: each caller sets it
// afterwards, directly or through EndCount.
void EMLAssetFolder::ClearListed() {
  SetUnitCount(0);
  listed_.clear();
  listedState_.reset();
  unreadableFiles_.clear();
}

// An unreadable file is noted but not dropped: it stays in the list, and its own load names it
// with the reason if it still cannot be opened.
void EMLAssetFolder::NoteIfUnreadable(int directory, const std::string& name) {
  // Asked with the ids and capabilities the file will be opened with.
  if (::faccessat(directory, name.c_str(), R_OK, AT_EACCESS) != 0) {
    unreadableFiles_.emplace_back(GetSourcePath() + "/" + name, ReadErrorText(errno));
  }
}

// Device and inode together are the identity: a file edited in place keeps it, while another file
// renamed over it brings a different one. Without a status there is no identity, and a replacement
// cannot be told later.
EMLAssetFolder::ListedFile EMLAssetFolder::Listed(const std::string& name, bool link, const struct stat* status) {
  if (status == nullptr) return {name, link, 0, std::nullopt};
  return {name, link, static_cast<uint64_t>(std::max<off_t>(status->st_size, 0)),
          std::make_pair(status->st_dev, status->st_ino)};
}

void EMLAssetFolder::KeepListed(int directory, const std::string& name, bool link, const struct stat* status) {
  NoteIfUnreadable(directory, name);
  listed_.push_back(Listed(name, link, status));
}

// Directories are read in no particular order. The load's list and a later one are both sorted
// here, so the items come in the same order whichever is walked.
void EMLAssetFolder::SortByName(std::vector<ListedFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return NameComesBefore(a.name, b.name); });
}

// The last step of every count. It succeeds even when the listing broke off: the files found so
// far are counted, and the error waits in listError_ for Begin.
OperationResultCode EMLAssetFolder::EndCount(int error) {
  SortByName(listed_);
  listError_ = error;
  SetUnitCount(static_cast<int64_t>(listed_.size()));
  return kOperationSucceeded;
}

// Shared by the load's count and the iterator's second listing, so both choose files by the same
// rules. It writes to `files` alone and leaves the folder's own list to the caller, who must also
// look at listing.Error(), since a listing that breaks off just ends the loop. `kept` is called
// for each chosen file before it is added.
template <typename Kept>
void EMLAssetFolder::ListFiles(ZTFileSystem::FolderListing& listing, std::vector<ListedFile>& files, Kept kept) {
  // Null where the store is of another kind; links are then left out, as there is no chosen folder
  // to hold them to.
  const auto store = boost::dynamic_pointer_cast<FileSourceAssetStore>(GetAssetStore());
  for (ZTFileSystem::FolderListing::Entry entry; listing.Next(entry);) {
    if (IsHidden(entry.name) || !ShouldHandleThisFile(entry.name)) continue;
    // Only regular files are ever handed out; a directory or FIFO of that name is no item. Each is
    // asked after by its name in the open directory: the system then looks up one name, not
    // every folder of the path again.
    struct stat status;
    bool link = entry.type == DT_LNK;
    bool examined = true;
    // A regular file needs no further check of its kind. Everything else is examined, including
    // DT_UNKNOWN, which some file systems give for every entry.
    if (entry.type != DT_REG) {
      if (listing.StatusOf(entry.name, status, false) != 0) continue;
      link = S_ISLNK(status.st_mode);
      if (link) {
        // Followed only into the chosen folder; the store's walk tells of one that leads out.
        if (!store || !store->Contained().Holds(GetSourcePath() + "/" + entry.name)) continue;
        // The second look follows the link, so that the size and identity are the target's; a
        // dangling link drops out here.
        if (listing.StatusOf(entry.name, status, true) != 0) continue;
      }
      // A directory named "old.eml", or a link to one, ends here.
      if (!S_ISREG(status.st_mode)) continue;
    } else {
      // Its size is what its reading is held to; a file gone meanwhile is named by the walk.
      examined = listing.StatusOf(entry.name, status, false) == 0;
    }
    kept(listing.Descriptor(), entry.name);
    files.push_back(Listed(entry.name, link, examined ? &status : nullptr));
  }
}

// The lock is held from the clearing to the new count, so no other holder of it sees a half-filled
// list.
OperationResultCode EMLAssetFolder::CountListed(ZTFileSystem::FolderListing& listing) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  ClearListed();
  ListFiles(listing, listed_, [this](int directory, const std::string& name) { NoteIfUnreadable(directory, name); });
  struct stat status;
  // The state is kept just for a complete listing: it is what Begin compares to decide whether the
  // list still holds.
  if (listing.Error() == 0 && ::fstat(listing.Descriptor(), &status) == 0) listedState_.emplace(status);
  return EndCount(listing.Error());
}

// Takes a path or a bare name. "A.EML" is accepted, "a.eml.bak" is not.
bool EMLAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(FileNameOf(path)), ".eml");
}

boost::shared_ptr<IAssetIterator> EMLAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // Any other kind of iteration gets a null pointer, which the caller has to check for.
  if (iteratorType != kIterateAll) return {};
  return boost::make_shared<EMLAssetFolderIterator>(presenter, cancelable, logger,
                                                    boost::static_pointer_cast<EMLAssetFolder>(shared_from_this()));
}

// The uid is the file's full path. `out` is set on success alone. The asset is made from the path
// only, without the size and identity the count kept.
OperationResultCode EMLAssetFolder::RetrieveAsset(const std::string& uid,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                  boost::shared_ptr<IAsset>& out) {
  if (uid.rfind(GetSourcePath(), 0) != 0) return kOperationFailed;
  if (EntryKindOf(uid) != EntryKind::kRegularFile) return kOperationFailed;
  const auto asset = boost::make_shared<EMLEmailAsset>(uid);
  if (!asset->IsReadable()) return kOperationFailed;
  out = asset;
  return kOperationSucceeded;
}

// Tries in turn a child already known by the cleaned name, a directory already on disk, a new
// directory, and then the same three steps under a dated ASCII name, for a file system that
// refuses the first name.
OperationResultCode EMLAssetFolder::CreateSubFolder(const std::wstring& requestedName, AssetFolderType folderType,
                                                    const std::string& uid,
                                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                    boost::shared_ptr<IAssetFolderMutable>& out) {
  std::wstring name = requestedName;
  ZTFileSystem::SanitizeFileName(name, L'_');
  if (boost::shared_ptr<IAssetFolderMutable> existing = GetSubFolderMutable(name)) {
    out = existing;
    return kOperationSucceeded;
  }
  std::string path = GetSourcePath() + "/" + WStringToUTF8(name);
  // Existence is asked first because CreateDirectory answers false for a directory that is already
  // there, which would wrongly lead to the dated name.
  if (!Exists(path) && !CreateDirectory(path)) {
    name = ZTFileSystem::MakeDatedAsciiName(name, 0);
    if (boost::shared_ptr<IAssetFolderMutable> existing = GetSubFolderMutable(name)) {
      out = existing;
      return kOperationSucceeded;
    }
    path = GetSourcePath() + "/" + WStringToUTF8(name);
    if (!Exists(path) && !CreateDirectory(path)) return kOperationFailed;
  }
  // The child is held in `out` and among the subfolders before the base class is called; the
  // base's answer is not looked at, as the directory exists by then.
  const auto child = boost::make_shared<EMLAssetFolder>(path, GetAssetStore(), shared_from_this(), 0);
  out = child;
  AddSubFolder(child);
  AssetFolderBase::CreateSubFolder(name, folderType, uid, cancelable, logger, out);
  return kOperationSucceeded;
}

// The number keeps items with equal descriptions apart: with 4 units counted, "Report" becomes
// "Report_5.eml". The suffix is built first so that the base can be shortened to leave room for
// its 6 bytes.
std::wstring EMLAssetFolder::MapFileName(const boost::shared_ptr<IAsset>& asset) {
  std::wstring base = asset->GetDescription();
  ZTFileSystem::SanitizeFileName(base, L'_');
  std::string suffix = "_";
  suffix += std::to_string(GetUnitCount() + 1);
  suffix += ".eml";
  ZTFileSystem::FitFileName(base, suffix.size());
  return base + UTF8ToWString(suffix);
}

// Writes the mail as one new file. On success the message of the result is the file's path; on
// failure it is the writer's reason, or the path where there is none.
AssetOperationResult EMLAssetFolder::ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 const std::string&) {
  if (!asset || RefuseItemThatIsNotMail(asset, logger)) return {kImportNotAccepted, "", ""};
  const boost::shared_ptr<IEmailAsset> mail = boost::dynamic_pointer_cast<IEmailAsset>(asset);
  const std::string path = GetSourcePath() + "/" + WStringToUTF8(MapFileName(asset));
  if (!mail) return {kImportFailed, path, ""};
  // An older file of the name is replaced whole; a link or anything else there is left alone.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::regular) {
    // Emptied before the write, so that no tail of a longer older file can follow the new message.
    std::filesystem::resize_file(path, 0, error);
    if (error) return {kImportFailed, path, ""};
  } else if (status.type() != std::filesystem::file_type::not_found) {
    // Also reached when the path cannot be examined, since its type is then not `not_found`.
    return {kImportFailed, path, ""};
  }
  const auto file = boost::make_shared<ZTFileData>(path, 2);
  const ItemResult written = mail->WriteMIME(file, cancelable, logger);
  // The count grows only for a written mail, so the number of a failed one is used again. A next
  // item with the same description then gets the same path, and what the failed write left there
  // is replaced.
  if (written.Written()) SetUnitCount(GetUnitCount() + 1);
  AssetOperationResult result = ImportResultOf(written);
  // The file's path, unless the reason of a failure says more.
  if (result.message.empty()) result.message = path;
  return result;
}

EMLAssetFolderIterator::EMLAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               const boost::shared_ptr<EMLAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

// Must run before the first item is asked for. Later calls do nothing and keep the position.
OperationResultCode EMLAssetFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  const std::string directory = folder_->GetSourcePath();
  int error = folder_->ListError();
  // Points into the folder's own list, not at a copy, so the folder must not be counted again
  // while this iterator walks it.
  files_ = &folder_->listed_;
  // A folder with no files and no known state is not opened and simply yields nothing. Whenever
  // there is a file to hand out the directory has been opened, which the deferred loads rely on.
  if (error == 0 && (!folder_->listed_.empty() || folder_->listedState_)) {
    // The folder is opened once, relative to the chosen folder as the load opened it (from the
    // nearest folder above it that the export opened) and through no link that leads out of it;
    // its files are opened relative to it.
    const auto store = boost::dynamic_pointer_cast<FileSourceAssetStore>(folder_->GetAssetStore());
    contained_ = store ? store->Contained() : ZTFileSystem::ContainedFolder();
    if (store) {
      directory_ = contained_.OpenFolderInsideAsOpened(directory, *store->FoldersOpened());
    } else if (const int fd = ZTFileSystem::OpenPath(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      directory_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
    }
    // errno also carries kLeadsOut, which picks the log text below, so no call that may change it
    // can come between the opening and this line.
    if (!directory_) error = errno;
  }
  if (error != 0) {
    // The folder's messages cannot be had: the folder fails, and the log says why.
    if (logger_) {
      logger_->Log(error == ZTFileSystem::kLeadsOut
                       ? L"[Error] " + UTF8ToWString(contained_.LinkOnTheWay(directory)) + L" is left out: " +
                             UTF8ToWString(ZTFileSystem::ContainedFolder::BecameLinkOut()) + L"."
                       : L"[Error] Could not read the folder " + UTF8ToWString(directory) + L": " +
                             UTF8ToWString(ZTFileSystem::PathErrorText(error)),
                   true, true);
    }
    return kOperationFailed;
  }
  // Comes before the position is set, because it may switch files_ to the new list.
  if (directory_) TakeWhatTheFolderHolds();
  index_ = 0;
  hasCurrent_ = !files_->empty();
  return kOperationSucceeded;
}

// Replaces the load's list for this iterator when files came or went since. The folder's own list
// and count stay as loaded.
void EMLAssetFolderIterator::TakeWhatTheFolderHolds() {
  struct stat status;
  const std::optional<ListedFolderState>& loaded = folder_->listedState_;
  // A listing whose folder could not be examined then has nothing to be compared with: it stands.
  if (!loaded || (::fstat(directory_->fd, &status) == 0 && !loaded->MayHaveChanged(status))) return;
  // Listed through the descriptor just opened, which no listing has read yet. A listing that
  // fails now leaves the load's to walk.
  ZTFileSystem::FolderListing listing(directory_);
  // Nothing is noted for unreadable files here; each tells its reason when it is opened.
  std::vector<EMLAssetFolder::ListedFile> now;
  folder_->ListFiles(listing, now, [](int, const std::string&) {});
  if (listing.Error() != 0) return;
  // A file the load listed is still held to its size then, and to being that file: one cut since
  // is read as cut, one replaced since is named as replaced.
  std::unordered_map<std::string_view, const EMLAssetFolder::ListedFile*> loadedFiles;
  loadedFiles.reserve(folder_->listed_.size());
  // The keys are views of the names inside listed_, so the loop must take each file by reference:
  // a copy would leave them dangling.
  for (const EMLAssetFolder::ListedFile& file : folder_->listed_) loadedFiles.emplace(file.name, &file);
  for (EMLAssetFolder::ListedFile& file : now) {
    const auto loaded = loadedFiles.find(file.name);
    if (loaded == loadedFiles.end()) continue;
    // A missing identity on either side counts as the same file, as nothing shows otherwise.
    const bool same = !loaded->second->identity || !file.identity || *loaded->second->identity == *file.identity;
    // Loaded with 5000 bytes and now 3000, the same file is still expected to give 5000, so the
    // loss is noticed; grown from 3000 to 5000, it is expected to give 5000. Another file under
    // the name keeps the load's size and identity, against which it shows as replaced.
    file.bytes = same ? std::max(file.bytes, loaded->second->bytes) : loaded->second->bytes;
    file.identity = loaded->second->identity;
  }
  const ListingChange change = JoinListings(folder_->listed_, now);
  // With the same names as before the load's list stays in use, and the sizes adjusted above are
  // dropped with `now`.
  if (change.added == 0 && change.gone == 0) return;
  // Sorted after the join, so that the order holds for whatever the join leaves in the list.
  EMLAssetFolder::SortByName(now);
  relisted_ = std::move(now);
  files_ = &relisted_;
  if (logger_) logger_->Log(FolderChangedLine(folder_->GetSourcePath(), change), true, true);
}

void EMLAssetFolderIterator::Increment() {
  if (!hasCurrent_) return;
  hasCurrent_ = ++index_ < files_->size();
}

// Runs the same load the deferred way hands out, so both ways give the same item and the same
// reasons.
boost::shared_ptr<IAssetQueryResult> EMLAssetFolderIterator::GetCurrent() {
  if (const DeferredLoad load = GetCurrentDeferred()) return LoadNow(load);
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

// The load holds copies of all it needs and a share in the open directory, so it can run after the
// iterator has moved on or is gone. It returns the warnings as a function for the caller to run,
// instead of logging them itself.
DeferredLoad EMLAssetFolderIterator::GetCurrentDeferred() {
  if (!hasCurrent_) return {};
  const EMLAssetFolder::ListedFile& file = (*files_)[index_];
  const std::string path = folder_->GetSourcePath() + "/" + file.name;
  return [path, name = file.name, link = file.link, listedBytes = file.bytes, listedAs = file.identity,
          directory = directory_, contained = contained_, logger = logger_]() -> DeferredResult {
    // Opened in the folder opened at Begin, through no link; a link (one listed as a link, or one put
    // there since) only where it leads into the chosen folder now.
    int fd = ::openat(directory->fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) fd = contained.OpenInside(path, O_RDONLY | O_NONBLOCK);
    std::string reason;
    boost::shared_ptr<EMLEmailAsset> asset;
    const int openError = fd < 0 ? errno : 0;
    if (openError == ZTFileSystem::kLeadsOut) {
      reason = link ? "it leads out of the chosen folder" : ZTFileSystem::ContainedFolder::BecameLinkOut();
    } else {
      // Built even when the opening failed: the asset then carries the error, and ReadError gives
      // it back for the reason.
      asset = boost::make_shared<EMLEmailAsset>(path, fd, openError, listedBytes, listedAs);
      if (!asset->IsReadable()) {
        const int error = asset->ReadError();
        // An unreadable asset without an error number is reported as an input/output error, so the
        // reason is never that of error 0.
        reason = error == ENOENT ? "the file is gone since the source was loaded"
                                 : "the file cannot be read: " + ReadErrorText(error == 0 ? EIO : error);
      }
    }
    if (!reason.empty()) {
      // The export names the item with its reason, once.
      ZT_DIAGNOSTIC_ERROR("%s ERROR: EMLAssetFolderIterator - %s - %s\n", reason.c_str(), path.c_str());
      return {boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed, UTF8ToWString(path),
                                                      UTF8ToWString(reason)),
              {}};
    }
    // Stays empty when there is nothing to warn of, so the caller has to test it before running
    // it.
    std::function<void()> log;
    if (asset->CutShort() || asset->Replaced()) {
      // In both pairs the first number is the size at the load and the second what was found now.
      // They are copied, so the warning does not depend on the asset.
      log = [logger, path, cut = asset->CutShort(), replaced = asset->Replaced()] {
        if (!logger) return;
        if (replaced) {
          logger->Log(L"[Warning] The message file " + UTF8ToWString(path) +
                          L" was replaced since the source was loaded: the file there now, of " +
                          std::to_wstring(replaced->second) + L" bytes, is exported as it is, in place of the one of " +
                          std::to_wstring(replaced->first) + L" bytes the source loaded.",
                      true, true);
        }
        if (cut) {
          logger->Log(L"[Warning] The message file " + UTF8ToWString(path) +
                          L" changed while it was exported: it held " + std::to_wstring(cut->first) +
                          L" bytes when the source was loaded, and " + std::to_wstring(cut->second) + L" were read.",
                      true, true);
        }
      };
    }
    return {boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded, UTF8ToWString(path)),
            std::move(log)};
  };
}

// If the load counted 10 files and Begin then found 2 more, this gives 12 after Begin and 10
// before it.
OperationResultCode EMLAssetFolderIterator::GetUnitCount(uint64_t& count) {
  count = files_ == &relisted_ ? relisted_.size() : static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

// Describes the item from the list alone, without opening its file, so a file that is gone still
// has its path here.
AssetInfo EMLAssetFolderIterator::GetCurrentAssetInfo() {
  if (!hasCurrent_) return AssetInfo::NoItem();
  return AssetInfo(folder_->GetSourcePath() + "/" + (*files_)[index_].name, "", folder_->GetUID(), kAssetEmail,
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
