#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleAssetFolder.h"
#include "engine/applemail/AppleMailFolderLayoutStore.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/AssetStoreBase.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

void LogIncompleteMessage(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::wstring& where,
                          const std::wstring& name) {
  if (!logger) return;
  logger->Log(
      L"\n---------------------------------------- WARNING ----------------------------------------\n"
      L"Apple Mail has not downloaded email content or attachments for following email: ",
      true, true);
  logger->Log(where, true, true);
  logger->Log(name, true, true);
  logger->Log(L"\n", true, true);
}

void LogReadNotes(const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const std::vector<std::string>& notes) {
  if (!logger) return;
  for (const std::string& note : notes)
    logger->Log(L"[Warning] " + ZentrelStringUtilities::UTF8ToWString(note), false, true);
}

AppleMailAssetFolderV1Iterator::AppleMailAssetFolderV1Iterator(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, const boost::shared_ptr<AppleAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

OperationResultCode AppleMailAssetFolderV1Iterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  std::wstring failure;
  if (const auto unlistable = folder_->Unlistable()) {
    // A folder of the mailbox that could not be listed: its messages cannot be had.
    failure = L"[Error] Could not read the folder " + UTF8ToWString(unlistable->first) + L": " +
              UTF8ToWString(ZTFileSystem::PathErrorText(unlistable->second));
  }
  folders_ = folder_->MessageFolders();
  nextFolder_ = 0;
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(folder_->GetAssetStore());
  if (store) resolvedRoot_ = store->ResolvedRoot();
  within_ = ChosenFolderOf(folder_->GetAssetStore());
  // Each message folder is opened now, relative to the chosen folder and through no link that leads
  // out of it, for reading: its files are opened relative to that descriptor, and one the load did
  // not count is listed through it. One that may be searched but not read is opened as a place
  // only, and its listing then says why it cannot be made. The folder the mailbox lies in is the
  // one the store keeps open while the mailboxes beside each other are begun.
  const std::string above = ParentPathOf(folder_->GetSourcePath());
  const auto openFolder = [this, &store, &above](const std::string& path, int flags) {
    if (store && within_) return store->OpenFromKeptFolder(above, path, flags);
    return within_ ? within_->OpenInside(path, flags) : ZTFileSystem::OpenPath(path, flags | O_CLOEXEC);
  };
  for (size_t at = 0; failure.empty() && at < folders_.size(); ++at) {
    const std::string& path = folders_[at];
    if (store && within_) {
      // A folder the load counted whose status still matches that listing's is read from the folder
      // the store keeps above it, its files opened by their path below that one through no link: it
      // is neither opened nor listed again.
      if (std::optional<AppleMailFolderLayoutStore::KeptStart> kept = UnchangedBelowKept(*store, above, path)) {
        opened_.push_back(std::move(kept->folder));
        listable_.push_back(true);
        below_.push_back(std::move(kept->rest));
        continue;
      }
    }
    int fd = openFolder(path, O_RDONLY | O_DIRECTORY);
    const bool listable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = openFolder(path, O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      opened_.push_back(std::make_shared<const ZTFileSystem::OpenDescriptor>(fd));
      listable_.push_back(listable);
      below_.emplace_back();
    } else if (errno == ZTFileSystem::kLeadsOut) {
      failure = L"[Error] " + UTF8ToWString(within_->LinkOnTheWay(path)) + L" is left out: " +
                UTF8ToWString(ZTFileSystem::ContainedFolder::BecameLinkOut()) + L".";
    } else {
      failure = L"[Error] Could not read the folder " + UTF8ToWString(path) + L": " +
                UTF8ToWString(ZTFileSystem::PathErrorText(errno));
    }
  }
  if (!failure.empty()) {
    // The mailbox's messages cannot be had as the source listed them: the folder fails, and the log
    // says why.
    if (logger_) logger_->Log(failure, true, true);
    return kOperationFailed;
  }
  TakeWhatTheFoldersHold();
  Increment();
  return kOperationSucceeded;
}

