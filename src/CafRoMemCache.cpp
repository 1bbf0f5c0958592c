// CafRoMemCache: the store of decoded object samples, its least-recently-used bound, and the
// typed queries the object views make.
#include <caf/CafCache.h>

#include "internal_chunks.h"
#include "internal_file_safety.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace Caf {

CafRoMemCache::CafRoMemCache() : CafRoMemCache(0) {}

CafRoMemCache::CafRoMemCache(int readWrite) : CafCache(readWrite) {}

CafRoMemCache::~CafRoMemCache() = default;

void CafRoMemCache::reset()
{
    m_mapping.reset();
    m_spareSample.reset();
    m_samples.clear();
    m_maxSamples = 0;
    m_recency.clear();
    m_recencyPosition.clear();
    CafCache::reset();
}

bool CafRoMemCache::load(const char* path, bool keepOpen)
{
    // CafCache::load resets through the virtual slot, which clears the bound: keep it.
    const int bound = m_maxSamples;
    // Readers never wait for the save lock. A save in another process that ran while the
    // tables were read (seen by its journal or by a change of the file) may have shown them
    // half written, so such a load is repeated. A journal whose saver is gone is rolled back
    // first where the process may write the file; where it may not, or a save keeps running
    // past a bounded wait, the load fails rather than trust what it read.
    constexpr int kAttempts = 50;
    bool loaded = false;
    for (int attempt = 1;; ++attempt) {
        internal::FileSnapshot before;
        if (path) {
            before = internal::FileSnapshot::before(path);
            if (before.journal && internal::RollbackJournal::rollBackAbandoned(path))
                before = internal::FileSnapshot::before(path);
        }
        loaded = CafCache::load(path, keepOpen);
        if (!path || internal::FileSnapshot::after(path).sameAs(before))
            break;
        if (attempt == kAttempts) {
            if (loaded)
                reset();
            loaded = false;
            break;
        }
        usleep(10000);
    }
    m_maxSamples = bound;
    if (loaded)
        m_samples.resize(static_cast<size_t>(sampleCount()));
    return loaded;
}

bool CafRoMemCache::load(const char* path, bool keepOpen, int maxSamples)
{
    m_maxSamples = maxSamples < 0 ? 0 : maxSamples;
    return load(path, keepOpen);
}

CafRoMemCache::SampleTable& CafRoMemCache::sampleTable(int sampleIndex, int objectCount)
{
    if (m_samples.size() <= static_cast<size_t>(sampleIndex))
        m_samples.resize(static_cast<size_t>(sampleIndex) + 1);
    std::unique_ptr<SampleTable>& table = m_samples[sampleIndex];
    if (!table)
        table = std::make_unique<SampleTable>();
    if (table->size() < static_cast<size_t>(objectCount))
        table->resize(static_cast<size_t>(objectCount));
    return *table;
}

void CafRoMemCache::dropLeastRecent()
{
    const int sampleIndex = m_recency.back();
    m_recency.pop_back();
    if (static_cast<size_t>(sampleIndex) < m_recencyPosition.size())
        m_recencyPosition[sampleIndex] = m_recency.end();
    // The sample the bound drops makes room for the one about to be read: its storage is kept
    // for that read (replacing an older spare) instead of being freed.
    if (std::unique_ptr<SampleTable> table = takeSample(sampleIndex))
        m_spareSample = std::move(table);
}

bool CafRoMemCache::keepsObjectTable(int sampleIndex) const
{
    return sampleIndex >= 0 && static_cast<size_t>(sampleIndex) < m_samples.size() &&
           m_samples[sampleIndex] != nullptr;
}

// The recency list with a per-sample iterator into it: finding, moving and dropping entries
// costs O(1), and a request for the most recent sample changes nothing at all.
void CafRoMemCache::touchSample(int sampleIndex)
{
    if (!m_recency.empty() && m_recency.front() == sampleIndex)
        return;
    if (m_recencyPosition.size() <= static_cast<size_t>(sampleIndex))
        m_recencyPosition.resize(static_cast<size_t>(sampleIndex) + 1, m_recency.end());
    const size_t bound = static_cast<size_t>(m_maxSamples);
    std::list<int>::iterator& position = m_recencyPosition[sampleIndex];
    if (position != m_recency.end()) {
        // Already listed: move it to the front, then drop from the back until the others
        // leave room for it under the bound. The front itself is never dropped (bound >= 1).
        m_recency.splice(m_recency.begin(), m_recency, position);
        while (m_recency.size() - 1 >= bound)
            dropLeastRecent();
        return;
    }
    while (!m_recency.empty() && m_recency.size() >= bound)
        dropLeastRecent();
    m_recency.push_front(sampleIndex);
    position = m_recency.begin();
}

