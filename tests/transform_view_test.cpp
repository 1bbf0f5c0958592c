// Transform view: stored matrices, named transform parameters and the matrix blends in time.
// Expected matrices are built here from first principles (row vectors, p' = p x M, translation
// in the last row), never with the library's own math.
#include <caf/CafCache.h>
#include <caf/TransformCafObj.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "utils_fixtures.h"

namespace {

using Caf::CafHelperObj;
using Caf::CafInterpolationHints;
using Caf::TransformCafObj;
using fixtures::Chunk;
using fixtures::LoadedFile;

// --- expected values -------------------------------------------------------------------------

using Mat = std::array<double, 16>;
const double kPi = 3.14159265358979323846;

Mat identity()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Mat mul(const Mat& a, const Mat& b)
{
    Mat out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k)
                out[4 * r + c] += a[4 * r + k] * b[4 * k + c];
    return out;
}

// A positive angle turns x toward y: (1, 0, 0) x rotZ(90) = (0, 1, 0).
Mat rotZ(double degrees)
{
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    Mat m = identity();
    m[0] = c, m[1] = s, m[4] = -s, m[5] = c;
    return m;
}

Mat rotX(double degrees)
{
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    Mat m = identity();
    m[5] = c, m[6] = s, m[9] = -s, m[10] = c;
    return m;
}

Mat rotY(double degrees)
{
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    Mat m = identity();
    m[0] = c, m[2] = -s, m[8] = s, m[10] = c;
    return m;
}

Mat scaling(double x, double y, double z)
{
    Mat m = identity();
    m[0] = x, m[5] = y, m[10] = z;
    return m;
}

Mat translation(double x, double y, double z)
{
    Mat m = identity();
    m[12] = x, m[13] = y, m[14] = z;
    return m;
}

std::array<double, 3> apply(const std::vector<double>& m, double x, double y, double z)
{
    std::array<double, 3> out;
    for (int c = 0; c < 3; ++c)
        out[c] = x * m[c] + y * m[4 + c] + z * m[8 + c] + m[12 + c];
    return out;
}

template <typename T>
void expectMatrixNear(const std::vector<T>& got, const Mat& want, double tolerance)
{
    ASSERT_EQ(got.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(static_cast<double>(got[i]), want[i], tolerance) << "element " << i;
}

void expectPoint(const std::vector<double>& m, std::array<double, 3> from, std::array<double, 3> to)
{
    const std::array<double, 3> got = apply(m, from[0], from[1], from[2]);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], to[c], 1e-12) << "component " << c;
}

// --- files -----------------------------------------------------------------------------------

Chunk matrixChunk(const Mat& m)
{
    return fixtures::doubles("MTRX", std::vector<double>(m.begin(), m.end()));
}

Chunk matrixChunkFloat(const Mat& m)
{
    return fixtures::floats("MTRX", std::vector<float>(m.begin(), m.end()));
}

Chunk marker()
{
    return fixtures::ints("XFRM", {1});
}

// One transform object ("|xf") over samples at times 1, 2, ... (rate 1).
fixtures::File transformFile(std::vector<Chunk> statics, std::vector<std::vector<Chunk>> samples)
{
    fixtures::File file;
    statics.insert(statics.begin(), marker());
    file.objects.push_back({"|xf", statics});
    for (auto& sample : samples)
        file.samples.push_back({sample});
    file.firstTime = 1.0f;
    file.lastTime = static_cast<float>(samples.size());
    return file;
}

// A file of one object whose stored matrix differs per sample.
fixtures::File matrixFile(const std::vector<Mat>& matrices)
{
    std::vector<std::vector<Chunk>> samples;
    for (const Mat& m : matrices)
        samples.push_back({matrixChunk(m)});
    return transformFile({}, samples);
}

// Named parameters held as static double attributes, over two empty samples.
fixtures::File staticParameterFile(const std::vector<std::pair<std::string, double>>& values,
                                   std::vector<Chunk> extra = {})
{
    std::vector<fixtures::StaticAttr> attrs;
    for (const auto& value : values)
        attrs.push_back({value.first, "double", fixtures::doubles("ATTR", {value.second})});
    extra.push_back(fixtures::datr(attrs, {}));
    return transformFile(extra, {{}, {}});
}

