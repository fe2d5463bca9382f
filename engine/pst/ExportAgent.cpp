#include "engine/pst/ExportAgent.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/IAssetStore.h"
#include "engine/framework/IOutputStoreProvider.h"
#include "engine/pst/HeldCalls.h"
#include "engine/pst/ReadAhead.h"
#include "engine/pst/WalkBegunAhead.h"
#include "pst/ndb/io_error.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;

const std::wstring kDoubleRule(70, L'=');
const std::wstring kSingleRule(70, L'-');
const wchar_t kItemFailedLine[] = L"[Error] Error occurred while converting this item.\r\n";
// The items left out that the brief report names one by one; the detailed log names every one.
constexpr int64_t kLeftOutNamedInReport = 100;

// How bad a result is, so that the export keeps its worst one: a cancelled export is incomplete
// whatever else happened, a failure outweighs a warning. Codes outside the known ones count as
// failures.
int Severity(OperationResultCode code) {
  switch (code) {
    case kOperationSucceeded:
      return 0;
    case kOperationWarnings:
      return 1;
    case kOperationAborted:
      return 3;
    default:
      return 2;
  }
}

OperationResultCode Normalized(OperationResultCode code) {
  switch (code) {
    case kOperationSucceeded:
    case kOperationWarnings:
    case kOperationAborted:
      return code;
    default:
      return kOperationFailed;
  }
}

// The step code of an import code: only a busy conversion (6) asks for another try.
OperationResultCode StepCodeOfImport(uint32_t importCode) {
  switch (importCode) {
    case kImportWritten:
    case kImportIgnored:
      return kOperationSucceeded;
    case kImportNotAccepted:
      return kOperationWarnings;
    case kImportRetry:
      return kOperationBusy;
    case kImportCancelled:
      return kOperationAborted;
    default:
      return kOperationFailed;
  }
}

std::wstring CurrentDate() {
  const time_t now = std::time(nullptr);
  return UTF8ToWString(FormatRFC822Date(&now, nullptr));
}

std::wstring SupportAddress() {
  const boost::shared_ptr<IAppInfo> info = GetAppInfo(AppInfoHolder());
  return info ? UTF8ToWString(info->GetSupportAddress()) : std::wstring();
}

// The system's reason of a failed file operation: the errno of the PST file layer's error or of a
// system error of the generic or system category; 0 when the exception carries none.
int ErrorNumberOf(const std::exception& e) {
  if (const auto* io = dynamic_cast<const pstcore::io_error*>(&e)) return io->error_number();
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) return system->code().value();
  }
  return 0;
}

// What a user can do about the system's reason, for the reasons that are the disk's and not the
// data's; null for the others.
const wchar_t* PlainCauseOf(int errorNumber) {
  switch (errorNumber) {
    case ENOSPC:
      return L"The disk is full: make room on it, or choose an output folder on another disk, and export again.";
    case EDQUOT:
      return L"The disk quota of this user is used up: make room, or choose an output folder on another disk, and "
             L"export again.";
    case EFBIG:
      return L"The PST file has reached the largest file that this process may write (its file-size limit, ulimit "
             L"-f) or that the disk allows: raise the limit, or set a smaller maximum PST file size, and export again.";
    default:
      return nullptr;
  }
}

// The work of one DoExport call: its arguments, its outcome and the state of the folder at hand.
class ExportRun {
 public:
  ExportRun(const ExportAgent& agent, boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter,
            boost::shared_ptr<ZentrelCommon::ILogger> logger, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable,
            boost::shared_ptr<IOutputStoreProvider> provider, AssetIteratorType iteratorType, bool preserveFolderTree)
      : agent_(agent),
        presenter_(std::move(presenter)),
        logger_(std::move(logger)),
        cancelable_(std::move(cancelable)),
        provider_(std::move(provider)),
        iteratorType_(iteratorType),
        preserveFolderTree_(preserveFolderTree) {
    if (presenter_) ahead_.WatchItemProgress([this](int64_t units) { ShowItemProgress(units); });
  }

  void Start() {
    if (agent_.sourceIncomplete) outcome_.code = kOperationWarnings;
    LogBoth(L"Export process began at: " + CurrentDate());
    if (agent_.logPreamble && logger_) agent_.logPreamble(*logger_);
  }

  // Whether the user asked the export to stop.
  bool Cancelled() const { return cancelable_ && cancelable_->IsCancelled(); }

  // The header lines of a folder. Exceptions leave the export.
  void BeginFolder(const boost::shared_ptr<IAssetFolder>& folder, int64_t& foldersDone) {
    // The heading goes with the folder's first line, in one write.
    const ZentrelCommon::LinesTogether together(logger_, ZentrelCommon::LinesTogether::Written::kWithNextLine);
    const boost::shared_ptr<IAssetStore> store = folder->GetAssetStore();
    if (!hadFolder_ || store != previousStore_) {
      hadFolder_ = true;
      previousStore_ = store;
      const std::wstring path = store ? UTF8ToWString(store->GetSourcePath()) : std::wstring();
      LogBoth(L"Processing Content From: " + path);
      if (presenter_) presenter_->PostFilePath(path);
    }
    LogBoth(kDoubleRule);
    LogBoth(L"Begin processing Folder: " + LoggedPath(folder->GetFullPath()));
    LogFile(kDoubleRule);
    ++foldersDone;
    if (presenter_) {
      presenter_->SetOverallFoldersLabel(L"Overall: Folders [ " + std::to_wstring(foldersDone) + L" / " +
                                         std::to_wstring(agent_.totalFolderCount) + L" ]");
    }
  }

