// The read-only memory cache: the sample store and its least-recently-used bound, and the
// typed queries the object views make.
#include <caf/CafCache.h>
#include <caf/CafRwMemCache.h>
#include <caf/CafSamples.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <random>

#include "cache_fixtures.h"

using namespace Caf;
using CafTest::buildFile;
using CafTest::BuiltFile;
using CafTest::ByteBuilder;
using CafTest::SampledFileLayout;
using CafTest::TempFile;

namespace {

// Tells which samples the store holds.
class ObservableCache : public CafRoMemCache {
public:
    // True when the store has a chunk for (sample, object). The sample index must fall inside
    // m_samples, its object table must exist and be long enough, and the entry must be non-null;
    // any out-of-range index gives false instead of an access.
    bool holds(int sample, int object = 0) const
    {
        return static_cast<size_t>(sample) < m_samples.size() && m_samples[sample] &&
               static_cast<size_t>(object) < m_samples[sample]->size() &&
               (*m_samples[sample])[object] != nullptr;
    }
    // Lists, in ascending order, the samples whose object 0 is held. Other objects are not
    // checked, so multi-object tests call holds directly for them.
    std::vector<int> held() const
    {
        std::vector<int> out;
        for (int s = 0; s < static_cast<int>(meta.numSamples); ++s)
            if (holds(s))
                out.push_back(s);
        return out;
    }
};

// A layout of `samples` samples over `objects` objects named "|obj0", "|obj1" and so on, each
// filled by addPositions. The tests read the first coordinate back as the sample index, which
// tells them which sample a chunk came from.
SampledFileLayout positionsSpec(int samples, int objects = 1)
{
    SampledFileLayout spec;
    spec.numSamples = samples;
    spec.lastTime = static_cast<float>(samples);
    spec.objectNames.clear();
    for (int o = 0; o < objects; ++o)
        spec.objectNames.push_back("|obj" + std::to_string(o));
    spec.sampleData = [](ByteBuilder& b, int s, int o) { CafTest::addPositions(b, s, o); };
    return spec;
}

// First value of the sample's POSI float leaf, or -1 when the sample is null or has no such leaf,
// so a missing sample shows up as a mismatch rather than a crash.
float firstCoordinate(CafGroupChunk* sample)
{
    auto* posi = sample ? dynamic_cast<CafLeafChunk<float>*>(sample->findChild(kIdPOSI)) : nullptr;
    return posi && !posi->data.empty() ? posi->data[0] : -1.0f;
}

}  // namespace

// --- the bound -------------------------------------------------------------------------------

// The file is reopened for every read (keep-open false), so once it is removed only samples
// held in memory can still be had.
class Bound : public testing::Test {
protected:
    // Each test starts from a fresh file of five samples with one object.
    void SetUp() override { file.write(buildFile(positionsSpec(5)).bytes); }
    // An ASSERT inside this helper returns only from the helper, so a failure stops the loop but
    // not the calling test.
    void request(std::initializer_list<int> samples)
    {
        for (int s : samples)
            ASSERT_NE(cache.getSample(s, 0), nullptr) << "sample " << s;
    }

    TempFile file;
    // ObservableCache stands in for the plain cache so that tests can call held() and holds().
    ObservableCache cache;
};

TEST_F(Bound, TwoDropsTheLeastRecentlyUsed)
{
    ASSERT_TRUE(cache.load(file.path(), false, 2));
    // Under bound 2, the reads 0, 1, 0, 2 leave the recency order 2, 0, 1, and taking 2 drops 1,
    // so {0, 2} stays.
    request({0, 1, 0, 2});
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 2}));

    // Sample 1 comes from the file again; that drops 0, now the least recently used.
    CafGroupChunk* again = cache.getSample(1, 0);
    ASSERT_NE(again, nullptr);
    // Coordinate 1 confirms the chunk is sample 1's data read again from the file.
    EXPECT_EQ(firstCoordinate(again), 1.0f);
    EXPECT_EQ(cache.held(), (std::vector<int>{1, 2}));

    // Once the file is gone only held samples are answered: 1 and 2 come from memory, and 0,
    // dropped earlier, yields null.
    file.remove();
    EXPECT_NE(cache.getSample(2, 0), nullptr);
    EXPECT_NE(cache.getSample(1, 0), nullptr);
    EXPECT_EQ(cache.getSample(0, 0), nullptr);
}

TEST_F(Bound, HeldSampleIsAnsweredFromMemory)
{
    ASSERT_TRUE(cache.load(file.path(), false, 2));
    CafGroupChunk* first = cache.getSample(3, 0);
    ASSERT_NE(first, nullptr);
    file.remove();
    // The same pointer after removal shows that the held group itself is handed out, and
    // getObjectData finds its POSI child in that same group.
    EXPECT_EQ(cache.getSample(3, 0), first);
    EXPECT_EQ(cache.getObjectData(3, 0, kIdPOSI, nullptr), first->findChild(kIdPOSI));
}

TEST_F(Bound, ZeroKeepsEverything)
{
    ASSERT_TRUE(cache.load(file.path(), false, 0));
    // Bound 0 sets no limit: after all five reads and a repeat of 0, every sample still answers
    // once the file is gone.
    request({0, 1, 2, 3, 4, 0});
    file.remove();
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(firstCoordinate(cache.getSample(s, 0)), static_cast<float>(s));
}

