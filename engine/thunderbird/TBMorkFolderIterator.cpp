// Walking a folder's message rows and cutting each message out of its mail file.
#include <fcntl.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/SQLiteHelpers.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAssetStore.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/mime/MBOXAssetFolder.h"
#include "engine/mime/MBOXEmailAsset.h"
#include "engine/mime/MboxEnvelope.h"
#include "engine/mime/ParsedEmailAsset.h"
#include "engine/mime/SourceFiles.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBMboxFile.h"
#include "engine/thunderbird/TBMorkFolder.h"
#include "engine/thunderbird/TBStateDatabase.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;
namespace fs = std::filesystem;

namespace {

using ZentrelStringUtilities::UTF8ToWString;

// Of a message given already, this much is read: its envelope line and the start of its header.
constexpr size_t kEnvelopeProbe = 4096;

// What stands at `path`: false when nothing does. Throws for any other failure to look.
bool Examine(const fs::path& path, fs::file_status& status) {
  std::error_code error;
  status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot examine the mail file", path, error);
  }
  return fs::exists(status);
}

// A maildir file name as the summary records it: one name inside the folder's "cur" folder.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Whether an X-Mozilla-Status value holds the expunged flag.
bool ExpungedStatus(const char* status) {
  if (!status) return false;
  char* end = nullptr;
  const unsigned long flags = std::strtoul(status, &end, 16);
  return end != status && (flags & fmt::kMessageFlagExpunged) != 0;
}

// Whether the mail file marks the message deleted: X-Mozilla-Status with the expunged flag.
bool MarkedDeleted(const boost::shared_ptr<IAsset>& asset) {
  const auto parsed = boost::dynamic_pointer_cast<ParsedEmailAsset>(asset);
  if (!parsed || !parsed->Message()) return false;
  return ExpungedStatus(g_mime_object_get_header(GMIME_OBJECT(parsed->Message()), fmt::kMozillaStatusHeader));
}

// The same of a message's bytes, before they are parsed.
bool MarkedDeleted(const std::vector<unsigned char>& message) {
  const std::optional<std::string> status = HeaderFieldIn(message.data(), message.size(), fmt::kMozillaStatusHeader);
  return status && ExpungedStatus(status->c_str());
}

// A deferred loading whose result is made already.
DeferredLoad Ready(boost::shared_ptr<IAssetQueryResult> result) {
  return [result = std::move(result)] { return DeferredResult{result, {}}; };
}

// A message of a mail file read alone as one unit, as the folder counts them, its keywords named by
// the profile's tags.
boost::shared_ptr<IAssetQueryResult> OneUnit(const boost::shared_ptr<IAssetQueryResult>& result,
                                             const boost::shared_ptr<const TagNames>& tagNames) {
  if (!result) return result;
  if (const auto parsed = boost::dynamic_pointer_cast<ParsedEmailAsset>(result->GetAsset())) {
    parsed->SetSourceStates({}, tagNames);
  }
  return boost::make_shared<AssetQueryResultBase>(result->GetAsset(), 1, result->GetUID(), result->GetStatus(),
                                                  result->GetKind(), result->GetSourceLocation(),
                                                  result->GetFailureReason());
}

}  // namespace

std::optional<uint64_t> TBMorkFolder::ReadMboxMessage(TBMsgRec& row, const std::set<uint64_t>* taken,
                                                      std::vector<unsigned char>& bytes, uint64_t& ranOutAt) {
  bytes.clear();
  ranOutAt = 0;
  if (folderKind_ == kTBFolderImap && row.flags && (*row.flags & fmt::kMessageFlagOffline) == 0) return std::nullopt;
  // The mail file's kind is looked at once per walk.
  std::error_code error;
  if (!mailIsFile_) mailIsFile_ = !mailPath_.empty() && fs::is_regular_file(mailPath_, error);
  if (!*mailIsFile_) return std::nullopt;
  if (!openMailFile_) openMailFile_ = boost::make_shared<ZTFileData>(mailPath_, FileOpener(mailPath_));
  ZTDataLock<ZTFileData> lock(openMailFile_);
  const uint64_t size = std::max(row.actualSize, row.diskSize);
  // A message given already is only looked at, not read whole.
  const bool given = taken && taken->count(row.offset) != 0;
  bytes = ReadMessageAt(lock, row.offset, given ? kEnvelopeProbe : size, &ranOutAt);
  const bool envelopeThere = !bytes.empty();
  if (envelopeThere) {
    // A message there that names another Message-ID may not be the row's (a summary older than a
    // compaction of its file): the row's own is looked for first.
    const std::string id = MessageIdInHeader(bytes.data(), bytes.size());
    if (id.empty() || row.messageId.empty() || id == TBMboxIndex::MessageIdKey(row.messageId)) return row.offset;
  }
  // The recorded offset names no message of the row: the file is looked through once for the
  // messages' keys.
  if (row.displayDetail.empty()) LoadTexts(row);
  if (!mboxIndex_) {
    mboxIndex_ = std::make_unique<TBMboxIndex>(boost::make_shared<ZTFileData>(mailPath_, FileOpener(mailPath_)));
  }
  const std::vector<uint64_t>* found = mboxIndex_->ByMessageId(row.messageId);
  if (!found) found = mboxIndex_->ByDateAndSubject(row.time, SubjectOfDisplayDetail(row.displayDetail));
  if (found && !found->empty()) {
    uint64_t offset = found->front();
    for (const uint64_t candidate : *found) {
      if (!taken || taken->count(candidate) == 0) {
        offset = candidate;
        break;
      }
    }
    if (offset != row.offset || !envelopeThere || given) {
      ranOutAt = 0;
      bytes =
          taken && taken->count(offset) != 0 ? std::vector<unsigned char>() : ReadMessageAt(lock, offset, 0, &ranOutAt);
    }
    return offset;
  }
  // Not found by its keys: the message at the recorded offset is the best the file has for the
  // row (a message given twice goes out once).
  if (envelopeThere) return row.offset;
  return std::nullopt;
}

