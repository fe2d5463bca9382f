#include "engine/mime/MBOXAssetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTPath.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAssetStore.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MailImport.h"
#include "engine/mime/MboxEnvelope.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/NotedFileReads.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/mbox_format.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

constexpr const char* kPackageFile = mbox::kPackageFile;
// The walk refills its line reader in blocks of the file's read buffer, which it then reads into
// the reader's block directly: a read of the file per block keeps the cost of a walk near that of
// the line scan itself.
constexpr size_t kMailboxReadBlock = ZTFileData::kReadBufferBytes;
// A smaller file is read in one block of its size and up to a page more, so that the one read that
// takes it meets its end: a block of the full size, taken anew for each of thousands of small files,
// costs more in fresh pages than their reading.
constexpr uint64_t kBlockPageBytes = 4096;
constexpr size_t kMessageReserveBound = 1024 * 1024;
// A file this small has room made for all of it before its first message is cut (the room is then
// kept for the messages after it).
constexpr uint64_t kSmallFileBytes = 64 * 1024;
// The most of a line read ahead that is kept while a large message is walked: a header line is far
// shorter; a longer line is taken for none.
constexpr size_t kCarriedLineBound = 64 * 1024;
// The bytes read where a Content-Length ends a message: its last line end, an empty line, the
// envelope line and the start of the header line after it.
constexpr size_t kContentLengthProbe = 2048;

std::wstring FolderName(const std::string& path, const std::wstring& name) {
  return name.empty() ? UTF8ToWString(StemOf(FileNameOf(path))) : name;
}

bool IsThunderbirdLike(AssetStoreType type) { return type == kStoreThunderbird || type == kStorePostbox; }

AssetStoreType StoreTypeOf(const boost::shared_ptr<IAssetStore>& store) {
  return store ? store->GetStoreType() : kStoreMBOXFiles;
}

}  // namespace

MBOXAssetFolder::MBOXAssetFolder(const std::string& path, const std::wstring& name, bool isPackage,
                                 const boost::weak_ptr<IAssetStore>& store, const boost::weak_ptr<IAssetFolder>& parent,
                                 uint8_t flag)
    : AssetFolderBase(FolderName(path, name), path, store, parent, flag), package_(isPackage) {
  SetFolderType(parent.lock() ? kFolderMail : kFolderStoreRoot);
}

std::string MBOXAssetFolder::GetMBOXFilePath() const {
  if (itemsDropped_) return {};
  return package_ ? GetSourcePath() + "/" + kPackageFile : GetSourcePath();
}

MBOXAssetFolder::~MBOXAssetFolder() {
  if (open_) stream_->close();
}

OperationResultCode MBOXAssetFolder::UpdateUnitCount() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  struct stat status;
  const std::string file = GetMBOXFilePath();
  if (!file.empty() && ZTFileSystem::StatusOfPath(file, status) == 0 && S_ISREG(status.st_mode)) {
    SetUnitCount(static_cast<int64_t>(status.st_size));
    listed_ = ListedFile{static_cast<uint64_t>(status.st_size), status.st_dev, status.st_ino};
  }
  return kOperationSucceeded;
}

void MBOXAssetFolder::TakeListedFile(uint64_t bytes, dev_t device, ino_t inode) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  SetUnitCount(static_cast<int64_t>(bytes));
  listed_ = ListedFile{bytes, device, inode};
}

void MBOXAssetFolder::NoteUnlistable(const std::string& directory, int error) {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  unlistable_ = std::make_unique<const std::pair<std::string, int>>(directory, error);
}

void MBOXAssetFolder::DropItems() {
  boost::recursive_mutex::scoped_lock guard(FolderLock());
  itemsDropped_ = true;
  listed_.reset();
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
             !ZentrelStringUtilities::EqualsIgnoringASCIICase(FileNameOf(GetMBOXFilePath()), kPackageFile)) {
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
  return ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(FileNameOf(path)), ".mbox");
}