// The matrix at a time through the view, checking that the query succeeds.
std::vector<double> matrixAt(LoadedFile& file, float time, int mode,
                             CafHelperObj::AnimationState* stateOut = nullptr)
{
    EXPECT_TRUE(file.loaded);
    TransformCafObj view(&file.cache, 0);
    CafInterpolationHints hints;
    hints.interpMode = mode;
    std::vector<double> m;
    CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
    EXPECT_TRUE(view.getTransformAtTime(time, hints, m, state));
    if (stateOut)
        *stateOut = state;
    return m;
}

// --- identity of the view ----------------------------------------------------------------------

TEST(TransformView, IsATransformView)
{
    TransformCafObj view(nullptr, 3);
    EXPECT_TRUE(view.isA("helperObj"));
    EXPECT_TRUE(view.isA("transform"));
    EXPECT_FALSE(view.isA("geometry"));
    EXPECT_EQ(view.getObjectIndex(), 3);
}

TEST(TransformView, InheritsUnlessAnInt32InhtSaysZero)
{
    struct Case {
        const char* name;
        std::vector<Chunk> statics;
        bool inherits;
    };
    const Case cases[] = {
        {"no INHT", {}, true},
        {"INHT 0", {fixtures::ints("INHT", {0})}, false},
        {"INHT 1", {fixtures::ints("INHT", {1})}, true},
        {"INHT float 0", {fixtures::floats("INHT", {0.0f})}, true},
        {"INHT without values", {fixtures::ints("INHT", {})}, true},
    };
    for (const Case& c : cases) {
        LoadedFile file(transformFile(c.statics, {{}, {}}));
        ASSERT_TRUE(file.loaded) << c.name;
        TransformCafObj view(&file.cache, 0);
        EXPECT_EQ(view.inheritsTransform(), c.inherits) << c.name;
    }
    // Read at the first sample when it is not static.
    LoadedFile animated(transformFile({}, {{fixtures::ints("INHT", {0})}, {}}));
    TransformCafObj view(&animated.cache, 0);
    EXPECT_FALSE(view.inheritsTransform());
}

// --- stored matrices at a sample ---------------------------------------------------------------

TEST(TransformView, StoredMatrixAndWhereItCameFrom)
{
    const Mat m = mul(rotZ(30), translation(1, 2, 3));
    {
        // A static matrix reports state 0 at every sample, -1 included.
        LoadedFile file(transformFile({matrixChunk(m)}, {{}, {}}));
        TransformCafObj view(&file.cache, 0);
        for (int sample : {-1, 0, 1}) {
            std::vector<double> got(20, 7.0);
            CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
            ASSERT_TRUE(view.getTransformData(sample, got, state));
            EXPECT_EQ(state, CafHelperObj::kStatic);
            expectMatrixNear(got, m, 0);
        }
    }
    {
        // A matrix per sample reports state 1; float values convert to either element type.
        LoadedFile file(transformFile({}, {{matrixChunkFloat(m)}, {matrixChunkFloat(m)}}));
        TransformCafObj view(&file.cache, 0);
        std::vector<float> got;
        CafHelperObj::AnimationState state = CafHelperObj::kStatic;
        ASSERT_TRUE(view.getTransformData(1, got, state));
        EXPECT_EQ(state, CafHelperObj::kAnimated);
        expectMatrixNear(got, m, 1e-6);
        std::vector<double> wide;
        ASSERT_TRUE(view.getTransformData(0, wide, state));
        expectMatrixNear(wide, m, 1e-6);
    }
}

