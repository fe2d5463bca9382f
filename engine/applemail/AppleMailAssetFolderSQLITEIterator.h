// The walk over the messages of one mailbox of the Envelope Index store. Begin merges the mailbox's
// current message rows into the store's item history (new rows entered with STATUS 0, rows whose
// message has left the mailbox marked 4), then the walk yields one query result per history row:
//   - kIterateAll: every row not marked gone, as new items; the history is not written;
//   - kIterateChangesSinceLastRun: rows not yet handled (as new, or modified when another writer
//     left another STATUS) and gone rows (as deleted); moving on records each row's outcome
//     (1 exported, 3 skipped or incomplete; a reported gone row is deleted), so the next such run
//     skips it.
// A message whose content is incomplete is reported in the log in either walk. Used by one
// thread at a time; takes no lock.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"
#include "engine/framework/IAssetIterator.h"

namespace ZentrelMIMEEngineCommon {

class AppleMailAssetFolderSQLITE;

class AppleMailAssetFolderSQLITEIterator : public IAssetIterator {
 public:
  AppleMailAssetFolderSQLITEIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                     const boost::shared_ptr<AppleMailAssetFolderSQLITE>& folder,
                                     AssetIteratorType iteratorType);

  // Merges the history and stands on the first row; later calls do nothing. kOperationFailed when
  // a list cannot be read, kOperationAborted when cancelled during the merge (its changes are
  // rolled back and nothing is yielded). A folder that stands for no mailbox yields nothing.
  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // The current row's message (read anew at every call): a skipped result when the message cannot
  // be supplied, a deleted one for a gone row; without a current row, or once the walk over the
  // rows failed, a result without asset and status kOperationFailed.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // A walk of every item leaves the reading and parsing of the message file to the function
  // returned (what the index says of the row, the placeholder's text included, is read now); a
  // changes walk has none, since the outcome it records depends on the message.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  // kIterateAll: the messages the walk yields once begun (the mailbox's rows then), else the
  // folder's unit count; kIterateChangesSinceLastRun: the rows not yet handled.
  OperationResultCode GetUnitCount(uint64_t& count) override;
  AssetInfo GetCurrentAssetInfo() override;

 private:
  bool Cancelled() const;
  // The message ROWIDs of the mailbox (or of the label view) in ascending order; false when they
  // cannot all be read.
  bool ReadCurrentRows(std::vector<int64_t>& rows);
  // Writes a failed statement into the log and the diagnostic channel with SQLite's message.
  void ReportFailure(sqlite3* db, const std::string& what, int result) const;

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<AppleMailAssetFolderSQLITE> folder_;
  bool hasCurrent_ = false;
  AssetIteratorType iteratorType_;
  boost::shared_ptr<sqlite3_stmt> pendingRows_;
  // The STATUS to record for the current row when the walk moves on; 0 records nothing.
  uint32_t outcome_ = 0;
  bool begun_ = false;
  // The walk over the history rows failed before its end: the current item is a failed one, so
  // that the export counts what it could not reach.
  bool walkFailed_ = false;
  // The rows a walk of every item yields, counted by Begin.
  std::optional<uint64_t> walkUnits_;
};

}  // namespace ZentrelMIMEEngineCommon
