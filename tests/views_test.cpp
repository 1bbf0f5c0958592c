// Object views over small caches: kind tests, chunk and attribute lookup, positions, rest
// positions, bounds, meshes, NURBS curves and surfaces, locators and coordinate systems.
#include "views_fixtures.h"

#include <caf/CafHelperObj.h>
#include <caf/CafViews.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace Caf;
using namespace ViewTest;

namespace {

using State = CafHelperObj::AnimationState;

// ---------------------------------------------------------------------------------------------
// Base operations
// ---------------------------------------------------------------------------------------------

TEST(TypeNames, EachViewHoldsItsChain)
{
    // Every kind name a view can be asked about. Each case below checks all of them, so a view
    // that answers true to a kind outside its own chain fails just as surely as one that misses a
    // kind from it.
    const std::vector<std::string> all{helperObj, transform, locator,      lxcoordsystem,
                                       geometry,  mesh,      nurbssurface, nurbscurve};
    // One view held through the base pointer, so views of different classes share one array,
    // paired with the exact set of names isA must accept.
    struct Case {
        std::unique_ptr<CafHelperObj> view;
        std::set<std::string> names;
    };
    // Views are built with a null cache and object index 0, because isA is expected to answer from
    // the class alone without reading any data.
    Case cases[] = {
        {std::make_unique<CafHelperObj>(nullptr, 0), {"helperObj"}},
        {std::make_unique<GeometryCafObj>(nullptr, 0), {"helperObj", "geometry"}},
        {std::make_unique<MeshCafObj>(nullptr, 0), {"helperObj", "geometry", "mesh"}},
        {std::make_unique<NurbsSurfaceCafObj>(nullptr, 0),
         {"helperObj", "geometry", "nurbssurface"}},
        {std::make_unique<NurbsCurveCafObj>(nullptr, 0), {"helperObj", "geometry", "nurbscurve"}},
        {std::make_unique<LocatorCafObj>(nullptr, 0), {"helperObj", "locator"}},
        {std::make_unique<LxCoordSystemCafObj>(nullptr, 0), {"helperObj", "lxcoordsystem"}},
    };
    // Each chain starts at helperObj. The mesh and both NURBS kinds add geometry in between, while
    // locator and lxcoordsystem sit directly under helperObj.
    for (const Case& c : cases) {
        for (const std::string& name : all)
            EXPECT_EQ(c.view->isA(name), c.names.count(name) == 1) << name;
        // Matching is exact: a differently capitalised name and the empty name are refused by
        // every view.
        EXPECT_FALSE(c.view->isA("Mesh"));
        EXPECT_FALSE(c.view->isA(""));
    }
    // The constructor keeps the given index and cache pointer, and both read back unchanged even
    // when the cache is null.
    MeshCafObj view(nullptr, 7);
    EXPECT_EQ(view.getObjectIndex(), 7);
    EXPECT_EQ(view.getCache(), nullptr);
}

// getDimension reads the dimension byte from a chunk header and passes through only the codes it
// recognises.
TEST(Dimension, OnlyNamedCodesCount)
{
    CafHelperObj view(nullptr, 0);
    // All 256 byte values are tried. The expected result is the code itself for 1, 2, 3, 4, 9 and
    // 16, and 0 for everything else, so 5 or 255 give 0 just as 0 does.
    for (int code = 0; code < 256; ++code) {
        // The third constructor argument is the header's dimension byte; the chunk id plays no
        // part here.
        CafLeafChunk<float> chunk(kIdPOSI, 0, static_cast<unsigned char>(code));
        const bool named =
            code == 1 || code == 2 || code == 3 || code == 4 || code == 9 || code == 16;
        EXPECT_EQ(view.getDimension(&chunk), named ? code : 0) << code;
    }
    // A null chunk gives 0 rather than failing.
    EXPECT_EQ(view.getDimension(nullptr), 0);
}

// getCafLeafData hands back a pointer into the chunk only when the requested element type agrees
// with both the chunk's C++ class and its header type code.
TEST(LeafData, MatchesTypeCodeAndClass)
{
    CafHelperObj view(nullptr, 0);
    CafLeafChunk<float> floats(kIdPOSI, {1.0f, 2.0f});
    CafLeafChunk<int> ints(kIdPCNT, {3});
    CafLeafChunk<std::string> strings(kIdFORM, {"kOpen"});
    const std::vector<float>* f = nullptr;
    const std::vector<double>* d = nullptr;
    const std::vector<int>* i = nullptr;
    const std::vector<std::string>* s = nullptr;
    EXPECT_TRUE(view.getCafLeafData(&floats, f));
    // The pointer addresses the chunk's own vector, not a copy, so it stays valid only as long as
    // the chunk does.
    EXPECT_EQ(f, &floats.data);
    EXPECT_TRUE(view.getCafLeafData(&ints, i));
    EXPECT_TRUE(view.getCafLeafData(&strings, s));
    // The output starts non-null so the check below can see a failed lookup reset it to null.
    const std::vector<double> placeholder;
    d = &placeholder;
    EXPECT_FALSE(view.getCafLeafData(&floats, d));
    EXPECT_EQ(d, nullptr);
    // A string chunk asked for ints fails, because there is no conversion between element types.
    EXPECT_FALSE(view.getCafLeafData(&strings, i));
    // The cast selects the overload taking the base chunk type, so the null case goes through the
    // same path used for chunks found in a cache.
    EXPECT_FALSE(view.getCafLeafData(static_cast<const CafChunk*>(nullptr), f));
    // A type byte that contradicts the class is not trusted.
    floats.header.type = kTypeDouble;
    // With the header now saying double, neither request is accepted: float matches the class but
    // not the code, and double matches the code but not the class.
    EXPECT_FALSE(view.getCafLeafData(&floats, f));
    EXPECT_FALSE(view.getCafLeafData(&floats, d));
}

// One object: a static MSPT; per sample a POSI and an XFRM group holding INHT; a descriptor with
// an animated double "weight" and static "size" (double, 3d), "label" (string), "count" (int).
SampledFileLayout lookupSpec()
{
    // Two samples at times 1 and 2, so sample indices 0 and 1 both exist and -1 reaches static
    // data only.
    SampledFileLayout spec = uniformSpec(2);
    // addDescriptor writes the animated name ahead of the static ones. That is why weight takes
    // index 0, and size, label and count follow as 1, 2 and 3.
    spec.staticData = [](ByteBuilder& b, int) {
        addDescriptor(b, {"weight"},
                      {{"size", attrValue<double>({1.0, 2.0, 3.0}, kDimension3d)},
                       {"label", stringValue({"left", "right"})},
                       {"count", attrValue<int>({4}, kDimensionScalar)}});
        // MSPT lives only in static data. findChunk uses it to show a static chunk being found
        // from a sample index.
        b.leaf<int>(kIdMSPT, {1});
    };
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        b.beginGroup(kIdXFRM);  // a nested chunk that only the recursive search reaches
        // The sample number is stored so each sample's group has different contents.
        b.leaf<int>(kIdINHT, {sample});
        b.endGroup();
        // The shared fixture's positions make POSI a per-sample float chunk, which the type and
        // findChunk checks rely on.
        CafTest::addPositions(b, sample, 0, 2);
        // One writer for the single animated attribute: sample 0 stores 0.5 and sample 1 stores
        // 1.5.
        addAnimatedValues(b, {attrValue<double>({0.5 + sample}, kDimensionScalar)});
    };
    return spec;
}

// Loads the lookup cache afresh for every test and views object 0 through the base class.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loaded = load(lookupSpec());
        // A fatal failure in SetUp skips the test body, so no test ever dereferences a cache that
        // did not load.
        ASSERT_TRUE(loaded->loaded);
        // The view borrows the cache owned by loaded. Because view is declared after loaded, it is
        // destroyed first and never outlives the cache.
        view = std::make_unique<CafHelperObj>(&loaded->cache, 0);
    }
    std::unique_ptr<LoadedCache> loaded;
    std::unique_ptr<CafHelperObj> view;
};