boost::shared_ptr<IAsset> TBMorkFolder::FetchAsset(TBMsgRec& row, std::wstring* location,
                                                   const std::set<uint64_t>* taken, std::optional<uint64_t>* start) {
  return AssetOf(ReadMessageText(row, location, taken, start));
}

TBMessageText TBMorkFolder::ReadMessageText(TBMsgRec& row, std::wstring* location, const std::set<uint64_t>* taken,
                                            std::optional<uint64_t>* start, const std::vector<TBMsgRec>* rows) {
  // A mail file read from once in this walk is not looked at again for each message: its handle
  // stays open until the walk ends, and reads what the file held even if its name goes meanwhile.
  const bool readingFile = mailIsFile_.value_or(false) && openMailFile_;
  fs::file_status mailStatus;
  const bool mailExists = readingFile || (!mailPath_.empty() && Examine(mailPath_, mailStatus));
  const bool maildir = !readingFile && mailExists && fs::is_directory(mailStatus);
  auto bytes = boost::make_shared<std::vector<unsigned char>>();

  if (maildir) {
    if (location) *location = UTF8ToWString(mailPath_ + "/" + fmt::kMaildirMessages + "/" + row.storeToken);
    const uint64_t size = std::max(row.actualSize, row.diskSize);
    const bool available = !(folderKind_ == kTBFolderImap && row.flags && (*row.flags & fmt::kMessageFlagOffline) == 0);
    if (available && size > 0 && IsPlainFileName(row.storeToken)) {
      const fs::path file = fs::path(mailPath_) / fmt::kMaildirMessages / row.storeToken;
      fs::file_status fileStatus;
      std::error_code error;
      if (Examine(file, fileStatus) && fs::is_regular_file(fileStatus) && fs::file_size(file, error) == size &&
          !error) {
        ZTFileData data(file.string(), FileOpener(file.string()));
        bytes->resize(size);
        bytes->resize(data.Read(bytes->data(), bytes->size()));
        // A maildir file is one message, with or without an envelope line.
        if (const size_t envelope = EnvelopeLineLengthAt(bytes->data(), bytes->size(), true)) {
          bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(envelope));
        }
      }
    }
  } else {
    uint64_t ranOutAt = 0;
    const std::optional<uint64_t> found = mailExists ? ReadMboxMessage(row, taken, *bytes, ranOutAt) : std::nullopt;
    if (start) *start = found;
    if (location) {
      *location = UTF8ToWString(mailPath_) + L", message " + std::to_wstring(row.messageKey) + L" at byte " +
                  std::to_wstring(found.value_or(row.offset));
    }
    if (found && taken && taken->count(*found) != 0) return {};
    if (MailFileReplaced() && (!found || !HoldsRowsMessage(row, *bytes))) {
      // Another file stands where the load measured the mail file: a message not found in it by
      // the row's keys is not the row's, nor one the client never downloaded.
      TBMessageText replaced;
      replaced.notInReplacement = true;
      return replaced;
    }
    if (!found) {
      // A row within what the file held at the load, on a file cut since: its message was there,
      // and is not a message the client never downloaded.
      struct stat status {};
      const uint64_t atLoad = mailBytesAtLoad_;
      if (row.offset < atLoad && openMailFile_ && openMailFile_->OpenFileStatus(status) &&
          static_cast<uint64_t>(status.st_size) < atLoad) {
        TBMessageText cut;
        cut.cutTo = static_cast<uint64_t>(status.st_size);
        return cut;
      }
    } else if (ranOutAt != 0 && RanPastACut(row, *found, ranOutAt, rows)) {
      // The message begins before a cut made since the load and ran on past it: what is left of it
      // is not written as if it were whole.
      TBMessageText cut;
      cut.cutTo = ranOutAt;
      cut.cutShort = true;
      return cut;
    }
  }

  TBMessageText text;
  // The summary row is the client's own record of the message's states; the mail file's headers
  // can lag behind it.
  if (row.flags) text.states = StatesOfMozillaFlags(*row.flags);
  text.states.keywords = row.keywords;
  text.tagNames = ProfileTagNames();
  if (!bytes->empty()) {
    text.bytes = std::move(bytes);
    return text;
  }
  if (row.displayDetail.empty()) LoadTexts(row);
  text.bytes = boost::make_shared<std::vector<unsigned char>>(row.displayDetail.begin(), row.displayDetail.end());
  text.placeholder = true;
  return text;
}

