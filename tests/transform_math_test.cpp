// Transform math: matrices, quaternions, products, parameter records and blends. Expected
// values come from a plain double-precision model built here from elementary matrices, never
// from the templates under test.
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>
#include <caf/DGQuat.h>
#include <caf/DGTransform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The helpers read and write elements through m.m[0..15] and compare matrices with memcmp over
// m.m, so both depend on the matrix being exactly sixteen contiguous elements with nothing around
// them.
static_assert(sizeof(DGMatrix4<float>) == 16 * sizeof(float), "matrix holds 16 floats");
static_assert(sizeof(DGMatrix4<double>) == 16 * sizeof(double), "matrix holds 16 doubles");
// axisAngleQuat builds a DGQuat with braces in the order x, y, z, w, so the members must be laid
// out in that order.
static_assert(offsetof(DGQuat<float>, x) == 0 && offsetof(DGQuat<float>, y) == sizeof(float) &&
                  offsetof(DGQuat<float>, z) == 2 * sizeof(float) &&
                  offsetof(DGQuat<float>, w) == 3 * sizeof(float),
              "quaternion components in the order x, y, z, w");
// The two orders sit directly after the 28 parameter values, and transformOrder follows
// rotateOrder by one int.
static_assert(offsetof(DGTransform<double>, rotateOrder) == 28 * sizeof(double) &&
                  offsetof(DGTransform<double>, transformOrder) ==
                      28 * sizeof(double) + sizeof(int),
              "orders follow the 28 values");

const double kPi = 3.14159265358979323846;

// ---- reference model ----------------------------------------------------------------------

using Ref = std::array<double, 16>;
using Vec3 = std::array<double, 3>;

// Indices 0, 5, 10 and 15 are the diagonal of the row-major 4x4 array.
Ref refIdentity()
{
    Ref r{};
    for (int i = 0; i < 4; ++i)
        r[5 * i] = 1.0;
    return r;
}

// Row-major product r[row][col] = sum over k of a[row][k] * b[k][col]. With row vectors (p' = p x
// M), the product a x b applies a first and then b.
Ref refProduct(const Ref& a, const Ref& b)
{
    Ref r{};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            for (int k = 0; k < 4; ++k)
                r[4 * row + col] += a[4 * row + k] * b[4 * k + col];
    return r;
}

// Folds left to right, so the factors are listed in the order they act on a point; an empty list
// gives the identity.
Ref refProduct(const std::vector<Ref>& factors)
{
    Ref r = refIdentity();
    for (const Ref& f : factors)
        r = refProduct(r, f);
    return r;
}

// Translation goes in row 3 (elements 12 to 14), the row transformPoint adds for the implied
// fourth coordinate 1.
Ref refTranslation(double x, double y, double z)
{
    Ref r = refIdentity();
    r[12] = x;
    r[13] = y;
    r[14] = z;
    return r;
}

Ref refScale(double x, double y, double z)
{
    Ref r = refIdentity();
    r[0] = x;
    r[5] = y;
    r[10] = z;
    return r;
}

// x' = x + xy y + xz z, y' = y + yz z: with row vectors the images of the basis vectors are
// the rows, so e_y maps to (xy, 1, 0) and e_z to (xz, yz, 1).
Ref refShear(double xy, double xz, double yz)
{
    Ref r = refIdentity();
    r[4] = xy;
    r[8] = xz;
    r[9] = yz;
    return r;
}

// Rotation about the unit axis u by the right-hand rule (Rodrigues' formula); with row
// vectors, row i is the image of the i-th basis vector.
Ref refRotation(const Vec3& u, double angle)
{
    // u must already have unit length; the formula does not normalise it.
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    Ref r = refIdentity();
    for (int i = 0; i < 3; ++i) {
        Vec3 e{};
        e[i] = 1.0;
        const Vec3 cross = {u[1] * e[2] - u[2] * e[1], u[2] * e[0] - u[0] * e[2],
                            u[0] * e[1] - u[1] * e[0]};
        // u[i] is the dot product of u with e, so this is the (u.e)(1 - c) weight of the axis
        // term. For example, u = z and a quarter turn gives cross = (0, 1, 0) for e = x, so row 0
        // becomes (0, 1, 0) and x turns toward y.
        const double along = u[i] * (1.0 - c);
        for (int k = 0; k < 3; ++k)
            r[4 * i + k] = e[k] * c + cross[k] * s + u[k] * along;
    }
    return r;
}

Ref refAxisRotation(char axis, double angle)
{
    Vec3 u{};
    // axis must be 'x', 'y' or 'z'; any other character indexes outside u.
    u[axis - 'x'] = 1.0;
    return refRotation(u, angle);
}

// Axis rotations applied in the order the code names them, first letter first.
Ref refEuler(const double angles[3], int rotateOrder)
{
    // Index 0 to 5 picks the sequence. Each angle is still taken by its axis letter, not by its
    // position. For example, order 1 ("yzx") turns by angles[1] about y, then angles[2] about z,
    // then angles[0] about x.
    static const char* const kNames[6] = {"xyz", "yzx", "zxy", "xzy", "yxz", "zyx"};
    Ref r = refIdentity();
    for (const char* axis = kNames[rotateOrder]; *axis; ++axis)
        r = refProduct(r, refAxisRotation(*axis, angles[*axis - 'x']));
    return r;
}

