#pragma once
// Scalar helpers and the matrix product shared by the DG templates.
#include <caf/CafExport.h>
#include <caf/DGMatrix4.h>

#include <math.h>

namespace DGMath {
/// Sine, cosine, arc cosine and square root at the precision of the argument: the float forms
/// call sinf, cosf, acosf and sqrtf, so float records never take a detour through double and
/// give the same bits on every call site.
inline float sine(float v)
{
    return ::sinf(v);
}
inline double sine(double v)
{
    return ::sin(v);
}
inline float cosine(float v)
{
    return ::cosf(v);
}
inline double cosine(double v)
{
    return ::cos(v);
}
inline float arcCosine(float v)
{
    return ::acosf(v);
}
inline double arcCosine(double v)
{
    return ::acos(v);
}
inline float squareRoot(float v)
{
    return ::sqrtf(v);
}
inline double squareRoot(double v)
{
    return ::sqrt(v);
}

/// The straight blend a x (1 - f) + b x f: a at f = 0, b at f = 1.
template <typename T>
T linearBlend(T a, T b, T f);

/// The parabola through a, b and c placed at f = -1, 0 and +1:
/// (c - a) x 0.5 x f + (a - 2b + c) x 0.5 x f x f + b.
template <typename T>
T quadraticBlend(T a, T b, T c, T f);

/// Sets `out` to a x b (a applies first) and returns `out`. `out` may be `a` or `b`.
/// When either operand is byte for byte the identity the other is copied. When element 11 is
/// exactly 0 in both operands they are taken as affine: column 3 of the result is set to
/// (0, 0, 0, 1) without being computed, whatever elements 3 and 7 of the operands hold.
template <typename T, typename U>
CAF_API DGMatrix4<T>& mult(const DGMatrix4<T>& a, const DGMatrix4<U>& b, DGMatrix4<T>& out);
}  // namespace DGMath

template <typename T>
inline T DGMath::linearBlend(T a, T b, T f)
{
    return a * (T(1) - f) + b * f;
}

template <typename T>
inline T DGMath::quadraticBlend(T a, T b, T c, T f)
{
    const T half = T(0.5);
    return (c - a) * half * f + (a - T(2) * b + c) * half * f * f + b;
}

template <typename T, typename U>
DGMatrix4<T>& DGMath::mult(const DGMatrix4<T>& a, const DGMatrix4<U>& b, DGMatrix4<T>& out)
{
    if (b.isIdentity()) {
        if (&out != &a)
            out = a;
        return out;
    }
    if (a.isIdentity()) {
        // Element by element, so this is safe when out is b.
        for (int i = 0; i < 16; ++i)
            out.m[i] = static_cast<T>(b.m[i]);
        return out;
    }
    // The product goes to a temporary first because out may be either operand.
    DGMatrix4<T> product;
    const bool fullColumn3 = a.m[11] != T(0) || b.m[11] != U(0);
    const int columns = fullColumn3 ? 4 : 3;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < columns; ++c) {
            T sum = a.m[4 * r] * static_cast<T>(b.m[c]);
            for (int k = 1; k < 4; ++k)
                sum += a.m[4 * r + k] * static_cast<T>(b.m[4 * k + c]);
            product.m[4 * r + c] = sum;
        }
    }
    if (!fullColumn3) {
        product.m[3] = T(0);
        product.m[7] = T(0);
        product.m[11] = T(0);
        product.m[15] = T(1);
    }
    out = product;
    return out;
}

extern template DGMatrix4<float>&
DGMath::mult<float, float>(const DGMatrix4<float>&, const DGMatrix4<float>&, DGMatrix4<float>&);
extern template DGMatrix4<double>& DGMath::mult<double, double>(const DGMatrix4<double>&,
                                                                const DGMatrix4<double>&,
                                                                DGMatrix4<double>&);
