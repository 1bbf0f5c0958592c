// The object view base: kind tests, chunk and attribute lookup, the window of samples for a
// time, blended attributes and the bounding box.
#include <caf/CafHelperObj.h>

#include "internal_views.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Caf {

namespace {

// Hands out the vector held inside a leaf chunk, so the pointer lives only as long as that chunk.
// Both the header's type code and the dynamic type must match T. The pointer is reset to null
// first, so any refusal leaves no stale value behind.
template <class T>
bool leafData(const CafChunk* chunk, const std::vector<T>*& data)
{
    data = nullptr;
    if (chunk == nullptr || chunk->header.type != CafLeafChunk<T>::kType)
        return false;
    const auto* leaf = dynamic_cast<const CafLeafChunk<T>*>(chunk);
    if (leaf == nullptr)
        return false;
    data = &leaf->data;
    return true;
}

// Copies the leaf found by getAttrData into the caller's vector. On failure the vector is left
// untouched. The dimension may still change, because it is reported before the element type is
// tested.
template <class T>
bool copyAttribute(CafHelperObj& view, int sampleIndex, int attrIndex, std::vector<T>& values,
                   int& dimension)
{
    const std::vector<T>* data = nullptr;
    if (!view.getAttrData(sampleIndex, attrIndex, data, dimension))
        return false;
    values.assign(data->begin(), data->end());
    return true;
}

using internal::convertInto;
using internal::tupleDimension;

// Value k of a stored box goes to output position k under each layout: a double box is stored
// min corner then max corner, a float box as x, y and z intervals.
constexpr int kMinMaxFromIntervals[6] = {0, 2, 4, 1, 3, 5};
// For example, a min/max box {xmin, ymin, zmin, xmax, ymax, zmax} asked for as intervals: output 1
// reads stored 3 (xmax), and output 2 reads stored 1 (ymin).
constexpr int kIntervalsFromMinMax[6] = {0, 3, 1, 4, 2, 5};

// Writes all six outputs, reordering only when the stored layout differs from the requested one.
// The caller must pass at least six values; getBounds checks for exactly six.
template <class T>
void boxFromChunk(const std::vector<T>& stored, bool storedMinMax, bool minMaxOrder,
                  float (&bounds)[6])
{
    for (int k = 0; k < 6; ++k) {
        int from = k;
        if (storedMinMax && !minMaxOrder)
            from = kIntervalsFromMinMax[k];
        else if (!storedMinMax && minMaxOrder)
            from = kMinMaxFromIntervals[k];
        bounds[k] = static_cast<float>(stored[from]);
    }
}

// Starts both corners at the first point, then visits each later point by stride. The else-if is
// enough: lo and hi start equal, so a value below lo can never also be above hi. Example with
// stride 3 and {1,5,2, -1,7,2}: lo becomes {-1,5,2} and hi becomes {1,7,2}. The caller guarantees
// at least three values.
template <class T>
void boxFromPoints(const std::vector<T>& p, size_t stride, bool minMaxOrder, float (&bounds)[6])
{
    T lo[3] = {p[0], p[1], p[2]};
    T hi[3] = {p[0], p[1], p[2]};
    // Only whole points count: a trailing partial point would read past the values.
    for (size_t i = stride; i + 3 <= p.size(); i += stride) {
        for (int c = 0; c < 3; ++c) {
            const T v = p[i + c];
            if (v < lo[c])
                lo[c] = v;
            else if (v > hi[c])
                hi[c] = v;
        }
    }
    // minMaxOrder gives xmin, ymin, zmin, xmax, ymax, zmax. Otherwise the layout is xmin, xmax,
    // ymin, ymax, zmin, zmax.
    for (int c = 0; c < 3; ++c) {
        if (minMaxOrder) {
            bounds[c] = static_cast<float>(lo[c]);
            bounds[c + 3] = static_cast<float>(hi[c]);
        } else {
            bounds[2 * c] = static_cast<float>(lo[c]);
            bounds[2 * c + 1] = static_cast<float>(hi[c]);
        }
    }
}

}  // namespace

// Registers the base type name so that isA answers true for it. Derived views add their own names
// to the same set.
CafHelperObj::CafHelperObj(CafRoMemCache* cache, int objectIndex)
    : m_cache(cache), m_objectIndex(objectIndex)
{
    m_typeNames.insert(helperObj);
}

