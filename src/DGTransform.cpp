// The float and double instances of the transform templates, and their exported constants,
// live once in the library so every user shares the same Identity and name table.
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>
#include <caf/DGQuat.h>
#include <caf/DGTransform.h>

// The ones sit at positions 0, 5, 10 and 15 of the 16 values, which is the diagonal whether the
// layout is row-major or column-major. The explicit class instantiations below emit this
// definition into the library.
template <typename T>
const DGMatrix4<T> DGMatrix4<T>::Identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// There are thirty parameter names, then "ERROR", then a null end marker, filling all 32 slots.
// Keep the names in parameter-number order, because callers index this table by parameter number
// to find the attribute name to match.
template <typename T>
const char* const DGTransform<T>::ParamName[32] = {
    "translateX",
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
    "ERROR",
    nullptr,
};

// Explicitly instantiating the class emits every member of DGMatrix4 for both precisions, Identity
// included.
template class DGMatrix4<float>;
template class DGMatrix4<double>;

// Free function templates are not emitted by the class instantiations, so each one is listed here.
// Only same-type products exist.
template DGMatrix4<float>& DGMath::mult<float, float>(const DGMatrix4<float>&,
                                                      const DGMatrix4<float>&, DGMatrix4<float>&);
template DGMatrix4<double>& DGMath::mult<double, double>(const DGMatrix4<double>&,
                                                         const DGMatrix4<double>&,
                                                         DGMatrix4<double>&);

template class DGQuat<float>;
template class DGQuat<double>;
// Instantiating a class does not emit its member templates, so the conversion from a matrix is
// instantiated separately for each precision.
template DGQuat<float>& DGQuat<float>::matrix4ToQuat<float>(const DGMatrix4<float>&);
template DGQuat<double>& DGQuat<double>::matrix4ToQuat<double>(const DGMatrix4<double>&);
// The linear blend of two matrices by a fraction writes into the last argument and returns it.
template DGMatrix4<float>& DGMath::blendMatrixLinear<float>(const DGMatrix4<float>&,
                                                            const DGMatrix4<float>&, float,
                                                            DGMatrix4<float>&);
template DGMatrix4<double>& DGMath::blendMatrixLinear<double>(const DGMatrix4<double>&,
                                                              const DGMatrix4<double>&, double,
                                                              DGMatrix4<double>&);
// The quadratic blend takes three matrices, matching the three sample indices its callers pass.
template DGMatrix4<float>& DGMath::blendMatrixQuadratic<float>(const DGMatrix4<float>&,
                                                               const DGMatrix4<float>&,
                                                               const DGMatrix4<float>&, float,
                                                               DGMatrix4<float>&);
template DGMatrix4<double>& DGMath::blendMatrixQuadratic<double>(const DGMatrix4<double>&,
                                                                 const DGMatrix4<double>&,
                                                                 const DGMatrix4<double>&, double,
                                                                 DGMatrix4<double>&);

// This instantiation emits the DGTransform members, ParamName included, for float and double.
template class DGTransform<float>;
template class DGTransform<double>;
