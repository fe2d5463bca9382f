// The export loop: walks the selected source folders item by item, asks the output-store provider
// where each item goes, writes it there, counts what happened, writes the export log (the brief
// report and the detailed log) and drives the progress display. It sees only the asset interfaces
// and the provider, never a file format.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/framework/AssetTypes.h"
#include "engine/framework/ExternalTypes.h"
#include "engine/pst/ReadAhead.h"

namespace ZentrelMIMEEngineCommon {

class IAsset;
class IAssetFolder;
class IOutputStoreProvider;

// What one export did. Every field starts at zero.
struct ExportOutcome {
  // The worst result seen: kOperationAborted over kOperationFailed over kOperationWarnings over
  // kOperationSucceeded.
  OperationResultCode code = kOperationSucceeded;
  int64_t processedCount = 0;  // items written
  // Items not written: failed conversions, items that could not be loaded and items for which no
  // output folder could be had.
  int64_t failedCount = 0;
  int64_t ignoredCount = 0;  // items the output declined without error
  int64_t skippedCount = 0;  // items the output or the source skipped
  // Items written, and counted as processed, without some of their parts: parts their conversion
  // could not write (AssetOperationResult::leftOut), or parts the source does not hold (a message
  // the mail client had not downloaded whole, written as far as it goes). Each is named.
  int64_t incompleteCount = 0;
  // Folders whose items could not be walked at all (no iterator, no start, no unit count).
  int64_t failedFolderCount = 0;
  // Associated items written (a folder's views, rules, forms and settings, kAssetFlagAssociated);
  // they are not among the items processed.
  int64_t associatedCount = 0;
};

// The longest folder path a log line names whole: PATH_MAX, beyond which no one can use the path
// anyway. The lines of a folder nested deeper stay bounded: see LoggedPath.
inline constexpr size_t kLoggedPathLimit = 4096;

// `path` as the log names it: whole when it has at most kLoggedPathLimit characters; otherwise by
// its ends with "..." between them, kLoggedPathLimit characters at most. The first end keeps the
// first 2,046 characters and the last end the last 2,047, each shortened to whole folder names
// where a "/" falls within it ("/Inbox/A/.../Y/Z").
std::wstring LoggedPath(const std::wstring& path);

class ExportAgent {
 public:
  // Runs one export of `folders`, in order. `presenter`, `logger` and `cancelable` may be empty;
  // `outputProvider` is required. `iteratorType` is handed to every folder's iterator; with
  // `preserveFolderTree` false every item goes to the output's default folder of its type.
  // `foldersDone`, owned by the caller, goes up by one for every folder whose processing starts.
  //
  // A cancel request is seen once per item and during every wait for a busy step; it ends the
  // export after the item at hand, and once seen, or asked for at any time before the export's
  // closing lines (during the last item of a folder or of the export, between two folders), the
  // export ends as cancelled (kOperationAborted), never as a success. Its brief report then says
  // what was not written: the folder it stopped in with the items of it written, and the count of
  // the folders not begun with the first of them (the log names each); or that every folder had
  // been written. An export ended by an error of no known kind names the folders not begun alike.
  // Nothing else ends the export early: a failed item is logged, with where it
  // stands in its source and why, and the walk goes on; an exception while a folder's items are
  // written ends that folder (the output folder in use is still ended, so what was written before
  // reaches its file), and the next folder is exported. The brief report names every folder in
  // which items failed. The line of such an exception gives its text (for a file that could not
  // be written, the operation, the file and the system's reason); where the reason is the disk's
  // (full, over quota, a file too large) one plain sentence says so and what to do, once per
  // export. Any other exception leaves this call, and the caller closes the output stores (see
  // ScopedOutputStoresClose). The line of the items skipped or failed names the support address
  // of the application information only when there is one.
  //
  // With `preserveFolderTree`, a folder that is kept when empty (kFolderFlagKeptWhenEmpty) and had
  // no item written gets its place in the output all the same: the provider is asked for its
  // output folder without an item, which is begun and ended as for items. With `keepEmptyFolders`
  // so does every folder walked to its end without an item written, once every folder has been
  // walked and only when the export wrote something (an export that found nothing leaves no file). Associated items
  // (kAssetFlagAssociated) are counted apart from the items processed, per folder and in all.
  //
  // An item written without some of its parts (AssetOperationResult::leftOut, or
  // kAssetFlagIncomplete) is counted as processed and as written incomplete, named with what it
  // lacks in the log and the brief report, and the export ends with warnings at best.
  //
  // Each folder's items are loaded a few dozen items ahead of the writing, on threads that serve
  // the whole export (ReadAhead; the calling thread takes a step itself where it would otherwise
  // wait for one to wake): the iterator, and the assets until they are handed over, are used
  // there; the log, the presenter, the provider and the output folders only ever on the calling
  // thread.
  ExportOutcome DoExport(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                         const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<IOutputStoreProvider>& outputProvider, AssetIteratorType iteratorType,
                         bool preserveFolderTree, int64_t& foldersDone);

  // The number of folders the caller passes; shown in the folder counter label only.
  int64_t totalFolderCount = 0;
  // Every folder passed gets its place in the output, also one without an item written (the user
  // ticked it and did not ask to hide empty folders); see DoExport.
  bool keepEmptyFolders = false;
  // When set, an item whose asset it rejects is passed over without being counted.
  std::function<bool(const boost::shared_ptr<IAsset>&)> assetFilter;
  // The source as it was loaded already left something out (a file or folder it could not read,
  // which the caller logs): the export ends with warnings at best, never as a success.
  bool sourceIncomplete = false;
  // When set, writes the lines that come before the first folder's (what the source left out when
  // it was loaded), right after the log's first line.
  std::function<void(ZentrelCommon::ILogger&)> logPreamble;
  // When set, called once, after every folder has been walked and before the closing lines (the
  // verdict, the totals, the end line), with the outcome the walk reached: it may close the output
  // and check what it holds, writing lines of its own, and answers the result of its checks. The
  // verdict is the worse of the two, and comes after every line that bears on it.
  std::function<OperationResultCode(const ExportOutcome&)> checkOutput;
  // Seconds between two tries of a step that answered busy.
  int retryDelaySeconds = 10;
  // What the export writes with no thread beside its own before its items are walked and prepared
  // ahead on threads of their own (ReadAheadAloneFirst); none unless set: the threads start with
  // the first walk. Their start costs some tens of milliseconds of the system's time (memory first
  // touched, wakes), which items that take little preparing each repay only over many of them.
  ReadAheadAloneFirst writtenAloneFirst;
};

// Closes every output store of a provider when it goes out of scope, however the export ended.
class ScopedOutputStoresClose {
 public:
  explicit ScopedOutputStoresClose(boost::shared_ptr<IOutputStoreProvider> provider) : provider_(std::move(provider)) {}
  ~ScopedOutputStoresClose() { Close(); }
  // Closes the stores now, once: later calls and the destructor do nothing. An exception from the
  // stores' Close is written to the diagnostic channel.
  void Close();
  ScopedOutputStoresClose(const ScopedOutputStoresClose&) = delete;
  ScopedOutputStoresClose& operator=(const ScopedOutputStoresClose&) = delete;

 private:
  boost::shared_ptr<IOutputStoreProvider> provider_;
};

}  // namespace ZentrelMIMEEngineCommon
