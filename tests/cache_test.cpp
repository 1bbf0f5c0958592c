// The file-backed cache: load validation and its messages, time lookup, object lookup and
// sample seeking, including hostile tables.
#include <caf/CafCache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "cache_fixtures.h"

using namespace Caf;
using CafTest::buildFile;
using CafTest::BuiltFile;
using CafTest::ByteBuilder;
using CafTest::SampledFileLayout;
using CafTest::TempFile;

namespace {

// Exposes the protected path so that tests can see a failed load leave it empty.
class InspectableCache : public CafCache {
public:
    // Returns a reference into the cache, so it stays valid only while the cache lives. The tests
    // compare it with empty after a failed load and after reset.
    const std::string& path() const { return m_path; }
};

// Loads `bytes` and returns what load printed on standard output.
std::string loadOutput(CafCache& cache, const std::vector<unsigned char>& bytes, bool& loaded)
{
    // Every caller loads with keepOpen true. Later reads, after this helper returns, therefore go
    // through the stream the cache holds open, as the agreement test at the end relies on.
    TempFile file(bytes);
    // The capture wraps only the load, so anything captured is load's own output.
    // GetCapturedStdout must follow each CaptureStdout or later captures fail.
    testing::internal::CaptureStdout();
    loaded = cache.load(file.path(), true);
    return testing::internal::GetCapturedStdout();
}

// Rate 0 makes buildFile write a TIMS table in each stream. First and last times are taken from
// the list so that load's comparison of the metadata against the table passes. The list must not
// be empty, since front() and back() on an empty vector are undefined.
SampledFileLayout nonUniformSpec(const std::vector<float>& times)
{
    SampledFileLayout spec;
    spec.numSamples = static_cast<long long>(times.size());
    spec.rate = 0.0f;
    spec.times = times;
    spec.firstTime = times.front();
    spec.lastTime = times.back();
    return spec;
}

// A file holding only the version leaf (value 2): no META at all. It fails on its own and also
// serves as the prefix of several broken files below.
std::vector<unsigned char> dcafOnly()
{
    ByteBuilder b;
    b.leaf<long long>(kIdDCAF, {2});
    return b.bytes;
}

}  // namespace

// --- load messages ---------------------------------------------------------------------------

struct LoadFailureCase {
    const char* name;
    // Called once per test instance, so each case builds fresh bytes and cases share nothing.
    std::function<std::vector<unsigned char>()> build;
    const char* expected;  // line number and message after the path
};