CafHelperObj::~CafHelperObj() = default;

bool CafHelperObj::isA(const std::string& typeName) const
{
    return m_typeNames.count(typeName) != 0;
}

// fromSample is cleared before the cache check. A view without a cache therefore reports a null
// chunk that is not from a sample.
const CafChunk* CafHelperObj::objectData(int sampleIndex, unsigned int chunkId,
                                         bool* fromSample) const
{
    if (fromSample != nullptr)
        *fromSample = false;
    if (m_cache == nullptr)
        return nullptr;
    return m_cache->getObjectData(sampleIndex, m_objectIndex, chunkId, fromSample);
}

// Returns null when there is no cache, when the index falls outside meta.objects, when the object
// is null, or when it has no datr.
const CafDATRChunk* CafHelperObj::attributeDescriptor() const
{
    if (m_cache == nullptr || m_objectIndex < 0 ||
        static_cast<size_t>(m_objectIndex) >= m_cache->meta.objects.size())
        return nullptr;
    const CafDOBJChunk* object = m_cache->meta.objects[m_objectIndex].get();
    return object != nullptr ? object->datr.get() : nullptr;
}

// Attribute indices cover both name lists of the descriptor, so the count is their sum.
int CafHelperObj::attributeCount() const
{
    const CafDATRChunk* datr = attributeDescriptor();
    if (datr == nullptr)
        return 0;
    return static_cast<int>(datr->aatr.names.size() + datr->satr.names.size());
}

// The first index whose name matches either string wins. With no descriptor the count is 0, so
// datr is never dereferenced. name is compared directly and must be a valid string; otherName may
// be null.
int CafHelperObj::findAttributeNamed(const char* name, const char* otherName) const
{
    const CafDATRChunk* datr = attributeDescriptor();
    const int count = attributeCount();
    for (int i = 0; i < count; ++i) {
        const std::string& attrName = datr->getAttrName(i);
        if (attrName == name || (otherName != nullptr && attrName == otherName))
            return i;
    }
    return -1;
}

// Asks the cache which sample holds meta.firstTime; returns -1 when there is no cache.
int CafHelperObj::firstSampleIndex() const
{
    if (m_cache == nullptr)
        return -1;
    return m_cache->getSampleIndex(m_cache->meta.firstTime);
}

// Only sample 0 is consulted. A type code at or past kTypeCount maps to the undefined name, which
// keeps the table index in range.
std::string CafHelperObj::getObjectType(unsigned int chunkId)
{
    const CafChunk* chunk = objectData(0, chunkId, nullptr);
    if (chunk == nullptr || chunk->header.type >= kTypeCount)
        return cafTypeNames[kTypeUndef];
    return cafTypeNames[chunk->header.type];
}

// The result says whether the chunk came from the sample, not whether one was found. Static data
// comes back as a non-null chunk with false.
bool CafHelperObj::findChunk(int sampleIndex, unsigned int chunkId, const CafChunk*& chunk)
{
    bool fromSample = false;
    chunk = objectData(sampleIndex, chunkId, &fromSample);
    return fromSample;
}

// Searches only the direct children and skips null entries. The first child with the id wins.
const CafChunk* CafHelperObj::searchChunk(const CafGroupChunk* group, unsigned int chunkId) const
{
    if (group == nullptr)
        return nullptr;
    for (const auto& child : group->children)
        if (child && child->header.id == chunkId)
            return child.get();
    return nullptr;
}

// Only the listed tuple sizes pass through; any other code, such as 5, yields 0.
int CafHelperObj::getDimension(const CafChunk* chunk) const
{
    if (chunk == nullptr)
        return 0;
    switch (chunk->header.dimension) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 9:
    case 16:
        return chunk->header.dimension;
    default:
        return 0;
    }
}

// The typed overloads all defer to leafData, so each one succeeds only for its own element type.
bool CafHelperObj::getCafLeafData(const CafChunk* chunk, const std::vector<float>*& data) const
{
    return leafData(chunk, data);
}

bool CafHelperObj::getCafLeafData(const CafChunk* chunk, const std::vector<double>*& data) const
{
    return leafData(chunk, data);
}