// getObjectType reports the element type of the chunk found for an id. A group chunk gives
// "group", and an id never written, such as BBOX here, gives "undef".
TEST_F(LookupTest, ObjectTypeNamesTheDataType)
{
    EXPECT_EQ(view->getObjectType(kIdPOSI), "float");
    EXPECT_EQ(view->getObjectType(kIdMSPT), "int32");
    EXPECT_EQ(view->getObjectType(kIdXFRM), "group");
    EXPECT_EQ(view->getObjectType(kIdBBOX), "undef");
}

// findChunk sets chunk to whatever it finds. It returns true only when the chunk came from the
// sample, and false both for a static hit and for no hit at all.
TEST_F(LookupTest, FindChunkTellsWhereItCameFrom)
{
    const CafChunk* chunk = nullptr;
    // MSPT at sample 1 returns false because it is static, yet the pointer is still set.
    EXPECT_FALSE(view->findChunk(1, kIdMSPT, chunk));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->header.id, kIdMSPT);
    EXPECT_FALSE(view->findChunk(-1, kIdMSPT, chunk));  // static data at no sample
    EXPECT_NE(chunk, nullptr);
    // POSI is written per sample, so at sample 1 the result is true.
    EXPECT_TRUE(view->findChunk(1, kIdPOSI, chunk));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->header.id, kIdPOSI);
    // At -1 only static data is searched, so POSI is not found. Since a static hit also returns
    // false, only the null pointer tells "not found" apart from "found in static data".
    EXPECT_FALSE(view->findChunk(-1, kIdPOSI, chunk));
    EXPECT_EQ(chunk, nullptr);
}

// searchChunk looks only one level down inside the group it is given, unlike the recursive search
// findChunk reaches.
TEST_F(LookupTest, SearchChunkLooksAtDirectChildrenOnly)
{
    // A sample group taken straight from the cache, so the search runs without any sample lookup.
    const CafGroupChunk* sobj = loaded->cache.getSample(0, 0);
    ASSERT_NE(sobj, nullptr);
    const CafChunk* positions = view->searchChunk(sobj, kIdPOSI);
    ASSERT_NE(positions, nullptr);
    EXPECT_EQ(positions->header.id, kIdPOSI);
    EXPECT_NE(view->searchChunk(sobj, kIdXFRM), nullptr);
    EXPECT_EQ(view->searchChunk(sobj, kIdINHT), nullptr);  // a grandchild
    // A null group gives null rather than failing.
    EXPECT_EQ(view->searchChunk(nullptr, kIdPOSI), nullptr);
}

