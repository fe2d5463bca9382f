#include "engine/mime/MBOXAssetFolder.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/IAssetStore.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MailImport.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

constexpr char kPackageFile[] = "mbox";
constexpr char kEnvelopePrefix[] = "From ";
constexpr size_t kEnvelopePrefixLength = 5;
// The walk refills its line reader in blocks of this size: one read of the file per 64 KB keeps the
// cost of a walk near that of the line scan itself.
constexpr size_t kMailboxReadBlock = 64 * 1024;
constexpr size_t kMessageReserveBound = 1024 * 1024;

std::wstring FolderName(const std::string& path, const std::wstring& name) {
  return name.empty() ? UTF8ToWString(StemOf(FileNameOf(path))) : name;
}

bool StartsWithEnvelope(const unsigned char* bytes, size_t length) {
  return length >= kEnvelopePrefixLength && std::memcmp(bytes, kEnvelopePrefix, kEnvelopePrefixLength) == 0;
}

bool IsThunderbirdLike(AssetStoreType type) { return type == kStoreThunderbird || type == kStorePostbox; }

AssetStoreType StoreTypeOf(const boost::shared_ptr<IAssetStore>& store) {
  return store ? store->GetStoreType() : kStoreMBOXFiles;
}

}  // namespace

MBOXAssetFolder::MBOXAssetFolder(const std::string& path, const std::wstring& name, bool isPackage,
                                 const boost::weak_ptr<IAssetStore>& store, const boost::weak_ptr<IAssetFolder>& parent,
                                 uint8_t flag)
    : AssetFolderBase(FolderName(path, name), path, store, parent, flag),
      mboxFilePath_(isPackage ? path + "/" + kPackageFile : path) {
  SetFolderType(parent.lock() ? kFolderMail : kFolderStoreRoot);
}

MBOXAssetFolder::~MBOXAssetFolder() {
  if (open_) stream_.close();
}

OperationResultCode MBOXAssetFolder::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  std::error_code error;
  if (!mboxFilePath_.empty() && std::filesystem::is_regular_file(mboxFilePath_, error)) {
    const uintmax_t size = std::filesystem::file_size(mboxFilePath_, error);
    if (!error) SetUnitCount(static_cast<int64_t>(size));
  }
  return kOperationSucceeded;
}

void MBOXAssetFolder::DropItems() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  mboxFilePath_.clear();
  SetUnitCount(0);
}

boost::shared_ptr<IAssetIterator> MBOXAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll) return {};
  return boost::make_shared<MBOXAssetFolderIterator>(presenter, cancelable, logger,
                                                     boost::static_pointer_cast<MBOXAssetFolder>(shared_from_this()));
}

OperationResultCode MBOXAssetFolder::CreateSubFolder(const std::wstring& requestedName, AssetFolderType folderType,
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
  const boost::shared_ptr<IAssetStore> store = GetAssetStore();
  const std::string path = GetSourcePath();
  std::string directory;
  std::error_code error;
  if (GetFolderType() == kFolderStoreRoot) {
    directory = ParentPathOf(path);
  } else if (std::filesystem::is_directory(path, error) &&
             !EqualsIgnoringCase(FileNameOf(mboxFilePath_), kPackageFile)) {
    directory = path;
  } else {
    directory = ParentPathOf(path) + "/" + StemOf(FileNameOf(path));
    if (IsThunderbirdLike(StoreTypeOf(store))) directory += ".sbd";
  }
  const boost::shared_ptr<MBOXAssetFolder> self = boost::static_pointer_cast<MBOXAssetFolder>(shared_from_this());
  auto makeChild = [&](const std::wstring& childName) {
    std::string childPath = directory + "/" + WStringToUTF8(childName);
    return MakeChildFolder(childPath, L"", store, self, 0);
  };
  boost::shared_ptr<MBOXAssetFolder> child = makeChild(name);
  if (!child->OpenForAppend(nullptr)) {
    name = ZTFileSystem::MakeDatedAsciiName(name, 0);
    if (boost::shared_ptr<IAssetFolderMutable> existing = GetSubFolderMutable(name)) {
      out = existing;
      return kOperationSucceeded;
    }
    child = makeChild(name);
  }
  out = child;
  AddSubFolder(child);
  AssetFolderBase::CreateSubFolder(name, folderType, uid, cancelable, logger, out);
  if (folderType == kFolderPlain || folderType == 8) child->SetFolderType(folderType);
  child->OpenForAppend(nullptr);
  return kOperationSucceeded;
}

boost::shared_ptr<MBOXAssetFolder> MBOXAssetFolder::MakeChildFolder(std::string& path, const std::wstring& name,
                                                                    const boost::weak_ptr<IAssetStore>& store,
                                                                    const boost::weak_ptr<IAssetFolder>& parent,
                                                                    uint8_t flag) {
  const AssetStoreType type = StoreTypeOf(store.lock());
  if (!IsThunderbirdLike(type)) path += ".mbox";
  return boost::make_shared<MBOXAssetFolder>(path, name, type == kStoreAppleMailArchive, store, parent, flag);
}