bool MBOXAssetFolder::OpenForAppend(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (open_) return true;
  const std::string file = GetMBOXFilePath();
  if (file.empty()) return false;
  const std::string folder = ParentPathOf(file);
  std::error_code error;
  if (!folder.empty() && !std::filesystem::exists(folder, error)) {
    ZTFileSystem::CreateFolderTree(ZTPath(boost::make_shared<ZTFileSystem::ZTPathTraitsFile>(), folder));
  }
  stream_ = std::make_unique<std::fstream>(file, std::ios::out | std::ios::app | std::ios::binary);
  open_ = stream_->is_open();
  if (!open_) stream_.reset();
  if (!open_ && logger) logger->Log(L"Error while opening file: " + UTF8ToWString(file), true, true);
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
    stream_->close();
    stream_.reset();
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
  return ImportResultOf(mail->WriteMBOXEntry(*stream_, cancelable, logger));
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
  // fails the folder, and the log says why. So does the file the folder was loaded with when it is
  // gone, or no file, or emptied, since: what the source listed is no longer there.
  const std::string path = folder_->GetMBOXFilePath();
  // The file is opened once, through the chosen folder as the load opened it (through no link that
  // leads out of it), and every read of it reads what was opened.
  const std::optional<ZTFileSystem::ContainedFolder> within = ChosenFolderOf(folder_->GetAssetStore());
  int error = 0;
  struct stat status {};
  if (!path.empty()) {
    // Only a regular file opens (its status says so).
    const int fd = within ? within->OpenFileInsideAsOpened(path, status) : ZTFileSystem::OpenRegularFile(path, status);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      file_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
      fileData_ = boost::make_shared<ZTFileData>(path, file_, status);
      fileBytes_ = static_cast<uint64_t>(status.st_size);
    }
  }
  const std::optional<uint64_t> listed = folder_->ListedBytes();
  std::wstring failure;
  if (error == ZTFileSystem::kLeadsOut) {
    failure = L"[Error] " + UTF8ToWString(within->LinkOnTheWay(path)) + L" is left out: " +
              UTF8ToWString(ZTFileSystem::ContainedFolder::BecameLinkOut()) + L".";
  } else if (error != 0 && error != ENOENT && error != ENODEV) {
    failure =
        L"[Error] Could not read the mbox file " + UTF8ToWString(path) + L": " + UTF8ToWString(ReadErrorText(error));
  } else if (listed && error == ENOENT) {
    failure = L"[Error] The mbox file " + UTF8ToWString(path) + L" is gone since the source was loaded.";
  } else if (listed && error == ENODEV) {
    failure = L"[Error] The mbox file " + UTF8ToWString(path) + L" is no longer a regular file.";
  } else if (!listed && folder_->Unlistable()) {
    const auto& [directory, listError] = *folder_->Unlistable();
    failure = L"[Error] Could not read the folder " + UTF8ToWString(directory) + L": " +
              UTF8ToWString(ZTFileSystem::PathErrorText(listError));
  } else if (listed && *listed > 0) {
    if (file_ && status.st_size == 0) {
      failure = L"[Error] The mbox file " + UTF8ToWString(path) + L" has been emptied since the source was loaded.";
    }
  }
  if (!failure.empty()) {
    atEnd_ = true;
    if (logger_) logger_->Log(failure, true, true);
    return kOperationFailed;
  }
  if (file_ && folder_->ListedAnotherFile(status)) {
    // Another file stands in place of the one the load measured (a mail client's compaction, a
    // copy put there): the walk reads the one opened, as it is now, and says so; the file the
    // load counted is left out, by name, as the walk's first item.
    expectedBytes_ = fileBytes_;
    replacedPending_ = true;
    replacedBytes_ = listed.value_or(0);
    hasCurrent_ = true;
    if (logger_) {
      logger_->Log(L"[Warning] The mbox file " + UTF8ToWString(path) +
                       L" was replaced since the source was loaded: the file there now, of " +
                       std::to_wstring(fileBytes_) + L" bytes, is exported as it is, and the one of " +
                       std::to_wstring(replacedBytes_) + L" bytes the source loaded is left out.",
                   true, true);
    }
    return kOperationSucceeded;
  }
  expectedBytes_ = std::max(fileBytes_, listed.value_or(0));
  expectedAtLoad_ = expectedBytes_ > fileBytes_;
  Increment();
  return kOperationSucceeded;
}

