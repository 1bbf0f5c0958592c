// A deterministic corruption sweep over a real multi-object file: the file is cut at every byte
// offset and, separately, every header field of every chunk is overwritten with hostile
// values. Each result is loaded, dumped and queried through every view; nothing may crash or
// hang, a failed load must leave the cache empty, the memory live at any moment must stay
// within a small multiple of the file's size, and the file check must find every damage that
// makes the library fail.
//
// The sweep runs the fuzzers' own query walk, so it asks the views what the fuzzers ask them.
#include "../fuzz/alloc_tracker.h"
#include "../fuzz/fuzz_support.h"
#include "../fuzz/fuzz_targets.h"
#include "../fuzz/seed_scene.h"
#include "cache_fixtures.h"

#include <caf/CafCache.h>
#include <caf/CafCheck.h>
#include <caf/CafChunks.h>
#include <caf/CafUtils.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Caf;
using Bytes = std::vector<uint8_t>;

// A hang shows up as this alarm killing the test program, which CTest reports as a failure.
constexpr unsigned kSecondsPerInput = 30;

// The scene the fuzzers start from, cut down to keep the sweep short: seven objects of every
// kind, two samples, then a third appended in place in a second stream.
const Bytes& sceneBytes()
{
    static const Bytes bytes = [] {
        CafFuzz::ScratchFile scratch("sweep_scene");
        Bytes bytes;
        if (!CafFuzz::writeSeedScene(scratch.path(), CafFuzz::SeedSampling::Uniform, 1, 2) ||
            !CafFuzz::readFile(scratch.path(), bytes))
            bytes.clear();
        return bytes;
    }();
    return bytes;
}

struct Outcome {
    bool loaded = false;
    bool emptyAfterFailure = true;
    long long peakBytes = 0;
    /// Every object of every sample reads, so every view gets its data.
    bool everySampleReads = false;
    CafCheckResult check;
};

// Whether the loaded cache hands out every object of every sample.
bool everySampleReads(CafCache& cache)
{
    const long long samples = static_cast<long long>(cache.jumpTable.size());
    const long long objects = static_cast<long long>(cache.meta.objects.size());
    for (int s = 0; s < samples; ++s)
        for (int o = 0; o < objects; ++o)
            if (!std::unique_ptr<CafGroupChunk>(cache.loadObjectSample(s, o)))
                return false;
    return true;
}

// Loads, dumps and queries one input; reports whether it loaded, whether a failed load left
// the cache empty, and the peak of live bytes above the starting level.
Outcome handle(const Bytes& bytes)
{
    CafFuzz::ScratchFile file("sweep_input");
    Outcome outcome;
    if (!file.write(bytes.data(), bytes.size())) {
        ADD_FAILURE() << "cannot write the scratch file";
        return outcome;
    }
    alarm(kSecondsPerInput);
    outcome.peakBytes = CafFuzz::peakBytesDuring([&] {
        CafFuzz::QuietStreams quiet;
        CafRoMemCache cache;
        outcome.loaded = cache.load(file.path(), true, 0);
        if (outcome.loaded) {
            CafFuzz::queryEverything(cache, CafFuzz::QueryDepth::Quick);
            cache.loadAllSamples();
        } else {
            outcome.emptyAfterFailure = cache.meta.numSamples == 0 && cache.meta.objects.empty() &&
                                        cache.timeTable.empty() && cache.jumpTable.empty();
        }
        caf2txt(file.path());
    });
    CafFuzz::QuietStreams quiet;
    CafCache cache;
    outcome.everySampleReads = cache.load(file.path(), true) && everySampleReads(cache);
    outcome.check = checkCafFile(file.path());
    alarm(0);
    return outcome;
}

// The check must find whatever makes the library fail on a file, and pass the intact file.
void expectCheckAgrees(const Outcome& outcome, const std::string& what)
{
    if (!outcome.loaded || !outcome.everySampleReads) {
        EXPECT_NE(outcome.check.status, CafCheckStatus::Ok)
            << what << ": the library fails on the file but the check passes it";
    }
}

// Offsets of the chunk headers in the file, nested ones included, in file order. Samples after
// the first of a stream repeat its layout exactly, so only their own SAMP headers are taken.
void collectHeaders(const Bytes& bytes, size_t begin, size_t end, std::vector<size_t>& headers)
{
    size_t at = begin;
    bool sampleSeen = false;
    while (at + sizeof(CafHeader) <= end) {
        CafHeader header;
        std::memcpy(&header, bytes.data() + at, sizeof header);
        headers.push_back(at);
        const size_t payload = at + sizeof header;
        if (header.length < 0 || static_cast<unsigned long long>(header.length) > end - payload)
            return;
        const bool repeatedSample = header.id == kIdSAMP && sampleSeen;
        sampleSeen = sampleSeen || header.id == kIdSAMP;
        if (header.type == kTypeGroup && !repeatedSample)
            collectHeaders(bytes, payload, payload + static_cast<size_t>(header.length), headers);
        at = payload + static_cast<size_t>(header.length);
    }
}