TEST_F(Bound, NegativeCountsAsZero)
{
    // A negative bound, whether passed to load or to setMaxSamples, behaves like 0 and keeps all
    // five samples.
    ASSERT_TRUE(cache.load(file.path(), false, -3));
    request({0, 1, 2, 3, 4});
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1, 2, 3, 4}));

    ObservableCache other;
    ASSERT_TRUE(other.load(file.path(), false));
    other.setMaxSamples(-1);
    for (int s = 0; s < 5; ++s)
        ASSERT_NE(other.getSample(s, 0), nullptr);
    EXPECT_EQ(other.held(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Bound, ShrinkingDropsTheLeastRecentlyUsedAtOnce)
{
    ASSERT_TRUE(cache.load(file.path(), false, 3));
    // The reads 2, 0, 1 make 1 the most recent, so shrinking to 1 keeps only it straight away;
    // reading 3 then replaces it.
    request({2, 0, 1});
    cache.setMaxSamples(1);
    EXPECT_EQ(cache.held(), (std::vector<int>{1}));
    request({3});
    EXPECT_EQ(cache.held(), (std::vector<int>{3}));
}

TEST_F(Bound, ZeroOverAPositiveBoundDropsTheListedSamples)
{
    ASSERT_TRUE(cache.load(file.path(), false, 2));
    request({0, 1});
    // Changing the bound to 0 empties the samples the bound was tracking; from then on there is no
    // limit, and four reads keep four samples.
    cache.setMaxSamples(0);
    EXPECT_TRUE(cache.held().empty());
    request({0, 1, 2, 3});
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Bound, LoadKeepsTheBoundAndResetClearsIt)
{
    ASSERT_TRUE(cache.load(file.path(), false, 1));
    // A second load without a bound argument keeps bound 1 from the first load, so reading 1 drops
    // 0. reset then returns the cache to no limit.
    ASSERT_TRUE(cache.load(file.path(), false));
    request({0, 1});
    EXPECT_EQ(cache.held(), (std::vector<int>{1}));

    cache.reset();
    ASSERT_TRUE(cache.load(file.path(), false));
    request({0, 1});
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1}));
}

TEST_F(Bound, BulkLoadedSamplesAreNotDroppedByTheBound)
{
    ASSERT_TRUE(cache.load(file.path(), false, 1));
    // loadAllSamples fills all five outside the recency list. getSample(0) enters 0 into the list,
    // and getSample(1) drops it under bound 1, while 2, 3 and 4, never requested, stay.
    ASSERT_TRUE(cache.loadAllSamples());
    request({0, 1});
    EXPECT_EQ(cache.held(), (std::vector<int>{1, 2, 3, 4}));
}

// The store against a plain list that keeps the most recent `bound` samples.
TEST_F(Bound, MatchesAPlainRecencyList)
{
    // Each bound from 1 to 4 runs 200 random reads over five samples with the file kept open.
    for (int bound : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        ObservableCache lru;
        ASSERT_TRUE(lru.load(file.path(), true, bound));
        std::list<int> model;
        // A fixed seed per bound replays the same sequence on every run, so a failing step can be
        // reproduced.
        std::mt19937 random(1234 + bound);
        for (int step = 0; step < 200; ++step) {
            const int s = static_cast<int>(random() % 5);
            ASSERT_NE(lru.getSample(s, 0), nullptr);
            // model keeps the most recent sample at the front: a read moves s to the front, and
            // when over the bound the back is dropped. Under bound 2 the reads 3, 1, 3, 4 leave 4
            // and 3.
            model.remove(s);
            model.push_front(s);
            if (static_cast<int>(model.size()) > bound)
                model.pop_back();
            std::vector<int> expected(model.begin(), model.end());
            // held() is ascending, so the model is sorted before the comparison.
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(lru.held(), expected) << "step " << step;
        }
    }
}

// --- store management ------------------------------------------------------------------------

TEST(RoMemCacheStore, LoadAllSamplesReadsEveryObject)
{
    TempFile file(buildFile(positionsSpec(3, 2)).bytes);
    ObservableCache cache;
    ASSERT_TRUE(cache.load(file.path(), false));
    EXPECT_TRUE(cache.loadAllSamples());
    // The bulk load has read all three samples for both objects, so every (s, o) still answers
    // after the file is removed.
    file.remove();
    for (int s = 0; s < 3; ++s)
        for (int o = 0; o < 2; ++o)
            EXPECT_EQ(firstCoordinate(cache.getSample(s, o)), static_cast<float>(s));
}

TEST(RoMemCacheStore, LoadSamplesNotGreaterThan)
{
    const BuiltFile f = buildFile(positionsSpec(4, 2));
    TempFile file(f.bytes);
    ObservableCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // A limit below 0 loads nothing yet reports success. The limit is inclusive, so 1 loads
    // samples 0 and 1 for both objects, and 100 stops at the last sample, 3.
    EXPECT_TRUE(cache.loadSamplesNotGreaterThan(-1));
    EXPECT_TRUE(cache.held().empty());
    EXPECT_TRUE(cache.loadSamplesNotGreaterThan(1));
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(cache.holds(1, 1));
    EXPECT_TRUE(cache.loadSamplesNotGreaterThan(100));
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(RoMemCacheStore, UnreadableSampleStopsPartialLoadOnly)
{
    const BuiltFile f = buildFile(positionsSpec(4));
    ByteBuilder b(f.bytes);
    // Only sample 1's jump entry is overwritten with -5, so only that sample becomes unreadable.
    b.put<long long>(f.jumpEntries[1], -5);
    TempFile file(b.bytes);
    ObservableCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // The partial load stops at the first failure: 0 loads, 1 fails and 2 is not tried.
    // loadAllSamples instead skips 1, loads 2 and 3, and still reports success.
    EXPECT_FALSE(cache.loadSamplesNotGreaterThan(2));
    EXPECT_EQ(cache.held(), (std::vector<int>{0}));
    EXPECT_TRUE(cache.loadAllSamples());
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 2, 3}));
    // A failed read is not stored, so the second request reads again and fails again.
    EXPECT_EQ(cache.getSample(1, 0), nullptr);
    EXPECT_EQ(cache.getSample(1, 0), nullptr);  // tried again, still nothing
}

