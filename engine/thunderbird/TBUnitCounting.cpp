// Counting the messages of the folders a tree building makes, on a thread of its own beside the
// building thread (TBPrepareFoldersDetail.h).
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"

namespace ZentrelMIMEEngineCommon {

TBAssetStore::UnitCounting::~UnitCounting() {
  waiting_.Stop();
  if (thread_.joinable()) thread_.join();
}

void TBAssetStore::UnitCounting::Add(const boost::shared_ptr<TBMorkFolder>& folder) {
  if (!thread_.joinable() && !noThread_) {
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      noThread_ = true;
    }
  }
  // Refused once the counting thread stopped on a failure.
  if (noThread_ || !waiting_.Put(folder)) {
    if (const std::exception_ptr failure = waiting_.Failure()) std::rethrow_exception(failure);
    folder->UpdateUnitCount();
  }
}

void TBAssetStore::UnitCounting::Finish() {
  waiting_.Close();
  while (const std::optional<boost::shared_ptr<TBMorkFolder>> folder = waiting_.TryTake()) {
    (*folder)->UpdateUnitCount();
  }
  if (thread_.joinable()) thread_.join();
  if (const std::exception_ptr failure = waiting_.Failure()) std::rethrow_exception(failure);
}

void TBAssetStore::UnitCounting::Serve() {
  while (const std::optional<boost::shared_ptr<TBMorkFolder>> folder = waiting_.Take()) {
    try {
      (*folder)->UpdateUnitCount();
    } catch (...) {
      // The top of the counting thread: the building thread throws it.
      waiting_.Stop(std::current_exception());
      return;
    }
  }
}

boost::shared_ptr<TBMorkFolder> TBAssetStore::MakeFolder(const std::string& mailPath, const std::wstring& name,
                                                         const boost::shared_ptr<TBMorkFolder>& parent, uint32_t kind) {
  const bool rowLater = rowsLater_.load() && GetStateDatabase();
  const boost::shared_ptr<TBMorkFolder> folder =
      boost::make_shared<TBMorkFolder>(mailPath, name, boost::weak_ptr<IAssetStore>(shared_from_this()),
                                       boost::weak_ptr<IAssetFolder>(parent), GetStateDatabase(), kind, rowLater);
  if (rowLater) {
    // By the UID the folder has now, as its own lookup would have taken it.
    const ZentrelCommon::MutexLock lock(laterRowsLock_);
    laterRows_.push_back({folder, folder->GetUID()});
  }
  if (!parent) return folder;
  if (unitCounting_) {
    unitCounting_->Add(folder);
  } else {
    folder->UpdateUnitCount();
  }
  return folder;
}

}  // namespace ZentrelMIMEEngineCommon
