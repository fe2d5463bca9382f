// Clang's thread-safety annotations, for the mutexes and thread roles of Common/CommonLib/Mutex.h
// and the fields they guard. Clang checks them with -Wthread-safety (scripts/check-thread-safety.sh);
// other compilers read them as nothing.
//
// The rules they state:
// - GUARDED_BY(m): the field is read and written only while `m` is held.
// - REQUIRES(m): the function is called with `m` held; EXCLUDES(m): without it (it takes it).
// - ACQUIRE/RELEASE: the function takes or lets go of the capability; a SCOPED_CAPABILITY object
//   holds it from its constructor to its destructor.
// - A ThreadRole is a capability that a thread holds by being that thread: fields of "the export
//   thread only" are GUARDED_BY the role, and a public method asserts the role on entry.
#pragma once

#if defined(__clang__)
#define MAILCONV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MAILCONV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MAILCONV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MAILCONV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MAILCONV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MAILCONV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MAILCONV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MAILCONV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MAILCONV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MAILCONV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MAILCONV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MAILCONV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MAILCONV_THREAD_ANNOTATION(no_thread_safety_analysis)