TEST(RoMemCacheStore, DeleteSampleAndDeleteAllSamples)
{
    TempFile file(buildFile(positionsSpec(3)).bytes);
    ObservableCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    ASSERT_TRUE(cache.loadAllSamples());
    cache.deleteSample(2);
    // Indices 7 and -1 lie outside the three samples and are ignored.
    cache.deleteSample(7);
    cache.deleteSample(-1);
    EXPECT_EQ(cache.held(), (std::vector<int>{0, 1}));
    // A deleted sample is read from the file again on the next request.
    EXPECT_EQ(firstCoordinate(cache.getSample(2, 0)), 2.0f);  // read again
    cache.deleteAllSamples();
    EXPECT_TRUE(cache.held().empty());
    EXPECT_EQ(firstCoordinate(cache.getSample(1, 0)), 1.0f);
}

TEST(RoMemCacheStore, GetSampleRefusesWhatDoesNotExist)
{
    TempFile file(buildFile(positionsSpec(3, 2)).bytes);
    CafRoMemCache cache;
    // Before load there is no sample table, so even (0, 0) gives null.
    EXPECT_EQ(cache.getSample(0, 0), nullptr);  // nothing loaded
    ASSERT_TRUE(cache.load(file.path(), true));
    // Indices below 0 or past the three samples and two objects all give null, while (2, 1), the
    // last valid pair, is found.
    EXPECT_EQ(cache.getSample(-1, 0), nullptr);
    EXPECT_EQ(cache.getSample(3, 0), nullptr);
    EXPECT_EQ(cache.getSample(0, 2), nullptr);
    EXPECT_EQ(cache.getSample(0, -1), nullptr);
    EXPECT_NE(cache.getSample(2, 1), nullptr);
}

// --- queries ---------------------------------------------------------------------------------

TEST(RoMemCacheQuery, ChildrenByIdAndOccurrence)
{
    SampledFileLayout spec;
    // Each sample holds a one-float POSI, a VELO, a three-float POSI and a GRUP group holding
    // BBOX, so the header lengths 4 and 12 tell the two POSI leaves apart.
    spec.sampleData = [](ByteBuilder& b, int, int) {
        b.leaf<float>(kIdPOSI, {1});
        b.leaf<float>(kIdVELO, {1, 2});
        b.leaf<float>(kIdPOSI, {1, 2, 3});
        b.beginGroup(makeChunkId("GRUP"));
        b.leaf<float>(kIdBBOX, {1});
        b.endGroup();
    };
    TempFile file(buildFile(spec).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));

    CafChunk* first = cache.getSample(0, 0, kIdPOSI, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->header.length, 4);
    // k works both ways: the search starts at child k, and k is set to the found child's index, so
    // starting from 1 finds the second POSI at child 2.
    int k = 1;
    CafChunk* second = cache.getSample(0, 0, kIdPOSI, &k);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->header.length, 12);
    EXPECT_EQ(k, 2);
    k = 3;
    // From 3 no POSI remains and k becomes 4, the child count. BBOX lies inside GRUP, so a search
    // from 0 over the direct children also ends at 4.
    EXPECT_EQ(cache.getSample(0, 0, kIdPOSI, &k), nullptr);
    EXPECT_EQ(k, 4);  // the child count
    k = 0;
    EXPECT_EQ(cache.getSample(0, 0, kIdBBOX, &k), nullptr);  // direct children only
    EXPECT_EQ(k, 4);
    k = 17;
    // When the sample itself does not exist, k is left unchanged.
    EXPECT_EQ(cache.getSample(7, 0, kIdPOSI, &k), nullptr);
    EXPECT_EQ(k, 17);  // no sample: untouched
}

namespace {

// Object 0: static POSI in its descriptor, animated VELO. Object 1: animated POSI only.
SampledFileLayout staticAndAnimatedSpec()
{
    SampledFileLayout spec;
    spec.objectNames = {"|static", "|animated"};
    spec.staticData = [](ByteBuilder& b, int o) {
        // Thirty floats of 3d points make a static POSI of 120 bytes and ten vertices.
        if (o == 0)
            b.leaf<float>(kIdPOSI, std::vector<float>(30, 1.0f), -1, kCompoundPoint, kDimension3d);
    };
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        if (o == 0)
            b.leaf<float>(kIdVELO, {static_cast<float>(s)});
        else
            CafTest::addPositions(b, s, o, 4);
    };
    return spec;
}

}  // namespace

