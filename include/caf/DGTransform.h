#pragma once
// Transform-parameter record: thirty named channels turned into one 4x4 matrix.
#include <caf/CafExport.h>
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>

/// The parameters of a transform (translate, rotate, scale, shear, pivots, rotate axis, uniform
/// scale, rotate order, transform order) and the matrix they give. Angles are in radians.
/// A default-constructed record holds the neutral values: 1 for the three scales and the uniform
/// scale, 0 for everything else, so its matrix is exactly `DGMatrix4<T>::Identity`.
template <typename T>
class CAF_API DGTransform {
public:
    /// Parameter numbers: indices into `param` (0 to 27) and into `ParamName` (0 to 30).
    enum Param {
        kTranslateX,
        kTranslateY,
        kTranslateZ,
        kRotateX,
        kRotateY,
        kRotateZ,
        kScaleX,
        kScaleY,
        kScaleZ,
        kRotatePivotX,
        kRotatePivotY,
        kRotatePivotZ,
        kRotatePivotTranslateX,
        kRotatePivotTranslateY,
        kRotatePivotTranslateZ,
        kRotateAxisX,
        kRotateAxisY,
        kRotateAxisZ,
        kUniformScale,
        kShearXY,
        kShearXZ,
        kShearYZ,
        kScalePivotX,
        kScalePivotY,
        kScalePivotZ,
        kScalePivotTranslateX,
        kScalePivotTranslateY,
        kScalePivotTranslateZ,
        kRotateOrder,  ///< held in `rotateOrder`, not in `param`
        kTransformOrder,  ///< held in `transformOrder`, not in `param`
        kParamCount,  ///< 30; `ParamName[kParamCount]` is "ERROR"
    };
    /// Number of rotation orders and of block orders: both run from 0 to kOrderCount - 1.
    static constexpr int kOrderCount = 6;

    /// Parameters 0 to 27 (kTranslateX to kScalePivotTranslateZ).
    T param[28];
    /// Order of the three axis rotations, 0 to 5 (x y z, y z x, z x y, x z y, y x z, z y x);
    /// any other value behaves as 0.
    int rotateOrder;
    /// Order of the scale (S), rotation (R) and translation (Tm) blocks, 0 to 5 (S R Tm, S Tm R,
    /// R S Tm, R Tm S, Tm S R, Tm R S); any other value behaves as 0.
    int transformOrder;
    /// The result of the last call of `matrix()`.
    DGMatrix4<T> result;

    /// A record holding the neutral values, with the identity as result.
    DGTransform();

    /// Puts every parameter and both orders back to their neutral values and the result to the
    /// identity.
    void reset();

    /// Recomputes the matrix from the current parameters into `result` and returns a reference
    /// to it, valid as long as the record and rewritten by every call. Factors whose parameters
    /// are neutral are left out (a NaN is never neutral, so it reaches the result). A point is
    /// transformed by the leftmost block first; for both orders 0 the matrix is
    /// Tr(-scalePivot) Scale Shear Tr(scalePivot) Tr(scalePivotTranslate) Tr(-rotatePivot)
    /// E(rotateAxis) E(rotate) Tr(rotatePivot) Tr(rotatePivotTranslate) Tr(translate).
    DGMatrix4<T>& matrix();

    /// Parameter names by number: entries 0 to 29 name the parameters, entry 30 is "ERROR",
    /// entry 31 is a null pointer. The float and double tables hold the same strings.
    static const char* const ParamName[32];

private:
    // Multiplies `block` on the right by the translation (x, y, z).
    static void appendTranslation(DGMatrix4<T>& block, T x, T y, T z);
    // Multiplies `block` on the right by the three axis rotations of `angles` in `order`,
    // leaving out every axis whose angle is exactly 0.
    static void appendRotations(DGMatrix4<T>& block, const T angles[3], int order);
    static bool anyNonZero(const T values[3]);
};

template <typename T>
DGTransform<T>::DGTransform()
{
    reset();
}

template <typename T>
void DGTransform<T>::reset()
{
    for (T& value : param)
        value = T(0);
    param[kScaleX] = T(1);
    param[kScaleY] = T(1);
    param[kScaleZ] = T(1);
    param[kUniformScale] = T(1);
    rotateOrder = 0;
    transformOrder = 0;
    result = DGMatrix4<T>::Identity;
}

template <typename T>
bool DGTransform<T>::anyNonZero(const T values[3])
{
    // NaN compares unequal to 0, so it counts as set.
    return values[0] != T(0) || values[1] != T(0) || values[2] != T(0);
}

template <typename T>
void DGTransform<T>::appendTranslation(DGMatrix4<T>& block, T x, T y, T z)
{
    DGMatrix4<T> translation;
    translation.m[12] = x;
    translation.m[13] = y;
    translation.m[14] = z;
    DGMath::mult(block, translation, block);
}

