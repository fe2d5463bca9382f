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
  contained_ = ZTFileSystem::ContainedFolder(folder);
  foldersOpened_ = std::make_shared<ZTFileSystem::ContainedFolder::OpenedChain>();
  walk_ = ZTFileSystem::FolderWalk(contained_);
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

void FileSourceAssetStore::SourceWalk::LinkLeftOut(const std::string& path,
                                                   const ZTFileSystem::ContainedFolder::Located& located) {
  store_.NoteForUser(ZentrelStringUtilities::UTF8ToWString(path) + L" is left out: " +
                     ZentrelStringUtilities::UTF8ToWString(ZTFileSystem::ContainedFolder::Reason(located)) + L".");
}

void FileSourceAssetStore::SourceWalk::EnteredBefore(const std::string& path) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - folder already scanned - %s\n", store_.component_, path.c_str());
  store_.NoteEntryNotTaken(ZentrelStringUtilities::UTF8ToWString(path) + L": another way to a folder read already");
}

void FileSourceAssetStore::SourceWalk::ExportFolderLeftOut(const std::string& path) {
  store_.NoteNotTaken(path, L"an earlier export of this program, not mail");
}

EntryKind FileSourceAssetStore::SourceWalk::NoteListedEntry(const std::string& folder,
                                                            const ZTFileSystem::FolderWalk::Entry& entry) {
  const std::string path = folder + "/" + entry.name;
  switch (entry.kind) {
    case EntryKind::kBrokenLink:
      store_.NoteNotTaken(path, L"a link that leads nowhere");
      break;
    case EntryKind::kMissing:
      store_.NoteNotTaken(path, L"gone since its folder was listed");
      break;
    case EntryKind::kOther:
      store_.NoteNotTaken(path, L"not a regular file");
      break;
    case EntryKind::kUnexaminable:
      store_.NoteUnreadable(path, ZTFileSystem::PathErrorText(entry.error), false);
      break;
    default:
      break;
  }
  return entry.kind;
}

}  // namespace ZentrelMIMEEngineCommon
