#pragma once
// 4x4 transform matrix: row-major, row vectors, translation in the last row.
#include <caf/CafExport.h>

#include <cstring>

/// A 4x4 matrix of T (float or double). Element 4r + c holds row r, column c. Points are row
/// vectors multiplied on the left (p' = p x M), so an affine matrix keeps its translation in
/// elements 12, 13 and 14, has 0 in elements 3, 7 and 11 and 1 in element 15; in a product
/// A x B the transform A applies first. The sixteen values are exactly the layout stored in a
/// file's matrix chunk. A default-constructed matrix is the identity.
template <typename T>
class CAF_API DGMatrix4 {
public:
    T m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    /// Element i (0..15); i is not range-checked.
    T& operator[](int i);
    /// Element i (0..15); i is not range-checked.
    const T& operator[](int i) const;

    /// True when the sixteen values equal `Identity` byte for byte. This is the cheap test the
    /// products use to skip work, so -0.0 or a NaN payload never counts as the identity.
    bool isIdentity() const;

    /// The identity matrix. One instance per element type lives in the library.
    static const DGMatrix4 Identity;
};

template <typename T>
inline T& DGMatrix4<T>::operator[](int i)
{
    return m[i];
}

template <typename T>
inline const T& DGMatrix4<T>::operator[](int i) const
{
    return m[i];
}

template <typename T>
inline bool DGMatrix4<T>::isIdentity() const
{
    return std::memcmp(m, Identity.m, sizeof(m)) == 0;
}

extern template class DGMatrix4<float>;
extern template class DGMatrix4<double>;
