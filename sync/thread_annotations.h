// Clang's thread-safety attributes (-Wthread-safety) under short names: the compiler checks that
// a member marked GUARDED_BY(mu_) is only touched with mu_ held, that a function marked
// REQUIRES(mu_) is only called with it held, and so on. Under other compilers they are empty.
// Header only; includes nothing of ours.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (the name is what the warnings call them).
#define CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a lock from its constructor to its destructor.
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)

// On data: read and written only with the lock held.
#define GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))

// On a lock: it is taken before the lock named.
#define ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On functions: the caller holds the lock (REQUIRES) or must not hold it (EXCLUDES).
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On functions: the function takes or gives back the lock for its caller.
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On functions: the analysis skips this one. Always say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
