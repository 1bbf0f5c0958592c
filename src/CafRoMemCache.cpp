// CafRoMemCache: the store of decoded object samples, its least-recently-used bound, and the
// typed queries the object views make.
#include <caf/CafCache.h>

#include "internal_file_safety.h"

#include <unistd.h>

#include <climits>
#include <iostream>

namespace Caf {

CafRoMemCache::CafRoMemCache() : CafRoMemCache(0) {}

CafRoMemCache::CafRoMemCache(int readWrite) : CafCache(readWrite) {}

CafRoMemCache::~CafRoMemCache() = default;

void CafRoMemCache::reset()
{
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
    deleteSample(sampleIndex);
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
    if (!slot)
        slot.reset(loadObjectSample(sampleIndex, objectIndex));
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
        auto* group = values && values->header.type == kTypeGroup
                          ? dynamic_cast<CafGroupChunk*>(values)
                          : nullptr;
        if (!group) {
            std::cerr << "ATRS GROUP chunk missing for object at " << objectIndex << std::endl;
            return nullptr;
        }
        // A sample may hold fewer values than the descriptor names animated attributes.
        const int dataIndex = datr->getAnimatedDataIndex(attrIndex);
        if (dataIndex >= 0 && static_cast<size_t>(dataIndex) < group->children.size())
            return group->children[dataIndex].get();
    } catch (bool) {
        return nullptr; // the index was checked above; the descriptor disagrees with itself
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
    auto* leaf = dynamic_cast<CafLeafChunk<T>*>(getSample(sampleIndex, objectIndex, chunkId,
                                                          occurrence));
    if (!leaf || leaf->data.empty())
        return nullptr;
    return leaf->data.data();
}

template CAF_API const char* CafRoMemCache::getSampleDataAtTime<char>(float, int, unsigned int,
                                                                     int*);
template CAF_API const int* CafRoMemCache::getSampleDataAtTime<int>(float, int, unsigned int,
                                                                   int*);
template CAF_API const float* CafRoMemCache::getSampleDataAtTime<float>(float, int,
                                                                       unsigned int, int*);
template CAF_API const long long*
CafRoMemCache::getSampleDataAtTime<long long>(float, int, unsigned int, int*);
template CAF_API const double* CafRoMemCache::getSampleDataAtTime<double>(float, int,
                                                                         unsigned int, int*);
template CAF_API const std::string*
CafRoMemCache::getSampleDataAtTime<std::string>(float, int, unsigned int, int*);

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
    if (sampleIndex < 0 || static_cast<size_t>(sampleIndex) >= m_samples.size() ||
        !m_samples[sampleIndex])
        return;
    m_samples[sampleIndex].reset();
    if (static_cast<size_t>(sampleIndex) + 1 == m_samples.size()) {
        while (!m_samples.empty() && !m_samples.back())
            m_samples.pop_back();
    }
}

void CafRoMemCache::deleteAllSamples()
{
    m_samples.clear();
}

} // namespace Caf
