#pragma once
// Rotation quaternion, its conversions to and from matrices, and the matrix blends built on it.
#include <caf/CafExport.h>
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>

#include <cmath>
#include <limits>

/// A quaternion of T (float or double): vector part x, y, z and scalar part w, in that order.
/// A rotation by angle a about the unit axis u is (u sin(a/2), cos(a/2)). A default-constructed
/// quaternion is the identity rotation (0, 0, 0, 1).
template <typename T>
class CAF_API DGQuat {
public:
    T x = 0;
    T y = 0;
    T z = 0;
    T w = 1;

    /// Sets this quaternion to the rotation of the upper 3x3 block of `m`, normalised, and
    /// returns *this. The block must be a pure rotation with element 15 equal to 1 (divide any
    /// scale out of the rows first); for anything else the result is only some quaternion, and
    /// degenerate input may give NaN components. A zero-length result is not normalised.
    template <typename U>
    DGQuat& matrix4ToQuat(const DGMatrix4<U>& m);

    /// Writes the rotation matrix of this quaternion, which must be of unit length, into `out`
    /// (row-vector form, translation 0, element 15 is 1) and returns `out`.
    DGMatrix4<T>& quatToMatrix4(DGMatrix4<T>& out) const;

    /// Four-component dot product.
    T dot(const DGQuat& q) const;
    /// Euclidean length of the four components.
    T length() const;
    /// Divides the four components by the length unless it is 0; returns *this.
    DGQuat& normalize();

    /// Component-wise sum, difference and scaling; results are not normalised.
    DGQuat operator+(const DGQuat& q) const;
    DGQuat operator-(const DGQuat& q) const;
    DGQuat operator*(T s) const;

    /// Blend of two unit quaternions: q0 at f = 0, q1 at f = 1 (or -q1: q1 is negated first
    /// when that brings it nearer q0, so the blend takes the shorter way). Nearly parallel
    /// inputs (|q0 . q1| > 0.9995) are blended linearly and normalised; others along the great
    /// arc through them.
    static DGQuat blendLinear(const DGQuat& q0, const DGQuat& q1, T f);

    /// Blend of three unit quaternions placed at f = -1, 0 and +1 (q1 and q2 taken with the sign
    /// nearer q0). The result stays on the arc through q0 and q1; its angle from q0 is the
    /// parabola through 0, the angle of q1 and the angle of q2 (both measured from q0), so q2
    /// contributes only its distance from q0: it is reached at f = 1 only when it lies on that
    /// arc.
    static DGQuat blendQuadratic(const DGQuat& q0, const DGQuat& q1, const DGQuat& q2, T f);
};

namespace DGMath {
/// Blends two affine matrices: m0 at f = 0, m1 at f = 1. Each is split into per-axis scales
/// (the lengths of rows 0 to 2), a rotation and the translation (elements 12 to 14); the parts
/// are blended separately (the rotation through `DGQuat::blendLinear`) and recombined as
/// scale x rotation x translation into `out`, which may be either input. Returns `out`; the
/// result is always affine. Matrices of the form scale x rotation x translation come back
/// unchanged at the ends; a shear is not kept. An axis scaled to 0 keeps the turn of the
/// others, and a mirror is carried by a negative scale on one axis (a plain mirror such as
/// diag(-1, 1, 1) blends as a scale alone).
template <typename T>
CAF_API DGMatrix4<T>& blendMatrixLinear(const DGMatrix4<T>& m0, const DGMatrix4<T>& m1, T f,
                                        DGMatrix4<T>& out);

/// Blends three affine matrices placed at f = -1, 0 and +1 by the parabola through them
/// (rotation through `DGQuat::blendQuadratic`), recombined as in `blendMatrixLinear`.
/// `out` may be any of the inputs. Returns `out`.
template <typename T>
CAF_API DGMatrix4<T>& blendMatrixQuadratic(const DGMatrix4<T>& m0, const DGMatrix4<T>& m1,
                                           const DGMatrix4<T>& m2, T f, DGMatrix4<T>& out);
}  // namespace DGMath

