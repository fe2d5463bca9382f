// A walk over the items of one folder, made per walk by IAssetFolder::GetAssetIterator and used
// once: Begin, then GetCurrent and Increment while HasCurrent holds. Used by one thread at a time.
// An item the source cannot supply is answered as a query result (skipped, or failed without an
// asset); an exception of reading the source passes through and ends the walk of the folder (see
// IAssetStore.h).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

class IAssetQueryResult;

// What a deferred loading (IAssetIterator::GetCurrentDeferred) gives: the item's query result, and
// the log calls its loading makes, which the caller makes where the item stands in the walk (after
// the calls the iterator made while moving to the item), on a thread of its choice.
struct DeferredResult {
  boost::shared_ptr<IAssetQueryResult> result;
  // Empty when the loading has nothing to log.
  std::function<void()> log;
};
using DeferredLoad = std::function<DeferredResult()>;

// Runs a deferred loading as GetCurrent would: its log calls now, then its result.
inline boost::shared_ptr<IAssetQueryResult> LoadNow(const DeferredLoad& load) {
  DeferredResult loaded = load();
  if (loaded.log) loaded.log();
  return std::move(loaded.result);
}

class IAssetIterator {
 public:
  virtual ~IAssetIterator() = default;

  // The first call positions the iterator on the first item; a non-zero result ends the walk.
  virtual OperationResultCode Begin() = 0;
  virtual OperationResultCode QueryReservedStatus() = 0;
  // The current item as a query result.
  virtual boost::shared_ptr<IAssetQueryResult> GetCurrent() = 0;
  // For a walk that loads items on other threads: empty where loading is all GetCurrent does (the
  // default); else the current item's GetCurrent split in two, the cheap part that must happen in
  // the walk's order (the row, the offset, the file name, the state it writes, the lines it logs)
  // done now, the rest (reading and parsing a message) left to the function returned, which any one
  // thread calls once, also after the iterator has moved on and while it walks on, and which answers
  // or throws what GetCurrent would. It never answers busy, and logs nothing itself: what its loading
  // has to log (a file that cannot be read, a message not downloaded whole) it hands back as log
  // calls. It touches nothing the walk goes on to change.
  virtual DeferredLoad GetCurrentDeferred() { return {}; }
  // Moves to the next item; after the last one HasCurrent turns false.
  virtual void Increment() = 0;
  virtual bool HasCurrent() = 0;
  // Stores the walked folder's unit count in `count`.
  virtual OperationResultCode GetUnitCount(uint64_t& count) = 0;
  // Identifiers of the current item without loading it; AssetInfo::NoItem() without one.
  virtual AssetInfo GetCurrentAssetInfo() = 0;
  // The same answer as HasCurrent, in every iterator class.
  bool IsValid() { return HasCurrent(); }
};

}  // namespace ZentrelMIMEEngineCommon