CafGroupChunk* CafRoMemCache::getSample(int sampleIndex, int objectIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size() ||
        sampleIndex < 0 || sampleIndex >= sampleCount())
        return nullptr;
    if (m_readWrite == 0 && m_maxSamples > 0)
        touchSample(sampleIndex);
    std::unique_ptr<CafGroupChunk>& slot = sampleTable(sampleIndex, objectIndex + 1)[objectIndex];
    // A failed read leaves the slot empty, so the next request tries again.
    if (!slot) {
        std::unique_ptr<CafGroupChunk> reuse;
        if (m_spareSample && static_cast<size_t>(objectIndex) < m_spareSample->size())
            reuse = std::move((*m_spareSample)[objectIndex]);
        slot = readObjectSample(sampleIndex, objectIndex, std::move(reuse));
    }
    return slot.get();
}

CafChunk* CafRoMemCache::getSample(int sampleIndex, int objectIndex, unsigned int chunkId,
                                   int* occurrence)
{
    CafGroupChunk* sample = getSample(sampleIndex, objectIndex);
    if (!sample)
        return nullptr;
    const size_t count = sample->children.size();
    const size_t first = occurrence && *occurrence > 0 ? static_cast<size_t>(*occurrence) : 0;
    for (size_t position = first; position < count; ++position) {
        if (sample->children[position]->header.id == chunkId) {
            if (occurrence)
                *occurrence = static_cast<int>(position);
            return sample->children[position].get();
        }
    }
    if (occurrence)
        *occurrence = static_cast<int>(count);
    return nullptr;
}

CafChunk* CafRoMemCache::getObjectData(int sampleIndex, int objectIndex, unsigned int chunkId,
                                       bool* fromSample)
{
    if (fromSample)
        *fromSample = false;
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return nullptr;
    if (CafChunk* found = findChunk(meta.objects[objectIndex].get(), chunkId))
        return found;
    CafGroupChunk* sample = getSample(sampleIndex, objectIndex);
    if (!sample)
        return nullptr;
    CafChunk* found = findChunk(sample, chunkId);
    if (fromSample)
        *fromSample = found != nullptr;
    return found;
}

int CafRoMemCache::getNumVertices(int sampleIndex, int objectIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return 0;
    CafChunk* positions = findChunk(meta.objects[objectIndex].get(), kIdPOSI);
    if (!positions && sampleIndex >= 0) {
        CafGroupChunk* sample = getSample(sampleIndex, objectIndex);
        if (!sample)
            return 0;
        positions = findChunk(sample, kIdPOSI);
    }
    if (!positions || positions->header.length <= 0)
        return 0;
    const long long elementSize = positions->header.type == kTypeDouble
                                      ? CafLeafTraits<double>::size
                                      : CafLeafTraits<float>::size;
    const long long components = positions->header.dimension != 0 ? positions->header.dimension : 3;
    const long long vertices = positions->header.length / (components * elementSize);
    return vertices > INT_MAX ? INT_MAX : static_cast<int>(vertices);
}

CafChunk* CafRoMemCache::getAttrData(int sampleIndex, int objectIndex, int attrIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return nullptr;
    const CafDATRChunk* datr = meta.objects[objectIndex]->datr.get();
    if (!datr)
        return nullptr;
    const size_t attrCount = datr->satr.names.size() + datr->aatr.names.size();
    if (attrCount == 0)
        return nullptr;
    if (attrIndex < 0 || static_cast<size_t>(attrIndex) >= attrCount) {
        std::cerr << "DATR index out of range " << attrIndex << std::endl;
        return nullptr;
    }
    try {
        if (!datr->isAnimated(attrIndex))
            return datr->getStaticData(attrIndex);
        CafChunk* values = getSample(sampleIndex, objectIndex, kIdATRS, nullptr);
        CafGroupChunk* group =
            values && values->header.type == kTypeGroup ? values->asGroup() : nullptr;
        if (!group) {
            std::cerr << "ATRS GROUP chunk missing for object at " << objectIndex << std::endl;
            return nullptr;
        }
        // A sample may hold fewer values than the descriptor names animated attributes.
        const int dataIndex = datr->getAnimatedDataIndex(attrIndex);
        if (dataIndex >= 0 && static_cast<size_t>(dataIndex) < group->children.size())
            return group->children[dataIndex].get();
    } catch (bool) {
        return nullptr;  // the index was checked above; the descriptor disagrees with itself
    }
    std::cerr << "Animated Data missing for object at " << objectIndex << std::endl;
    return nullptr;
}

