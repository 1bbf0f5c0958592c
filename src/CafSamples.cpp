// The streaming writer of sample streams (SAMS) and in-place appending to the last stream.
#include <caf/CafSamples.h>

#include "internal_chunks.h"

#include <cstdio>
#include <string>
#include <typeinfo>

namespace Caf {

namespace {

// Tables are read back as one payload, so a table larger than one readable payload could be
// written but never loaded again; counts are capped accordingly.
constexpr long long kMaxTableEntries = kMaxPayloadBytes / CafLeafTraits<long long>::size;

using internal::kHeaderBytes;
using internal::makeHeader;

// Current position of an open file, or -1.
long long tell(CafFile& file)
{
    return file.fp ? static_cast<long long>(ftello(file.fp)) : -1;
}

bool seekTo(CafFile& file, long long position)
{
    return file.fp && position >= 0 && fseeko(file.fp, static_cast<off_t>(position), SEEK_SET) == 0;
}

template <typename T>
bool writeTable(CafFile& file, unsigned int id, unsigned char type, const std::vector<T>& table,
                long long offset)
{
    const long long length = static_cast<long long>(table.size() * sizeof(T));
    return file.writeChunk(makeHeader(id, type, length), table.empty() ? nullptr : table.data(),
                           offset);
}

// Writes a FREE chunk of `length` bytes without its payload: the room is skipped, not filled.
bool writeReserve(CafFile& file, long long length)
{
    return file.writeChunk(makeHeader(kIdFREE, kTypeUndef, length), nullptr, -1);
}

// Reserved room is skipped by seeking, which only extends the file once something is written
// behind it. A stream that ends in its reserve (no samples yet) would otherwise be shorter than
// its own length says, and readers refuse such a file; a single zero byte at the end makes the
// room real.
bool extendFileTo(CafFile& file, long long end)
{
    if (!file.fp || end < 0 || fseeko(file.fp, 0, SEEK_END) != 0)
        return false;
    const long long size = tell(file);
    if (size < 0)
        return false;
    if (size < end)
        return seekTo(file, end - 1) && std::fputc(0, file.fp) != EOF;
    return seekTo(file, end);
}

// One table of an existing stream (TIMS or JSAM) followed by its FREE reserve, as found by
// readStreamTable. Nothing here has been written yet.
template <typename T>
struct StoredTable {
    long long position = -1;  // offset of the table's header
    CafHeader reserve;        // the FREE header behind the table
    std::vector<T> entries;   // stored entries followed by the new ones (zero)
};

// Reads the table whose header `header` has just been read at `position`, checks that a FREE
// chunk with room for `added` more entries follows it, and leaves the file after that FREE
// chunk. Every count here comes from the file, so each one is checked before it sizes a vector.
template <typename T>
bool readStreamTable(CafFile& file, const CafHeader& header, long long position, long long added,
                     StoredTable<T>& table)
{
    constexpr long long size = static_cast<long long>(sizeof(T));
    if (header.length < 0 || header.length % size != 0 || !file.payloadFits(header))
        return false;
    const long long stored = header.length / size;
    // The FREE header must be read before the table may be sized by `added`: the room it
    // declares is what bounds `added` by the file's size.
    std::vector<T> entries(static_cast<size_t>(stored));
    if (!file.readData(header, entries.empty() ? nullptr : entries.data()))
        return false;
    CafHeader reserve;
    if (!file.readHeader(reserve) || reserve.id != kIdFREE || reserve.length < 0 ||
        added > reserve.length / size)
        return false;
    if (!file.skipData(reserve))
        return false;
    entries.resize(static_cast<size_t>(stored + added), T(0));
    table.position = position;
    table.reserve = reserve;
    table.entries.swap(entries);
    return true;
}

// Rewrites a table grown by `added` entries at its old place, followed by its FREE header moved
// forward by as many bytes, so the reserve still ends where it ended.
template <typename T>
bool rewriteStreamTable(CafFile& file, unsigned int id, unsigned char type,
                        const StoredTable<T>& table, long long added)
{
    const long long grown = added * static_cast<long long>(sizeof(T));
    CafHeader reserve = table.reserve;
    reserve.length -= grown;
    const long long tableLength = static_cast<long long>(table.entries.size() * sizeof(T));
    return writeTable(file, id, type, table.entries, table.position) &&
           file.writeChunk(reserve, nullptr, table.position + kHeaderBytes + tableLength);
}

// Payload bytes that writing `chunk` produces, when that is known before writing: typed leaves
// and plain groups made only of them (the SOBJ groups a cache records). -1 otherwise.
template <typename T>
bool leafSize(const CafChunk& chunk, long long& size)
{
    if (typeid(chunk) != typeid(CafLeafChunk<T>))
        return false;
    size = CafLeafChunk<T>::payloadSize(static_cast<const CafLeafChunk<T>&>(chunk).data);
    return true;
}

long long knownWriteSize(const CafChunk& chunk, int depth)
{
    long long size = -1;
    if (leafSize<float>(chunk, size) || leafSize<int>(chunk, size) ||
        leafSize<double>(chunk, size) || leafSize<long long>(chunk, size) ||
        leafSize<char>(chunk, size) || leafSize<std::string>(chunk, size))
        return size;
    if (typeid(chunk) != typeid(CafGroupChunk) || depth >= kMaxGroupDepth)
        return -1;
    long long total = 0;
    for (const auto& child : static_cast<const CafGroupChunk&>(chunk).children) {
        const long long childSize = knownWriteSize(*child, depth + 1);
        if (childSize < 0)
            return -1;
        total += static_cast<long long>(sizeof(CafHeader)) + childSize;
    }
    return total;
}

} // namespace

CafSAMSChunk::CafSAMSChunk() : CafGroupChunk(kIdSAMS) {}
CafSAMSChunk::~CafSAMSChunk() = default;

void CafSAMSChunk::reset()
{
    timeTable.clear();
    jumpTable.clear();
    objectTable.clear();
    timeTablePosition = -1;
    jumpTablePosition = -1;
    objectTablePosition = -1;
    sampleCounter = 0;
    objectCounter = 0;
    removeAllChildren();
}

bool CafSAMSChunk::read(const CafHeader&, CafFile&)
{
    return false;
}

bool CafSAMSChunk::write(CafFile&) const
{
    return false;
}

bool CafSAMSChunk::writeStart(CafFile& file, long long sampleCount, long long reserveCount,
                              bool writeTimes)
{
    if (sampleCount < 0 || reserveCount < 0 || sampleCount > kMaxTableEntries ||
        reserveCount > kMaxTableEntries)
        return false;
    sampleCounter = 0;
    // A writer reused without reset must not patch the tables of its previous stream.
    timeTablePosition = -1;
    jumpTablePosition = -1;
    objectTablePosition = -1;
    if (!file.startGroup(makeHeader(kIdSAMS, kTypeGroup, 0)))
        return false;
    bool ok = true;
    if (writeTimes) {
        timeTablePosition = tell(file);
        ok = timeTablePosition >= 0;
        if (ok) {
            timeTable.resize(static_cast<size_t>(sampleCount), 0.0f);
            ok = writeTable(file, kIdTIMS, kTypeFloat, timeTable, -1) &&
                 (reserveCount == 0 ||
                  writeReserve(file, CafLeafTraits<float>::size * reserveCount));
        }
    }
    if (ok) {
        jumpTablePosition = tell(file);
        ok = jumpTablePosition >= 0;
    }
    if (ok) {
        jumpTable.resize(static_cast<size_t>(sampleCount), 0);
        ok = writeTable(file, kIdJSAM, kTypeInt64, jumpTable, -1) &&
             (reserveCount == 0 ||
              writeReserve(file, CafLeafTraits<long long>::size * reserveCount));
    }
    if (!ok)
        file.endGroup();
    return ok;
}

bool CafSAMSChunk::appendStart(CafFile& file, long long newSampleCount)
{
    if (newSampleCount < 0 || !file.fp)
        return false;
    const long long streamPosition = tell(file);
    if (streamPosition < 0)
        return false;
    const std::vector<long long> savedGroupStack = file.groupStack;

    // Read and check the whole layout first: a refused append must leave the file untouched,
    // and rewriting the stream header early would leave it with length 0.
    StoredTable<float> times;
    StoredTable<long long> jumps;
    bool ok = false;
    CafHeader chunkHeader;
    if (file.readHeader(chunkHeader) && chunkHeader.id == kIdSAMS &&
        chunkHeader.type == kTypeGroup) {
        long long position = tell(file);
        ok = position >= 0 && file.readHeader(chunkHeader);
        if (ok && chunkHeader.id == kIdTIMS) {
            ok = readStreamTable(file, chunkHeader, position, newSampleCount, times);
            position = tell(file);
            ok = ok && position >= 0 && file.readHeader(chunkHeader);
        }
        ok = ok && chunkHeader.id == kIdJSAM &&
             readStreamTable(file, chunkHeader, position, newSampleCount, jumps);
    }
    if (!ok) {
        file.groupStack = savedGroupStack;
        seekTo(file, streamPosition);
        return false;
    }

    // Reopen the stream: its header is rewritten with a placeholder length that writeEnd
    // back-patches to reach the new end of the file.
    file.groupStack.clear();
    if (!seekTo(file, streamPosition) || !file.startGroup(makeHeader(kIdSAMS, kTypeGroup, 0)))
        return false;
    ok = (times.position < 0 ||
          rewriteStreamTable(file, kIdTIMS, kTypeFloat, times, newSampleCount)) &&
         rewriteStreamTable(file, kIdJSAM, kTypeInt64, jumps, newSampleCount);
    const bool atEnd = file.fp && fseeko(file.fp, 0, SEEK_END) == 0;
    if (!ok || !atEnd) {
        // The stream still ends at the end of the file, so closing the group here restores
        // its length.
        file.endGroup();
        return false;
    }
    objectTablePosition = -1;
    objectCounter = 0;
    timeTablePosition = times.position;
    timeTable.swap(times.entries);
    jumpTablePosition = jumps.position;
    sampleCounter = jumps.entries.size() - static_cast<size_t>(newSampleCount);
    jumpTable.swap(jumps.entries);
    return true;
}

bool CafSAMSChunk::writeStartSAMPChunk(CafFile& file, long long numObjects, float* time)
{
    if (sampleCounter >= jumpTable.size())
        return false;
    if (numObjects < 0 || numObjects > kMaxTableEntries)
        return false;
    objectCounter = 0;
    const long long position = tell(file);
    jumpTable[sampleCounter] = position;
    if (position < 0)
        return false;
    if (time && sampleCounter < timeTable.size())
        timeTable[sampleCounter] = *time;
    if (!file.startGroup(makeHeader(kIdSAMP, kTypeGroup, 0)))
        return false;
    objectTablePosition = tell(file);
    // Slots left unwritten must read as "no offset", not as the previous sample's objects.
    objectTable.assign(static_cast<size_t>(numObjects), 0);
    if (objectTablePosition < 0 || !writeTable(file, kIdJOBJ, kTypeInt64, objectTable, -1)) {
        file.endGroup();
        return false;
    }
    return true;
}

bool CafSAMSChunk::writeStartSOBJChunk(CafFile& file)
{
    if (objectCounter >= objectTable.size())
        return false;
    const long long position = tell(file);
    objectTable[objectCounter] = position;
    if (position < 0)
        return false;
    return file.startGroup(makeHeader(kIdSOBJ, kTypeGroup, 0));
}

bool CafSAMSChunk::writeEndSOBJChunk(CafFile& file)
{
    if (!file.endGroup())
        return false;
    ++objectCounter;
    return true;
}

bool CafSAMSChunk::writeSOBJChunk(CafFile& file, const CafGroupChunk* sobj)
{
    if (objectCounter >= objectTable.size() || !sobj || sobj->header.id != kIdSOBJ ||
        sobj->header.type != kTypeGroup)
        return false;
    const long long position = tell(file);
    objectTable[objectCounter] = position;
    if (position < 0)
        return false;
    // Patching a group's length afterwards costs a seek back and forth, and every seek flushes
    // the stream: a syscall or four per object. A group whose size is known up front is written
    // with its final length instead; if the bytes written disagree, the usual patch applies.
    const long long size = knownWriteSize(*sobj, 0);
    if (size < 0) {
        if (!sobj->write(file))
            return false;
    } else {
        CafHeader groupHeader = sobj->header;
        groupHeader.length = size;
        if (!file.startGroup(groupHeader))
            return false;
        for (const auto& child : sobj->children) {
            if (!child->write(file)) {
                file.endGroup();
                return false;
            }
        }
        if (tell(file) == position + static_cast<long long>(sizeof(CafHeader)) + size)
            file.groupStack.pop_back();
        else if (!file.endGroup())
            return false;
    }
    ++objectCounter;
    return true;
}

bool CafSAMSChunk::writeEndSAMPChunk(CafFile& file)
{
    if (!file.endGroup())
        return false;
    if (objectTablePosition >= 0 &&
        !writeTable(file, kIdJOBJ, kTypeInt64, objectTable, objectTablePosition))
        return false;
    ++sampleCounter;
    return true;
}

bool CafSAMSChunk::writeEnd(CafFile& file)
{
    for (const auto& child : children) {
        if (!child->write(file)) {
            file.endGroup();
            return false;
        }
    }
    if (!extendFileTo(file, tell(file))) {
        file.endGroup();
        return false;
    }
    if (!file.endGroup())
        return false;
    if (timeTablePosition >= 0 &&
        !writeTable(file, kIdTIMS, kTypeFloat, timeTable, timeTablePosition))
        return false;
    if (jumpTablePosition >= 0)
        return writeTable(file, kIdJSAM, kTypeInt64, jumpTable, jumpTablePosition);
    return true;
}

} // namespace Caf