bool TBMorkFolder::HoldsRowsMessage(const TBMsgRec& row, const std::vector<unsigned char>& bytes) {
  if (row.messageId.empty()) return true;
  return MessageIdInHeader(bytes.data(), bytes.size()) == TBMboxIndex::MessageIdKey(row.messageId);
}

bool TBMorkFolder::RanPastACut(const TBMsgRec& row, uint64_t start, uint64_t ranOutAt,
                               const std::vector<TBMsgRec>* rows) const {
  const uint64_t atLoad = mailBytesAtLoad_;
  if (ranOutAt >= atLoad) return false;
  // A row's size may or may not count the envelope line: counted, the message ends soonest.
  if (const uint64_t size = std::max(row.actualSize, row.diskSize); size != 0) return start + size > ranOutAt;
  // Without a size, the message ran at most to the next message the summary places after it, or
  // to the file's end at the load. Looked for only here, once a message met a cut.
  uint64_t end = atLoad;
  if (rows) {
    for (const TBMsgRec& other : *rows) {
      if (other.offset > start && other.offset < end) end = other.offset;
    }
  }
  return end > ranOutAt;
}

boost::shared_ptr<const TagNames> TBMorkFolder::ProfileTagNames() const {
  const auto store = boost::dynamic_pointer_cast<TBAssetStore>(GetAssetStore());
  return store ? store->ProfileTagNames() : nullptr;
}

boost::shared_ptr<IAsset> TBMorkFolder::AssetOf(const TBMessageText& text) {
  if (!text.bytes) return nullptr;
  const boost::shared_ptr<ParsedEmailAsset> asset =
      text.placeholder ? boost::static_pointer_cast<ParsedEmailAsset>(
                             boost::make_shared<EMLEmailAsset>(text.bytes, kAssetFlagIncomplete))
                       : boost::make_shared<MBOXEmailAsset>(text.bytes);
  asset->SetSourceStates(text.states, text.tagNames);
  return asset;
}

TBMorkFolderIterator::TBMorkFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                           const boost::shared_ptr<TBMorkFolder>& folder,
                                           AssetIteratorType iteratorType)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder), iteratorType_(iteratorType) {}

TBMorkFolderIterator::~TBMorkFolderIterator() {
  if (folder_) folder_->CloseMailFile();
}

OperationResultCode TBMorkFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  if (!TakeMailFileInside()) return kOperationFailed;
  // The summary is opened once: what its open met decides how the folder is read, and the
  // synchronisation reads it through that descriptor.
  struct stat status {};
  bool measured = false;
  const int summaryFd = folder_->MailPath().empty() ? -1 : folder_->OpenSummaryUnlessKept(status, measured);
  const int refusal = summaryFd < 0 && !measured ? errno : 0;
  const ZTFileSystem::OpenDescriptor summary(summaryFd);
  if (RefuseMaildirWithoutSummary(refusal)) return kOperationFailed;
  if (folder_->ReadsMailFileAlone(refusal)) return BeginMailFileAlone(refusal);
  if (RefuseFolderGoneSinceTheLoad(refusal)) return kOperationFailed;
  const OperationResultCode synced = SyncAndLoadRows(summary.fd, status, refusal, measured);
  if (RefuseUnreadableMailFile()) return kOperationFailed;
  return BeginRowWalk(synced);
}

