#include "engine/applemail/AppleAssetFolder.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <locale>
#include <stdexcept>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailAssetFolderV1Iterator.h"
#include "engine/applemail/AppleMailFolderLayoutStore.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/mail_folder_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;

namespace {

bool BeginsWithAppleDouble(const std::string& name) { return name.size() >= 2 && name[0] == '.' && name[1] == '_'; }

}  // namespace

AppleAssetFolder::AppleAssetFolder(int64_t, const std::wstring& name, const std::string& sourcePath,
                                   const boost::shared_ptr<IAssetStore>& store,
                                   const boost::shared_ptr<IAssetFolder>& parent)
    : AssetFolderBase(name, sourcePath, store, parent, 0) {}

std::wstring AppleAssetFolder::MapFileName() {
  throw std::runtime_error("AppleAssetFolder::MapFileName : Not implemented.");
}

bool AppleAssetFolder::ShouldHandleThisFile(const std::string& path) {
  const std::string fileName = FileNameOf(path);
  if (fileName == "." || fileName == "..") return false;
  const std::wstring extension = ZentrelStringUtilities::UTF8ToWString(ExtensionOf(fileName));
  static const std::wstring kWanted = L".EMLX";
  if (extension.size() != kWanted.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (size_t i = 0; i < extension.size(); ++i) {
    if (ctype.toupper(extension[i]) != kWanted[i]) return false;
  }
  return true;
}

AppleMailAssetFolderV1::AppleMailAssetFolderV1(int64_t reserved, const std::wstring& name,
                                               const std::string& sourcePath,
                                               const boost::shared_ptr<IAssetStore>& store,
                                               const boost::shared_ptr<IAssetFolder>& parent)
    : AppleAssetFolder(reserved, name, sourcePath, store, parent),
      messageFolders_{JoinPath(sourcePath, kMessagesFolder)} {
  SetFolderType(kFolderMail);
}

std::vector<std::string> AppleMailAssetFolderV1::MessageFolders() const {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  return messageFolders_;
}

void AppleMailAssetFolderV1::CountMessageFiles() {
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  int64_t count = 0;
  for (const std::string& folder : messageFolders_) {
    std::error_code error;
    for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
      const std::string name = listing->path().filename().string();
      if (BeginsWithAppleDouble(name) || !ShouldHandleThisFile(listing->path().string())) continue;
      std::error_code linkError;
      if (store && listing->is_symlink(linkError) && !store->AcceptPath(listing->path().string())) continue;
      ++count;
    }
  }
  SetUnitCount(count);
}

void AppleMailAssetFolderV1::CollectMessageFolders() {
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  auto accept = [&store](const std::string& path) { return !store || store->AcceptPath(path); };
  messageFolders_.clear();
  const std::string messages = JoinPath(GetSourcePath(), kMessagesFolder);
  if (IsDirectoryPath(messages) && accept(messages)) messageFolders_.push_back(messages);
  std::vector<std::string> uuids;
  std::error_code error;
  for (fs::directory_iterator listing(GetSourcePath(), error), end; !error && listing != end;
       listing.increment(error)) {
    std::error_code kindError;
    if (listing->is_directory(kindError) && HasUuidShape(listing->path().filename().string())) {
      uuids.push_back(listing->path().string());
    }
  }
  // In name order, so that the order of the messages does not depend on the order of the listing.
  std::sort(uuids.begin(), uuids.end());
  VisitedDirectories visited;
  for (const std::string& uuid : uuids) {
    if (accept(uuid)) CollectBelow(uuid, visited);
  }
}

void AppleMailAssetFolderV1::CollectBelow(const std::string& top, VisitedDirectories& visited) {
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  // Depth first in listing order, without recursion: the depth is the folder's.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    // A walk through symbolic links enters each folder once, and never one outside the chosen folder.
    if (!IsDirectoryPath(path) || !visited.Enter(path)) continue;
    std::error_code linkError;
    if (store && fs::is_symlink(path, linkError) && !store->AcceptPath(path)) continue;
    const std::string name = FileNameOf(path);
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, kAttachmentsFolder)) continue;
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, kMessagesFolder)) {
      messageFolders_.push_back(path);
      continue;
    }
    std::vector<std::string> children;
    std::error_code error;
    for (fs::directory_iterator listing(path, error), end; !error && listing != end; listing.increment(error)) {
      std::error_code kindError;
      if (listing->is_directory(kindError)) children.push_back(listing->path().string());
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

OperationResultCode AppleMailAssetFolderV1::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  CollectMessageFolders();
  CountMessageFiles();
  return kOperationSucceeded;
}

boost::shared_ptr<IAssetIterator> AppleAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll) return {};
  return boost::make_shared<AppleMailAssetFolderV1Iterator>(
      presenter, cancelable, logger, boost::static_pointer_cast<AppleAssetFolder>(shared_from_this()));
}

OperationResultCode AppleMailAssetFolderV1::RetrieveAssetFromFile(const std::string& path,
                                                                  boost::shared_ptr<IAsset>& out) {
  const std::string source = GetSourcePath();
  const auto store = boost::dynamic_pointer_cast<AppleMailFolderLayoutStore>(GetAssetStore());
  if (!ZTFileSystem::IsSameOrBelow(fs::path(path).lexically_normal().string(),
                                   fs::path(source).lexically_normal().string()) ||
      !PathExists(path) || (store && !store->AcceptPath(path))) {
    return kOperationFailed;
  }
  out = boost::make_shared<EMLXEmailAsset>(path, store ? store->ResolvedRoot() : std::string());
  return kOperationSucceeded;
}

AppleMailAssetFolderV2::AppleMailAssetFolderV2(int64_t reserved, const std::wstring& name,
                                               const std::string& sourcePath,
                                               const boost::shared_ptr<IAssetStore>& store,
                                               const boost::shared_ptr<IAssetFolder>& parent)
    : AppleMailAssetFolderV1(reserved, name, sourcePath, store, parent) {}

}  // namespace ZentrelMIMEEngineCommon
