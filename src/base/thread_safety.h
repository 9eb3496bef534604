// Clang's thread-safety analysis: a field says which mutex guards it, a
// function says which it needs, and a -Wthread-safety build proves every
// access holds the right one. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define LAGWELL_TSA(x) __attribute__((x))
#else
#define LAGWELL_TSA(x)
#endif

#define CAPABILITY(x) LAGWELL_TSA(capability(x))
#define SCOPED_CAPABILITY LAGWELL_TSA(scoped_lockable)
#define GUARDED_BY(x) LAGWELL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) LAGWELL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LAGWELL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LAGWELL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LAGWELL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LAGWELL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LAGWELL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LAGWELL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LAGWELL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LAGWELL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) LAGWELL_TSA(lock_returned(x))
// For the few places whose locking the analysis can't follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS LAGWELL_TSA(no_thread_safety_analysis)
