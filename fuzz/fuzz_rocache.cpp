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
    Caf::CafRoMemCache cache;
    // A bound of one sample makes nearly every query drop the sample an earlier one handed
    // out, so each query reads from the file again; the file stays open throughout.
    if (cache.load(input.path(), true, 1))
        CafFuzz::queryEverything(cache, CafFuzz::QueryDepth::Light);
    // Without a bound, and with the file closed between reads so every read reopens it.
    if (cache.load(input.path(), false, 0)) {
        CafFuzz::queryEverything(cache);
        cache.loadAllSamples();
        cache.setMaxSamples(1);
        cache.loadSamplesNotGreaterThan(0);
        cache.deleteAllSamples();
    }
    return 0;
}