TEST(RoMemCacheQuery, ObjectDataStaticBeforeSample)
{
    TempFile file(buildFile(staticAndAnimatedSpec()).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    bool fromSample = true;

    // getObjectData looks in the object's static data before the sample: POSI comes from the
    // descriptor with fromSample false, and sample -1 returns the same chunk.
    CafChunk* posi = cache.getObjectData(1, 0, kIdPOSI, &fromSample);
    ASSERT_NE(posi, nullptr);
    EXPECT_FALSE(fromSample);
    EXPECT_EQ(posi->header.length, 120);
    EXPECT_EQ(cache.getObjectData(-1, 0, kIdPOSI, &fromSample), posi);

    // VELO exists only in samples, so sample 2 gives its value 2 and sets fromSample true.
    CafChunk* velo = cache.getObjectData(2, 0, kIdVELO, &fromSample);
    ASSERT_NE(velo, nullptr);
    EXPECT_TRUE(fromSample);
    EXPECT_EQ(dynamic_cast<CafLeafChunk<float>*>(velo)->data[0], 2.0f);

    fromSample = true;
    // Without a sample (-1), or for an absent id, the result is null and fromSample is reset to
    // false, which is why it is set true before each call.
    EXPECT_EQ(cache.getObjectData(-1, 0, kIdVELO, &fromSample), nullptr);
    EXPECT_FALSE(fromSample);
    fromSample = true;
    EXPECT_EQ(cache.getObjectData(0, 0, kIdMESH, &fromSample), nullptr);
    EXPECT_FALSE(fromSample);
    // Object 2 is past the two objects, while object 1 finds its POSI in sample 0.
    EXPECT_EQ(cache.getObjectData(0, 2, kIdPOSI, nullptr), nullptr);
    EXPECT_NE(cache.getObjectData(0, 1, kIdPOSI, nullptr), nullptr);
}

TEST(RoMemCacheQuery, NumVertices)
{
    SampledFileLayout spec = staticAndAnimatedSpec();
    // Keeps staticAndAnimatedSpec's static POSI for object 0 and adds objects 2 to 4; index 5 is
    // past the five names.
    spec.objectNames = {"|static", "|animated", "|double", "|flat", "|none"};
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        switch (o) {
        case 1:
            CafTest::addPositions(b, s, o, 4);
            break;
        case 2:  // dimension 0 counts as three components
            b.leaf<double>(kIdPOSI, std::vector<double>(30, 0.0));
            break;
        case 3:
            b.leaf<float>(kIdPOSI, std::vector<float>(20, 0.0f), -1, 0, kDimension2d);
            break;
        default:
            break;
        }
    };
    TempFile file(buildFile(spec).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // Each count divides the leaf's byte length by the element width times the components: 120 /
    // (4 × 3), 240 / (8 × 3) and 80 / (4 × 2) all give 10.
    EXPECT_EQ(cache.getNumVertices(-1, 0), 10);  // 120 bytes of 3d floats, static
    EXPECT_EQ(cache.getNumVertices(0, 1), 4);
    EXPECT_EQ(cache.getNumVertices(-1, 1), 0);  // only in the samples
    EXPECT_EQ(cache.getNumVertices(1, 2), 10);  // 240 bytes of doubles
    EXPECT_EQ(cache.getNumVertices(1, 3), 10);  // 80 bytes of 2d floats
    // Object 4 has no POSI, object 5 does not exist and sample 7 is past the samples; each gives 0
    // rather than an error.
    EXPECT_EQ(cache.getNumVertices(1, 4), 0);
    EXPECT_EQ(cache.getNumVertices(1, 5), 0);
    EXPECT_EQ(cache.getNumVertices(7, 1), 0);
}

namespace {

// Object 0: animated "a0", "a1" and static "s0" (a float). Its samples hold ATRS with two
// values. Object 1: the same descriptor but no ATRS in its samples. Object 2: an ATRS with one
// value only. Object 3: a DATR that names nothing. Object 4: no DATR.
SampledFileLayout attributesSpec()
{
    SampledFileLayout spec;
    spec.objectNames = {"|full", "|noValues", "|short", "|empty", "|bare"};
    // Objects 0 to 2 share one descriptor: static "s0" with value 0.5 in ATRS, and animated "a0"
    // and "a1" in AATR. Object 3 gets an empty DATR and object 4 none.
    spec.staticData = [](ByteBuilder& b, int o) {
        if (o == 4)
            return;
        b.beginGroup(kIdDATR);
        if (o < 3) {
            b.beginGroup(kIdSATR);
            b.strings(kIdNAME, {"s0"});
            b.strings(kIdTYPE, {"float"});
            b.endGroup();
            b.beginGroup(kIdATRS);
            b.leaf<float>(kIdATTR, {0.5f});
            b.endGroup();
            b.beginGroup(kIdAATR);
            b.strings(kIdNAME, {"a0", "a1"});
            b.strings(kIdTYPE, {"int", "double"});
            b.endGroup();
        }
        b.endGroup();
    };
    // Object 0's samples hold the int 10·s and the double 0.5·s. Object 2 holds only the int, so
    // its second animated value is missing.
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        if (o == 0 || o == 2) {
            b.beginGroup(kIdATRS);
            b.leaf<int>(kIdATTR, {10 * s});
            if (o == 0)
                b.leaf<double>(kIdATTR, {0.5 * s});
            b.endGroup();
        }
    };
    return spec;
}

}  // namespace