// The whole record: p holds parameters 0 to 27; orders must be 0 to 5.
Ref refTransform(const double p[28], int rotateOrder, int transformOrder)
{
    // Uniform scale (18) multiplies each of the three scales (6 to 8) before they enter the scale
    // block.
    const double us = p[18];
    // Scale block: move the scale pivot (22 to 24) to the origin, scale, shear (19 to 21), move
    // back, then offset by the scale pivot translate (25 to 27).
    const Ref scaleBlock =
        refProduct({refTranslation(-p[22], -p[23], -p[24]),
                    refScale(p[6] * us, p[7] * us, p[8] * us), refShear(p[19], p[20], p[21]),
                    refTranslation(p[22], p[23], p[24]), refTranslation(p[25], p[26], p[27])});
    // Rotate block: move the rotate pivot (9 to 11) to the origin, turn by the rotate axis angles
    // (15 to 17), then by the rotate angles (3 to 5), both in rotateOrder, move back, then offset
    // by the rotate pivot translate (12 to 14).
    const Ref rotateBlock =
        refProduct({refTranslation(-p[9], -p[10], -p[11]), refEuler(p + 15, rotateOrder),
                    refEuler(p + 3, rotateOrder), refTranslation(p[9], p[10], p[11]),
                    refTranslation(p[12], p[13], p[14])});
    const Ref translateBlock = refTranslation(p[0], p[1], p[2]);
    // Letters name the blocks in the order they act. Order 0 ("SRT") scales, then rotates, then
    // translates; order 5 ("TRS") translates first.
    static const char* const kNames[6] = {"SRT", "STR", "RST", "RTS", "TSR", "TRS"};
    Ref r = refIdentity();
    for (const char* block = kNames[transformOrder]; *block; ++block)
        r = refProduct(r, *block == 'S'   ? scaleBlock
                          : *block == 'R' ? rotateBlock
                                          : translateBlock);
    return r;
}

// ---- helpers ------------------------------------------------------------------------------

template <typename T>
double tolerance()
{
    // Float gets 1e-5 and double 1e-12. Callers widen this for steps whose rounding error
    // accumulates.
    return std::is_same<T, float>::value ? 1e-5 : 1e-12;
}

template <typename T>
DGMatrix4<T> toMatrix(const Ref& r)
{
    DGMatrix4<T> m;
    // For float, each reference value is rounded once here, so the template under test sees the
    // same inputs the bound was chosen for.
    for (int i = 0; i < 16; ++i)
        m.m[i] = static_cast<T>(r[i]);
    return m;
}

template <typename T>
Ref toRef(const DGMatrix4<T>& m)
{
    Ref r;
    for (int i = 0; i < 16; ++i)
        r[i] = m.m[i];
    return r;
}

// Within the type's tolerance of the largest expected entry.
template <typename T>
void expectMatrixNear(const DGMatrix4<T>& actual, const Ref& expected)
{
    double largest = 0.0;
    for (double v : expected)
        largest = std::max(largest, std::fabs(v));
    // The bound scales with the largest expected magnitude but never drops below the plain
    // tolerance. For example, an entry of 40 under float allows 4e-4, while all entries below 1
    // allow 1e-5.
    const double bound = tolerance<T>() * std::max(largest, 1.0);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected[i], bound) << "element " << i;
}

template <typename T>
void expectBytesEqual(const DGMatrix4<T>& actual, const DGMatrix4<T>& expected)
{
    // Byte comparison tells -0 from +0 and treats equal NaN bit patterns as equal, which == cannot
    // do. The verbatim-copy and exact-identity checks rely on this.
    EXPECT_EQ(std::memcmp(actual.m, expected.m, sizeof(actual.m)), 0)
        << "matrices differ in their bytes";
}

template <typename T>
void expectQuatNear(const DGQuat<T>& q, double x, double y, double z, double w)
{
    // The bound is absolute and no sign is folded, so q and -q differ here. Expected values must
    // carry the sign the code under test produces.
    const double bound = tolerance<T>();
    EXPECT_NEAR(q.x, x, bound);
    EXPECT_NEAR(q.y, y, bound);
    EXPECT_NEAR(q.z, z, bound);
    EXPECT_NEAR(q.w, w, bound);
}

template <typename T>
DGQuat<T> axisAngleQuat(const Vec3& u, double angle)
{
    const double s = std::sin(angle / 2);
    // u is taken as a unit axis. w = cos(angle/2) is negative for angles between a half turn and
    // one and a half turns.
    return DGQuat<T>{T(u[0] * s), T(u[1] * s), T(u[2] * s), T(std::cos(angle / 2))};
}

template <typename T>
Ref quatMatrixRef(const DGQuat<T>& q)
{
    DGMatrix4<T> m;
    q.quatToMatrix4(m);
    return toRef(m);
}

// p' = p x M for the point (x, y, z, 1).
template <typename T>
Vec3 transformPoint(const DGMatrix4<T>& m, const Vec3& p)
{
    Vec3 r{};
    for (int c = 0; c < 3; ++c)
        r[c] = p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + m.m[12 + c];
    return r;
}

bool hasNaN(const double* values, int count)
{
    return std::any_of(values, values + count, [](double v) { return std::isnan(v); });
}

template <typename T>
class TransformMath : public ::testing::Test {
protected:
    // The seed is fixed, and each typed test gets a fresh fixture, so every test draws the same
    // sequence on every run.
    std::mt19937 random{20261212};

    T randomValue()
    {
        // Values are drawn in double over [-2, 2) and then narrowed, so float and double tests see
        // the same draws up to rounding.
        return static_cast<T>(std::uniform_real_distribution<double>(-2.0, 2.0)(random));
    }

    DGMatrix4<T> randomMatrix()
    {
        DGMatrix4<T> m;
        // Every element is random, column 3 included, so the result is almost surely neither
        // affine nor the identity.
        for (T& v : m.m)
            v = randomValue();
        return m;
    }
};

using ElementTypes = ::testing::Types<float, double>;
// Every TYPED_TEST below runs once with float and once with double.
TYPED_TEST_SUITE(TransformMath, ElementTypes);

// ---- constants ----------------------------------------------------------------------------