std::wstring MBOXAssetFolder::MapFileName(const boost::shared_ptr<IAsset>&) {
  throw std::runtime_error("MBOXAssetFolder::MapFileName : Not implemented.");
}

bool MBOXAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return EqualsIgnoringCase(ExtensionOf(FileNameOf(path)), ".mbox");
}

bool MBOXAssetFolder::OpenForAppend(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (open_) return true;
  if (mboxFilePath_.empty()) return false;
  const std::string folder = ParentPathOf(mboxFilePath_);
  std::error_code error;
  if (!folder.empty() && !std::filesystem::exists(folder, error)) {
    ZTFileSystem::CreateFolderTree(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), folder));
  }
  stream_.open(mboxFilePath_, std::ios::out | std::ios::app | std::ios::binary);
  open_ = stream_.is_open();
  if (!open_ && logger) logger->Log(L"Error while opening file: " + UTF8ToWString(mboxFilePath_), true, true);
  return open_;
}

bool MBOXAssetFolder::BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const bool begun = AssetFolderBase::BeginImport(source, presenter, cancelable, logger);
  if (begun && GetFolderType() == kFolderMail) OpenForAppend(logger);
  return begun;
}

void MBOXAssetFolder::EndImport(const boost::shared_ptr<IAssetFolder>& source,
                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (open_) {
    stream_.close();
    open_ = false;
  }
  AssetFolderBase::EndImport(source, presenter, cancelable, logger);
}

AssetOperationResult MBOXAssetFolder::ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                  const std::string&) {
  if (RefuseItemThatIsNotMail(asset, logger)) return {kImportNotAccepted, "", ""};
  const boost::shared_ptr<IEmailAsset> mail = boost::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!OpenForAppend(logger) || !mail) return {kImportFailed, "", ""};
  return {ImportCodeOf(mail->WriteMBOXEntry(stream_, cancelable, logger)), "", ""};
}

MBOXAssetFolderIterator::MBOXAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 const boost::shared_ptr<MBOXAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

OperationResultCode MBOXAssetFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  // A folder without a file of its own has no messages; a file that is there but cannot be read
  // fails the folder, and the log says why.
  const std::string& path = folder_->GetMBOXFilePath();
  const int error = path.empty() ? 0 : ReadErrorOf(path);
  if (error != 0 && error != ENOENT && error != ENODEV) {
    atEnd_ = true;
    if (logger_) {
      logger_->Log(
          L"[Error] Could not read the mbox file " + UTF8ToWString(path) + L": " + UTF8ToWString(ReadErrorText(error)),
          true, true);
    }
    return kOperationFailed;
  }
  Increment();
  return kOperationSucceeded;
}

bool MBOXAssetFolderIterator::Start() {
  started_ = true;
  const std::string& path = folder_->GetMBOXFilePath();
  // Only a regular file is opened: a FIFO or a device would block the walk, a folder has no lines.
  if (path.empty() || !IsReadableRegularFile(path)) return false;
  reader_ = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(boost::make_shared<ZTFileData>(path, 0)),
                                           kMailboxReadBlock);
  firstLineTerminated_ = reader_->ReadLine([this](const unsigned char* bytes, size_t length) {
    firstLine_.insert(firstLine_.end(), bytes, bytes + length);
    return length;
  });
  if (!firstLineTerminated_ && firstLine_.empty()) {
    reader_.reset();
    return false;
  }
  // The envelope line of the first message is dropped; any other first line opens a message.
  if (StartsWithEnvelope(firstLine_.data(), firstLine_.size())) {
    firstLine_.clear();
    firstLineTerminated_ = false;
  }
  return true;
}