TEST(RoMemCacheQuery, AttrData)
{
    TempFile file(buildFile(attributesSpec()).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));

    // A -1 in intValue or realValue means that kind is not expected. Every expected value is
    // non-negative, so the sign picks the check.
    struct Case {
        int sample, object, attr;
        int intValue;  // expected int value, or -1
        double realValue;  // expected float/double value, or -1
        const char* error;  // expected standard-error text, or ""
    };
    // Attribute indices cover the animated names first, a0 then a1, and then the static s0 at
    // index 2. Sample 2 gives 10 × 2 = 20 and 0.5 × 2 = 1.0, and index 2 gives the static 0.5 both
    // at sample 1 and with no sample.
    const Case cases[] = {
        {2, 0, 0, 20, -1, ""},
        {2, 0, 1, -1, 1.0, ""},
        {1, 0, 2, -1, 0.5, ""},
        {-1, 0, 2, -1, 0.5, ""},  // a static value needs no sample
        {1, 0, 3, -1, -1, "DATR index out of range 3\n"},
        {1, 0, -1, -1, -1, "DATR index out of range -1\n"},
        {1, 1, 0, -1, -1, "ATRS GROUP chunk missing for object at 1\n"},
        {1, 2, 1, -1, -1, "Animated Data missing for object at 2\n"},
        {1, 2, 0, 10, -1, ""},
        {1, 3, 0, -1, -1, ""},
        {1, 4, 0, -1, -1, ""},
        {1, 5, 0, -1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "sample " << c.sample << " object " << c.object << " attribute " << c.attr);
        // Standard error is captured around each call, so a case that expects "" also checks that
        // nothing was printed.
        testing::internal::CaptureStderr();
        CafChunk* chunk = cache.getAttrData(c.sample, c.object, c.attr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        if (c.intValue >= 0) {
            auto* leaf = dynamic_cast<CafLeafChunk<int>*>(chunk);
            ASSERT_NE(leaf, nullptr);
            EXPECT_EQ(leaf->data, std::vector<int>{c.intValue});
        } else if (c.realValue >= 0) {
            ASSERT_NE(chunk, nullptr);
            if (auto* f = dynamic_cast<CafLeafChunk<float>*>(chunk))
                EXPECT_EQ(f->data, std::vector<float>{static_cast<float>(c.realValue)});
            else if (auto* d = dynamic_cast<CafLeafChunk<double>*>(chunk))
                EXPECT_EQ(d->data, std::vector<double>{c.realValue});
            else
                ADD_FAILURE() << "not a float or double leaf";
        } else {
            EXPECT_EQ(chunk, nullptr);
        }
    }
}

namespace {

SampledFileLayout typedChannelsSpec()
{
    SampledFileLayout spec;
    // Each sample has one leaf per element type, with values that depend on s, then a second FLTS
    // as the last of its seven children.
    spec.sampleData = [](ByteBuilder& b, int s, int) {
        b.leaf<char>(makeChunkId("CHAR"), {'a', static_cast<char>('a' + s)});
        b.leaf<int>(makeChunkId("INTS"), {s, 7});
        b.leaf<float>(makeChunkId("FLTS"), {s + 0.5f, 7});
        b.leaf<long long>(makeChunkId("LONG"), {1LL << 40, s});
        b.leaf<double>(makeChunkId("DBLS"), {s + 0.25, 7});
        b.strings(makeChunkId("STRS"), {"x", std::to_string(s)});
        b.leaf<float>(makeChunkId("FLTS"), {100.0f});
    };
    return spec;
}

template <typename T>
void expectChannelAt(CafRoMemCache& cache, float time, const char* id,
                     const std::vector<T>& expected)
{
    SCOPED_TRACE(id);
    // The id text is split into its four characters for makeChunkId, and only the first
    // expected.size() elements are compared.
    const T* data =
        cache.getSampleDataAtTime<T>(time, 0, makeChunkId(id[0], id[1], id[2], id[3]), nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<T>(data, data + expected.size()), expected);
}

}  // namespace

TEST(RoMemCacheQuery, SampleDataAtTimeForEveryElementType)
{
    TempFile file(buildFile(typedChannelsSpec()).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    // Times 1, 2, 3 are samples 0, 1, 2.
    expectChannelAt<char>(cache, 2.0f, "CHAR", {'a', 'b'});
    expectChannelAt<int>(cache, 3.0f, "INTS", {2, 7});
    expectChannelAt<float>(cache, 2.0f, "FLTS", {1.5f, 7.0f});
    expectChannelAt<long long>(cache, 1.0f, "LONG", {1LL << 40, 0});
    expectChannelAt<double>(cache, 3.0f, "DBLS", {2.25, 7.0});
    expectChannelAt<std::string>(cache, 2.0f, "STRS", {"x", "1"});

    // Starting at child 3 passes over the first FLTS at child 2 and finds the second at child 6,
    // which holds 100.
    int k = 3;
    const float* second = cache.getSampleDataAtTime<float>(1.0f, 0, makeChunkId("FLTS"), &k);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0], 100.0f);
    EXPECT_EQ(k, 6);

    // Lookups need an exact sample time: 2.5 lies between samples and 0 before the first, so both
    // give null. A wrong element type (double for FLTS, int for LONG), object 1 or an absent id
    // also gives null.
    EXPECT_EQ(cache.getSampleDataAtTime<float>(2.5f, 0, makeChunkId("FLTS"), nullptr), nullptr);
    EXPECT_EQ(cache.getSampleDataAtTime<float>(0.0f, 0, makeChunkId("FLTS"), nullptr), nullptr);
    EXPECT_EQ(cache.getSampleDataAtTime<double>(2.0f, 0, makeChunkId("FLTS"), nullptr), nullptr);
    EXPECT_EQ(cache.getSampleDataAtTime<int>(2.0f, 0, makeChunkId("LONG"), nullptr), nullptr);
    EXPECT_EQ(cache.getSampleDataAtTime<float>(2.0f, 1, makeChunkId("FLTS"), nullptr), nullptr);
    EXPECT_EQ(cache.getSampleDataAtTime<float>(2.0f, 0, makeChunkId("NONE"), nullptr), nullptr);
}

// --- round trip through the stream writer ----------------------------------------------------

