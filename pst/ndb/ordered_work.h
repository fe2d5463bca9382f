// Work items made on a few threads and taken in order on the calling thread: the disk commit
// encodes and checksums its blocks in parallel and writes them one after another.
#pragma once

#include <cstddef>
#include <functional>

namespace pstcore {

// Runs produce(i) for every i in [0, count) on up to `threads` threads (the calling thread among
// them) and consume(i) on the calling thread in ascending order, each once produce(i) is done.
// At most `window` items are produced ahead of the last one consumed, which bounds what waits in
// memory. With threads <= 1 the calling thread alternates produce(i) and consume(i) alone.
// produce must not throw and must touch only what no other item's produce or any consume
// changes. An exception from consume stops the run: the other threads finish the item they have,
// nothing further is produced or consumed, and the exception passes to the caller.
// REQUIRES: window >= 1.
void run_ordered(size_t count, unsigned threads, size_t window, const std::function<void(size_t)>& produce,
                 const std::function<void(size_t)>& consume);

}  // namespace pstcore
