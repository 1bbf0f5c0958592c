#pragma once

// A builder of complete small CAF files (DCAF, META, sample streams) for the cache tests. It
// records where each table entry lies so that a test can corrupt exactly one of them. The
// tests write the built bytes to a TempFile.
#include "byte_builder.h"
#include "temp_files.h"

#include <caf/CafChunks.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CafTest {

/// What buildFile writes. The defaults give one object, three samples at times 1, 2, 3
/// (uniform, rate 1) in one stream.
struct SampledFileLayout {
    std::vector<std::string> objectNames{"|obj"};
    long long numSamples = 3;
    float firstTime = 1.0f;
    float lastTime = 3.0f;
    float rate = 1.0f;
    /// Sample times, written as TIMS when `rate` is 0.
    std::vector<float> times;
    /// Samples per stream, in file order; empty means a single stream of all samples.
    std::vector<int> streamSizes;
    /// Table entries of FREE room behind each table.
    int reserve = 0;
    /// Adds chunks to an object's DOBJ group (after its NAME); may be empty.
    std::function<void(ByteBuilder&, int object)> staticData;
    /// Adds chunks to an object's SOBJ group at a sample; may be empty.
    std::function<void(ByteBuilder&, int sample, int object)> sampleData;
};

/// A built file and the byte offsets of its parts, for targeted corruption.
struct BuiltFile {
    std::vector<unsigned char> bytes;
    size_t metaHeader = 0;
    size_t numSamplesPayload = 0;
    std::vector<size_t> streamHeaders;  ///< SAMS headers
    std::vector<size_t> jumpTableHeaders;  ///< JSAM headers, one per stream
    std::vector<size_t> jumpEntries;  ///< per sample: offset of its JSAM entry
    std::vector<size_t> sampleHeaders;  ///< per sample: its SAMP header
    std::vector<size_t> objectTableHeaders;  ///< per sample: its JOBJ header
    std::vector<std::vector<size_t>> objectEntries;  ///< [sample][object]: its JOBJ entry
    std::vector<std::vector<size_t>> objectHeaders;  ///< [sample][object]: its SOBJ header
};

inline BuiltFile buildFile(const SampledFileLayout& spec)
{
    using namespace Caf;
    BuiltFile out;
    ByteBuilder b;
    b.leaf<long long>(kIdDCAF, {2});
    out.metaHeader = b.beginGroup(kIdMETA);
    out.numSamplesPayload = b.leaf<long long>(kIdNSAM, {spec.numSamples}) + 16;
    if (spec.numSamples != 0) {
        b.leaf<float>(kIdFTIM, {spec.firstTime});
        b.leaf<float>(kIdLTIM, {spec.lastTime});
        b.leaf<float>(kIdRATE, {spec.rate});
    }
    b.leaf<long long>(kIdSPAC, {1});
    b.leaf<long long>(kIdNOBJ, {static_cast<long long>(spec.objectNames.size())});
    const int objects = static_cast<int>(spec.objectNames.size());
    for (int o = 0; o < objects; ++o) {
        b.beginGroup(kIdDOBJ);
        b.strings(kIdNAME, {spec.objectNames[o]});
        if (spec.staticData)
            spec.staticData(b, o);
        b.endGroup();
    }
    b.endGroup();

    std::vector<int> streams = spec.streamSizes;
    if (streams.empty() && spec.numSamples > 0)
        streams.push_back(static_cast<int>(spec.numSamples));
    int sample = 0;
    for (int count : streams) {
        out.streamHeaders.push_back(b.beginGroup(kIdSAMS));
        if (spec.rate == 0.0f) {
            std::vector<float> times;
            for (int i = 0; i < count; ++i)
                times.push_back(static_cast<size_t>(sample + i) < spec.times.size()
                                    ? spec.times[sample + i]
                                    : 0.0f);
            b.leaf<float>(kIdTIMS, times);
            if (spec.reserve > 0)
                b.leaf<char>(kIdFREE, std::vector<char>(4 * spec.reserve));
        }
        out.jumpTableHeaders.push_back(
            b.leaf<long long>(kIdJSAM, std::vector<long long>(count, 0)));
        const size_t firstEntry = out.jumpTableHeaders.back() + 16;
        if (spec.reserve > 0)
            b.leaf<char>(kIdFREE, std::vector<char>(8 * spec.reserve));
        for (int i = 0; i < count; ++i, ++sample) {
            out.jumpEntries.push_back(firstEntry + 8 * i);
            out.sampleHeaders.push_back(b.beginGroup(kIdSAMP));
            b.put<long long>(out.jumpEntries.back(),
                             static_cast<long long>(out.sampleHeaders.back()));
            out.objectTableHeaders.push_back(
                b.leaf<long long>(kIdJOBJ, std::vector<long long>(objects, 0)));
            out.objectEntries.emplace_back();
            out.objectHeaders.emplace_back();
            for (int o = 0; o < objects; ++o) {
                out.objectEntries.back().push_back(out.objectTableHeaders.back() + 16 + 8 * o);
                out.objectHeaders.back().push_back(b.beginGroup(kIdSOBJ));
                b.put<long long>(out.objectEntries.back().back(),
                                 static_cast<long long>(out.objectHeaders.back().back()));
                if (spec.sampleData)
                    spec.sampleData(b, sample, o);
                b.endGroup();
            }
            b.endGroup();
        }
        b.endGroup();
    }
    out.bytes = std::move(b.bytes);
    return out;
}

/// A float POSI leaf of `count` 3d points whose coordinates encode sample and object, so that
/// a test can tell which sample it got: point k of object o at sample s is (s, o, k).
inline void addPositions(ByteBuilder& b, int sample, int object, int count = 2)
{
    std::vector<float> values;
    for (int k = 0; k < count; ++k) {
        values.push_back(static_cast<float>(sample));
        values.push_back(static_cast<float>(object));
        values.push_back(static_cast<float>(k));
    }
    b.leaf<float>(Caf::kIdPOSI, values, -1, Caf::kCompoundPoint, Caf::kDimension3d);
}

}  // namespace CafTest
