// Test support: allocations that fail as they do when memory runs out, on the threads a test
// chooses. A test executable built with FailingAllocations.cpp has a global operator new that
// throws std::bad_alloc on a marked thread and is the usual one (the sanitizer's or the C++
// library's, with all their checks) everywhere else.
#pragma once

namespace pst_testing {

// While `fail` holds, every allocation of the calling thread through operator new fails; a
// thread's mark ends with the thread.
void FailAllocationsOnThisThread(bool fail);

}  // namespace pst_testing
