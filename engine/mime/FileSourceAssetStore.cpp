#include "engine/mime/FileSourceAssetStore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

FileSourceAssetStore::FileSourceAssetStore(const std::string& sourcePath, const std::wstring& displayName,
                                           AssetStoreType storeType, const std::string& stateDbPath,
                                           const char* component)
    : AssetStoreBase(sourcePath, displayName, storeType, stateDbPath), component_(component) {}

OperationResultCode FileSourceAssetStore::Open(const std::set<std::string>& options,
                                               const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               bool createIfMissing, int32_t reservedFlag,
                                               const boost::shared_ptr<void>& handle1,
                                               const boost::shared_ptr<void>& handle2) {
  struct ForgetLogger {
    boost::shared_ptr<ZentrelCommon::ILogger>& logger;
    ~ForgetLogger() { logger.reset(); }
  } forget{openLogger_};
  openLogger_ = logger;
  return OpenSourceStore(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
}

void FileSourceAssetStore::BeginWalk(const std::string& folder) {
  visited_ = VisitedDirectories();
  contained_ = ZTFileSystem::ContainedFolder(folder);
  ClearEntriesNotTaken();
}

void FileSourceAssetStore::NoteForUser(const std::wstring& line) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - %s\n", component_, ZentrelStringUtilities::WStringToUTF8(line).c_str());
  if (openLogger_) openLogger_->Log(line, true, true);
}

void FileSourceAssetStore::NoteUnreadable(const std::string& path, const std::string& reason, bool folder) {
  using ZentrelStringUtilities::UTF8ToWString;
  NoteForUser((folder ? L"Could not list the folder " : L"Could not read ") + UTF8ToWString(path) + L": " +
              UTF8ToWString(reason));
}

void FileSourceAssetStore::NoteNotTaken(const std::string& path, const std::wstring& why) {
  const std::wstring line = ZentrelStringUtilities::UTF8ToWString(path) + L": " + why;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - not taken - %s\n", component_,
                      ZentrelStringUtilities::WStringToUTF8(line).c_str());
  NoteEntryNotTaken(line);
}

bool FileSourceAssetStore::CanListFolder(const std::string& path) {
  const ZTFileSystem::FolderListing listing(path);
  if (listing.Error() == 0) return true;
  NoteUnreadable(path, ZTFileSystem::PathErrorText(listing.Error()), true);
  return false;
}

bool FileSourceAssetStore::MayFollow(const ZTFileSystem::FolderListing& listing, const std::string& folder,
                                     const ZTFileSystem::FolderListing::Entry& entry) {
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return true;
  struct stat status;
  if (entry.type == DT_UNKNOWN && (listing.StatusOf(entry.name, status, false) != 0 || !S_ISLNK(status.st_mode))) {
    return true;
  }
  const std::string path = folder + "/" + entry.name;
  const ZTFileSystem::ContainedFolder::Located located = contained_.Locate(path);
  if (located.place == ZTFileSystem::PathPlace::kInside) return true;
  // A link round in a loop leads nowhere, as one whose target is missing: the listing notes it.
  if (located.place == ZTFileSystem::PathPlace::kUnresolved && located.error == ELOOP) return true;
  NoteForUser(ZentrelStringUtilities::UTF8ToWString(path) + L" is left out: " +
              ZentrelStringUtilities::UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)) + L".");
  return false;
}

bool FileSourceAssetStore::EnterDirectory(const std::string& path) {
  if (visited_.Enter(path)) return true;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - folder already scanned - %s\n", component_, path.c_str());
  NoteEntryNotTaken(ZentrelStringUtilities::UTF8ToWString(path) + L": another way to a folder read already");
  return false;
}

bool FileSourceAssetStore::EnterListedDirectory(const ZTFileSystem::FolderListing& listing, const std::string& path) {
  struct stat status;
  if (listing.Descriptor() < 0 || ::fstat(listing.Descriptor(), &status) != 0) return EnterDirectory(path);
  if (visited_.Enter(status)) return true;
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - folder already scanned - %s\n", component_, path.c_str());
  NoteEntryNotTaken(ZentrelStringUtilities::UTF8ToWString(path) + L": another way to a folder read already");
  return false;
}

EntryKind FileSourceAssetStore::ListedEntryKind(const std::string& path) {
  std::string reason;
  const EntryKind kind = ExamineEntry(path, reason);
  switch (kind) {
    case EntryKind::kBrokenLink:
      NoteNotTaken(path, L"a link that leads nowhere");
      break;
    case EntryKind::kMissing:
      NoteNotTaken(path, L"gone since its folder was listed");
      break;
    case EntryKind::kOther:
      NoteNotTaken(path, L"not a regular file");
      break;
    case EntryKind::kUnexaminable:
      NoteUnreadable(path, reason, false);
      break;
    default:
      break;
  }
  return kind;
}

EntryKind FileSourceAssetStore::ListedEntryKind(const std::string& folder,
                                                const ZTFileSystem::FolderListing::Entry& entry) {
  // The listing gives the type of most entries: a folder of many messages is then scanned without
  // a status query per file.
  if (entry.type == DT_REG) return EntryKind::kRegularFile;
  if (entry.type == DT_DIR) return EntryKind::kDirectory;
  return ListedEntryKind(folder + "/" + entry.name);
}

}  // namespace ZentrelMIMEEngineCommon
