// Time evaluation: the window of samples for a time, the three blends, static data at any time,
// and blends over a cache that holds fewer samples than the window.
#include "views_fixtures.h"

#include <caf/CafHelperObj.h>
#include <caf/CafRwMemCache.h>
#include <caf/CafViews.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using namespace Caf;
using namespace ViewTest;

namespace {

constexpr int kSamples = 5;  // at times 1, 2, 3, 4, 5
constexpr int kPoints = 2;  // positions: 2 points of 3 floats
constexpr int kWeights = 3;  // animated attribute "weight": 3 doubles

// Each value depends on both the sample and the element, so a wrong window or a shifted element
// shows up. For example, sample 2, element 1 gives (4 + 1) * 2 * 0.5 + 1 = 6. The value is
// quadratic in the sample, so a quadratic blend through three samples reproduces it.
float positionValue(int sample, int i)
{
    return static_cast<float>((sample * sample + 1) * (i + 1)) * 0.5f + static_cast<float>(i);
}

// This is cubic in the sample plus the element index. For example, sample 1, element 2 gives 2^3 *
// 0.25 + 2 = 4. The steps between samples grow, so linear, quadratic and cubic blends give
// distinct results.
double weightValue(int sample, int i)
{
    return std::pow(sample + 1.0, 3.0) * 0.25 + i;
}

// The default count is both points of three floats. A smaller count builds a sample that holds
// fewer values, as the unequal-samples test does with 3 for sample 2.
std::vector<float> positionsAt(int sample, int count = kPoints * 3)
{
    std::vector<float> v;
    for (int i = 0; i < count; ++i)
        v.push_back(positionValue(sample, i));
    return v;
}

std::vector<double> weightsAt(int sample)
{
    std::vector<double> v;
    for (int i = 0; i < kWeights; ++i)
        v.push_back(weightValue(sample, i));
    return v;
}

// One object with animated float positions, an animated double attribute "weight", a static
// float attribute "gain" and the static chunks of an open linear curve through the two points.
SampledFileLayout animatedSpec()
{
    // Static data is written once, and the positions and the "weight" values once per sample. The
    // descriptor lists "weight" before "gain", so the tests reach "weight" at attribute index 0
    // and "gain" at index 1.
    SampledFileLayout spec = uniformSpec(kSamples);
    // The degree, form and knot chunks sit beside the animated positions so that a curve view
    // reads those positions as its control points.
    spec.staticData = [](ByteBuilder& b, int) {
        addDescriptor(b, {"weight"}, {{"gain", attrValue<float>({0.5f})}});
        b.leaf<int>(kIdDEGR, {1});
        b.strings(kIdFORM, {"kOpen"});
        b.leaf<float>(kIdKNTU, {0.0f, 1.0f});
    };
    // Positions are stored as three-dimensional points and the weights as a three-dimensional
    // double attribute, so the views report dimension 3 for both.
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        b.leaf<float>(kIdPOSI, positionsAt(sample), -1, kCompoundPoint, kDimension3d);
        addAnimatedValues(b, {attrValue<double>(weightsAt(sample), kDimension3d)});
    };
    return spec;
}

// Blends written out independently of the library: interpolation through the window's values
// placed at their parameters.
double lerp(double a, double b, double u)
{
    // The parameter u is measured from the window's first sample in sample steps. For example,
    // time 2.25 over samples at times 2 and 3 gives u = 0.25.
    return a + (b - a) * u;
}

// The window's middle sample sits at u = 0. For example, time 1.5 with a window at times 1, 2 and
// 3 gives u = -0.5, and u outside [-1, 1] extrapolates.
double parabola(double p0, double p1, double p2, double u)
{
    // Lagrange form through (-1, p0), (0, p1), (1, p2).
    return p0 * u * (u - 1) / 2 + p1 * (1 - u * u) + p2 * u * (u + 1) / 2;
}