bool MBOXAssetFolderIterator::Start() {
  started_ = true;
  const std::string path = folder_->GetMBOXFilePath();
  // Only a regular file is read (Begin opened it): a FIFO or a device would block the walk, a folder
  // has no lines.
  if (path.empty() || !file_ || !fileData_) return false;
  const auto block =
      static_cast<size_t>(std::min<uint64_t>((fileBytes_ / kBlockPageBytes + 1) * kBlockPageBytes, kMailboxReadBlock));
  reader_ = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(std::move(fileData_)), block);
  // The first line is held up to the bound a message is held to, however long it is: an envelope
  // line is looked at only in its head, and a longer line of text begins a large message.
  Line first;
  const auto hold = [&first, bound = largeBytes_](const unsigned char* bytes, size_t length) {
    if (first.head.size() < bound) {
      first.head.append(reinterpret_cast<const char*>(bytes), std::min(length, bound - first.head.size()));
    }
    first.length += length;
    return length;
  };
  ZTLineReader::LineStop stop = reader_->ReadLineBeforeZero(hold);
  while (stop == ZTLineReader::LineStop::kZero) {
    // The file begins with an envelope line (IsMboxFile): padding after it ends it.
    const uint64_t run = PassZeroRun();
    if (run == 0) {
      paddingBefore_ = true;
      stop = ZTLineReader::LineStop::kTerminator;
      break;
    }
    // Text of the line: its NUL bytes are known without reading them again.
    if (first.head.size() < largeBytes_) {
      first.head.append(std::min<uint64_t>(run, largeBytes_ - first.head.size()), '\0');
    }
    first.length += run;
    stop = reader_->ReadLineBeforeZero(hold);
  }
  first.terminated = stop == ZTLineReader::LineStop::kTerminator;
  first.end = reader_->Offset();
  if (!first.terminated && first.length == 0) {
    reader_.reset();
    return false;
  }
  // The envelope line of the first message is dropped; any other first line opens a message.
  std::string_view text = first.head;
  if (text.substr(0, mbox::kByteOrderMarkLength) == mbox::kByteOrderMark)
    text.remove_prefix(mbox::kByteOrderMarkLength);
  if (BeginsWithEnvelopePrefix(text)) {
    nextEnvelopeDate_ = EnvelopeLineDate(text);
    if (!first.terminated) atEnd_ = true;
  } else {
    // A byte order mark alone on the first line leaves an empty line, which, as every empty line
    // before the first envelope line, is no message.
    if (text.empty()) {
      first.head.clear();
      first.length = 0;
    }
    carried_ = std::move(first);
  }
  return true;
}