namespace {

// Values whose bits a careless copy would change: signed zero, a subnormal, infinities and NaNs
// with payloads.
std::vector<float> awkwardFloats(int sample, int object)
{
    const unsigned int patterns[] = {0x80000000u, 0x00000001u, 0x7f800000u,
                                     0xff800000u, 0x7fc00123u, 0xffa00001u,
                                     0x3f800000u, 0x00800000u, 0x7f7fffffu};
    std::vector<float> values;
    for (unsigned int bits : patterns) {
        // XOR with (131·s + 7·o) & 3 varies the low two bits between (s, o) pairs: (0, 0) leaves
        // the patterns as they are, and (1, 0) flips both bits, since 131 & 3 is 3.
        bits ^= static_cast<unsigned int>(sample * 131 + object * 7) & 0x3u;
        float value;
        // memcpy sets the float's bits exactly, with no numeric conversion.
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    return values;
}

bool writeWithStreamWriter(const char* path, int samples, int objects)
{
    CafFile file;
    if (!file.open(path, "w"))
        return false;
    CafDCAFChunk dcaf;
    CafMETAChunk meta;
    meta.numSamples = samples;
    meta.firstTime = 0.0f;
    // numSamples samples at rate 1 starting from time 0 end at time samples − 1.
    meta.lastTime = static_cast<float>(samples - 1);
    meta.rate = 1.0f;
    for (int o = 0; o < objects; ++o)
        meta.addDOBJ(("|obj" + std::to_string(o)).c_str());
    // The header chunks come first, then the sample stream. Each step returns false on failure,
    // and the function stops there.
    if (!dcaf.write(file) || !meta.write(file))
        return false;
    CafSAMSChunk stream;
    // The stream is written in order: writeStart, then for each sample writeStartSAMPChunk, one
    // writeSOBJChunk per object and writeEndSAMPChunk, then writeEnd before the file is closed.
    if (!stream.writeStart(file, samples, 4, false))
        return false;
    for (int s = 0; s < samples; ++s) {
        if (!stream.writeStartSAMPChunk(file, objects, nullptr))
            return false;
        for (int o = 0; o < objects; ++o) {
            CafGroupChunk sobj(kIdSOBJ);
            sobj.addChild(std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint,
                                                                kDimension3d, awkwardFloats(s, o)));
            if (!stream.writeSOBJChunk(file, &sobj))
                return false;
        }
        if (!stream.writeEndSAMPChunk(file))
            return false;
    }
    return stream.writeEnd(file) && file.close();
}

}  // namespace

TEST(RoMemCacheRoundTrip, PositionsComeBackBitForBit)
{
    const int samples = 5, objects = 3;
    TempFile file;
    ASSERT_TRUE(writeWithStreamWriter(file.path(), samples, objects));
    // Bound 0 keeps every sample, while bound 1 drops one on each new read, so later samples are
    // read into reused storage and must still match bit for bit.
    for (int bound : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        CafRoMemCache cache;
        ASSERT_TRUE(cache.load(file.path(), true, bound));
        for (int s = 0; s < samples; ++s) {
            for (int o = 0; o < objects; ++o) {
                bool fromSample = false;
                auto* posi = dynamic_cast<CafLeafChunk<float>*>(
                    cache.getObjectData(s, o, kIdPOSI, &fromSample));
                ASSERT_NE(posi, nullptr) << "sample " << s << " object " << o;
                EXPECT_TRUE(fromSample);
                const std::vector<float> expected = awkwardFloats(s, o);
                ASSERT_EQ(posi->data.size(), expected.size());
                // memcmp compares bits, which an equality test on floats could not: a NaN never
                // equals itself and -0 equals 0.
                EXPECT_EQ(std::memcmp(posi->data.data(), expected.data(),
                                      expected.size() * sizeof(float)),
                          0)
                    << "sample " << s << " object " << o;
                // Nine 3d floats give three vertices.
                EXPECT_EQ(cache.getNumVertices(s, o), 3);
            }
        }
    }
}

// --- reading into the storage of dropped samples ----------------------------------------------

namespace {

// Objects whose data changes shape from sample to sample: a varying number of points, a nested
// group on odd samples, and positions stored as double on every third sample. Reading into the
// groups of a dropped sample must never let one sample's shape or values leak into another.
SampledFileLayout changingShapesSpec()
{
    SampledFileLayout spec = positionsSpec(6, 3);
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        // Traced: (2, 0) stores three doubles of 2 and nothing else, and (1, 1) stores 1 + 2 % 3 =
        // 3 float points plus an ATRS of two ints equal to 1.
        if (s % 3 == 2)
            b.leaf<double>(kIdPOSI, std::vector<double>(3, s + o), -1, kCompoundPoint,
                           kDimension3d);
        else
            CafTest::addPositions(b, s, o, 1 + (s + o) % 3);
        if (s % 2 == 1) {
            b.beginGroup(kIdATRS);
            b.leaf<int>(kIdATTR, std::vector<int>(static_cast<size_t>(s + 1), o));
            b.endGroup();
        }
    };
    return spec;
}

// What changingShapesSpec stores for (s, o), checked through the group the cache hands out.
void expectShape(CafGroupChunk* group, int s, int o)
{
    ASSERT_NE(group, nullptr) << "sample " << s << " object " << o;
    // On odd samples the ATRS group is the second child, so a stale group left from another sample
    // shows up as a wrong child count.
    ASSERT_EQ(group->children.size(), s % 2 == 1 ? 2u : 1u);
    if (s % 3 == 2) {
        auto* posi = dynamic_cast<CafLeafChunk<double>*>(group->children[0].get());
        ASSERT_NE(posi, nullptr);
        EXPECT_EQ(posi->data, std::vector<double>(3, s + o));
    } else {
        auto* posi = dynamic_cast<CafLeafChunk<float>*>(group->children[0].get());
        ASSERT_NE(posi, nullptr);
        // Each float point k holds (s, o, k), so a value from another sample or object fails one
        // of the three checks.
        ASSERT_EQ(posi->data.size(), static_cast<size_t>(3 * (1 + (s + o) % 3)));
        for (size_t k = 0; k < posi->data.size() / 3; ++k) {
            EXPECT_EQ(posi->data[3 * k], static_cast<float>(s));
            EXPECT_EQ(posi->data[3 * k + 1], static_cast<float>(o));
            EXPECT_EQ(posi->data[3 * k + 2], static_cast<float>(k));
        }
    }
    if (s % 2 == 1) {
        CafGroupChunk* values = group->children[1]->asGroup();
        ASSERT_NE(values, nullptr);
        ASSERT_EQ(values->children.size(), 1u);
        auto* attr = dynamic_cast<CafLeafChunk<int>*>(values->children[0].get());
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->data, std::vector<int>(static_cast<size_t>(s + 1), o));
    }
}

}  // namespace

