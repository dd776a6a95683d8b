#pragma once

// Hand-offs between threads that pass through Qt's own queues and locks, which ThreadSanitizer does
// not see (Qt is not built with it): what the sending thread did before `handOff(token)` happens
// before what the receiving thread does after `takeOver(token)`. Nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#define TAVMESH_RACE_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVMESH_RACE_ANNOTATIONS 1
#endif
#endif

#if defined(TAVMESH_RACE_ANNOTATIONS)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tavmesh::platform {

inline void handOff([[maybe_unused]] const void* token) {
#if defined(TAVMESH_RACE_ANNOTATIONS)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#if defined(TAVMESH_RACE_ANNOTATIONS)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

} // namespace tavmesh::platform