  // Writes the items of one folder; true when the export is to stop after it: on a cancel request,
  // and after an exception of no kind the interfaces name. A standard exception (the kinds
  // IAssetStore.h names) is caught here: the output folder in use is ended, so that what was
  // written reaches its file, and the folder counts as one with failed items.
  bool ExportFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    folderCode_ = kOperationSucceeded;
    currentOutput_.reset();
    folderFailed_ = false;
    stoppedPartway_ = false;
    counts_ = FolderCounts();
    itemsPassed_ = 0;
    walkCut_ = false;
    bool stop = false;
    try {
      stop = WalkFolder(folder);
    } catch (const std::exception& e) {
      FolderFailed();
      walkCut_ = true;
      LogBoth(L"Exception occurred during conversion - " + UTF8ToWString(e.what()));
      // Said once: every later folder meets the same disk.
      const wchar_t* plain = PlainCauseOf(ErrorNumberOf(e));
      if (plain != nullptr && saidCauses_.insert(plain).second) LogBoth(plain);
      EndCurrentOutputQuietly(folder);
    } catch (...) {
      // Of a kind no interface names, this is the export's edge: the export fails with the text
      // and goes no further, and its summary is still written.
      FolderFailed();
      walkCut_ = true;
      LogBoth(L"Unknown error occurred during conversion.");
      EndCurrentOutputQuietly(folder);
      stop = true;
      halted_ = true;
    }
    if (walkCut_) CountUnreached(folder);
    if (folderFailed_) failedFolders_.push_back(LoggedPath(folder->GetFullPath()));
    if (stoppedPartway_) stoppedIn_ = StoppedFolder{LoggedPath(folder->GetFullPath()), counts_.processed};
    return stop || Cancelled();
  }

  // The places of the empty folders kept (ExportAgent::keepEmptyFolders), made once every folder
  // has been walked, and only where the export wrote something: an export that found nothing
  // leaves no output file.
  void PlaceEmptyFolders() {
    if (halted_ || provider_->GetOutputStores().empty()) return;
    for (const boost::shared_ptr<IAssetFolder>& folder : emptyFolders_) {
      try {
        folderFailed_ = false;
        KeepFolder(folder);
        if (currentOutput_) EndCurrentOutput(folder);
      } catch (const std::exception& e) {
        FolderFailed();
        LogBoth(L"Exception occurred during conversion - " + UTF8ToWString(e.what()));
        EndCurrentOutputQuietly(folder);
      }
      if (folderFailed_) failedFolders_.push_back(LoggedPath(folder->GetFullPath()));
    }
  }

  // `next` is the first of `folders` whose walk was not begun.
  ExportOutcome Finish(const std::vector<boost::shared_ptr<IAssetFolder>>& folders, size_t next) {
    // A stop asked for while the last items were written, or between two folders, stopped the
    // export all the same: the user was told it would, and nothing here says otherwise.
    if (Cancelled()) Worsen(kOperationAborted);
    // Messages were saved and others left out: the export completed, with warnings. It failed where
    // it saved nothing, and where it went no further than an error of no known kind.
    if (outcome_.code == kOperationFailed && outcome_.processedCount > 0 && !halted_) {
      outcome_.code = kOperationWarnings;
    }
    // The output is closed and checked before the verdict is said: the verdict is said once, and
    // the true one.
    const OperationResultCode walked = outcome_.code;
    if (agent_.checkOutput) {
      Worsen(agent_.checkOutput(outcome_));
      if (Cancelled()) Worsen(kOperationAborted);
    }
    LogBoth(kSingleRule);
    LogOutcome(outcome_.code != walked);
    LogTotals();
    if (!failedFolders_.empty()) {
      LogBoth(L"Folders with items that failed or could not be read:");
      for (const std::wstring& path : failedFolders_) LogBoth(L"    " + path);
    }
    if (outcome_.code == kOperationAborted || halted_) LogNotExported(folders, next);
    LogBoth(L"Export process ended at: " + CurrentDate());
    return outcome_;
  }

 private:
  // The sentence of the brief report that says how the export ended; `byOutputCheck`: the check of
  // the output (ExportAgent::checkOutput) made it worse than the walk left it.
  void LogOutcome(bool byOutputCheck) {
    switch (outcome_.code) {
      case kOperationAborted:
        LogBoth(L"Operation canceled by user.\n");
        break;
      case kOperationFailed:
        LogBoth(L"Operation failed. Look in the detailed log for the lines marked \"[Error]\".\n");
        break;
      case kOperationWarnings:
        if (byOutputCheck) {
          LogBoth(L"Operation completed partially: look in this report for the lines marked \"[Warning]\".\n");
          break;
        }
        // Each mark as the log writes it.
        LogBoth(
            L"Operation completed partially: some items were skipped, left out or written incomplete. Look in the "
            L"detailed log for the lines marked \"[Error]\", \"[Skipped]\", \"[Warning]\" or \"WARNING\", and for "
            L"\"Not read\" and \"Not taken\".\n");
        break;
      default:
        LogBoth(L"Operation completed successfully.\n");
        break;
    }
  }

  // The brief report's totals: the items written, left out and written incomplete, and the folders
  // that could not be read; each line only where it counts something.
  void LogTotals() {
    if (outcome_.processedCount >= 1) {
      LogBoth(L"Total number of items processed: " + std::to_wstring(outcome_.processedCount));
    }
    if (outcome_.associatedCount >= 1) {
      LogBoth(L"Total number of associated items (views, rules, forms, settings) copied: " +
              std::to_wstring(outcome_.associatedCount));
    }
    if (outcome_.failedCount > 0 || outcome_.skippedCount != 0) {
      // The sentence that sends the user to the support team only where there is an address.
      const std::wstring address = SupportAddress();
      LogBoth(L"Total number of items skipped or failed: " +
              std::to_wstring(outcome_.failedCount + outcome_.skippedCount) +
              (address.empty() ? std::wstring()
                               : L" (Please contact our Support Team for assistance at " + address + L")"));
    }
    if (outcome_.incompleteCount > 0) {
      LogBoth(L"Total number of items written incomplete (see \"Written incomplete\" in the detailed log): " +
              std::to_wstring(outcome_.incompleteCount));
    }
    if (outcome_.failedFolderCount > 0) {
      LogBoth(L"Total number of folders that could not be read: " + std::to_wstring(outcome_.failedFolderCount));
    }
    if (leftOutItems_ > kLeftOutNamedInReport) {
      LogBoth(L"Items left out and not named above (the detailed log names each): " +
              std::to_wstring(leftOutItems_ - kLeftOutNamedInReport));
    }
    if (outcome_.incompleteCount > kLeftOutNamedInReport) {
      LogBoth(L"Items written incomplete and not named above (the detailed log names each): " +
              std::to_wstring(outcome_.incompleteCount - kLeftOutNamedInReport));
    }
  }

  struct FolderCounts {
    int64_t processed = 0;
    int64_t associated = 0;
    int64_t failed = 0;
    int64_t ignored = 0;
    int64_t skipped = 0;
  };

  // The folder's iterator. It may be begun and walked on other threads: its log and progress calls
  // are made in the order of the walk.
  boost::shared_ptr<IAssetIterator> MakeIterator(const boost::shared_ptr<IAssetFolder>& folder) const {
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter> iteratorPresenter =
        presenter_ ? boost::make_shared<OrderedPresenter>(presenter_) : nullptr;
    const boost::shared_ptr<ZentrelCommon::ILogger> iteratorLogger =
        logger_ ? boost::make_shared<OrderedLogger>(logger_) : nullptr;
    return folder->GetAssetIterator(iteratorType_, iteratorPresenter, cancelable_, iteratorLogger);
  }

  // Drops an iterator begun ahead on the thread that began it, however the walk ends.
  struct EndBegunAhead {
    WalkBegunAhead& ahead;
    boost::shared_ptr<IAssetIterator>& iterator;
    bool begunAhead = false;
    ~EndBegunAhead() {
      if (begunAhead) ahead.Drop(std::move(iterator));
    }
  };

  bool WalkFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    boost::shared_ptr<IAssetIterator> iterator;
    // Begin's first answer, when the walk was begun ahead.
    std::optional<OperationResultCode> answered;
    // An iterator begun ahead ends on the thread that began it, however the walk ends.
    EndBegunAhead endBegunAhead{begunAhead_, iterator};
    if (TakeIterator(folder, endBegunAhead, answered)) return true;
    if (!iterator) {
      LogFile(L"[Error] Failed to retrieve items of this folder.");
      FolderUnreadable();
      return false;
    }
    if (const std::optional<bool> stop = BeginFolderWalk(*iterator, answered)) return *stop;
    std::optional<uint64_t> units;
    if (!ShowFolderUnits(folder, *iterator, units)) return false;

    folderMapped_ = false;
    WalkItemsAhead(folder, iterator, units);
    // A folder walked to its end gets its place, even when a stop came meanwhile.
    if (preserveFolderTree_ && !folderMapped_ && !stoppedPartway_) {
      if ((folder->GetFolderFlags() & kFolderFlagKeptWhenEmpty) != 0) {
        KeepFolder(folder);
      } else if (agent_.keepEmptyFolders) {
        emptyFolders_.push_back(folder);
      }
    }
    EndFolder(folder);
    return folderCode_ == kOperationAborted;
  }

  // The folder's iterator, into `end.iterator`: the walk begun ahead for it, whose calls are made
  // and whose exception is thrown here, with Begin's answer in `answered`; else a new one. True when
  // the export is to stop: it was cancelled while the walk was being begun ahead.
  bool TakeIterator(const boost::shared_ptr<IAssetFolder>& folder, EndBegunAhead& end,
                    std::optional<OperationResultCode>& answered) {
    std::optional<WalkBegunAhead::Begun> ahead = begunAhead_.Take(folder);
    if (!ahead) {
      end.iterator = MakeIterator(folder);
      return false;
    }
    end.begunAhead = true;
    // Held for the thread that began it before anything here may throw.
    end.iterator = std::move(ahead->iterator);
    // Begun while the folder before was written: its calls are made here, where Begin would
    // have made them, and what it threw is thrown here.
    for (const std::function<void()>& call : ahead->calls) call();
    if (ahead->error) std::rethrow_exception(ahead->error);
    if (!end.iterator && ahead->code == kOperationAborted) {
      // Cancelled while the walk was still being begun on its thread.
      Worsen(kOperationAborted);
      return true;
    }
    answered = ahead->code;
    return false;
  }

  // Begins the walk (the answer of a walk begun ahead stands for the first try); nothing when it
  // began, else whether the export is to stop, the folder counted unreadable where it is not.
  std::optional<bool> BeginFolderWalk(IAssetIterator& iterator, std::optional<OperationResultCode>& answered) {
    // Begin may already walk to the end of a large first item: its progress is shown once the
    // folder's units are known. (A walk begun ahead did so on its own thread, unseen.)
    folderUnits_ = 0;
    folderUnitsDone_ = 0;
    itemProgress_.Reset();
    shownItemUnits_ = 0;
    const OperationResultCode begun = Retry([&] {
      if (!answered) return iterator.Begin();
      const OperationResultCode code = *answered;
      answered.reset();
      return code;
    });
    if (begun == kOperationSucceeded) return std::nullopt;
    if (Cancelled() || begun == kOperationAborted) {
      StopSeen();
      return true;
    }
    LogFile(L"[Error] Failed to retrieve items of this folder.");
    FolderUnreadable();
    return false;
  }

  // The folder's units into `units` where the iterator tells them, and shown; false, the folder
  // counted unreadable, when a presenter needs them and the iterator cannot tell them.
  bool ShowFolderUnits(const boost::shared_ptr<IAssetFolder>& folder, IAssetIterator& iterator,
                       std::optional<uint64_t>& units) {
    uint64_t count = 0;
    const bool counted = iterator.GetUnitCount(count) == kOperationSucceeded;
    if (presenter_) {
      if (!counted) {
        LogFile(L"[Error] Failed to retrieve Unit count for this folder.");
        FolderUnreadable();
        return false;
      }
      presenter_->SetCurrentTotal(static_cast<int64_t>(count));
      presenter_->SetCurrentName(L"Folder: " + folder->GetName());
      folderUnits_ = static_cast<int64_t>(count);
      ShowItemProgress(itemProgress_.UnitsDone());
    }
    if (counted) units = count;
    return true;
  }

  // Writes the folder's items, walked ahead of the writing, while the next folders' walks are begun.
  void WalkItemsAhead(const boost::shared_ptr<IAssetFolder>& folder, const boost::shared_ptr<IAssetIterator>& iterator,
                      const std::optional<uint64_t>& units) {
    ahead_.Start(iterator, units);
    // The next folders' walks are begun meanwhile where they allow it.
    BeginFoldersAhead();
    // Ends the walk however the items end: nothing of it is used past here.
    struct EndWalk {
      ReadAhead& ahead;
      ~EndWalk() { ahead.Finish(); }
    } endWalk{ahead_};
    WalkItems(folder, ahead_);
  }

  void WalkItems(const boost::shared_ptr<IAssetFolder>& folder, ReadAhead& iterator) {
    boost::shared_ptr<IAssetQueryResult> item;
    boost::shared_ptr<IAsset> asset;
    for (;;) {
      iterator.Release(item, asset);
      if (!iterator.HasCurrent()) break;
      item = FetchCurrent(iterator);
      asset = item ? item->GetAsset() : nullptr;
      if (Cancelled()) {
        StopSeen();
        return;
      }
      const int64_t units = item ? item->GetUnits() : 0;
      if (PassOver(item, asset, iterator, units)) continue;
      if (!WriteItem(folder, item, asset, units)) return;
      NextItem(iterator, units);
    }
  }

  // The item at hand, asked for again while the source is busy.
  boost::shared_ptr<IAssetQueryResult> FetchCurrent(ReadAhead& iterator) {
    boost::shared_ptr<IAssetQueryResult> item;
    Retry([&]() -> OperationResultCode {
      item = iterator.GetCurrent();
      if (Cancelled()) return kOperationAborted;
      return item ? item->GetStatus() : kOperationSucceeded;
    });
    return item;
  }

  // Moves past an item that is not to be written: deleted or skipped in the source, refused by the
  // agent's filter, or not read from its source (counted failed). True when the item was one.
  bool PassOver(const boost::shared_ptr<IAssetQueryResult>& item, const boost::shared_ptr<IAsset>& asset,
                ReadAhead& iterator, int64_t units) {
    if (item && item->GetKind() == kQueryDeleted) {
      MoveOn(iterator);
      return true;
    }
    if (item && item->GetKind() == kQuerySkipped) {
      NameLeftOut(L"[Skipped] The source could not supply the item " + UTF8ToWString(item->GetUID()));
      CountSkipped();
      NextItem(iterator, units);
      return true;
    }
    if (agent_.assetFilter && !agent_.assetFilter(asset)) {
      MoveOn(iterator);
      return true;
    }
    if (!asset) {
      // Reading the item from the source failed, and nothing was converted: one line says where
      // and why.
      const std::wstring reason = item ? item->GetFailureReason() : std::wstring();
      CountFailed(item, reason.empty() ? std::wstring(L"the item could not be read from its source") : reason, false);
      NextItem(iterator, units);
      return true;
    }
    return false;
  }

  // Writes the item into its output folder, counted as its writing went; an item whose folder
  // cannot be mapped counts as failed. False when the export stopped before the item was written.
  // REQUIRES: `asset` is the item's.
  bool WriteItem(const boost::shared_ptr<IAssetFolder>& folder, const boost::shared_ptr<IAssetQueryResult>& item,
                 const boost::shared_ptr<IAsset>& asset, int64_t units) {
    if (presenter_) presenter_->PostMessage(asset->GetName());
    {
      // The item's name and an empty line after it, in one write: that of the next line, which
      // tells what came of the item; a name written before the item is in its file would tell of
      // an item that a cut leaves out.
      const ZentrelCommon::LinesTogether together(logger_, ZentrelCommon::LinesTogether::Written::kWithNextLine);
      LogFile(asset->GetName() + L"\n");
    }

    boost::shared_ptr<IAssetFolderMutable> output;
    const OperationResultCode mapped = Retry(
        [&] { return provider_->GetOutputFolder(folder, asset, !preserveFolderTree_, cancelable_, logger_, output); });
    if (StoppedWhileMapping(mapped)) {
      StopSeen();
      return false;
    }
    if (mapped != kOperationSucceeded || !output) {
      LogFile(L"[Error] Failed to map this folder: " + LoggedPath(folder->GetFullPath()));
      Worsen(kOperationFailed);
      ++outcome_.failedCount;
      ++counts_.failed;
      folderFailed_ = true;
      return true;
    }
    folderMapped_ = true;
    UseOutput(folder, output);
    return ImportItem(item, asset, units);
  }

  // Imports the item, of `units`, into the output folder in use and counts it; false when the
  // export stopped before the item was written.
  bool ImportItem(const boost::shared_ptr<IAssetQueryResult>& item, const boost::shared_ptr<IAsset>& asset,
                  int64_t units) {
    AssetOperationResult result{kImportFailed, "", ""};
    // What the writing reports is mapped onto the item's units.
    ZentrelCommon::ItemProgress::ReportUnits(units);
    Retry([&] {
      result = currentOutput_->ImportAsset(asset, presenter_, cancelable_, logger_, item->GetUID());
      return StepCodeOfImport(result.code);
    });
    if (result.code == kImportRetry || (result.code == kImportCancelled && Cancelled())) {
      // Still busy when the cancel request came, or given up at it in the middle of its writing:
      // the item was not written. An item given up with no stop asked is a failed one.
      StopSeen();
      return false;
    }
    CountImport(item, result, (asset->GetAssetFlags() & kAssetFlagAssociated) != 0);
    if (result.code == kImportWritten || result.code == kImportWrittenSizeLimitReached) {
      CountIncomplete(item, *asset, result.leftOut);
    }
    return true;
  }

  // Whether the mapping of an output folder ended as `mapped` because of the stop: still busy when
  // it came, or the output file being made given up at it.
  bool StoppedWhileMapping(OperationResultCode mapped) const {
    return (mapped == kOperationBusy || mapped == kOperationAborted) && Cancelled();
  }

  // Makes `output` the output folder in use, ending the one before and beginning it.
  void UseOutput(const boost::shared_ptr<IAssetFolder>& folder, const boost::shared_ptr<IAssetFolderMutable>& output) {
    if (output == currentOutput_) return;
    if (currentOutput_) EndCurrentOutput(folder);
    output->BeginImport(folder, presenter_, cancelable_, logger_);
    currentOutput_ = output;
  }

  // Makes the place of a folder that had no item written in the output: its output folder, begun
  // here and ended with the folder.
  void KeepFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    boost::shared_ptr<IAssetFolderMutable> output;
    const OperationResultCode mapped =
        Retry([&] { return provider_->GetOutputFolder(folder, nullptr, false, cancelable_, logger_, output); });
    if (mapped != kOperationSucceeded || !output) {
      if (StoppedWhileMapping(mapped)) {
        StopSeen();
        return;
      }
      LogFile(L"[Error] Failed to map this folder: " + LoggedPath(folder->GetFullPath()));
      Worsen(kOperationFailed);
      folderFailed_ = true;
      return;
    }
    UseOutput(folder, output);
  }

  void CountImport(const boost::shared_ptr<IAssetQueryResult>& item, const AssetOperationResult& result,
                   bool associated) {
    switch (result.code) {
      case kImportWritten:
      // The item is in the file, which is now full: the provider begins the next file for the
      // next item, so this one is written exactly once.
      case kImportWrittenSizeLimitReached:
        if (associated) {
          ++outcome_.associatedCount;
          ++counts_.associated;
          break;
        }
        ++outcome_.processedCount;
        ++counts_.processed;
        break;
      case kImportNotAccepted:
        CountSkipped();
        break;
      case kImportIgnored:
        ++outcome_.ignoredCount;
        ++counts_.ignored;
        break;
      default:
        CountFailed(item,
                    result.message.empty() ? std::wstring(L"the conversion failed") : UTF8ToWString(result.message));
        break;
    }
  }

  // The line of an item left out: in the log, and in the brief report for the first of them (past
  // those, the report counts them).
  void NameLeftOut(const std::wstring& line) {
    if (++leftOutItems_ <= kLeftOutNamedInReport) {
      LogBoth(line);
    } else {
      LogFile(line);
    }
  }

  void CountSkipped() {
    Worsen(kOperationWarnings);
    ++outcome_.skippedCount;
    ++counts_.skipped;
  }

  // Logs the failed item with where it stands in its source and why; `converting`: its conversion
  // failed, which a line of its own then says.
  void CountFailed(const boost::shared_ptr<IAssetQueryResult>& item, const std::wstring& reason,
                   bool converting = true) {
    Worsen(kOperationFailed);
    ++outcome_.failedCount;
    ++counts_.failed;
    folderFailed_ = true;
    NameLeftOut(L"[Error] Failed item: " + WhereOf(item) + L" - " + reason);
    if (converting) LogFile(kItemFailedLine);
  }

  // An item written without some of its parts (`leftOut`, as its conversion named them), or as
  // far as its source holds it (kAssetFlagIncomplete: a message the mail client had not
  // downloaded whole, which the source logged): counted as written incomplete and named, with
  // what it lacks, in the log and, for the first of them, in the brief report. The export then
  // does not say that it converted everything.
  void CountIncomplete(const boost::shared_ptr<IAssetQueryResult>& item, const IAsset& asset,
                       const std::vector<std::wstring>& leftOut) {
    const bool partial = (asset.GetAssetFlags() & kAssetFlagIncomplete) != 0;
    if (leftOut.empty() && !partial) return;
    Worsen(kOperationWarnings);
    std::wstring lacks = partial ? L"its source holds only a part of it" : L"";
    for (const std::wstring& part : leftOut) lacks += (lacks.empty() ? L"" : L"; ") + part;
    const std::wstring line = L"[Warning] Written incomplete: " + WhereOf(item) + L" - " + lacks;
    if (++outcome_.incompleteCount <= kLeftOutNamedInReport) {
      LogBoth(line);
    } else {
      LogFile(line);
    }
  }

  // Where the item stands in its source; its name, on one line, when the source does not say.
  static std::wstring WhereOf(const boost::shared_ptr<IAssetQueryResult>& item) {
    std::wstring where = item ? item->GetSourceLocation() : std::wstring();
    if (where.empty() && item && item->GetAsset()) {
      for (const wchar_t c : item->GetAsset()->GetName()) {
        if (c != L'\r' && c != L'\n') {
          where += c;
        } else if (!where.empty() && !where.ends_with(L", ")) {
          where += L", ";
        }
      }
      if (where.ends_with(L", ")) where.resize(where.size() - 2);
    }
    return where.empty() ? std::wstring(L"(unnamed)") : where;
  }

  void FolderUnreadable() {
    ++outcome_.failedFolderCount;
    walkCut_ = true;
    FolderFailed();
  }

  // A folder whose walk ended before its end, not by a stop: the items the load counted in it
  // (where its source counts them) that the walk did not move past count as failed, named in one
  // line with the folder.
  void CountUnreached(const boost::shared_ptr<IAssetFolder>& folder) {
    const std::optional<int64_t> counted = folder->GetItemCountAtLoad();
    if (!counted || *counted <= itemsPassed_) return;
    const int64_t unreached = *counted - itemsPassed_;
    Worsen(kOperationFailed);
    outcome_.failedCount += unreached;
    counts_.failed += unreached;
    folderFailed_ = true;
    NameLeftOut(L"[Error] Failed items: " + std::to_wstring(unreached) + L" of the " + std::to_wstring(*counted) +
                L" items the load counted in the folder " + LoggedPath(folder->GetFullPath()) +
                L" - its walk ended before them");
  }

  // A folder that cannot be read, or whose walk ended in an exception, does not stop the export;
  // the other folders still go out.
  void FolderFailed() {
    Worsen(kOperationFailed);
    folderFailed_ = true;
    folderCode_ = kOperationSucceeded;
  }

  void NextItem(ReadAhead& iterator, int64_t units) {
    if (presenter_) presenter_->Advance(units);
    folderUnitsDone_ += units;
    MoveOn(iterator);
  }

  // Moves past the item at hand; the progress shown of it ends.
  void MoveOn(ReadAhead& iterator) {
    ++itemsPassed_;
    itemProgress_.Reset();
    shownItemUnits_ = 0;
    iterator.Increment();
  }

  // Shows how far the work on the item at hand has come: never past what the folder has left,
  // never going back; the item's Advance ends it.
  void ShowItemProgress(int64_t units) {
    units = std::min(units, folderUnits_ - folderUnitsDone_);
    if (units <= shownItemUnits_) return;
    shownItemUnits_ = units;
    presenter_->ShowItemProgress(units);
  }

  void EndFolder(const boost::shared_ptr<IAssetFolder>& folder) {
    const boost::shared_ptr<IAssetFolderMutable> output = currentOutput_ ? EndImportOfCurrentOutput(folder) : nullptr;
    // The folder's closing lines, those of its output among them, in one write: that of the next
    // line (the next folder's first), which a line of what was saved would not wait for.
    const ZentrelCommon::LinesTogether together(logger_, ZentrelCommon::LinesTogether::Written::kWithNextLine);
    if (output) LogSavedAs(*output);
    LogFile(kSingleRule);
    LogFile(L"End processing Folder: " + folder->GetName());
    LogBoth(L"Processed Item Count: " + std::to_wstring(counts_.processed));
    if (counts_.associated >= 1) LogBoth(L"Associated Item Count: " + std::to_wstring(counts_.associated));
    if (counts_.skipped >= 1) LogBoth(L"Skipped Item Count: " + std::to_wstring(counts_.skipped));
    if (counts_.failed >= 1) LogBoth(L"Failed Item Count: " + std::to_wstring(counts_.failed));
    LogBoth(L"");
  }

  void EndCurrentOutput(const boost::shared_ptr<IAssetFolder>& source) {
    const boost::shared_ptr<IAssetFolderMutable> output = EndImportOfCurrentOutput(source);
    const ZentrelCommon::LinesTogether together(logger_);
    LogSavedAs(*output);
  }

  // Ends the import into the output folder in use and answers it; none is in use afterwards.
  boost::shared_ptr<IAssetFolderMutable> EndImportOfCurrentOutput(const boost::shared_ptr<IAssetFolder>& source) {
    const boost::shared_ptr<IAssetFolderMutable> output = std::move(currentOutput_);
    currentOutput_.reset();
    output->EndImport(source, presenter_, cancelable_, logger_);
    return output;
  }

  void LogSavedAs(IAssetFolderMutable& output) {
    const boost::shared_ptr<IAssetStore> store = output.GetAssetStore();
    LogFile(kSingleRule);
    LogFile(L"Saved As: " + (store ? UTF8ToWString(store->GetSourcePath()) : std::wstring()) +
            LoggedPath(output.GetFullPath()));
    LogBoth(L"");
  }

  // After an exception: ends the output folder in use so that its file takes what was written;
  // a second failure there of a standard kind is only written to the diagnostic channel, as the
  // first is the one to report.
  void EndCurrentOutputQuietly(const boost::shared_ptr<IAssetFolder>& source) {
    if (!currentOutput_) return;
    const boost::shared_ptr<IAssetFolderMutable> output = std::move(currentOutput_);
    currentOutput_.reset();
    try {
      output->EndImport(source, presenter_, cancelable_, logger_);
    } catch (const std::exception& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent::DoExport - ending the output folder failed: %s\n", e.what());
    }
  }

  template <class Step>
  OperationResultCode Retry(Step step) {
    return static_cast<OperationResultCode>(RetryWithDelay(
        [&] { return static_cast<int>(step()); }, wake_, agent_.retryDelaySeconds, -1, [this] { return Cancelled(); }));
  }

  // The export stops in the folder at hand, before its end.
  void StopSeen() {
    Worsen(kOperationAborted);
    stoppedPartway_ = true;
  }

  // Names what a stopped export did not write: the folder it stopped in, with the items of it that
  // were written, and the folders it did not begin, their count and the first of them in the brief
  // report and each in the log.
  void LogNotExported(const std::vector<boost::shared_ptr<IAssetFolder>>& folders, size_t next) {
    if (stoppedIn_) {
      LogBoth(L"Stopped in the folder " + stoppedIn_->path + L": " + std::to_wstring(stoppedIn_->processed) +
              (stoppedIn_->processed == 1 ? L" item" : L" items") + L" of it written, the rest not exported.");
    }
    if (next >= folders.size()) {
      if (!stoppedIn_ && outcome_.code == kOperationAborted) {
        LogBoth(L"Every folder chosen had been exported when the export stopped.");
      }
      return;
    }
    LogBoth(L"Folders not exported: " + std::to_wstring(folders.size() - next) + L", the first of them " +
            LoggedPath(folders[next]->GetFullPath()) + L" (the detailed log names each).");
    for (size_t i = next; i < folders.size(); ++i) LogFile(L"Not exported: " + LoggedPath(folders[i]->GetFullPath()));
  }

  void Worsen(OperationResultCode code) {
    code = Normalized(code);
    if (Severity(code) > Severity(outcome_.code)) outcome_.code = code;
    if (Severity(code) > Severity(folderCode_)) folderCode_ = code;
  }

  void LogBoth(const std::wstring& line) {
    if (logger_) logger_->Log(line, true, true);
  }
  void LogFile(const std::wstring& line) {
    if (logger_) logger_->Log(line, false, true);
  }

  const ExportAgent& agent_;
  const boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  const boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  const boost::shared_ptr<IOutputStoreProvider> provider_;
  const AssetIteratorType iteratorType_;
  const bool preserveFolderTree_;

  // Nobody signals it: every wait for a busy step lasts its full delay unless cancelled.
  boost::condition_variable wake_;
  ExportOutcome outcome_;
  bool hadFolder_ = false;
  boost::shared_ptr<IAssetStore> previousStore_;
  boost::shared_ptr<IAssetFolderMutable> currentOutput_;
  FolderCounts counts_;
  // The worst result of the folder at hand; only a cancel request in it stops the export.
  OperationResultCode folderCode_ = kOperationSucceeded;
  // Whether an item of the folder at hand failed, or the folder could not be read.
  bool folderFailed_ = false;
  // The items of the folder at hand the walk moved past (written, failed, skipped or passed
  // over), and whether its walk ended before its end, not by a stop (CountUnreached).
  int64_t itemsPassed_ = 0;
  bool walkCut_ = false;
  // Whether an item of the folder at hand was given an output folder.
  bool folderMapped_ = false;
  // Whether the export stopped in the folder at hand before the end of its walk.
  bool stoppedPartway_ = false;
  // The folder the export stopped in before its end, and the items of it written.
  struct StoppedFolder {
    std::wstring path;
    int64_t processed = 0;
  };
  std::optional<StoppedFolder> stoppedIn_;
  // The full paths of the folders in which items failed, for the brief report.
  std::vector<std::wstring> failedFolders_;
  // The folders walked to their end without an item written, kept all the same (PlaceEmptyFolders).
  std::vector<boost::shared_ptr<IAssetFolder>> emptyFolders_;
  // The plain causes already told.
  std::set<const wchar_t*> saidCauses_;
  // The items left out, each named in the log.
  int64_t leftOutItems_ = 0;
  // An error of no known kind stopped the export before its last folder.
  bool halted_ = false;
  // The folder's units, and those its items added (Advance).
  int64_t folderUnits_ = 0;
  int64_t folderUnitsDone_ = 0;
  // The units of the item at hand shown so far (ShowItemProgress).
  int64_t shownItemUnits_ = 0;
  // The progress of the item at hand as the export thread's work reports it (finding the item in
  // the source, preparing or writing it), shown as it comes.
  ZentrelCommon::ItemProgress itemProgress_{[this] { ShowItemProgress(itemProgress_.UnitsDone()); }};
  const ZentrelCommon::ItemProgress::Scope reportsHere_{presenter_ ? &itemProgress_ : nullptr};
  // Walks each folder's items ahead of the writing, on threads that serve the whole export once it
  // has written its first items alone (ExportAgent::writtenAloneFirst). Destroyed before what is
  // declared above: its threads stop before the rest of the run goes.
  ReadAhead ahead_{cancelable_, 0, agent_.writtenAloneFirst};
  // The folders of the export, the one at hand, and how far the walks begun ahead were asked for:
  // the walks of the folders after it are begun while its items are written.
  const std::vector<boost::shared_ptr<IAssetFolder>>* folders_ = nullptr;
  size_t folderAt_ = 0;
  size_t askedAhead_ = 0;
  // Destroyed first: its threads stop, and end what they began, before the read-ahead's.
  WalkBegunAhead begunAhead_{[this](const boost::shared_ptr<IAssetFolder>& folder) { return MakeIterator(folder); },
                             cancelable_};

  // Asks for the walks of the folders after the one at hand to be begun, in the export's order, up
  // to WalkBegunAhead::kFoldersAhead of them and never past a folder that does not allow it: that
  // one is begun where the export reaches it, with nothing begun on the other threads meanwhile.
  void BeginFoldersAhead() {
    if (folders_ == nullptr) return;
    askedAhead_ = std::max(askedAhead_, folderAt_ + 1);
    while (askedAhead_ < folders_->size() && askedAhead_ <= folderAt_ + WalkBegunAhead::kFoldersAhead) {
      const boost::shared_ptr<IAssetFolder>& next = (*folders_)[askedAhead_];
      if (!next || !next->MayBeginAhead()) break;
      begunAhead_.BeginAhead(next);
      ++askedAhead_;
    }
  }

 public:
  // The folders the export walks, and the one it is at.
  void SetFolders(const std::vector<boost::shared_ptr<IAssetFolder>>& folders, size_t at) {
    folders_ = &folders;
    folderAt_ = at;
  }
};

}  // namespace