bool TBMorkFolderIterator::TakeMailFileInside() {
  const std::string& mailPath = folder_->MailPath();
  // A mail file or maildir folder that became a link out of the profile since the load is not read:
  // the folder fails, and the log names the link.
  const boost::shared_ptr<IAssetStore> store = folder_->GetAssetStore();
  if (const auto within = ChosenFolderOf(store); within && !mailPath.empty()) {
    const auto profile = boost::dynamic_pointer_cast<TBAssetStore>(store);
    // Opened from the profile folder as the load opened it: its name is not looked up again.
    const int fd = profile ? within->OpenInsideAsOpened(mailPath, O_RDONLY | O_NONBLOCK, *profile->FoldersOpened())
                           : within->OpenInsideAsOpened(mailPath, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      // Read from for the rest of the walk.
      folder_->TakeMailFile(fd);
    } else if (errno == ZTFileSystem::kLeadsOut) {
      if (logger_) {
        logger_->Log(L"[Error] " + UTF8ToWString(within->LinkOnTheWay(mailPath)) + L" is left out: " +
                         UTF8ToWString(ZTFileSystem::ContainedFolder::BecameLinkOut()) + L".",
                     true, true);
      }
      return false;
    }
  }
  return true;
}

bool TBMorkFolderIterator::RefuseMaildirWithoutSummary(int summaryRefusal) {
  const std::string& mailPath = folder_->MailPath();
  std::error_code error;
  const bool summaryMissing = summaryRefusal == ENOENT || summaryRefusal == ENOTDIR;
  if (!mailPath.empty() && summaryMissing && fs::is_directory(mailPath, error) &&
      fs::is_directory(fs::path(mailPath) / fmt::kMaildirMessages, error)) {
    // A maildir folder names its messages' files only in its summary: without it they are not read,
    // and the folder says so rather than end empty.
    if (logger_) {
      logger_->Log(L"[Error] The maildir folder " + UTF8ToWString(mailPath) +
                       L" has no summary (.msf): its messages cannot be told apart and are not read.",
                   true, true);
    }
    return true;
  }
  return false;
}

bool TBMorkFolderIterator::RefuseFolderGoneSinceTheLoad(int summaryRefusal) {
  // Its summary missing and its mail file not there to be read alone: the messages the load
  // counted in the folder (renamed or removed since) are not to be had.
  const int64_t counted = folder_->GetUnitCount();
  if ((summaryRefusal != ENOENT && summaryRefusal != ENOTDIR) || counted <= 0) return false;
  const int readError = MailFileError();
  if (readError == 0) return false;
  if (logger_) {
    logger_->Log(L"[Error] Could not read the mail file " + UTF8ToWString(folder_->MailPath()) + L": " +
                     UTF8ToWString(ReadErrorText(readError)) +
                     L", nor its summary, gone since the source was loaded; the " + std::to_wstring(counted) +
                     (counted == 1 ? L" message" : L" messages") + L" the source counted in this folder " +
                     (counted == 1 ? L"is" : L"are") + L" left out.",
                 true, true);
  }
  return true;
}

OperationResultCode TBMorkFolderIterator::BeginMailFileAlone(int refusal) {
  const std::string& mailPath = folder_->MailPath();
  // A mail file that is there but cannot be read is a failure, not an empty folder.
  if (const int readError = ReadErrorOf(mailPath); readError != 0) {
    if (logger_) {
      logger_->Log(L"[Error] Could not read the mail file " + UTF8ToWString(mailPath) + L": " +
                       UTF8ToWString(ReadErrorText(readError)),
                   true, true);
    }
    return kOperationFailed;
  }
  // The summary is missing (the client rebuilds it; a file may have been put here by hand): the
  // mail file is read as the mbox source reads one. A summary refused (it leads out of the
  // profile, is no regular file, may not be read) is named with its reason, and is the walk's
  // first item, a skipped one: the messages go without the states and tags it holds.
  if (refusal == ENOENT || refusal == ENOTDIR) {
    return BeginFileWalk(L"[Warning] The folder " + UTF8ToWString(mailPath) +
                             L" has no summary (.msf): its messages are read from the mail file itself, those it "
                             L"marks deleted left out.",
                         false);
  }
  return BeginFileWalk(SummaryLeftOutLine(TBAssetStore::LeftOutReason(refusal)), true);
}

