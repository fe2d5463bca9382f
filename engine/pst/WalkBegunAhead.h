// Begins the walk of the export's next folder (its iterator made and Begin called) on a thread of
// its own while the export writes the folder before it: for a source of many small folders, where
// beginning a folder's walk (reading its summary, opening its file) costs more than its items, the
// export thread then only writes.
//
// The calls the iterator makes to its logger and presenter while it is begun ahead go through an
// OrderedLogger or OrderedPresenter and are held; the export makes them when it reaches the folder,
// where Begin would have made them. A folder is begun ahead only when it allows it
// (IAssetFolder::MayBeginAhead): its Begin uses nothing that the walks and writes of other folders
// use at the same time without a lock of their own.
#pragma once

#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common/CommonLib/ICancelable.h"
#include "engine/framework/AssetTypes.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"

namespace ZentrelMIMEEngineCommon {

class WalkBegunAhead {
 public:
  // Makes a folder's iterator as the export would (GetAssetIterator with its ordered logger and
  // presenter); empty when the folder serves none.
  using MakeIterator = std::function<boost::shared_ptr<IAssetIterator>(const boost::shared_ptr<IAssetFolder>&)>;

  // What begun ahead gives the export at the folder.
  struct Begun {
    // Empty when the folder gave none (Begin was then not called), or when making it or Begin threw.
    boost::shared_ptr<IAssetIterator> iterator;
    OperationResultCode code = kOperationFailed;
    // What making the iterator or Begin threw, to be thrown where the export would have met it.
    std::exception_ptr error;
    // The iterator's log and progress calls up to Begin's return, to be made in order.
    std::vector<std::function<void()>> calls;
  };

  // Starts no thread.
  WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable);
  // Waits for a walk being begun, then stops the thread. What was begun and not taken is dropped.
  ~WalkBegunAhead();
  WalkBegunAhead(const WalkBegunAhead&) = delete;
  WalkBegunAhead& operator=(const WalkBegunAhead&) = delete;

  // Begins `folder`'s walk on the thread, the thread started by the first call; nothing when the
  // folder does not allow it, when the export is cancelled, or when the thread cannot be started.
  // What an earlier call began and nobody took is dropped first. Called on the export thread.
  void BeginAhead(const boost::shared_ptr<IAssetFolder>& folder);

  // The walk begun for `folder`, once its Begin has returned on the thread; none when no walk was
  // begun for it (one begun for another folder is dropped). Called on the export thread.
  std::optional<Begun> Take(const boost::shared_ptr<IAssetFolder>& folder);

  // Lets go of an iterator Take gave, once the export is done with it: it ends on the thread that
  // began it, as whatever its Begin took (the lock of an open file) must be let go by the thread
  // that took it. Called on the export thread.
  void Drop(boost::shared_ptr<IAssetIterator> iterator);

 private:
  void Serve();
  // Waits until the thread has nothing on hand; under the mutex.
  void WaitIdle(std::unique_lock<std::mutex>& lock);

  const MakeIterator make_;
  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The folder to begin (set by BeginAhead, taken by the thread), the one being begun, and the one
  // begun with what beginning it gave (set by the thread).
  boost::shared_ptr<IAssetFolder> pending_;
  boost::shared_ptr<IAssetFolder> beginning_;
  boost::shared_ptr<IAssetFolder> begunFolder_;
  std::optional<Begun> begun_;
  // Iterators to end on the thread.
  std::vector<boost::shared_ptr<IAssetIterator>> dropped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ZentrelMIMEEngineCommon
