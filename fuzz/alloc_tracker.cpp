// The replaced global allocation functions behind alloc_tracker.h. They live in a source file of
// their own: where the compiler sees them next to container code, it inlines both sides and
// mistakes the free() behind operator delete for a mismatched release.
#include "alloc_tracker.h"

// The test programs are built with hidden visibility; the replacements must stay visible so
// that the library's allocations resolve to them too.
#define CAF_TRACKED_ALLOCATION __attribute__((visibility("default")))

CAF_TRACKED_ALLOCATION void* operator new(size_t size)
{
    if (void* pointer = CafFuzz::tracker::allocate(size))
        return pointer;
    throw std::bad_alloc();
}
CAF_TRACKED_ALLOCATION void* operator new[](size_t size)
{
    return operator new(size);
}
CAF_TRACKED_ALLOCATION void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return CafFuzz::tracker::allocate(size);
}
CAF_TRACKED_ALLOCATION void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return CafFuzz::tracker::allocate(size);
}
CAF_TRACKED_ALLOCATION void operator delete(void* pointer) noexcept
{
    CafFuzz::tracker::release(pointer);
}
CAF_TRACKED_ALLOCATION void operator delete[](void* pointer) noexcept
{
    CafFuzz::tracker::release(pointer);
}
CAF_TRACKED_ALLOCATION void operator delete(void* pointer, size_t) noexcept
{
    CafFuzz::tracker::release(pointer);
}
CAF_TRACKED_ALLOCATION void operator delete[](void* pointer, size_t) noexcept
{
    CafFuzz::tracker::release(pointer);
}
CAF_TRACKED_ALLOCATION void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    CafFuzz::tracker::release(pointer);
}
CAF_TRACKED_ALLOCATION void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    CafFuzz::tracker::release(pointer);
}
