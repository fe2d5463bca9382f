#include "engine/pst/testing/FailingAllocations.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pst_testing {

namespace {

thread_local bool tFailing = false;

}  // namespace

void FailAllocationsOnThisThread(bool fail) { tFailing = fail; }

}  // namespace pst_testing

// Replaces the global operator new(std::size_t) of the executable, the one the standard containers,
// std::function and make_shared allocate with. The others, and every operator delete, stay the ones
// it would have had, and so does this one on an unmarked thread: the call goes on to the definition
// that this one hides.
void* operator new(std::size_t size) {
  using New = void* (*)(std::size_t);
  static const New hidden = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  if (hidden == nullptr) std::abort();
  if (pst_testing::tFailing) throw std::bad_alloc();
  return hidden(size);
}