bool CafHelperObj::getCafLeafData(const CafChunk* chunk, const std::vector<int>*& data) const
{
    return leafData(chunk, data);
}

bool CafHelperObj::getCafLeafData(const CafChunk* chunk, const std::vector<long long>*& data) const
{
    return leafData(chunk, data);
}

bool CafHelperObj::getCafLeafData(const CafChunk* chunk,
                                  const std::vector<std::string>*& data) const
{
    return leafData(chunk, data);
}

namespace {

// The shared steps of the numeric getAttrData forms: the dimension is reported before the
// element type is tested.
template <class T>
bool attributeLeaf(CafHelperObj& view, int sampleIndex, int attrIndex, const std::vector<T>*& data,
                   int& dimension)
{
    data = nullptr;
    CafRoMemCache* cache = view.getCache();
    if (cache == nullptr)
        return false;
    // A missing attribute returns false before dimension is touched, so the caller's dimension
    // keeps its value.
    const CafChunk* chunk = cache->getAttrData(sampleIndex, view.getObjectIndex(), attrIndex);
    if (chunk == nullptr)
        return false;
    dimension = view.getDimension(chunk);
    return view.getCafLeafData(chunk, data);
}

}  // namespace

bool CafHelperObj::getAttrData(int sampleIndex, int attrIndex, const std::vector<float>*& data,
                               int& dimension)
{
    return attributeLeaf(*this, sampleIndex, attrIndex, data, dimension);
}

bool CafHelperObj::getAttrData(int sampleIndex, int attrIndex, const std::vector<double>*& data,
                               int& dimension)
{
    return attributeLeaf(*this, sampleIndex, attrIndex, data, dimension);
}

bool CafHelperObj::getAttrData(int sampleIndex, int attrIndex, const std::vector<int>*& data,
                               int& dimension)
{
    return attributeLeaf(*this, sampleIndex, attrIndex, data, dimension);
}

bool CafHelperObj::getAttrData(int sampleIndex, int attrIndex, const std::vector<long long>*& data,
                               int& dimension)
{
    return attributeLeaf(*this, sampleIndex, attrIndex, data, dimension);
}

bool CafHelperObj::getAttrData(int sampleIndex, int attrIndex,
                               const std::vector<std::string>*& data)
{
    // Text attributes have no meaningful tuple size, so the dimension from the shared lookup is
    // discarded.
    int unusedDimension = 0;
    return attributeLeaf(*this, sampleIndex, attrIndex, data, unusedDimension);
}

bool CafHelperObj::getAttr(int sampleIndex, int attrIndex, std::vector<float>& values,
                           int& dimension)
{
    return copyAttribute(*this, sampleIndex, attrIndex, values, dimension);
}

bool CafHelperObj::getAttr(int sampleIndex, int attrIndex, std::vector<double>& values,
                           int& dimension)
{
    return copyAttribute(*this, sampleIndex, attrIndex, values, dimension);
}

bool CafHelperObj::getAttr(int sampleIndex, int attrIndex, std::vector<int>& values, int& dimension)
{
    return copyAttribute(*this, sampleIndex, attrIndex, values, dimension);
}

bool CafHelperObj::getAttr(int sampleIndex, int attrIndex, std::vector<long long>& values,
                           int& dimension)
{
    return copyAttribute(*this, sampleIndex, attrIndex, values, dimension);
}

