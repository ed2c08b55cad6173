#pragma once
// Thread-safety annotations: clang's -Wthread-safety attributes, checked by
// the clang pass of scripts/check-thread-safety, and empty under g++, which
// builds the program. A field names the mutex that guards it
// (KESH_GUARDED_BY(mu_)), a function the mutexes it needs held
// (KESH_REQUIRES) or must not hold (KESH_EXCLUDES), a mutex the ones it
// comes after in the lock order (KESH_ACQUIRED_AFTER). The analysis sees
// only mutexes whose type is a capability (kesh::Mutex, base/sync/mutex.h).

#if defined(__clang__)
#define KESH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESH_THREAD_ANNOTATION(x)
#endif

#define KESH_CAPABILITY(x) KESH_THREAD_ANNOTATION(capability(x))
#define KESH_SCOPED_CAPABILITY KESH_THREAD_ANNOTATION(scoped_lockable)
#define KESH_GUARDED_BY(x) KESH_THREAD_ANNOTATION(guarded_by(x))
#define KESH_PT_GUARDED_BY(x) KESH_THREAD_ANNOTATION(pt_guarded_by(x))
#define KESH_ACQUIRED_BEFORE(...) KESH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KESH_ACQUIRED_AFTER(...) KESH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KESH_REQUIRES(...) KESH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESH_EXCLUDES(...) KESH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESH_ACQUIRE(...) KESH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESH_RELEASE(...) KESH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESH_TRY_ACQUIRE(...) KESH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KESH_ASSERT_CAPABILITY(x) KESH_THREAD_ANNOTATION(assert_capability(x))
#define KESH_RETURN_CAPABILITY(x) KESH_THREAD_ANNOTATION(lock_returned(x))
#define KESH_NO_THREAD_SAFETY_ANALYSIS KESH_THREAD_ANNOTATION(no_thread_safety_analysis)