struct FieldMutation {
    std::string name;
    size_t offset;  ///< within the header
    size_t width;  ///< bytes
    unsigned long long value;
};

// The hostile values for every field of the header at `at`: zero and all ones everywhere,
// every type code the factory distinguishes, impossible lengths and ids that belong elsewhere.
std::vector<FieldMutation> mutationsFor(const Bytes& bytes, const std::vector<size_t>& headers,
                                        size_t index)
{
    CafHeader header;
    std::memcpy(&header, bytes.data() + headers[index], sizeof header);
    std::vector<FieldMutation> mutations;
    auto add = [&](const std::string& name, size_t offset, size_t width, unsigned long long value) {
        mutations.push_back({name, offset, width, value});
    };
    add("id 0", 0, 4, 0);
    add("id -1", 0, 4, 0xffffffffULL);
    for (size_t neighbour : {index - 1, index + 1}) {
        if (neighbour < headers.size()) {
            CafHeader other;
            std::memcpy(&other, bytes.data() + headers[neighbour], sizeof other);
            add("id of a neighbour", 0, 4, other.id);
        }
    }
    // Ids whose chunks the readers treat specially; the neighbours above cover the rest.
    for (unsigned int id : {kIdMETA, kIdSAMS, kIdSOBJ})
        if (id != header.id)
            add("id " + std::string(reinterpret_cast<const char*>(&id), 4), 0, 4, id);
    for (unsigned type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 255u})
        if (type != header.type)
            add("type " + std::to_string(type), 4, 1, type);
    add("compound -1", 5, 1, 255);
    add("dimension -1", 6, 1, 255);

    add("reserved -1", 7, 1, 255);
    const unsigned long long length = static_cast<unsigned long long>(header.length);
    add("length 0", 8, 8, 0);
    add("length -1", 8, 8, ~0ULL);
    add("length huge", 8, 8, static_cast<unsigned long long>(LLONG_MAX));
    add("length 2^31", 8, 8, 1ULL << 31);
    add("length + 1", 8, 8, length + 1);
    add("length - 1", 8, 8, length - 1);
    return mutations;
}

void expectClean(const Outcome& outcome, size_t fileSize, const std::string& what)
{
    EXPECT_TRUE(outcome.emptyAfterFailure) << what << ": a failed load left data behind";
    EXPECT_LT(outcome.peakBytes, CafFuzz::budgetFor(fileSize))
        << what << ": " << outcome.peakBytes << " bytes live for a file of " << fileSize;
}

TEST(HostileSweep, TrackerSeesTheLibrarysAllocations)
{
    // Without this the memory bounds below would pass vacuously.
    const long long before = CafFuzz::liveBytes();
    auto leaf = std::make_unique<CafLeafChunk<float>>(kIdPOSI, std::vector<float>(1000, 1.0f));
    leaf->getData().reserve(100000);
    EXPECT_GE(CafFuzz::liveBytes() - before, 400000);
}

// Payloads whose every byte becomes an object in memory: a string list of nothing but NUL
// bytes is one empty string per byte. Such a file is valid, so it must load within the budget.
struct DenseCase {
    const char* name;
    std::function<void(CafTest::ByteBuilder&, const std::vector<std::string>&)> addToObject;
};

TEST(HostileSweep, DensePayloadsStayInBudget)
{
    const std::vector<std::string> nulBytes(64 * 1024, std::string());
    const DenseCase cases[] = {
        {"attribute names of NUL bytes",
         [](CafTest::ByteBuilder& b, const std::vector<std::string>& strings) {
             b.beginGroup(kIdDATR);
             b.beginGroup(kIdSATR);
             b.strings(kIdNAME, strings);
             b.endGroup();
             b.endGroup();
         }},
        {"attribute types of NUL bytes",
         [](CafTest::ByteBuilder& b, const std::vector<std::string>& strings) {
             b.beginGroup(kIdDATR);
             b.beginGroup(kIdAATR);
             b.strings(kIdNAME, {"a"});
             b.strings(kIdTYPE, strings);
             b.endGroup();
             b.endGroup();
         }},
        {"object data string list of NUL bytes",
         [](CafTest::ByteBuilder& b, const std::vector<std::string>& strings) {
             b.strings(kIdFORM, strings);
         }},
        {"object name of NUL bytes",
         [](CafTest::ByteBuilder& b, const std::vector<std::string>& strings) {
             b.strings(kIdNAME, strings);
         }},
    };
    for (const DenseCase& c : cases) {
        CafTest::SampledFileLayout spec;
        spec.objectNames = {"|dense"};
        spec.staticData = [&](CafTest::ByteBuilder& b, int) { c.addToObject(b, nulBytes); };
        const Bytes bytes = CafTest::buildFile(spec).bytes;
        const Outcome outcome = handle(bytes);
        expectClean(outcome, bytes.size(), c.name);
    }
}