template <typename T>
template <typename U>
DGQuat<T>& DGQuat<T>::matrix4ToQuat(const DGMatrix4<U>& m)
{
    const auto at = [&m](int r, int c) { return static_cast<T>(m.m[4 * r + c]); };
    const T half = T(0.5);
    const T four = T(4);
    const T diagonal[3] = {at(0, 0), at(1, 1), at(2, 2)};
    // The largest diagonal entry; a tie goes to the later index.
    int i;
    if (diagonal[0] > diagonal[1])
        i = diagonal[0] > diagonal[2] ? 0 : 2;
    else
        i = diagonal[1] > diagonal[2] ? 1 : 2;
    const T trace = diagonal[0] + diagonal[1] + diagonal[2];
    if (trace > diagonal[i]) {
        w = half * DGMath::squareRoot(trace + at(3, 3));
        const T divisor = four * w;
        x = (at(1, 2) - at(2, 1)) / divisor;
        y = (at(2, 0) - at(0, 2)) / divisor;
        z = (at(0, 1) - at(1, 0)) / divisor;
    } else {
        // Starting from the largest component keeps the divisor away from 0.
        const int j = (i + 1) % 3;
        const int k = (i + 2) % 3;
        T q[3];
        q[i] = half * DGMath::squareRoot(at(i, i) - at(j, j) - at(k, k) + at(3, 3));
        const T divisor = four * q[i];
        q[j] = (at(i, j) + at(j, i)) / divisor;
        q[k] = (at(i, k) + at(k, i)) / divisor;
        w = (at(j, k) - at(k, j)) / divisor;
        x = q[0];
        y = q[1];
        z = q[2];
    }
    return normalize();
}

template <typename T>
DGMatrix4<T>& DGQuat<T>::quatToMatrix4(DGMatrix4<T>& out) const
{
    const T one = T(1);
    const T two = T(2);
    out.m[0] = one - two * (y * y + z * z);
    out.m[1] = two * (x * y + z * w);
    out.m[2] = two * (x * z - w * y);
    out.m[3] = T(0);
    out.m[4] = two * (x * y - z * w);
    out.m[5] = one - two * (x * x + z * z);
    out.m[6] = two * (y * z + w * x);
    out.m[7] = T(0);
    out.m[8] = two * (x * z + w * y);
    out.m[9] = two * (y * z - w * x);
    out.m[10] = one - two * (x * x + y * y);
    out.m[11] = T(0);
    out.m[12] = T(0);
    out.m[13] = T(0);
    out.m[14] = T(0);
    out.m[15] = one;
    return out;
}

template <typename T>
inline T DGQuat<T>::dot(const DGQuat& q) const
{
    return x * q.x + y * q.y + z * q.z + w * q.w;
}

template <typename T>
inline T DGQuat<T>::length() const
{
    return DGMath::squareRoot(dot(*this));
}

template <typename T>
DGQuat<T>& DGQuat<T>::normalize()
{
    const T n = length();
    if (n != T(0)) {
        x /= n;
        y /= n;
        z /= n;
        w /= n;
    }
    return *this;
}

template <typename T>
inline DGQuat<T> DGQuat<T>::operator+(const DGQuat& q) const
{
    return DGQuat{x + q.x, y + q.y, z + q.z, w + q.w};
}

template <typename T>
inline DGQuat<T> DGQuat<T>::operator-(const DGQuat& q) const
{
    return DGQuat{x - q.x, y - q.y, z - q.z, w - q.w};
}

template <typename T>
inline DGQuat<T> DGQuat<T>::operator*(T s) const
{
    return DGQuat{x * s, y * s, z * s, w * s};
}

template <typename T>
DGQuat<T> DGQuat<T>::blendLinear(const DGQuat& q0, const DGQuat& q1In, T f)
{
    // q and -q are the same rotation. Matrices give either sign (the sign flips where the
    // conversion changes branch, e.g. as a turn passes 180 degrees), and blending across
    // hemispheres would pass through the zero quaternion or go the long way round.
    T d = q0.dot(q1In);
    const DGQuat q1 = d < T(0) ? q1In * T(-1) : q1In;
    if (d < T(0))
        d = -d;
    if (d > T(0.9995)) {
        // The arc is too short for its sine to divide by safely; a straight blend is as good.
        DGQuat q = q0 * (T(1) - f) + q1 * f;
        return q.normalize();
    }
    const T angle = DGMath::arcCosine(d) * f;
    DGQuat toward = q1 - q0 * d;
    toward.normalize();
    return q0 * DGMath::cosine(angle) + toward * DGMath::sine(angle);
}

