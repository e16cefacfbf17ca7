// Lock rules that clang checks at compile time (-Wthread-safety): which lock
// guards a member, which lock a function needs held or must not hold, and
// which locks are taken before which. Under GCC the macros are empty.
//
// The order: a lock declares the locks it is taken after
// (TELHID_TSA_ACQUIRED_AFTER) or before (TELHID_TSA_ACQUIRED_BEFORE); clang
// checks the order of locks taken in one function (-Wthread-safety-beta).
// Locks taken in different functions are held to the order by the
// functions' TELHID_TSA_REQUIRES and TELHID_TSA_EXCLUDES.
//
// Every macro carries the project's prefix, so that none can collide with a
// macro of the same name from another library's header.
#pragma once

#if defined(__clang__)
#define TELHID_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TELHID_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define TELHID_TSA_CAPABILITY(x) TELHID_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define TELHID_TSA_SCOPED_CAPABILITY TELHID_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define TELHID_TSA_GUARDED_BY(x) TELHID_THREAD_ANNOTATION(guarded_by(x))
// The data the pointer member points to is guarded by the lock.
#define TELHID_TSA_PT_GUARDED_BY(x) TELHID_THREAD_ANNOTATION(pt_guarded_by(x))
// This lock is taken only after (before) the locks named.
#define TELHID_TSA_ACQUIRED_AFTER(...) TELHID_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TELHID_TSA_ACQUIRED_BEFORE(...) TELHID_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the locks.
#define TELHID_TSA_REQUIRES(...) TELHID_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define TELHID_TSA_EXCLUDES(...) TELHID_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives up) the locks and returns with them held (free).
#define TELHID_TSA_ACQUIRE(...) TELHID_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TELHID_TSA_RELEASE(...) TELHID_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `x`.
#define TELHID_TSA_TRY_ACQUIRE(...) TELHID_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define TELHID_TSA_RETURN_CAPABILITY(x) TELHID_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function (the reason is given where it is
// used); it is not checked.
#define TELHID_TSA_NO_THREAD_SAFETY_ANALYSIS TELHID_THREAD_ANNOTATION(no_thread_safety_analysis)
