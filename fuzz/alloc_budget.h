#pragma once

// The memory budget of one hostile input, shared by the fuzz targets (checked against the
// sanitizer's heap count) and the tests (checked against the peak of live bytes).
#include <cstddef>

namespace CafFuzz {

/// Memory an input may hold live, above what was live before it: a small multiple of its size
/// plus a fixed slack. Holding every sample of a file costs a few times its size: a chunk object
/// with its element vector is some 80 bytes against 16 header bytes on disk, and a string list
/// turns each NUL byte into a string object of 32 bytes; vectors grown by doubling may briefly
/// hold twice their need. 64 times the file's size covers these with room to spare, while any
/// allocation driven by a claimed (rather than present) count or length, or bytes read into
/// memory more than once, exceeds it quickly. The slack covers what does not grow with the
/// file: stream buffers, views and their name sets, paths.
inline constexpr long long kBytesPerFileByte = 64;
inline constexpr long long kFixedSlack = 256 * 1024;

inline long long budgetFor(size_t fileSize)
{
    return kBytesPerFileByte * static_cast<long long>(fileSize) + kFixedSlack;
}

}  // namespace CafFuzz