OperationResultCode TBMorkFolderIterator::SyncAndLoadRows(int summaryFd, const struct stat& status, int refusal,
                                                          bool measured) {
  size_t cutTexts = 0;
  std::optional<std::vector<TBMsgRec>> recorded;
  std::vector<TBSummaryRowNote> notes;
  const OperationResultCode synced =
      summaryFd < 0 && !measured ? folder_->SyncMsf(summaryFd, refusal, cancelable_, &cutTexts, &recorded, &notes)
                                 : folder_->SyncMsf(summaryFd, status, cancelable_, &cutTexts, &recorded, &notes);
  LogSummaryNotes(cutTexts, notes);
  if (recorded) {
    // Every row is new: both walks take them all.
    rows_ = std::move(*recorded);
  } else if (synced == kOperationSucceeded || synced == kOperationWarnings) {
    rows_ = iteratorType_ == kIterateAll ? folder_->LoadRecords({kTBStatusGone, kTBStatusExcluded})
                                         : folder_->LoadRecords({kTBStatusDelivered, kTBStatusExcluded});
  }
  return synced;
}

void TBMorkFolderIterator::LogSummaryNotes(size_t cutTexts, const std::vector<TBSummaryRowNote>& notes) const {
  if (cutTexts > 0 && logger_) {
    logger_->Log(L"[Warning] The summary " + UTF8ToWString(folder_->SummaryPath()) + L" holds " +
                     std::to_wstring(cutTexts) + L" subjects, addresses or message ids of more than " +
                     std::to_wstring(kMaxSummaryTextBytes / 1024) + L" KB; each is cut to that length.",
                 false, true);
  }
  for (const TBSummaryRowNote& note : notes) {
    if (!logger_) break;
    const std::wstring message = L"[Warning] " + UTF8ToWString(folder_->MailPath()) + L", message " +
                                 std::to_wstring(note.messageKey) + L" at byte " + std::to_wstring(note.offset);
    if (note.keywordsCut) {
      logger_->Log(message + L": its summary row lists more tags and marks than the " +
                       std::to_wstring(kMaxStoredKeywordBytes / 1024) +
                       L" KB of them kept; those past it are left out.",
                   false, true);
    }
    if (note.numberOutOfRange) {
      logger_->Log(message +
                       L": its summary row holds a number wider than its cell (offset, size, date or flags), read as "
                       L"unknown.",
                   false, true);
    }
  }
}

bool TBMorkFolderIterator::RefuseUnreadableMailFile() {
  // A mail file that is gone or cannot be read is a folder that cannot be read, not one of
  // messages the client never downloaded: its messages are left out, with the file and the reason.
  const int readError = MailFileError();
  if (readError == 0) return false;
  const size_t needed = RowsNeedingMailFile();
  if (needed == 0) return false;
  if (logger_) {
    logger_->Log(L"[Error] Could not read the mail file " + UTF8ToWString(folder_->MailPath()) + L": " +
                     UTF8ToWString(ReadErrorText(readError)) + L"; the " + std::to_wstring(needed) +
                     (needed == 1 ? L" message" : L" messages") + L" of its summary " + (needed == 1 ? L"is" : L"are") +
                     L" left out.",
                 true, true);
  }
  rows_.clear();
  return true;
}

OperationResultCode TBMorkFolderIterator::BeginRowWalk(OperationResultCode synced) {
  const std::string& mailPath = folder_->MailPath();
  // In a walk of every item, a summary with no Mork this program reads leaves the mail file, when
  // the walk holds it open (or, for a store without a chosen folder, it opens as a regular file),
  // to be read alone.
  const bool fileAlone =
      iteratorType_ == kIterateAll && !mailPath.empty() &&
      (folder_->HoldsMailFile() || (!ChosenFolderOf(folder_->GetAssetStore()) && ReadErrorOf(mailPath) == 0));
  if (synced == kOperationWarnings && fileAlone) {
    // A damaged summary: the rows stored earlier may no longer be the file's; the file is read.
    rows_.clear();
    return BeginFileWalk(SummaryLeftOutLine(L"it is no summary this program can read"), true);
  }
  if (synced == kOperationWarnings) {
    pendingSkip_ = true;
    hasCurrent_ = true;
    if (logger_) {
      logger_->Log(L"[Warning] The summary " + UTF8ToWString(folder_->SummaryPath()) +
                       L" cannot be read: the messages of this folder cannot be found.",
                   true, true);
    }
    return kOperationSucceeded;
  }
  Increment();
  return kOperationSucceeded;
}

std::wstring TBMorkFolderIterator::SummaryLeftOutLine(const std::wstring& reason) const {
  return L"[Warning] The summary " + UTF8ToWString(folder_->SummaryPath()) + L" is left out: " + reason +
         L". The messages of " + UTF8ToWString(folder_->MailPath()) +
         L" are read from the mail file itself, those it marks deleted left out, without the states and tags the "
         L"summary holds.";
}

