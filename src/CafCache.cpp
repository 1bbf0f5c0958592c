// CafCache: loading the descriptive part of a file, time lookup, object lookup and seeking.
#include <caf/CafCache.h>

#include "internal_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <typeinfo>

namespace Caf {

const char* const mode[2] = {"r", "r+"};

namespace {

// Why a load failed. Readers of our output match the fixed line number and text of each
// message (not the path before them), so both are part of the interface and live here alone.
enum class LoadError {
    NotCaf,
    Open,
    ReadHeader,
    ReadDCAF,
    SkipBeforeMeta,
    MissingMeta,
    ReadMeta,
    Tell,
    SkipBeforeSams,
    MissingSams,
    ReadTims,
    ReadJsam,
    SkipFree,
    MissingJsam,
    EmptyJumpTable,
    MissingTims,
    UnexpectedTims,
    TableSizeMismatch,
    Seek,
    JumpTableCount,
    FirstTime,
    LastTime,
    UniformCount,
    Count,  ///< not an error: the number of errors above
};

struct LoadMessage {
    int line;
    const char* text;
};

constexpr LoadMessage kLoadMessages[] = {
    {91, "error opening file, Not a Caf file"},
    {96, "error opening file"},
    {104, "error reading header"},
    {107, "error reading DCAF chunk"},
    {116, "error skipping chunk"},
    {119, "missing META chunk"},
    {122, "error reading META chunk"},
    {131, "error telling file"},
    {135, "error skipping chunk"},
    {138, "missing next SAMS chunk for sample "},
    {155, "error reading TIMS chunk"},
    {163, "error reading JSAM chunk"},
    {167, "error skipping FREE chunk"},
    {171, "missing JSAM chunk"},
    {173, "no entries in jump table"},
    {175, "missing TIMS chunk"},
    {177, "unexpected TIMS chunk"},
    {179, "jump table and time table size mismatch"},
    {184, "error seeking file"},
    {189, "number of samples is wrong"},
    {192, "first time is wrong"},
    {194, "last time is wrong"},
    {198, "number of samples is wrong"},
};
static_assert(std::size(kLoadMessages) == static_cast<size_t>(LoadError::Count),
              "one message per load error, in the order of LoadError");

std::string loadErrorLine(LoadError error)
{
    const LoadMessage& message = kLoadMessages[static_cast<int>(error)];
    return std::string(__FILE__) + ":" + std::to_string(message.line) + " " + message.text;
}

// Skips the payload of a leaf whose header has just been read, refusing what reading the leaf
// would refuse: a length that is no whole number of elements or does not fit what is there.
// Types the library does not know are skipped without a size claim to check.
// Payloads up to this size are read past rather than sought over: the bytes are usually in
// the stream's buffer already, and a seek on a stdio stream costs a system call where reading
// on costs none (walking the headers of many small objects otherwise seeks once per object).
constexpr long long kReadPastBytes = 4096;

// Moves past the payload of the header just read: skipData, or a read into the file's scratch
// buffer for a short payload. Same checks and same failures either way.
bool passPayload(CafFile& file, const CafHeader& header)
{
    if (header.length <= 0 || header.length > kReadPastBytes)
        return file.skipData(header);
    if (file.buffer.size() < static_cast<size_t>(kReadPastBytes))
        file.buffer.resize(static_cast<size_t>(kReadPastBytes));
    return file.readData(header, file.buffer.data());
}

bool skipLeafPayload(CafFile& file, const CafHeader& header)
{
    const long long elementSize = internal::leafElementSize(header.type);
    if (elementSize > 0 && header.length != 0 &&
        (header.length % elementSize != 0 || !file.payloadFits(header)))
        return false;
    return passPayload(file, header);
}

// A float holding a whole number turned into a sample index below `count`, -1 otherwise.
// Range-checked in float first: converting an out-of-range float to int is undefined.
int toSampleIndex(float value, int count)
{
    if (!(value >= 0.0f) || !(value < static_cast<float>(count)))
        return -1;
    const int index = static_cast<int>(value);
    return index < count ? index : -1;
}

// Where the last "|"-separated component of a name starts.
size_t lastComponentStart(const std::string& name)
{
    const size_t bar = name.rfind('|');
    return bar == std::string::npos ? 0 : bar + 1;
}

// Whether the file starts with the id DCAF (whatever follows, as CafFile::isCafFile decides),
// leaving the stream at its start.
bool startsWithDCAF(CafFile& file)
{
    unsigned int id = 0;
    const bool ok = std::fread(&id, sizeof id, 1, file.fp) == 1 && id == kIdDCAF;
    return file.seek(0) && ok;
}

}  // namespace

CafCache::CafCache() : CafCache(0) {}

CafCache::CafCache(int readWrite) : m_readWrite(readWrite != 0 ? 1 : 0) {}

CafCache::~CafCache()
{
    clearState();
}

void CafCache::clearState()
{
    m_path.clear();
    m_file.close();
    m_keepOpen = true;
    dcaf.reset();
    meta.reset();
    timeTable.clear();
    jumpTable.clear();
    m_objectTable.clear();
    m_objectEnd.clear();
    m_heldObjectTables.clear();
    m_currentSample = -1;
    m_sampleBegin = 0;
    m_sampleEnd = 0;
}

void CafCache::reset()
{
    clearState();
}

int CafCache::sampleCount() const
{
    return meta.numSamples >= 0 && meta.numSamples <= INT_MAX ? static_cast<int>(meta.numSamples)
                                                              : 0;
}

bool CafCache::openFile()
{
    if (m_file.isOpen())
        return true;
    if (m_path.empty())
        return false;
    // Same choice as load: a read-write cache over a file it may not write still reads it.
    const int modeIndex = m_readWrite != 0 && access(m_path.c_str(), W_OK) == 0 ? 1 : 0;
    return m_file.open(m_path.c_str(), mode[modeIndex]);
}

void CafCache::reportLoadError(int error)
{
    m_lastError = loadErrorLine(static_cast<LoadError>(error));
    if (m_printLoadErrors)
        std::cout << m_lastError << std::endl;
}

bool CafCache::load(const char* path, bool keepOpen)
{
    reset();
    m_lastError.clear();
    // One open serves the DCAF check and the load: the check reads the first id through the
    // stream the load goes on with, then rewinds. A file that cannot be opened is no CAF file
    // to us, as before.
    const int modeIndex = path && m_readWrite != 0 && access(path, W_OK) == 0 ? 1 : 0;
    if (!m_file.open(path, mode[modeIndex]) || !startsWithDCAF(m_file)) {
        m_file.close();
        reportLoadError(static_cast<int>(LoadError::NotCaf));
        return false;
    }
    m_keepOpen = keepOpen;
    m_path = path;

    int error = 0;
    if (!loadTables(error)) {
        reset();
        reportLoadError(error);
        return false;
    }
    if (!m_keepOpen)
        m_file.close();
    return true;
}

bool CafCache::uniformCountMatches(float firstTime, float lastTime, float rate, long long count)
{
    // The count implied by the time range, rounded half away from zero. Kept in double
    // throughout: a NaN or huge range must fail the comparison, not overflow an int.
    const double x = static_cast<double>((lastTime - firstTime) * rate);
    const double rounded = x > 0.0 ? std::trunc(x + 0.5) : -std::trunc(0.5 - x);
    const double expected = rounded + 1.0;
    return std::fabs(expected) <= static_cast<double>(FLT_MAX) &&
           static_cast<float>(count) == static_cast<float>(expected);
}

// True when the offsets of a table that can name a chunk (above 0, below `limit`) rise
// strictly, i.e. no two entries name the same or overlapping chunks.
static bool entriesRise(const std::vector<long long>& offsets, long long limit)
{
    long long previous = 0;
    for (const long long offset : offsets) {
        if (offset <= 0 || offset >= limit)
            continue;
        if (offset <= previous)
            return false;
        previous = offset;
    }
    return true;
}

// Reads DCAF, META and the tables of as many sample streams as the sample count needs. The
// tables are gathered in locals and become members only once every check has passed.
bool CafCache::loadTables(int& error)
{
    auto fail = [&error](LoadError why) {
        error = static_cast<int>(why);
        return false;
    };

    CafHeader header;
    // Skips chunks up to the next one with this id, whose header is then in `header`.
    auto skipTo = [&](unsigned int id, LoadError missing, LoadError skipFailed) {
        for (;;) {
            if (!m_file.readHeader(header))
                return fail(missing);
            if (header.id == id)
                return true;
            if (!m_file.skipData(header))
                return fail(skipFailed);
        }
    };

    if (!m_file.readHeader(header))
        return fail(LoadError::ReadHeader);
    if (!dcaf.read(header, m_file))
        return fail(LoadError::ReadDCAF);

    if (!skipTo(kIdMETA, LoadError::MissingMeta, LoadError::SkipBeforeMeta))
        return false;
    try {
        if (!meta.read(header, m_file))
            return fail(LoadError::ReadMeta);
    } catch (bool) {
        return fail(LoadError::ReadMeta);
    }

    // The count is compared as the stored 64-bit value: a hostile count (negative, or one that
    // would wrap as an int) can never be met by the jump entries the file really holds.
    const long long count = meta.numSamples;
    std::vector<float> times;
    std::vector<long long> jumps;
    while (count != 0) {
        if (!skipTo(kIdSAMS, LoadError::MissingSams, LoadError::SkipBeforeSams))
            return false;
        const long long payload = m_file.tell();
        if (payload < 0)
            return fail(LoadError::Tell);
        // A stream whose length is negative or runs past the file (a file cut short) has no
        // end to seek to; its tables cannot be trusted to belong to it either.
        if (!m_file.payloadFits(header))
            return fail(LoadError::Seek);
        const long long streamEnd = payload + header.length;

        internal::StreamTables stream;
        switch (internal::readStreamTables(m_file, header, stream, times, jumps)) {
        case internal::StreamTableError::Times:
            return fail(LoadError::ReadTims);
        case internal::StreamTableError::Jumps:
            return fail(LoadError::ReadJsam);
        case internal::StreamTableError::Reserve:
            return fail(LoadError::SkipFree);
        case internal::StreamTableError::None:
            break;
        }
        const bool hasTimes = stream.timesPosition >= 0;
        if (stream.jumpsPosition < 0)
            return fail(LoadError::MissingJsam);
        if (jumps.empty())
            return fail(LoadError::EmptyJumpTable);
        if (meta.rate == 0.0f && !hasTimes)
            return fail(LoadError::MissingTims);
        if (meta.rate != 0.0f && hasTimes)
            return fail(LoadError::UnexpectedTims);
        if (hasTimes && times.size() != jumps.size())
            return fail(LoadError::TableSizeMismatch);

        if (static_cast<long long>(jumps.size()) >= count)
            break;
        if (!m_file.seekTopLevel(streamEnd))
            return fail(LoadError::Seek);
    }

    if (count != 0) {
        if (static_cast<long long>(jumps.size()) != count)
            return fail(LoadError::JumpTableCount);
        // Samples follow one another in the file (an append only adds behind the end), so the
        // entries that can name a sample rise strictly. Entries naming the same or overlapping
        // samples would let a small file decode the same bytes again and again, holding memory
        // far beyond its size. Unwritten slots (0 or negative) and entries beyond the file
        // name nothing; they stay, and fail one by one when read.
        if (!entriesRise(jumps, m_file.fileSize()))
            return fail(LoadError::ReadJsam);
        if (times.empty()) {
            if (!uniformCountMatches(meta.firstTime, meta.lastTime, meta.rate, count))
                return fail(LoadError::UniformCount);
        } else {
            if (!(meta.firstTime == times.front()))
                return fail(LoadError::FirstTime);
            if (!(meta.lastTime == times.back()))
                return fail(LoadError::LastTime);
        }
    }

    timeTable = std::move(times);
    jumpTable = std::move(jumps);
    return true;
}

// --- time lookup -----------------------------------------------------------------------------

int CafCache::getSampleIndex(float time) const
{
    const int count = sampleCount();
    if (count == 0 || time < meta.firstTime || time > meta.lastTime)
        return -1;
    if (meta.rate == 0.0f) {
        const auto end = timeTable.begin() + std::min<size_t>(count, timeTable.size());
        const auto found = std::lower_bound(timeTable.begin(), end, time);
        if (found == end || *found != time)
            return -1;
        return static_cast<int>(found - timeTable.begin());
    }
    float whole = 0.0f;
    const float fraction = std::modf((time - meta.firstTime) * meta.rate, &whole);
    if (fraction != 0.0f)
        return -1;
    return toSampleIndex(whole, count);
}

float CafCache::getSampleTime(int sampleIndex) const
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int count = sampleCount();
    if (sampleIndex < 0 || count == 0 || sampleIndex >= count)
        return nan;
    if (meta.rate == 0.0f)
        return static_cast<size_t>(sampleIndex) < timeTable.size() ? timeTable[sampleIndex] : nan;
    const float time = static_cast<float>(sampleIndex) / meta.rate + meta.firstTime;
    // The last sample exists (its index is below the count), but i / rate + first can round a
    // step above the stored last time (first 0.1, rate 5, four samples ends at 0.70000005, not
    // 0.7): that sample's time is the last time, not "no sample".
    if (sampleIndex == count - 1 && time > meta.lastTime && meta.lastTime >= meta.firstTime)
        return meta.lastTime;
    if (time < meta.firstTime || time > meta.lastTime)
        return nan;
    return time;
}