template <typename T>
DGQuat<T> DGQuat<T>::blendQuadratic(const DGQuat& q0, const DGQuat& q1In, const DGQuat& q2In, T f)
{
    // Same hemisphere as q0 for both, as in blendLinear.
    T d01 = q0.dot(q1In);
    const DGQuat q1 = d01 < T(0) ? q1In * T(-1) : q1In;
    if (d01 < T(0))
        d01 = -d01;
    if (d01 > T(0.9995)) {
        // The line from q0 through q1, evaluated at 1 + f.
        DGQuat q = q0 * (-f) + q1 * (T(1) + f);
        return q.normalize();
    }
    T d02 = q0.dot(q2In);
    if (d02 < T(0))
        d02 = -d02;
    // Rounding can push the dot product of two unit quaternions just past 1 (q2 equal to q0
    // is common: a motion that returns); the arc cosine would turn that into NaN.
    if (d02 > T(1))
        d02 = T(1);
    const T angle = DGMath::quadraticBlend(T(0), DGMath::arcCosine(d01), DGMath::arcCosine(d02), f);
    DGQuat toward = q1 - q0 * d01;
    toward.normalize();
    return q0 * DGMath::cosine(angle) + toward * DGMath::sine(angle);
}

namespace DGMath {
namespace Detail {
// Cross product of two 3-vectors.
template <typename T>
void cross(const T a[3], const T b[3], T out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Length of a 3-vector, scaled by its largest component first so that large values do not
// overflow and an axis-aligned row keeps its exact length (|a| comes back exactly).
template <typename T>
T rowLength(const T v[3])
{
    if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]))
        return std::numeric_limits<T>::quiet_NaN();
    T largest = std::fabs(v[0]);
    for (int i = 1; i < 3; ++i)
        if (std::fabs(v[i]) > largest)
            largest = std::fabs(v[i]);
    if (largest == T(0))
        return T(0);
    T sum = T(0);
    for (int i = 0; i < 3; ++i) {
        const T c = v[i] / largest;
        sum += c * c;
    }
    return largest * squareRoot(sum);
}

// Splits the upper 3x3 block of an affine matrix M = D x R into per-axis scales D (the row
// lengths; with row vectors each row of R is scaled by its own factor) and the rotation R.
// Reading the scales off the diagonal instead would mistake cosines for scales and squash a
// rotated object even when both samples agree.
//
// A row of length 0 (an axis collapsed to a plane) has scale 0; its rotation row is rebuilt
// from the other two so the rotation stays proper (an arbitrary row would make the quaternion
// turn the object by a wrong angle), or taken from the identity when more than one row is
// gone. A mirror has no rotation quaternion, so a negative determinant gives one axis a
// negative scale: the one whose rotation row points most against its own axis, so that a
// plain mirror diag(-1, 1, 1) comes out as a scale with no rotation at all.
template <typename T>
void splitScaleRotation(const DGMatrix4<T>& m, T scale[3], DGQuat<T>& rotation)
{
    T rows[3][3];
    int zeroRows = 0;
    int zeroRow = -1;
    for (int i = 0; i < 3; ++i) {
        const T* row = m.m + 4 * i;
        const T length = rowLength(row);
        scale[i] = length;
        for (int c = 0; c < 3; ++c)
            rows[i][c] = length != T(0) ? row[c] / length : (c == i ? T(1) : T(0));
        if (length == T(0)) {
            ++zeroRows;
            zeroRow = i;
        }
    }
    if (zeroRows == 1) {
        // Row i of a proper rotation is the cross product of the next two rows, cyclically.
        T rebuilt[3];
        cross(rows[(zeroRow + 1) % 3], rows[(zeroRow + 2) % 3], rebuilt);
        const T length = rowLength(rebuilt);
        if (length != T(0))
            for (int c = 0; c < 3; ++c)
                rows[zeroRow][c] = rebuilt[c] / length;
    }
    T normal[3];
    cross(rows[1], rows[2], normal);
    const T determinant = rows[0][0] * normal[0] + rows[0][1] * normal[1] + rows[0][2] * normal[2];
    if (determinant < T(0)) {
        int flip = 0;
        for (int i = 1; i < 3; ++i)
            if (rows[i][i] < rows[flip][flip])
                flip = i;
        scale[flip] = -scale[flip];
        for (int c = 0; c < 3; ++c)
            rows[flip][c] = -rows[flip][c];
    }
    DGMatrix4<T> turn;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            turn.m[4 * r + c] = rows[r][c];
    rotation.matrix4ToQuat(turn);
}