TEST(TransformView, UnusableStoredMatrixFailsAndKeepsTheOutput)
{
    struct Case {
        const char* name;
        std::vector<Chunk> sample;
        CafHelperObj::AnimationState state;
    };
    const Case cases[] = {
        {"no MTRX", {}, CafHelperObj::kStatic},
        {"int32 MTRX",
         {fixtures::ints("MTRX", std::vector<int32_t>(16, 1))},
         CafHelperObj::kAnimated},
        {"MTRX of 15 values",
         {fixtures::doubles("MTRX", std::vector<double>(15, 1.0))},
         CafHelperObj::kAnimated},
    };
    for (const Case& c : cases) {
        LoadedFile file(transformFile({}, {c.sample, c.sample}));
        ASSERT_TRUE(file.loaded) << c.name;
        TransformCafObj view(&file.cache, 0);
        std::vector<double> got(4, 9.0);
        CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
        if (c.state == CafHelperObj::kAnimated)
            state = CafHelperObj::kStatic;
        EXPECT_FALSE(view.getTransformData(0, got, state)) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
        const std::vector<double> kept = {9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(got, kept) << c.name;
        // At a time the failed read fails the whole query.
        CafInterpolationHints hints;
        EXPECT_FALSE(view.getTransformAtTime(1.5f, hints, got, state)) << c.name;
    }
}

// --- named transform parameters ----------------------------------------------------------------

TEST(TransformView, StaticParametersBuildTheMatrix)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> parameters;
        std::array<double, 3> from, to;
    };
    const Case cases[] = {
        {"translate after rotateZ", {{"translateX", 5}, {"rotateZ", 90}}, {1, 0, 0}, {5, 1, 0}},
        {"rotate pivot stays", {{"rotateZ", 90}, {"rotatePivotX", 1}}, {1, 0, 0}, {1, 0, 0}},
        {"rotate about pivot", {{"rotateZ", 90}, {"rotatePivotX", 1}}, {2, 0, 0}, {1, 1, 0}},
        {"uniform scale", {{"scaleX", 2}, {"uniformScale", 3}}, {1, 1, 1}, {6, 3, 3}},
        {"last of a repeated name wins",
         {{"translateY", 1}, {"translateY", 4}},
         {0, 0, 0},
         {0, 4, 0}},
    };
    for (const Case& c : cases) {
        // A stored matrix is present too: parameters take precedence over it.
        LoadedFile file(staticParameterFile(c.parameters, {matrixChunk(translation(50, 0, 0))}));
        ASSERT_TRUE(file.loaded) << c.name;
        CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
        const std::vector<double> m = matrixAt(file, 1.5f, 1, &state);
        SCOPED_TRACE(c.name);
        expectPoint(m, c.from, c.to);
        EXPECT_EQ(state, CafHelperObj::kStatic);
    }
}

TEST(TransformView, RotateOrderFromAttributeAndMtro)
{
    // With rotateX = rotateZ = 90, order 0 (x then z) takes (0, 1, 0) to (0, 0, 1); order 2
    // (z then x) takes it to (-1, 0, 0).
    struct Case {
        const char* name;
        double attributeOrder;  // < 0: no attribute
        std::vector<Chunk> mtro;
        std::array<double, 3> to;
    };
    const std::array<double, 3> order0 = {0, 0, 1}, order2 = {-1, 0, 0};
    const Case cases[] = {
        {"default order", -1, {}, order0},
        {"attribute 2", 2.0, {}, order2},
        {"attribute 2.9 truncates", 2.9, {}, order2},
        {"attribute 7 is ignored", 7.0, {}, order0},
        {"MTRO 2 overrides attribute 1", 1.0, {fixtures::ints("MTRO", {2})}, order2},
        {"MTRO 2 without attribute", -1, {fixtures::ints("MTRO", {2})}, order2},
        {"MTRO 9 is ignored", 0.0, {fixtures::ints("MTRO", {9})}, order0},
        {"float MTRO is ignored", 0.0, {fixtures::floats("MTRO", {2.0f})}, order0},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, double>> parameters = {{"rotateX", 90}, {"rotateZ", 90}};
        if (c.attributeOrder >= 0)
            parameters.push_back({"rotateOrder", c.attributeOrder});
        LoadedFile file(staticParameterFile(parameters, c.mtro));
        ASSERT_TRUE(file.loaded) << c.name;
        SCOPED_TRACE(c.name);
        expectPoint(matrixAt(file, 1.5f, 1), {0, 1, 0}, c.to);
    }
}

TEST(TransformView, ParameterOfAnotherTypeCountsAsZero)
{
    fixtures::File f = transformFile(
        {fixtures::datr({{"scaleX", "int", fixtures::ints("ATTR", {2})}}, {})}, {{}, {}});
    LoadedFile file(f);
    ASSERT_TRUE(file.loaded);
    expectPoint(matrixAt(file, 1.5f, 1), {1, 1, 1}, {0, 1, 1});
}