int CafCache::getMaxSampleIndexNotGreaterThan(float time) const
{
    const int count = sampleCount();
    if (count == 0)
        return -1;
    const float upTo = std::min(meta.lastTime, time);
    if (meta.firstTime > upTo)
        return -1;
    if (meta.rate == 0.0f) {
        const auto end = timeTable.begin() + std::min<size_t>(count, timeTable.size());
        const auto after = std::upper_bound(timeTable.begin(), end, upTo);
        if (after == timeTable.begin())
            return -1;
        return static_cast<int>(after - timeTable.begin()) - 1;
    }
    return toSampleIndex(std::trunc((upTo - meta.firstTime) * meta.rate), count);
}

int CafCache::getMinSampleIndexNotLessThan(float time) const
{
    const int count = sampleCount();
    if (count == 0)
        return -1;
    const float from = std::max(meta.firstTime, time);
    if (from > meta.lastTime)
        return -1;
    if (meta.rate == 0.0f) {
        const auto end = timeTable.begin() + std::min<size_t>(count, timeTable.size());
        const auto found = std::lower_bound(timeTable.begin(), end, from);
        if (found == end)
            return -1;
        return static_cast<int>(found - timeTable.begin());
    }
    return toSampleIndex(std::ceil((from - meta.firstTime) * meta.rate), count);
}

