// A walk over the items of one folder, made per walk by IAssetFolder::GetAssetIterator and used
// once: Begin, then GetCurrent and Increment while HasCurrent holds. Used by one thread at a time.
// An item the source cannot supply is answered as a query result (skipped, or failed without an
// asset); an exception of reading the source passes through and ends the walk of the folder (see
// IAssetStore.h).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

class IAssetQueryResult;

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
  // the walk's order done now, the rest (parsing a message) left to the function returned, which any
  // one thread calls once, also after the iterator has moved on, and which answers or throws what
  // GetCurrent would. It never answers busy, and does not log.
  virtual std::function<boost::shared_ptr<IAssetQueryResult>()> GetCurrentDeferred() { return {}; }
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