// This is the uniform Catmull-Rom segment from p1 at u = 0 to p2 at u = 1. Values of u below 0 or
// above 1 extrapolate from the same four samples.
double catmullRom(double p0, double p1, double p2, double p3, double u)
{
    return 0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u +
                  (3 * p1 - p0 - 3 * p2 + p3) * u * u * u);
}

// Mode 1 is linear and mode 2 quadratic, and every other mode falls to the cubic branch. The tests
// call this only with modes 1 to 3. `value` maps a sample index and an element index to the stored
// number.
template <class Value>
double expectedBlend(int mode, const std::vector<int>& window, double u, int i, Value value)
{
    switch (mode) {
    case 1:
        return lerp(value(window[0], i), value(window[1], i), u);
    case 2:
        return parabola(value(window[0], i), value(window[1], i), value(window[2], i), u);
    default:
        return catmullRom(value(window[0], i), value(window[1], i), value(window[2], i),
                          value(window[3], i), u);
    }
}

// ---------------------------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------------------------

struct WindowCase {
    const char* name;
    // The interpolation order handed to hintsFor.
    int mode;
    float time;
    // The expected return of getEvalTimeAndSampleIndices: whether the time calls for a blend or a
    // single-sample read rather than an exact hit or a time outside the samples.
    bool blend;
    // The expected sample indices of the window, one per entry.
    std::vector<int> indices;
    // The expected time of each index, or the query time repeated where no sample applies.
    std::vector<float> times;
};

// gtest prints a parameter through this, so failures name the case instead of dumping its bytes.
void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTest, SelectsSamplesAndTimes)
{
    const WindowCase& c = GetParam();
    auto loaded = load(uniformSpec(kSamples));
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    CafInterpolationHints hints = hintsFor(c.mode);
    // Both outputs start with stale contents of the wrong length, so the test shows that the call
    // resizes and overwrites them.
    std::vector<int> indices{7, 7, 7};
    std::vector<float> times{9.0f, 9.0f};
    EXPECT_EQ(view.getEvalTimeAndSampleIndices(c.time, hints, indices, times), c.blend);
    // A one-entry expectation with a false return is the exact-hit case. Only the first entry is
    // compared there, because the rest of the vector is not specified.
    if (c.indices.size() == 1 && !c.blend) {
        // On a sample: only the first entry is defined.
        EXPECT_EQ(indices[0], c.indices[0]);
        EXPECT_EQ(times[0], c.times[0]);
    } else {
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(times, c.times);
    }
    EXPECT_EQ(hints.interpMode, c.mode);  // the hints are never changed
}

