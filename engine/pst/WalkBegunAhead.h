// Begins the walks of the export's next folders (each iterator made, Begin called and the first
// item loaded and prepared) on a thread of its own, one after another in the export's order, while
// the export writes the folders before them: for a source of many small folders, where beginning a
// folder's walk (reading its summary, opening its file) costs more than its items, the export
// thread then only writes. Several folders are begun ahead, so that the thread goes on while a
// slow folder is written and the export seldom waits for it.
//
// The calls the iterator makes to its logger and presenter while it is begun ahead go through an
// OrderedLogger or OrderedPresenter and are held; the export makes them when it reaches the folder,
// where Begin would have made them. A folder is begun ahead only when it allows it
// (IAssetFolder::MayBeginAhead): its Begin uses nothing that the walks and writes of other folders
// use at the same time without a lock of their own.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/Mutex.h"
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
    // The bytes of the first item loaded, held until the export takes the walk.
    uint64_t bytes = 0;
  };

  // The most folders the export asks to be begun ahead of the one it writes. Once it has begun all
  // it was asked for, the thread rests until half of them are taken (or the export waits for one),
  // so that it wakes once for several folders: a thread woken for each folder is run by the system
  // on the processor of the export that woke it, in turns with it, while the other one idles.
  static constexpr size_t kFoldersAhead = 8;
  // Iterators dropped are ended on the thread once this many wait, or when it wakes for a walk.
  static constexpr size_t kDropBatch = 8;
  // The thread begins no further folder while the first items of those begun and not taken hold
  // this many bytes (one folder is always begun).
  static constexpr uint64_t kMostBytesHeld = 32 * 1024 * 1024;

  // Starts no thread.
  WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable);
  // Waits for a walk being begun, then stops the thread. What was begun and not taken is dropped.
  ~WalkBegunAhead();
  WalkBegunAhead(const WalkBegunAhead&) = delete;
  WalkBegunAhead& operator=(const WalkBegunAhead&) = delete;

  // Queues `folder`'s walk, to be begun on the thread after those queued before it (the thread is
  // started by the first call); nothing when the folder does not allow it, when the export is
  // cancelled, or when the thread cannot be started. Called on the export thread, with the folders
  // in the order the export reaches them.
  void BeginAhead(const boost::shared_ptr<IAssetFolder>& folder);

  // The walk begun for `folder`, once its Begin has returned on the thread (the walks queued before
  // it are dropped: the export went past them); none when no walk was queued for it, and then
  // every walk queued is dropped, so that nothing is begun on the thread while the export begins
  // the folder itself. Cancelled while it waits for the thread: a Begun without iterator and with
  // the code kOperationAborted, at once, whatever the thread is doing. Called on the export thread.
  std::optional<Begun> Take(const boost::shared_ptr<IAssetFolder>& folder);

  // Lets go of an iterator Take gave, once the export is done with it: it ends on the thread that
  // began it, as whatever its Begin took (the lock of an open file) must be let go by the thread
  // that took it; with others (kDropBatch), or before the thread's next walk. Called on the export
  // thread.
  void Drop(boost::shared_ptr<IAssetIterator> iterator);

 private:
  struct Queued {
    boost::shared_ptr<IAssetFolder> folder;
    // Whether the thread is beginning it now.
    bool beginning = false;
    // Set by the thread once begun.
    std::optional<Begun> begun;
  };

  void Serve() EXCLUDES(mutex_);
  // The queued walk the thread begins next; null when there is none or the bound of bytes held is
  // reached.
  Queued* NextToBegin() REQUIRES(mutex_);
  // Begins `folder`'s walk on the calling thread, without the lock.
  Begun BeginWalk(const boost::shared_ptr<IAssetFolder>& folder) EXCLUDES(mutex_);
  // Hands the first `count` queued walks' iterators to the thread to end.
  void DropFirst(size_t count) REQUIRES(mutex_);
  // Whether a walk queued before `end` is being begun now.
  bool BeginningBefore(size_t end) const REQUIRES(mutex_);
  // Waits until `done` answers true (true), or the export is cancelled (false, the wait given up).
  // The cancel flag wakes nothing, and the thread may be held in a call to the system that nothing
  // wakes: the wait looks at the flag every kCancelCheck.
  bool WaitUnlessCancelled(const std::function<bool()>& done) REQUIRES(mutex_);
  static constexpr std::chrono::milliseconds kCancelCheck{50};

  const MakeIterator make_;
  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  // BeginAhead, Take and Drop are called on the thread that made the object (the export's).
  const ZentrelCommon::ThreadRole exportThread_;
  ZentrelCommon::Mutex mutex_;
  ZentrelCommon::CondVar wake_;
  // The walks queued, in the export's order: those begun first, then those still to begin. A
  // walk being begun stays where it is in the deque (only walks before it, or queued after it, are
  // taken or added meanwhile).
  std::deque<Queued> queued_ GUARDED_BY(mutex_);
  // The bytes of the first items of the walks begun and not taken.
  uint64_t bytesHeld_ GUARDED_BY(mutex_) = 0;
  // The thread found nothing to begin and waits (see NextToBegin); the export waits in Take for a
  // walk not yet begun.
  bool resting_ GUARDED_BY(mutex_) = false;
  bool exportWaits_ GUARDED_BY(mutex_) = false;
  // Iterators to end on the thread.
  std::vector<boost::shared_ptr<IAssetIterator>> dropped_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started by the export thread's first BeginAhead, joined by the destructor.
  std::thread thread_ GUARDED_BY(exportThread_);
};

}  // namespace ZentrelMIMEEngineCommon
