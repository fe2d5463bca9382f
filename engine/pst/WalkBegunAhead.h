// Begins the walks of the export's next folders (each iterator made, Begin called and the first
// item loaded and prepared) on threads of their own while the export writes the folders before
// them: for a source of many small folders, where beginning a folder's walk (reading its summary,
// opening its file, parsing its message) costs more than writing it, the export thread then only
// writes. The folders are dealt to the threads (lanes), each to the one with the fewest still to
// begin, each thread beginning its own one after another, and the export takes the walks in its
// order: a source of one-message folders is parsed on as many threads as a single large folder is.
// Several folders are begun ahead, so that the threads go on while a slow folder is written and the
// export seldom waits for them.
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
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/WorkQueue.h"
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

  // The most folders the export asks to be begun ahead of the one it writes, and the most walks
  // begun and not taken. Once a thread has begun its share of them, it rests until half of its
  // share are taken, so that it wakes once for several folders: a thread woken for each folder is
  // run by the system on the processor of the export that woke it, in turns with it, while the
  // other one idles.
  static constexpr size_t kFoldersAhead = 8;
  // The most threads that begin walks: beside the export, as many as parse a large folder's
  // messages where the processors allow it.
  static constexpr unsigned kMaxLanes = 2;
  // Iterators dropped go to the thread that began them this many at a time; it ends them when it
  // next looks for work.
  static constexpr size_t kDropBatch = 8;
  // The threads begin no further folder while the first items of those begun and not taken hold
  // this many bytes (one folder a thread is always begun), and then rest until they hold half as
  // many.
  static constexpr uint64_t kMostBytesHeld = 32 * 1024 * 1024;

  // `lanes` threads begin walks (at least one; 0 chooses by the processors the calling thread may
  // run on, at most kMaxLanes). Starts no thread.
  WalkBegunAhead(MakeIterator make, boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, unsigned lanes = 0);
  // Waits for a walk being begun, then stops the thread. What was begun and not taken is dropped.
  ~WalkBegunAhead();
  WalkBegunAhead(const WalkBegunAhead&) = delete;
  WalkBegunAhead& operator=(const WalkBegunAhead&) = delete;

  // Queues `folder`'s walk, to be begun on the thread LaneFor chooses after those queued to it before
  // (the threads are started by the first call); nothing when the folder does not allow it, when
  // the export is cancelled, or when the threads cannot be started. Called on the export thread,
  // with the folders in the order the export reaches them.
  void BeginAhead(const boost::shared_ptr<IAssetFolder>& folder);

  // The walk begun for `folder`, once its Begin has returned on its thread (the walks queued before
  // it are dropped: the export went past them); none when no walk was queued for it, and then
  // every walk queued is dropped, so that nothing is begun on the threads while the export begins
  // the folder itself. Cancelled while it waits for the thread: a Begun without iterator and with
  // the code kOperationAborted, at once, whatever the thread is doing. Called on the export thread.
  std::optional<Begun> Take(const boost::shared_ptr<IAssetFolder>& folder);

  // The threads that begin walks: `asked` when set, else one for each processor the export may run
  // on (`processors`) but its own, at least one and at most kMaxLanes. Threads beyond the processors
  // take turns on them, and each turn costs a switch and the caches the other thread warmed: more
  // than the thread gains.
  static unsigned LanesFor(unsigned asked, unsigned processors);

  // The thread to hand the next folder to, of those with `toBegin` folders each still to begin:
  // the one with the fewest, the first in turn from `next` among those with as few. A thread held
  // by a large folder is so passed over while the others go on.
  static size_t LaneFor(const std::vector<size_t>& toBegin, size_t next);

  // Lets go of an iterator Take gave, once the export is done with it: it ends on the thread that
  // began it, as whatever its Begin took (the lock of an open file) must be let go by the thread
  // that took it; handed to it with others (kDropBatch), when the export begins a folder itself,
  // or at the end. Called on the export thread.
  void Drop(boost::shared_ptr<IAssetIterator> iterator);

 private:
  // What the export hands a thread: a folder whose walk to begin, or iterators to end.
  struct Work {
    boost::shared_ptr<IAssetFolder> folder;
    std::vector<boost::shared_ptr<IAssetIterator>> ended;
  };

  // A thread's queues: folders to begin and iterators to end, to it; the walks it began, in the
  // same order, back to the export: at most its share of kFoldersAhead, their first items holding
  // at most its share of kMostBytesHeld, refilled once half of them are taken.
  struct Lane {
    explicit Lane(ZentrelCommon::WorkQueue<Begun>::Bounds bounds) : begun(bounds) {}
    ZentrelCommon::WorkQueue<Work> toThread;
    ZentrelCommon::WorkQueue<Begun> begun;
  };

  // A folder handed to a thread whose walk the export has not received yet, and that thread.
  struct Asked {
    boost::shared_ptr<IAssetFolder> folder;
    size_t lane = 0;
  };

  // A thread that begins walks: begins the folders handed to it in turn, each once there is room
  // for its walk, and ends the iterators handed back.
  void Serve(Lane& lane);
  // Begins `folder`'s walk on the calling thread.
  Begun BeginWalk(const boost::shared_ptr<IAssetFolder>& folder);
  // Takes back the folders the threads have not taken yet (asked_ loses them; iterators to end go
  // back to dropping_); answers them in asked_'s order, each with its place in asked_ before.
  std::vector<std::pair<size_t, boost::shared_ptr<IAssetFolder>>> TakeBackFolders() REQUIRES(exportThread_);
  // Hands `folder` to the thread LaneFor chooses, in asked_'s order.
  void Ask(const boost::shared_ptr<IAssetFolder>& folder) REQUIRES(exportThread_);
  // The next walk a thread began, in asked_'s order; none when the export is cancelled while it
  // waits, which looks at the cancel flag every kCancelCheck: the flag wakes nothing, and the
  // thread may be held in a call to the system that nothing wakes.
  // The thread it came from goes to `lane`.
  std::optional<Begun> NextBegun(size_t& lane) REQUIRES(exportThread_);
  // What Take answers once a thread has stopped: none, every walk asked for ended, and no folder
  // begun ahead any more.
  std::optional<Begun> Stopped() REQUIRES(exportThread_);
  // Keeps `iterator` to be ended on thread `lane`, and hands the iterators kept for a thread over
  // once there are kDropBatch of them (or those of every thread at once with `now`).
  void DropOnThread(boost::shared_ptr<IAssetIterator> iterator, size_t lane, bool now) REQUIRES(exportThread_);
  // Hands the iterators kept for thread `lane` over to it.
  void HandDropped(size_t lane) REQUIRES(exportThread_);
  static constexpr std::chrono::milliseconds kCancelCheck{50};

  const MakeIterator make_;
  const boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  // BeginAhead, Take and Drop are called on the thread that made the object (the export's).
  const ZentrelCommon::ThreadRole exportThread_;
  // One for each thread; made with the object and not changed afterwards (its queues are the
  // threads' only shared state).
  const size_t laneCount_;
  const std::vector<std::unique_ptr<Lane>> lanes_;
  // The folders handed to the threads whose walks the export has not received yet, in order: per
  // thread, those it began or begins, then those it has not taken yet.
  std::deque<Asked> asked_ GUARDED_BY(exportThread_);
  // The thread first in turn for the next folder.
  size_t nextLane_ GUARDED_BY(exportThread_) = 0;
  // The thread that began each iterator Take gave and Drop has not had back yet.
  std::unordered_map<const IAssetIterator*, size_t> laneOf_ GUARDED_BY(exportThread_);
  // Per thread, iterators to end on it, not handed over yet.
  std::vector<std::vector<boost::shared_ptr<IAssetIterator>>> dropping_ GUARDED_BY(exportThread_);
  // Started by the export thread's first BeginAhead, joined by the destructor.
  std::vector<std::thread> threads_ GUARDED_BY(exportThread_);
  // A thread stopped, or the threads could not be started: nothing more is begun ahead.
  bool stopped_ GUARDED_BY(exportThread_) = false;
};

}  // namespace ZentrelMIMEEngineCommon