bool MBOXAssetFolderIterator::TakeLine(Line& line, bool whole, bool headers) {
  std::vector<unsigned char>& message = *message_;
  if (carried_) {
    line = std::move(*carried_);
    carried_.reset();
    // A line longer than a message is held to (the file's first line) is held in its head alone.
    if (!large_ && line.head.size() < line.length) TurnLarge(nullptr, 0);
    if (!large_) {
      line.at = message.size();
      message.insert(message.end(), line.head.begin(), line.head.end());
      if (line.terminated) message.push_back('\n');
    }
    if (!line.terminated) atEnd_ = true;
    return true;
  }
  if (atEnd_) return false;
  line.start = reader_->Offset();
  line.head.clear();
  line.length = 0;
  line.at = message.size();
  line.afterPadding = paddingBefore_;
  paddingBefore_ = false;
  // A large message keeps only the start of each line: enough to tell an envelope line, a quoted
  // "From " line and a header line.
  const size_t keep = whole ? kCarriedLineBound : mbox::kLineHeadBytes;
  const auto sink = [&](const unsigned char* bytes, size_t length) {
    if (!large_ && message.size() + length > largeBytes_) TurnLarge(&line, keep);
    if (large_) {
      if (line.head.size() < keep) {
        line.head.append(reinterpret_cast<const char*>(bytes), std::min(length, keep - line.head.size()));
      }
    } else {
      message.insert(message.end(), bytes, bytes + length);
    }
    line.length += length;
    return length;
  };
  ZTLineReader::LineStop stop = reader_->ReadLineBeforeZero(sink);
  while (stop == ZTLineReader::LineStop::kZero) {
    const uint64_t run = PassZeroRun();
    if (run == 0) {
      if (line.length > 0) {
        // The padding ends the line it cut.
        paddingBefore_ = true;
        stop = ZTLineReader::LineStop::kTerminator;
        break;
      }
      // A line of padding alone: the line after it takes its place.
      line.start = reader_->Offset();
      line.afterPadding = true;
    } else {
      // Text of the line: its NUL bytes are known without holding them as they are read.
      if (!large_ && message.size() + run > largeBytes_) TurnLarge(&line, keep);
      if (large_) {
        line.head.append(std::min<uint64_t>(run, keep - std::min(keep, line.head.size())), '\0');
      } else {
        message.insert(message.end(), static_cast<size_t>(run), 0);
      }
      line.length += run;
    }
    stop = reader_->ReadLineBeforeZero(sink);
  }
  line.terminated = stop == ZTLineReader::LineStop::kTerminator;
  if (!large_) {
    // Only a line that may be a header, an envelope line or a quoted "From " line is looked at.
    const unsigned char first = line.length > 0 ? message[line.at] : 0;
    if (whole || headers || first == mbox::kQuote || first == mbox::kEnvelopePrefix[0]) {
      line.head.assign(reinterpret_cast<const char*>(message.data() + line.at),
                       std::min(line.length, mbox::kLineHeadBytes));
    }
    if (line.terminated) message.push_back('\n');
  } else if (reader_->Offset() >= reportAt_) {
    ReportWalked(reader_->Offset());
  }
  line.end = reader_->Offset();
  if (!line.terminated) {
    atEnd_ = true;
    if (line.length == 0) return false;
  }
  return true;
}

void MBOXAssetFolderIterator::TurnLarge(Line* open, size_t keep) {
  std::vector<unsigned char>& message = *message_;
  if (open != nullptr && open->at <= message.size()) {
    const size_t held = message.size() - open->at;
    open->head.assign(reinterpret_cast<const char*>(message.data() + open->at), std::min(held, keep));
  }
  large_ = true;
  message.clear();
  message.shrink_to_fit();
}

uint64_t MBOXAssetFolderIterator::PassZeroRun() {
  const uint64_t start = reader_->Offset();
  const uint64_t bytes = reader_->SkipRunOf(0);
  // Line ends between the run and the end of the file or an envelope line are the padding's: the
  // empty lines a writer puts before the envelope line it appends.
  const std::string_view next = reader_->PeekBytes(mbox::kPaddingLineEndBytes + mbox::kEnvelopePrefixLength);
  const size_t lineEnds = std::min(next.find_first_not_of("\r\n"), next.size());
  const std::string_view after = next.substr(lineEnds);
  const bool reachesEnd = after.empty() && next.size() < mbox::kPaddingLineEndBytes + mbox::kEnvelopePrefixLength;
  if (!IsPadding(bytes, reachesEnd, lineEnds <= mbox::kPaddingLineEndBytes && BeginsWithEnvelopePrefix(after))) {
    return bytes;
  }
  reader_->Skip(lineEnds);
  if (paddingRuns_++ == 0) firstPaddingAt_ = start;
  paddingBytes_ += bytes;
  paddingStart_ = start;
  paddingEnd_ = start + bytes + lineEnds;
  return 0;
}

std::optional<uint64_t> MBOXAssetFolderIterator::ContentLengthEnd(uint64_t end) {
  if (!probe_) probe_ = boost::make_shared<ZTFileData>(folder_->GetMBOXFilePath(), file_);
  ZTDataLock<ZTFileData> lock(probe_);
  const int64_t size = lock.GetSize();
  if (size < 0 || end > static_cast<uint64_t>(size) || end == 0) return std::nullopt;
  if (end == static_cast<uint64_t>(size)) return end;
  // The byte before `end` ends the body's last line; one empty line may stand before the envelope.
  unsigned char window[kContentLengthProbe];
  lock.Seek(static_cast<int64_t>(end - 1), 0);
  const size_t got = lock.Read(window, sizeof window);
  if (got < 2 || (window[0] != '\n' && window[0] != '\r')) return std::nullopt;
  size_t at = 1;
  if (window[at] == '\r' && at + 1 < got && window[at + 1] == '\n') {
    at += 2;
  } else if (window[at] == '\n' || window[at] == '\r') {
    at += 1;
  }
  if (EnvelopeLineLengthAt(window + at, got - at) == 0) return std::nullopt;
  return end - 1 + at;
}

