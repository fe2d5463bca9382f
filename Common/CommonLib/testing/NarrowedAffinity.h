// Test support: narrows the calling thread's processor mask to the first `count` processors of
// its mask for the life of the object (threads it starts meanwhile inherit the narrowed mask) and
// puts the old mask back afterwards.
#pragma once

#include <sched.h>

class NarrowedAffinity {
 public:
  explicit NarrowedAffinity(unsigned count) {
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
    narrowed_ = taken == count && sched_setaffinity(0, sizeof(narrowed), &narrowed) == 0;
  }
  ~NarrowedAffinity() {
    if (narrowed_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;

  // False when the mask holds fewer processors than asked for, or could not be changed: the mask
  // is then as it was.
  bool narrowed() const { return narrowed_; }

 private:
  cpu_set_t saved_;
  bool narrowed_ = false;
};