std::wstring LoggedPath(const std::wstring& path) {
  if (path.size() <= kLoggedPathLimit) return path;
  constexpr size_t kHead = (kLoggedPathLimit - 3) / 2;
  constexpr size_t kTail = kLoggedPathLimit - 3 - kHead;
  std::wstring head = path.substr(0, kHead);
  // Ends with the "/" after the last whole name; a name longer than the end is cut.
  const size_t lastSlash = head.rfind(L'/');
  if (lastSlash != std::wstring::npos && lastSlash > 0) head.resize(lastSlash + 1);
  std::wstring tail = path.substr(path.size() - kTail);
  // Begins with the "/" before the first whole name.
  const size_t firstSlash = tail.find(L'/');
  if (firstSlash != std::wstring::npos && firstSlash + 1 < tail.size()) tail.erase(0, firstSlash);
  return head + L"..." + tail;
}

ExportOutcome ExportAgent::DoExport(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                    const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<IOutputStoreProvider>& outputProvider,
                                    AssetIteratorType iteratorType, bool preserveFolderTree, int64_t& foldersDone) {
  ExportRun run(*this, presenter, logger, cancelable, outputProvider, iteratorType, preserveFolderTree);
  run.Start();
  size_t next = 0;
  while (next < folders.size()) {
    run.BeginFolder(folders[next], foldersDone);
    run.SetFolders(folders, next);
    if (run.ExportFolder(folders[next++])) break;
  }
  run.PlaceEmptyFolders();
  return run.Finish(folders, next);
}

void ScopedOutputStoresClose::Close() {
  if (!provider_) return;
  const boost::shared_ptr<IOutputStoreProvider> provider = std::move(provider_);
  provider_.reset();
  // Also called by the destructor, which may run while an exception leaves the export: nothing
  // may leave it.
  try {
    provider->CloseOutputStores({}, {});
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent - closing the output stores failed: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ExportAgent - closing the output stores failed\n");
  }
}

}  // namespace ZentrelMIMEEngineCommon
