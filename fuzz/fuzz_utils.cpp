// Fuzz body: the text dump, the summary (text and JSON) and the check over a whole file,
// output discarded.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafCache.h>
#include <caf/CafCheck.h>
#include <caf/CafUtils.h>

#include <memory>

int fuzzUtils(const uint8_t* data, size_t size)
{
    CafFuzz::ScratchFile input("utils_in");
    if (!input.write(data, size))
        return 0;
    CafFuzz::QuietStreams quiet;
    caf2txt(input.path());
    const int summary = cafinfo(input.path());
    const int document = cafinfoJson(input.path());
    const Caf::CafCheckResult check = Caf::checkCafFile(input.path());
    // The summary fails only for a file that cannot be loaded.
    Caf::CafRoMemCache cache;
    const bool loaded = cache.load(input.path(), true);
    if (summary != 0 && loaded)
        CafFuzz::invariantBroken("cafinfo fails on a file that loads", input.path());
    if ((document != 0) != (summary != 0))
        CafFuzz::invariantBroken("cafinfo --json and cafinfo disagree", input.path());
    // A file the check passes loads, and every object of every sample reads.
    if (check.status == Caf::CafCheckStatus::Ok) {
        bool everySampleReads = loaded;
        const long long samples = static_cast<long long>(cache.jumpTable.size());
        const long long objects = static_cast<long long>(cache.meta.objects.size());
        for (int s = 0; everySampleReads && s < samples; ++s)
            for (int o = 0; everySampleReads && o < objects; ++o)
                everySampleReads =
                    std::unique_ptr<Caf::CafGroupChunk>(cache.loadObjectSample(s, o)) != nullptr;
        if (!everySampleReads)
            CafFuzz::invariantBroken("the check passes a file the library fails on", input.path());
    }
    return 0;
}
