#pragma once

// Shared by the object views: element conversion, the window of samples a query at a time
// reads, and the blending of such a window.
//
// When the cache keeps every sample of a window (no bound, or a bound of at least the window's
// size) the window is blended in one pass over all its samples at once (blendAll). Under a
// smaller bound a later fetch can drop an earlier sample, so the samples are folded into the
// result one at a time instead (WindowBlend), each before the next is fetched. The fold's
// partial sums follow the order in which the formulas add their terms, so both give the same
// result to the bit.
#include <caf/CafHelperObj.h>

#include <caf/CafCache.h>

#include <cstddef>
#include <type_traits>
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
/// whether the hints' mode blends it. The indices and times live in the view and are reused,
/// so a query does not allocate for them; one window per view at a time.
struct SampleWindow {
    SampleWindow(CafHelperObj& view, float time, CafInterpolationHints& hints)
        : indices(view.m_windowIndices), times(view.m_windowTimes)
    {
        const bool windowed = view.getEvalTimeAndSampleIndices(time, hints, indices, times);
        mode = hints.interpMode;
        blend = windowed && mode >= CafInterpolationHints::kLinear &&
                mode <= CafInterpolationHints::kCubic;
    }
    SampleWindow(const SampleWindow&) = delete;
    SampleWindow& operator=(const SampleWindow&) = delete;

    /// Fraction of `time` within the window; meaningful only when blend is true.
    float fraction(float time) const { return windowFraction(mode, time, times); }
    /// Number of samples the blend reads.
    int size() const { return mode + 1; }

    std::vector<int>& indices;
    std::vector<float>& times;
    int mode = 0;
    /// False: the query reads the single sample indices[0].
    bool blend = false;
};

/// Blends a window whose samples are all at hand, in one pass: `samples[k]` holds the values of
/// sample k, `count` values each (the first sample's count; the caller checks the others hold
/// at least as many). mode is 1, 2 or 3; arithmetic in T with the float fraction widened to T,
/// each result converted to Out. The same operations in the same order as WindowBlend.
template <class T, class Out>
void blendAll(int mode, float fraction, const T* const* samples, size_t count, Out* out)
{
    const T u = static_cast<T>(fraction);
    const T* p0 = samples[0];
    const T* p1 = samples[1];
    if (mode == 1) {
        const T w0 = T(1) - u;
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<Out>(p1[i] * u + p0[i] * w0);
        return;
    }
    const T* p2 = samples[2];
    if (mode == 2) {
        const T half = T(0.5);
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<Out>((p2[i] - p0[i]) * half * u +
                                      (p1[i] * T(-2) + p0[i] + p2[i]) * half * u * u + p1[i]);
        return;
    }
    const T* p3 = samples[3];
    const T w0 = ((T(-0.5) * u + T(1)) * u - T(0.5)) * u;
    const T w1 = (T(1.5) * u - T(2.5)) * u * u + T(1);
    const T w2 = ((T(-1.5) * u + T(2)) * u + T(0.5)) * u;
    const T w3 = (T(0.5) * u - T(0.5)) * u * u;
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<Out>(p0[i] * w0 + p1[i] * w1 + p2[i] * w2 + p3[i] * w3);
}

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

/// Blends a window of samples read by fetch(sampleIndex) -> const std::vector<T>* (null on
/// failure) into `result`. One pass when the cache keeps the whole window, else a fold that
/// consumes each sample before fetching the next. False when a sample is missing or holds fewer
/// values than the first; `result` is then unusable.
template <class T, class Out, class Fetch>
bool blendWindow(const CafRoMemCache& cache, const SampleWindow& window, float time,
                 std::vector<Out>& result, Fetch fetch)
{
    const float fraction = window.fraction(time);
    if (cache.keepsSamples(window.size())) {
        const T* samples[4] = {};
        size_t count = 0;
        for (int k = 0; k < window.size(); ++k) {
            const std::vector<T>* values = fetch(window.indices[k]);
            if (!values || (k > 0 && values->size() < count))
                return false;
            if (k == 0)
                count = values->size();
            samples[k] = values->data();
        }
        result.resize(count);
        blendAll(window.mode, fraction, samples, count, result.data());
        return true;
    }
    WindowBlend<T> blender(window.mode, fraction);
    std::vector<T> folded;
    std::vector<T>* target = nullptr;
    if constexpr (std::is_same<T, Out>::value)
        target = &result;
    else
        target = &folded;
    for (int k = 0; k < window.size(); ++k) {
        const std::vector<T>* values = fetch(window.indices[k]);
        if (!values || !blender.add(k, values->data(), values->size(), *target))
            return false;
    }
    if constexpr (!std::is_same<T, Out>::value)
        result.assign(folded.begin(), folded.end());
    return true;
}

}  // namespace internal
}  // namespace Caf