void MBOXAssetFolderIterator::ReportWalked(uint64_t at) {
  reportAt_ = at + ZentrelCommon::ItemProgress::kReportStepBytes;
  // The message's units are its bytes from messageStart_; until its end is found, the rest of the
  // file bounds them.
  const uint64_t bound = fileBytes_ > messageStart_ ? fileBytes_ - messageStart_ : 0;
  ZentrelCommon::ItemProgress::ReportUnits(static_cast<int64_t>(bound));
  ZentrelCommon::ItemProgress::Report(ZentrelCommon::ItemProgress::Phase::kRead, at - messageStart_, bound);
}

void MBOXAssetFolderIterator::NoteLine(const Line& line, MessageState& state) {
  const bool empty = line.length == 0;
  state.hasText = state.hasText || !empty;
  if (state.inHeaders) {
    if (empty) {
      state.inHeaders = false;
      if (state.contentLength && line.terminated) state.end = ContentLengthEnd(line.end + *state.contentLength);
    } else if (!state.contentLength) {
      state.contentLength = ContentLengthOf(line.head);
    }
  }
  if (!line.head.empty() && line.head[0] == mbox::kQuote && IsQuotedFromLine(line.head.data(), line.head.size())) {
    quotedOffsets_.push_back(line.start);
  } else if (BeginsWithEnvelopePrefix(line.head)) {
    state.unquotedFrom = true;
  }
  state.previousEmpty = empty;
  // Too large to hold: the rest is only walked, and the message is read from the file.
  if (!large_ && message_->size() > largeBytes_) TurnLarge(nullptr, 0);
}

