// Fuzz body: the read-only cache and every view over it.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafCache.h>

int fuzzRoCache(const uint8_t* data, size_t size)
{
    CafFuzz::ScratchFile input("rocache_in");
    if (!input.write(data, size))
        return 0;
    CafFuzz::QuietStreams quiet;
    const CafFuzz::HeapBudget budget(size);
    Caf::CafRoMemCache cache;
    // A bound of one sample makes every blend drop the sample an earlier read handed out, so
    // each query reads from the file again (the file stays open throughout). Linear and cubic
    // windows are the ones that hold several samples; the other modes read one.
    if (cache.load(input.path(), true, 1)) {
        CafFuzz::queryEverything(cache, CafFuzz::QueryDepth::Quick);
        budget.check("after queries under a bound of one sample");
    } else if (cache.meta.numSamples != 0 || !cache.meta.objects.empty() ||
               !cache.jumpTable.empty() || !cache.timeTable.empty()) {
        CafFuzz::invariantBroken("a failed load left data in the cache", input.path());
    }
    // Without a bound, every interpolation mode, and the file closed between reads so that
    // every read reopens it.
    if (cache.load(input.path(), false, 0)) {
        CafFuzz::queryEverything(cache, CafFuzz::QueryDepth::Light);
        cache.loadAllSamples();
        budget.check("with every sample loaded");
        CafFuzz::queryLeafViews(cache, input.path());
        cache.setMaxSamples(1);
        cache.loadSamplesNotGreaterThan(0);
        cache.deleteAllSamples();
    }
    return 0;
}
