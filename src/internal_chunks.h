#pragma once

// Small pieces of chunk writing and reading shared by the chunk, descriptor, sample-stream and
// cache sources.
#include <caf/CafChunks.h>

#include <cstddef>
#include <vector>

namespace Caf {
namespace internal {

/// Bytes of a chunk header on disk.
inline constexpr long long kHeaderBytes = static_cast<long long>(sizeof(CafHeader));

/// A header with no compound or dimension code.
inline CafHeader makeHeader(unsigned int id, unsigned char type, long long length)
{
    CafHeader header;
    header.id = id;
    header.type = type;
    header.length = length;
    return header;
}

/// Bytes per element of a leaf of this type code, from the leaf traits: 1 for raw bytes and
/// strings (any length is whole), 0 for groups and codes the library does not know.
inline long long leafElementSize(unsigned char type)
{
    switch (type) {
    case kTypeUndef: return CafLeafTraits<char>::size;
    case kTypeCstr: return 1;
    case kTypeInt32: return CafLeafTraits<int>::size;
    case kTypeFloat: return CafLeafTraits<float>::size;
    case kTypeInt64: return CafLeafTraits<long long>::size;
    case kTypeDouble: return CafLeafTraits<double>::size;
    default: return 0;
    }
}

/// Appends the entries of a table leaf (TIMS, JSAM) whose header has just been read. The type,
/// the element size and what the file really holds are checked before anything is allocated.
template <typename T>
bool appendTable(CafFile& file, const CafHeader& header, unsigned char type, std::vector<T>& table)
{
    if (header.type != type || header.length % static_cast<long long>(sizeof(T)) != 0 ||
        !file.payloadFits(header))
        return false;
    const size_t count = static_cast<size_t>(header.length) / sizeof(T);
    const size_t old = table.size();
    table.resize(old + count);
    return file.readData(header, count == 0 ? nullptr : static_cast<void*>(table.data() + old));
}

}  // namespace internal
}  // namespace Caf