TEST(TransformParamNames, TableNamesEveryParameterThenErrorThenNull)
{
    static const char* const kExpected[] = {"translateX",
                                            "translateY",
                                            "translateZ",
                                            "rotateX",
                                            "rotateY",
                                            "rotateZ",
                                            "scaleX",
                                            "scaleY",
                                            "scaleZ",
                                            "rotatePivotX",
                                            "rotatePivotY",
                                            "rotatePivotZ",
                                            "rotatePivotTranslateX",
                                            "rotatePivotTranslateY",
                                            "rotatePivotTranslateZ",
                                            "rotateAxisX",
                                            "rotateAxisY",
                                            "rotateAxisZ",
                                            "uniformScale",
                                            "shearXY",
                                            "shearXZ",
                                            "shearYZ",
                                            "scalePivotX",
                                            "scalePivotY",
                                            "scalePivotZ",
                                            "scalePivotTranslateX",
                                            "scalePivotTranslateY",
                                            "scalePivotTranslateZ",
                                            "rotateOrder",
                                            "transformOrder",
                                            "ERROR"};
    static_assert(sizeof(kExpected) / sizeof(kExpected[0]) == 31, "31 named entries");
    // The first 28 names follow the parameter indices refTransform reads. Then come the two order
    // fields, and "ERROR" at index 30.
    for (int i = 0; i < 31; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(DGTransform<float>::ParamName[i], nullptr);
        ASSERT_NE(DGTransform<double>::ParamName[i], nullptr);
        EXPECT_STREQ(DGTransform<float>::ParamName[i], kExpected[i]);
        EXPECT_STREQ(DGTransform<double>::ParamName[i], kExpected[i]);
    }
    // Index 31 holds a null pointer, so a scan of the table can stop there.
    EXPECT_EQ(DGTransform<float>::ParamName[31], nullptr);
    EXPECT_EQ(DGTransform<double>::ParamName[31], nullptr);
    EXPECT_STREQ(DGTransform<float>::ParamName[DGTransform<float>::kRotateAxisZ], "rotateAxisZ");
    // The index kParamCount reaches the "ERROR" entry.
    EXPECT_STREQ(DGTransform<float>::ParamName[DGTransform<float>::kParamCount], "ERROR");
}

TYPED_TEST(TransformMath, IdentityConstantAndDefaultMatrix)
{
    const Ref identity = refIdentity();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(DGMatrix4<TypeParam>::Identity[i], TypeParam(identity[i])) << i;
        EXPECT_EQ(DGMatrix4<TypeParam>()[i], TypeParam(identity[i])) << i;
    }
    EXPECT_TRUE(DGMatrix4<TypeParam>().isIdentity());
    // A zero with its sign bit set compares equal to 0. Still, isIdentity() must reject it, so the
    // identity shortcut in mult only ever copies a matrix whose bytes are the identity's.
    DGMatrix4<TypeParam> negativeZero;
    negativeZero[1] = -TypeParam(0);
    EXPECT_FALSE(negativeZero.isIdentity());
}

// ---- products -----------------------------------------------------------------------------

enum class Operand { General, Affine, Column3ButAffineMarker, Identity };

// One product to check: what kind of matrix to build for each operand.
struct MultCase {
    const char* name;
    Operand a;
    Operand b;
};

// Element 11 is the marker the expectations treat as affine. Each row pairs operands on either
// side of that test, plus identity operands that take the shortcut.
const MultCase kMultCases[] = {
    {"general by general", Operand::General, Operand::General},
    {"general by affine", Operand::General, Operand::Affine},
    {"affine by general", Operand::Affine, Operand::General},
    {"affine by affine", Operand::Affine, Operand::Affine},
    {"element 11 zero in both, column 3 otherwise set", Operand::Column3ButAffineMarker,
     Operand::Column3ButAffineMarker},
    {"element 11 zero in a, set in b", Operand::Column3ButAffineMarker, Operand::General},
    {"identity by general", Operand::Identity, Operand::General},
    {"general by identity", Operand::General, Operand::Identity},
    {"identity by identity", Operand::Identity, Operand::Identity},
};

TYPED_TEST(TransformMath, MultMatchesReferenceAndAllowsAliasing)
{
    for (const MultCase& c : kMultCases) {
        SCOPED_TRACE(c.name);
        DGMatrix4<TypeParam> operands[2];
        const Operand kinds[2] = {c.a, c.b};
        for (int i = 0; i < 2; ++i) {
            DGMatrix4<TypeParam>& m = operands[i];
            if (kinds[i] == Operand::Identity)
                continue;
            m = this->randomMatrix();
            if (kinds[i] == Operand::Affine) {
                // A true affine matrix: column 3 is (0, 0, 0, 1).
                m[3] = m[7] = m[11] = 0;
                m[15] = 1;
            } else if (kinds[i] == Operand::Column3ButAffineMarker) {
                // Only the marker is cleared; elements 3, 7 and 15 keep random values.
                m[11] = 0;
            } else {
                // General operands get a nonzero element 11, so they never pass for affine.
                m[11] = TypeParam(0.75);
            }
        }
        const DGMatrix4<TypeParam>& a = operands[0];
        const DGMatrix4<TypeParam>& b = operands[1];

        DGMatrix4<TypeParam> out;
        DGMatrix4<TypeParam>& returned = DGMath::mult(a, b, out);
        EXPECT_EQ(&returned, &out);

        Ref expected = refProduct(toRef(a), toRef(b));
        // When neither operand is the identity and both have element 11 zero, column 3 of the
        // result is written as (0, 0, 0, 1) whatever elements 3, 7 and 15 held. That is why the
        // Column3ButAffineMarker pair expects this column and not the true product.
        if (a[11] == 0 && b[11] == 0 && !a.isIdentity() && !b.isIdentity()) {
            // Both taken as affine: column 3 is set, not computed.
            expected[3] = expected[7] = expected[11] = 0;
            expected[15] = 1;
        }
        expectMatrixNear(out, expected);
        // With an identity operand, the result must be the other operand byte for byte, not just a
        // product within tolerance.
        if (b.isIdentity())
            expectBytesEqual(out, a);
        else if (a.isIdentity())
            expectBytesEqual(out, b);

        // out may be the same object as a, as b, or as both. Each aliased call must give the bytes
        // of the unaliased one, so mult cannot overwrite out while it still reads an operand.
        DGMatrix4<TypeParam> intoA = a;
        DGMath::mult(intoA, b, intoA);
        expectBytesEqual(intoA, out);
        DGMatrix4<TypeParam> intoB = b;
        DGMath::mult(a, intoB, intoB);
        expectBytesEqual(intoB, out);
        DGMatrix4<TypeParam> both = a;
        DGMath::mult(both, both, both);
        DGMatrix4<TypeParam> square;
        DGMath::mult(a, a, square);
        expectBytesEqual(both, square);
    }
}