OperationResultCode TBMorkFolderIterator::BeginFileWalk(const std::wstring& warning, bool summaryLeftOut) {
  if (logger_) logger_->Log(warning, true, true);
  const std::string& mailPath = folder_->MailPath();
  const auto file =
      boost::make_shared<MBOXAssetFolder>(mailPath, folder_->GetName(), false, folder_->GetAssetStore(), folder_, 0);
  file->UpdateUnitCount();
  fileWalk_ = boost::make_shared<MBOXAssetFolderIterator>(presenter_, cancelable_, logger_, file);
  const OperationResultCode begun = fileWalk_->Begin();
  if (begun != kOperationSucceeded) return begun;
  if (summaryLeftOut) {
    // What the summary held of the messages is left out: one skipped item names it, first.
    pendingSkip_ = true;
    hasCurrent_ = true;
    return kOperationSucceeded;
  }
  NextFileMessage();
  return kOperationSucceeded;
}

void TBMorkFolderIterator::NextFileMessage() {
  fileCurrent_.reset();
  hasCurrent_ = false;
  // A message is one unit here, however many bytes of the mail file the walk counts for it.
  ZentrelCommon::ItemProgress::HoldUnits(1);
  for (; fileWalk_->HasCurrent(); fileWalk_->Increment()) {
    bool deleted = false;
    if (fileWalk_->CurrentMessageIsLarge()) {
      // Not held by the walk: parsed from the file now.
      fileCurrent_ = OneUnit(fileWalk_->GetCurrent(), folder_->ProfileTagNames());
      deleted = fileCurrent_ && MarkedDeleted(fileCurrent_->GetAsset());
    } else {
      deleted = MarkedDeleted(fileWalk_->CurrentMessage());
    }
    if (deleted) {
      fileCurrent_.reset();
      if (logger_) {
        logger_->Log(
            L"Deleted message left out: " + fileWalk_->CurrentLocation() + L" (its X-Mozilla-Status marks it expunged)",
            false, true);
      }
      continue;
    }
    hasCurrent_ = true;
    return;
  }
}

boost::shared_ptr<IAssetQueryResult> TBMorkFolderIterator::GetCurrent() {
  if (const DeferredLoad load = GetCurrentDeferred()) return LoadNow(load);
  return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
}

DeferredLoad TBMorkFolderIterator::GetCurrentDeferred() {
  if (fileWalk_ && !pendingSkip_) return CurrentFileMessage();
  if (pendingSkip_) {
    return Ready(boost::make_shared<SkippedAssetQueryResult>(0, folder_->SummaryPath(), kOperationSucceeded));
  }
  if (repeatsPending_) {
    return Ready(boost::make_shared<SkippedAssetQueryResult>(
        0, folder_->MailPath() + " (" + std::to_string(repeatedRows_) + " summary rows that repeat a message)",
        kOperationSucceeded));
  }
  if (!hasCurrent_ || !begun_ || index_ < 0 || static_cast<size_t>(index_) >= rows_.size()) return {};
  TBMsgRec& row = rows_[static_cast<size_t>(index_)];
  const std::string uid = std::to_string(row.identity);
  // A changes walk stops at an expunged row only when it was delivered before: it is gone now.
  if (row.queryStatus == kTBStatusGone || IsExpunged(row)) {
    hasOutcome_ = true;
    outcome_ = kTBStatusGone;
    return Ready(boost::make_shared<DeletedAssetQueryResult>(1, uid, kOperationSucceeded));
  }
  std::wstring location;
  TBMessageText text;
  std::optional<uint64_t> start;
  try {
    text = folder_->ReadMessageText(row, &location, &exported_, &start, &rows_);
  } catch (const fs::filesystem_error& error) {
    // The item fails; the row keeps its state for the next walk.
    hasOutcome_ = false;
    return Ready(boost::make_shared<NewAssetQueryResult>(nullptr, 1, uid, kOperationFailed,
                                                         location + L" (" + UTF8ToWString(error.what()) + L")"));
  }
  if (text.notInReplacement) {
    // The item fails; the row keeps its state for the next walk.
    hasOutcome_ = false;
    NoteMailFileReplaced();
    return Ready(boost::make_shared<NewAssetQueryResult>(
        nullptr, 1, uid, kOperationFailed, location,
        L"the mail file was replaced since the source was loaded, and the message is not in it"));
  }
  if (text.cutTo) {
    // The item fails; the row keeps its state for the next walk.
    hasOutcome_ = false;
    NoteMailFileCut(*text.cutTo);
    return Ready(boost::make_shared<NewAssetQueryResult>(
        nullptr, 1, uid, kOperationFailed, location,
        text.cutShort ? L"the mail file was cut since the source was loaded, and the message is cut short in it"
                      : L"the mail file was cut since the source was loaded, and the message is no longer in it"));
  }
  // Two rows that name one message: it went out with the first.
  if (!text.bytes) return RepeatedRow(row, uid, start.value_or(0));
  if (!text.placeholder && start) exported_.insert(*start);
  hasOutcome_ = true;
  outcome_ = text.placeholder ? kTBStatusPlaceholder : kTBStatusDelivered;
  if (iteratorType_ != kIterateChangesSinceLastRun && text.placeholder) LogPlaceholder(row);
  const AssetQueryKind kind =
      iteratorType_ != kIterateAll && row.queryStatus != kTBStatusNew ? kQueryModified : kQueryNew;
  return [text = std::move(text), uid, kind, location = std::move(location)] {
    return DeferredResult{boost::make_shared<AssetQueryResultBase>(TBMorkFolder::AssetOf(text), 1, uid,
                                                                   kOperationSucceeded, kind, location),
                          {}};
  };
}