// Lets googletest print a failing parameter by its name instead of dumping the struct and its
// function object.
void PrintTo(const LoadFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoadFailure : public testing::TestWithParam<LoadFailureCase> {};

// The test checks three things: the single printed line ends with the case's expected tail,
// lastError holds that same line, and every loaded table is left empty.
TEST_P(LoadFailure, PrintsItsLineAndLeavesTheCacheEmpty)
{
    // The subclass is needed only to read the protected path afterwards.
    InspectableCache cache;
    // Starts true so that the EXPECT_FALSE below proves load actually wrote false.
    bool loaded = true;
    const std::string out = loadOutput(cache, GetParam().build(), loaded);
    EXPECT_FALSE(loaded);
    // For the NoMeta case, the printed line must end with ":119 missing META chunk\n".
    const std::string tail = std::string(":") + GetParam().expected + "\n";
    // An ASSERT rather than an EXPECT: with shorter output the substr below would start before the
    // beginning of the string.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_NE(out.find("CafCache"), std::string::npos) << out;
    // Exactly one line, so load stops at its first error instead of printing one per problem.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // lastError is the printed line without its newline, so a quiet caller can report it later.
    EXPECT_EQ(cache.lastError() + "\n", out);

    EXPECT_TRUE(cache.path().empty());
    // After any failed load the cache must answer like an empty one: zero samples, no objects, no
    // tables, index -1 for any time and NaN for any sample time.
    EXPECT_EQ(cache.meta.numSamples, 0);
    EXPECT_TRUE(cache.meta.objects.empty());
    EXPECT_TRUE(cache.jumpTable.empty());
    EXPECT_TRUE(cache.timeTable.empty());
    EXPECT_EQ(cache.getSampleIndex(1.0f), -1);
    EXPECT_TRUE(std::isnan(cache.getSampleTime(0)));
}

namespace {

// Builds the file as usual, then overwrites only the NSAM payload with `stored`, so the streams
// still hold spec.numSamples samples and disagree with the count. The payload lies 16 bytes past
// the NSAM header, which is where numSamplesPayload points.
std::vector<unsigned char> withNumSamples(SampledFileLayout spec, long long stored)
{
    BuiltFile f = buildFile(spec);
    // The bytes are copied into a builder only to reach its put for patching.
    ByteBuilder b;
    b.bytes = f.bytes;
    b.put<long long>(f.numSamplesPayload, stored);
    return b.bytes;
}

// One stream whose table part the caller writes; the metadata says `numSamples` at `rate`.
std::vector<unsigned char> streamWithTables(long long numSamples, float rate, float first,
                                            float last,
                                            const std::function<void(ByteBuilder&)>& tables)
{
    // The META written here has times and rate but no objects, and no NOBJ. The single SAMP after
    // the tables therefore holds an empty JOBJ.
    ByteBuilder b;
    b.leaf<long long>(kIdDCAF, {2});
    b.beginGroup(kIdMETA);
    b.leaf<long long>(kIdNSAM, {numSamples});
    b.leaf<float>(kIdFTIM, {first});
    b.leaf<float>(kIdLTIM, {last});
    b.leaf<float>(kIdRATE, {rate});
    b.endGroup();
    b.beginGroup(kIdSAMS);
    // The callback writes whatever comes between the SAMS header and the first sample. It may omit
    // JSAM or TIMS, or write them with wrong types or sizes.
    tables(b);
    b.beginGroup(kIdSAMP);
    b.leaf<long long>(kIdJOBJ, {});
    b.endGroup();
    // Closing the builder's groups back-patches each of their lengths from the bytes written
    // inside them.
    b.endGroup();
    return b.bytes;
}

// A file whose chunk at `header` claims `length` payload bytes, whatever it really holds.
std::vector<unsigned char> withLength(const std::vector<unsigned char>& bytes, size_t header,
                                      long long length)
{
    ByteBuilder b(bytes);
    // The length field of a chunk header lies 8 bytes past its start, the same place
    // ByteBuilder::endGroup patches.
    b.put<long long>(header + 8, length);
    return b.bytes;
}

// The default file with a leaf whose length is `length` standing before its META chunk, or
// before its sample stream.
std::vector<unsigned char> leafBefore(bool beforeStream, long long length)
{
    const BuiltFile f = buildFile(SampledFileLayout{});
    // The stream header or the META header, before which the extra leaf is spliced.
    const size_t before = beforeStream ? f.streamHeaders[0] : f.metaHeader;
    // The builder is seeded with the bytes before the splice point, so no group is open while the
    // leaf is added.
    ByteBuilder b(std::vector<unsigned char>(f.bytes.begin(), f.bytes.begin() + before));
    // The leaf really holds 8 bytes, but its length field is overwritten. With -8 or 1 << 20 the
    // loader cannot skip it to reach META or the stream.
    b.put<long long>(b.leaf<char>(kIdFREE, std::vector<char>(8)) + 8, length);
    // The rest of the original file follows unchanged.
    b.append(f.bytes.data() + before, f.bytes.size() - before);
    return b.bytes;
}

// The sample stream of `spec` (reserve 2) with its chunk `id` claiming `length` bytes.
std::vector<unsigned char> streamChunkLength(SampledFileLayout spec, unsigned int id,
                                             int occurrence, long long length)
{
    // Reserve 2 makes buildFile write FREE leaves in the stream (8 bytes behind TIMS when rate is
    // 0, 16 behind JSAM), so a FREE chunk exists to corrupt.
    spec.reserve = 2;
    const BuiltFile f = buildFile(spec);
    // Starts at the first child of the first stream, just past its 16-byte header.
    size_t at = f.streamHeaders[0] + 16;
    // Callers name only TIMS, JSAM or FREE. buildFile writes these ahead of the first SAMP with
    // this layout, so the walk stops before reaching a sample.
    for (;;) {
        CafHeader h;
        std::memcpy(&h, f.bytes.data() + at, sizeof h);
        // Post-decrement compares before counting down: occurrence 0 stops at the first chunk with
        // the id, 1 at the second.
        if (h.id == id && occurrence-- == 0)
            break;
        // Steps to the next sibling: a 16-byte header plus the payload length the unmodified file
        // holds.
        at += 16 + static_cast<size_t>(h.length);
    }
    return withLength(f.bytes, at, length);
}

// The default file cut `cut` bytes before its end (inside the last sample).
std::vector<unsigned char> cutShort(size_t cut)
{
    // Cutting from the end leaves the last SAMP, its SOBJ and the enclosing SAMS claiming more
    // bytes than the file holds.
    std::vector<unsigned char> bytes = buildFile(SampledFileLayout{}).bytes;
    bytes.resize(bytes.size() - cut);
    return bytes;
}

// Each entry pairs a broken file with the text load must print after the path and colon. The table
// runs roughly in the order load checks things: file, DCAF, META, streams and their tables, then
// counts and times.
const LoadFailureCase kLoadFailures[] = {
    {"NotCaf",
     [] {
         // Five bytes, fewer than one 16-byte chunk header.
         return std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'};
     },
     "91 error opening file, Not a Caf file"},
    {"EmptyFile", [] { return std::vector<unsigned char>{}; },
     "91 error opening file, Not a Caf file"},
    {"DcafTooLong",
     [] {
         ByteBuilder b;
         // Two values make a 16-byte DCAF payload where one 8-byte value is read.
         b.leaf<long long>(kIdDCAF, {2, 3});
         return b.bytes;
     },
     "107 error reading DCAF chunk"},
    {"DcafWrongType",
     [] {
         ByteBuilder b;
         // Right size, but the type code is double instead of a 64-bit integer.
         b.leaf<double>(kIdDCAF, {2.0});
         return b.bytes;
     },
     "107 error reading DCAF chunk"},
    {"DcafCutShort",
     [] {
         ByteBuilder b;
         // 20 bytes: the 16-byte header and only 4 of its 8 payload bytes.
         b.leaf<long long>(kIdDCAF, {2});
         b.bytes.resize(20);
         return b.bytes;
     },
     "107 error reading DCAF chunk"},
    {"NegativeLengthBeforeMeta", [] { return leafBefore(false, -8); }, "116 error skipping chunk"},
    {"LengthBeforeMetaPastTheEnd", [] { return leafBefore(false, 1 << 20); },
     "116 error skipping chunk"},
    {"NoMeta", dcafOnly, "119 missing META chunk"},
    {"OnlyOtherChunks",
     [] {
         ByteBuilder b(dcafOnly());
         // A well-formed FREE leaf after DCAF, with no META anywhere.
         b.leaf<float>(kIdFREE, {1.0f, 2.0f});
         return b.bytes;
     },
     "119 missing META chunk"},
    {"MetaNotAGroup",
     [] {
         ByteBuilder b(dcafOnly());
         // META as a leaf rather than a group.
         b.leaf<long long>(kIdMETA, {1});
         return b.bytes;
     },
     "122 error reading META chunk"},
    {"NoStream",
     [] {
         SampledFileLayout spec;
         // One stream of zero samples, only to learn where the stream would start. The resize
         // below cuts the file there, leaving DCAF and a META that still counts three samples.
         spec.streamSizes = {0};
         BuiltFile f = buildFile(spec);
         f.bytes.resize(f.streamHeaders[0]);
         return f.bytes;
     },
     "138 missing next SAMS chunk for sample "},
    {"StreamsTooShort",
     [] {
         SampledFileLayout spec;
         // Four samples are claimed, with last time 4 so the uniform-rate check cannot fail first.
         // The streams hold 2 and 1 samples, so the loader runs out of streams looking for the
         // fourth.
         spec.numSamples = 4;
         spec.lastTime = 4.0f;
         spec.streamSizes = {2, 1};
         return buildFile(spec).bytes;
     },
     "138 missing next SAMS chunk for sample "},
    {"CountBeyondAnyFile", [] { return withNumSamples(SampledFileLayout{}, 1LL << 40); },
     "138 missing next SAMS chunk for sample "},
    {"CountWrappingAsInt", [] { return withNumSamples(SampledFileLayout{}, (1LL << 32) + 3); },
     "138 missing next SAMS chunk for sample "},
    {"TimesNotWholeFloats",
     [] {
         return streamWithTables(1, 0.0f, 1, 1, [](ByteBuilder& b) {
             // Six bytes typed float: not a whole number of 4-byte times.
             b.leaf<char>(kIdTIMS, std::vector<char>(6), kTypeFloat);
             b.leaf<long long>(kIdJSAM, {0});
         });
     },
     "155 error reading TIMS chunk"},
    {"TimesNotFloats",
     [] {
         return streamWithTables(1, 0.0f, 1, 1, [](ByteBuilder& b) {
             // A TIMS of the right size but with the int32 type code.
             b.leaf<int>(kIdTIMS, {1});
             b.leaf<long long>(kIdJSAM, {0});
         });
     },
     "155 error reading TIMS chunk"},
    {"TimesRunPastTheStream",
     [] {
         // The TIMS length reaches far past the end of its SAMS group.
         return streamChunkLength(nonUniformSpec({1.0f, 2.0f}), kIdTIMS, 0, 1000);
     },
     "155 error reading TIMS chunk"},
    {"TimesNegativeLength",
     [] {
         return streamChunkLength(nonUniformSpec({1.0f, 2.0f}), kIdTIMS, 0, -8);
     },
     "155 error reading TIMS chunk"},
    {"JumpsRunPastTheStream",
     [] { return streamChunkLength(SampledFileLayout{}, kIdJSAM, 0, 1000); },
     "163 error reading JSAM chunk"},
    {"JumpsNegativeLength", [] { return streamChunkLength(SampledFileLayout{}, kIdJSAM, 0, -8); },
     "163 error reading JSAM chunk"},
    {"ReserveRunsPastTheStream",
     [] { return streamChunkLength(SampledFileLayout{}, kIdFREE, 0, 1000); },
     "167 error skipping FREE chunk"},
    {"ReserveNegativeLength", [] { return streamChunkLength(SampledFileLayout{}, kIdFREE, 0, -8); },
     "167 error skipping FREE chunk"},
    {"JumpsNotWholeOffsets",
     [] {
         return streamWithTables(1, 1.0f, 1, 1, [](ByteBuilder& b) {
             // Twelve bytes typed int64: one and a half jump entries.
             b.leaf<char>(kIdJSAM, std::vector<char>(12), kTypeInt64);
         });
     },
     "163 error reading JSAM chunk"},
    {"NoJumpTable", [] { return streamWithTables(1, 1.0f, 1, 1, [](ByteBuilder&) {}); },
     "171 missing JSAM chunk"},
    {"OnlyReserveBeforeSamples",
     [] {
         // A FREE leaf and then directly the sample, so the loader reaches a SAMP without having
         // seen JSAM.
         return streamWithTables(
             1, 1.0f, 1, 1, [](ByteBuilder& b) { b.leaf<char>(kIdFREE, std::vector<char>(16)); });
     },
     "171 missing JSAM chunk"},
    {"EmptyJumpTable",
     [] {
         // The jump table exists but has no entries, while the metadata counts one sample.
         return streamWithTables(1, 1.0f, 1, 1,
                                 [](ByteBuilder& b) { b.leaf<long long>(kIdJSAM, {}); });
     },
     "173 no entries in jump table"},
    {"NonUniformWithoutTimes",
     [] {
         // Rate 0 means non-uniform sampling, which needs TIMS; this stream has only JSAM.
         return streamWithTables(1, 0.0f, 1, 1,
                                 [](ByteBuilder& b) { b.leaf<long long>(kIdJSAM, {0}); });
     },
     "175 missing TIMS chunk"},
    {"UniformWithTimes",
     [] {
         return streamWithTables(1, 1.0f, 1, 1, [](ByteBuilder& b) {
             // With a nonzero rate, times are computed, so a TIMS table is refused.
             b.leaf<float>(kIdTIMS, {1.0f});
             b.leaf<long long>(kIdJSAM, {0});
         });
     },
     "177 unexpected TIMS chunk"},
    {"TablesDisagree",
     [] {
         return streamWithTables(3, 0.0f, 1, 2, [](ByteBuilder& b) {
             // Two times for three jump entries in the same stream.
             b.leaf<float>(kIdTIMS, {1.0f, 2.0f});
             b.leaf<long long>(kIdJSAM, {0, 0, 0});
         });
     },
     "179 jump table and time table size mismatch"},
    {"StreamCutShort", [] { return cutShort(4); }, "184 error seeking file"},
    {"StreamNegativeLength",
     [] {
         // -16 makes the stream's end fall before its own header.
         const BuiltFile f = buildFile(SampledFileLayout{});
         return withLength(f.bytes, f.streamHeaders[0], -16);
     },
     "184 error seeking file"},
    {"MoreJumpsThanSamples", [] { return withNumSamples(SampledFileLayout{}, 2); },
     "189 number of samples is wrong"},
    {"NegativeCount", [] { return withNumSamples(SampledFileLayout{}, -1); },
     "189 number of samples is wrong"},
    {"FirstTimeDiffers",
     [] {
         // TIMS starts at 1.0 while the metadata says 0.5.
         SampledFileLayout spec = nonUniformSpec({1.0f, 2.5f, 4.0f});
         spec.firstTime = 0.5f;
         return buildFile(spec).bytes;
     },
     "192 first time is wrong"},
    {"LastTimeDiffers",
     [] {
         // TIMS ends at 4.0 while the metadata says 5.0.
         SampledFileLayout spec = nonUniformSpec({1.0f, 2.5f, 4.0f});
         spec.lastTime = 5.0f;
         return buildFile(spec).bytes;
     },
     "194 last time is wrong"},
    {"NanFirstTime",
     [] {
         SampledFileLayout spec = nonUniformSpec({1.0f, 2.5f, 4.0f});
         // NaN compares unequal to every time, so a NaN first time is refused like any other
         // mismatch.
         spec.firstTime = std::numeric_limits<float>::quiet_NaN();
         return buildFile(spec).bytes;
     },
     "192 first time is wrong"},
    {"UniformRangeNeedsMoreSamples",
     [] {
         // From 1 to 10 at rate 1 needs (10 - 1) * 1 + 1 = 10 samples. The count and the stream
         // both hold 9, so the uniform range check fails even though count and stream agree.
         SampledFileLayout spec;
         spec.numSamples = 9;
         spec.lastTime = 10.0f;
         return buildFile(spec).bytes;
     },
     "198 number of samples is wrong"},
    {"UniformNanRate",
     [] {
         SampledFileLayout spec;
         // A NaN rate gives no sample count, so any stored count is refused.
         spec.rate = std::numeric_limits<float>::quiet_NaN();
         return buildFile(spec).bytes;
     },
     "198 number of samples is wrong"},
    {"UniformInfiniteRange",
     [] {
         SampledFileLayout spec;
         // An infinite last time gives no finite sample count.
         spec.lastTime = std::numeric_limits<float>::infinity();
         return buildFile(spec).bytes;
     },
     "198 number of samples is wrong"},
};

}  // namespace

// The suffix of each test name is the case's name. googletest requires names of letters, digits
// and underscores, which is why the names above have no spaces.
INSTANTIATE_TEST_SUITE_P(Cache, LoadFailure, testing::ValuesIn(kLoadFailures),
                         [](const testing::TestParamInfo<LoadFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CacheLoad, MissingAndNullPathsAreNotCafFiles)
{
    // The cast gives the braced list a single element type, const char*, for both the null and the
    // missing path.
    for (const char* path : {static_cast<const char*>(nullptr), "/nonexistent/dir/file.caf"}) {
        InspectableCache cache;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache.load(path, true));
        const std::string out = testing::internal::GetCapturedStdout();
        // A null path and an unopenable path both fail with the same not-a-CAF message.
        EXPECT_NE(out.find(":91 error opening file, Not a Caf file\n"), std::string::npos) << out;
        EXPECT_TRUE(cache.path().empty());
    }
}

TEST(CacheLoad, QuietLoadKeepsItsLineForTheCallerAndSuccessClearsIt)
{
    TempFile good(buildFile(SampledFileLayout{}).bytes);
    TempFile bad(dcafOnly());
    CafCache cache;
    // With printing off, load writes nothing to standard output but still records its line for
    // lastError.
    cache.setPrintLoadErrors(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache.load(bad.path(), true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(cache.lastError().find(":119 missing META chunk"), std::string::npos)
        << cache.lastError();
    // The same cache loads a good file next, and success clears the recorded error.
    ASSERT_TRUE(cache.load(good.path(), true));
    EXPECT_EQ(cache.lastError(), "");
}

TEST(CacheLoad, FailedLoadEmptiesAPreviouslyLoadedCache)
{
    TempFile good(buildFile(SampledFileLayout{}).bytes);
    TempFile bad(dcafOnly());
    InspectableCache cache;
    // The ASSERTs make sure the cache really held data, so the emptiness checks after the bad load
    // mean something.
    ASSERT_TRUE(cache.load(good.path(), true));
    ASSERT_EQ(cache.meta.objects.size(), 1u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache.load(bad.path(), true));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cache.meta.objects.empty());
    EXPECT_TRUE(cache.jumpTable.empty());
    EXPECT_TRUE(cache.path().empty());
}

struct GoodFileCase {
    const char* name;
    SampledFileLayout spec;
    size_t samples;
};

TEST(CacheLoad, AcceptsWellFormedFiles)
{
    // numSamples 0 makes buildFile write no FTIM, LTIM or RATE and no stream at all.
    SampledFileLayout none;
    none.numSamples = 0;
    // 1 to 10 at rate 2 gives (10 - 1) * 2 + 1 = 19 samples at 1, 1.5, ... 10.
    SampledFileLayout rate2;
    rate2.numSamples = 19;
    rate2.lastTime = 10.0f;
    rate2.rate = 2.0f;
    SampledFileLayout ten;
    ten.numSamples = 10;
    ten.lastTime = 10.0f;
    // Five non-uniform samples split over streams of 2, 1 and 2, so the tables of three streams
    // must be joined.
    SampledFileLayout split = nonUniformSpec({0.0f, 1.0f, 3.0f, 7.0f, 8.0f});
    split.streamSizes = {2, 1, 2};
    // Reserve 4 puts a 16-byte FREE behind TIMS and a 32-byte FREE behind JSAM, which load must
    // skip.
    SampledFileLayout reserved = nonUniformSpec({0.0f, 0.5f});
    reserved.reserve = 4;

    const GoodFileCase cases[] = {
        {"no samples and no stream", none, 0},
        {"first 1, last 10, rate 1", ten, 10},
        {"first 1, last 10, rate 2", rate2, 19},
        {"samples over three streams", split, 5},
        {"reserved room behind both tables", reserved, 2},
    };
    for (const GoodFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(buildFile(c.spec).bytes);
        CafCache cache;
        testing::internal::CaptureStdout();
        const bool loaded = cache.load(file.path(), true);
        // A good load prints nothing even with printing on.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(cache.jumpTable.size(), c.samples);
        // The time table is filled only for non-uniform files; uniform times are computed from the
        // metadata.
        EXPECT_EQ(cache.timeTable.size(), c.spec.rate == 0.0f ? c.samples : 0u);
        EXPECT_EQ(cache.meta.numSamples, static_cast<long long>(c.samples));
        // buildFile's DCAF leaf holds version 2.
        EXPECT_EQ(cache.dcaf.version, 2);
    }
}

TEST(CacheLoad, MultiStreamTablesConcatenateAndLaterStreamsAreNotRead)
{
    SampledFileLayout spec = nonUniformSpec({0.0f, 1.0f, 3.0f, 7.0f});
    spec.streamSizes = {1, 3};
    // Each POSI's first coordinate is its sample index, so a read shows which sample it came from.
    spec.sampleData = [](ByteBuilder& b, int s, int o) { CafTest::addPositions(b, s, o); };
    BuiltFile f = buildFile(spec);
    // A broken stream after the ones the count needs must not matter.
    ByteBuilder b(f.bytes);
    // The 4 counted samples come from the first two streams, so this third stream is never
    // reached. If read, its 3-byte int64 JSAM would fail the way JumpsNotWholeOffsets does.
    b.beginGroup(kIdSAMS);
    b.leaf<char>(kIdJSAM, std::vector<char>(3), kTypeInt64);
    b.endGroup();
    TempFile file(b.bytes);

    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // Times of the 1-sample stream and the 3-sample stream, concatenated in file order.
    EXPECT_EQ(cache.timeTable, (std::vector<float>{0.0f, 1.0f, 3.0f, 7.0f}));
    ASSERT_EQ(cache.jumpTable.size(), 4u);
    // Jump entries are absolute file offsets of each sample's SAMP header, whichever stream holds
    // it.
    for (size_t s = 0; s < 4; ++s)
        EXPECT_EQ(cache.jumpTable[s], static_cast<long long>(f.sampleHeaders[s]));
    for (int s = 0; s < 4; ++s) {
        std::unique_ptr<CafGroupChunk> sample(cache.loadObjectSample(s, 0));
        ASSERT_NE(sample, nullptr);
        auto* posi = dynamic_cast<CafLeafChunk<float>*>(cache.findChunk(sample.get(), kIdPOSI));
        ASSERT_NE(posi, nullptr);
        // Sample s's data is found through the concatenated jump table even when s lies in the
        // second stream.
        EXPECT_EQ(posi->data[0], static_cast<float>(s));
    }
}

TEST(CacheLoad, ResetEmptiesTheCache)
{
    TempFile file(buildFile(nonUniformSpec({1.0f, 2.0f})).bytes);
    InspectableCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    cache.reset();
    EXPECT_TRUE(cache.path().empty());
    EXPECT_EQ(cache.meta.numSamples, 0);
    // After reset the metadata returns to its empty values: zero samples, rate 1, and a first time
    // of positive infinity.
    EXPECT_EQ(cache.meta.rate, 1.0f);
    EXPECT_TRUE(std::isinf(cache.meta.firstTime) && cache.meta.firstTime > 0);
    EXPECT_TRUE(cache.timeTable.empty());
    EXPECT_TRUE(cache.jumpTable.empty());
    EXPECT_TRUE(cache.meta.objects.empty());
    CafHeader h;
    // With no jump table left, even sample 0, object 0 cannot be sought.
    EXPECT_FALSE(cache.seekObjectSample(h, 0, 0));
}

TEST(CacheLoad, ExportsTheOpenModes)
{
    // The library exports its open-mode strings, read-only first and read-write second.
    EXPECT_STREQ(mode[0], "r");
    EXPECT_STREQ(mode[1], "r+");
}

// --- time lookup -----------------------------------------------------------------------------

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();

struct TimeCase {
    // The time looked up and the three expected answers, each -1 when no sample qualifies.
    float time;
    int exact;  // getSampleIndex
    int atOrBefore;  // getMaxSampleIndexNotGreaterThan
    int atOrAfter;  // getMinSampleIndexNotLessThan
};

void checkTimes(const CafCache& cache, const std::vector<TimeCase>& cases)
{
    // SCOPED_TRACE names the failing time in each message.
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time);
        EXPECT_EQ(cache.getSampleIndex(c.time), c.exact);
        EXPECT_EQ(cache.getMaxSampleIndexNotGreaterThan(c.time), c.atOrBefore);
        EXPECT_EQ(cache.getMinSampleIndexNotLessThan(c.time), c.atOrAfter);
    }
}