uint64_t MBOXAssetFolderIterator::FileBytesNow() const {
  struct stat status {};
  return file_ && ::fstat(file_->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

void MBOXAssetFolderIterator::NoteEnd() {
  if (endNoted_ || !file_) return;
  endNoted_ = true;
  if (paddingRuns_ > 0 && logger_) {
    const std::wstring path = UTF8ToWString(folder_->GetMBOXFilePath());
    logger_->Log(paddingRuns_ == 1 ? L"[Warning] The mbox file " + path + L" holds " + std::to_wstring(paddingBytes_) +
                                         L" zero bytes from byte " + std::to_wstring(firstPaddingAt_) +
                                         L" on, where a crash left no text: they are left out as padding."
                                   : L"[Warning] The mbox file " + path + L" holds " + std::to_wstring(paddingRuns_) +
                                         L" runs of zero bytes, " + std::to_wstring(paddingBytes_) +
                                         L" bytes in all, the first from byte " + std::to_wstring(firstPaddingAt_) +
                                         L" on, where a crash left no text: they are left out as padding.",
                 true, true);
  }
  const uint64_t walked = reader_ ? reader_->Offset() : 0;
  // A walk that read all the file was to hold, and handed out only messages it held, has every
  // byte it exports: the file's size now changes nothing.
  if (walked >= expectedBytes_ && !readFromFile_) return;
  const uint64_t now = FileBytesNow();
  if (walked >= expectedBytes_ && now >= expectedBytes_) return;
  // What the file held past where the walk ended is not in the export; neither, perhaps, is all of
  // a large message read from the file after the walk passed it.
  if (logger_) {
    logger_->Log(L"[Warning] The mbox file " + UTF8ToWString(folder_->GetMBOXFilePath()) +
                     L" changed while it was exported: it held " + std::to_wstring(expectedBytes_) +
                     (expectedAtLoad_ ? L" bytes when the source was loaded and holds "
                                      : L" bytes when its walk began and holds ") +
                     std::to_wstring(now) + L" now; the walk ended at byte " + std::to_wstring(walked) +
                     L", and what the file held past it is left out.",
                 true, true);
  }
  restLeftOut_ = true;
  hasCurrent_ = true;
}

void MBOXAssetFolderIterator::Increment() {
  hasCurrent_ = false;
  messageUnits_ = 0;
  cut_ = false;
  if (restLeftOut_) {
    restLeftOut_ = false;
    return;
  }
  // Past the item that stands for the file the load measured, the walk of the file opened begins.
  replacedPending_ = false;
  if (message_.use_count() > 1) {
    // Room for the largest message so far (up to a bound) lets the next one be cut without
    // regrowing, and lets the allocator hand back blocks of one size from message to message.
    const size_t room = std::min(std::max(message_->capacity(), message_->size()), kMessageReserveBound);
    message_ = boost::make_shared<std::vector<unsigned char>>();
    message_->reserve(room);
  } else {
    message_->clear();
    // The first message of a small file: the file bounds it, so that it is cut without regrowing.
    if (message_->capacity() == 0 && fileBytes_ <= kSmallFileBytes) message_->reserve(static_cast<size_t>(fileBytes_));
  }
  large_ = false;
  largeBytes_ = LargePartBytes();
  reportAt_ = messageStart_ + ZentrelCommon::ItemProgress::kReportedBytes;
  quoted_ = true;
  quotedOffsets_.clear();
  if (atEnd_ && !carried_) {
    NoteEnd();
    return;
  }
  if (!started_ && !Start()) {
    atEnd_ = true;
    NoteEnd();
    return;
  }
  envelopeDate_ = nextEnvelopeDate_;
  nextEnvelopeDate_.reset();
  messageOffset_ = nextMessageOffset_;
  contentStart_ = carried_ ? carried_->start : reader_->Offset();
  MessageState state;
  // A message that begins the file follows no line.
  state.previousEmpty = contentStart_ == 0;
  // Where the message ends in the file: before the envelope line that ends it, or at the end.
  std::optional<uint64_t> messageEnd;
  Line line;
  Line next;
  bool have = TakeLine(line, false, state.inHeaders);
  while (have) {
    if (state.end && line.start >= *state.end) {
      if (line.start == *state.end && BeginsWithEnvelopePrefix(line.head)) {
        // The end its Content-Length gives, checked already.
        if (!large_) message_->resize(line.at);
        nextEnvelopeDate_ = EnvelopeLineDate(line.head);
        messageEnd = line.start;
        break;
      }
      state.end.reset();
    }
    if (!state.end && BeginsWithEnvelopePrefix(line.head)) {
      const bool heldWhole = !large_;
      bool fetched = false;
      bool haveNext = false;
      // Padding stands where the empty line before an envelope line would.
      const bool afterEmpty = state.previousEmpty || line.afterPadding;
      const bool opens = OpensMessage(line.head, afterEmpty, [&]() -> std::optional<std::string_view> {
        fetched = true;
        haveNext = TakeLine(next, true, state.inHeaders);
        // A line longer than a large message keeps of it is no header line.
        if (!haveNext || !((heldWhole && !large_) || next.head.size() == next.length)) return std::nullopt;
        return next.head;
      });
      if (opens) {
        if (!large_) {
          if (haveNext) next.head.assign(reinterpret_cast<const char*>(message_->data() + next.at), next.length);
          message_->resize(line.at);
        }
        // The line read after the envelope line opens the next message.
        if (haveNext) carried_ = std::move(next);
        if (state.hasText) {
          nextEnvelopeDate_ = EnvelopeLineDate(line.head);
          messageEnd = line.start;
          break;
        }
        // Nothing but line ends before it: no message; read on. Its bytes count with the next one.
        envelopeDate_ = EnvelopeLineDate(line.head);
        messageOffset_ = line.start;
        contentStart_ = carried_ ? carried_->start : reader_->Offset();
        message_->clear();
        large_ = false;
        quotedOffsets_.clear();
        state = MessageState();
        have = TakeLine(line, false, state.inHeaders);
        continue;
      }
      if (fetched) {
        NoteLine(line, state);
        if (!haveNext) break;
        // The line read ahead is the next one to look at.
        std::swap(line, next);
        continue;
      }
    }
    NoteLine(line, state);
    have = TakeLine(line, false, state.inHeaders);
  }
  const uint64_t end = messageEnd ? *messageEnd : reader_->Offset();
  nextMessageOffset_ = end;
  // Padding that ends the message is none of its bytes.
  contentEnd_ = paddingRuns_ > 0 && paddingEnd_ == end && paddingStart_ >= contentStart_ ? paddingStart_ : end;
  if (!state.hasText) message_->clear();
  if (state.unquotedFrom) {
    quoted_ = false;
    quotedOffsets_.clear();
  }
  hasCurrent_ = state.hasText && (!message_->empty() || large_);
  if (hasCurrent_) {
    readFromFile_ = readFromFile_ || large_;
    ++messageNumber_;
    messageUnits_ = static_cast<int64_t>(end - messageStart_);
    messageStart_ = end;
    // Ended by the file's end before the size the walk began with: the file was cut in it.
    cut_ = !messageEnd && end < expectedBytes_;
  } else {
    NoteEnd();
  }
}

boost::shared_ptr<IAssetQueryResult> MBOXAssetFolderIterator::GetCurrent() {
  if (!hasCurrent_) return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
  return LoadNow(GetCurrentDeferred());
}

DeferredLoad MBOXAssetFolderIterator::GetCurrentDeferred() {
  if (!hasCurrent_) return {};
  if (replacedPending_) {
    const std::string loaded = folder_->GetMBOXFilePath() + " as the source loaded it (" +
                               std::to_string(replacedBytes_) + " bytes; another file stands in its place)";
    return [loaded]() -> DeferredResult {
      return {boost::make_shared<SkippedAssetQueryResult>(0, loaded, kOperationSucceeded), {}};
    };
  }
  if (restLeftOut_) {
    const std::string rest =
        folder_->GetMBOXFilePath() + " from byte " + std::to_string(reader_ ? reader_->Offset() : 0) + " on";
    return [rest]() -> DeferredResult {
      return {boost::make_shared<SkippedAssetQueryResult>(0, rest, kOperationSucceeded), {}};
    };
  }
  std::wstring location = CurrentLocation();
  const int64_t units = messageUnits_;
  const AssetFlags flags = cut_ ? kAssetFlagIncomplete : 0;
  if (large_) {
    return [path = folder_->GetMBOXFilePath(), file = file_, start = contentStart_,
            length = contentEnd_ - contentStart_, quoted = quotedOffsets_, stored = envelopeDate_,
            location = std::move(location), units, flags]() -> DeferredResult {
      // What the parse reports is mapped onto the message's units.
      ZentrelCommon::ItemProgress::ReportUnits(units);
      // Read from the file after the walk passed it: a file cut since holds only a part of it.
      struct stat status {};
      const bool whole = ::fstat(file->fd, &status) == 0 && static_cast<uint64_t>(status.st_size) >= start + length;
      const auto reads = std::make_shared<FileReads>();
      const auto asset =
          boost::make_shared<MBOXEmailAsset>(path, start, length, quoted, stored, ZTFileData::Reopening(file),
                                             whole ? flags : flags | kAssetFlagIncomplete, reads);
      // Its parts are read from the file as they are written: a cut meanwhile is told then.
      if (whole) asset->ReadsPartsFrom(file, start + length, path, reads);
      return {boost::make_shared<NewAssetQueryResult>(asset, units, "", kOperationSucceeded, location), {}};
    };
  }
  // The next Increment cuts into a vector of its own while this one is shared.
  return [bytes = message_, quoted = quoted_, stored = envelopeDate_, location = std::move(location), units,
          flags]() -> DeferredResult {
    const auto asset = boost::make_shared<MBOXEmailAsset>(bytes, quoted, stored, flags);
    return {boost::make_shared<NewAssetQueryResult>(asset, units, "", kOperationSucceeded, location), {}};
  };
}

std::wstring MBOXAssetFolderIterator::CurrentLocation() const {
  return UTF8ToWString(folder_->GetMBOXFilePath()) + L", message " + std::to_wstring(messageNumber_) + L" at byte " +
         std::to_wstring(messageOffset_);
}

OperationResultCode MBOXAssetFolderIterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

AssetInfo MBOXAssetFolderIterator::GetCurrentAssetInfo() {
  return AssetInfo("", "", folder_->GetUID(), kAssetEmail, AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