DeferredLoad TBMorkFolderIterator::CurrentFileMessage() {
  if (!hasCurrent_) return {};
  if (fileCurrent_) return Ready(fileCurrent_);
  return [load = fileWalk_->GetCurrentDeferred(), tagNames = folder_->ProfileTagNames()] {
    DeferredResult loaded = load();
    loaded.result = OneUnit(loaded.result, tagNames);
    return loaded;
  };
}

DeferredLoad TBMorkFolderIterator::RepeatedRow(const TBMsgRec& row, const std::string& uid, uint64_t start) {
  hasOutcome_ = true;
  outcome_ = kTBStatusDelivered;
  if (iteratorType_ == kIterateAll) {
    // However many rows repeat messages, the walk names them once, with their count, at its end.
    if (repeatedRows_++ == 0) firstRepeat_ = {row.messageKey, start};
    return Ready(boost::make_shared<DeletedAssetQueryResult>(1, uid, kOperationSucceeded));
  }
  if (logger_) {
    logger_->Log(L"[Skipped] " + UTF8ToWString(folder_->MailPath()) + L", message " + std::to_wstring(row.messageKey) +
                     L": the summary names the message at byte " + std::to_wstring(start) +
                     L" again, which an earlier row of this folder gave.",
                 false, true);
  }
  return Ready(boost::make_shared<SkippedAssetQueryResult>(1, uid, kOperationSucceeded));
}

void TBMorkFolderIterator::NoteMailFileReplaced() {
  if (replacedNoted_ || !logger_) return;
  replacedNoted_ = true;
  logger_->Log(L"[Warning] The mail file " + UTF8ToWString(folder_->MailPath()) +
                   L" was replaced since the source was loaded: the messages of its summary that the file there "
                   L"now does not hold are left out, each named as failed.",
               true, true);
}

void TBMorkFolderIterator::NoteMailFileCut(uint64_t now) {
  if (cutNoted_ || !logger_) return;
  cutNoted_ = true;
  logger_->Log(L"[Warning] The mail file " + UTF8ToWString(folder_->MailPath()) +
                   L" changed while it was exported: it held " + std::to_wstring(folder_->MailBytesAtLoad()) +
                   L" bytes when the source was loaded and holds " + std::to_wstring(now) +
                   L" now; the messages its summary places past its new end, or running past it, are left out, each "
                   L"named as failed.",
               true, true);
}

void TBMorkFolderIterator::LogPlaceholder(const TBMsgRec& row) {
  if (!logger_) return;
  const boost::shared_ptr<IAssetStore> store = folder_->GetAssetStore();
  const bool postbox = store && store->GetStoreType() == kStorePostbox;
  logger_->Log(L"\n\n---------------------------------------- WARNING ----------------------------------------", false,
               true);
  logger_->Log(postbox ? L"Postbox has not downloaded following email from the server:"
                       : L"Thunderbird has not downloaded following email from the server:",
               false, true);
  logger_->Log(UTF8ToWString(row.displayDetail) + L"\n", false, true);
}

