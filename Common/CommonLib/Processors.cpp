#include "Common/CommonLib/Processors.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace ZentrelCommon {

unsigned UsableProcessorCount() {
  // A fixed set covers 1024 processors; a machine with more needs a bigger one, which the kernel
  // asks for by refusing the smaller.
  for (size_t processors = CPU_SETSIZE; processors <= (1u << 20); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(bytes, set);
    const int result = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0) return count > 0 ? unsigned(count) : 1u;
    if (error != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1u;
}

}  // namespace ZentrelCommon