bool CafHelperObj::getAttr(int sampleIndex, int attrIndex, std::vector<std::string>& values)
{
    const std::vector<std::string>* data = nullptr;
    if (!getAttrData(sampleIndex, attrIndex, data))
        return false;
    values.assign(data->begin(), data->end());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Time evaluation
// ---------------------------------------------------------------------------------------------

bool CafHelperObj::getEvalTimeAndSampleIndices(float time, CafInterpolationHints& hints,
                                               std::vector<int>& indices, std::vector<float>& times)
{
    // A negative order would leave no window at all; callers always read indices[0].
    const int order = std::max(hints.interpMode, static_cast<int>(CafInterpolationHints::kNone));
    // The window has one slot per interpolation order plus one. The order is clamped at kNone so
    // that slot 0 always exists.
    const size_t n = static_cast<size_t>(order) + 1;
    indices.resize(n);
    times.resize(n);

    // i0 is the last sample not after the time, or -1 without a cache. With -1 every slot is
    // marked invalid, and false means there is nothing to blend.
    const int i0 = m_cache != nullptr ? m_cache->getMaxSampleIndexNotGreaterThan(time) : -1;
    indices[0] = i0;
    if (i0 == -1) {
        std::fill(indices.begin(), indices.end(), -1);
        std::fill(times.begin(), times.end(), time);
        return false;
    }
    const float lastTime = m_cache->meta.lastTime;
    const int numSamples = static_cast<int>(m_cache->meta.numSamples);
    const int last = numSamples - 1;

    // A time within 0.001 of sample i0 counts as an exact hit: slot 0 answers alone and no
    // blending happens.
    if (std::fabs(static_cast<double>(time - m_cache->getSampleTime(i0))) < 0.001) {
        times[0] = time;
        return false;
    }
    // At or past the last time, every slot is clamped to the final sample and its time.
    if (time >= lastTime) {
        std::fill(indices.begin(), indices.end(), last);
        std::fill(times.begin(), times.end(), lastTime);
        return false;
    }
    // Without interpolation the window is just sample i0 at its own time.
    if (order == CafInterpolationHints::kNone) {
        times[0] = m_cache->getSampleTime(i0);
        return true;
    }

    // Near the end a quadratic or cubic window slides back so that it still holds distinct
    // samples; never before the first sample.
    int start = i0;
    // Example taking this branch, with 10 samples, order 3 and i0 = 8. j = 3 moves start to 7, but
    // 7 + 3 is not below 10. j becomes 2 and start moves to 6, where 6 + 2 < 10 stops the loop.
    // The window is then 6, 7, 8, 9.
    if (order >= CafInterpolationHints::kQuadratic &&
        static_cast<long long>(start) + static_cast<long long>(n) >= numSamples && start > 0) {
        long long j = order;
        for (;;) {
            --start;
            if (start + j < numSamples)
                break;
            --j;
            if (start == 0)
                break;
        }
        indices[0] = start;
    }
    // Each later index steps by one and repeats the last sample once it is reached. For example,
    // start 8 with last 9 and three slots gives 8, 9, 9.
    for (size_t k = 1; k < n; ++k)
        indices[k] = indices[k - 1] < last ? indices[k - 1] + 1 : indices[k - 1];
    for (size_t k = 0; k < n; ++k)
        times[k] = m_cache->getSampleTime(indices[k]);
    return true;
}

bool CafHelperObj::getAttrAtTime(float time, int attrIndex, CafInterpolationHints& hints,
                                 std::vector<double>& values, int& dimension)
{
    return getAttrDataAtTime<double>(time, attrIndex, hints, values, dimension);
}

template <class T>
bool CafHelperObj::getAttrDataAtTime(float time, int attrIndex, CafInterpolationHints& hints,
                                     std::vector<T>& values, int& dimension)
{
    // Starts at 0 so that a failed lookup reports no dimension.
    dimension = 0;
    const internal::SampleWindow window(*this, time, hints);
    if (!window.blend) {
        values.clear();
        // A window that does not blend reads a single sample. values is cleared first, so a
        // failure leaves it empty.
        return getAttr(window.indices[0], attrIndex, values, dimension);
    }
    // The blend writes every element: the caller's vector keeps its storage (see positions).

    const bool blended = internal::blendWindow<T>(
        *m_cache, window, time, values, [&](int sampleIndex) -> const std::vector<T>* {
            // blendWindow calls this once for each sample it needs. Absent or wrong-typed data
            // returns null, and dimension is updated from every chunk fetched.
            const CafChunk* chunk = m_cache->getAttrData(sampleIndex, m_objectIndex, attrIndex);
            if (chunk == nullptr)
                return nullptr;
            dimension = getDimension(chunk);
            const std::vector<T>* data = nullptr;
            return getCafLeafData(chunk, data) ? data : nullptr;
        });
    // A failed blend clears values, so no partially blended result is ever returned.
    if (!blended)
        values.clear();
    return blended;
}

// The double form is the one getAttrAtTime needs.
template bool CafHelperObj::getAttrDataAtTime<double>(float, int, CafInterpolationHints&,
                                                      std::vector<double>&, int&);

template <class T>
bool CafHelperObj::getFloatOrDoubleData(int sampleIndex, unsigned int chunkId,
                                        std::vector<T>& values, bool& animated, int& dimension)
{
    animated = false;
    const CafChunk* chunk = objectData(sampleIndex, chunkId, &animated);
    if (chunk == nullptr)
        return false;
    // The dimension comes from the header's code before the element type is tested, so it is set
    // even when the data is refused. Double data is tried before float, and either is converted
    // into T.
    const int code = chunk->header.dimension;
    dimension = tupleDimension(code);
    const std::vector<double>* doubles = nullptr;
    const std::vector<float>* floats = nullptr;
    if (getCafLeafData(chunk, doubles))
        convertInto(*doubles, values);
    else if (getCafLeafData(chunk, floats))
        convertInto(*floats, values);
    else
        return false;
    return true;
}

// Both float and double results are instantiated here, for callers outside this file.
template bool CafHelperObj::getFloatOrDoubleData<float>(int, unsigned int, std::vector<float>&,
                                                        bool&, int&);
template bool CafHelperObj::getFloatOrDoubleData<double>(int, unsigned int, std::vector<double>&,
                                                         bool&, int&);

// Returns the fractional frame position, rate times the time since firstTime. For example, rate 24
// and time 1.1 from 0 give about 26.4, so 0.4. A zero rate takes the fraction of the time itself.
// modf keeps the sign, so times before firstTime give negative fractions.
float CafHelperObj::getTimeFraction(float time)
{
    if (m_cache == nullptr)
        return 0.0f;
    float whole = 0.0f;
    if (m_cache->meta.rate == 0.0f)
        return std::modf(time, &whole);
    return std::modf(m_cache->meta.rate * (time - m_cache->meta.firstTime), &whole);
}

// ---------------------------------------------------------------------------------------------
// Bounds
// ---------------------------------------------------------------------------------------------

bool CafHelperObj::getBounds(int sampleIndex, float (&bounds)[6], AnimationState& state,
                             bool minMaxOrder)
{
    state = kStatic;
    bool fromSample = false;
    // A stored box takes priority over the positions. A box chunk whose data is not six doubles or
    // six floats fails outright, with no fallback to the positions.
    if (const CafChunk* box = objectData(sampleIndex, kIdBBOX, &fromSample)) {
        state = fromSample ? kAnimated : kStatic;
        // A box is six numbers; any other count is refused rather than read or written past.
        const std::vector<double>* doubles = nullptr;
        const std::vector<float>* floats = nullptr;
        if (getCafLeafData(box, doubles) && doubles->size() == 6) {
            boxFromChunk(*doubles, true, minMaxOrder, bounds);
            return true;
        }
        if (getCafLeafData(box, floats) && floats->size() == 6) {
            boxFromChunk(*floats, false, minMaxOrder, bounds);
            return true;
        }
        return false;
    }

    // Without a box, the bounds come from the positions, and the state follows the positions
    // chunk.
    const CafChunk* points = objectData(sampleIndex, kIdPOSI, &fromSample);
    state = fromSample ? kAnimated : kStatic;
    if (points == nullptr)
        return false;
    // Points are stride values apart, so extra components per point are skipped.
    const size_t stride = static_cast<size_t>(tupleDimension(points->header.dimension));
    const std::vector<double>* doubles = nullptr;
    const std::vector<float>* floats = nullptr;
    if (getCafLeafData(points, doubles)) {
        if (doubles->size() >= 3)
            boxFromPoints(*doubles, stride, minMaxOrder, bounds);
        return true;
    }
    if (getCafLeafData(points, floats)) {
        if (floats->size() >= 3)
            boxFromPoints(*floats, stride, minMaxOrder, bounds);
        return true;
    }
    return false;
}

bool CafHelperObj::getBounds(int sampleIndex, std::vector<float>& bounds, AnimationState& state,
                             bool minMaxOrder)
{
    // Resizing guarantees six floats for the copies; an empty vector starts as zeros.
    bounds.resize(6);
    // Start from the caller's values so that a failure leaves the vector as it was.
    float box[6];
    std::memcpy(box, bounds.data(), sizeof(box));
    const bool found = getBounds(sampleIndex, box, state, minMaxOrder);
    std::memcpy(bounds.data(), box, sizeof(box));
    return found;
}

}  // namespace Caf
