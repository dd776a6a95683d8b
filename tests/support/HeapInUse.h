// What the heap holds now, for tests that check a count of bytes against what is really held.
#pragma once

#include <QtGlobal>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVMESH_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVMESH_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(TAVMESH_SANITIZER_ALLOCATOR)
// The sanitizers' allocator replaces malloc's (whose mallinfo2 then reads nothing): it answers for the heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavmesh::test {

// The bytes handed out and not taken back. Under a sanitizer, its own count of the bytes asked for,
// without the C library's block headers and rounding.
inline qint64 heapInUse() {
#if defined(TAVMESH_SANITIZER_ALLOCATOR)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

} // namespace tavmesh::test
