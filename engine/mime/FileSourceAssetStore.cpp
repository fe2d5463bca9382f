#include "engine/mime/FileSourceAssetStore.h"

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

void FileSourceAssetStore::BeginWalk() {
  visited_ = VisitedDirectories();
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

std::optional<std::filesystem::directory_iterator> FileSourceAssetStore::ListFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator listing(path, error);
  if (!error) return listing;
  NoteUnreadable(path, error.message(), true);
  return std::nullopt;
}

bool FileSourceAssetStore::EnterDirectory(const std::string& path) {
  if (visited_.Enter(path)) return true;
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

EntryKind FileSourceAssetStore::ListedEntryKind(const std::filesystem::directory_entry& entry) {
  // The listing gives the type of most entries: a folder of many messages is then scanned without
  // a status query per file.
  std::error_code error;
  if (!entry.is_symlink(error) && !error && entry.is_regular_file(error) && !error) return EntryKind::kRegularFile;
  return ListedEntryKind(entry.path().string());
}

}  // namespace ZentrelMIMEEngineCommon