TYPED_TEST(TransformMath, MultByIdentityCopiesTheOtherOperandVerbatim)
{
    // An identity operand is recognised and skipped, so non-finite values elsewhere stay where
    // they are instead of spreading through 0 x inf.
    DGMatrix4<TypeParam> a = this->randomMatrix();
    // NaN in element 0 and infinity in element 6 make any real multiplication by the identity
    // visible. For example, inf x 0 would put NaN into row 1.
    a[0] = std::numeric_limits<TypeParam>::quiet_NaN();
    a[6] = std::numeric_limits<TypeParam>::infinity();
    DGMatrix4<TypeParam> out;
    DGMath::mult(a, DGMatrix4<TypeParam>::Identity, out);
    expectBytesEqual(out, a);
    DGMath::mult(DGMatrix4<TypeParam>::Identity, a, out);
    expectBytesEqual(out, a);
    DGMatrix4<TypeParam> general = this->randomMatrix();
    DGMath::mult(a, general, out);
    // Against a general matrix, row 0 of the product sums a[0] x b[1] with other terms, so the NaN
    // must show up in element 1.
    EXPECT_TRUE(std::isnan(out[1]));
}

TEST(TransformMathMixed, MultOfDoubleByFloat)
{
    // Own generator with a fixed seed. This test has no fixture, since it mixes element types.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    DGMatrix4<double> a;
    DGMatrix4<float> b;
    for (int i = 0; i < 16; ++i) {
        a[i] = value(random);
        b[i] = static_cast<float>(value(random));
    }
    DGMatrix4<double> out;
    DGMath::mult(a, b, out);
    expectMatrixNear(out, refProduct(toRef(a), toRef(b)));
    // A float identity on the right still takes the shortcut and copies the double operand
    // unchanged.
    DGMath::mult(a, DGMatrix4<float>::Identity, out);
    expectBytesEqual(out, a);
}

// ---- quaternions --------------------------------------------------------------------------

struct QuatCase {
    const char* name;
    // Rotation written as a reference matrix; it is narrowed to the element type before
    // conversion.
    Ref matrix;
    std::array<double, 4> expected;  // x, y, z, w
};

std::vector<QuatCase> quatCases()
{
    // With h = sqrt(0.5), (h, h, 0) is the unit x-y diagonal. A half turn about it has diagonal
    // (0, 0, -1), so the x and y entries tie.
    const double h = std::sqrt(0.5);
    std::vector<QuatCase> cases = {
        {"identity", refIdentity(), {0, 0, 0, 1}},
        {"half turn about z", refAxisRotation('z', kPi), {0, 0, 1, 0}},
        {"half turn about x", refAxisRotation('x', kPi), {1, 0, 0, 0}},
        {"half turn about y", refAxisRotation('y', kPi), {0, 1, 0, 0}},
        {"half turn about the x-y diagonal (tied diagonal)",
         refRotation({h, h, 0}, kPi),
         {h, h, 0, 0}},
        {"scaled identity comes out normalised", refScale(2, 2, 2), {0, 0, 0, 1}},
        // Not rotations: the conversion still starts from the largest diagonal entry, and a
        // tie goes to the later axis.
        {"largest diagonal entry last", refScale(0.3, -0.5, 0.6), {0, 0, 1, 0}},
        {"tie of the first and last diagonal entries", refScale(0.6, -0.7, 0.6), {0, 0, 1, 0}},
        {"tie of the first two diagonal entries", refScale(0.3, 0.3, -0.5), {0, 1, 0, 0}},
        {"tie of the last two diagonal entries", refScale(-0.5, 0.3, 0.3), {0, 0, 1, 0}},
    };
    // Angles stay below a half turn, so w = cos(angle/2) is positive and the expected component on
    // the axis is positive too. For example, 3.0 about x expects x = sin 1.5 and w = cos 1.5.
    for (char axis : {'x', 'y', 'z'}) {
        for (double angle : {0.3, 1.5, 2.5, 3.0}) {
            std::array<double, 4> q = {0, 0, 0, std::cos(angle / 2)};
            q[axis - 'x'] = std::sin(angle / 2);
            cases.push_back({"single axis", refAxisRotation(axis, angle), q});
        }
    }
    return cases;
}

TYPED_TEST(TransformMath, MatrixToQuatGivesKnownRotations)
{
    for (const QuatCase& c : quatCases()) {
        SCOPED_TRACE(c.name);
        // Prints the expected quaternion with each failure, since the case names repeat for
        // single-axis rotations.
        SCOPED_TRACE(::testing::PrintToString(c.expected));
        DGQuat<TypeParam> q;
        DGQuat<TypeParam>& returned = q.matrix4ToQuat(toMatrix<TypeParam>(c.matrix));
        EXPECT_EQ(&returned, &q);
        expectQuatNear(q, c.expected[0], c.expected[1], c.expected[2], c.expected[3]);
    }
}

TYPED_TEST(TransformMath, MatrixToQuatRoundTripsArbitraryRotations)
{
    // Angles up to a half turn about axes near each coordinate axis reach every branch of the
    // conversion (trace largest, and each of the three diagonal entries largest).
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    for (int trial = 0; trial < 60; ++trial) {
        Vec3 u = {jitter(this->random), jitter(this->random), jitter(this->random)};
        // Trials cycle the dominant axis x, y, z. The jitter keeps it dominant after normalising.
        u[trial % 3] += 1.0;
        const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& v : u)
            v /= n;
        // Angles run from pi x 0.5/60 to pi x 59.5/60, never reaching zero or a half turn. For
        // example, trial 0 turns about 0.026 radians about an axis near x.
        const double angle = kPi * (trial + 0.5) / 60.0;
        SCOPED_TRACE(angle);
        const Ref rotation = refRotation(u, angle);
        DGQuat<TypeParam> q;
        q.matrix4ToQuat(toMatrix<TypeParam>(rotation));
        const double s = std::sin(angle / 2);
        // The conversion may return either sign. The expected quaternion takes the sign of q.w, so
        // q and -q both pass.
        const double sign = q.w < 0 ? -1.0 : 1.0;
        const double bound = 10 * tolerance<TypeParam>();
        EXPECT_NEAR(q.x, sign * u[0] * s, bound);
        EXPECT_NEAR(q.y, sign * u[1] * s, bound);
        EXPECT_NEAR(q.z, sign * u[2] * s, bound);
        EXPECT_NEAR(q.w, sign * std::cos(angle / 2), bound);
        DGMatrix4<TypeParam> back;
        // quatToMatrix4 returns a reference to the matrix it fills.
        EXPECT_EQ(&q.quatToMatrix4(back), &back);
        expectMatrixNear(back, rotation);
    }
}