template <typename T>
const typename CafLeafChunk<T>::data_type*
CafRoMemCache::getSampleDataAtTime(float time, int objectIndex, unsigned int chunkId,
                                   int* occurrence)
{
    if (meta.objects.empty())
        return nullptr;
    const int sampleIndex = getSampleIndex(time);
    if (sampleIndex < 0)
        return nullptr;
    auto* leaf =
        dynamic_cast<CafLeafChunk<T>*>(getSample(sampleIndex, objectIndex, chunkId, occurrence));
    if (!leaf || leaf->data.empty())
        return nullptr;
    return leaf->data.data();
}

template CAF_API const char* CafRoMemCache::getSampleDataAtTime<char>(float, int, unsigned int,
                                                                      int*);
template CAF_API const int* CafRoMemCache::getSampleDataAtTime<int>(float, int, unsigned int, int*);
template CAF_API const float* CafRoMemCache::getSampleDataAtTime<float>(float, int, unsigned int,
                                                                        int*);
template CAF_API const long long* CafRoMemCache::getSampleDataAtTime<long long>(float, int,
                                                                                unsigned int, int*);
template CAF_API const double* CafRoMemCache::getSampleDataAtTime<double>(float, int, unsigned int,
                                                                          int*);
template CAF_API const std::string*
CafRoMemCache::getSampleDataAtTime<std::string>(float, int, unsigned int, int*);

// --- the read-only mapping and leaf views ------------------------------------------------------

// A read-only mapping of a whole file; unmapped when the last owner lets go.
struct CafRoMemCache::Mapping {
    Mapping(const unsigned char* mappedBytes, size_t mappedSize)
        : bytes(mappedBytes), size(mappedSize)
    {
    }
    ~Mapping() { munmap(const_cast<unsigned char*>(bytes), size); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const unsigned char* bytes;
    size_t size;
};

bool CafRoMemCache::mapFile()
{
    m_mapping.reset();
    if (m_readWrite != 0 || m_path.empty() || sampleCount() == 0)
        return false;
    const int descriptor = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat info;
    void* bytes = MAP_FAILED;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes =
            mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, descriptor, 0);
    ::close(descriptor);  // the mapping keeps the file's pages; the descriptor is not needed
    if (bytes == MAP_FAILED)
        return false;
    m_mapping = std::make_shared<const Mapping>(static_cast<const unsigned char*>(bytes),
                                                static_cast<size_t>(info.st_size));
    return true;
}

namespace {

// Reading headers straight from mapped bytes. Every offset and length comes from the file, so
// each header must lie inside `limit` (its group's end, never beyond the mapping) and claim no
// more payload than is left there: the same claims CafFile::readHeader refuses.
class MappedReader {
public:
    MappedReader(const unsigned char* bytes, long long size) : m_bytes(bytes), m_size(size) {}

    long long size() const { return m_size; }

    bool header(long long offset, long long limit, CafHeader& header) const
    {
        constexpr long long kHeader = static_cast<long long>(sizeof(CafHeader));
        if (offset < 0 || limit > m_size || offset > limit - kHeader)
            return false;
        std::memcpy(&header, m_bytes + offset, sizeof header);
        return header.length >= 0 && header.length <= limit - (offset + kHeader);
    }

    long long entry(long long offset) const
    {
        long long value = 0;
        std::memcpy(&value, m_bytes + offset, sizeof value);
        return value;
    }