// The lookups checked against plain scans over getSampleTime.
void checkAgainstScan(const CafCache& cache, float from, float to, float step)
{
    // The brute-force reference: for each time, scan all samples through getSampleTime and derive
    // what the three lookups must return.
    const int n = static_cast<int>(cache.meta.numSamples);
    // The steps used (0.25, 0.125, 0.5) are exact binary fractions, so t lands exactly on the
    // sample times and exact matches are tested, not skipped by rounding.
    for (float t = from; t <= to; t += step) {
        int exact = -1, before = -1, after = -1;
        for (int i = 0; i < n; ++i) {
            const float ti = cache.getSampleTime(i);
            // An exact match keeps the last equal index, which is the only one when times strictly
            // increase.
            if (ti == t)
                exact = i;
            // The last sample at or before t, with t held no higher than lastTime.
            if (ti <= std::min(t, cache.meta.lastTime))
                before = i;
            // The first sample at or after t, with t held no lower than firstTime.
            if (after < 0 && ti >= std::max(t, cache.meta.firstTime))
                after = i;
        }
        SCOPED_TRACE(testing::Message() << "time " << t);
        EXPECT_EQ(cache.getSampleIndex(t), exact);
        EXPECT_EQ(cache.getMaxSampleIndexNotGreaterThan(t), before);
        EXPECT_EQ(cache.getMinSampleIndexNotLessThan(t), after);
    }
}

}  // namespace

