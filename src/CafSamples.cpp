// The streaming writer of sample streams (SAMS) and in-place appending to the last stream.
#include <caf/CafSamples.h>

#include "internal_chunks.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <typeinfo>

namespace Caf {

namespace {

// A table is read back as one payload, and a reader that cannot learn the file's size refuses
// payloads above kMaxPayloadBytes; counts are capped so that every table written reads back.
constexpr long long kMaxTableEntries = kMaxPayloadBytes / CafLeafTraits<long long>::size;

using internal::kHeaderBytes;
using internal::makeHeader;

long long tell(CafFile& file)
{
    return file.tell();
}

bool seekTo(CafFile& file, long long position)
{
    return file.seek(position);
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
    if (!file.fp || end < 0 || !file.seekEnd())
        return false;
    const long long size = tell(file);
    if (size < 0)
        return false;
    // A single byte, not a chunk: CafFile writes only chunks, so it goes on the stream itself.
    if (size < end)
        return seekTo(file, end - 1) && std::fputc(0, file.fp) != EOF;
    return seekTo(file, end);
}

// Rewrites a table grown by `added` entries at its old place `position`, followed by its FREE
// header `reserve` moved forward by as many bytes, so the reserve still ends where it ended.
template <typename T>
bool rewriteStreamTable(CafFile& file, unsigned int id, unsigned char type, long long position,
                        CafHeader reserve, const std::vector<T>& entries, long long added)
{
    reserve.length -= added * static_cast<long long>(sizeof(T));
    const long long tableLength = static_cast<long long>(entries.size() * sizeof(T));
    return writeTable(file, id, type, entries, position) &&
           file.writeChunk(reserve, nullptr, position + kHeaderBytes + tableLength);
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

// appendTable, adding the number of entries it appended to `count`.
template <typename T>
bool appendCounted(CafFile& file, const CafHeader& header, unsigned char type,
                   std::vector<T>& table, long long& count)
{
    const size_t before = table.size();
    if (!internal::appendTable(file, header, type, table))
        return false;
    count += static_cast<long long>(table.size() - before);
    return true;
}

}  // namespace

namespace internal {

StreamTableError readStreamTables(CafFile& file, const CafHeader& stream, StreamTables& tables,
                                  std::vector<float>& times, std::vector<long long>& jumps)
{
    tables = StreamTables();
    tables.timeReserve.length = -1;
    tables.jumpReserve.length = -1;
    tables.tablesEnd = file.tell();
    if (stream.length <= 0)
        return StreamTableError::None;
    // The stream's own end entry is on the group stack: once it has been popped, whatever
    // follows is the next top-level chunk, not a table of this stream.
    const size_t depth = file.groupDepth();
    std::vector<unsigned int> order;
    for (;;) {
        if (file.groupDepth() < depth || !file.headerFits())
            break;
        CafFile::Mark mark(file);  // leaves the first other chunk unread
        const long long position = file.tell();
        CafHeader header;
        if (!file.readHeader(header))
            break;
        if (header.id == kIdTIMS) {
            if (!appendCounted(file, header, kTypeFloat, times, tables.timeCount))
                return StreamTableError::Times;
            tables.timesPosition = position;
        } else if (header.id == kIdJSAM) {
            if (!appendCounted(file, header, kTypeInt64, jumps, tables.jumpCount))
                return StreamTableError::Jumps;
            tables.jumpsPosition = position;
        } else if (header.id == kIdFREE) {
            if (!file.skipData(header))
                return StreamTableError::Reserve;
            if (!order.empty() && order.back() == kIdTIMS)
                tables.timeReserve = header;
            else if (!order.empty() && order.back() == kIdJSAM)
                tables.jumpReserve = header;
        } else {
            break;
        }
        mark.keep();
        if (order.size() < 5)
            order.push_back(header.id);
        tables.tablesEnd = file.tell();
    }
    // What follows the tables and their reserves does not matter to an append.
    const std::vector<unsigned int> withTimes = {kIdTIMS, kIdFREE, kIdJSAM, kIdFREE};
    const std::vector<unsigned int> withoutTimes = {kIdJSAM, kIdFREE};
    auto startsWith = [&order](const std::vector<unsigned int>& layout) {
        return order.size() >= layout.size() &&
               std::equal(layout.begin(), layout.end(), order.begin());
    };
    tables.appendable = startsWith(withTimes) || startsWith(withoutTimes);
    return StreamTableError::None;
}

bool readObjectTable(CafFile& file, long long position, std::vector<long long>& table,
                     long long& begin, long long& end)
{
    CafHeader header;
    if (!file.seekTopLevel(position) || !file.readHeader(header) || header.id != kIdSAMP ||
        header.type != kTypeGroup || header.length <= 0 || !file.payloadFits(header))
        return false;
    begin = position + kHeaderBytes;
    end = begin + header.length;
    // Once the SAMP's own end entry has been popped, whatever follows belongs to someone else.
    const size_t depth = file.groupDepth();
    for (;;) {
        if (file.groupDepth() < depth || !file.readChildHeader(header))
            return false;
        if (header.id == kIdJOBJ)
            break;
        if (header.id == kIdSOBJ || !file.skipData(header))
            return false;
    }
    table.clear();
    return appendTable(file, header, kTypeInt64, table);
}

}  // namespace internal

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
    const long long streamPosition = tell(file);
    if (newSampleCount < 0 || streamPosition < 0)
        return false;

