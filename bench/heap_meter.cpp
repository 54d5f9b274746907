// libvarnbench_heap.so: the heap meter of the benchmark's memory runs, preloaded ahead of
// everything else in those runs only (the timed runs go without it).
//
// It defines the C library's allocation functions, forwards each to the C library's own
// (__libc_malloc and friends) and keeps count of the bytes in use (the usable size of every
// block held) and of the most in use since the last reset. The benchmark finds the counters
// with dlsym; operator new allocates through malloc and is counted with it.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

std::atomic<long> g_in_use{0};
std::atomic<long> g_peak{0};

void *Added(void *block) {
    if (block) {
        long now = g_in_use.fetch_add(static_cast<long>(malloc_usable_size(block))) +
                   static_cast<long>(malloc_usable_size(block));
        long peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return block;
}

void Removed(void *block) {
    if (block)
        g_in_use.fetch_sub(static_cast<long>(malloc_usable_size(block)));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) {
    return Added(__libc_malloc(size));
}

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size) {
    return Added(__libc_calloc(count, size));
}

__attribute__((visibility("default"))) void *realloc(void *block, size_t size) {
    const long before = block ? static_cast<long>(malloc_usable_size(block)) : 0;
    void *moved = __libc_realloc(block, size);
    if (moved || size == 0) { // the old block is gone (realloc(p, 0) frees it)
        g_in_use.fetch_sub(before);
        Added(moved);
    }
    return moved;
}

__attribute__((visibility("default"))) void free(void *block) {
    Removed(block);
    __libc_free(block);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment,
                                                          size_t size) {
    void *block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *out = Added(block);
    return 0;
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size) {
    return Added(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size) {
    return Added(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) long varnbench_heap_in_use() {
    return g_in_use.load();
}

__attribute__((visibility("default"))) long varnbench_heap_peak() {
    return g_peak.load();
}

__attribute__((visibility("default"))) void varnbench_heap_reset_peak() {
    g_peak.store(g_in_use.load());
}

} // extern "C"