TEST(TransformView, AnimatedParametersBlendLinearly)
{
    // rotateZ is 0 at time 1 and 90 at time 2; translateX 0 and 4, stored as float.
    const Chunk datr = fixtures::datr({}, {{"rotateZ", "double"}, {"translateX", "float"}});
    auto sample = [](double angle, float x) {
        return std::vector<Chunk>{fixtures::group(
            "ATRS", {fixtures::doubles("ATTR", {angle}), fixtures::floats("ATTR", {x})})};
    };
    LoadedFile file(transformFile({datr}, {sample(0, 0), sample(90, 4)}));
    ASSERT_TRUE(file.loaded);
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    const std::vector<double> half = matrixAt(file, 1.5f, 1, &state);
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    expectMatrixNear(half, mul(rotZ(45), translation(2, 0, 0)), 1e-12);
    const std::vector<double> quarter = matrixAt(file, 1.25f, 1);
    expectMatrixNear(quarter, mul(rotZ(22.5), translation(1, 0, 0)), 1e-12);

    // The float instance converts the degrees with a float constant.
    TransformCafObj view(&file.cache, 0);
    CafInterpolationHints hints;
    std::vector<float> narrow;
    ASSERT_TRUE(view.getTransformAtTime(1.5f, hints, narrow, state));
    expectMatrixNear(narrow, mul(rotZ(45), translation(2, 0, 0)), 1e-6);
}

TEST(TransformView, AnimatedParameterMissingInTheSecondSampleKeepsItsNeutralValue)
{
    // The second sample has no attribute values: translateX keeps 0, yet the parameters (not
    // the stored matrix) decide the result.
    const Chunk datr = fixtures::datr({}, {{"translateX", "double"}});
    LoadedFile file(
        transformFile({datr, matrixChunk(translation(100, 0, 0))},
                      {{fixtures::group("ATRS", {fixtures::doubles("ATTR", {6})})}, {}}));
    ASSERT_TRUE(file.loaded);
    CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
    expectMatrixNear(matrixAt(file, 1.5f, 1, &state), identity(), 0);
    EXPECT_EQ(state, CafHelperObj::kStatic);
}

// --- blends of stored matrices -----------------------------------------------------------------

TEST(TransformView, LinearBlendOfRotationsStaysRigid)
{
    // Halfway from the identity to a quarter turn about z is an eighth turn, not a shrunken one.
    LoadedFile file(matrixFile({identity(), rotZ(90)}));
    ASSERT_TRUE(file.loaded);
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    expectMatrixNear(matrixAt(file, 1.5f, 1, &state), rotZ(45), 1e-12);
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    for (double f : {0.1, 0.25, 0.75, 0.9}) {
        SCOPED_TRACE(f);
        const std::vector<double> m = matrixAt(file, static_cast<float>(1 + f), 1);
        // The fraction is computed in float, so compare with the angle it really stands for.
        const double u = static_cast<double>((static_cast<float>(1 + f) - 1.0f) / 1.0f);
        expectMatrixNear(m, rotZ(90 * u), 1e-12);
    }
}

TEST(TransformView, IdenticalMatricesBlendToThemselves)
{
    const Mat turn = mul(mul(rotX(20), rotY(-35)), rotZ(70));
    const Mat cases[] = {
        turn,
        mul(turn, translation(1, -2, 3)),
        mul(mul(scaling(2, 3, 4), turn), translation(5, 6, 7)),
        mul(scaling(-1, 1, 1), turn),  // a mirror
        mul(scaling(1, 0, 2), rotZ(90)),  // an axis collapsed to a plane
        scaling(-2, 3, 1),
    };
    for (const Mat& m : cases) {
        LoadedFile file(matrixFile({m, m}));
        ASSERT_TRUE(file.loaded);
        expectMatrixNear(matrixAt(file, 1.3f, 1), m, 1e-9);
        TransformCafObj view(&file.cache, 0);
        std::vector<int> indices = {0, 1};
        std::vector<float> narrow(16);
        CafHelperObj::AnimationState state;
        ASSERT_TRUE(view.getLinearInterpMatrix<float>(indices, 0.6f, narrow, state));
        expectMatrixNear(narrow, m, 1e-5);
    }
}