    // Read and check the whole layout first: a refused append must leave the file untouched,
    // and rewriting the stream header early would leave it with length 0. The room each FREE
    // declares is what bounds `newSampleCount` by the file's size before any table grows.
    internal::StreamTables tables;
    std::vector<float> times;
    std::vector<long long> jumps;
    {
        CafFile::Mark mark(file);
        CafHeader chunkHeader;
        if (!file.readHeader(chunkHeader) || chunkHeader.id != kIdSAMS ||
            chunkHeader.type != kTypeGroup || !file.payloadFits(chunkHeader) ||
            internal::readStreamTables(file, chunkHeader, tables, times, jumps) !=
                internal::StreamTableError::None ||
            !tables.appendable ||
            newSampleCount > tables.jumpReserve.length / CafLeafTraits<long long>::size ||
            (tables.timesPosition >= 0 &&
             newSampleCount > tables.timeReserve.length / CafLeafTraits<float>::size))
            return false;
    }
    times.resize(times.size() + static_cast<size_t>(tables.timesPosition >= 0 ? newSampleCount : 0),
                 0.0f);
    jumps.resize(jumps.size() + static_cast<size_t>(newSampleCount), 0);

    // Reopen the stream: its header is rewritten with a placeholder length that writeEnd
    // back-patches to reach the new end of the file.
    if (!file.seekTopLevel(streamPosition) || !file.startGroup(makeHeader(kIdSAMS, kTypeGroup, 0)))
        return false;
    const bool ok = (tables.timesPosition < 0 ||
                     rewriteStreamTable(file, kIdTIMS, kTypeFloat, tables.timesPosition,
                                        tables.timeReserve, times, newSampleCount)) &&
                    rewriteStreamTable(file, kIdJSAM, kTypeInt64, tables.jumpsPosition,
                                       tables.jumpReserve, jumps, newSampleCount);
    if (!ok || !file.seekEnd()) {
        // The stream still ends at the end of the file, so closing the group here restores
        // its length.
        file.endGroup();
        return false;
    }
    objectTablePosition = -1;
    objectCounter = 0;
    timeTablePosition = tables.timesPosition;
    timeTable.swap(times);
    jumpTablePosition = tables.jumpsPosition;
    sampleCounter = jumps.size() - static_cast<size_t>(newSampleCount);
    jumpTable.swap(jumps);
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
    // A sample is held in memory while it is written: closing each object's group and filling
    // in the object table then patch memory instead of seeking (each seek flushes the stream).
    if (!file.holdWrites())
        return false;
    if (!file.startGroup(makeHeader(kIdSAMP, kTypeGroup, 0))) {
        file.releaseWrites();
        return false;
    }
    objectTablePosition = tell(file);
    // Slots left unwritten must read as "no offset", not as the previous sample's objects.
    objectTable.assign(static_cast<size_t>(numObjects), 0);
    if (objectTablePosition < 0 || !writeTable(file, kIdJOBJ, kTypeInt64, objectTable, -1)) {
        file.endGroup();
        file.releaseWrites();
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
    const bool written = file.endGroup() &&
                         (objectTablePosition < 0 ||
                          writeTable(file, kIdJOBJ, kTypeInt64, objectTable, objectTablePosition));
    // The sample goes out in one piece (or a few, for a large one).
    const bool released = file.releaseWrites();
    if (!written || !released)
        return false;
    ++sampleCounter;
    return true;
}

bool CafSAMSChunk::writeEnd(CafFile& file)
{
    // A sample left open holds its writes; they go out before the stream is closed.
    if (!file.releaseWrites())
        return false;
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

}  // namespace Caf