// --- object lookup ---------------------------------------------------------------------------

bool CafCache::compareNames(const std::string& a, const std::string& b) const
{
    if (a == b)
        return true;
    const size_t aStart = lastComponentStart(a);
    const size_t bStart = lastComponentStart(b);
    return a.compare(aStart, std::string::npos, b, bStart, std::string::npos) == 0;
}

int CafCache::findObjectIndex(const std::string& name, int hint) const
{
    const size_t count = meta.objects.size();
    if (count == 0 || name.empty())
        return -1;
    const std::string stripped = stripNamespace(name);
    const size_t start = hint >= 0 && static_cast<size_t>(hint) < count ? hint : 0;
    for (size_t visited = 0; visited < count; ++visited) {
        const size_t index = (start + visited) % count;
        if (compareNames(meta.objects[index]->name, stripped))
            return static_cast<int>(index);
    }
    return -1;
}

CafChunk* CafCache::findChunk(CafChunk* chunk, unsigned int chunkId)
{
    if (!chunk)
        return nullptr;
    if (chunk->header.id == chunkId)
        return chunk;
    if (chunk->header.type != kTypeGroup)
        return nullptr;
    // Recursion depth is bounded by the nesting the chunk reader accepts.
    CafGroupChunk* group = chunk->asGroup();
    if (!group)
        return nullptr;
    for (const auto& child : group->children) {
        if (CafChunk* found = findChunk(child.get(), chunkId))
            return found;
    }
    return nullptr;
}

