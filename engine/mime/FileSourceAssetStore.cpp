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

void FileSourceAssetStore::NoteForUser(const std::wstring& line) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - %s\n", component_, ZentrelStringUtilities::WStringToUTF8(line).c_str());
  if (openLogger_) openLogger_->Log(line, true, true);
}

void FileSourceAssetStore::NoteUnreadable(const std::string& path, const std::string& reason, bool folder) {
  using ZentrelStringUtilities::UTF8ToWString;
  NoteForUser((folder ? L"Could not list the folder " : L"Could not read ") + UTF8ToWString(path) + L": " +
              UTF8ToWString(reason));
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
  return false;
}

EntryKind FileSourceAssetStore::ListedEntryKind(const std::string& path) {
  const EntryKind kind = EntryKindOf(path);
  if (kind == EntryKind::kBrokenLink || kind == EntryKind::kMissing) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: %s - skipping an entry that leads nowhere - %s\n", component_, path.c_str());
  }
  return kind;
}

}  // namespace ZentrelMIMEEngineCommon