void TBMorkFolderIterator::Increment() {
  if (!begun_) return;
  if (fileWalk_) {
    if (pendingSkip_) {
      // Past the skipped summary, on to the file's first message.
      pendingSkip_ = false;
    } else if (fileWalk_->HasCurrent()) {
      fileWalk_->Increment();
    }
    NextFileMessage();
    return;
  }
  hasCurrent_ = false;
  if (repeatsPending_) {
    repeatsPending_ = false;
    return;
  }
  // Past the skipped summary item, if any, on to the rows stored earlier.
  pendingSkip_ = false;
  if (iteratorType_ == kIterateChangesSinceLastRun && hasOutcome_ && index_ >= 0 &&
      static_cast<size_t>(index_) < rows_.size()) {
    folder_->RecordOutcome(rows_[static_cast<size_t>(index_)], outcome_);
  }
  // An outcome belongs to the row it was fetched for.
  hasOutcome_ = false;
  outcome_ = 0;
  // The texts of a row handed out are not kept.
  if (index_ >= 0 && static_cast<size_t>(index_) < rows_.size()) {
    TBMsgRec& done = rows_[static_cast<size_t>(index_)];
    std::string().swap(done.messageId);
    std::string().swap(done.displayDetail);
  }
  ++index_;
  SkipExpunged();
  hasCurrent_ = static_cast<size_t>(index_) < rows_.size();
  if (!hasCurrent_ && repeatedRows_ > 0 && !repeatsNoted_) {
    repeatsNoted_ = true;
    if (logger_) {
      logger_->Log(L"[Skipped] " + UTF8ToWString(folder_->MailPath()) + L": " + std::to_wstring(repeatedRows_) +
                       L" rows of its summary name a message that an earlier row of this folder gave (the first: "
                       L"message " +
                       std::to_wstring(firstRepeat_.first) + L" at byte " + std::to_wstring(firstRepeat_.second) +
                       L"); each message went out once.",
                   true, true);
    }
    repeatsPending_ = true;
    hasCurrent_ = true;
  }
}

int TBMorkFolderIterator::MailFileError() const {
  const std::string& mailPath = folder_->MailPath();
  if (mailPath.empty() || folder_->HoldsMailFile()) return 0;
  std::error_code error;
  // A maildir folder's files are looked at one by one.
  if (fs::is_directory(mailPath, error)) return 0;
  return ReadErrorOf(mailPath);
}

size_t TBMorkFolderIterator::RowsNeedingMailFile() const {
  size_t needed = 0;
  for (const TBMsgRec& row : rows_) {
    if (IsExpunged(row) || row.queryStatus == kTBStatusGone) continue;
    // An IMAP message the client did not store offline is not in the file.
    if (folder_->FolderKind() == kTBFolderImap && row.flags && (*row.flags & fmt::kMessageFlagOffline) == 0) continue;
    ++needed;
  }
  return needed;
}

bool TBMorkFolderIterator::IsExpunged(const TBMsgRec& row) {
  return row.flags && (*row.flags & fmt::kMessageFlagExpunged) != 0;
}

void TBMorkFolderIterator::SkipExpunged() {
  for (; static_cast<size_t>(index_) < rows_.size(); ++index_) {
    const TBMsgRec& row = rows_[static_cast<size_t>(index_)];
    if (!IsExpunged(row)) return;
    // Of a changes walk, a row delivered before is handed out as gone.
    if (iteratorType_ == kIterateChangesSinceLastRun && row.queryStatus != kTBStatusNew) return;
    // Deleted messages stay in the mail file until the folder is compacted; they are not the
    // folder's any more.
    if (logger_) {
      logger_->Log(L"Deleted message left out: " + UTF8ToWString(folder_->MailPath()) + L", message " +
                       std::to_wstring(row.messageKey) + L" at byte " + std::to_wstring(row.offset) +
                       L" (its summary row marks it expunged)",
                   false, true);
    }
    if (iteratorType_ == kIterateChangesSinceLastRun) folder_->RecordOutcome(row, kTBStatusDelivered);
  }
}

OperationResultCode TBMorkFolderIterator::GetUnitCount(uint64_t& count) {
  if (iteratorType_ == kIterateChangesSinceLastRun) {
    count = 0;
    sqlite3* db = folder_->StateDatabase();
    const auto select = PrepareStateStatement(db,
                                              "SELECT COUNT(*) FROM `TBStore.MorkAssetsV1` WHERE `FOLDERID` = ?1 AND "
                                              "`QUERYSTATUS` <> 1 AND `QUERYSTATUS` <> 4;");
    CheckStateBind(db, BindInt64(select, 1, folder_->FolderId()), "Counting a folder's messages");
    if (StepStateStatement(db, select, "Counting a folder's messages")) {
      count = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0));
    }
  } else {
    count = static_cast<uint64_t>(folder_->GetUnitCount());
  }
  return kOperationSucceeded;
}

AssetInfo TBMorkFolderIterator::GetCurrentAssetInfo() {
  if (fileWalk_ && !pendingSkip_) return fileWalk_->GetCurrentAssetInfo();
  if (!hasCurrent_ || index_ < 0 || static_cast<size_t>(index_) >= rows_.size()) return AssetInfo::NoItem();
  return AssetInfo(std::to_string(rows_[static_cast<size_t>(index_)].identity), "", folder_->GetUID(), kAssetEmail,
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