// Recombines blended parts as scale x rotation x translation.
template <typename T>
DGMatrix4<T>& composeBlend(const T scale[3], const DGQuat<T>& rotation, const T translation[3],
                           DGMatrix4<T>& out)
{
    DGMatrix4<T> scaleMatrix;
    scaleMatrix.m[0] = scale[0];
    scaleMatrix.m[5] = scale[1];
    scaleMatrix.m[10] = scale[2];
    DGMatrix4<T> move;
    for (int i = 0; i < 3; ++i)
        move.m[12 + i] = translation[i];
    DGMatrix4<T> turn;
    rotation.quatToMatrix4(turn);
    mult(scaleMatrix, turn, out);
    return mult(out, move, out);
}
}  // namespace Detail
}  // namespace DGMath

template <typename T>
DGMatrix4<T>& DGMath::blendMatrixLinear(const DGMatrix4<T>& m0, const DGMatrix4<T>& m1, T f,
                                        DGMatrix4<T>& out)
{
    T scale0[3];
    T scale1[3];
    DGQuat<T> q0;
    DGQuat<T> q1;
    Detail::splitScaleRotation(m0, scale0, q0);
    Detail::splitScaleRotation(m1, scale1, q1);
    T scale[3];
    T translation[3];
    for (int i = 0; i < 3; ++i) {
        scale[i] = linearBlend(scale0[i], scale1[i], f);
        translation[i] = linearBlend(m0.m[12 + i], m1.m[12 + i], f);
    }
    return Detail::composeBlend(scale, DGQuat<T>::blendLinear(q0, q1, f), translation, out);
}

template <typename T>
DGMatrix4<T>& DGMath::blendMatrixQuadratic(const DGMatrix4<T>& m0, const DGMatrix4<T>& m1,
                                           const DGMatrix4<T>& m2, T f, DGMatrix4<T>& out)
{
    T scale0[3];
    T scale1[3];
    T scale2[3];
    DGQuat<T> q0;
    DGQuat<T> q1;
    DGQuat<T> q2;
    Detail::splitScaleRotation(m0, scale0, q0);
    Detail::splitScaleRotation(m1, scale1, q1);
    Detail::splitScaleRotation(m2, scale2, q2);
    T scale[3];
    T translation[3];
    for (int i = 0; i < 3; ++i) {
        scale[i] = quadraticBlend(scale0[i], scale1[i], scale2[i], f);
        translation[i] = quadraticBlend(m0.m[12 + i], m1.m[12 + i], m2.m[12 + i], f);
    }
    return Detail::composeBlend(scale, DGQuat<T>::blendQuadratic(q0, q1, q2, f), translation, out);
}

extern template class DGQuat<float>;
extern template class DGQuat<double>;
extern template DGQuat<float>& DGQuat<float>::matrix4ToQuat<float>(const DGMatrix4<float>&);
extern template DGQuat<double>& DGQuat<double>::matrix4ToQuat<double>(const DGMatrix4<double>&);
extern template DGMatrix4<float>& DGMath::blendMatrixLinear<float>(const DGMatrix4<float>&,
                                                                   const DGMatrix4<float>&, float,
                                                                   DGMatrix4<float>&);
extern template DGMatrix4<double>& DGMath::blendMatrixLinear<double>(const DGMatrix4<double>&,
                                                                     const DGMatrix4<double>&,
                                                                     double, DGMatrix4<double>&);
extern template DGMatrix4<float>& DGMath::blendMatrixQuadratic<float>(const DGMatrix4<float>&,
                                                                      const DGMatrix4<float>&,
                                                                      const DGMatrix4<float>&,
                                                                      float, DGMatrix4<float>&);
extern template DGMatrix4<double>& DGMath::blendMatrixQuadratic<double>(const DGMatrix4<double>&,
                                                                        const DGMatrix4<double>&,
                                                                        const DGMatrix4<double>&,
                                                                        double, DGMatrix4<double>&);
