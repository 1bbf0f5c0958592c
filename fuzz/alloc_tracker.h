#pragma once

// Counts the live heap bytes of a program that links alloc_tracker.cpp, which replaces the
// global allocation functions, so that the peak can be measured with the library's own
// allocations included: the budget every hostile input must stay within.
#include "alloc_budget.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace CafFuzz {

namespace tracker {
inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};

// Sizes come from the allocator itself (malloc_usable_size) rather than from a prefix written
// before each block: the compiler can see through a prefix read after inlining a container's
// deallocation and warn about reading before the array.
inline void* allocate(size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        return nullptr;
    const long long now = live += static_cast<long long>(malloc_usable_size(block));
    long long highest = peak.load();
    while (now > highest && !peak.compare_exchange_weak(highest, now)) {
    }
    return block;
}

inline void release(void* pointer)
{
    if (pointer == nullptr)
        return;
    live -= static_cast<long long>(malloc_usable_size(pointer));
    std::free(pointer);
}
}  // namespace tracker

/// Heap bytes live now.
inline long long liveBytes()
{
    return tracker::live.load();
}

/// Runs `work` and returns the peak of live heap bytes during it, above the level before it.
template <class Work>
long long peakBytesDuring(Work&& work)
{
    const long long before = tracker::live.load();
    tracker::peak = before;
    work();
    return tracker::peak.load() - before;
}

}  // namespace CafFuzz
