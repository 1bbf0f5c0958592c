#pragma once

// The view of a transform object: its 4x4 matrix at a sample or at any time between samples,
// and whether it inherits its parent's transform.
#include <caf/CafExport.h>
#include <caf/CafHelperObj.h>

#include <vector>

namespace Caf {

/// Typed view of an object carrying an XFRM marker. Matrices are sixteen values, row-major, row
/// vectors, translation in elements 12 to 14 (the layout of `DGMatrix4` and of MTRX chunks).
///
/// The view borrows its cache: the cache must stay loaded and alive while the view is used.
/// Every query reads through the cache and may make it load or drop samples.
class CAF_API TransformCafObj : public CafHelperObj {
public:
    /// Stores the cache and the object index; reads nothing.
    TransformCafObj(CafRoMemCache* cache, int objectIndex);
    ~TransformCafObj() override;

    /// True unless the object's INHT chunk at the first sample (or static) is an int32 leaf
    /// whose first value is 0. A missing, empty or mistyped INHT means the object inherits.
    bool inheritsTransform();

    /// The stored matrix at a sample. Resizes `matrix` to exactly 16 elements (new ones 0), then
    /// copies the MTRX values into it. False when the object has no MTRX, or one that is not
    /// float or double or holds fewer than 16 values; the 16 elements then keep their values.
    /// `state` is 1 when the matrix came from the sample, 0 when it is static or missing.
    bool getTransformData(int sampleIndex, std::vector<float>& matrix, AnimationState& state);
    bool getTransformData(int sampleIndex, std::vector<double>& matrix, AnimationState& state);

    /// The matrix at a time: the samples are chosen from `hints.interpMode` as for every time
    /// query; mode 1 blends two samples linearly, modes 2 and 3 blend three quadratically,
    /// other modes and times on or outside the sampled range read one sample unblended.
    /// Named transform parameters among the object's attributes take precedence over stored
    /// matrices in the linear blend. Resizes `matrix` to 16; false when a sample read fails.
    bool getTransformAtTime(float time, CafInterpolationHints& hints, std::vector<float>& matrix,
                            AnimationState& state);
    bool getTransformAtTime(float time, CafInterpolationHints& hints, std::vector<double>& matrix,
                            AnimationState& state);

    /// Copies the sample's MTRX values into `matrix[0..15]`, converted to T. Same results as
    /// `getTransformData`. Instantiated for float and double.
    template <typename T>
    bool getXFRMData(int sampleIndex, T* matrix, AnimationState& state);

    /// Implements `getTransformAtTime`. Instantiated for float and double.
    template <typename T>
    bool getXFRMDataAtTime(float time, CafInterpolationHints& hints, std::vector<T>& matrix,
                           AnimationState& state);

    /// Linear blend between samples `indices[0]` and `indices[1]` at fraction `fraction`.
    /// When the object has attributes named like `DGTransform<T>::ParamName` entries, those are
    /// blended (angles stored in degrees) and turned into a matrix, with an int32 MTRO chunk
    /// overriding the rotate order. Otherwise each stored matrix is split into per-axis scale
    /// (row lengths of its 3x3 block), rotation (the block with unit rows, as a quaternion) and
    /// translation (row 3); scales and translations are blended linearly, rotations along the
    /// arc between the quaternions, and the result is scale x rotation x translation.
    /// `matrix` must hold 16 elements and `indices` two entries; false otherwise or when a
    /// sample matrix cannot be read. Instantiated for float and double.
    template <typename T>
    bool getLinearInterpMatrix(std::vector<int>& indices, T fraction, std::vector<T>& matrix,
                               AnimationState& state);

    /// Quadratic blend of the stored matrices of samples `indices[0..2]`, placed at fractions
    /// -1, 0 and 1: scales and translations follow the parabola through the three values, the
    /// rotation turns in the plane of the first two quaternions by the parabola of the angles.
    /// Named parameters are not used. Preconditions and failures as the linear blend (three
    /// indices). Instantiated for float and double.
    template <typename T>
    bool getQuadraticInterpMatrix(std::vector<int>& indices, T fraction, std::vector<T>& matrix,
                                  AnimationState& state);
};

extern template CAF_API bool TransformCafObj::getXFRMData<float>(int, float*, AnimationState&);
extern template CAF_API bool TransformCafObj::getXFRMData<double>(int, double*, AnimationState&);
extern template CAF_API bool TransformCafObj::getXFRMDataAtTime<float>(float,
                                                                       CafInterpolationHints&,
                                                                       std::vector<float>&,
                                                                       AnimationState&);
extern template CAF_API bool TransformCafObj::getXFRMDataAtTime<double>(float,
                                                                        CafInterpolationHints&,
                                                                        std::vector<double>&,
                                                                        AnimationState&);
extern template CAF_API bool TransformCafObj::getLinearInterpMatrix<float>(std::vector<int>&, float,
                                                                           std::vector<float>&,
                                                                           AnimationState&);
extern template CAF_API bool TransformCafObj::getLinearInterpMatrix<double>(std::vector<int>&,
                                                                            double,
                                                                            std::vector<double>&,
                                                                            AnimationState&);
extern template CAF_API bool TransformCafObj::getQuadraticInterpMatrix<float>(std::vector<int>&,
                                                                              float,
                                                                              std::vector<float>&,
                                                                              AnimationState&);
extern template CAF_API bool TransformCafObj::getQuadraticInterpMatrix<double>(std::vector<int>&,
                                                                               double,
                                                                               std::vector<double>&,
                                                                               AnimationState&);

}  // namespace Caf