// getAttr fills a vector only when the requested element type matches the stored one exactly,
// while getAttrData returns a pointer to the stored values instead.
TEST_F(LookupTest, AttributesByElementType)
{
    // Indices: weight 0 (animated), size 1, label 2, count 3.
    std::vector<double> doubles;
    int dimension = 0;
    // weight is animated, so at sample 1 its value is 0.5 + 1 = 1.5, and the scalar dimension code
    // comes back as 1.
    ASSERT_TRUE(view->getAttr(1, 0, doubles, dimension));
    EXPECT_EQ(doubles, (std::vector<double>{1.5}));
    EXPECT_EQ(dimension, 1);
    // Static attributes are found even at sample -1, where no sample exists.
    ASSERT_TRUE(view->getAttr(-1, 1, doubles, dimension));
    EXPECT_EQ(doubles, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(dimension, 3);

    // No conversion: float asked of a double attribute fails, keeps the vector, reports the
    // attribute's dimension.
    std::vector<float> floats{9.0f};
    dimension = 0;
    EXPECT_FALSE(view->getAttr(0, 1, floats, dimension));
    EXPECT_EQ(floats, (std::vector<float>{9.0f}));
    EXPECT_EQ(dimension, 3);

    const std::vector<std::string>* labels = nullptr;
    // For strings, getAttrData points at the stored vector and getAttr copies it, and both give
    // the same two labels.
    ASSERT_TRUE(view->getAttrData(0, 2, labels));
    EXPECT_EQ(*labels, (std::vector<std::string>{"left", "right"}));
    std::vector<std::string> labelCopy;
    ASSERT_TRUE(view->getAttr(0, 2, labelCopy));
    EXPECT_EQ(labelCopy, *labels);

    std::vector<int> ints;
    // An int attribute read as int succeeds. Read as long long it fails, and the caller's vector
    // keeps its 5.
    ASSERT_TRUE(view->getAttr(0, 3, ints, dimension));
    EXPECT_EQ(ints, (std::vector<int>{4}));
    std::vector<long long> longs{5};
    EXPECT_FALSE(view->getAttr(0, 3, longs, dimension));
    EXPECT_EQ(longs, (std::vector<long long>{5}));

    // data starts out pointing at a live vector, so the check below can see it nulled on failure.
    const std::vector<double>* data = &doubles;
    // The out-of-range lookup writes a message to standard error. Capturing it lets the test check
    // the text and keeps it out of the test log.
    testing::internal::CaptureStderr();
    // Index 4 is one past the four attributes numbered 0 to 3.
    EXPECT_FALSE(view->getAttrData(0, 4, data, dimension));  // out of range
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(message.find("DATR index out of range 4"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Geometry: positions, rest positions, bounds
// ---------------------------------------------------------------------------------------------

TEST(Positions, PointerNeedsTheStoredTypeCopyConverts)
{
    // Sample 0 stores eight float values tagged 4d and sample 1 the same values tagged 2d. The
    // first value is 1 + sample so the two samples can be told apart.
    SampledFileLayout spec = uniformSpec(2);
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        b.leaf<float>(kIdPOSI, {1.0f + sample, 2, 3, 4, 5, 6, 7, 8}, -1, kCompoundPoint,
                      sample == 0 ? kDimension4d : kDimension2d);
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    State state = CafHelperObj::kAnimated;
    int dimension = 0;

    const std::vector<double> placeholder;
    const std::vector<double>* doubles = &placeholder;
    // Asking for a double pointer to float data fails and nulls the pointer, but still sets state,
    // here to kStatic.
    EXPECT_FALSE(view.getPositionData(0, doubles, state, dimension));
    EXPECT_EQ(doubles, nullptr);
    EXPECT_EQ(state, CafHelperObj::kStatic);

    const std::vector<float>* floats = nullptr;
    // The float pointer succeeds with eight values. The 4d tag reads as 4, and state is kAnimated
    // because POSI came from a sample.
    ASSERT_TRUE(view.getPositionData(0, floats, state, dimension));
    EXPECT_EQ(floats->size(), 8u);
    EXPECT_EQ(dimension, 4);
    EXPECT_EQ(state, CafHelperObj::kAnimated);

    std::vector<double> copy;
    // getPosition copies and converts float to double, so the output type need not match the
    // stored one. Sample 1 starts with 1 + 1 = 2.
    ASSERT_TRUE(view.getPosition(1, copy, state, dimension));
    EXPECT_EQ(copy, (std::vector<double>{2, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(dimension, 3);  // code 2 is reported as 3
    EXPECT_EQ(state, CafHelperObj::kAnimated);

    copy = {1.0};
    // There is no static POSI, so the copy fails, the caller's vector keeps its single value, and
    // state reads kStatic.
    EXPECT_FALSE(view.getPosition(-1, copy, state, dimension));
    EXPECT_EQ(copy, (std::vector<double>{1.0}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
}

// One bounds case: a name used for test naming, the chunks to write in each sample, the order flag
// passed to getBounds, the expected return value and the six expected values.
struct BoundsCase {
    const char* name;
    std::function<void(ByteBuilder&)> data;
    bool minMaxOrder;
    bool found;
    std::vector<float> bounds;
};

// Prints only the name, so a failing case is reported by name rather than as the raw bytes of the
// struct.
void PrintTo(const BoundsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Parameterised over BoundsCase; each value below runs ArrayAndVectorForms once.
class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};

// The -7 values every box starts with. A case that expects them checks that nothing was written.
const std::vector<float> kUntouched{-7, -7, -7, -7, -7, -7};

TEST_P(BoundsTest, ArrayAndVectorForms)
{
    const BoundsCase& c = GetParam();
    SampledFileLayout spec = uniformSpec(2);
    // The writer captures the case by reference. That holds because load calls the writer before
    // the test returns.
    spec.sampleData = [&](ByteBuilder& b, int, int) { c.data(b); };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    State state = CafHelperObj::kStatic;
    float box[6] = {-7, -7, -7, -7, -7, -7};
    // State is expected to be kAnimated in every case, refused ones included, since every case
    // writes its chunks in the samples.
    EXPECT_EQ(view.getBounds(1, box, state, c.minMaxOrder), c.found);
    EXPECT_EQ(std::vector<float>(box, box + 6), c.bounds);
    EXPECT_EQ(state, CafHelperObj::kAnimated);

    // The vector form starts with three values and is expected to end with six, whatever the
    // outcome.
    std::vector<float> vec{-7, -7, -7};
    EXPECT_EQ(view.getBounds(1, vec, state, c.minMaxOrder), c.found);
    std::vector<float> expected = c.bounds;
    if (expected == kUntouched)
        expected = {-7, -7, -7, 0, 0, 0};  // the caller's values and the resize's zeros
    EXPECT_EQ(vec, expected);
}

// With minMaxOrder true the result is xmin, ymin, zmin, xmax, ymax, zmax; with false it is the x,
// y and z intervals in turn. For the points (0,0,0), (1,-2,3) and (-1,5,0) that gives -1, -2, 0,
// 1, 5, 3 in the first order and -1, 1, -2, 5, 0, 3 in the second.
INSTANTIATE_TEST_SUITE_P(
    Boxes, BoundsTest,
    ::testing::Values(
        BoundsCase{"PointsMinMax",
                   [](ByteBuilder& b) {
                       b.leaf<float>(kIdPOSI, {0, 0, 0, 1, -2, 3, -1, 5, 0});
                   },
                   true,
                   true,
                   {-1, -2, 0, 1, 5, 3}},
        BoundsCase{"PointsIntervals",
                   [](ByteBuilder& b) {
                       b.leaf<float>(kIdPOSI, {0, 0, 0, 1, -2, 3, -1, 5, 0});
                   },
                   false,
                   true,
                   {-1, 1, -2, 5, 0, 3}},
        BoundsCase{"DoublePoints",
                   [](ByteBuilder& b) {
                       b.leaf<double>(kIdPOSI, {0, 0, 0, 1, -2, 3, -1, 5, 0});
                   },
                   true,
                   true,
                   {-1, -2, 0, 1, 5, 3}},
        BoundsCase{"FourComponentPointsSkipW",
                   [](ByteBuilder& b) {
                       // Tagged 4d, the eight values are the points (1,1,1) and (2,0,3), with the
                       // fourth values 100 and -100 skipped. That gives a minimum of (1,0,1) and a
                       // maximum of (2,1,3).
                       b.leaf<float>(kIdPOSI, {1, 1, 1, 100, 2, 0, 3, -100}, -1, 0, kDimension4d);
                   },
                   true,
                   true,
                   {1, 0, 1, 2, 1, 3}},
        BoundsCase{"TrailingPartialPointIgnored",
                   [](ByteBuilder& b) {
                       // Only one whole point fits in five values, so the box collapses onto that
                       // point and the trailing 9s are ignored.
                       b.leaf<float>(kIdPOSI, {1, 2, 3, 9, 9});
                   },
                   true,
                   true,
                   {1, 2, 3, 1, 2, 3}},
        BoundsCase{"TooFewPointValues",
                   [](ByteBuilder& b) {
                       // Two values make no whole point. The call still reports success, yet it
                       // writes nothing.
                       b.leaf<float>(kIdPOSI, {1, 2});
                   },
                   true, true, kUntouched},
        BoundsCase{"FloatBoxToMinMax",
                   [](ByteBuilder& b) {
                       // A float box is read as stored intervals: 0, 1, 2, 3, 4, 5 mean x in 0..1,
                       // y in 2..3 and z in 4..5. Min-max order therefore gives 0, 2, 4, 1, 3, 5.
                       b.leaf<float>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   true,
                   true,
                   {0, 2, 4, 1, 3, 5}},
        BoundsCase{"FloatBoxAsStored",
                   [](ByteBuilder& b) {
                       b.leaf<float>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   false,
                   true,
                   {0, 1, 2, 3, 4, 5}},
        BoundsCase{"DoubleBoxToIntervals",
                   [](ByteBuilder& b) {
                       // A double box is read as stored minimum then maximum: minimum (0,1,2) and
                       // maximum (3,4,5). Interval order therefore gives 0, 3, 1, 4, 2, 5.
                       b.leaf<double>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   false,
                   true,
                   {0, 3, 1, 4, 2, 5}},
        BoundsCase{"DoubleBoxAsStored",
                   [](ByteBuilder& b) {
                       b.leaf<double>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   true,
                   true,
                   {0, 1, 2, 3, 4, 5}},
        BoundsCase{"BoxWinsOverPoints",
                   [](ByteBuilder& b) {
                       // With both chunks present the box is used and the points are ignored.
                       b.leaf<float>(kIdPOSI, {9, 9, 9});
                       b.leaf<float>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   false,
                   true,
                   {0, 1, 2, 3, 4, 5}},
        BoundsCase{"ShortBoxRefused",
                   [](ByteBuilder& b) {
                       // Five values are refused as a box, and the call returns false.
                       b.leaf<double>(kIdBBOX, {0, 1, 2, 3, 4});
                   },
                   true, false, kUntouched},
        BoundsCase{"LongBoxRefused",
                   [](ByteBuilder& b) {
                       // Eight values are refused too, and the POSI written beside them is not
                       // used instead, so the result stays false.
                       b.leaf<float>(kIdBBOX, {0, 1, 2, 3, 4, 5, 6, 7});
                       b.leaf<float>(kIdPOSI, {1, 1, 1});
                   },
                   false, false, kUntouched},
        BoundsCase{"IntBoxRefused",
                   [](ByteBuilder& b) {
                       // Int boxes are refused, as are int points below; only float and double
                       // data are read.
                       b.leaf<int>(kIdBBOX, {0, 1, 2, 3, 4, 5});
                   },
                   true, false, kUntouched},
        BoundsCase{"IntPointsRefused",
                   [](ByteBuilder& b) {
                       b.leaf<int>(kIdPOSI, {0, 1, 2});
                   },
                   true, false, kUntouched}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

// With neither BBOX nor POSI the call fails, sets state to kStatic and leaves the box as given.
TEST(Bounds, WithoutBoxOrPoints)
{
    auto loaded = load(uniformSpec(1));
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    float box[6] = {1, 2, 3, 4, 5, 6};
    State state = CafHelperObj::kAnimated;
    EXPECT_FALSE(view.getBounds(0, box, state, true));
    EXPECT_EQ(state, CafHelperObj::kStatic);
    EXPECT_EQ(box[5], 6.0f);
}

// An object with attributes "color" (float), one Pref stored as float (dimension 2) and one as
// double, in the given order.
SampledFileLayout prefSpec(const char* first, const char* second, bool secondIsDouble)
{
    // Attribute indices follow list order: color is 0, then the two Pref names at 1 and 2 in the
    // order given.
    SampledFileLayout spec = uniformSpec(2);
    // Captured by value because the returned spec runs the writer after this function has ended.
    spec.staticData = [=](ByteBuilder& b, int) {
        addDescriptor(b, {},
                      {{"color", attrValue<float>({0.1f, 0.2f, 0.3f}, kDimension3d)},
                       {first, attrValue<float>({1, 2, 3, 4}, kDimension2d)},
                       {second, secondIsDouble ? attrValue<double>({5, 6, 7}, kDimension3d)
                                               : attrValue<float>({8, 9, 10}, kDimension3d)}});
    };
    return spec;
}

// Both rmanP__Pref and brio_Pref count as a Pref. The float pointer goes to the float one,
// whatever its name.
TEST(Pref, TwoNamesTwoScans)
{
    auto loaded = load(prefSpec("rmanP__Pref", "brio_Pref", true));
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    const std::vector<float>* floats = nullptr;
    int dimension = 0;
    // The first Pref is float with the 2d tag, so the pointer scan finds 1, 2, 3, 4 with dimension
    // 2.
    ASSERT_TRUE(view.getPrefData(floats, dimension));
    EXPECT_EQ(*floats, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(dimension, 2);
    // The double scan stops at the first Pref that is not double.
    const std::vector<double> placeholder;
    const std::vector<double>* doubles = &placeholder;
    // dimension starts at 5 so the check can see the failed scan reset it to 0.
    dimension = 5;
    EXPECT_FALSE(view.getPrefData(doubles, dimension));
    EXPECT_EQ(doubles, nullptr);
    EXPECT_EQ(dimension, 0);
    std::vector<double> copy;
    // The copy form converts, turning the float Pref's values into doubles.
    ASSERT_TRUE(view.getPref_Data(copy));
    EXPECT_EQ(copy, (std::vector<double>{1, 2, 3, 4}));
    // The mesh view reaches the same Pref lookup under the name getPref.
    MeshCafObj meshView(&loaded->cache, 0);
    std::vector<float> meshCopy;
    ASSERT_TRUE(meshView.getPref(meshCopy));
    EXPECT_EQ(meshCopy, (std::vector<float>{1, 2, 3, 4}));
}

TEST(Pref, DoubleScanTakesTheLastDoubleAndReportsPositionDimensions)
{
    // Two double Prefs: the double scan takes the last, the float scan finds none.
    SampledFileLayout spec = uniformSpec(1);
    // Two double Prefs with different values and dimension tags, so the test can tell which one a
    // scan returns.
    spec.staticData = [](ByteBuilder& b, int) {
        addDescriptor(b, {},
                      {{"brio_Pref", attrValue<double>({1, 1, 1}, kDimension2d)},
                       {"rmanP__Pref", attrValue<double>({2, 2, 2}, kDimension4d)}});
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    const std::vector<double>* doubles = nullptr;
    int dimension = 0;
    // The double scan returns the last double Pref, rmanP__Pref, with its 4d tag read as 4.
    ASSERT_TRUE(view.getPrefData(doubles, dimension));
    EXPECT_EQ(*doubles, (std::vector<double>{2, 2, 2}));
    EXPECT_EQ(dimension, 4);
    const std::vector<float>* floats = nullptr;
    EXPECT_FALSE(view.getPrefData(floats, dimension));  // the first Pref is double
    std::vector<float> copy{3.0f};
    // The copy form converts double to float and overwrites the caller's 3.
    ASSERT_TRUE(view.getPref_Data(copy));
    EXPECT_EQ(copy, (std::vector<float>{2, 2, 2}));

    auto none = load(uniformSpec(1));
    ASSERT_TRUE(none->loaded);
    GeometryCafObj bare(&none->cache, 0);
    // With no descriptor at all the copy fails, and the previous values stay.
    EXPECT_FALSE(bare.getPref_Data(copy));
    EXPECT_EQ(copy, (std::vector<float>{2, 2, 2}));
}

// ---------------------------------------------------------------------------------------------
// Mesh
// ---------------------------------------------------------------------------------------------

class MeshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static topology with two faces of 3 and 4 vertices, so PIDS holds 3 + 4 = 7 ids. VPNO
        // carries two float normals.
        SampledFileLayout spec = uniformSpec(2);
        spec.staticData = [](ByteBuilder& b, int) {
            b.leaf<int>(kIdPCNT, {3, 4});
            b.leaf<int>(kIdPIDS, {0, 1, 2, 1, 2, 3, 4});
            b.leaf<float>(kIdVPNO, {0, 0, 1, 0, 1, 0}, -1, kCompoundNormal, kDimension3d);
        };
        // Per sample: one normal face whose count is 3 + sample, its ids, a double face normal
        // whose last value is the sample number, and float velocities.
        spec.sampleData = [](ByteBuilder& b, int sample, int) {
            b.leaf<int>(kIdNCNT, {3 + sample});
            b.leaf<int>(kIdNIDS, {5, 6, 7});
            b.leaf<double>(kIdPONO, {1, 0, static_cast<double>(sample)});
            b.leaf<float>(kIdVELO, {0.5f, 0.25f, -1.0f});
        };
        loaded = load(spec);
        ASSERT_TRUE(loaded->loaded);
        view = std::make_unique<MeshCafObj>(&loaded->cache, 0);
    }
    std::unique_ptr<LoadedCache> loaded;
    std::unique_ptr<MeshCafObj> view;
};

// Pointer and copy forms read the same chunks: getPcnts and getFaceVertexCnts read PCNT, getNcnts
// and getFaceNormalVertexCnts read NCNT, getPids and getFaceVertexIds read PIDS, and getNids and
// getFaceNormalVertexIds read NIDS.
TEST_F(MeshTest, TopologyPointersAndCopies)
{
    State state = CafHelperObj::kAnimated;
    const std::vector<int>* ints = nullptr;
    // PCNT is static, so state comes back kStatic even at sample 1.
    ASSERT_TRUE(view->getPcnts(1, ints, state));
    EXPECT_EQ(*ints, (std::vector<int>{3, 4}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
    // NCNT at sample 1 holds 3 + 1 = 4, and state is kAnimated.
    ASSERT_TRUE(view->getNcnts(1, ints, state));
    EXPECT_EQ(*ints, (std::vector<int>{4}));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    ASSERT_TRUE(view->getPids(0, ints, state));
    EXPECT_EQ(ints->size(), 7u);
    ASSERT_TRUE(view->getNids(0, ints, state));
    EXPECT_EQ(*ints, (std::vector<int>{5, 6, 7}));

    std::vector<int> copy;
    ASSERT_TRUE(view->getFaceVertexCnts(0, copy, state));
    EXPECT_EQ(copy, (std::vector<int>{3, 4}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
    ASSERT_TRUE(view->getFaceNormalVertexCnts(0, copy, state));
    EXPECT_EQ(copy, (std::vector<int>{3}));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    ASSERT_TRUE(view->getFaceVertexIds(0, copy, state));
    EXPECT_EQ(copy.size(), 7u);
    ASSERT_TRUE(view->getFaceNormalVertexIds(1, copy, state));
    EXPECT_EQ(copy, (std::vector<int>{5, 6, 7}));

    // Missing at no sample: false, the caller's vector kept.
    copy = {42};
    EXPECT_FALSE(view->getFaceNormalVertexIds(-1, copy, state));
    EXPECT_EQ(copy, (std::vector<int>{42}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
    // The pointer form nulls its output when nothing is found.
    EXPECT_FALSE(view->getNids(-1, ints, state));
    EXPECT_EQ(ints, nullptr);
}

TEST_F(MeshTest, NormalsAndVelocities)
{
    State state = CafHelperObj::kAnimated;
    const std::vector<double>* doubles = nullptr;
    // The normals are stored as float, so a double pointer fails; state is still set.
    EXPECT_FALSE(view->getNormalData(0, doubles, state));  // stored as float
    EXPECT_EQ(doubles, nullptr);
    EXPECT_EQ(state, CafHelperObj::kStatic);
    std::vector<double> normals;
    // getNormals copies with conversion to double.
    ASSERT_TRUE(view->getNormals(0, normals, state));
    EXPECT_EQ(normals, (std::vector<double>{0, 0, 1, 0, 1, 0}));

    // PONO is double, and at sample 1 its last value is 1.
    ASSERT_TRUE(view->getFaceNormalData(1, doubles, state));
    EXPECT_EQ(*doubles, (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    std::vector<float> faceNormals;
    ASSERT_TRUE(view->getFaceNormals(1, faceNormals, state));
    EXPECT_EQ(faceNormals, (std::vector<float>{1, 0, 1}));
    const std::vector<float>* floats = nullptr;
    // A float pointer to the double face normals fails, while the float copy above succeeds.
    EXPECT_FALSE(view->getFaceNormalData(1, floats, state));

    ASSERT_TRUE(view->getVelocityData(0, floats, state));
    EXPECT_EQ(*floats, (std::vector<float>{0.5f, 0.25f, -1.0f}));
    std::vector<double> velocity;
    ASSERT_TRUE(view->getVelocity(0, velocity, state));
    EXPECT_EQ(velocity, (std::vector<double>{0.5, 0.25, -1.0}));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    velocity = {3.0};
    // Velocities exist only in samples, so at -1 the copy fails and the caller's 3 stays.
    EXPECT_FALSE(view->getVelocity(-1, velocity, state));
    EXPECT_EQ(velocity, (std::vector<double>{3.0}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
}

// One case: a name, the static chunks to write and the result isSubd must give.
struct SubdCase {
    const char* name;
    std::function<void(ByteBuilder&)> data;
    bool subd;
};

void PrintTo(const SubdCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubdTest : public ::testing::TestWithParam<SubdCase> {};

// isSubd looks first at an int mdShapeType attribute, then at an int MSPT chunk, and answers true
// when neither gives a value. In both sources 1 gives false and 0 gives true.
TEST_P(SubdTest, AttributeThenChunkThenDefault)
{
    SampledFileLayout spec = uniformSpec(2);
    // GetParam is called inside the writer, which load runs before the test ends.
    spec.staticData = [&](ByteBuilder& b, int) { GetParam().data(b); };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    MeshCafObj view(&loaded->cache, 0);
    EXPECT_EQ(view.isSubd(), GetParam().subd);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SubdTest,
    ::testing::Values(
        SubdCase{"Neither", [](ByteBuilder&) {}, true},
        SubdCase{"ChunkPolygons", [](ByteBuilder& b) { b.leaf<int>(kIdMSPT, {1}); }, false},
        SubdCase{"ChunkSubdivision", [](ByteBuilder& b) { b.leaf<int>(kIdMSPT, {0}); }, true},
        SubdCase{"FloatChunkIgnored", [](ByteBuilder& b) { b.leaf<float>(kIdMSPT, {1}); }, true},
        SubdCase{"EmptyChunkIgnored", [](ByteBuilder& b) { b.leaf<int>(kIdMSPT, {}); }, true},
        SubdCase{"AttributeWins",
                 [](ByteBuilder& b) {
                     // The attribute says 1 and the chunk says 0; the attribute decides, so the
                     // result is false.
                     addDescriptor(b, {}, {{"mdShapeType", attrValue<int>({1})}});
                     b.leaf<int>(kIdMSPT, {0});
                 },
                 false},
        SubdCase{"AttributeSubdivision",
                 [](ByteBuilder& b) {
                     addDescriptor(b, {}, {{"mdShapeType", attrValue<int>({0})}});
                     b.leaf<int>(kIdMSPT, {1});
                 },
                 true},
        SubdCase{"FloatAttributeFallsBackToChunk",
                 [](ByteBuilder& b) {
                     // A float attribute is passed over, and the int chunk's 1 decides.
                     addDescriptor(b, {}, {{"mdShapeType", attrValue<float>({0})}});
                     b.leaf<int>(kIdMSPT, {1});
                 },
                 false},
        SubdCase{"EmptyAttributeFallsBackToChunk",
                 [](ByteBuilder& b) {
                     // An empty attribute is passed over in the same way.
                     addDescriptor(b, {}, {{"mdShapeType", attrValue<int>({})}});
                     b.leaf<int>(kIdMSPT, {1});
                 },
                 false}),
    [](const ::testing::TestParamInfo<SubdCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// NURBS curve
// ---------------------------------------------------------------------------------------------

struct CurveData {
    // Cubic by default.
    std::vector<int> degree{3};
    std::vector<std::string> form{"kOpen"};
    // Seven stored knots at degree 3 give 7 - 3 + 1 = 5 control points, matching the five stored
    // points.
    std::vector<float> knots{0, 0, 0, 1, 2, 2, 2};
    // Number of stored points written; point k is (10k, 10k + 1, 10k + 2).
    int points = 5;
    bool doublePoints = false;
};

std::unique_ptr<LoadedCache> loadCurve(const CurveData& curve)
{
    SampledFileLayout spec = uniformSpec(1);
    spec.staticData = [=](ByteBuilder& b, int) {
        b.leaf<int>(kIdDEGR, curve.degree);
        b.strings(kIdFORM, curve.form);
        b.leaf<float>(kIdKNTU, curve.knots);
        std::vector<float> stored;
        for (int k = 0; k < curve.points; ++k)
            stored.insert(stored.end(), {10.0f * k, 10.0f * k + 1, 10.0f * k + 2});
        // Double positions are written only to check that control-point lookups refuse them.
        if (curve.doublePoints)
            b.leaf<double>(kIdPOSI, std::vector<double>(stored.begin(), stored.end()));
        else
            b.leaf<float>(kIdPOSI, stored);
    };
    return load(spec);
}

// Control point of stored point s: (10s, 10s + 1, 10s + 2, 1).
std::vector<double> pointsOf(const std::vector<int>& stored)
{
    // Each control point gains a fourth component of 1, so the expected output has four values per
    // point.
    std::vector<double> out;
    for (int s : stored)
        out.insert(out.end(), {10.0 * s, 10.0 * s + 1, 10.0 * s + 2, 1.0});
    return out;
}

TEST(Curve, KnotsDegreeForm)
{
    auto loaded = loadCurve(CurveData{});
    ASSERT_TRUE(loaded->loaded);
    NurbsCurveCafObj view(&loaded->cache, 0);
    State state = CafHelperObj::kAnimated;
    std::vector<double> knots;
    // Padding repeats the first and last knot once more, so 0, 0, 0, 1, 2, 2, 2 becomes 0, 0, 0,
    // 0, 1, 2, 2, 2, 2.
    ASSERT_TRUE(view.getKnots(0, knots, state, true));
    EXPECT_EQ(knots, (std::vector<double>{0, 0, 0, 0, 1, 2, 2, 2, 2}));
    EXPECT_EQ(state, CafHelperObj::kStatic);
    std::vector<float> stored;
    // Without padding the stored knots come back unchanged, here as floats.
    ASSERT_TRUE(view.getKnots(0, stored, state, false));
    EXPECT_EQ(stored, (std::vector<float>{0, 0, 0, 1, 2, 2, 2}));
    int degree = 0;
    ASSERT_TRUE(view.getDegree(0, degree, state));
    EXPECT_EQ(degree, 3);
    std::string form;
    ASSERT_TRUE(view.getForm(0, form, state));
    EXPECT_EQ(form, "kOpen");

    std::vector<float> points;
    // An open curve uses its five stored points in order, each with weight 1.
    ASSERT_TRUE(view.getControlPoints(0, points, state));
    EXPECT_EQ(std::vector<double>(points.begin(), points.end()), pointsOf({0, 1, 2, 3, 4}));
}

TEST(Curve, PeriodicRepeatsTheFirstPoints)
{
    CurveData curve;
    curve.form = {"kPeriodic"};
    curve.knots = {-2, -1, 0, 1, 2, 3, 4, 5, 6};  // 9 knots, cubic: 7 control points
    // A periodic cubic with 7 control points needs only 7 - 3 = 4 distinct ones; the last three
    // repeat the first three.
    curve.points = 4;
    auto loaded = loadCurve(curve);
    ASSERT_TRUE(loaded->loaded);
    NurbsCurveCafObj view(&loaded->cache, 0);
    State state;
    std::vector<double> points;
    ASSERT_TRUE(view.getControlPoints(0, points, state));
    EXPECT_EQ(points, pointsOf({0, 1, 2, 3, 0, 1, 2}));
}

struct CurveFailure {
    const char* name;
    CurveData curve;
};

void PrintTo(const CurveFailure& c, std::ostream* os)
{
    *os << c.name;
}

class CurveFailureTest : public ::testing::TestWithParam<CurveFailure> {};

// Every degenerate curve must fail for both output types and leave the caller's vector as it was.
TEST_P(CurveFailureTest, FailsWithoutReadingPastTheData)
{
    auto loaded = loadCurve(GetParam().curve);
    ASSERT_TRUE(loaded->loaded);
    NurbsCurveCafObj view(&loaded->cache, 0);
    State state;
    std::vector<float> points{1.0f};
    EXPECT_FALSE(view.getControlPoints(0, points, state));
    EXPECT_EQ(points, (std::vector<float>{1.0f}));
    std::vector<double> doubles{2.0};
    EXPECT_FALSE(view.getControlPoints(0, doubles, state));
    EXPECT_EQ(doubles, (std::vector<double>{2.0}));
}

// Builds a default curve and applies one change, so each case below differs from a working curve
// in a single field.
CurveData curveWith(std::function<void(CurveData&)> change)
{
    CurveData c;
    change(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Degenerate, CurveFailureTest,
    ::testing::Values(
        CurveFailure{"DoublePositions", curveWith([](CurveData& c) { c.doublePoints = true; })},
        CurveFailure{"EmptyDegree", curveWith([](CurveData& c) { c.degree.clear(); })},
        CurveFailure{"EmptyForm", curveWith([](CurveData& c) { c.form.clear(); })},
        CurveFailure{"NoControlPoints", curveWith([](CurveData& c) { c.knots = {0}; })},
        CurveFailure{"FewerStoredThanDistinct", curveWith([](CurveData& c) { c.points = 4; })},
        CurveFailure{"PeriodicWithoutDistinctPoints", curveWith([](CurveData& c) {
                         // Three control points minus degree three leaves nothing distinct for
                         // periodic repetition to start from.
                         c.form = {"kPeriodic"};
                         c.knots = {0, 1, 2, 3, 4};  // 3 control points, degree 3
                     })}),
    [](const ::testing::TestParamInfo<CurveFailure>& info) { return info.param.name; });

TEST(Curve, EmptyKnotsCannotBePadded)
{
    CurveData curve;
    curve.knots.clear();
    auto loaded = loadCurve(curve);
    ASSERT_TRUE(loaded->loaded);
    NurbsCurveCafObj view(&loaded->cache, 0);
    State state;
    std::vector<float> knots{5.0f};
    // Padding needs a first and a last knot, so an empty vector fails when padded.
    EXPECT_FALSE(view.getKnots(0, knots, state, true));
    // Unpadded, the empty knots are a valid result and replace the caller's 5.
    EXPECT_TRUE(view.getKnots(0, knots, state, false));
    EXPECT_TRUE(knots.empty());
}

// ---------------------------------------------------------------------------------------------
// NURBS surface
// ---------------------------------------------------------------------------------------------

struct SurfaceData {
    // Degrees for U and V, in that order.
    std::vector<int> degrees{3, 3};
    std::vector<std::string> forms{"kOpen", "kOpen"};
    std::vector<double> knotsU{0, 0, 0, 1, 2, 2, 2};  // 5 control points
    std::vector<double> knotsV{0, 0, 0, 1, 1, 1};  // 4 control points
    bool doubleKnots = false;
    bool intKnots = false;
    // Rows of stored points in U and V; 5 x 4 matches the control points of the default knots.
    int storedU = 5;
    int storedV = 4;
    // Optional extra static chunks, such as an attribute descriptor.
    std::function<void(ByteBuilder&)> extra;
};

// Stored point (u, v) of a surface is (100u + v, u, v).
std::vector<float> surfacePositions(int storedU, int storedV)
{
    // Stored U-major with v running fastest, so stored point (u, v) sits at index u * storedV + v.
    std::vector<float> out;
    for (int u = 0; u < storedU; ++u)
        for (int v = 0; v < storedV; ++v)
            out.insert(out.end(), {100.0f * u + v, static_cast<float>(u), static_cast<float>(v)});
    return out;
}

std::unique_ptr<LoadedCache> loadSurface(const SurfaceData& s)
{
    SampledFileLayout spec = uniformSpec(1);
    spec.staticData = [=](ByteBuilder& b, int) {
        b.leaf<int>(kIdDEGR, s.degrees);
        b.strings(kIdFORM, s.forms);
        // Int knots use fixed values and ignore knotsU and knotsV.
        if (s.intKnots) {
            b.leaf<int>(kIdKNTU, {0, 0, 0, 1, 2, 2, 2});
            b.leaf<int>(kIdKNTV, {0, 0, 0, 1, 1, 1});
        } else if (s.doubleKnots) {
            b.leaf<double>(kIdKNTU, s.knotsU);
            b.leaf<double>(kIdKNTV, s.knotsV);
        } else {
            // Float knots are narrowed from the double fields.
            b.leaf<float>(kIdKNTU, std::vector<float>(s.knotsU.begin(), s.knotsU.end()));
            b.leaf<float>(kIdKNTV, std::vector<float>(s.knotsV.begin(), s.knotsV.end()));
        }
        b.leaf<float>(kIdPOSI, surfacePositions(s.storedU, s.storedV));
        if (s.extra)
            s.extra(b);
    };
    return load(spec);
}

// The (u, v) of every point of a result, read back from its coordinates.
std::vector<std::pair<int, int>> gridOf(const std::vector<float>& points)
{
    std::vector<std::pair<int, int>> out;
    // Steps over whole four-value points, ignoring any trailing partial point. Each point's first
    // coordinate must equal 100u + v and its weight must be 1, which shows the point was copied
    // whole.
    for (size_t k = 0; k + 3 < points.size(); k += 4) {
        out.emplace_back(static_cast<int>(points[k + 1]), static_cast<int>(points[k + 2]));
        EXPECT_EQ(points[k], 100.0f * points[k + 1] + points[k + 2]);
        EXPECT_EQ(points[k + 3], 1.0f);
    }
    return out;
}

// Without reorder, index k walks U-major (u = k / numV); with reorder it walks V-major (u = k mod
// numU). Taking u and v modulo the distinct counts models periodic repetition: with 2 distinct U
// rows, u = 4 maps to row 0.
std::vector<std::pair<int, int>> expectedGrid(int numU, int numV, int distinctU, int distinctV,
                                              bool reorder)
{
    std::vector<std::pair<int, int>> out;
    for (int k = 0; k < numU * numV; ++k) {
        const int u = reorder ? k % numU : k / numV;
        const int v = reorder ? k / numU : k % numV;
        out.emplace_back(u % distinctU, v % distinctV);
    }
    return out;
}

TEST(Surface, BothOrders)
{
    auto loaded = loadSurface(SurfaceData{});
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    State state = CafHelperObj::kAnimated;
    std::vector<float> points;
    ASSERT_TRUE(view.getControlPoints(0, points, state, false));
    // 5 x 4 control points of four values each give 80.
    EXPECT_EQ(points.size(), 80u);
    EXPECT_EQ(state, CafHelperObj::kStatic);
    EXPECT_EQ(gridOf(points), expectedGrid(5, 4, 5, 4, false));
    // Unreordered, the second point is (0, 1) because V varies fastest.
    EXPECT_EQ(gridOf(points)[1], std::make_pair(0, 1));
    ASSERT_TRUE(view.getControlPoints(0, points, state, true));
    EXPECT_EQ(gridOf(points), expectedGrid(5, 4, 5, 4, true));
    // Reordered, the second point is (1, 0) because U varies fastest.
    EXPECT_EQ(gridOf(points)[1], std::make_pair(1, 0));
}

TEST(Surface, PeriodicDirectionRepeatsRows)
{
    SurfaceData s;
    s.forms = {"kPeriodic", "kOpen"};
    // Periodic in U: 5 control points minus degree 3 leaves 2 distinct rows, so only two rows are
    // stored.
    s.storedU = 2;  // 5 control points in U, 2 distinct
    auto loaded = loadSurface(s);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    State state;
    std::vector<float> points;
    ASSERT_TRUE(view.getControlPoints(0, points, state, false));
    ASSERT_EQ(points.size(), 80u);
    const auto grid = gridOf(points);
    EXPECT_EQ(grid, expectedGrid(5, 4, 2, 4, false));
    for (int v = 0; v < 4; ++v) {  // U rows 2, 3, 4 repeat rows 0, 1, 0
        EXPECT_EQ(grid[2 * 4 + v].first, 0);
        EXPECT_EQ(grid[3 * 4 + v].first, 1);
        EXPECT_EQ(grid[4 * 4 + v].first, 0);
    }
    // The double output checks the same arrangement after conversion.
    std::vector<double> reordered;
    ASSERT_TRUE(view.getControlPoints(0, reordered, state, true));
    EXPECT_EQ(gridOf(std::vector<float>(reordered.begin(), reordered.end())),
              expectedGrid(5, 4, 2, 4, true));
}

TEST(Surface, KnotPadding)
{
    // The same knots are written once as float and once as double.
    for (bool doubleKnots : {false, true}) {
        SurfaceData s;
        s.doubleKnots = doubleKnots;
        auto loaded = loadSurface(s);
        ASSERT_TRUE(loaded->loaded);
        NurbsSurfaceCafObj view(&loaded->cache, 0);
        State state;
        std::vector<double> u;
        std::vector<double> v;
        // Unpadded, float knots come back as stored, but double knots gain an extra first and last
        // knot regardless of the flag.
        ASSERT_TRUE(view.getKnots(0, u, v, state, false));
        if (doubleKnots) {  // always padded
            EXPECT_EQ(u, (std::vector<double>{0, 0, 0, 0, 1, 2, 2, 2, 2}));
            EXPECT_EQ(v, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
        } else {
            EXPECT_EQ(u, s.knotsU);
            EXPECT_EQ(v, s.knotsV);
        }
        std::vector<float> fu;
        std::vector<float> fv;
        // Padded, either type gives 7 + 2 = 9 U knots and 6 + 2 = 8 V knots.
        ASSERT_TRUE(view.getKnots(0, fu, fv, state, true));
        EXPECT_EQ(fu.size(), 9u);
        EXPECT_EQ(fv.size(), 8u);
        // The knot counts report what is stored, without padding.
        EXPECT_EQ(view.getNumKnotUData(0), 7);
        EXPECT_EQ(view.getNumKnotVData(0), 6);
    }
}

TEST(Surface, DegreeAndForm)
{
    SurfaceData s;
    // One degree and one form where two of each are expected.
    s.degrees = {2};
    s.forms = {"kPeriodic"};
    auto loaded = loadSurface(s);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    State state;
    int du = 7;
    int dv = 7;
    // A single degree still returns true but sets both degrees to 0.
    ASSERT_TRUE(view.getDegree(0, du, dv, state));
    EXPECT_EQ(du, 0);
    EXPECT_EQ(dv, 0);
    std::string fu = "a";
    std::string fv = "b";
    ASSERT_TRUE(view.getForm(0, fu, fv, state));
    EXPECT_EQ(fu, "a");  // fewer than two strings leave both
    EXPECT_EQ(fv, "b");
}

TEST(Surface, MissingKnots)
{
    SampledFileLayout spec = uniformSpec(1);
    spec.staticData = [](ByteBuilder& b, int) {
        // Degree 1 in both directions, with KNTU left out.
        b.leaf<int>(kIdDEGR, {1, 1});
        b.strings(kIdFORM, {"kOpen", "kOpen"});
        b.leaf<float>(kIdKNTV, {0, 1});
        b.leaf<float>(kIdPOSI, {0, 0, 0, 1, 1, 1});
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    // A missing knot chunk counts as 0 knots.
    EXPECT_EQ(view.getNumKnotUData(0), 0);
    EXPECT_EQ(view.getNumKnotVData(0), 2);
    State state;
    std::vector<float> points;
    // Without U knots, neither control points nor knots can be returned.
    EXPECT_FALSE(view.getControlPoints(0, points, state, false));
    std::vector<float> u;
    std::vector<float> v;
    EXPECT_FALSE(view.getKnots(0, u, v, state, false));
}

// A case name and the one change applied to the default surface.
struct SurfaceFailure {
    const char* name;
    std::function<void(SurfaceData&)> change;
};

void PrintTo(const SurfaceFailure& c, std::ostream* os)
{
    *os << c.name;
}

class SurfaceFailureTest : public ::testing::TestWithParam<SurfaceFailure> {};

// Each degenerate surface must fail in both orders and leave the caller's vector alone.
TEST_P(SurfaceFailureTest, FailsWithoutReadingPastTheData)
{
    SurfaceData s;
    GetParam().change(s);
    auto loaded = loadSurface(s);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    State state;
    for (bool reorder : {false, true}) {
        std::vector<double> points{1.0};
        EXPECT_FALSE(view.getControlPoints(0, points, state, reorder));
        EXPECT_EQ(points, (std::vector<double>{1.0}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Degenerate, SurfaceFailureTest,
    ::testing::Values(
        SurfaceFailure{"FewerStoredThanDistinct", [](SurfaceData& s) { s.storedV = 3; }},
        SurfaceFailure{"NegativeControlPointCount",
                       [](SurfaceData& s) {
                           // Degree 9 with 7 U knots gives 7 - 9 + 1 = -1 control points.
                           s.degrees = {9, 9};
                       }},
        SurfaceFailure{"PeriodicWithoutDistinctRows",
                       [](SurfaceData& s) {
                           s.forms = {"kPeriodic", "kOpen"};
                           // 7 knots at degree 5 give 7 - 5 + 1 = 3 control points, fewer than the
                           // degree.
                           s.degrees = {5, 3};  // 3 control points in U, none distinct
                       }},
        SurfaceFailure{"HostileDegreeMultipliesPoints",
                       [](SurfaceData& s) {
                           // 1 stored point repeated into 1000 x 1000 control points.
                           s.forms = {"kPeriodic", "kPeriodic"};
                           // Many knots and a high degree in both periodic directions over a
                           // single stored point; the expected result is still false.
                           s.knotsU.assign(1000, 0.0);
                           s.knotsV.assign(1000, 0.0);
                           s.degrees = {500, 500};
                           s.storedU = 1;
                           s.storedV = 1;
                       }},
        SurfaceFailure{"IntKnots", [](SurfaceData& s) { s.intKnots = true; }}),
    [](const ::testing::TestParamInfo<SurfaceFailure>& info) { return info.param.name; });

TEST(Surface, EmptyControlPointSetIsTrue)
{
    SurfaceData s;
    s.knotsU = {0, 1};  // 2 knots, degree 3: no control points in U
    // With no control points in U, no points are stored either.
    s.storedU = 0;
    auto loaded = loadSurface(s);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    State state;
    std::vector<float> points{1, 2, 3};
    // An empty grid counts as success and clears the caller's three values.
    ASSERT_TRUE(view.getControlPoints(0, points, state, false));
    EXPECT_TRUE(points.empty());
}

// Per-control-point values over a numU x numV surface, U-major: every value of block (u, v)
// is 10u + v.
template <class T>
std::vector<T> blockValues(int dimension, int numU = 5, int numV = 4)
{
    // Each (u, v) block repeats 10u + v dimension times, so a block's place can be read from any
    // of its values.
    std::vector<T> out;
    for (int u = 0; u < numU; ++u)
        for (int v = 0; v < numV; ++v)
            for (int j = 0; j < dimension; ++j)
                out.push_back(static_cast<T>(10 * u + v));
    return out;
}

// Attribute indices: weights 0, ids 1, wrong 2, names 3, noDimension 4, rmanP__Pref 5.
TEST(Surface, AttributesRearrangedAndConverted)
{
    SurfaceData s;
    s.extra = [](ByteBuilder& b) {
        addDescriptor(b, {},
                      {{"weights", attrValue<double>(blockValues<double>(3), kDimension3d)},
                       {"ids", attrValue<long long>(blockValues<long long>(1), kDimensionScalar)},
                       {"wrong", attrValue<float>(blockValues<float>(2), kDimension3d)},
                       {"names", stringValue({"a", "b"})},
                       {"noDimension", attrValue<float>(blockValues<float>(1))},
                       {"rmanP__Pref", attrValue<float>(blockValues<float>(3), kDimension3d)}});
    };
    auto loaded = loadSurface(s);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);

    // Rearranged V-major: block k is (u, v) = (k mod 5, k / 5).
    std::vector<float> weights;
    int dimension = 0;
    // Doubles read as floats with reorder give 20 blocks of 3 values.
    ASSERT_TRUE(view.getAttr(0, 0, weights, dimension, true));
    EXPECT_EQ(dimension, 3);
    ASSERT_EQ(weights.size(), 60u);
    // Block k of the V-major output holds 10(k mod 5) + k / 5; for example k = 6 is (1, 1) and
    // holds 11.
    for (int k = 0; k < 20; ++k)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(weights[3 * k + j], 10.0f * (k % 5) + k / 5) << k;
    std::vector<double> asStored;
    // Without reorder, the stored U-major order comes back unchanged.
    ASSERT_TRUE(view.getAttr(0, 0, asStored, dimension, false));
    EXPECT_EQ(asStored, blockValues<double>(3));

    std::vector<int> ids;
    ASSERT_TRUE(view.getAttr(0, 1, ids, dimension, true));  // long long read as int
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ(ids[1], 10);  // (1, 0)
    EXPECT_EQ(ids[5], 1);  // (0, 1)
    std::vector<float> floatIds{7.0f};
    EXPECT_FALSE(view.getAttr(0, 1, floatIds, dimension, true));  // no int-to-float path
    EXPECT_EQ(floatIds, (std::vector<float>{7.0f}));

    // A count that does not match the control points is returned unchanged.
    std::vector<float> wrong;
    // wrong holds 2 values per block under a 3d tag: 40 values rather than 20 x 3 = 60.
    ASSERT_TRUE(view.getAttr(0, 2, wrong, dimension, true));
    EXPECT_EQ(wrong, blockValues<float>(2));

    std::vector<std::string> names;
    // Strings take the reorder flag but come back as stored.
    ASSERT_TRUE(view.getAttr(0, 3, names, true));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    // Blocks of no values cannot be rearranged; as stored they can be copied.
    std::vector<float> none{1.0f};
    // With dimension 0 there is no block size to rearrange by, so the call fails and reports
    // dimension 0.
    EXPECT_FALSE(view.getAttr(0, 4, none, dimension, true));
    EXPECT_EQ(dimension, 0);
    ASSERT_TRUE(view.getAttr(0, 4, none, dimension, false));
    EXPECT_EQ(none, blockValues<float>(1));

    std::vector<double> pref;
    // getPrefControlPoints rearranges like getAttr; the 3d float Pref becomes 60 doubles.
    ASSERT_TRUE(view.getPrefControlPoints(pref, true));
    ASSERT_EQ(pref.size(), 60u);
    EXPECT_EQ(pref[3], 10.0);  // block 1 is (1, 0)
    ASSERT_TRUE(view.getPrefControlPoints(pref, false));
    EXPECT_EQ(pref[3], 1.0);  // block 1 is (0, 1)
}

TEST(Surface, ControlPointsAtTime)
{
    // Three samples, with degree 1 and two knots in each direction giving 2 x 2 control points.
    SampledFileLayout spec = uniformSpec(3);
    spec.staticData = [](ByteBuilder& b, int) {
        b.leaf<int>(kIdDEGR, {1, 1});
        b.strings(kIdFORM, {"kOpen", "kOpen"});
        b.leaf<float>(kIdKNTU, {0, 1});
        b.leaf<float>(kIdKNTV, {0, 1});
    };
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        std::vector<float> p;
        for (int k = 0; k < 4; ++k)
            p.insert(p.end(), {k + 10.0f * sample, 0, 0});
        b.leaf<float>(kIdPOSI, p);
    };
    auto loaded = load(spec, 1);
    ASSERT_TRUE(loaded->loaded);
    NurbsSurfaceCafObj view(&loaded->cache, 0);
    // Default hints.
    CafInterpolationHints hints;
    State state = CafHelperObj::kStatic;
    std::vector<float> points;
    // Time 1.5 lies halfway between the samples at times 1 and 2, so each value is expected to
    // land halfway between them.
    ASSERT_TRUE(view.getControlPointsAtTime(1.5f, hints, points, state, true));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    // 2 x 2 points; V-major: k = 1 is (u, v) = (1, 0), stored point 2.
    ASSERT_EQ(points.size(), 16u);
    // Point 2 halfway between 2 and 12 is 7.
    EXPECT_FLOAT_EQ(points[4], 2.0f + 5.0f);
    // Index 7 is the weight of the second point, which is 1.
    EXPECT_EQ(points[7], 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Locator and coordinate system
// ---------------------------------------------------------------------------------------------

TEST(Locator, IsOnlyALocator)
{
    // Built with no cache, since the kind test needs none.
    LocatorCafObj view(nullptr, 0);
    EXPECT_TRUE(view.isA("locator"));
    EXPECT_FALSE(view.isA("geometry"));
}

// One case: the static attributes to write and the expected values of the four accessors.
struct CoordCase {
    const char* name;
    std::vector<std::pair<std::string, ValueWriter>> statics;
    bool scoped;
    bool clipping;
    int shape;
    std::string rig;
};

void PrintTo(const CoordCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoordSystemTest : public ::testing::TestWithParam<CoordCase> {};

TEST_P(CoordSystemTest, AttributesOrDefaults)
{
    const CoordCase& c = GetParam();
    SampledFileLayout spec = uniformSpec(1);
    spec.staticData = [&](ByteBuilder& b, int) {
        // With no statics, no descriptor is written at all, so the defaults come from a missing
        // descriptor rather than from missing names.
        if (!c.statics.empty())
            addDescriptor(b, {}, c.statics);
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    LxCoordSystemCafObj view(&loaded->cache, 0);
    EXPECT_EQ(view.scoped(), c.scoped);
    EXPECT_EQ(view.useAsClippingPlane(), c.clipping);
    EXPECT_EQ(view.displayShape(), c.shape);
    EXPECT_EQ(view.parentRig(), c.rig);
}

// Defaults are scoped and clipping true, shape 1 and an empty rig. A stored int 0 turns a flag
// off, and parentRig takes the first of its strings; any other element type, or an empty value,
// falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Attributes, CoordSystemTest,
    ::testing::Values(CoordCase{"NoAttributes", {}, true, true, 1, ""},
                      CoordCase{"Stored",
                                {{"scoped", attrValue<int>({0})},
                                 {"useAsClippingPlane", attrValue<int>({0})},
                                 {"displayShape", attrValue<int>({3})},
                                 {"parentRig", stringValue({"|rig", "|other"})}},
                                false,
                                false,
                                3,
                                "|rig"},
                      CoordCase{"WrongTypesGiveDefaults",
                                {{"scoped", attrValue<float>({0})},
                                 {"displayShape", attrValue<long long>({3})},
                                 {"parentRig", attrValue<int>({5})}},
                                true,
                                true,
                                1,
                                ""},
                      CoordCase{"EmptyValuesGiveDefaults",
                                {{"scoped", attrValue<int>({})},
                                 {"displayShape", attrValue<int>({})},
                                 {"parentRig", stringValue({})}},
                                true,
                                true,
                                1,
                                ""}),
    [](const ::testing::TestParamInfo<CoordCase>& info) { return info.param.name; });

}  // namespace