    const unsigned char* at(long long offset) const { return m_bytes + offset; }

private:
    const unsigned char* m_bytes;
    long long m_size;
};

constexpr long long kHeaderSize = static_cast<long long>(sizeof(CafHeader));

// Where the object's SOBJ group lies in a mapped file: its header offset and the offset its
// group may run to. Applies the rules the stream reader applies to the sample and its object
// table: the SAMP inside the file and before the next written sample, its JOBJ before any
// SOBJ, and the object inside its sample and before the next object.
bool findMappedObject(const MappedReader& file, const std::vector<long long>& jumpTable,
                      int sampleIndex, int objectIndex, long long& offset, long long& limit)
{
    const long long sampleAt = jumpTable[sampleIndex];
    CafHeader header;
    if (!file.header(sampleAt, file.size(), header) || header.id != kIdSAMP ||
        header.type != kTypeGroup || header.length == 0)
        return false;
    const long long begin = sampleAt + kHeaderSize;
    const long long end = begin + header.length;
    for (size_t next = static_cast<size_t>(sampleIndex) + 1; next < jumpTable.size(); ++next) {
        if (jumpTable[next] > 0 && jumpTable[next] < file.size()) {
            if (end > jumpTable[next])
                return false;
            break;
        }
    }
    long long at = begin;
    for (;;) {
        if (!file.header(at, end, header) || header.id == kIdSOBJ)
            return false;
        if (header.id == kIdJOBJ)
            break;
        at += kHeaderSize + header.length;
    }
    if (header.length % 8 != 0 || objectIndex >= header.length / 8)
        return false;
    const long long entries = at + kHeaderSize;
    const long long count = header.length / 8;
    offset = file.entry(entries + 8LL * objectIndex);
    if (offset < begin || offset > end - kHeaderSize)
        return false;
    limit = end;
    for (long long next = objectIndex + 1; next < count; ++next) {
        const long long following = file.entry(entries + 8 * next);
        if (following > 0 && following < end) {
            if (following <= offset)
                return false;  // one object's bytes claimed twice
            limit = following;
            break;
        }
    }
    return true;
}

}  // namespace

// The first chunk with the id in the object's SOBJ (the order findChunk visits the loaded
// group), when it is a leaf with fixed-size elements. The whole group is walked, so that a
// group the reader would refuse is refused here too.
bool CafRoMemCache::mappedLeafView(int sampleIndex, int objectIndex, unsigned int chunkId,
                                   CafLeafView& view, bool asStored)
{
    if (!m_mapping || sampleIndex < 0 || sampleIndex >= sampleCount() ||
        static_cast<size_t>(sampleIndex) >= jumpTable.size())
        return false;
    const MappedReader file(m_mapping->bytes, static_cast<long long>(m_mapping->size));
    long long offset = 0;
    long long limit = 0;
    CafHeader header;
    if (!findMappedObject(file, jumpTable, sampleIndex, objectIndex, offset, limit) ||
        !file.header(offset, limit, header) || header.id != kIdSOBJ || header.type != kTypeGroup)
        return false;
    if (chunkId == kIdSOBJ)
        return false;  // the object's own group, not a leaf

    long long ends[kMaxGroupDepth];
    int depth = 0;
    ends[depth++] = offset + kHeaderSize + header.length;
    long long at = offset + kHeaderSize;
    long long found = -1;
    CafHeader foundHeader;
    while (depth > 0) {
        if (at == ends[depth - 1]) {
            --depth;
            continue;
        }
        if (!file.header(at, ends[depth - 1], header))
            return false;
        const long long size = internal::leafElementSize(header.type);
        if (size > 0 && header.length % size != 0)
            return false;
        if (found < 0 && header.id == chunkId) {
            found = at;
            foundHeader = header;
        }
        if (header.type == kTypeGroup && header.length > 0) {
            if (depth >= kMaxGroupDepth)
                return false;
            ends[depth++] = at + kHeaderSize + header.length;
            at += kHeaderSize;
        } else {
            at += kHeaderSize + header.length;
        }
    }
    // Only leaves of fixed-size elements can be handed out as arrays; strings cannot.
    const long long size = internal::leafElementSize(foundHeader.type);
    if (found < 0 || size == 0 || foundHeader.type == kTypeCstr)
        return false;
    const unsigned char* data = file.at(found + kHeaderSize);
    // The host is little-endian (the chunk layer refuses to build otherwise), so stored
    // elements are native; only their alignment can stand in the way.
    const bool aligned =
        reinterpret_cast<std::uintptr_t>(data) % static_cast<std::uintptr_t>(size) == 0;
    if (!aligned && !asStored)
        return false;
    view.data = foundHeader.length > 0 ? data : nullptr;
    view.count = static_cast<size_t>(foundHeader.length / size);
    view.type = foundHeader.type;
    view.compound = foundHeader.compound;
    view.dimension = foundHeader.dimension;
    view.mapped = true;
    view.aligned = aligned;
    view.owner = m_mapping;
    return true;
}

namespace {

template <typename T>
bool vectorView(const CafChunk* chunk, CafLeafView& view)
{
    const auto* leaf = dynamic_cast<const CafLeafChunk<T>*>(chunk);
    if (!leaf)
        return false;
    view.data = leaf->data.empty() ? nullptr : leaf->data.data();
    view.count = leaf->data.size();
    return true;
}

}  // namespace

