#pragma once

// Small caches for the object-view tests: a file built in memory (see cache_fixtures.h), written
// to a temporary file and loaded into a read-only memory cache, plus byte builders for
// attribute descriptors and per-sample attribute values.
#include "cache_fixtures.h"
#include "loaded_cache.h"

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafHelperObj.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ViewTest {

using CafTest::ByteBuilder;
using CafTest::LoadedCache;
using CafTest::SampledFileLayout;

/// A read-only cache loaded from the file `spec` describes.
inline std::unique_ptr<LoadedCache> load(const SampledFileLayout& spec, int maxSamples = 0)
{
    return std::make_unique<LoadedCache>(CafTest::buildFile(spec).bytes, true, maxSamples);
}

/// Writes a static attribute value (an ATTR leaf).
using ValueWriter = std::function<void(ByteBuilder&)>;

template <typename T>
ValueWriter attrValue(std::vector<T> values, unsigned char dimension = 0)
{
    return
        [values, dimension](ByteBuilder& b) { b.leaf<T>(Caf::kIdATTR, values, -1, 0, dimension); };
}

inline ValueWriter stringValue(std::vector<std::string> values)
{
    return [values](ByteBuilder& b) { b.strings(Caf::kIdATTR, values); };
}

/// An attribute descriptor: animated names first (their values come with the samples), then
/// static names with their values.
inline void addDescriptor(ByteBuilder& b, const std::vector<std::string>& animated,
                          const std::vector<std::pair<std::string, ValueWriter>>& statics)
{
    b.beginGroup(Caf::kIdDATR);
    if (!statics.empty()) {
        std::vector<std::string> names;
        for (const auto& s : statics)
            names.push_back(s.first);
        b.beginGroup(Caf::kIdSATR);
        b.strings(Caf::kIdNAME, names);
        b.strings(Caf::kIdTYPE, std::vector<std::string>(names.size(), "t"));
        b.endGroup();
        b.beginGroup(Caf::kIdATRS);
        for (const auto& s : statics)
            s.second(b);
        b.endGroup();
    }
    if (!animated.empty()) {
        b.beginGroup(Caf::kIdAATR);
        b.strings(Caf::kIdNAME, animated);
        b.strings(Caf::kIdTYPE, std::vector<std::string>(animated.size(), "t"));
        b.endGroup();
    }
    b.endGroup();
}

/// The values of the animated attributes in one sample, one writer per animated data index.
inline void addAnimatedValues(ByteBuilder& b, const std::vector<ValueWriter>& values)
{
    b.beginGroup(Caf::kIdATRS);
    for (const auto& v : values)
        v(b);
    b.endGroup();
}

inline Caf::CafInterpolationHints hintsFor(int mode)
{
    Caf::CafInterpolationHints hints;
    hints.interpMode = mode;
    return hints;
}

/// A uniform spec of `numSamples` samples at times 1, 2, ... (rate 1) for one object.
inline SampledFileLayout uniformSpec(int numSamples)
{
    SampledFileLayout spec;
    spec.numSamples = numSamples;
    spec.firstTime = 1.0f;
    spec.lastTime = static_cast<float>(numSamples);
    spec.rate = 1.0f;
    return spec;
}

}  // namespace ViewTest