TEST(TransformView, LinearBlendOfScaleRotationAndTranslation)
{
    const Mat m0 = mul(scaling(1, 1, 1), translation(0, 0, 0));
    const Mat m1 = mul(mul(scaling(3, 5, 7), rotZ(90)), translation(10, 20, 30));
    LoadedFile file(matrixFile({m0, m1}));
    ASSERT_TRUE(file.loaded);
    const Mat want = mul(mul(scaling(1.5, 2, 2.5), rotZ(22.5)), translation(2.5, 5, 7.5));
    expectMatrixNear(matrixAt(file, 1.25f, 1), want, 1e-12);
}

TEST(TransformView, LinearBlendWithoutRotationIsExact)
{
    const Mat m0 = mul(scaling(1, 2, 3), translation(1, 2, 3));
    const Mat m1 = mul(scaling(3, 2, 1), translation(3, 2, 1));
    LoadedFile file(matrixFile({m0, m1}));
    ASSERT_TRUE(file.loaded);
    const std::vector<double> m = matrixAt(file, 1.5f, 1);
    const std::vector<double> want = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 2, 2, 1};
    EXPECT_EQ(m, want);
}

TEST(TransformView, QuadraticBlendFollowsTheParabola)
{
    // Three samples at times 1, 2, 3; at time 1.5 the window is (0, 1, 2) at f = -0.5. Scale x
    // 1, 2, 5 and translate x 0, 1, 4 follow the parabolas through them (1.25 and 0.25), and a
    // turn of 0, 45, 90 degrees about z gives 22.5 degrees.
    const Mat m0 = identity();
    const Mat m1 = mul(mul(scaling(2, 1, 1), rotZ(45)), translation(1, 0, 0));
    const Mat m2 = mul(mul(scaling(5, 1, 1), rotZ(90)), translation(4, 0, 0));
    LoadedFile file(matrixFile({m0, m1, m2}));
    ASSERT_TRUE(file.loaded);
    const Mat want = mul(mul(scaling(1.25, 1, 1), rotZ(22.5)), translation(0.25, 0, 0));
    const std::vector<double> quadratic = matrixAt(file, 1.5f, 2);
    expectMatrixNear(quadratic, want, 1e-12);
    // The cubic mode uses the same three-sample blend.
    EXPECT_EQ(matrixAt(file, 1.5f, 3), quadratic);
    // Identical samples come back unchanged.
    LoadedFile same(matrixFile({m1, m1, m1}));
    expectMatrixNear(matrixAt(same, 2.5f, 2), m1, 1e-9);
}

TEST(TransformView, UnblendedQueries)
{
    const Mat m0 = translation(1, 0, 0), m1 = translation(2, 0, 0), m2 = translation(3, 0, 0);
    LoadedFile file(matrixFile({m0, m1, m2}));
    ASSERT_TRUE(file.loaded);
    // Mode 0 reads the sample before the time; a time on a sample reads that sample; times
    // past the end read the last sample.
    expectMatrixNear(matrixAt(file, 2.5f, 0), m1, 0);
    expectMatrixNear(matrixAt(file, 2.0f, 1), m1, 0);
    expectMatrixNear(matrixAt(file, 9.0f, 2), m2, 0);
    // Before the first sample only static data is found: there is none here.
    TransformCafObj view(&file.cache, 0);
    CafInterpolationHints hints;
    std::vector<double> got;
    CafHelperObj::AnimationState state;
    EXPECT_FALSE(view.getTransformAtTime(0.5f, hints, got, state));
    EXPECT_EQ(got.size(), 16u);
}

TEST(TransformView, BlendsRefuseShortArguments)
{
    LoadedFile file(matrixFile({identity(), rotZ(90)}));
    ASSERT_TRUE(file.loaded);
    TransformCafObj view(&file.cache, 0);
    CafHelperObj::AnimationState state;
    std::vector<int> one = {0};
    std::vector<int> two = {0, 1};
    std::vector<double> m(16, 5.0), shortMatrix(4, 5.0);
    EXPECT_FALSE(view.getLinearInterpMatrix<double>(one, 0.5, m, state));
    EXPECT_FALSE(view.getQuadraticInterpMatrix<double>(two, 0.5, m, state));
    EXPECT_FALSE(view.getLinearInterpMatrix<double>(two, 0.5, shortMatrix, state));
    EXPECT_EQ(m, std::vector<double>(16, 5.0));
}

}  // namespace
