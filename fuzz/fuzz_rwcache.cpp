// Fuzz body: the read-write cache. One sample is recorded after the last stored one, then the
// cache is saved both in place (appending into the room the file reserves) and as a full
// rewrite; a third pass edits the time line, names and attributes and saves again. Each saved
// file is loaded again.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafRwMemCache.h>

#include <cmath>
#include <vector>

namespace {

using namespace Caf;

// Records a sample one step after the last (or at 0 in an empty cache) for the last object,
// or a new object when there is none.
void recordOneSample(CafRwMemCache& cache)
{
    float time = 0.0f;
    if (cache.meta.numSamples > 0 && std::isfinite(cache.meta.lastTime)) {
        const float rate = cache.meta.rate;
        const float step = rate != 0.0f && std::isfinite(rate) ? 1.0f / rate : 1.0f;
        time = cache.meta.lastTime + (std::isfinite(step) && step > 0.0f ? step : 1.0f);
    }
    const size_t objects = cache.meta.objects.size();
    const int objectIndex = objects > 0 && objects < 1024 ? static_cast<int>(objects) - 1 : 0;
    CafGroupChunk* group = cache.allocSample(time, objectIndex);
    if (group != nullptr)
        group->addChild(std::make_unique<CafLeafChunk<float>>(
            kIdPOSI, kCompoundPoint, kDimension3d, std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// A file the library has just written (save or saveAs reporting `saved`) must load again.
void reload(const char* path)
{
    CafRoMemCache check;
    if (check.load(path, true, 0))
        check.loadAllSamples();
    else
        CafFuzz::invariantBroken("a saved file does not load", path);
}

}  // namespace

int fuzzRwCache(const uint8_t* data, size_t size)
{
    CafFuzz::ScratchFile input("rwcache_in");
    CafFuzz::ScratchFile output("rwcache_out");
    if (!input.write(data, size))
        return 0;
    CafFuzz::QuietStreams quiet;
    const CafFuzz::HeapBudget budget(size);
    bool saved = false;
    bool deleted = false;
    {
        CafRwMemCache cache;
        if (cache.load(input.path(), true)) {
            recordOneSample(cache);
            const bool written = cache.saveAs(output.path(), &saved, &deleted);
            budget.check("after a full rewrite");
            if (written && saved)
                reload(output.path());
        }
    }
    {
        // The in-place append writes into the input's reserved room; the input is a scratch
        // copy, so it may be changed.
        CafRwMemCache cache;
        if (cache.load(input.path(), false)) {
            recordOneSample(cache);
            if (cache.save(&saved, &deleted) && saved)
                reload(input.path());
        }
    }
    {
        // The edits that reinterpret what was loaded: the time line, names and attributes.
        CafRwMemCache cache;
        if (cache.load(input.path(), true)) {
            cache.convertToNonUniformSampling();
            cache.convertToUniformSampling();
            cache.shiftFirstTimeTo(0.0f);
            cache.setName(0, "|renamed");
            cache.setAttrName(0, 0, "renamed");
            cache.setAttrType(0, 0, "float");
            if (cache.meta.numSamples > 1)
                cache.truncate(cache.getSampleTime(0));
            if (cache.saveAs(output.path(), &saved, &deleted) && saved)
                reload(output.path());
        }
    }
    return 0;
}