std::optional<AppleMailFolderLayoutStore::KeptStart> AppleMailAssetFolderV1Iterator::UnchangedBelowKept(
    AppleMailFolderLayoutStore& store, const std::string& above, const std::string& path) const {
  const std::optional<ListedFolderState> loaded = folder_->CountedState(path);
  if (!loaded || loaded->Uncertain()) return std::nullopt;
  std::optional<AppleMailFolderLayoutStore::KeptStart> kept = store.KeptFolder(above, path);
  // The status of whatever the path leads to now: a folder swapped, or a link put on the way to
  // another folder, is another folder, and is opened as any folder that may have changed. The
  // files are then opened below the folder kept through no link, which refuses a link put on the
  // way to this one.
  struct stat status;
  if (!kept || ::fstatat(kept->folder->fd, kept->rest.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode) || loaded->MayHaveChanged(status)) {
    return std::nullopt;
  }
  return kept;
}

void AppleMailAssetFolderV1Iterator::TakeWhatTheFoldersHold() {
  relisted_.assign(folders_.size(), std::nullopt);
  unitsAdded_ = 0;
  const auto messagesIn = [](const std::vector<AppleAssetFolder::CountedFile>& files) {
    return std::count_if(files.begin(), files.end(),
                         [](const AppleAssetFolder::CountedFile& file) { return !file.leftOut; });
  };
  for (size_t at = 0; at < folders_.size(); ++at) {
    // A folder read from the one kept above it was found unchanged as Begin reached it.
    if (!listable_[at] || !below_[at].empty()) continue;
    std::optional<std::vector<AppleAssetFolder::CountedFile>> counted = folder_->CountedFiles(folders_[at]);
    if (!counted) continue;
    const std::optional<ListedFolderState> loaded = folder_->CountedState(folders_[at]);
    struct stat status;
    // A listing whose folder could not be examined then has nothing to be compared with: it stands.
    if (!loaded || (::fstat(opened_[at]->fd, &status) == 0 && !loaded->MayHaveChanged(status))) continue;
    // Listed through the descriptor just opened, which no listing has read yet; a listing that
    // fails now leaves the load's to walk.
    ZTFileSystem::FolderListing listing(opened_[at]);
    std::vector<AppleAssetFolder::CountedFile> now;
    folder_->ListMessageFiles(listing, folders_[at], now, nullptr, false);
    if (listing.Error() != 0) continue;
    const ListingChange change = JoinListings(*counted, now);
    if (change.added == 0 && change.gone == 0) continue;
    unitsAdded_ += messagesIn(now) - messagesIn(*counted);
    relisted_[at] = std::move(now);
    if (logger_) logger_->Log(FolderChangedLine(folders_[at], change), true, true);
  }
}

void AppleMailAssetFolderV1Iterator::Increment() {
  hasCurrent_ = false;
  for (;;) {
    while (!counted_ && !listing_) {
      if (nextFolder_ >= folders_.size()) return;
      const size_t at = nextFolder_++;
      directory_ = opened_[at];
      directoryPath_ = folders_[at];
      directoryBelow_ = below_[at];
      // What the load counted is what is read, or what Begin found where the folder changed since.
      counted_ = relisted_[at] ? std::move(relisted_[at]) : folder_->CountedFiles(directoryPath_);
      nextCounted_ = 0;
      if (counted_) break;
      listing_ = listable_[at] ? std::make_unique<ZTFileSystem::FolderListing>(directory_)
                               : std::make_unique<ZTFileSystem::FolderListing>(directory_->fd, ".", true);
    }
    std::string name;
    if (counted_) {
      if (nextCounted_ == counted_->size()) {
        counted_.reset();
        continue;
      }
      const AppleAssetFolder::CountedFile& file = (*counted_)[nextCounted_++];
      if (file.name[0] == '.') continue;
      if (file.leftOut) {
        // Named when the load counted the folder, and named again here as the export passes it.
        if (logger_) {
          logger_->Log(L"[Warning] The message file " + UTF8ToWString(applemail::JoinPath(directoryPath_, file.name)) +
                           L" leads out of the chosen folder and is not read.",
                       false, true);
        }
        continue;
      }
      name = file.name;
    } else {
      ZTFileSystem::FolderListing::Entry entry;
      if (!listing_->Next(entry)) {
        if (listing_->Error() != 0 && logger_) {
          logger_->Log(L"[Warning] The folder " + UTF8ToWString(directoryPath_) + L" could not be listed whole (" +
                           UTF8ToWString(ZTFileSystem::PathErrorText(listing_->Error())) +
                           L"): the messages not listed are not read.",
                       false, true);
        }
        listing_.reset();
        continue;
      }
      if (entry.name.empty() || entry.name[0] == '.' || !folder_->ShouldHandleThisFile(entry.name)) continue;
      name = std::move(entry.name);
    }
    current_ = std::move(name);
    hasCurrent_ = true;
    return;
  }
}