bool CafCache::findInFirstSample(int objectIndex, unsigned int chunkId)
{
    if (meta.numSamples <= 0 || meta.firstTime > meta.lastTime)
        return false;
    const int sampleIndex = getSampleIndex(meta.firstTime);
    if (sampleIndex < 0)
        return false;
    // The headers answer the question: the payloads (positions above all) need not be read.
    std::vector<unsigned int> ids;
    return listSampleChunkIds(sampleIndex, objectIndex, ids) &&
           std::find(ids.begin(), ids.end(), chunkId) != ids.end();
}

bool CafCache::objectHas(int objectIndex, unsigned int chunkId)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return false;
    CafDOBJChunk* object = meta.objects[objectIndex].get();
    if (findChunk(object, chunkId))
        return true;
    // The attribute descriptor sits beside the descriptor's children, out of findChunk's reach.
    if (chunkId == kIdDATR && object->datr &&
        (!object->datr->satr.names.empty() || !object->datr->aatr.names.empty()))
        return true;
    return findInFirstSample(objectIndex, chunkId);
}

bool CafCache::isObjectAnimated(int objectIndex, unsigned int chunkId)
{
    if (meta.numSamples < 1 || objectIndex < 0 ||
        static_cast<size_t>(objectIndex) >= meta.objects.size())
        return false;
    if (findChunk(meta.objects[objectIndex].get(), chunkId))
        return false;
    return findInFirstSample(objectIndex, chunkId);
}