// The window starts one sample before the interval that holds the time, clamped to [0, last -
// order]. For example, cubic at 4.5 has its interval at samples 3 and 4, a start of 2 clamped to
// 1, so the window is {1, 2, 3, 4}. Quadratic at 1.5 would start at -1, clamped to 0. Within
// 0.0004 of a sample the call returns false and gives that sample. Before the first sample it
// gives -1 entries, and after the last it gives the last sample repeated. Orders outside 1 to 3
// still return true.
INSTANTIATE_TEST_SUITE_P(
    UniformSamples, WindowTest,
    ::testing::Values(
        WindowCase{"LinearBetween", 1, 2.25f, true, {1, 2}, {2, 3}},
        WindowCase{"QuadraticNoMove", 2, 1.5f, true, {0, 1, 2}, {1, 2, 3}},
        WindowCase{"QuadraticMovesBackNearEnd", 2, 3.5f, true, {1, 2, 3}, {2, 3, 4}},
        WindowCase{"QuadraticLastInterval", 2, 4.5f, true, {2, 3, 4}, {3, 4, 5}},
        WindowCase{"CubicAtStart", 3, 1.5f, true, {0, 1, 2, 3}, {1, 2, 3, 4}},
        WindowCase{"CubicMovesOnceNotBelowZero", 3, 2.5f, true, {0, 1, 2, 3}, {1, 2, 3, 4}},
        WindowCase{"CubicMovesOnce", 3, 3.5f, true, {1, 2, 3, 4}, {2, 3, 4, 5}},
        WindowCase{"CubicMovesTwice", 3, 4.5f, true, {1, 2, 3, 4}, {2, 3, 4, 5}},
        WindowCase{"OnSample", 3, 3.0004f, false, {2}, {3.0004f}},
        WindowCase{"BeforeFirst", 1, 0.5f, false, {-1, -1}, {0.5f, 0.5f}},
        WindowCase{"AfterLast", 2, 7.0f, false, {4, 4, 4}, {5, 5, 5}},
        WindowCase{"NoBlend", 0, 2.5f, true, {1}, {2}},
        WindowCase{"UnblendedOrderFour", 4, 2.5f, true, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}},
        WindowCase{"NegativeOrderAsNone", -1, 2.5f, true, {1}, {2}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST(Window, UnevenSamplesUseTheTimeTable)
{
    // With a rate of 0, the explicit time table places the samples. The time 2.0 then falls
    // between the samples at times 1 and 3, which are indices 1 and 2.
    SampledFileLayout spec;
    spec.numSamples = 4;
    spec.rate = 0.0f;
    spec.times = {0.0f, 1.0f, 3.0f, 7.0f};
    spec.firstTime = 0.0f;
    spec.lastTime = 7.0f;
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    CafInterpolationHints hints;
    std::vector<int> indices;
    std::vector<float> times;
    EXPECT_TRUE(view.getEvalTimeAndSampleIndices(2.0f, hints, indices, times));
    EXPECT_EQ(indices, (std::vector<int>{1, 2}));
    EXPECT_EQ(times, (std::vector<float>{1.0f, 3.0f}));
}

TEST(Window, TimeFraction)
{
    SampledFileLayout spec = uniformSpec(5);
    spec.rate = 2.0f;
    spec.lastTime = 3.0f;  // 5 samples, half a frame apart
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    // With rate 2, (2.75 - 1) * 2 = 3.5, so the fraction is 0.5. At 0.75 the result is (0.75 - 1)
    // * 2 = -0.5, which keeps its sign instead of wrapping to 0.5.
    EXPECT_FLOAT_EQ(view.getTimeFraction(2.75f), 0.5f);
    EXPECT_FLOAT_EQ(view.getTimeFraction(0.75f), -0.5f);  // keeps the sign before firstTime

    // The same query on a layout whose two samples are placed by a time table rather than by the
    // rate.
    SampledFileLayout uneven;
    uneven.numSamples = 2;
    uneven.rate = 0.0f;
    uneven.times = {1.0f, 4.0f};
    uneven.firstTime = 1.0f;
    uneven.lastTime = 4.0f;
    auto table = load(uneven);
    ASSERT_TRUE(table->loaded);
    CafHelperObj tableView(&table->cache, 0);
    EXPECT_FLOAT_EQ(tableView.getTimeFraction(2.75f), 0.75f);
}

// ---------------------------------------------------------------------------------------------
// Blends
// ---------------------------------------------------------------------------------------------

struct BlendCase {
    const char* name;
    int mode;
    float time;
    std::vector<int> window;
    // The parameter given to the reference blend, which is counted from the window's first sample
    // for linear blends and from its second for quadratic and cubic ones.
    double u;
};

void PrintTo(const BlendCase& c, std::ostream* os)
{
    *os << c.name;
}

class BlendTest : public ::testing::TestWithParam<BlendCase> {
protected:
    // ASSERT inside SetUp ends the test before the test body runs against a cache that failed to
    // load.
    void SetUp() override
    {
        loaded = load(animatedSpec());
        ASSERT_TRUE(loaded->loaded);
    }
    std::unique_ptr<LoadedCache> loaded;
};

TEST_P(BlendTest, PositionsInFloat)
{
    const BlendCase& c = GetParam();
    GeometryCafObj view(&loaded->cache, 0);
    CafInterpolationHints hints = hintsFor(c.mode);
    // The output starts with a stray value and the state starts as static, so a correct call must
    // replace both.
    std::vector<float> values{42.0f};
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    int dimension = -1;
    ASSERT_TRUE(view.getPositionAtTime(c.time, hints, values, state, dimension));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    EXPECT_EQ(dimension, 3);
    ASSERT_EQ(values.size(), static_cast<size_t>(kPoints * 3));
    for (int i = 0; i < kPoints * 3; ++i) {
        const double expected = expectedBlend(c.mode, c.window, c.u, i, positionValue);
        // The tolerance is relative and loose, because the library blends positions in float while
        // the reference works in double.
        EXPECT_NEAR(values[i], expected, 1e-4 * (1 + std::fabs(expected))) << "element " << i;
    }
    // A vector reused from a larger result is overwritten whole and shrunk, not appended to.
    std::vector<float> reused(values.size() * 2, -7.0f);
    ASSERT_TRUE(view.getPositionAtTime(c.time, hints, reused, state, dimension));
    EXPECT_EQ(reused, values);

    std::vector<double> widened;
    ASSERT_TRUE(view.getPositionAtTime(c.time, hints, widened, state, dimension));
    ASSERT_EQ(widened.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(widened[i], static_cast<double>(values[i]));  // blended in float, widened
}

// Attribute 0 is "weight". Its doubles are blended in double, so the tolerance here is a hundred
// times tighter than for positions.
TEST_P(BlendTest, DoubleAttribute)
{
    const BlendCase& c = GetParam();
    CafHelperObj view(&loaded->cache, 0);
    CafInterpolationHints hints = hintsFor(c.mode);
    std::vector<double> values;
    int dimension = 0;
    ASSERT_TRUE(view.getAttrAtTime(c.time, 0, hints, values, dimension));
    EXPECT_EQ(dimension, 3);
    ASSERT_EQ(values.size(), static_cast<size_t>(kWeights));
    for (int i = 0; i < kWeights; ++i) {
        const double expected = expectedBlend(c.mode, c.window, c.u, i, weightValue);
        EXPECT_NEAR(values[i], expected, 1e-6 * (1 + std::fabs(expected))) << "element " << i;
    }
    // A longer vector filled with junk must come back equal to the fresh result, with no leftover
    // tail.
    std::vector<double> reused(values.size() + 5, -7.0);
    ASSERT_TRUE(view.getAttrAtTime(c.time, 0, hints, reused, dimension));
    EXPECT_EQ(reused, values);
}

// Each control point comes back as x, y, z from the blended positions plus a weight. The layout
// stores no weights, so every weight must be exactly 1.
TEST_P(BlendTest, CurveControlPointsKeepUnitWeights)
{
    const BlendCase& c = GetParam();
    NurbsCurveCafObj view(&loaded->cache, 0);
    CafInterpolationHints hints = hintsFor(c.mode);
    std::vector<double> points;
    CafHelperObj::AnimationState state = CafHelperObj::kStatic;
    ASSERT_TRUE(view.getControlPointsAtTime(c.time, hints, points, state));
    EXPECT_EQ(state, CafHelperObj::kAnimated);
    // Two points of four doubles each.
    ASSERT_EQ(points.size(), static_cast<size_t>(kPoints * 4));
    for (int p = 0; p < kPoints; ++p) {
        for (int j = 0; j < 3; ++j) {
            const double expected = expectedBlend(c.mode, c.window, c.u, 3 * p + j, positionValue);
            EXPECT_NEAR(points[4 * p + j], expected, 1e-6 * (1 + std::fabs(expected)));
        }
        EXPECT_EQ(points[4 * p + 3], 1.0);
    }
}

// Example of CubicInside: time 1.25 gives the window {0, 1, 2, 3}. Its second sample is at time 2,
// so u = 1.25 - 2 = -0.75, and the cubic extrapolates backwards over the first interval.
INSTANTIATE_TEST_SUITE_P(
    Modes, BlendTest,
    ::testing::Values(BlendCase{"Linear", 1, 2.25f, {1, 2}, 0.25},
                      BlendCase{"LinearHalfway", 1, 3.5f, {2, 3}, 0.5},
                      BlendCase{"QuadraticBeforeMiddle", 2, 1.5f, {0, 1, 2}, -0.5},
                      BlendCase{"QuadraticMovedBack", 2, 3.5f, {1, 2, 3}, 0.5},
                      BlendCase{"CubicInside", 3, 1.25f, {0, 1, 2, 3}, -0.75},
                      BlendCase{"CubicMovedOnce", 3, 3.75f, {1, 2, 3, 4}, 0.75},
                      BlendCase{"CubicMovedTwice", 3, 4.5f, {1, 2, 3, 4}, 1.5}),
    [](const ::testing::TestParamInfo<BlendCase>& info) { return info.param.name; });

TEST(Blend, QuadraticThroughZeroOneFour)
{
    // A value that is 0, 1, 4 at the first three samples is 0.25 halfway between the first two.
    SampledFileLayout spec = uniformSpec(kSamples);
    // The stored value is the sample index squared, so samples 0, 1 and 2 hold 0, 1 and 4.
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        const float v = static_cast<float>(sample * sample);
        b.leaf<float>(kIdPOSI, {v, v, v}, -1, kCompoundPoint, kDimension3d);
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    CafInterpolationHints hints = hintsFor(2);
    std::vector<float> values;
    CafHelperObj::AnimationState state;
    int dimension = 0;
    ASSERT_TRUE(view.getPositionAtTime(1.5f, hints, values, state, dimension));
    // parabola(0, 1, 4, -0.5) = 0.75 - 0.5 = 0.25. Every step is exact in binary, so exact float
    // equality holds.
    EXPECT_EQ(values, (std::vector<float>{0.25f, 0.25f, 0.25f}));
}

TEST(Blend, UnblendedQueriesReadOneSample)
{
    auto loaded = load(animatedSpec());
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    CafHelperObj::AnimationState state;
    int dimension = 0;
    std::vector<float> values;
    struct Case {
        int mode;
        float time;
        int sample;
    };
    // Mode 0 at 2.5 reads the interval's lower sample, 1. Mode 1 at 3.0004 is an exact hit on
    // sample 2. Mode 3 at 7.0 is past the end and reads the last sample, 4. Mode 5 at 2.5 is
    // expected to read sample 0. One `values` vector is reused across the cases, so each call must
    // replace the last result.
    for (const Case& c :
         {Case{0, 2.5f, 1}, Case{1, 3.0004f, 2}, Case{3, 7.0f, 4}, Case{5, 2.5f, 0}}) {
        CafInterpolationHints hints = hintsFor(c.mode);
        ASSERT_TRUE(view.getPositionAtTime(c.time, hints, values, state, dimension));
        EXPECT_EQ(values, positionsAt(c.sample)) << "mode " << c.mode << " time " << c.time;
        EXPECT_EQ(state, CafHelperObj::kAnimated);
    }
    // Before the first sample only static data is found: animated positions fail, emptied.
    CafInterpolationHints hints;
    EXPECT_FALSE(view.getPositionAtTime(0.5f, hints, values, state, dimension));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(state, CafHelperObj::kStatic);
}

// ---------------------------------------------------------------------------------------------
// Static data, stored types
// ---------------------------------------------------------------------------------------------

TEST(StaticData, FoundAtEveryTime)
{
    // Static positions and a static double attribute "mass" must be returned unchanged for every
    // mode, at times before, on, between and after the samples.
    SampledFileLayout spec = uniformSpec(kSamples);
    const std::vector<float> fixed{1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f};
    spec.staticData = [&](ByteBuilder& b, int) {
        addDescriptor(b, {}, {{"mass", attrValue<double>({2.5, 7.0})}});
        b.leaf<float>(kIdPOSI, fixed, -1, kCompoundPoint, kDimension3d);
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    for (int mode = 0; mode <= 3; ++mode) {
        for (float time : {0.5f, 1.0f, 2.5f, 4.75f, 9.0f}) {
            CafInterpolationHints hints = hintsFor(mode);
            std::vector<float> values;
            // The state starts as animated so that the check at the end shows the call reporting
            // static data.
            CafHelperObj::AnimationState state = CafHelperObj::kAnimated;
            int dimension = 0;
            ASSERT_TRUE(view.getPositionAtTime(time, hints, values, state, dimension))
                << "mode " << mode << " time " << time;
            ASSERT_EQ(values.size(), fixed.size());
            for (size_t i = 0; i < fixed.size(); ++i)
                EXPECT_NEAR(values[i], fixed[i], 1e-5);
            EXPECT_EQ(state, CafHelperObj::kStatic);

            std::vector<double> mass;
            ASSERT_TRUE(view.getAttrAtTime(time, 0, hints, mass, dimension));
            ASSERT_EQ(mass.size(), 2u);
            EXPECT_NEAR(mass[0], 2.5, 1e-12);
            EXPECT_NEAR(mass[1], 7.0, 1e-12);
        }
    }
}

TEST(StaticData, AnimatedAttributeFailsBeforeFirstSample)
{
    auto loaded = load(animatedSpec());
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    CafInterpolationHints hints;
    // A non-empty output shows that a failed call empties it.
    std::vector<double> values{1.0};
    int dimension = 7;
    // The captured text is discarded: the capture only keeps the cache's report of the missing
    // sample out of the test log.
    testing::internal::CaptureStderr();  // the cache reports the missing sample
    EXPECT_FALSE(view.getAttrAtTime(0.5f, 0, hints, values, dimension));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(values.empty());
}

TEST(StoredTypes, OnlyDoubleAttributesHaveValuesAtATime)
{
    auto loaded = load(animatedSpec());
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    // "gain" is stored as float, so asking for its values as doubles at a time fails, whether
    // blended or not.
    const int gain = 1;  // static float attribute
    for (int mode : {0, 1, 3}) {
        CafInterpolationHints hints = hintsFor(mode);
        std::vector<double> values;
        int dimension = 0;
        EXPECT_FALSE(view.getAttrAtTime(2.5f, gain, hints, values, dimension)) << mode;
    }
}

TEST(StoredTypes, DoublePositionsFailOnlyWhereBlended)
{
    SampledFileLayout spec = uniformSpec(kSamples);
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        // Each position's first element equals the sample index, so `first` in the cases below
        // names the sample that was read.
        const double v = sample;
        b.leaf<double>(kIdPOSI, {v, v + 1, v + 2}, -1, kCompoundPoint, kDimension3d);
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    struct Case {
        int mode;
        float time;
        bool found;
        double first;
    };
    // Blends of double positions fail: mode 1 at 2.5, mode 3 at 3.5, and mode 1 at 0.5, which is
    // before any sample. Single-sample reads succeed: mode 1 at 2.0 hits sample 1, mode 0 at 3.5
    // reads sample 2, and mode 2 at 9.0 reads the last sample, 4.
    for (const Case& c :
         {Case{1, 2.5f, false, 0}, Case{3, 3.5f, false, 0}, Case{1, 2.0f, true, 1},
          Case{0, 3.5f, true, 2}, Case{2, 9.0f, true, 4}, Case{1, 0.5f, false, 0}}) {
        CafInterpolationHints hints = hintsFor(c.mode);
        std::vector<double> values;
        CafHelperObj::AnimationState state;
        int dimension = 0;
        EXPECT_EQ(view.getPositionAtTime(c.time, hints, values, state, dimension), c.found)
            << "mode " << c.mode << " time " << c.time;
        if (c.found) {
            ASSERT_EQ(values.size(), 3u);
            EXPECT_EQ(values[0], c.first);
        }
    }
}

TEST(StoredTypes, FloatOrDoubleDataConverts)
{
    SampledFileLayout spec = uniformSpec(2);
    spec.staticData = [](ByteBuilder& b, int) {
        // Double data stored with dimension 2.
        b.leaf<double>(kIdVELO, {0.25, -1.5, 8.0, 2.0}, -1, 0, kDimension2d);
        // Float data stored with dimension 4.
        b.leaf<float>(kIdVPNO, {1.0f, 2.0f, 3.0f, 4.0f}, -1, 0, kDimension4d);
        // An int chunk is neither float nor double, so reading it must fail.
        b.leaf<int>(kIdPCNT, {3});
    };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    CafHelperObj view(&loaded->cache, 0);
    std::vector<float> floats;
    bool animated = true;
    int dimension = 0;
    ASSERT_TRUE(view.getFloatOrDoubleData(0, kIdVELO, floats, animated, dimension));
    EXPECT_EQ(floats, (std::vector<float>{0.25f, -1.5f, 8.0f, 2.0f}));
    EXPECT_FALSE(animated);
    EXPECT_EQ(dimension, 3);  // 2 is not a position dimension

    std::vector<double> doubles;
    ASSERT_TRUE(view.getFloatOrDoubleData(-1, kIdVPNO, doubles, animated, dimension));
    EXPECT_EQ(doubles, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(dimension, 4);

    // Both outputs are preset so the two failing calls can show what they leave alone: the int
    // chunk leaves the values but sets the dimension, and the missing chunk changes neither.
    doubles = {9.0};
    dimension = 11;
    EXPECT_FALSE(view.getFloatOrDoubleData(0, kIdPCNT, doubles, animated, dimension));
    EXPECT_EQ(doubles, (std::vector<double>{9.0}));
    EXPECT_FALSE(view.getFloatOrDoubleData(0, kIdBBOX, doubles, animated, dimension));
    EXPECT_EQ(dimension, 3);  // untouched by a missing chunk (set by the int chunk above)
}

// ---------------------------------------------------------------------------------------------
// Windows that the cache cannot hold at once, and windows of unequal samples
// ---------------------------------------------------------------------------------------------

TEST(SmallBound, BlendsEqualTheUnboundedResult)
{
    // The second argument bounds how many samples the cache keeps, with 0 meaning no bound. Under
    // a bound of one, a window of up to four samples cannot be held at once, yet every blend must
    // match the unbounded cache bit for bit.
    auto unbounded = load(animatedSpec(), 0);
    auto bounded = load(animatedSpec(), 1);
    ASSERT_TRUE(unbounded->loaded);
    ASSERT_TRUE(bounded->loaded);
    GeometryCafObj full(&unbounded->cache, 0);
    GeometryCafObj tight(&bounded->cache, 0);
    NurbsCurveCafObj fullCurve(&unbounded->cache, 0);
    NurbsCurveCafObj tightCurve(&bounded->cache, 0);
    for (int mode = 1; mode <= 3; ++mode) {
        for (float time : {1.5f, 2.25f, 3.75f, 4.5f}) {
            CafInterpolationHints hints = hintsFor(mode);
            CafHelperObj::AnimationState state;
            int dimension = 0;
            std::vector<float> expected;
            std::vector<float> actual;
            ASSERT_TRUE(full.getPositionAtTime(time, hints, expected, state, dimension));
            ASSERT_TRUE(tight.getPositionAtTime(time, hints, actual, state, dimension));
            EXPECT_EQ(actual, expected) << "mode " << mode << " time " << time;
            // Positions asked for as double are blended in float all the same.
            std::vector<double> widened;
            ASSERT_TRUE(full.getPositionAtTime(time, hints, widened, state, dimension));
            EXPECT_EQ(widened, std::vector<double>(expected.begin(), expected.end()));

            std::vector<double> expectedWeights;
            std::vector<double> actualWeights;
            ASSERT_TRUE(full.getAttrAtTime(time, 0, hints, expectedWeights, dimension));
            ASSERT_TRUE(tight.getAttrAtTime(time, 0, hints, actualWeights, dimension));
            EXPECT_EQ(actualWeights, expectedWeights);

            std::vector<float> expectedPoints;
            std::vector<float> actualPoints;
            ASSERT_TRUE(fullCurve.getControlPointsAtTime(time, hints, expectedPoints, state));
            ASSERT_TRUE(tightCurve.getControlPointsAtTime(time, hints, actualPoints, state));
            EXPECT_EQ(actualPoints, expectedPoints);
        }
    }
}

// A read-write cache that keeps one saved sample drops the others as a window is fetched, like
// a read-only cache under a bound of one: its blends fold each sample in before the next.
TEST(SmallBound, SavedSampleBoundOfARecordingCache)
{
    auto unbounded = load(animatedSpec(), 0);
    ASSERT_TRUE(unbounded->loaded);
    CafTest::TempFile file(CafTest::buildFile(animatedSpec()).bytes);
    CafRwMemCache recording;
    ASSERT_TRUE(recording.load(file.path(), true));
    // A limit of one saved sample means the cache does not keep the two samples that a linear
    // window needs, which keepsSamples(2) confirms before the comparison.
    recording.setMaxSavedSamples(1);
    EXPECT_FALSE(recording.keepsSamples(2));
    GeometryCafObj full(&unbounded->cache, 0);
    GeometryCafObj tight(&recording, 0);
    for (int mode = 1; mode <= 3; ++mode) {
        CafInterpolationHints hints = hintsFor(mode);
        CafHelperObj::AnimationState state;
        int dimension = 0;
        std::vector<float> expected;
        std::vector<float> actual;
        ASSERT_TRUE(full.getPositionAtTime(2.25f, hints, expected, state, dimension));
        ASSERT_TRUE(tight.getPositionAtTime(2.25f, hints, actual, state, dimension));
        EXPECT_EQ(actual, expected) << "mode " << mode;
    }
}

TEST(UnequalSamples, FewerValuesLaterFail)
{
    // Sample 2 holds one point less than the others.
    SampledFileLayout spec = uniformSpec(kSamples);
    // Sample 2 holds three position floats and one weight, while every other sample holds six
    // floats and three weights.
    spec.sampleData = [](ByteBuilder& b, int sample, int) {
        b.leaf<float>(kIdPOSI, positionsAt(sample, sample == 2 ? 3 : 6), -1, kCompoundPoint,
                      kDimension3d);
        addAnimatedValues(b, {attrValue<double>(std::vector<double>(sample == 2 ? 1 : 3, 1.0))});
    };
    // The descriptor names "weight", so the animated values above are reachable as attribute 0.
    spec.staticData = [](ByteBuilder& b, int) { addDescriptor(b, {"weight"}, {}); };
    auto loaded = load(spec);
    ASSERT_TRUE(loaded->loaded);
    GeometryCafObj view(&loaded->cache, 0);
    CafHelperObj::AnimationState state;
    int dimension = 0;
    CafInterpolationHints hints = hintsFor(1);

    std::vector<float> values{1.0f};
    // A linear blend at 2.5 takes samples 1 and 2, which hold 6 and then 3 floats. The blend fails
    // and clears the output, which started non-empty.
    EXPECT_FALSE(view.getPositionAtTime(2.5f, hints, values, state, dimension));  // 6 then 3
    EXPECT_TRUE(values.empty());
    std::vector<double> weights{1.0};
    EXPECT_FALSE(view.getAttrAtTime(2.5f, 0, hints, weights, dimension));
    EXPECT_TRUE(weights.empty());

    // More values later than first: the result has the first sample's length.
    ASSERT_TRUE(view.getPositionAtTime(3.5f, hints, values, state, dimension));  // 3 then 6
    ASSERT_EQ(values.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(values[i], lerp(positionValue(2, i), positionValue(3, i), 0.5), 1e-4);
}

}  // namespace