void MBOXAssetFolderIterator::Increment() {
  hasCurrent_ = false;
  messageUnits_ = 0;
  if (message_.use_count() > 1) {
    // Room for the largest message so far (up to a bound) lets the next one be cut without
    // regrowing, and lets the allocator hand back blocks of one size from message to message.
    const size_t room = std::min(std::max(message_->capacity(), message_->size()), kMessageReserveBound);
    message_ = boost::make_shared<std::vector<unsigned char>>();
    message_->reserve(room);
  } else {
    message_->clear();
  }
  std::vector<unsigned char>& message = *message_;
  large_ = false;
  quoted_.clear();
  if (atEnd_) return;
  if (!started_ && !Start()) {
    atEnd_ = true;
    return;
  }
  // A first line that is not an envelope line begins the file's first message.
  contentStart_ = !firstLine_.empty() || firstLineTerminated_ ? 0 : reader_->Offset();
  // Whether the message holds anything but line ends; only such messages are handed out.
  bool hasText = false;
  if (!firstLine_.empty() || firstLineTerminated_) {
    message.swap(firstLine_);
    hasText = !message.empty();
    if (firstLineTerminated_) {
      message.push_back('\n');
    } else {
      atEnd_ = true;
    }
    firstLine_.clear();
    firstLineTerminated_ = false;
  }
  const ZTLineReader::Sink append = [&message, &hasText](const unsigned char* bytes, size_t length) {
    message.insert(message.end(), bytes, bytes + length);
    hasText = true;
    return length;
  };
  // A large message keeps only the start of each line: enough to tell an envelope line and a
  // quoted "From " line (">" as many as there are, then "From ").
  size_t lineQuotes = 0;
  std::string lineHead;
  const ZTLineReader::Sink note = [&lineQuotes, &lineHead, &hasText](const unsigned char* bytes, size_t length) {
    hasText = hasText || length > 0;
    for (size_t i = 0; i < length && lineHead.size() < kEnvelopePrefixLength; ++i) {
      if (lineHead.empty() && bytes[i] == '>') {
        ++lineQuotes;
      } else {
        lineHead += static_cast<char>(bytes[i]);
      }
    }
    return length;
  };
  messageOffset_ = nextMessageOffset_;
  // Where the message ends in the file: before the envelope line that ends it, or at the end.
  uint64_t messageEnd = 0;
  while (!atEnd_ && !large_) {
    const size_t lineStart = message.size();
    const bool sawText = hasText;
    messageEnd = reader_->Offset();
    if (!reader_->ReadLine(append)) {
      atEnd_ = true;
      break;
    }
    message.push_back('\n');
    const unsigned char* line = message.data() + lineStart;
    const size_t lineLength = message.size() - lineStart;
    if (StartsWithEnvelope(line, lineLength)) {
      message.resize(lineStart);
      if (sawText) {
        nextMessageOffset_ = messageEnd;
        break;
      }
      messageOffset_ = messageEnd;
      contentStart_ = reader_->Offset();
      // Two envelope lines in a row, or a start of nothing but line ends: no message; read on.
      // Its bytes count with the next message.
      message.clear();
      quoted_.clear();
      hasText = false;
      continue;
    }
    if (*line == '>' && IsQuotedFromLine(reinterpret_cast<const char*>(line), lineLength))
      quoted_.push_back(messageEnd);
    if (message.size() > LargePartBytes()) {
      // Too large to hold: the rest is only walked, and the message is read from the file.
      large_ = true;
      message.clear();
      message.shrink_to_fit();
    }
  }
  while (!atEnd_ && large_) {
    const bool sawText = hasText;
    messageEnd = reader_->Offset();
    lineQuotes = 0;
    lineHead.clear();
    const bool terminated = reader_->ReadLine(note);
    const bool envelope = lineQuotes == 0 && lineHead == kEnvelopePrefix;
    if (envelope && sawText) {
      nextMessageOffset_ = messageEnd;
      break;
    }
    if (lineQuotes > 0 && lineHead == kEnvelopePrefix) quoted_.push_back(messageEnd);
    if (!terminated) atEnd_ = true;
  }
  if (atEnd_ && reader_) messageEnd = reader_->Offset();
  if (!hasText) message.clear();
  contentEnd_ = messageEnd;
  hasCurrent_ = !message.empty() || large_;
  if (hasCurrent_) {
    ++messageNumber_;
    messageUnits_ = static_cast<int64_t>(messageEnd - messageStart_);
    messageStart_ = messageEnd;
  }
}

boost::shared_ptr<IAssetQueryResult> MBOXAssetFolderIterator::GetCurrent() {
  if (!hasCurrent_) return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
  return GetCurrentDeferred()();
}

std::function<boost::shared_ptr<IAssetQueryResult>()> MBOXAssetFolderIterator::GetCurrentDeferred() {
  if (!hasCurrent_) return {};
  std::wstring location = UTF8ToWString(folder_->GetMBOXFilePath()) + L", message " +
                          std::to_wstring(messageNumber_) + L" at byte " + std::to_wstring(messageOffset_);
  const int64_t units = messageUnits_;
  if (large_) {
    return [path = folder_->GetMBOXFilePath(), start = contentStart_, length = contentEnd_ - contentStart_,
            quoted = quoted_, location = std::move(location), units]() -> boost::shared_ptr<IAssetQueryResult> {
      const auto asset = boost::make_shared<MBOXEmailAsset>(path, start, length, quoted);
      return boost::make_shared<NewAssetQueryResult>(asset, units, "", kOperationSucceeded, location);
    };
  }
  // The next Increment cuts into a vector of its own while this one is shared.
  return [bytes = message_, location = std::move(location), units]() -> boost::shared_ptr<IAssetQueryResult> {
    const auto asset = boost::make_shared<MBOXEmailAsset>(bytes);
    return boost::make_shared<NewAssetQueryResult>(asset, units, "", kOperationSucceeded, location);
  };
}

OperationResultCode MBOXAssetFolderIterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

AssetInfo MBOXAssetFolderIterator::GetCurrentAssetInfo() {
  return AssetInfo("", "", folder_->GetUID(), kAssetEmail, AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