// --- sample seeking --------------------------------------------------------------------------

// Reads the JOBJ table of a sample. Every offset involved comes from the file, so each one is
// checked against the sample's own bounds before it is used.
bool CafCache::readObjectTable(int sampleIndex)
{
    m_currentSample = -1;
    long long begin = 0;
    long long end = 0;
    if (!internal::readObjectTable(m_file, jumpTable[sampleIndex], m_objectTable, begin, end))
        return false;
    // The sample must end before the next written sample begins.
    const long long fileSize = m_file.fileSize();
    for (size_t next = static_cast<size_t>(sampleIndex) + 1; next < jumpTable.size(); ++next) {
        if (jumpTable[next] > 0 && jumpTable[next] < fileSize) {
            if (end > jumpTable[next])
                return false;
            break;
        }
    }
    // Each object ends where the next stored object begins. As with samples, objects follow
    // one another, so one SOBJ can never be read as several: every entry inside the sample
    // lies below the next one (checked in the same backward pass, paid per sample entered).
    m_objectEnd.resize(m_objectTable.size());
    long long limit = end;
    for (size_t o = m_objectTable.size(); o-- > 0;) {
        m_objectEnd[o] = limit;
        const long long offset = m_objectTable[o];
        if (offset > 0 && offset < end) {
            if (offset >= limit)
                return false;
            limit = offset;
        }
    }
    m_sampleBegin = begin;
    m_sampleEnd = end;
    m_currentSample = sampleIndex;
    return true;
}

bool CafCache::keepsObjectTable(int) const
{
    return false;
}

void CafCache::releaseObjectTable(int sampleIndex)
{
    if (sampleIndex >= 0 && static_cast<size_t>(sampleIndex) < m_heldObjectTables.size())
        m_heldObjectTables[sampleIndex] = HeldObjectTable();
}

void CafCache::releaseObjectTables()
{
    m_heldObjectTables.clear();
}

// Makes `sampleIndex` the current sample. The table of the sample that stops being current is
// held when the cache keeps that sample's data (the two leave memory together), and a held
// table is taken back without reading: random reads across held samples read each sample's
// SAMP header and object table once, not once per visit.
bool CafCache::makeCurrentSample(int sampleIndex)
{
    if (m_readWrite == 0 && m_currentSample >= 0 && keepsObjectTable(m_currentSample)) {
        if (m_heldObjectTables.size() <= static_cast<size_t>(m_currentSample))
            m_heldObjectTables.resize(jumpTable.size());
        HeldObjectTable& held = m_heldObjectTables[m_currentSample];
        held.offsets.swap(m_objectTable);
        held.ends.swap(m_objectEnd);
        held.begin = m_sampleBegin;
        held.end = m_sampleEnd;
        held.held = true;
    }
    m_currentSample = -1;
    if (m_readWrite == 0 && static_cast<size_t>(sampleIndex) < m_heldObjectTables.size() &&
        m_heldObjectTables[sampleIndex].held) {
        HeldObjectTable& held = m_heldObjectTables[sampleIndex];
        m_objectTable.swap(held.offsets);
        m_objectEnd.swap(held.ends);
        m_sampleBegin = held.begin;
        m_sampleEnd = held.end;
        held = HeldObjectTable();
        m_currentSample = sampleIndex;
        return true;
    }
    return readObjectTable(sampleIndex);
}

