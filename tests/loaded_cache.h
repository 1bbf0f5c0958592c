#pragma once

// A read-only cache loaded from a temporary file holding given bytes, for the tests of the
// layers above the caches (views, transforms, hierarchy, factory).
#include "temp_files.h"

#include <caf/CafCache.h>

#include <vector>

namespace CafTest {

/// A temporary CAF file and a read-only cache loaded from it. The file lives as long as the
/// cache, so a cache that reopens it on demand still finds it.
class LoadedCache {
public:
    explicit LoadedCache(const std::vector<unsigned char>& bytes, bool keepOpen = true)
        : m_file(bytes)
    {
        loaded = cache.load(m_file.path(), keepOpen);
    }
    /// Loads at most `maxSamples` samples at a time (0: no bound).
    LoadedCache(const std::vector<unsigned char>& bytes, bool keepOpen, int maxSamples)
        : m_file(bytes)
    {
        loaded = cache.load(m_file.path(), keepOpen, maxSamples);
    }

private:
    TempFile m_file;

public:
    bool loaded = false;
    Caf::CafRoMemCache cache;
};

}  // namespace CafTest
