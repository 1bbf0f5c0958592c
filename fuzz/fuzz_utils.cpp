// Fuzz body: the text dump and the summary over a whole file, output discarded.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafCache.h>
#include <caf/CafUtils.h>

int fuzzUtils(const uint8_t* data, size_t size)
{
    CafFuzz::ScratchFile input("utils_in");
    if (!input.write(data, size))
        return 0;
    CafFuzz::QuietStreams quiet;
    caf2txt(input.path());
    const int summary = cafinfo(input.path());
    // The summary fails only for a file that cannot be loaded.
    Caf::CafRoMemCache cache;
    if (summary != 0 && cache.load(input.path(), true))
        CafFuzz::invariantBroken("cafinfo fails on a file that loads", input.path());
    return 0;
}