// A file whose tables point many times at the same bytes: `samples` jump-table entries all
// naming one SAMP, whose object table names one SOBJ for each of `objects` objects (all the
// same one when `shareObject` is set) holding `points` positions. Every entry lands on a real
// chunk of the right kind, yet the bytes behind it exist once.
Bytes aliasedFile(int samples, int objects, int points, bool shareObject)
{
    CafTest::ByteBuilder b;
    b.leaf<long long>(kIdDCAF, {2});
    b.beginGroup(kIdMETA);
    b.leaf<long long>(kIdNSAM, {samples});
    b.leaf<float>(kIdFTIM, {1.0f});
    b.leaf<float>(kIdLTIM, {static_cast<float>(samples)});
    b.leaf<float>(kIdRATE, {1.0f});
    b.leaf<long long>(kIdSPAC, {1});
    b.leaf<long long>(kIdNOBJ, {objects});
    for (int o = 0; o < objects; ++o) {
        b.beginGroup(kIdDOBJ);
        b.strings(kIdNAME, {"|o" + std::to_string(o)});
        b.endGroup();
    }
    b.endGroup();
    b.beginGroup(kIdSAMS);
    const size_t jumpTable = b.leaf<long long>(kIdJSAM, std::vector<long long>(samples)) + 16;
    const size_t sample = b.beginGroup(kIdSAMP);
    for (int i = 0; i < samples; ++i)
        b.put<long long>(jumpTable + 8 * static_cast<size_t>(i), static_cast<long long>(sample));
    const size_t objectTable = b.leaf<long long>(kIdJOBJ, std::vector<long long>(objects)) + 16;
    for (int o = 0; o < objects; ++o) {
        if (shareObject && o > 0) {
            b.put<long long>(objectTable + 8 * static_cast<size_t>(o),
                             b.get<long long>(objectTable));
            continue;
        }
        b.put<long long>(objectTable + 8 * static_cast<size_t>(o),
                         static_cast<long long>(b.beginGroup(kIdSOBJ)));
        b.leaf<float>(kIdPOSI, std::vector<float>(3 * static_cast<size_t>(points), 1.0f));
        b.endGroup();
    }
    b.endGroup();
    b.endGroup();
    return b.bytes;
}

TEST(HostileSweep, AliasedTableEntriesStayInBudget)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"every jump-table entry names the same sample", aliasedFile(400, 40, 1, false)},
        {"every object-table entry names the same object", aliasedFile(1, 400, 1000, true)},
    };
    for (const Case& c : cases) {
        const Outcome outcome = handle(c.bytes);
        EXPECT_TRUE(outcome.emptyAfterFailure) << c.name;
        expectClean(outcome, c.bytes.size(), c.name);
    }
}

TEST(HostileSweep, IntactSceneLoadsAndStaysInBudget)
{
    const Bytes& scene = sceneBytes();
    ASSERT_GT(scene.size(), 1000u);
    const Outcome outcome = handle(scene);
    EXPECT_TRUE(outcome.loaded);
    EXPECT_TRUE(outcome.everySampleReads);
    EXPECT_EQ(outcome.check.status, CafCheckStatus::Ok);
    EXPECT_EQ(outcome.check.problemCount, 0);
    expectClean(outcome, scene.size(), "intact scene");
}

TEST(HostileSweep, EveryTruncationFailsOrLoadsCleanly)
{
    const Bytes& scene = sceneBytes();
    ASSERT_FALSE(scene.empty());
    for (size_t cut = 0; cut < scene.size(); ++cut) {
        const Bytes truncated(scene.begin(), scene.begin() + static_cast<long>(cut));
        const Outcome outcome = handle(truncated);
        expectClean(outcome, truncated.size(), "cut at " + std::to_string(cut));
        expectCheckAgrees(outcome, "cut at " + std::to_string(cut));
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(HostileSweep, EveryHostileHeaderFieldFailsOrLoadsCleanly)
{
    const Bytes& scene = sceneBytes();
    ASSERT_FALSE(scene.empty());
    std::vector<size_t> headers;
    collectHeaders(scene, 0, scene.size(), headers);
    ASSERT_GT(headers.size(), 50u);
    for (size_t h = 0; h < headers.size(); ++h) {
        for (const FieldMutation& mutation : mutationsFor(scene, headers, h)) {
            Bytes bytes = scene;
            std::memcpy(bytes.data() + headers[h] + mutation.offset, &mutation.value,
                        mutation.width);
            const Outcome outcome = handle(bytes);
            const std::string what =
                "header at " + std::to_string(headers[h]) + ", " + mutation.name;
            expectClean(outcome, bytes.size(), what);
            expectCheckAgrees(outcome, what);
            if (testing::Test::HasFailure())
                return;
        }
    }
}

}  // namespace
