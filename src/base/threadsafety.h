// Lock contracts the compiler checks: clang's thread-safety attributes
// (-Wthread-safety), and nothing for other compilers. A capability is a lock
// (dbMutex); data marked dbGuardedBy is touched only while it is held, and
// functions say what they need (dbRequires, or dbRequiresShared to read
// beside other readers), take (dbAcquire, dbAcquireShared), give back
// (dbRelease, dbReleaseShared) or know to be held (dbAssertCapability, for a checked
// assertion the analysis cannot follow, such as an export's lock taken in
// a frame around a lambda).
#pragma once

#if defined(__clang__)
#define dbThreadAttribute(x) __attribute__((x))
#else
#define dbThreadAttribute(x)
#endif

#define dbCapability(name) dbThreadAttribute(capability(name))
#define dbScopedCapability dbThreadAttribute(scoped_lockable)
#define dbGuardedBy(lock) dbThreadAttribute(guarded_by(lock))
#define dbRequires(...) dbThreadAttribute(requires_capability(__VA_ARGS__))
#define dbAcquire(...) dbThreadAttribute(acquire_capability(__VA_ARGS__))
#define dbRelease(...) dbThreadAttribute(release_capability(__VA_ARGS__))
#define dbRequiresShared(...) dbThreadAttribute(requires_shared_capability(__VA_ARGS__))
#define dbAcquireShared(...) dbThreadAttribute(acquire_shared_capability(__VA_ARGS__))
#define dbReleaseShared(...) dbThreadAttribute(release_shared_capability(__VA_ARGS__))
#define dbAssertCapability(lock) dbThreadAttribute(assert_capability(lock))
#define dbAssertSharedCapability(lock) dbThreadAttribute(assert_shared_capability(lock))
#define dbNoThreadSafetyAnalysis dbThreadAttribute(no_thread_safety_analysis)
