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
    case kTypeUndef:
        return CafLeafTraits<char>::size;
    case kTypeCstr:
        return 1;
    case kTypeInt32:
        return CafLeafTraits<int>::size;
    case kTypeFloat:
        return CafLeafTraits<float>::size;
    case kTypeInt64:
        return CafLeafTraits<long long>::size;
    case kTypeDouble:
        return CafLeafTraits<double>::size;
    default:
        return 0;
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

/// The table chunks at the head of one sample stream, as readStreamTables found them.
struct StreamTables {
    long long timesPosition = -1;  ///< offset of the TIMS header, -1 when there is none
    long long jumpsPosition = -1;  ///< offset of the JSAM header, -1 when there is none
    CafHeader timeReserve;  ///< the FREE right behind TIMS (length -1 when none)
    CafHeader jumpReserve;  ///< the FREE right behind JSAM (length -1 when none)
    long long timeCount = 0;  ///< entries of this stream's time tables
    long long jumpCount = 0;  ///< entries of this stream's jump tables
    /// True when the chunks start as an in-place append needs them: an optional TIMS with its
    /// FREE, then JSAM with its FREE.
    bool appendable = false;
    long long tablesEnd = -1;  ///< first byte after the last table chunk read
};

/// What readStreamTables could not read.
enum class StreamTableError { None, Times, Jumps, Reserve };

/// Reads the table chunks (TIMS, JSAM, FREE, in any order) at the head of the stream whose
/// SAMS header `stream` has just been read, up to its first other chunk (normally the first
/// SAMP) or its end. The entries are appended to `times` and `jumps`; the file is left before
/// the first other chunk. Every length is checked against the stream before it is used.
StreamTableError readStreamTables(CafFile& file, const CafHeader& stream, StreamTables& tables,
                                  std::vector<float>& times, std::vector<long long>& jumps);

/// Reads the JOBJ object table of the SAMP group at `position` into `table`, and where the
/// group's payload begins and ends. The table must come before the first SOBJ.
bool readObjectTable(CafFile& file, long long position, std::vector<long long>& table,
                     long long& begin, long long& end);

}  // namespace internal
}  // namespace Caf