bool CafRoMemCache::getLeafView(int sampleIndex, int objectIndex, unsigned int chunkId,
                                CafLeafView& view, bool asStored)
{
    view = CafLeafView();
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return false;
    // Static data is in memory already; only data in a sample can come from the mapping.
    if (!findChunk(meta.objects[objectIndex].get(), chunkId) &&
        mappedLeafView(sampleIndex, objectIndex, chunkId, view, asStored))
        return true;
    view = CafLeafView();
    const CafChunk* chunk = getObjectData(sampleIndex, objectIndex, chunkId, nullptr);
    if (!chunk)
        return false;
    bool ok = false;
    switch (chunk->header.type) {
    case kTypeUndef:
        ok = vectorView<char>(chunk, view);
        break;
    case kTypeInt32:
        ok = vectorView<int>(chunk, view);
        break;
    case kTypeFloat:
        ok = vectorView<float>(chunk, view);
        break;
    case kTypeInt64:
        ok = vectorView<long long>(chunk, view);
        break;
    case kTypeDouble:
        ok = vectorView<double>(chunk, view);
        break;
    default:
        break;
    }
    if (!ok) {
        view = CafLeafView();
        return false;
    }
    view.type = chunk->header.type;
    view.compound = chunk->header.compound;
    view.dimension = chunk->header.dimension;
    return true;
}

// Reads every object of one sample not yet held. With `stopAtFailure` the first object that
// cannot be read ends it with false; otherwise such objects are skipped.
bool CafRoMemCache::loadSampleObjects(int sampleIndex, int objectCount, bool stopAtFailure)
{
    std::unique_ptr<SampleTable>& table = m_samples[sampleIndex];
    if (!table)
        table = std::make_unique<SampleTable>();
    table->resize(static_cast<size_t>(objectCount));
    for (int objectIndex = 0; objectIndex < objectCount; ++objectIndex) {
        std::unique_ptr<CafGroupChunk>& slot = (*table)[objectIndex];
        if (slot)
            continue;
        slot.reset(loadObjectSample(sampleIndex, objectIndex));
        if (!slot && stopAtFailure)
            return false;
    }
    return true;
}

bool CafRoMemCache::loadAllSamples()
{
    const int count = sampleCount();
    m_samples.resize(static_cast<size_t>(count));
    const size_t objects = meta.objects.size();
    if (count < 1 || objects < 1 || objects > INT_MAX)
        return true;
    for (int sampleIndex = 0; sampleIndex < count; ++sampleIndex)
        loadSampleObjects(sampleIndex, static_cast<int>(objects), false);
    return true;
}

bool CafRoMemCache::loadSamplesNotGreaterThan(int sampleIndex)
{
    const int count = sampleCount();
    const int last = std::min(count - 1, sampleIndex);
    if (last < 0)
        return true;
    if (last == count - 1)
        return loadAllSamples();
    m_samples.resize(static_cast<size_t>(count));
    const size_t objects = meta.objects.size();
    if (objects < 1 || objects > INT_MAX)
        return true;
    for (int index = 0; index <= last; ++index) {
        if (!loadSampleObjects(index, static_cast<int>(objects), true))
            return false;
    }
    return true;
}

void CafRoMemCache::setMaxSamples(int maxSamples)
{
    if (m_readWrite != 0)
        return;
    if (maxSamples < 0)
        maxSamples = 0;
    if (maxSamples < m_maxSamples) {
        while (m_recency.size() > static_cast<size_t>(maxSamples))
            dropLeastRecent();
    }
    m_maxSamples = maxSamples;
}

void CafRoMemCache::deleteSample(int sampleIndex)
{
    takeSample(sampleIndex);
}

std::unique_ptr<CafRoMemCache::SampleTable> CafRoMemCache::takeSample(int sampleIndex)
{
    if (sampleIndex < 0 || static_cast<size_t>(sampleIndex) >= m_samples.size() ||
        !m_samples[sampleIndex])
        return nullptr;
    std::unique_ptr<SampleTable> table = std::move(m_samples[sampleIndex]);
    releaseObjectTable(sampleIndex);
    if (static_cast<size_t>(sampleIndex) + 1 == m_samples.size()) {
        while (!m_samples.empty() && !m_samples.back())
            m_samples.pop_back();
    }
    return table;
}

void CafRoMemCache::deleteAllSamples()
{
    m_spareSample.reset();
    m_samples.clear();
    releaseObjectTables();
}

}  // namespace Caf
