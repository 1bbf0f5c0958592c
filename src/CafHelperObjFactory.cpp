// Choosing an object's view from its marker chunks.
#include <caf/CafHelperObjFactory.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafHelperObj.h>
#include <caf/CafViews.h>
#include <caf/TransformCafObj.h>

#include <memory>

namespace Caf {

namespace {

/// The markers in the order they are tested; the first one an object carries picks its view.
constexpr int kMarkerCount = 7;
constexpr unsigned int kMarkers[kMarkerCount] = {kIdXFRM, kIdMESH, kIdNRBS, kIdNRBC,
                                                 kIdELOC, kIdLXCS, kIdPOSI};

CafHelperObj* buildView(int marker, CafRoMemCache* cache, int objectIndex)
{
    switch (marker) {
    case 0:
        return new TransformCafObj(cache, objectIndex);
    case 1:
        return new MeshCafObj(cache, objectIndex);
    case 2:
        return new NurbsSurfaceCafObj(cache, objectIndex);
    case 3:
        return new NurbsCurveCafObj(cache, objectIndex);
    case 4:
        return new LocatorCafObj(cache, objectIndex);
    case 5:
        return new LxCoordSystemCafObj(cache, objectIndex);
    case 6:
        return new GeometryCafObj(cache, objectIndex);
    default:
        return new CafHelperObj(cache, objectIndex);
    }
}

/// Reaches the file and the keep-open flag that the cache keeps for its own reads. Forming a
/// pointer to a protected member through a derived class is allowed; the class is never built.
class CacheFileAccess : public CafCache
{
public:
    static CafFile& file(CafCache& cache) { return cache.*(&CacheFileAccess::m_file); }
    static bool keepOpen(const CafCache& cache) { return cache.*(&CacheFileAccess::m_keepOpen); }
};

/// Answers, for the object's data at the first sample, which of the markers its tree holds at
/// any depth, reading chunk headers only: payloads are skipped, never decoded, so a sample
/// holding large position arrays costs a handful of header reads instead of the arrays.
///
/// The walk refuses exactly what reading the whole tree would refuse (a header that does not
/// fit its group or the file, a leaf whose length is no whole number of elements or is too
/// large to read), because a tree that cannot be read carries no marker at all. The file is
/// closed afterwards unless the cache keeps it open, as after any sample read.
class FirstSampleMarkers
{
public:
    FirstSampleMarkers(CafCache& cache, int objectIndex)
    {
        if (cache.meta.numSamples <= 0 || cache.meta.firstTime > cache.meta.lastTime)
            return;
        const int sample = cache.getSampleIndex(cache.meta.firstTime);
        if (sample < 0)
            return;
        m_readable = scan(cache, sample, objectIndex);
        if (!CacheFileAccess::keepOpen(cache))
            CacheFileAccess::file(cache).close();
    }

    bool has(int marker) const { return m_readable && m_found[marker]; }

private:
    bool scan(CafCache& cache, int sample, int objectIndex)
    {
        CafHeader header;
        if (!cache.seekObjectSample(header, sample, objectIndex))
            return false;
        if (header.length == 0)
            return true;
        CafFile& file = CacheFileAccess::file(cache);
        // The object's group is complete once its own end entry has been popped.
        const size_t depth = file.groupStack.size();
        for (;;) {
            if (!file.readHeader(header))
                return false;
            note(header.id);
            if (header.type != kTypeGroup && !skipPayload(file, header))
                return false;
            if (file.groupStack.size() < depth)
                return true;
        }
    }

    static bool skipPayload(CafFile& file, const CafHeader& header)
    {
        long long elementSize = 1;
        if (header.type == kTypeInt32 || header.type == kTypeFloat)
            elementSize = 4;
        else if (header.type == kTypeInt64 || header.type == kTypeDouble)
            elementSize = 8;
        // Types the library does not know are skipped without a size claim to check.
        if (header.type < kTypeCount && header.length != 0 &&
            (header.length % elementSize != 0 || !file.payloadFits(header)))
            return false;
        return file.skipData(header);
    }

    void note(unsigned int id)
    {
        for (int k = 0; k < kMarkerCount; ++k)
            if (kMarkers[k] == id)
                m_found[k] = true;
    }

    bool m_readable = false;
    bool m_found[kMarkerCount] = {};
};

} // namespace

CafHelperObjFactory::CafHelperObjFactory(CafRoMemCache* cache) : m_cache(cache) {}

CafHelperObjFactory::~CafHelperObjFactory() = default;

CafHelperObj* CafHelperObjFactory::cafObjBuilder(int objectIndex)
{
    const int objectCount = m_cache ? static_cast<int>(m_cache->meta.objects.size()) : 0;
    if (objectIndex < 0 || objectIndex >= objectCount)
        return buildView(kMarkerCount, m_cache, objectIndex);
    CafChunk* descriptor = m_cache->meta.objects[objectIndex].get();
    // Each marker is looked for in the static data first and then in the first sample; the
    // sample's headers are walked once, on the first marker missing from the static data.
    std::unique_ptr<FirstSampleMarkers> sampled;
    for (int k = 0; k < kMarkerCount; ++k) {
        if (m_cache->findChunk(descriptor, kMarkers[k]))
            return buildView(k, m_cache, objectIndex);
        if (!sampled)
            sampled.reset(new FirstSampleMarkers(*m_cache, objectIndex));
        if (sampled->has(k))
            return buildView(k, m_cache, objectIndex);
    }
    return buildView(kMarkerCount, m_cache, objectIndex);
}

bool CafHelperObjFactory::getObjectNames(std::vector<std::string>& names)
{
    names.clear();
    if (!m_cache)
        return false;
    for (const auto& object : m_cache->meta.objects) {
        if (!object || object->name.empty())
            return false;
        names.push_back(object->name);
    }
    return true;
}

} // namespace Caf