TEST(CacheTime, UniformSampling)
{
    // Ten samples at times 1, 2, ... 10, so sample i has time i + 1.
    SampledFileLayout spec;
    spec.numSamples = 10;
    spec.lastTime = 10.0f;
    TempFile file(buildFile(spec).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // For 5.5: no exact match, sample 4 (time 5) is at or before it and sample 5 (time 6) at or
    // after it. For NaN, at-or-before gives the last sample and at-or-after gives the first.
    checkTimes(cache, {
                          {1.0f, 0, 0, 0},
                          {10.0f, 9, 9, 9},
                          {5.0f, 4, 4, 4},
                          {5.5f, -1, 4, 5},
                          {0.5f, -1, -1, 0},
                          {-100.0f, -1, -1, 0},
                          {10.5f, -1, 9, -1},
                          {1000.0f, -1, 9, -1},
                          {kNan, -1, 9, 0},
                      });
    EXPECT_EQ(cache.getSampleTime(0), 1.0f);
    EXPECT_EQ(cache.getSampleTime(9), 10.0f);
    // Indices outside 0..9 have no time and give NaN.
    EXPECT_TRUE(std::isnan(cache.getSampleTime(10)));
    EXPECT_TRUE(std::isnan(cache.getSampleTime(-1)));
    checkAgainstScan(cache, -1.0f, 12.0f, 0.25f);
}

TEST(CacheTime, UniformSamplingAtTwoPerFrame)
{
    // Nineteen samples at 1 + i / 2.
    SampledFileLayout spec;
    spec.numSamples = 19;
    spec.lastTime = 10.0f;
    spec.rate = 2.0f;
    TempFile file(buildFile(spec).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // 1.75 falls between sample 1 (1.5) and sample 2 (2.0).
    checkTimes(cache, {{1.5f, 1, 1, 1}, {1.75f, -1, 1, 2}, {10.0f, 18, 18, 18}});
    // Sample 3 is at 1 + 3 / 2 = 2.5.
    EXPECT_EQ(cache.getSampleTime(3), 2.5f);
    checkAgainstScan(cache, 0.0f, 11.0f, 0.125f);
}

// Times recorded by adding a spacing of 0.2 to 0.1 end at 0.7f, while 3 / 5 + 0.1 rounds to
// 0.70000005f: the last sample must still have a time, and a lookup at it must find it.
TEST(CacheTime, UniformLastSampleTimeDoesNotRoundPastTheLastTime)
{
    SampledFileLayout spec;
    spec.numSamples = 4;
    spec.firstTime = 0.1f;
    spec.lastTime = 0.1f + 0.2f + 0.2f + 0.2f;
    spec.rate = 5.0f;
    TempFile file(buildFile(spec).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    ASSERT_GT(3.0f / 5.0f + 0.1f, spec.lastTime);  // the case this test is about
    // The last sample's time is clamped to the stored last time, not computed as 3 / 5 + 0.1.
    EXPECT_EQ(cache.getSampleTime(3), spec.lastTime);
    EXPECT_EQ(cache.getMinSampleIndexNotLessThan(spec.lastTime), 3);
    EXPECT_TRUE(std::isnan(cache.getSampleTime(4)));
}

TEST(CacheTime, NonUniformSamplingOverSeveralStreams)
{
    // Times 0, 1, 3, 7 over streams of 3 and 1 samples.
    SampledFileLayout spec = nonUniformSpec({0.0f, 1.0f, 3.0f, 7.0f});
    spec.streamSizes = {3, 1};
    TempFile file(buildFile(spec).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // 2.0 lies between sample 1 (1.0) and sample 2 (3.0); 5.0 between sample 2 (3.0) and sample 3
    // (7.0).
    checkTimes(cache, {
                          {0.0f, 0, 0, 0},
                          {3.0f, 2, 2, 2},
                          {2.0f, -1, 1, 2},
                          {5.0f, -1, 2, 3},
                          {7.0f, 3, 3, 3},
                          {100.0f, -1, 3, -1},
                          {-5.0f, -1, -1, 0},
                      });
    EXPECT_EQ(cache.getSampleTime(3), 7.0f);
    EXPECT_TRUE(std::isnan(cache.getSampleTime(4)));
    checkAgainstScan(cache, -1.0f, 8.0f, 0.5f);
}

TEST(CacheTime, NoSamplesFindsNothing)
{
    SampledFileLayout spec;
    spec.numSamples = 0;
    TempFile file(buildFile(spec).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // With no samples, every lookup finds nothing, even for times that would match a default first
    // time.
    for (float t : {-1.0f, 0.0f, 1.0f, 1e30f}) {
        EXPECT_EQ(cache.getSampleIndex(t), -1);
        EXPECT_EQ(cache.getMaxSampleIndexNotGreaterThan(t), -1);
        EXPECT_EQ(cache.getMinSampleIndexNotLessThan(t), -1);
    }
    EXPECT_TRUE(std::isnan(cache.getSampleTime(0)));
}

// --- names -----------------------------------------------------------------------------------

TEST(CacheNames, StripNamespace)
{
    // Each '|'-separated component loses everything up to its last colon. For example, "a|x:y:b"
    // becomes "a|b", "x:|y" becomes "|y" and "a:" becomes "".
    const std::pair<const char*, const char*> cases[] = {
        {"|ns:a|ns:b", "|a|b"}, {"ns:a", "a"},  {"a|x:y:b", "a|b"},
        {"|a|b", "|a|b"},       {"", ""},       {"a:", ""},
        {"|:a||b:", "|a||"},    {"x:|y", "|y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripNamespace(c.first), c.second) << c.first;

    // Long names: one colon far before many components (each component used to search back to
    // it), and many prefixes in every component.
    std::string farColon = "ns:";
    std::string manyPrefixes;
    std::string bare;
    // 100000 components each. Every "|p:q:rN" strips to the three characters "|rN", so the result
    // is 300000 characters long.
    for (int i = 0; i < 100000; ++i) {
        farColon += "|a";
        manyPrefixes += "|p:q:r" + std::to_string(i % 7);
        bare += "|a";
    }
    // A colon only in the first component must not affect the later components.
    EXPECT_EQ(stripNamespace(farColon), bare);
    const std::string stripped = stripNamespace(manyPrefixes);
    EXPECT_EQ(stripped.size(), 3u * 100000);
    // The digits cycle through i % 7, so the first three components are r0, r1 and r2.
    EXPECT_EQ(stripped.substr(0, 9), "|r0|r1|r2");
}

TEST(CacheNames, CompareNamesUsesTheLastComponent)
{
    CafCache cache;
    // Only the text after the last '|' is compared, case-sensitively. A name without '|' is
    // compared whole, so "b" matches "|a|b".
    EXPECT_TRUE(cache.compareNames("|a|b", "|a|b"));
    EXPECT_TRUE(cache.compareNames("|x|b", "|a|b"));
    EXPECT_TRUE(cache.compareNames("b", "|a|b"));
    EXPECT_FALSE(cache.compareNames("|a|b", "|a|bb"));
    EXPECT_FALSE(cache.compareNames("|a|B", "|a|b"));
    EXPECT_TRUE(cache.compareNames("", ""));
}

TEST(CacheNames, FindObjectIndex)
{
    struct Case {
        std::vector<std::string> stored;
        const char* query;
        int hint;
        int expected;
    };
    // The query is stripped of namespaces and compared by last component, starting at the hint and
    // wrapping round. A hint outside the table starts at 0.
    const Case cases[] = {
        {{"|c", "|a|b"}, "|ns:a|ns:b", 0, 1},
        {{"|x|b", "|a|b"}, "|ns:a|ns:b", 0, 0},  // the last component already matches
        {{"|x|b", "|a|b"}, "|a|b", 1, 1},
        {{"|a|b", "|c", "|x|b"}, "|a|b", 2, 2},  // visited from the hint on
        {{"|a|b", "|c", "|d"}, "|a|b", 2, 0},  // and wrapping round
        {{"|a|b", "|c"}, "|c", 7, 1},  // a hint out of range starts at 0
        {{"|a|b", "|c"}, "|c", -3, 1},
        {{"|a|b", "|c"}, "|d", 0, -1},
        {{"|a|b", "|c"}, "", 0, -1},
        {{"|ns:c"}, "|c", 0, -1},  // stored names are not stripped
    };
    // Each case builds a file whose DOBJ names are the stored names.
    for (const Case& c : cases) {
        SampledFileLayout spec;
        spec.objectNames = c.stored;
        TempFile file(buildFile(spec).bytes);
        CafCache cache;
        ASSERT_TRUE(cache.load(file.path(), true));
        EXPECT_EQ(cache.findObjectIndex(c.query, c.hint), c.expected)
            << c.query << " hint " << c.hint;
    }
    // A cache that never loaded has no objects, so every query gives -1.
    CafCache empty;
    EXPECT_EQ(empty.findObjectIndex("|a", 0), -1);
}

// --- chunks of objects -----------------------------------------------------------------------

namespace {

// Object 0 has a static MESH and an animated POSI, object 1 a DATR listing one static
// attribute, object 2 a DATR listing nothing; every sample holds a DATR leaf for object 2
// only at the first sample.
SampledFileLayout objectsSpec()
{
    SampledFileLayout spec;
    // Three objects, so the ObjectHas test below can probe index 3 as one past the end.
    spec.objectNames = {"|mesh", "|withAttr", "|noAttr"};
    spec.staticData = [](ByteBuilder& b, int o) {
        if (o == 0) {
            // Object 0's MESH sits inside a nested group, so lookups must search below the top of
            // its DOBJ.
            b.beginGroup(makeChunkId("GRUP"));
            b.leaf<int>(kIdMESH, {1});
            b.endGroup();
        } else {
            // Objects 1 and 2 both get a DATR group, but only object 1's describes an attribute
            // ("color", float, value 0.5).
            b.beginGroup(kIdDATR);
            if (o == 1) {
                b.beginGroup(kIdSATR);
                b.strings(kIdNAME, {"color"});
                b.strings(kIdTYPE, {"float"});
                b.endGroup();
                b.beginGroup(kIdATRS);
                b.leaf<float>(kIdATTR, {0.5f});
                b.endGroup();
            }
            b.endGroup();
        }
    };
    // Object 0 gets POSI and MESH at every sample.
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        if (o == 0)
            CafTest::addPositions(b, s, o);
        // Object 1 gets VELO at every sample, object 2 only at sample 1.
        if (o == 1 || (o == 2 && s == 1))
            b.leaf<int>(kIdVELO, {s});
        if (o == 0) {
            b.leaf<int>(kIdMESH, {2});  // also in the descriptor: static wins
        }
    };
    return spec;
}

}  // namespace

TEST(CacheObjects, FindChunkSearchesDepthFirst)
{
    // A SOBJ with a nested POSI (value 1) inside a GRUP, then a direct POSI (value 2).
    CafGroupChunk root(kIdSOBJ);
    auto inner = std::make_unique<CafGroupChunk>(makeChunkId("GRUP"));
    inner->addChild(std::make_unique<CafLeafChunk<int>>(kIdPOSI, std::vector<int>{1}));
    root.addChild(std::move(inner));
    root.addChild(std::make_unique<CafLeafChunk<int>>(kIdPOSI, std::vector<int>{2}));
    CafCache cache;
    auto* found = dynamic_cast<CafLeafChunk<int>*>(cache.findChunk(&root, kIdPOSI));
    ASSERT_NE(found, nullptr);
    // Pre-order search returns the nested POSI, because its group comes first among the children.
    EXPECT_EQ(found->data[0], 1);
    // The root itself is examined first and can match.
    EXPECT_EQ(cache.findChunk(&root, kIdSOBJ), &root);
    EXPECT_EQ(cache.findChunk(&root, kIdVELO), nullptr);
    // A null root gives null.
    EXPECT_EQ(cache.findChunk(nullptr, kIdVELO), nullptr);
}

TEST(CacheObjects, ObjectHasAndIsObjectAnimated)
{
    TempFile file(buildFile(objectsSpec()).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    struct Case {
        int object;
        unsigned int id;
        bool has;
        bool animated;
    };
    // The expected answers show that a chunk present at only one sample after the first (object
    // 2's VELO) counts as neither present nor animated, and that out-of-range objects report
    // false.
    const Case cases[] = {
        {0, kIdMESH, true, false},  // in the descriptor and the sample: static
        {0, kIdPOSI, true, true},
        {0, kIdVELO, false, false},
        {1, kIdDATR, true, false},  // describes an attribute
        {1, kIdVELO, true, true},
        {2, kIdDATR, false, false},  // describes nothing, and no sample holds a DATR
        {2, kIdVELO, false, false},  // only at the second sample
        {3, kIdPOSI, false, false},
        {-1, kIdPOSI, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "object " << c.object);
        EXPECT_EQ(cache.objectHas(c.object, c.id), c.has);
        EXPECT_EQ(cache.isObjectAnimated(c.object, c.id), c.animated);
    }
}

// --- seeking ---------------------------------------------------------------------------------

namespace {

// One object whose SOBJ at every sample holds POSI, VELO, POSI, POSI with lengths 4, 8, 12, 16.
SampledFileLayout channelsSpec()
{
    // The SOBJ children, by index: 0 POSI (4 bytes), 1 VELO (8), 2 POSI (12), 3 POSI (16).
    SampledFileLayout spec;
    spec.sampleData = [](ByteBuilder& b, int, int) {
        b.leaf<float>(kIdPOSI, {1});
        b.leaf<float>(kIdVELO, {1, 2});
        b.leaf<float>(kIdPOSI, {1, 2, 3});
        b.leaf<float>(kIdPOSI, {1, 2, 3, 4});
    };
    return spec;
}

}  // namespace

TEST(CacheSeek, ChannelWithAndWithoutOccurrence)
{
    TempFile file(buildFile(channelsSpec()).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    CafHeader h;
    // Without an occurrence pointer, the first chunk with the id is found.
    ASSERT_TRUE(cache.seekChannelSample(h, 1, 0, kIdPOSI));
    EXPECT_EQ(h.length, 4);
    ASSERT_TRUE(cache.seekChannelSample(h, 1, 0, kIdVELO));
    EXPECT_EQ(h.length, 8);

    // Walking the POSI channels by passing the last position plus one.
    std::vector<std::pair<int, long long>> walked;
    // k is both input and output: the search starts at child index k and writes back the index it
    // found. The ++k then moves past it. From 0 it finds 0, then 2 (skipping VELO at 1), then 3,
    // then nothing at 4.
    for (int k = 0; cache.seekChannelSample(h, 2, 0, kIdPOSI, &k); ++k)
        walked.emplace_back(k, h.length);
    EXPECT_EQ(walked, (std::vector<std::pair<int, long long>>{{0, 4}, {2, 12}, {3, 16}}));

    int past = 9;
    // A start index past all four children finds nothing.
    EXPECT_FALSE(cache.seekChannelSample(h, 0, 0, kIdPOSI, &past));
    EXPECT_FALSE(cache.seekChannelSample(h, 0, 0, kIdMESH));
    // Sample 3 and object 1 are out of range for three samples and one object.
    EXPECT_FALSE(cache.seekChannelSample(h, 3, 0, kIdPOSI));
    EXPECT_FALSE(cache.seekChannelSample(h, 0, 1, kIdPOSI));
}

TEST(CacheSeek, ChannelPositionsTheFileAtThePayload)
{
    SampledFileLayout spec;
    // VELO precedes POSI, so the seek must skip a chunk before stopping.
    spec.sampleData = [](ByteBuilder& b, int s, int) {
        b.leaf<float>(kIdVELO, {9});
        b.leaf<double>(kIdPOSI, {s + 0.25, 7.0});
    };
    TempFile file(buildFile(spec).bytes);

    // The payload read straight after the seek is the channel's.
    class Reader : public CafCache {
    public:
        // A subclass, only to reach the protected m_file and read the payload right where the seek
        // left it.
        bool readPayload(int sample, std::vector<double>& out)
        {
            CafHeader h;
            if (!seekChannelSample(h, sample, 0, kIdPOSI))
                return false;
            // 16 payload bytes give two doubles.
            out.resize(static_cast<size_t>(h.length / 8));
            return m_file.readData(h, out.data());
        }
    } cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    std::vector<double> values;
    ASSERT_TRUE(cache.readPayload(2, values));
    EXPECT_EQ(values, (std::vector<double>{2.25, 7.0}));
    // Reading sample 0 after sample 2 shows the seek also moves backward in the file.
    ASSERT_TRUE(cache.readPayload(0, values));
    EXPECT_EQ(values, (std::vector<double>{0.25, 7.0}));
}

TEST(CacheSeek, EmptyObjectHasNoChannel)
{
    // No sampleData, so every SOBJ is an empty group.
    TempFile file(buildFile(SampledFileLayout{}).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    CafHeader h;
    ASSERT_TRUE(cache.seekObjectSample(h, 0, 0));
    EXPECT_EQ(h.id, kIdSOBJ);
    // The seek succeeds for an empty object and reports its header with zero length.
    EXPECT_EQ(h.length, 0);
    EXPECT_FALSE(cache.seekChannelSample(h, 0, 0, kIdPOSI));
    std::unique_ptr<CafGroupChunk> sample(cache.loadObjectSample(0, 0));
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(sample->children.empty());
}

TEST(CacheSeek, KeepOpenAndReopenOnDemand)
{
    SampledFileLayout spec = channelsSpec();
    for (bool keepOpen : {true, false}) {
        SCOPED_TRACE(keepOpen ? "keep open" : "reopen on demand");
        TempFile file(buildFile(spec).bytes);
        CafCache cache;
        ASSERT_TRUE(cache.load(file.path(), keepOpen));
        // Both modes read the first sample while the file still exists.
        std::unique_ptr<CafGroupChunk> first(cache.loadObjectSample(0, 0));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->children.size(), 4u);
        // Once the file is gone only a cache that kept it open can still read.
        file.remove();
        std::unique_ptr<CafGroupChunk> second(cache.loadObjectSample(1, 0));
        // Only the cache that kept the stream open can read after removal.
        EXPECT_EQ(second != nullptr, keepOpen);
    }
}

// --- hostile sample tables -------------------------------------------------------------------

struct HostileSampleCase {
    const char* name;
    // Each case damages sample 1 only. Samples 0 and 2 must stay readable.
    std::function<void(ByteBuilder&, const BuiltFile&)> corrupt;  // breaks sample 1
};

void PrintTo(const HostileSampleCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileSample : public testing::TestWithParam<HostileSampleCase> {};

TEST_P(HostileSample, FailsCleanlyAndLeavesOtherSamplesReadable)
{
    SampledFileLayout spec;
    spec.objectNames = {"|a", "|b"};
    // Two objects, each with a POSI at every sample, so both the load and the seek paths have
    // something to find.
    spec.sampleData = [](ByteBuilder& b, int s, int o) { CafTest::addPositions(b, s, o); };
    const BuiltFile f = buildFile(spec);
    ByteBuilder b(f.bytes);
    GetParam().corrupt(b, f);
    TempFile file(b.bytes);

    CafCache cache;
    // Every case still loads: these damages are found only when sample 1 itself is read.
    ASSERT_TRUE(cache.load(file.path(), true));
    CafHeader h;
    for (int o = 0; o < 2; ++o) {
        std::unique_ptr<CafGroupChunk> broken(cache.loadObjectSample(1, o));
        EXPECT_EQ(broken, nullptr) << "object " << o;
        std::unique_ptr<CafGroupChunk> good(cache.loadObjectSample(2, o));
        EXPECT_NE(good, nullptr) << "object " << o;
        // Sample 1 refuses both loading and seeking, for each object, while sample 0 keeps
        // working.
        EXPECT_FALSE(cache.seekChannelSample(h, 1, o, kIdPOSI));
        EXPECT_TRUE(cache.seekChannelSample(h, 0, o, kIdPOSI));
    }
}

namespace {

const HostileSampleCase kHostileSamples[] = {
    {"JumpPastEndOfFile",
     [](ByteBuilder& b, const BuiltFile& f) {
         // An offset 1000 bytes beyond the end of the file.
         b.put<long long>(f.jumpEntries[1], static_cast<long long>(b.size()) + 1000);
     }},
    {"JumpNegative",
     [](ByteBuilder& b, const BuiltFile& f) { b.put<long long>(f.jumpEntries[1], -16); }},
    {"JumpHuge",
     [](ByteBuilder& b, const BuiltFile& f) {
         // The largest long long value as an offset.
         b.put<long long>(f.jumpEntries[1], std::numeric_limits<long long>::max());
     }},
    {"JumpIntoSampleMiddle",
     [](ByteBuilder& b, const BuiltFile& f) {
         // Three bytes into the SAMP header, so a header read there is misaligned.
         b.put<long long>(f.jumpEntries[1], static_cast<long long>(f.sampleHeaders[1]) + 3);
     }},
    {"SampleLengthPastFile",
     [](ByteBuilder& b, const BuiltFile& f) {
         // The SAMP claims 2^50 bytes, far beyond the file.
         b.put<long long>(f.sampleHeaders[1] + 8, 1LL << 50);
     }},
    {"SampleEmpty",
     [](ByteBuilder& b, const BuiltFile& f) {
         // An empty SAMP followed by what used to be its content as top-level chunks.
         b.put<long long>(f.sampleHeaders[1] + 8, 0);
     }},
    {"ObjectTableLongerThanSample",
     [](ByteBuilder& b, const BuiltFile& f) {
         // JOBJ starts 16 bytes into the SAMP, so giving it the SAMP's whole length pushes its end
         // 16 bytes past the sample's end.
         const long long sample = b.get<long long>(f.sampleHeaders[1] + 8);
         b.put<long long>(f.objectTableHeaders[1] + 8, sample);
     }},
    {"ObjectTableNotWholeOffsets",
     [](ByteBuilder& b, const BuiltFile& f) { b.put<long long>(f.objectTableHeaders[1] + 8, 12); }},
    {"ObjectsBeforeTable",
     [](ByteBuilder& b, const BuiltFile& f) {
         // The sample now starts with an object group where its table should be.
         b.put<unsigned int>(f.objectTableHeaders[1], kIdSOBJ);
     }},
    {"NoObjectTable",
     [](ByteBuilder& b, const BuiltFile& f) {
         // The table and both object groups get unknown ids, so the sample holds neither.
         b.put<unsigned int>(f.objectTableHeaders[1], makeChunkId("XXXX"));
         for (size_t o : f.objectHeaders[1])
             b.put<unsigned int>(o, makeChunkId("YYYY"));
     }},
    {"ObjectInAnotherSample",
     [](ByteBuilder& b, const BuiltFile& f) {
         // Both entries point at sample 2's objects, outside sample 1.
         for (int o = 0; o < 2; ++o)
             b.put<long long>(f.objectEntries[1][o], static_cast<long long>(f.objectHeaders[2][o]));
     }},
    {"ObjectOffsetNegative",
     [](ByteBuilder& b, const BuiltFile& f) {
         for (int o = 0; o < 2; ++o)
             b.put<long long>(f.objectEntries[1][o], -1);
     }},
    {"ObjectOffsetAtTable",
     [](ByteBuilder& b, const BuiltFile& f) {
         // Both entries point at the table itself instead of at a SOBJ.
         for (int o = 0; o < 2; ++o)
             b.put<long long>(f.objectEntries[1][o],
                              static_cast<long long>(f.objectTableHeaders[1]));
     }},
    {"ObjectLongerThanSample",
     [](ByteBuilder& b, const BuiltFile& f) {
         // Each SOBJ claims 200 more bytes, running past the end of its SAMP.
         for (int o = 0; o < 2; ++o)
             b.put<long long>(f.objectHeaders[1][o] + 8,
                              b.get<long long>(f.objectHeaders[1][o] + 8) + 200);
     }},
    {"ObjectTableTooShort",
     [](ByteBuilder& b, const BuiltFile& f) {
         // Zero entries: both objects are beyond the table.
         b.put<long long>(f.objectTableHeaders[1] + 8, 0);
         // The old table header becomes an empty XXXX leaf. A new zero-length JOBJ header is
         // written over the 16 bytes that held the two entries (id at +16, type at +20, length at
         // +24), so the SOBJs follow a table with no entries.
         b.put<unsigned int>(f.objectTableHeaders[1], makeChunkId("XXXX"));
         b.put<unsigned int>(f.objectTableHeaders[1] + 16, kIdJOBJ);
         b.put<unsigned char>(f.objectTableHeaders[1] + 20, kTypeInt64);
         b.put<long long>(f.objectTableHeaders[1] + 24, 0);
     }},
};

}  // namespace

// Named after each case, as for the load failures above.
INSTANTIATE_TEST_SUITE_P(Cache, HostileSample, testing::ValuesIn(kHostileSamples),
                         [](const testing::TestParamInfo<HostileSampleCase>& info) {
                             return std::string(info.param.name);
                         });

// Samples and objects follow one another in a file. Table entries that step back (or name the
// same chunk again) would let a small file decode the same bytes over and over, so the jump
// table refuses the load and an object table refuses its sample.
TEST(CacheSeek, TablesThatNameTheSameBytesTwiceAreRefused)
{
    SampledFileLayout spec;
    spec.objectNames = {"|a", "|b"};
    spec.sampleData = [](ByteBuilder& b, int s, int o) { CafTest::addPositions(b, s, o); };
    const BuiltFile f = buildFile(spec);

    // Sample 1's entry points back at META, or at sample 0's SAMP a second time.
    const std::vector<std::pair<const char*, long long>> jumpCases = {
        {"entry at META", static_cast<long long>(f.metaHeader)},
        {"entry naming sample 0 again", static_cast<long long>(f.sampleHeaders[0])},
    };
    for (const auto& [what, entry] : jumpCases) {
        ByteBuilder b(f.bytes);
        b.put<long long>(f.jumpEntries[1], entry);
        CafCache cache;
        bool loaded = true;
        const std::string out = loadOutput(cache, b.bytes, loaded);
        EXPECT_FALSE(loaded) << what;
        // These are refused at load time, with the JSAM message, rather than on a later read.
        EXPECT_NE(out.find(":163 error reading JSAM chunk\n"), std::string::npos) << what << out;
    }

    ByteBuilder b(f.bytes);
    // Object 1's entry names object 0's SOBJ. Both objects of sample 1 are then refused, including
    // object 0 whose own entry is untouched, so the whole table is judged together.
    b.put<long long>(f.objectEntries[1][1], static_cast<long long>(f.objectHeaders[1][0]));
    TempFile file(b.bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    for (int o = 0; o < 2; ++o) {
        EXPECT_EQ(std::unique_ptr<CafGroupChunk>(cache.loadObjectSample(1, o)), nullptr) << o;
        EXPECT_NE(std::unique_ptr<CafGroupChunk>(cache.loadObjectSample(2, o)), nullptr) << o;
    }
}

TEST(CacheSeek, ObjectBeyondItsSampleTable)
{
    // The default file: one object and samples 0 to 2.
    TempFile file(buildFile(SampledFileLayout{}).bytes);
    CafCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    CafHeader h;
    EXPECT_FALSE(cache.seekObjectSample(h, 0, 1));
    EXPECT_FALSE(cache.seekObjectSample(h, 0, -1));
    EXPECT_FALSE(cache.seekObjectSample(h, -1, 0));
    EXPECT_FALSE(cache.seekObjectSample(h, 3, 0));
    // The last sample, index 2, is the highest that seeks.
    EXPECT_TRUE(cache.seekObjectSample(h, 2, 0));
}

// Every single-byte corruption of a small valid file loads or fails cleanly, and whatever
// loads can be walked sample by sample.
TEST(CacheCorruption, SweepOverEveryByte)
{
    // Three non-uniform samples in streams of 2 and 1, with FREE reserves and two objects, so
    // every kind of table and leaf appears at least once.
    SampledFileLayout spec = nonUniformSpec({1.0f, 2.0f, 4.0f});
    spec.objectNames = {"|a", "|ns:b"};
    spec.reserve = 2;
    spec.streamSizes = {2, 1};
    spec.staticData = objectsSpec().staticData;
    // Per sample, each object gets a POSI and an ATRS group holding a double.
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        CafTest::addPositions(b, s, o);
        b.beginGroup(kIdATRS);
        b.leaf<double>(kIdATTR, {1.0 * s});
        b.endGroup();
    };
    const std::vector<unsigned char> good = buildFile(spec).bytes;
    // One temporary file, rewritten for each variant.
    TempFile file;
    for (size_t at = 0; at < good.size(); ++at) {
        // Each byte is set in turn to 0, 0x7f and 0xff, skipping a value it already has.
        for (unsigned char value : {0x00, 0x7f, 0xff}) {
            std::vector<unsigned char> bytes = good;
            if (bytes[at] == value)
                continue;
            bytes[at] = value;
            ASSERT_TRUE(file.write(bytes));
            CafCache cache;
            testing::internal::CaptureStdout();
            const bool loaded = cache.load(file.path(), true);
            const std::string out = testing::internal::GetCapturedStdout();
            // Output appears exactly when load fails: every refusal prints its line, and a
            // successful load prints nothing.
            EXPECT_EQ(out.empty(), loaded) << "byte " << at;
            if (!loaded)
                continue;
            CafHeader h;
            // Indices run one past each end (sample -1 and size, object count), so out-of-range
            // requests on corrupted data are exercised too.
            for (int s = -1; s <= static_cast<int>(cache.jumpTable.size()); ++s) {
                for (int o = 0; o <= static_cast<int>(cache.meta.objects.size()); ++o) {
                    std::unique_ptr<CafGroupChunk> sample(cache.loadObjectSample(s, o));
                    int k = 0;
                    // The results are ignored; only that each call returns matters.
                    cache.seekChannelSample(h, s, o, kIdPOSI, &k);
                }
                cache.objectHas(0, kIdVELO);
            }
        }
    }
}

// --- header-only listing of a sample ---------------------------------------------------------

namespace {

// Ids for the listing test's own chunks. GRUP matches the id the objectsSpec fixture builds with
// makeChunkId("GRUP").
constexpr unsigned int kIdGRUP = makeChunkId("GRUP");
constexpr unsigned int kIdEMPT = makeChunkId("EMPT");

// The ids of a loaded tree in the order findChunk visits them.
void collectIds(const CafChunk* chunk, std::vector<unsigned int>& ids)
{
    // Pre-order: the chunk, then each child's subtree in order, the same order
    // FindChunkSearchesDepthFirst expects from findChunk.
    ids.push_back(chunk->header.id);
    if (const auto* group = dynamic_cast<const CafGroupChunk*>(chunk))
        for (const auto& child : group->children)
            collectIds(child.get(), ids);
}

}  // namespace

TEST(CacheList, SampleChunkIdsInFileOrder)
{
    SampledFileLayout spec;
    spec.objectNames = {"|a", "|empty"};
    // Object 0 holds POSI, then a GRUP containing an empty EMPT group and a VELO, then a NAME.
    // Object 1 stays empty.
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        if (o == 1)
            return;
        b.leaf<float>(kIdPOSI, {1, 2, 3});
        b.beginGroup(kIdGRUP);
        b.beginGroup(kIdEMPT);
        b.endGroup();
        b.leaf<int>(kIdVELO, {s});
        b.endGroup();
        b.strings(kIdNAME, {"x"});
    };
    for (bool keepOpen : {true, false}) {
        SCOPED_TRACE(keepOpen ? "keep open" : "reopen on demand");
        TempFile file(buildFile(spec).bytes);
        CafCache cache;
        ASSERT_TRUE(cache.load(file.path(), keepOpen));
        // Seeded with FREE to show that the listing replaces the vector's contents instead of
        // appending.
        std::vector<unsigned int> ids{kIdFREE};
        ASSERT_TRUE(cache.listSampleChunkIds(1, 0, ids));
        EXPECT_EQ(
            ids, (std::vector<unsigned int>{kIdSOBJ, kIdPOSI, kIdGRUP, kIdEMPT, kIdVELO, kIdNAME}));
        ASSERT_TRUE(cache.listSampleChunkIds(2, 1, ids));
        // An empty object lists only its SOBJ.
        EXPECT_EQ(ids, std::vector<unsigned int>{kIdSOBJ});

        // Sample -1, sample 3, object 2 and object -1 are all out of range.
        const std::pair<int, int> missing[] = {{-1, 0}, {3, 0}, {0, 2}, {0, -1}};
        for (const auto& where : missing) {
            ids = {kIdFREE};
            EXPECT_FALSE(cache.listSampleChunkIds(where.first, where.second, ids))
                << "sample " << where.first << " object " << where.second;
            // A failed listing leaves the vector empty, not holding the FREE seed.
            EXPECT_TRUE(ids.empty());
        }
        // The file is closed after each listing unless the cache keeps it open.
        file.remove();
        // Listing sample 0, object 0 after removal succeeds only for the cache that kept the
        // stream open.
        EXPECT_EQ(cache.listSampleChunkIds(0, 0, ids), keepOpen);
    }
}

// Whatever a corrupted object group holds, the listing succeeds exactly when loading the group
// does, and then names the loaded tree's chunks in findChunk's order.
TEST(CacheList, SampleChunkIdsAgreeWithLoadingTheSample)
{
    SampledFileLayout spec;
    spec.objectNames = {"|a", "|b"};
    // Each object gets a POSI and an ATRS group holding an ATTR and a NAME, so corrupted bytes can
    // hit both leaves and nested groups.
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        CafTest::addPositions(b, s, o);
        b.beginGroup(kIdATRS);
        b.leaf<double>(kIdATTR, {1.0 * s});
        b.strings(kIdNAME, {"n"});
        b.endGroup();
    };
    const BuiltFile built = buildFile(spec);
    const std::vector<unsigned char>& good = built.bytes;
    int listed = 0;
    int refused = 0;
    // The object groups of the middle sample: the tables around them have tests of their own.
    for (size_t at = built.objectHeaders[1][0]; at < built.sampleHeaders[2]; ++at) {
        // A few small values and the two extremes, so that counts, ids, types and lengths all take
        // both plausible and absurd values.
        for (unsigned char value : {0x00, 0x01, 0x03, 0x7f, 0xff}) {
            std::vector<unsigned char> bytes = good;
            if (bytes[at] == value)
                continue;
            bytes[at] = value;
            // The file stays readable through the stream the cache keeps open.
            CafCache cache;
            bool loaded = false;
            loadOutput(cache, bytes, loaded);
            // Damage that happens to make the load fail tells nothing about listing and is
            // skipped.
            if (!loaded)
                continue;
            for (int s = 0; s < static_cast<int>(cache.jumpTable.size()); ++s) {
                for (int o = 0; o < static_cast<int>(cache.meta.objects.size()); ++o) {
                    std::unique_ptr<CafGroupChunk> sample(cache.loadObjectSample(s, o));
                    std::vector<unsigned int> expected;
                    if (sample)
                        collectIds(sample.get(), expected);
                    std::vector<unsigned int> ids;
                    const bool ok = cache.listSampleChunkIds(s, o, ids);
                    // The two must agree: listing succeeds exactly when loading the same object
                    // sample does. The ASSERT stops at the first disagreement.
                    ASSERT_EQ(ok, sample != nullptr)
                        << "byte " << at << " value " << static_cast<int>(value) << " sample " << s
                        << " object " << o;
                    EXPECT_EQ(ids, expected) << "byte " << at << " sample " << s;
                    // Counts each outcome, for the checks below.
                    ++(ok ? listed : refused);
                }
            }
        }
    }
    // Both outcomes occur, so the comparison above is not vacuous.
    EXPECT_GT(listed, 0);
    EXPECT_GT(refused, 0);
}