TYPED_TEST(TransformMath, QuatToMatrixOfAxisAngles)
{
    // (0.6, 0, 0.8) is a unit axis off the coordinate axes. The angles include zero, a negative
    // angle and a half turn.
    for (const Vec3& u : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{0.6, 0, 0.8}}) {
        for (double angle : {0.0, 0.7, -1.9, kPi}) {
            SCOPED_TRACE(angle);
            expectMatrixNear(toMatrix<TypeParam>(quatMatrixRef(axisAngleQuat<TypeParam>(u, angle))),
                             refRotation(u, angle));
        }
    }
}

// ---- quaternion blends --------------------------------------------------------------------

// Compares rotations rather than quaternions, so that q and -q count as equal.
template <typename T>
void expectSameRotation(const DGQuat<T>& q, const Ref& rotation)
{
    // The unit-length check stops a blend from passing with an unnormalised result whose rotation
    // matrix happens to fit.
    EXPECT_NEAR(q.length(), 1.0, tolerance<T>());
    expectMatrixNear(toMatrix<T>(quatMatrixRef(q)), rotation);
}

TYPED_TEST(TransformMath, LinearQuatBlend)
{
    using Q = DGQuat<TypeParam>;
    const Vec3 z = {0, 0, 1};
    struct Case {
        const char* name;
        double angle0, angle1, f, expectedAngle;
    };
    // Each case expects the angle to move in proportion to f. For the 160-degree case, a straight
    // mix of the two quaternions renormalised would give about 34.5 degrees at f = 0.25 instead of
    // 40, so that case separates the two methods.
    const Case cases[] = {
        {"start of a quarter turn", 0, kPi / 2, 0, 0},
        {"end of a quarter turn", 0, kPi / 2, 1, kPi / 2},
        {"halfway through a quarter turn", 0, kPi / 2, 0.5, kPi / 4},
        {"a quarter of the way through a turn of 160 degrees", 0.2, 0.2 + 8 * kPi / 9, 0.25,
         0.2 + 2 * kPi / 9},
        {"nearly equal rotations, halfway", 1.0, 1.01, 0.5, 1.005},
        {"equal rotations", 1.0, 1.0, 0.3, 1.0},
        {"across the half turn takes the short way", kPi - 0.1, kPi + 0.1, 0.5, kPi},
        {"across the half turn, nearly equal", kPi - 0.01, kPi + 0.01, 0.5, kPi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Q q0 = axisAngleQuat<TypeParam>(z, c.angle0);
        const Q q1 = axisAngleQuat<TypeParam>(z, c.angle1);
        const Ref expected = refAxisRotation('z', c.expectedAngle);
        expectSameRotation(Q::blendLinear(q0, q1, TypeParam(c.f)), expected);
        // The sign of either input is immaterial.
        expectSameRotation(Q::blendLinear(q0, q1 * TypeParam(-1), TypeParam(c.f)), expected);
    }
}

TYPED_TEST(TransformMath, QuadraticQuatBlend)
{
    using Q = DGQuat<TypeParam>;
    const Vec3 z = {0, 0, 1};
    const Q q0 = axisAngleQuat<TypeParam>(z, 0.1);
    const Q q1 = axisAngleQuat<TypeParam>(z, 0.1 + kPi / 3);
    const Q q2 = axisAngleQuat<TypeParam>(z, 0.1 + 2 * kPi / 3);
    // Evenly turning samples: the parabola of the angle is a straight line.
    for (double f : {-1.0, 0.0, 1.0, 0.5, -0.25}) {
        SCOPED_TRACE(f);
        // f = -1, 0 and 1 land on q0, q1 and q2. For example, f = -0.25 expects 0.1 + pi/4.
        const Ref expected = refAxisRotation('z', 0.1 + kPi / 3 * (1 + f));
        expectSameRotation(Q::blendQuadratic(q0, q1, q2, TypeParam(f)), expected);
        expectSameRotation(
            Q::blendQuadratic(q0, q1 * TypeParam(-1), q2 * TypeParam(-1), TypeParam(f)), expected);
    }
    // Nearly parallel first pair: the line from q0 through q1.
    const Q near1 = axisAngleQuat<TypeParam>(z, 0.11);
    expectSameRotation(Q::blendQuadratic(q0, near1, q2, TypeParam(0)), refAxisRotation('z', 0.11));
    // With q0 at 0.1 and near1 at 0.11, the blend must still reach q0 exactly at f = -1.
    expectSameRotation(Q::blendQuadratic(q0, near1, q2, TypeParam(-1)), refAxisRotation('z', 0.1));
}

TYPED_TEST(TransformMath, QuadraticQuatBlendReturningMotionStaysFinite)
{
    // q2 equal to q0: the dot product of a unit quaternion with itself may round past 1.
    using Q = DGQuat<TypeParam>;
    std::uniform_real_distribution<double> component(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        Vec3 u = {component(this->random), component(this->random), component(this->random)};
        const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& v : u)
            v /= n;
        // Angles from 0.015 to 3.0; q1 always lies 0.7 radians further about the same axis.
        const double angle = 3.0 * (trial + 1) / 200.0;
        Q q0 = axisAngleQuat<TypeParam>(u, angle);
        q0.normalize();
        const Q q1 = axisAngleQuat<TypeParam>(u, angle + 0.7);
        for (double f : {0.5, 1.0}) {
            const Q q = Q::blendQuadratic(q0, q1, q0, TypeParam(f));
            // The parabola through angle, angle + 0.7 and angle at f = -1, 0 and 1. For example, f
            // = 0.5 gives angle + 0.525, and f = 1 returns to angle.
            const double expectedAngle = angle + 0.7 * (1 - f * f);
            SCOPED_TRACE(trial);
            ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                        std::isfinite(q.w));
            const Ref expected = refRotation(u, expectedAngle);
            const Ref actual = quatMatrixRef(q);
            // The bound of 1e-3 is loose on purpose. The check is that the clamped dot product
            // gives a usable rotation, not high precision.
            for (int i = 0; i < 16; ++i)
                ASSERT_NEAR(actual[i], expected[i], 1e-3) << "element " << i;
        }
    }
}

// ---- matrix blends ------------------------------------------------------------------------

