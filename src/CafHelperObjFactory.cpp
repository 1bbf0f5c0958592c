// Choosing an object's view from its marker chunks.
#include <caf/CafHelperObjFactory.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafHelperObj.h>
#include <caf/CafViews.h>
#include <caf/TransformCafObj.h>

#include "internal_factory.h"

#include <optional>
#include <vector>

namespace Caf {

namespace {

using internal::kViewKindCount;
using internal::kViewKinds;

template <class View>
CafHelperObj* buildView(CafRoMemCache* cache, int objectIndex)
{
    return new View(cache, objectIndex);
}

/// Answers, for the object's data at the first sample, which of the markers its tree holds at
/// any depth. Only chunk headers are read, so a sample holding large position arrays costs a
/// handful of header reads instead of the arrays; a tree that cannot be read carries no marker.
class FirstSampleMarkers {
public:
    FirstSampleMarkers(CafCache& cache, int objectIndex)
    {
        if (cache.meta.numSamples <= 0 || cache.meta.firstTime > cache.meta.lastTime)
            return;
        const int sample = cache.getSampleIndex(cache.meta.firstTime);
        std::vector<unsigned int> ids;
        if (sample < 0 || !cache.listSampleChunkIds(sample, objectIndex, ids))
            return;
        for (unsigned int id : ids)
            for (int k = 0; k < kViewKindCount; ++k)
                if (kViewKinds[k].marker == id)
                    m_found[k] = true;
    }

    bool has(int marker) const { return m_found[marker]; }

private:
    bool m_found[kViewKindCount] = {};
};

}  // namespace

namespace internal {

constexpr ViewKind kViewKinds[kViewKindCount] = {
    {kIdXFRM, &buildView<TransformCafObj>},    {kIdMESH, &buildView<MeshCafObj>},
    {kIdNRBS, &buildView<NurbsSurfaceCafObj>}, {kIdNRBC, &buildView<NurbsCurveCafObj>},
    {kIdELOC, &buildView<LocatorCafObj>},      {kIdLXCS, &buildView<LxCoordSystemCafObj>},
    {kIdPOSI, &buildView<GeometryCafObj>},
};
static_assert(kViewKinds[kViewKindCount - 1].marker != 0, "one row per view kind");

}  // namespace internal

CafHelperObjFactory::CafHelperObjFactory(CafRoMemCache* cache) : m_cache(cache) {}

CafHelperObjFactory::~CafHelperObjFactory() = default;

CafHelperObj* CafHelperObjFactory::cafObjBuilder(int objectIndex)
{
    const int objectCount = m_cache ? static_cast<int>(m_cache->meta.objects.size()) : 0;
    if (objectIndex < 0 || objectIndex >= objectCount)
        return new CafHelperObj(m_cache, objectIndex);
    CafChunk* descriptor = m_cache->meta.objects[objectIndex].get();
    // Each marker is looked for in the static data first and then in the first sample; the
    // sample's headers are walked once, on the first marker missing from the static data.
    std::optional<FirstSampleMarkers> sampled;
    for (int k = 0; k < kViewKindCount; ++k) {
        if (m_cache->findChunk(descriptor, kViewKinds[k].marker))
            return kViewKinds[k].build(m_cache, objectIndex);
        if (!sampled)
            sampled.emplace(*m_cache, objectIndex);
        if (sampled->has(k))
            return kViewKinds[k].build(m_cache, objectIndex);
    }
    return new CafHelperObj(m_cache, objectIndex);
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

}  // namespace Caf
