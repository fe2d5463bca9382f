// The processors the program may run on, for sizing its pools of threads.
#pragma once

namespace ZentrelCommon {

// The processors the calling thread may run on: the count of its affinity mask, which a start
// under `taskset`, a container's cpuset or a batch system narrows (and threads started later
// inherit). std::thread::hardware_concurrency() counts every processor of the machine instead.
// At least 1; the machine's count where the mask cannot be read. Read anew at each call, since
// the mask may change while the program runs.
unsigned UsableProcessorCount();

}  // namespace ZentrelCommon
