#pragma once

// Shared by the object views: element conversion, the window of samples a query at a time
// reads, and the blending of such a window.
//
// A window's samples are consumed one at a time: each sample's values are folded into the
// result before the next sample is fetched. The cache may hold fewer samples than the window
// (its sample bound), so a later fetch can drop an earlier sample; folding as we go never reads
// a dropped sample and needs no copy of the window. The partial sums follow the order in which
// the blend formulas add their terms, so the result is the same as blending all samples at once.
#include <caf/CafHelperObj.h>

#include <cstddef>
#include <vector>

namespace Caf {
namespace internal {

/// Components per point or tuple of a leaf with the given dimension code: 4 for 4, else 3.
/// Writers that leave the code 0 (or anything else) store xyz points.
inline int tupleDimension(int code)
{
    return code == 4 ? 4 : 3;
}

/// Copies source into values, each element converted to To.
template <class From, class To>
void convertInto(const std::vector<From>& source, std::vector<To>& values)
{
    values.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i)
        values[i] = static_cast<To>(source[i]);
}

/// Fraction of `time` within the window for a blending mode, in float: linear blends measure
/// from the first to the second sample, quadratic and cubic ones from the second to the third.
inline float windowFraction(int mode, float time, const std::vector<float>& times)
{
    if (mode == CafInterpolationHints::kLinear)
        return (time - times[0]) / (times[1] - times[0]);
    return (time - times[1]) / (times[2] - times[1]);
}

/// The window of samples a query at a time reads (built by getEvalTimeAndSampleIndices), and
/// whether the hints' mode blends it.
struct SampleWindow {
    SampleWindow(CafHelperObj& view, float time, CafInterpolationHints& hints)
    {
        const bool windowed = view.getEvalTimeAndSampleIndices(time, hints, indices, times);
        mode = hints.interpMode;
        blend = windowed && mode >= CafInterpolationHints::kLinear &&
                mode <= CafInterpolationHints::kCubic;
    }

    /// Fraction of `time` within the window; meaningful only when blend is true.
    float fraction(float time) const { return windowFraction(mode, time, times); }

    std::vector<int> indices;
    std::vector<float> times;
    int mode = 0;
    /// False: the query reads the single sample indices[0].
    bool blend = false;
};

/// Folds the values of a window's samples, in window order, into one result. mode is 1
/// (linear), 2 (quadratic through samples at u = -1, 0, 1) or 3 (Catmull-Rom); arithmetic is
/// done in T with the float fraction widened to T.
template <class T>
class WindowBlend {
public:
    WindowBlend(int mode, float fraction) : m_mode(mode), m_u(static_cast<T>(fraction))
    {
        const T u = m_u;
        if (mode == CafInterpolationHints::kLinear) {
            m_weight[0] = T(1) - u;
            m_weight[1] = u;
        } else if (mode == CafInterpolationHints::kCubic) {
            m_weight[0] = ((T(-0.5) * u + T(1)) * u - T(0.5)) * u;
            m_weight[1] = (T(1.5) * u - T(2.5)) * u * u + T(1);
            m_weight[2] = ((T(-1.5) * u + T(2)) * u + T(0.5)) * u;
            m_weight[3] = (T(0.5) * u - T(0.5)) * u * u;
        }
    }

    /// Adds sample k (0 for the first) of the window. The first sample fixes the result's
    /// length; a later sample holding fewer values fails (false) and leaves result unusable.
    bool add(int k, const T* values, size_t count, std::vector<T>& result)
    {
        if (k == 0) {
            result.resize(count);
            m_count = count;
        } else if (count < m_count) {
            return false;
        }
        const size_t n = m_count;
        T* out = result.data();
        if (m_mode == CafInterpolationHints::kQuadratic) {
            addQuadratic(k, values, out, n);
            return true;
        }
        const T w = m_weight[k];
        if (k == 0) {
            for (size_t i = 0; i < n; ++i)
                out[i] = values[i] * w;
        } else if (m_mode == CafInterpolationHints::kLinear) {
            // p1*u + p0*(1-u): the sum of two terms does not depend on their order.
            for (size_t i = 0; i < n; ++i)
                out[i] = values[i] * w + out[i];
        } else {
            for (size_t i = 0; i < n; ++i)
                out[i] = out[i] + values[i] * w;
        }
        return true;
    }

private:
    void addQuadratic(int k, const T* values, T* out, size_t n)
    {
        if (k == 0) {
            for (size_t i = 0; i < n; ++i)
                out[i] = values[i];
            return;
        }
        if (k == 1) {
            m_middle.assign(values, values + n);
            return;
        }
        const T u = m_u;
        const T half = T(0.5);
        const T* p1 = m_middle.data();
        for (size_t i = 0; i < n; ++i) {
            const T p0 = out[i];
            const T p2 = values[i];
            out[i] = (p2 - p0) * half * u + (p1[i] * T(-2) + p0 + p2) * half * u * u + p1[i];
        }
    }

    int m_mode;
    T m_u;
    T m_weight[4] = {};
    size_t m_count = 0;
    std::vector<T> m_middle;  // the second sample of a quadratic window
};

}  // namespace internal
}  // namespace Caf
