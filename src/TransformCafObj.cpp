// The transform view: stored matrices, named transform parameters, and their blends in time.
#include <caf/TransformCafObj.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>
#include <caf/DGQuat.h>
#include <caf/DGTransform.h>

#include "internal_views.h"

#include <string>
#include <vector>

namespace Caf {

namespace {

/// Degrees to radians at the precision of the record: angles are stored in degrees.
template <typename T>
T degreesToRadians();
template <>
float degreesToRadians<float>()
{
    return 0.0174532924f;
}
template <>
double degreesToRadians<double>()
{
    return 0.017453292519943295;
}

/// The parameter numbers are the same for every element type.
using Param = DGTransform<double>;

/// True for the six angle parameters (rotate and rotate axis).
bool isAngleParameter(int p)
{
    return (p >= Param::kRotateX && p <= Param::kRotateZ) ||
           (p >= Param::kRotateAxisX && p <= Param::kRotateAxisZ);
}

/// The first value of a float or double leaf, converted to T. Any other chunk, and a leaf
/// without values, counts as 0: a parameter stored in another type collapses rather than fails.
template <typename T>
T firstParameterValue(const CafChunk* chunk)
{
    if (chunk->header.type == kTypeFloat) {
        const auto* leaf = dynamic_cast<const CafLeafChunk<float>*>(chunk);
        if (leaf && !leaf->data.empty())
            return static_cast<T>(leaf->data[0]);
    } else if (chunk->header.type == kTypeDouble) {
        const auto* leaf = dynamic_cast<const CafLeafChunk<double>*>(chunk);
        if (leaf && !leaf->data.empty())
            return static_cast<T>(leaf->data[0]);
    }
    return T(0);
}

/// The first value of an int32 leaf, or false when the chunk is missing, of another type or
/// empty.
bool firstIntValue(const CafChunk* chunk, int& value)
{
    if (!chunk || chunk->header.type != kTypeInt32)
        return false;
    const auto* leaf = dynamic_cast<const CafLeafChunk<int>*>(chunk);
    if (!leaf || leaf->data.empty())
        return false;
    value = leaf->data[0];
    return true;
}

/// Copies the first 16 values of a float or double leaf into `out`. False for any other chunk
/// and for a leaf too short to hold a matrix (a file may claim anything).
template <typename T, typename S>
bool copyMatrixValues(const CafChunk* chunk, T* out)
{
    const auto* leaf = dynamic_cast<const CafLeafChunk<S>*>(chunk);
    if (!leaf || leaf->data.size() < 16)
        return false;
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<T>(leaf->data[i]);
    return true;
}

/// Writes the 16 values of `m` into `out`, which holds at least 16.
template <typename T>
void copyInto(const DGMatrix4<T>& m, std::vector<T>& out)
{
    for (int i = 0; i < 16; ++i)
        out[i] = m.m[i];
}

}  // namespace

TransformCafObj::TransformCafObj(CafRoMemCache* cache, int objectIndex)
    : CafHelperObj(cache, objectIndex)
{
    m_typeNames.insert(transform);
}

TransformCafObj::~TransformCafObj() = default;

bool TransformCafObj::inheritsTransform()
{
    if (!m_cache)
        return true;
    const int sample = m_cache->getSampleIndex(m_cache->meta.firstTime);
    int inherit = 0;
    if (!firstIntValue(objectData(sample, kIdINHT, nullptr), inherit))
        return true;
    return inherit != 0;
}

bool TransformCafObj::getTransformData(int sampleIndex, std::vector<float>& matrix,
                                       AnimationState& state)
{
    matrix.resize(16);
    return getXFRMData<float>(sampleIndex, matrix.data(), state);
}

bool TransformCafObj::getTransformData(int sampleIndex, std::vector<double>& matrix,
                                       AnimationState& state)
{
    matrix.resize(16);
    return getXFRMData<double>(sampleIndex, matrix.data(), state);
}

bool TransformCafObj::getTransformAtTime(float time, CafInterpolationHints& hints,
                                         std::vector<float>& matrix, AnimationState& state)
{
    return getXFRMDataAtTime<float>(time, hints, matrix, state);
}

bool TransformCafObj::getTransformAtTime(float time, CafInterpolationHints& hints,
                                         std::vector<double>& matrix, AnimationState& state)
{
    return getXFRMDataAtTime<double>(time, hints, matrix, state);
}

template <typename T>
bool TransformCafObj::getXFRMData(int sampleIndex, T* matrix, AnimationState& state)
{
    state = kStatic;
    bool fromSample = false;
    const CafChunk* chunk = objectData(sampleIndex, kIdMTRX, &fromSample);
    if (!chunk)
        return false;
    state = fromSample ? kAnimated : kStatic;
    if (chunk->header.type == kTypeFloat)
        return copyMatrixValues<T, float>(chunk, matrix);
    if (chunk->header.type == kTypeDouble)
        return copyMatrixValues<T, double>(chunk, matrix);
    return false;
}

template <typename T>
bool TransformCafObj::getXFRMDataAtTime(float time, CafInterpolationHints& hints,
                                        std::vector<T>& matrix, AnimationState& state)
{
    state = kStatic;
    matrix.resize(16);
    internal::SampleWindow window(*this, time, hints);
    if (!window.blend)
        return getXFRMData<T>(window.indices[0], matrix.data(), state);
    const T fraction = static_cast<T>(window.fraction(time));
    if (window.mode == CafInterpolationHints::kLinear)
        return getLinearInterpMatrix<T>(window.indices, fraction, matrix, state);
    // There is no cubic matrix blend: cubic requests get the quadratic one.
    return getQuadraticInterpMatrix<T>(window.indices, fraction, matrix, state);
}

template <typename T>
bool TransformCafObj::getLinearInterpMatrix(std::vector<int>& indices, T fraction,
                                            std::vector<T>& matrix, AnimationState& state)
{
    state = kStatic;
    if (indices.size() < 2 || matrix.size() < 16)
        return false;
    const T f = fraction;

    // Named parameters first: a parameter is matched by its exact name, and when several
    // attributes carry the same name the last one applied wins.
    DGTransform<T> record;
    bool used = false;
    const CafDATRChunk* datr = attributeDescriptor();
    const int attributes = datr ? attributeCount() : 0;
    for (int p = 0; p < Param::kParamCount && attributes > 0; ++p) {
        const char* parameterName = DGTransform<T>::ParamName[p];
        for (int a = 0; a < attributes; ++a) {
            if (datr->getAttrName(a) != parameterName)
                continue;
            const CafChunk* first = m_cache->getAttrData(indices[0], m_objectIndex, a);
            if (!first)
                continue;
            // Read before the next fetch: that one may drop this sample from the cache.
            T value = firstParameterValue<T>(first);
            if (datr->isAnimated(a)) {
                used = true;
                const CafChunk* second = m_cache->getAttrData(indices[1], m_objectIndex, a);
                if (!second)
                    continue;
                value = value * (T(1) - f) + firstParameterValue<T>(second) * f;
                state = kAnimated;
            }
            if (isAngleParameter(p))
                value = value * degreesToRadians<T>();
            if (p < Param::kRotateOrder) {
                record.param[p] = value;
            } else if (value > T(-1) && value < T(Param::kOrderCount)) {
                // Truncation toward zero; anything outside the orders (NaN included) is ignored
                // before it is converted, as such a conversion would be undefined.
                const int order = static_cast<int>(value);
                (p == Param::kRotateOrder ? record.rotateOrder : record.transformOrder) = order;
            }
            used = true;
        }
    }
    if (used) {
        int order = 0;
        if (firstIntValue(objectData(indices[0], kIdMTRO, nullptr), order) && order >= 0 &&
            order < Param::kOrderCount)
            record.rotateOrder = order;
        copyInto(record.matrix(), matrix);
        return true;
    }

    DGMatrix4<T> m0;
    DGMatrix4<T> m1;
    if (!getXFRMData<T>(indices[0], m0.m, state) || !getXFRMData<T>(indices[1], m1.m, state))
        return false;
    DGMatrix4<T> blended;
    copyInto(DGMath::blendMatrixLinear(m0, m1, f, blended), matrix);
    return true;
}

template <typename T>
bool TransformCafObj::getQuadraticInterpMatrix(std::vector<int>& indices, T fraction,
                                               std::vector<T>& matrix, AnimationState& state)
{
    state = kStatic;
    if (indices.size() < 3 || matrix.size() < 16)
        return false;
    DGMatrix4<T> m[3];
    for (int k = 0; k < 3; ++k)
        if (!getXFRMData<T>(indices[k], m[k].m, state))
            return false;
    DGMatrix4<T> blended;
    copyInto(DGMath::blendMatrixQuadratic(m[0], m[1], m[2], fraction, blended), matrix);
    return true;
}

template CAF_API bool TransformCafObj::getXFRMData<float>(int, float*, AnimationState&);
template CAF_API bool TransformCafObj::getXFRMData<double>(int, double*, AnimationState&);
template CAF_API bool TransformCafObj::getXFRMDataAtTime<float>(float, CafInterpolationHints&,
                                                                std::vector<float>&,
                                                                AnimationState&);
template CAF_API bool TransformCafObj::getXFRMDataAtTime<double>(float, CafInterpolationHints&,
                                                                 std::vector<double>&,
                                                                 AnimationState&);
template CAF_API bool TransformCafObj::getLinearInterpMatrix<float>(std::vector<int>&, float,
                                                                    std::vector<float>&,
                                                                    AnimationState&);
template CAF_API bool TransformCafObj::getLinearInterpMatrix<double>(std::vector<int>&, double,
                                                                     std::vector<double>&,
                                                                     AnimationState&);
template CAF_API bool TransformCafObj::getQuadraticInterpMatrix<float>(std::vector<int>&, float,
                                                                       std::vector<float>&,
                                                                       AnimationState&);
template CAF_API bool TransformCafObj::getQuadraticInterpMatrix<double>(std::vector<int>&, double,
                                                                        std::vector<double>&,
                                                                        AnimationState&);

}  // namespace Caf