boost::shared_ptr<IAssetQueryResult> AppleMailAssetFolderV1Iterator::GetCurrent() {
  if (const DeferredLoad load = GetCurrentDeferred()) return LoadNow(load);
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

DeferredLoad AppleMailAssetFolderV1Iterator::GetCurrentDeferred() {
  if (!hasCurrent_) return {};
  return [path = applemail::JoinPath(directoryPath_, current_), name = current_, directory = directory_,
          below = directoryBelow_.empty() ? std::string() : applemail::JoinPath(directoryBelow_, current_),
          within = within_, root = resolvedRoot_, logger = logger_]() -> DeferredResult {
    // Opened in its folder as Begin opened it (or below the folder kept above it), through no link;
    // a link only where it leads into the chosen folder now.
    struct stat status;
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int fd = below.empty() ? ::openat(directory->fd, name.c_str(), kFlags)
                           : AppleMailFolderLayoutStore::OpenBeneath(directory->fd, below, kFlags);
    if (fd < 0 && (below.empty() ? errno == ELOOP : AppleMailFolderLayoutStore::TakesTheLongWay(errno))) {
      fd = within ? within->OpenFileInside(path, status) : ZTFileSystem::OpenRegularFile(path, status);
    } else if (fd >= 0) {
      if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        fd = -1;
        errno = ZTFileSystem::kNotRegularFile;
      }
    }
    if (fd < 0) {
      const std::string reason = errno == ZTFileSystem::kLeadsOut ? ZTFileSystem::ContainedFolder::BecameLinkOut()
                                 : errno == ENOENT ? std::string("the file is gone since the source was loaded")
                                 : errno == ZTFileSystem::kNotRegularFile
                                     ? ZTFileSystem::RefusalText(errno)
                                     : "the file cannot be read: " + ZTFileSystem::PathErrorText(errno);
      return {boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed, UTF8ToWString(path),
                                                      UTF8ToWString(reason)),
              {}};
    }
    const auto asset = boost::make_shared<EMLXEmailAsset>(
        path, root, std::make_shared<const ZTFileSystem::OpenDescriptor>(fd), status);
    // Named by its file, as a file that could not be opened is: a message that cannot be read has no
    // other name.
    DeferredResult loaded{
        boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded, UTF8ToWString(path)), {}};
    const bool incomplete = (asset->GetAssetFlags() & kAssetFlagIncomplete) != 0;
    if (incomplete || !asset->ReadNotes().empty()) {
      loaded.log = [logger, path, notes = asset->ReadNotes(), incomplete, name = asset->GetName()] {
        LogReadNotes(logger, notes);
        if (incomplete) LogIncompleteMessage(logger, UTF8ToWString(path), name);
      };
    }
    return loaded;
  };
}

OperationResultCode AppleMailAssetFolderV1Iterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(std::max<int64_t>(folder_->GetUnitCount() + unitsAdded_, 0));
  return kOperationSucceeded;
}

AssetInfo AppleMailAssetFolderV1Iterator::GetCurrentAssetInfo() {
  if (!hasCurrent_) return AssetInfo::NoItem();
  return AssetInfo(current_, "", folder_->GetUID(), kAssetEmail, AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