// Random visits under several bounds: every visit drops and re-reads samples, taking object
// tables back from memory and reading into the groups the bound dropped.
TEST(RoMemCacheReuse, RandomVisitsSeeEachSampleAsStored)
{
    TempFile file(buildFile(changingShapesSpec()).bytes);
    // Every bound from 0 to 3 runs both with the file kept open and with it reopened for each
    // read, each bound with its own fixed seed.
    for (int bound : {0, 1, 2, 3}) {
        for (bool keepOpen : {true, false}) {
            SCOPED_TRACE(testing::Message() << "bound " << bound << " keepOpen " << keepOpen);
            CafRoMemCache cache;
            ASSERT_TRUE(cache.load(file.path(), keepOpen, bound));
            std::mt19937 random(77 + bound);
            for (int step = 0; step < 150; ++step) {
                const int s = static_cast<int>(random() % 6);
                const int o = static_cast<int>(random() % 3);
                expectShape(cache.getSample(s, o), s, o);
                // Assertions in expectShape return only from the helper, so checking for a fatal
                // failure here stops the test at the first bad visit.
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(RoMemCacheReuse, DroppedSampleStorageIsReadIntoAgain)
{
    TempFile file(buildFile(positionsSpec(3)).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true, 1));
    auto positions = [&](int s) {
        return dynamic_cast<CafLeafChunk<float>*>(cache.getObjectData(s, 0, kIdPOSI, nullptr));
    };
    CafLeafChunk<float>* first = positions(0);
    ASSERT_NE(first, nullptr);
    // Address of sample 0's float storage, kept to compare with what sample 1 gets.
    const float* storage = first->data.data();
    // Sample 1 of the same shape takes over sample 0's leaf and its elements.
    CafLeafChunk<float>* second = positions(1);
    ASSERT_NE(second, nullptr);
    // Under bound 1, reading sample 1 drops sample 0, and the new leaf uses the same element
    // storage, now filled with sample 1's value.
    EXPECT_EQ(second->data.data(), storage);
    EXPECT_EQ(second->data[0], 1.0f);
    // Without a bound nothing is dropped, so nothing is shared.
    CafRoMemCache unbounded;
    ASSERT_TRUE(unbounded.load(file.path(), true, 0));
    auto* a = dynamic_cast<CafLeafChunk<float>*>(unbounded.getObjectData(0, 0, kIdPOSI, nullptr));
    auto* b = dynamic_cast<CafLeafChunk<float>*>(unbounded.getObjectData(1, 0, kIdPOSI, nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->data.data(), b->data.data());
}

// --- leaf views and the read-only mapping -----------------------------------------------------

namespace {

// Id of the padding string leaf that padTo writes.
constexpr unsigned int kIdPADS = makeChunkId("PADS");

// A string leaf that places the payload of the next leaf's header at `residue` modulo 8 in the
// file, so that a test decides which elements the mapping holds aligned.
void padTo(ByteBuilder& b, size_t residue)
{
    const size_t payloadWithoutText = b.bytes.size() + 16 + 1 + 16;
    // The text length brings the size up to `residue` modulo 8: if the fixed part ends at 5 modulo
    // 8 and residue is 0, text is (0 + 8 − 5) % 8 = 3 characters. Adding 8 keeps the unsigned
    // difference from wrapping.
    const size_t text = (residue + 8 - payloadWithoutText % 8) % 8;
    b.strings(kIdPADS, {std::string(text, 'x')});
}

std::vector<float> viewPositions(int s, int o)
{
    // Six floats, or two 3d points, starting with s and o so that each (sample, object) is told
    // apart.
    return {static_cast<float>(s), static_cast<float>(o), 0.5f, 1.5f, 2.5f, 3.5f};
}

// Object 0 stores aligned positions and, in a group, an unaligned double attribute; object 1
// stores unaligned positions and a static VELO in its descriptor.
SampledFileLayout leafViewSpec()
{
    SampledFileLayout spec = positionsSpec(3, 2);
    spec.staticData = [](ByteBuilder& b, int o) {
        if (o == 1)
            b.leaf<float>(kIdVELO, {7.0f, 8.0f, 9.0f});
    };
    spec.sampleData = [](ByteBuilder& b, int s, int o) {
        // Object 0's POSI lands at 0 modulo 8, aligned for floats, and object 1's at 2, unaligned.
        // Object 0's double ATTR lands at 4, not a multiple of 8.
        padTo(b, o == 0 ? 0 : 2);
        b.leaf<float>(kIdPOSI, viewPositions(s, o), -1, kCompoundPoint, kDimension3d);
        if (o == 0) {
            b.beginGroup(kIdATRS);
            padTo(b, 4);
            b.leaf<double>(kIdATTR, {s + 0.25, s + 0.5});
            b.endGroup();
        }
    };
    return spec;
}

template <typename T>
std::vector<T> viewValues(const CafLeafView& view)
{
    // Copies with memcpy because view.data may be unaligned; a zero count skips the copy, since
    // data may then be null.
    std::vector<T> values(view.count);
    if (view.count > 0)
        std::memcpy(values.data(), view.data, view.count * sizeof(T));
    return values;
}

}  // namespace

TEST(RoMemCacheLeafView, FromTheMappingOrTheCachesOwnData)
{
    TempFile file(buildFile(leafViewSpec()).bytes);
    // asStored is passed to getLeafView, and found, mapped and aligned are what a mapped cache
    // should report. Without a mapping, the checks expect mapped false and aligned true whatever
    // the row says.
    struct Case {
        const char* name;
        int sample, object;
        unsigned int id;
        bool asStored;
        bool found, mapped, aligned;
    };
    // Aligned positions map. Unaligned ones are copied unless asStored asks for the stored bytes,
    // which come back mapped but marked unaligned. Static data never maps, and strings, groups,
    // absent ids and out-of-range indices give no view.
    const Case cases[] = {
        {"aligned positions", 1, 0, kIdPOSI, false, true, true, true},
        {"unaligned positions are copied", 1, 1, kIdPOSI, false, true, false, true},
        {"unaligned positions as stored", 2, 1, kIdPOSI, true, true, true, false},
        {"leaf inside a group, as stored", 2, 0, kIdATTR, true, true, true, false},
        {"leaf inside a group, copied", 0, 0, kIdATTR, false, true, false, true},
        {"static data", 1, 1, kIdVELO, false, true, false, true},
        {"static data without a sample", -1, 1, kIdVELO, true, true, false, true},
        {"strings have no element view", 1, 0, kIdPADS, true, false, false, true},
        {"groups have no element view", 1, 0, kIdATRS, true, false, false, true},
        {"absent id", 1, 0, kIdMESH, true, false, false, true},
        {"animated data without a sample", -1, 0, kIdPOSI, true, false, false, true},
        {"sample past the last", 3, 0, kIdPOSI, true, false, false, true},
        {"object past the last", 0, 2, kIdPOSI, true, false, false, true},
    };
    for (bool map : {true, false}) {
        CafRoMemCache cache;
        ASSERT_TRUE(cache.load(file.path(), true));
        if (map) {
            ASSERT_TRUE(cache.mapFile());
        }
        EXPECT_EQ(cache.isMapped(), map);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (map ? ", mapped" : ", not mapped"));
            CafLeafView view;
            // Preset to 99 so that a failed lookup must visibly reset count to 0.
            view.count = 99;
            ASSERT_EQ(cache.getLeafView(c.sample, c.object, c.id, view, c.asStored), c.found);
            if (!c.found) {
                EXPECT_EQ(view.data, nullptr);
                EXPECT_EQ(view.count, 0u);
                continue;
            }
            // A view is mapped only when the cache is mapped and the row allows it. An unmapped
            // cache always reports aligned, and owner is set for mapped views alone.
            EXPECT_EQ(view.mapped, map && c.mapped);
            EXPECT_EQ(view.aligned, !map || c.aligned);
            EXPECT_EQ(view.owner != nullptr, view.mapped);
            if (c.id == kIdPOSI) {
                EXPECT_EQ(view.type, kTypeFloat);
                EXPECT_EQ(view.compound, kCompoundPoint);
                EXPECT_EQ(view.dimension, kDimension3d);
                EXPECT_EQ(viewValues<float>(view), viewPositions(c.sample, c.object));
            } else if (c.id == kIdATTR) {
                EXPECT_EQ(view.type, kTypeDouble);
                EXPECT_EQ(viewValues<double>(view),
                          (std::vector<double>{c.sample + 0.25, c.sample + 0.5}));
            } else {
                EXPECT_EQ(viewValues<float>(view), (std::vector<float>{7.0f, 8.0f, 9.0f}));
            }
            if (!view.mapped) {
                // A view on the cache's own chunk: the getters hand out the same vector.
                const auto* leaf = cache.getObjectData(c.sample, c.object, c.id, nullptr);
                ASSERT_NE(leaf, nullptr);
                const auto* doubles = dynamic_cast<const CafLeafChunk<double>*>(leaf);
                const auto* floats = dynamic_cast<const CafLeafChunk<float>*>(leaf);
                const void* own = doubles ? static_cast<const void*>(doubles->data.data())
                                          : static_cast<const void*>(floats->data.data());
                EXPECT_EQ(view.data, own);
            }
        }
    }
}

TEST(RoMemCacheLeafView, OwnerKeepsTheMappingAfterTheCacheLetsGo)
{
    TempFile file(buildFile(leafViewSpec()).bytes);
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), false));
    ASSERT_TRUE(cache.mapFile());
    CafLeafView view;
    ASSERT_TRUE(cache.getLeafView(2, 0, kIdPOSI, view));
    ASSERT_TRUE(view.mapped);
    // The view's owner keeps the mapping alive after reset unmaps the cache and the file is
    // removed, so its values still read back.
    cache.reset();
    EXPECT_FALSE(cache.isMapped());
    file.remove();
    EXPECT_EQ(viewValues<float>(view), viewPositions(2, 0));
}

TEST(RoMemCacheLeafView, MappingNeedsALoadedReadOnlyCache)
{
    TempFile file(buildFile(leafViewSpec()).bytes);
    CafRoMemCache empty;
    // mapFile fails on a cache that has not loaded anything and on a writable cache.
    EXPECT_FALSE(empty.mapFile());
    CafRwMemCache writable;
    ASSERT_TRUE(writable.load(file.path(), true));
    EXPECT_FALSE(writable.mapFile());
    EXPECT_FALSE(writable.isMapped());
    // A reload lets the old file's mapping go.
    CafRoMemCache cache;
    ASSERT_TRUE(cache.load(file.path(), true));
    ASSERT_TRUE(cache.mapFile());
    ASSERT_TRUE(cache.load(file.path(), true));
    EXPECT_FALSE(cache.isMapped());
}