template <typename T>
void DGTransform<T>::appendRotations(DGMatrix4<T>& block, const T angles[3], int order)
{
    static const int kAxes[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                    {0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    if (order < 0 || order > 5)
        order = 0;
    for (int step = 0; step < 3; ++step) {
        const int axis = kAxes[order][step];
        const T angle = angles[axis];
        if (angle == T(0))
            continue;
        const T c = DGMath::cosine(angle);
        const T s = DGMath::sine(angle);
        // The two axes turned into each other: a positive angle about z takes x toward y.
        const int first = (axis + 1) % 3;
        const int second = (axis + 2) % 3;
        DGMatrix4<T> rotation;
        rotation.m[4 * first + first] = c;
        rotation.m[4 * first + second] = s;
        rotation.m[4 * second + first] = -s;
        rotation.m[4 * second + second] = c;
        DGMath::mult(block, rotation, block);
    }
}

template <typename T>
DGMatrix4<T>& DGTransform<T>::matrix()
{
    bool anyFactor = false;

    DGMatrix4<T> scaleBlock;
    const T* scalePivot = param + kScalePivotX;
    const bool hasScalePivot = anyNonZero(scalePivot);
    if (hasScalePivot)
        appendTranslation(scaleBlock, -scalePivot[0], -scalePivot[1], -scalePivot[2]);
    const T uniform = param[kUniformScale];
    if (!(param[kScaleX] == T(1) && param[kScaleY] == T(1) && param[kScaleZ] == T(1) &&
          uniform == T(1))) {
        DGMatrix4<T> scale;
        scale.m[0] = param[kScaleX] * uniform;
        scale.m[5] = param[kScaleY] * uniform;
        scale.m[10] = param[kScaleZ] * uniform;
        DGMath::mult(scaleBlock, scale, scaleBlock);
        anyFactor = true;
    }
    if (anyNonZero(param + kShearXY)) {
        DGMatrix4<T> shear;
        shear.m[4] = param[kShearXY];
        shear.m[8] = param[kShearXZ];
        shear.m[9] = param[kShearYZ];
        DGMath::mult(scaleBlock, shear, scaleBlock);
        anyFactor = true;
    }
    if (hasScalePivot) {
        appendTranslation(scaleBlock, scalePivot[0], scalePivot[1], scalePivot[2]);
        anyFactor = true;
    }
    const T* scalePivotTranslate = param + kScalePivotTranslateX;
    if (anyNonZero(scalePivotTranslate)) {
        appendTranslation(scaleBlock, scalePivotTranslate[0], scalePivotTranslate[1],
                          scalePivotTranslate[2]);
        anyFactor = true;
    }

    DGMatrix4<T> rotateBlock;
    const T* rotatePivot = param + kRotatePivotX;
    const bool hasRotatePivot = anyNonZero(rotatePivot);
    if (hasRotatePivot)
        appendTranslation(rotateBlock, -rotatePivot[0], -rotatePivot[1], -rotatePivot[2]);
    // Both Euler blocks follow the same rotate order.
    if (anyNonZero(param + kRotateAxisX)) {
        appendRotations(rotateBlock, param + kRotateAxisX, rotateOrder);
        anyFactor = true;
    }
    if (anyNonZero(param + kRotateX)) {
        appendRotations(rotateBlock, param + kRotateX, rotateOrder);
        anyFactor = true;
    }
    if (hasRotatePivot) {
        appendTranslation(rotateBlock, rotatePivot[0], rotatePivot[1], rotatePivot[2]);
        anyFactor = true;
    }
    const T* rotatePivotTranslate = param + kRotatePivotTranslateX;
    if (anyNonZero(rotatePivotTranslate)) {
        appendTranslation(rotateBlock, rotatePivotTranslate[0], rotatePivotTranslate[1],
                          rotatePivotTranslate[2]);
        anyFactor = true;
    }

    DGMatrix4<T> translateBlock;
    translateBlock.m[12] = param[kTranslateX];
    translateBlock.m[13] = param[kTranslateY];
    translateBlock.m[14] = param[kTranslateZ];

    if (!anyFactor && !anyNonZero(param + kTranslateX)) {
        result = DGMatrix4<T>::Identity;
        return result;
    }

    const DGMatrix4<T>* const blocks[3] = {&scaleBlock, &rotateBlock, &translateBlock};
    // Block numbers (0 scale, 1 rotation, 2 translation) from left to right.
    static const int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                      {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int order = transformOrder < 0 || transformOrder > 5 ? 0 : transformOrder;
    DGMath::mult(*blocks[kOrders[order][0]], *blocks[kOrders[order][1]], result);
    DGMath::mult(result, *blocks[kOrders[order][2]], result);
    return result;
}

extern template class DGTransform<float>;
extern template class DGTransform<double>;