// scale x rotation about z x translation, the form the blends decompose.
Ref refSrt(const Vec3& scale, double angle, const Vec3& move)
{
    // Scale first, then the turn, then the move, as row vectors apply them.
    return refProduct({refScale(scale[0], scale[1], scale[2]), refAxisRotation('z', angle),
                       refTranslation(move[0], move[1], move[2])});
}

TYPED_TEST(TransformMath, LinearMatrixBlend)
{
    using M = DGMatrix4<TypeParam>;
    struct Case {
        const char* name;
        Ref m0, m1;
        double f;
        Ref expected;
    };
    // Expected results come from blending scale, angle and translation separately. For example,
    // "every part halfway" gives scale (1.5, 2, 2.5), angle (0.4 + 1.4)/2 = 0.9 and move (3, 4,
    // 5). In "mirrored ends" the -2 on x stays a scale while the angle goes from 0.4 to 0.7.
    const Case cases[] = {
        {"halfway through a quarter turn", refIdentity(), refAxisRotation('z', kPi / 2), 0.5,
         refAxisRotation('z', kPi / 4)},
        {"a rotated matrix blended with itself", refAxisRotation('z', kPi / 2),
         refAxisRotation('z', kPi / 2), 0.5, refAxisRotation('z', kPi / 2)},
        {"start", refSrt({2, 3, 4}, 0.4, {1, 2, 3}), refSrt({1, 1, 1}, 1.4, {5, 6, 7}), 0,
         refSrt({2, 3, 4}, 0.4, {1, 2, 3})},
        {"end", refSrt({2, 3, 4}, 0.4, {1, 2, 3}), refSrt({1, 1, 1}, 1.4, {5, 6, 7}), 1,
         refSrt({1, 1, 1}, 1.4, {5, 6, 7})},
        {"every part halfway", refSrt({2, 3, 4}, 0.4, {1, 2, 3}), refSrt({1, 1, 1}, 1.4, {5, 6, 7}),
         0.5, refSrt({1.5, 2, 2.5}, 0.9, {3, 4, 5})},
        {"mirrored ends", refSrt({-2, 1, 1}, 0.4, {0, 0, 0}), refSrt({-2, 1, 1}, 1.0, {2, 0, 0}),
         0.5, refSrt({-2, 1, 1}, 0.7, {1, 0, 0})},
        // A collapsed axis has no row to read its rotation from; a made-up one would turn the
        // other axes too (this one by about 127 degrees instead of 90).
        {"an axis collapsed to a plane", refSrt({1, 0, 2}, kPi / 2, {0, 0, 0}),
         refSrt({1, 0, 2}, kPi / 2, {0, 0, 0}), 0.5, refSrt({1, 0, 2}, kPi / 2, {0, 0, 0})},
        {"an axis collapsed to a plane, moving", refSrt({1, 0, 2}, kPi / 2, {0, 0, 0}),
         refSrt({1, 0, 2}, kPi / 2, {4, 0, 0}), 0.25, refSrt({1, 0, 2}, kPi / 2, {1, 0, 0})},
        // A mirror in y is a scale: carrying it on x instead would add a half turn that the
        // blend then unwinds, squashing x on the way.
        {"a mirror in y shrinks y alone", refScale(1, -1, 1), refIdentity(), 0.25,
         refScale(1, -0.5, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const M m0 = toMatrix<TypeParam>(c.m0);
        const M m1 = toMatrix<TypeParam>(c.m1);
        M out;
        // blendMatrixLinear returns a reference to its output argument.
        EXPECT_EQ(&DGMath::blendMatrixLinear(m0, m1, TypeParam(c.f), out), &out);
        expectMatrixNear(out, c.expected);
        // As with mult, writing into either input must give the bytes of the unaliased call.
        M into0 = m0;
        DGMath::blendMatrixLinear(into0, m1, TypeParam(c.f), into0);
        expectBytesEqual(into0, out);
        M into1 = m1;
        DGMath::blendMatrixLinear(m0, into1, TypeParam(c.f), into1);
        expectBytesEqual(into1, out);
    }
}

TYPED_TEST(TransformMath, QuadraticMatrixBlend)
{
    using M = DGMatrix4<TypeParam>;
    const M m0 = toMatrix<TypeParam>(refSrt({1, 2, 1}, 0.2, {0, 0, 0}));
    const M m1 = toMatrix<TypeParam>(refSrt({2, 2, 1}, 0.5, {1, 1, 0}));
    const M m2 = toMatrix<TypeParam>(refSrt({4, 2, 1}, 0.8, {4, 0, 2}));
    struct Case {
        double f;
        Ref expected;
    };
    // Each entry in the f = 0.5 case comes from the parabola a1 + f(a2 - a0)/2 + f^2(a2 - 2a1 +
    // a0)/2. For example, scale x from 1, 2, 4 gives 2 + 0.75 + 0.125 = 2.875. Translation y from
    // 0, 1, 0 gives 1 - 0.25 = 0.75. The angles 0.2, 0.5, 0.8 lie on a line, so they give 0.65.
    const Case cases[] = {
        {-1, toRef(m0)},
        {0, toRef(m1)},
        {1, toRef(m2)},
        // Parabolas through the three samples at f = 0.5.
        {0.5, refSrt({2.875, 2, 1}, 0.65, {2.25, 0.75, 0.75})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        M out;
        EXPECT_EQ(&DGMath::blendMatrixQuadratic(m0, m1, m2, TypeParam(c.f), out), &out);
        expectMatrixNear(out, c.expected);
        M into2 = m2;
        DGMath::blendMatrixQuadratic(m0, m1, into2, TypeParam(c.f), into2);
        expectBytesEqual(into2, out);
    }

    // Three equal samples stay put, also with a collapsed axis or a mirror.
    for (const Ref& same :
         {refSrt({1, 0, 2}, kPi / 2, {1, 2, 3}), refSrt({1, -1, 1}, 0.3, {0, 0, 0})}) {
        const M m = toMatrix<TypeParam>(same);
        M out;
        // The zero y scale and the y mirror must both come back unchanged at f = 0.5.
        DGMath::blendMatrixQuadratic(m, m, m, TypeParam(0.5), out);
        expectMatrixNear(out, same);
    }
}

// ---- transform records --------------------------------------------------------------------

const double kNeutral[28] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

template <typename T>
void load(DGTransform<T>& t, const double p[28])
{
    // Narrows into the record. stored() reads the rounded values back, so references can use
    // exactly what the record holds.
    for (int i = 0; i < 28; ++i)
        t.param[i] = static_cast<T>(p[i]);
}

template <typename T>
std::array<double, 28> stored(const DGTransform<T>& t)
{
    std::array<double, 28> p;
    for (int i = 0; i < 28; ++i)
        p[i] = t.param[i];
    return p;
}

TYPED_TEST(TransformMath, NeutralRecordGivesExactIdentity)
{
    // Default construction must give the neutral record: scales and uniform scale 1, everything
    // else 0, both orders 0.
    DGTransform<TypeParam> t;
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(t.param[i], TypeParam(kNeutral[i])) << DGTransform<TypeParam>::ParamName[i];
    EXPECT_EQ(t.rotateOrder, 0);
    EXPECT_EQ(t.transformOrder, 0);
    // Exact bytes, not a tolerance: neutral parameters must add neither rounding nor negative
    // zeros.
    expectBytesEqual(t.matrix(), DGMatrix4<TypeParam>::Identity);

    // Negative zeros equal 0, so they are neutral too and leave no trace in the result.
    for (int i : {DGTransform<TypeParam>::kTranslateX, DGTransform<TypeParam>::kRotateZ,
                  DGTransform<TypeParam>::kShearXY, DGTransform<TypeParam>::kRotatePivotY})
        t.param[i] = -TypeParam(0);
    expectBytesEqual(t.matrix(), DGMatrix4<TypeParam>::Identity);

    // Orders alone change nothing; reset() brings back the neutral record.
    t.rotateOrder = 4;
    t.transformOrder = 5;
    expectBytesEqual(t.matrix(), DGMatrix4<TypeParam>::Identity);
    t.param[DGTransform<TypeParam>::kShearYZ] = 3;
    t.param[DGTransform<TypeParam>::kScaleY] = 2;
    t.reset();
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(t.param[i], TypeParam(kNeutral[i])) << DGTransform<TypeParam>::ParamName[i];
    EXPECT_EQ(t.rotateOrder, 0);
    EXPECT_EQ(t.transformOrder, 0);
    // No matrix() call came after the last changes. So result still holds the identity computed
    // before them, and this checks reset() did not disturb it.
    expectBytesEqual(t.result, DGMatrix4<TypeParam>::Identity);
}

// A name for the trace and all 28 parameter values in index order.
struct ParameterSet {
    const char* name;
    double p[28];
};

// Every channel away from neutral, and two sets that leave whole groups out.
const ParameterSet kParameterSets[] = {
    {"every channel",
     {1.5,  -2,   0.75, 0.3,  -0.6, 1.1, 1.2,  0.8,  -1.4, 0.5, -0.25, 1,   0.2,  0.4,
      -0.6, -0.2, 0.35, 0.15, 1.3,  0.1, -0.3, 0.45, -0.7, 0.6, 0.3,   0.9, -0.1, 0.2}},
    {"rotation about pivots only", {0, 0, 0,   1.2, 0.4, -0.9, 1, 1, 1, 2, -1, 0.5, 0.5, 0,
                                    0, 0, 0.8, 0,   1,   0,    0, 0, 0, 0, 0,  0,   0,   0}},
    {"scale, shear and translation", {-3, 1, 2, 0, 0,   0,   2, 0.5,  1.5, 0, 0, 0, 0,   0,
                                      0,  0, 0, 0, 0.5, 0.4, 0, -0.2, 1,   2, 3, 0, 0.5, 0}},
};

TYPED_TEST(TransformMath, MatrixMatchesReferenceForEveryOrder)
{
    // 6, 7, -1 and 1000 lie outside 0 to 5, and the reference maps them to order 0. Each set is
    // checked under all 100 pairs.
    const int orders[] = {0, 1, 2, 3, 4, 5, 7, -1, 6, 1000};
    for (const ParameterSet& set : kParameterSets) {
        SCOPED_TRACE(set.name);
        DGTransform<TypeParam> t;
        load(t, set.p);
        // Built from the narrowed values, so float rounding of the inputs is not counted as error.
        const std::array<double, 28> p = stored(t);
        for (int rotateOrder : orders) {
            for (int transformOrder : orders) {
                SCOPED_TRACE("rotateOrder " + std::to_string(rotateOrder) + ", transformOrder " +
                             std::to_string(transformOrder));
                t.rotateOrder = rotateOrder;
                t.transformOrder = transformOrder;
                const Ref expected =
                    refTransform(p.data(), rotateOrder >= 0 && rotateOrder <= 5 ? rotateOrder : 0,
                                 transformOrder >= 0 && transformOrder <= 5 ? transformOrder : 0);
                expectMatrixNear(t.matrix(), expected);
            }
        }
        // The same record went through 100 matrix() calls, so any write to param would have shown
        // up here.
        EXPECT_EQ(stored(t), p) << "matrix() must not change the parameters";
    }
}

TYPED_TEST(TransformMath, OrdersOutOfRangeBehaveExactlyAsZero)
{
    DGTransform<TypeParam> t;
    load(t, kParameterSets[0].p);
    const DGMatrix4<TypeParam> atZero = t.matrix();
    for (int order : {6, 7, -1, -100}) {
        SCOPED_TRACE(order);
        t.rotateOrder = order;
        t.transformOrder = 0;
        // Out-of-range orders must take exactly the order-0 path, down to the last bit.
        expectBytesEqual(t.matrix(), atZero);
        t.rotateOrder = 0;
        t.transformOrder = order;
        expectBytesEqual(t.matrix(), atZero);
    }
}

struct PointCase {
    const char* name;
    // Only the listed parameters change on a neutral record; all the rest keep their neutral
    // values.
    std::vector<std::pair<int, double>> params;  // parameter number, value
    int transformOrder;
    Vec3 point;
    Vec3 expected;
};

TYPED_TEST(TransformMath, PointsMoveAsDescribed)
{
    using X = DGTransform<TypeParam>;
    const double quarter = kPi / 2;
    // Worked traces: under order 5 ("TRS"), (1, 0, 0) moves to (6, 0, 0) and turns to (0, 6, 0).
    // Turning (2, 0, 0) about the pivot (1, 0, 0) goes via (1, 0, 0) - to (0, 1, 0) - to (1, 1,
    // 0). The scale pivot translate acts before the turn under order 0, so (1, 0, 0) becomes (2,
    // 0, 0) and then (0, 2, 0).
    const PointCase cases[] = {
        {"turn about z, then translate",
         {{X::kTranslateX, 5}, {X::kRotateZ, quarter}},
         0,
         {1, 0, 0},
         {5, 1, 0}},
        {"translate, then turn about z",
         {{X::kTranslateX, 5}, {X::kRotateZ, quarter}},
         5,
         {1, 0, 0},
         {0, 6, 0}},
        {"rotate pivot stays fixed",
         {{X::kRotateZ, quarter}, {X::kRotatePivotX, 1}},
         0,
         {1, 0, 0},
         {1, 0, 0}},
        {"turn about the rotate pivot",
         {{X::kRotateZ, quarter}, {X::kRotatePivotX, 1}},
         0,
         {2, 0, 0},
         {1, 1, 0}},
        {"x turns y toward z", {{X::kRotateX, quarter}}, 0, {0, 1, 0}, {0, 0, 1}},
        {"y turns z toward x", {{X::kRotateY, quarter}}, 0, {0, 0, 1}, {1, 0, 0}},
        {"rotate axis turns like rotate", {{X::kRotateAxisZ, quarter}}, 0, {1, 0, 0}, {0, 1, 0}},
        {"uniform scale multiplies each scale",
         {{X::kScaleX, 2}, {X::kUniformScale, 3}},
         0,
         {1, 1, 1},
         {6, 3, 3}},
        {"scale pivot stays fixed",
         {{X::kScaleX, 2}, {X::kScalePivotX, 1}},
         0,
         {1, 0, 0},
         {1, 0, 0}},
        {"scale about the scale pivot",
         {{X::kScaleX, 2}, {X::kScalePivotX, 1}},
         0,
         {2, 0, 0},
         {3, 0, 0}},
        {"shear of x by y", {{X::kShearXY, 2}}, 0, {0, 1, 0}, {2, 1, 0}},
        {"shear of x by z", {{X::kShearXZ, 3}}, 0, {0, 0, 1}, {3, 0, 1}},
        {"shear of y by z", {{X::kShearYZ, 4}}, 0, {0, 0, 1}, {0, 4, 1}},
        {"scale pivot translate offsets",
         {{X::kScalePivotTranslateX, 1},
          {X::kScalePivotTranslateY, 2},
          {X::kScalePivotTranslateZ, 3}},
         0,
         {0, 0, 0},
         {1, 2, 3}},
        {"rotate pivot translate comes after the turn",
         {{X::kRotatePivotTranslateX, 1}, {X::kRotateZ, quarter}},
         0,
         {1, 0, 0},
         {1, 1, 0}},
        {"scale pivot translate comes before the turn",
         {{X::kScalePivotTranslateX, 1}, {X::kRotateZ, quarter}},
         0,
         {1, 0, 0},
         {0, 2, 0}},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        X t;
        for (const auto& [index, value] : c.params)
            t.param[index] = static_cast<TypeParam>(value);
        t.transformOrder = c.transformOrder;
        // transformPoint applies the matrix to a row vector, the same convention refTransform
        // uses.
        const Vec3 moved = transformPoint(t.matrix(), c.point);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(moved[i], c.expected[i], 10 * tolerance<TypeParam>()) << "axis " << i;
    }
}

TYPED_TEST(TransformMath, SingleRotationUsesSineAndCosineOfItsPrecision)
{
    DGTransform<TypeParam> t;
    const TypeParam angle = TypeParam(0.7);
    t.param[DGTransform<TypeParam>::kRotateY] = angle;
    const DGMatrix4<TypeParam>& m = t.matrix();
    // With only rotateY set, the entries must equal these values exactly. The matrix holds T's own
    // sine and cosine, untouched by any neutral factor.
    const TypeParam c = std::cos(angle);  // the float overload for float
    const TypeParam s = std::sin(angle);
    EXPECT_EQ(m[0], c);
    // A turn about y puts (c, 0, -s) in row 0 and (s, 0, c) in row 2, as refRotation gives for u =
    // y.
    EXPECT_EQ(m[2], -s);
    EXPECT_EQ(m[8], s);
    EXPECT_EQ(m[10], c);
    EXPECT_EQ(m[5], TypeParam(1));
}

TYPED_TEST(TransformMath, NaNParameterReachesTheResult)
{
    for (int index = 0; index < 28; ++index) {
        SCOPED_TRACE(DGTransform<TypeParam>::ParamName[index]);
        DGTransform<TypeParam> t;
        // Each parameter in turn becomes NaN on an otherwise neutral record. Even a pivot whose
        // two moves would cancel for finite values must pass it on, since NaN - NaN is NaN.
        t.param[index] = std::numeric_limits<TypeParam>::quiet_NaN();
        const DGMatrix4<TypeParam>& m = t.matrix();
        double values[16];
        for (int i = 0; i < 16; ++i)
            values[i] = m[i];
        EXPECT_TRUE(hasNaN(values, 16));
    }
}

TYPED_TEST(TransformMath, MatrixRewritesTheSameResult)
{
    DGTransform<TypeParam> t;
    t.param[DGTransform<TypeParam>::kTranslateY] = 2;
    // matrix() returns t.result itself. Each call rewrites it in full, so nothing from a previous
    // call is left behind.
    DGMatrix4<TypeParam>& first = t.matrix();
    EXPECT_EQ(&first, &t.result);
    EXPECT_EQ(first[13], TypeParam(2));
    t.param[DGTransform<TypeParam>::kTranslateY] = 0;
    t.param[DGTransform<TypeParam>::kScaleZ] = 4;
    DGMatrix4<TypeParam>& second = t.matrix();
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(first[13], TypeParam(0));
    EXPECT_EQ(first[10], TypeParam(4));
    t.param[DGTransform<TypeParam>::kScaleZ] = 1;
    t.matrix();
    // Back at neutral parameters, the same result object must hold the exact identity again.
    expectBytesEqual(first, DGMatrix4<TypeParam>::Identity);
}

}  // namespace