bool CafCache::seekObjectSample(CafHeader& header, int sampleIndex, int objectIndex)
{
    if (!openFile())
        return false;
    if (sampleCount() == 0 || sampleIndex < 0 ||
        static_cast<size_t>(sampleIndex) >= jumpTable.size())
        return false;
    if (sampleIndex != m_currentSample && !makeCurrentSample(sampleIndex))
        return false;
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= m_objectTable.size())
        return false;

    const long long offset = m_objectTable[objectIndex];
    const long long headerBytes = static_cast<long long>(sizeof(CafHeader));
    // The SOBJ must lie inside its sample: an offset elsewhere would read another sample's
    // data, or anything at all, as this object's.
    if (offset < m_sampleBegin || offset > m_sampleEnd - headerBytes ||
        !m_file.seekTopLevel(offset))
        return false;
    // The stream stands at `offset` now: the header and its payload's start need no tell.
    if (!m_file.readHeaderAt(offset, header))
        return false;
    return header.id == kIdSOBJ && header.type == kTypeGroup && header.length >= 0 &&
           header.length <= m_objectEnd[objectIndex] - (offset + headerBytes) &&
           m_file.payloadFitsAt(offset + headerBytes, header);
}

bool CafCache::seekChannelSample(CafHeader& header, int sampleIndex, int objectIndex,
                                 unsigned int chunkId, int* occurrence)
{
    if (!seekObjectSample(header, sampleIndex, objectIndex) || header.length == 0)
        return false;
    const size_t depth = m_file.groupDepth();
    const int first = occurrence ? *occurrence : 0;
    for (int position = 0;; ++position) {
        // Every child header and payload is checked against the SOBJ's end (on the group
        // stack), so the scan never leaves the object.
        if (!m_file.readChildHeader(header))
            return false;
        if (header.id == chunkId && position >= first) {
            if (occurrence)
                *occurrence = position;
            return true;
        }
        if (!passPayload(m_file, header) || m_file.groupDepth() != depth)
            return false;
    }
}

CafGroupChunk* CafCache::loadObjectSample(int sampleIndex, int objectIndex)
{
    return readObjectSample(sampleIndex, objectIndex, nullptr).release();
}

std::unique_ptr<CafGroupChunk> CafCache::readObjectSample(int sampleIndex, int objectIndex,
                                                          std::unique_ptr<CafGroupChunk> reuse)
{
    CafHeader header;
    std::unique_ptr<CafGroupChunk> sample;
    if (seekObjectSample(header, sampleIndex, objectIndex)) {
        const CafGroupChunk* old = reuse.get();
        sample = old && typeid(*old) == typeid(CafGroupChunk)
                     ? std::move(reuse)
                     : std::make_unique<CafGroupChunk>(kIdSOBJ);
        sample->header.id = kIdSOBJ;
        sample->header.type = kTypeGroup;
        if (!sample->read(header, m_file))
            sample.reset();
    }
    if (!m_keepOpen)
        m_file.close();
    return sample;
}

bool CafCache::listSampleChunkIds(int sampleIndex, int objectIndex, std::vector<unsigned int>& ids)
{
    ids.clear();
    auto scan = [&]() {
        CafHeader header;
        if (!seekObjectSample(header, sampleIndex, objectIndex))
            return false;
        ids.push_back(header.id);
        if (header.length == 0)
            return true;
        // The object's group is complete once its own end entry has been popped; every header
        // and payload inside it is checked against the end of its group.
        const size_t depth = m_file.groupDepth();
        for (;;) {
            if (!m_file.readChildHeader(header))
                return false;
            ids.push_back(header.id);
            if (header.type == kTypeGroup ? !m_file.payloadFits(header)
                                          : !skipLeafPayload(m_file, header))
                return false;
            if (m_file.groupDepth() < depth)
                return true;
        }
    };
    const bool listed = scan();
    if (!listed)
        ids.clear();
    if (!m_keepOpen)
        m_file.close();
    return listed;
}

}  // namespace Caf

std::string stripNamespace(const std::string& name)
{
    if (name.find(':') == std::string::npos)
        return name;
    // One pass: each component keeps the text after its last ":".
    std::string result;
    result.reserve(name.size());
    size_t keep = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '|') {
            result.append(name, keep, i + 1 - keep);
            keep = i + 1;
        } else if (name[i] == ':') {
            keep = i + 1;
        }
    }
    result.append(name, keep, std::string::npos);
    return result;
}
