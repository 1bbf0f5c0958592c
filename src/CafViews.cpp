// Typed object views: geometry, mesh, NURBS curve and surface, locator, coordinate system.
#include <caf/CafViews.h>

#include "internal_views.h"

#include <type_traits>

namespace Caf {

namespace {

// A FORM value equal to this string makes that parametric direction periodic in getCPData of
// curves and surfaces, so its last `degree` control points repeat stored ones instead of coming
// from their own stored points.
constexpr char kPeriodicForm[] = "kPeriodic";
// The two attribute names under which rest positions are looked up; the getPrefData overloads
// accept either name.
constexpr char kPrefName[] = "rmanP__Pref";
constexpr char kPrefOtherName[] = "brio_Pref";
// Control points a surface may build beyond four per stored point (see getCPData).
constexpr long long kMaxRepeatedControlPoints = 1 << 16;

// Turns the bool reported by findChunk or getFloatOrDoubleData into the public state: true gives
// kAnimated, false gives kStatic.
inline CafHelperObj::AnimationState stateOf(bool fromSample)
{
    return fromSample ? CafHelperObj::kAnimated : CafHelperObj::kStatic;
}

using internal::convertInto;
using internal::tupleDimension;

// Stored knots, optionally with the first and last knot repeated at both ends.
template <class S, class T>
bool knotsInto(const std::vector<S>& stored, bool pad, std::vector<T>& knots)
{
    const size_t n = stored.size();
    if (!pad) {
        // Unpadded, the stored knots are converted into T as they are; an empty table still
        // succeeds here.
        convertInto(stored, knots);
        return true;
    }
    if (n == 0)
        return false;  // no first or last knot to repeat
    // The padded result has n + 2 entries: the stored knots move to 1..n, then slot 0 copies the
    // first and slot n + 1 the last. Stored {0, 1, 2} gives {0, 0, 1, 2, 2}.
    knots.resize(n + 2);
    for (size_t i = 0; i < n; ++i)
        knots[i + 1] = static_cast<T>(stored[i]);
    knots[0] = knots[1];
    knots[n + 1] = knots[n];
    return true;
}

// The other floating-point or integer element type an attribute may be stored as.
template <class T>
struct Sibling;
// float pairs with double and int with long long, so getAttrReordered can serve a request from a
// leaf stored at the other width, converting each element with static_cast.
template <>
struct Sibling<float> {
    using type = double;
};
template <>
struct Sibling<double> {
    using type = float;
};
template <>
struct Sibling<int> {
    using type = long long;
};
template <>
struct Sibling<long long> {
    using type = int;
};

// Control-point counts of one parametric direction.
struct Direction {
    // Control points along the direction, including the ones a periodic form repeats.
    long long numCVs = 0;
    // How many of those come from their own stored points; it equals numCVs unless the direction
    // is periodic.
    long long distinct = 0;
};

// numCVs = knots - degree + 1, and a periodic direction takes `degree` of them away as repeats.
// Eight knots at degree 3 give 6 CVs, of which 3 are distinct when periodic. Small knot counts can
// give zero or negative counts, which the callers check.
Direction directionOf(long long numKnots, long long degree, bool periodic)
{
    Direction d;
    d.numCVs = numKnots - degree + 1;
    d.distinct = periodic ? d.numCVs - degree : d.numCVs;
    return d;
}

// The object's chunk with this id at the sample, null when absent; state tells where it came
// from (static when absent).
const CafChunk* sampleChunk(CafHelperObj& view, int sampleIndex, unsigned int chunkId,
                            CafHelperObj::AnimationState& state)
{
    const CafChunk* chunk = nullptr;
    // findChunk reports whether the chunk came from the sample itself; when nothing is found,
    // chunk stays null.
    state = stateOf(view.findChunk(sampleIndex, chunkId, chunk));
    return chunk;
}

// The cache's own values of the object's chunk at the sample when it is a leaf of exactly T.
// On failure data is null and state static.
template <class T>
bool sampleLeaf(CafHelperObj& view, int sampleIndex, unsigned int chunkId,
                const std::vector<T>*& data, CafHelperObj::AnimationState& state)
{
    if (view.getCafLeafData(sampleChunk(view, sampleIndex, chunkId, state), data))
        return true;
    // A chunk that is absent or not a leaf of exactly T resets the state, so a failed read never
    // reports animated.
    state = CafHelperObj::kStatic;
    return false;
}

// A copy of the same; values unchanged on failure.
template <class T>
bool sampleLeafCopy(CafHelperObj& view, int sampleIndex, unsigned int chunkId,
                    std::vector<T>& values, CafHelperObj::AnimationState& state)
{
    const std::vector<T>* data = nullptr;
    if (!sampleLeaf(view, sampleIndex, chunkId, data, state))
        return false;
    // The values are copied out, so the caller's vector holds its own elements; an earlier failure
    // returns before values is touched.
    values.assign(data->begin(), data->end());
    return true;
}

// The first value of a leaf of exactly T; false (value unchanged) for anything else and for an
// empty leaf.
template <class T>
bool firstValue(const CafHelperObj& view, const CafChunk* chunk, T& value)
{
    const std::vector<T>* values = nullptr;
    // Emptiness is checked before indexing, so an empty leaf cannot be read past its end.
    if (!view.getCafLeafData(chunk, values) || values->empty())
        return false;
    value = (*values)[0];
    return true;
}

// The first two values of the object's leaf of exactly T at the sample, both left unchanged
// when it holds fewer. False when absent or of another type (see sampleLeaf for state).
template <class T>
bool firstTwoValues(CafHelperObj& view, int sampleIndex, unsigned int chunkId, T& first, T& second,
                    CafHelperObj::AnimationState& state)
{
    const std::vector<T>* values = nullptr;
    if (!sampleLeaf(view, sampleIndex, chunkId, values, state))
        return false;
    // A leaf with a single value still returns true; NurbsSurfaceCafObj::getDegree zeroes both
    // degrees first for this reason.
    if (values->size() >= 2) {
        first = (*values)[0];
        second = (*values)[1];
    }
    return true;
}

// The first value of the object's attribute `name` at sample 0 when it is a non-empty leaf of
// exactly T, else fallback.
template <class T>
T firstAttributeValue(const CafHelperObj& view, const CafDATRChunk* datr, const char* name,
                      T fallback)
{
    // A null descriptor or an unknown name leaves the index at -1, and the fallback is returned
    // without touching the cache. Otherwise firstValue overwrites the fallback only for a
    // non-empty leaf of exactly T.
    const int index = datr != nullptr ? datr->findAttr(name) : -1;
    T value = fallback;
    if (index >= 0)
        firstValue(view, view.getCache()->getAttrData(0, view.getObjectIndex(), index), value);
    return value;
}

// Calls use(stored) with the object's rest positions, the double ones tried first; false when
// there are none.
template <class Use>
bool withRestPositions(GeometryCafObj& view, int& dimension, Use use)
{
    // Each getPrefData overload sets dimension, so after a failure of both it holds the 0 that the
    // float overload wrote.
    const std::vector<double>* doubles = nullptr;
    if (view.getPrefData(doubles, dimension))
        return use(doubles);
    const std::vector<float>* floats = nullptr;
    if (view.getPrefData(floats, dimension))
        return use(floats);
    return false;
}

// Positions carry 3 or 4 values per point; any other dimension code reads as 3.
template <class T>
bool positionData(CafHelperObj& view, int sampleIndex, const std::vector<T>*& data,
                  CafHelperObj::AnimationState& state, int& dimension)
{
    const CafChunk* chunk = sampleChunk(view, sampleIndex, kIdPOSI, state);
    // A missing POSI chunk or one stored at the other precision fails here, and the state is reset
    // to static to match the null data.
    if (!view.getCafLeafData(chunk, data)) {
        state = CafHelperObj::kStatic;
        return false;
    }
    const int code = chunk->header.dimension;
    dimension = tupleDimension(code);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GeometryCafObj
// ---------------------------------------------------------------------------------------------

GeometryCafObj::GeometryCafObj(CafRoMemCache* cache, int objectIndex)
    : CafHelperObj(cache, objectIndex)
{
    // Each constructor adds its own name to m_typeNames. Base constructors run first, so a mesh
    // view holds both the geometry and the mesh name.
    m_typeNames.insert(geometry);
}

GeometryCafObj::~GeometryCafObj() = default;

// The pointer overloads hand out the POSI leaf only when it is stored at exactly the requested
// precision; getPosition below accepts either precision and converts.
bool GeometryCafObj::getPositionData(int sampleIndex, const std::vector<float>*& data,
                                     AnimationState& state, int& dimension)
{
    return positionData(*this, sampleIndex, data, state, dimension);
}

bool GeometryCafObj::getPositionData(int sampleIndex, const std::vector<double>*& data,
                                     AnimationState& state, int& dimension)
{
    return positionData(*this, sampleIndex, data, state, dimension);
}

bool GeometryCafObj::getPosition(int sampleIndex, std::vector<float>& values, AnimationState& state,
                                 int& dimension)
{
    // animated starts false, so the state is static unless getFloatOrDoubleData reports the
    // sample's own data.
    bool animated = false;
    const bool found = getFloatOrDoubleData(sampleIndex, kIdPOSI, values, animated, dimension);
    state = stateOf(animated);
    return found;
}

bool GeometryCafObj::getPosition(int sampleIndex, std::vector<double>& values,
                                 AnimationState& state, int& dimension)
{
    bool animated = false;
    const bool found = getFloatOrDoubleData(sampleIndex, kIdPOSI, values, animated, dimension);
    state = stateOf(animated);
    return found;
}

// Both precisions of the timed query share getPOSIDataAtTime, which is instantiated for float and
// double further down.
bool GeometryCafObj::getPositionAtTime(float time, CafInterpolationHints& hints,
                                       std::vector<float>& values, AnimationState& state,
                                       int& dimension)
{
    return getPOSIDataAtTime(time, hints, values, state, dimension);
}

bool GeometryCafObj::getPositionAtTime(float time, CafInterpolationHints& hints,
                                       std::vector<double>& values, AnimationState& state,
                                       int& dimension)
{
    return getPOSIDataAtTime(time, hints, values, state, dimension);
}

template <class T>
bool GeometryCafObj::getPOSIDataAtTime(float time, CafInterpolationHints& hints,
                                       std::vector<T>& values, AnimationState& state,
                                       int& dimension)
{
    // Both outputs are reset first, so every failed path reports dimension 0 and a static state.
    dimension = 0;
    state = kStatic;
    const internal::SampleWindow window(*this, time, hints);
    // A window that does not blend names a single sample in indices[0], which is read as
    // getPosition would read it, from either stored precision.
    if (!window.blend) {
        values.clear();
        bool animated = false;
        const bool found =
            getFloatOrDoubleData(window.indices[0], kIdPOSI, values, animated, dimension);
        if (found)
            state = stateOf(animated);
        return found;
    }

    // Positions are blended in float whatever the requested type. The blend writes every
    // element, so a caller's vector reused from the last query is not cleared first: clearing
    // would zero-fill it again on every call.
    const bool blended = internal::blendWindow<float>(
        *m_cache, window, time, values, [&](int sampleIndex) -> const std::vector<float>* {
            // Each blended sample must hold a float POSI leaf: a double one yields null here.
            // state and dimension are overwritten by every sample that this callback reads.
            const std::vector<float>* sample = nullptr;
            return getPositionData(sampleIndex, sample, state, dimension) ? sample : nullptr;
        });
    // On failure nothing partly blended is left behind for the caller.
    if (!blended)
        values.clear();
    return blended;
}

bool GeometryCafObj::getPrefData(const std::vector<float>*& data, int& dimension)
{
    data = nullptr;
    dimension = 0;
    // Either name is accepted, and the values are read at the object's first sample, since rest
    // positions do not move.
    const int index = findAttributeNamed(kPrefName, kPrefOtherName);
    if (index < 0)
        return false;
    const CafChunk* chunk = m_cache->getAttrData(firstSampleIndex(), m_objectIndex, index);
    const std::vector<float>* values = nullptr;
    if (!getCafLeafData(chunk, values))
        return false;
    const int code = getDimension(chunk);
    // A chunk that declares no dimension code is taken as three values per point.
    dimension = code != 0 ? code : 3;
    data = values;
    return true;
}

// Every attribute carrying either name is visited, so the last readable double leaf wins. A
// matching attribute that is not a double leaf ends the scan, keeping any earlier match.
bool GeometryCafObj::getPrefData(const std::vector<double>*& data, int& dimension)
{
    data = nullptr;
    dimension = 0;
    const CafDATRChunk* datr = attributeDescriptor();
    const int count = attributeCount();
    const int sample = firstSampleIndex();
    bool found = false;
    for (int i = 0; i < count; ++i) {
        const std::string& name = datr->getAttrName(i);
        if (name != kPrefName && name != kPrefOtherName)
            continue;
        const CafChunk* chunk = m_cache->getAttrData(sample, m_objectIndex, i);
        const std::vector<double>* values = nullptr;
        if (!getCafLeafData(chunk, values))
            break;
        const int code = chunk->header.dimension;
        dimension = tupleDimension(code);
        data = values;
        found = true;
    }
    return found;
}

template <class T>
bool GeometryCafObj::getPref_Data(std::vector<T>& values)
{
    // withRestPositions needs a dimension, but only the converted values are returned here;
    // convertInto turns either stored precision into T.
    int dimension = 0;
    return withRestPositions(*this, dimension, [&](const auto* stored) {
        convertInto(*stored, values);
        return true;
    });
}

// The member templates are defined in this file, so the float and double instantiations that other
// files link against must be emitted here.
template bool GeometryCafObj::getPref_Data<float>(std::vector<float>&);
template bool GeometryCafObj::getPref_Data<double>(std::vector<double>&);
template bool GeometryCafObj::getPOSIDataAtTime<float>(float, CafInterpolationHints&,
                                                       std::vector<float>&, AnimationState&, int&);
template bool GeometryCafObj::getPOSIDataAtTime<double>(float, CafInterpolationHints&,
                                                        std::vector<double>&, AnimationState&,
                                                        int&);

// ---------------------------------------------------------------------------------------------
// MeshCafObj
// ---------------------------------------------------------------------------------------------

MeshCafObj::MeshCafObj(CafRoMemCache* cache, int objectIndex) : GeometryCafObj(cache, objectIndex)
{
    m_typeNames.insert(mesh);
}

MeshCafObj::~MeshCafObj() = default;

// Pointer getters: the leaf must be stored as exactly Type. Their state follows sampleLeaf, static
// on any failure.
#define CAF_MESH_POINTER(Method, Id, Type)                                                         \
    bool MeshCafObj::Method(int sampleIndex, const std::vector<Type>*& data,                       \
                            AnimationState& state)                                                 \
    {                                                                                              \
        return sampleLeaf(*this, sampleIndex, Id, data, state);                                    \
    }

// Copying getters for the int count and id tables; the caller's vector is left unchanged on
// failure.
#define CAF_MESH_COPY(Method, Id)                                                                  \
    bool MeshCafObj::Method(int sampleIndex, std::vector<int>& values, AnimationState& state)      \
    {                                                                                              \
        return sampleLeafCopy(*this, sampleIndex, Id, values, state);                              \
    }

// Converting getters: float or double storage is accepted through getFloatOrDoubleData, and the
// dimension it reports is discarded.
#define CAF_MESH_CONVERT(Method, Id, Type)                                                         \
    bool MeshCafObj::Method(int sampleIndex, std::vector<Type>& values, AnimationState& state)     \
    {                                                                                              \
        state = kStatic;                                                                           \
        bool animated = false;                                                                     \
        int dimension = 0;                                                                         \
        if (!getFloatOrDoubleData(sampleIndex, Id, values, animated, dimension))                   \
            return false;                                                                          \
        state = stateOf(animated);                                                                 \
        return true;                                                                               \
    }

// Face counts and vertex ids are int tables; normals and velocities come in both precisions, as
// stored pointers and as converted copies.
CAF_MESH_POINTER(getPcnts, kIdPCNT, int)
CAF_MESH_POINTER(getPids, kIdPIDS, int)
CAF_MESH_POINTER(getNcnts, kIdNCNT, int)
CAF_MESH_POINTER(getNids, kIdNIDS, int)
CAF_MESH_COPY(getFaceVertexCnts, kIdPCNT)
CAF_MESH_COPY(getFaceVertexIds, kIdPIDS)
CAF_MESH_COPY(getFaceNormalVertexCnts, kIdNCNT)
CAF_MESH_COPY(getFaceNormalVertexIds, kIdNIDS)
CAF_MESH_POINTER(getNormalData, kIdVPNO, float)
CAF_MESH_POINTER(getNormalData, kIdVPNO, double)
CAF_MESH_POINTER(getFaceNormalData, kIdPONO, float)
CAF_MESH_POINTER(getFaceNormalData, kIdPONO, double)
CAF_MESH_POINTER(getVelocityData, kIdVELO, float)
CAF_MESH_POINTER(getVelocityData, kIdVELO, double)
CAF_MESH_CONVERT(getNormals, kIdVPNO, float)
CAF_MESH_CONVERT(getNormals, kIdVPNO, double)
CAF_MESH_CONVERT(getFaceNormals, kIdPONO, float)
CAF_MESH_CONVERT(getFaceNormals, kIdPONO, double)
CAF_MESH_CONVERT(getVelocity, kIdVELO, float)
CAF_MESH_CONVERT(getVelocity, kIdVELO, double)

#undef CAF_MESH_POINTER
#undef CAF_MESH_COPY
#undef CAF_MESH_CONVERT

bool MeshCafObj::getPref(std::vector<float>& values)
{
    // The two overloads share getPref_Data, which prefers double rest positions and converts to
    // the requested type.
    return getPref_Data(values);
}

bool MeshCafObj::getPref(std::vector<double>& values)
{
    return getPref_Data(values);
}

bool MeshCafObj::isSubd()
{
    const int sample = firstSampleIndex();
    const int index = findAttributeNamed("mdShapeType");
    int flag = 0;
    // An mdShapeType attribute decides first: a readable int value of 0 means subdivision, any
    // other value means not.
    if (index >= 0 && firstValue(*this, m_cache->getAttrData(sample, m_objectIndex, index), flag))
        return flag == 0;
    int type = 0;
    // Without a usable attribute, the MSPT chunk's first int decides in the same way; a missing or
    // unreadable MSPT counts as subdivision.
    if (!firstValue(*this, objectData(sample, kIdMSPT, nullptr), type))
        return true;
    return type == 0;
}

// ---------------------------------------------------------------------------------------------
// Shared NURBS reading
// ---------------------------------------------------------------------------------------------

namespace {

// Number of knots of a float or double chunk; 0 for anything else.
size_t knotCount(const CafChunk* chunk)
{
    // Counting knots gives 0 for a null chunk, a leaf of any other type, or a float or double leaf
    // whose header type disagrees with its class.
    if (chunk == nullptr)
        return 0;
    // Both the class and the header type must say double; for example, a double leaf marked with
    // another type counts 0.
    if (const auto* d = dynamic_cast<const CafLeafChunk<double>*>(chunk))
        return chunk->header.type == kTypeDouble ? d->data.size() : 0;
    if (const auto* f = dynamic_cast<const CafLeafChunk<float>*>(chunk))
        return chunk->header.type == kTypeFloat ? f->data.size() : 0;
    return 0;
}

// Reads a chunk of float or double knots, padded or not.
template <class T>
bool readKnots(CafHelperObj& view, const CafChunk* chunk, bool pad, std::vector<T>& knots)
{
    // Double storage is tried before float; the knots are converted into T, padded on request.
    const std::vector<double>* doubles = nullptr;
    const std::vector<float>* floats = nullptr;
    if (view.getCafLeafData(chunk, doubles))
        return knotsInto(*doubles, pad, knots);
    if (view.getCafLeafData(chunk, floats))
        return knotsInto(*floats, pad, knots);
    return false;
}

// Writes control point k = (x, y, z, 1) from stored point s.
template <class T>
inline void putPoint(T* out, const float* stored, long long s)
{
    // Stored points are packed xyz triples, so point s reads floats 3s to 3s+2; callers keep s
    // below the stored size divided by 3. The weight w is always written as 1.
    out[0] = static_cast<T>(stored[3 * s]);
    out[1] = static_cast<T>(stored[3 * s + 1]);
    out[2] = static_cast<T>(stored[3 * s + 2]);
    out[3] = T(1);
}

// Control points at a time: those of one sample, or the blend of a window of samples, each
// read by readSample(sampleIndex, points). Weights are the constant 1 of the points, not a
// blended value.
template <class T, class Reader>
bool controlPointsAtTime(CafHelperObj& view, float time, CafInterpolationHints& hints,
                         std::vector<T>& points, Reader readSample)
{
    const internal::SampleWindow window(view, time, hints);
    // A window that does not blend passes the single sample straight through to the caller's
    // vector.
    if (!window.blend)
        return readSample(window.indices[0], points);
    // The blender is set up with the window's mode and the fraction that `time` sits at inside the
    // window.
    internal::WindowBlend<T> blender(window.mode, window.fraction(time));
    std::vector<T> sample;
    std::vector<T> result;
    // The window holds mode + 1 samples, indices 0 to mode. Any unreadable sample, or one the
    // blender refuses, fails the whole query.
    for (int k = 0; k <= window.mode; ++k) {
        if (!readSample(window.indices[k], sample) ||
            !blender.add(k, sample.data(), sample.size(), result))
            return false;
    }
    // Slots 3, 7, 11 and so on are the w of each (x, y, z, w) point.
    for (size_t i = 3; i < result.size(); i += 4)
        result[i] = T(1);
    // The result is built aside and swapped in, so points only change when every sample was read.
    points.swap(result);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NurbsCurveCafObj
// ---------------------------------------------------------------------------------------------

NurbsCurveCafObj::NurbsCurveCafObj(CafRoMemCache* cache, int objectIndex)
    : GeometryCafObj(cache, objectIndex)
{
    m_typeNames.insert(nurbscurve);
}

NurbsCurveCafObj::~NurbsCurveCafObj() = default;

bool NurbsCurveCafObj::getKnots(int sampleIndex, std::vector<float>& knots, AnimationState& state,
                                bool addEndKnots)
{
    return getKnotData(sampleIndex, knots, state, addEndKnots);
}

bool NurbsCurveCafObj::getKnots(int sampleIndex, std::vector<double>& knots, AnimationState& state,
                                bool addEndKnots)
{
    return getKnotData(sampleIndex, knots, state, addEndKnots);
}

template <class T>
bool NurbsCurveCafObj::getKnotData(int sampleIndex, std::vector<T>& knots, AnimationState& state,
                                   bool addEndKnots)
{
    // The state comes from the KNTU lookup alone; readKnots never changes it.
    return readKnots(*this, sampleChunk(*this, sampleIndex, kIdKNTU, state), addEndKnots, knots);
}

// A present chunk decides the state even when it turns out to be unreadable.
bool NurbsCurveCafObj::getDegree(int sampleIndex, int& degree, AnimationState& state)
{
    return firstValue(*this, sampleChunk(*this, sampleIndex, kIdDEGR, state), degree);
}

bool NurbsCurveCafObj::getForm(int sampleIndex, std::string& form, AnimationState& state)
{
    // FORM is read as a string leaf; its first value is the form name.
    return firstValue(*this, sampleChunk(*this, sampleIndex, kIdFORM, state), form);
}

bool NurbsCurveCafObj::getControlPoints(int sampleIndex, std::vector<float>& points,
                                        AnimationState& state)
{
    return getCPData(sampleIndex, points, state);
}

bool NurbsCurveCafObj::getControlPoints(int sampleIndex, std::vector<double>& points,
                                        AnimationState& state)
{
    return getCPData(sampleIndex, points, state);
}

bool NurbsCurveCafObj::getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                              std::vector<float>& points, AnimationState& state)
{
    return getCPDataAtTime(time, hints, points, state);
}

bool NurbsCurveCafObj::getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                              std::vector<double>& points, AnimationState& state)
{
    return getCPDataAtTime(time, hints, points, state);
}

template <class T>
bool NurbsCurveCafObj::getCPData(int sampleIndex, std::vector<T>& points, AnimationState& state)
{
    // Degree, form and knots are looked up through objectData, which leaves the state alone; only
    // the POSI lookup decides it.
    state = kStatic;
    int degree = 0;
    if (!firstValue(*this, objectData(sampleIndex, kIdDEGR, nullptr), degree))
        return false;
    std::string form;
    if (!firstValue(*this, objectData(sampleIndex, kIdFORM, nullptr), form))
        return false;
    const CafChunk* knots = objectData(sampleIndex, kIdKNTU, nullptr);
    if (knots == nullptr)
        return false;
    const std::vector<float>* stored = nullptr;
    if (!sampleLeaf(*this, sampleIndex, kIdPOSI, stored, state))
        return false;

    // Seven knots at degree 3 give 5 CVs. Open, all 5 are distinct and need at least 15 stored
    // floats. Periodic, 2 are distinct, and the loop below maps the points to stored 0, 1, 0, 1,
    // 0.
    const Direction d =
        directionOf(static_cast<long long>(knotCount(knots)), degree, form == kPeriodicForm);
    // Counts that name no point, or more distinct points than are stored, cannot be served.
    if (d.numCVs < 1 || d.distinct < 1 || d.distinct > static_cast<long long>(stored->size() / 3))
        return false;
    // Four values per control point: x, y, z and the weight.
    points.resize(static_cast<size_t>(d.numCVs) * 4);
    T* out = points.data();
    for (long long k = 0; k < d.numCVs; ++k)
        putPoint(out + 4 * k, stored->data(), k < d.distinct ? k : k % d.distinct);
    return true;
}

template <class T>
bool NurbsCurveCafObj::getCPDataAtTime(float time, CafInterpolationHints& hints,
                                       std::vector<T>& points, AnimationState& state)
{
    // The callback passes state through, so after a blend it holds the state of the last sample
    // read.
    return controlPointsAtTime(*this, time, hints, points, [&](int sample, std::vector<T>& values) {
        return getCPData(sample, values, state);
    });
}

// ---------------------------------------------------------------------------------------------
// NurbsSurfaceCafObj
// ---------------------------------------------------------------------------------------------

NurbsSurfaceCafObj::NurbsSurfaceCafObj(CafRoMemCache* cache, int objectIndex)
    : GeometryCafObj(cache, objectIndex)
{
    m_typeNames.insert(nurbssurface);
}

NurbsSurfaceCafObj::~NurbsSurfaceCafObj() = default;

bool NurbsSurfaceCafObj::getKnots(int sampleIndex, std::vector<float>& knotsU,
                                  std::vector<float>& knotsV, AnimationState& state,
                                  bool addEndKnots)
{
    return getKnotData(sampleIndex, knotsU, knotsV, state, addEndKnots);
}

bool NurbsSurfaceCafObj::getKnots(int sampleIndex, std::vector<double>& knotsU,
                                  std::vector<double>& knotsV, AnimationState& state,
                                  bool addEndKnots)
{
    return getKnotData(sampleIndex, knotsU, knotsV, state, addEndKnots);
}

int NurbsSurfaceCafObj::getNumKnotUData(int sampleIndex)
{
    // 0 when the KNTU chunk is absent or is not a float or double leaf of matching header type.
    return static_cast<int>(knotCount(objectData(sampleIndex, kIdKNTU, nullptr)));
}

int NurbsSurfaceCafObj::getNumKnotVData(int sampleIndex)
{
    return static_cast<int>(knotCount(objectData(sampleIndex, kIdKNTV, nullptr)));
}

template <class T>
bool NurbsSurfaceCafObj::getKnotData(int sampleIndex, std::vector<T>& knotsU,
                                     std::vector<T>& knotsV, AnimationState& state,
                                     bool addEndKnots)
{
    // The state is that of the V knots once both are present.
    const CafChunk* u = sampleChunk(*this, sampleIndex, kIdKNTU, state);
    if (u == nullptr)
        return false;
    const CafChunk* v = sampleChunk(*this, sampleIndex, kIdKNTV, state);
    if (v == nullptr)
        return false;
    // Double knots were always written without their end knots; float knots carry them only
    // when the caller asks.
    const std::vector<double>* du = nullptr;
    const std::vector<double>* dv = nullptr;
    const std::vector<float>* fu = nullptr;
    const std::vector<float>* fv = nullptr;
    std::vector<T> resultU;
    std::vector<T> resultV;
    // A double U requires a double V, and a float U requires a float V; mixed precision fails.
    // Double knots are always padded, whatever addEndKnots says.
    if (getCafLeafData(u, du)) {
        if (!getCafLeafData(v, dv) || !knotsInto(*du, true, resultU) ||
            !knotsInto(*dv, true, resultV))
            return false;
    } else if (getCafLeafData(u, fu)) {
        if (!getCafLeafData(v, fv) || !knotsInto(*fu, addEndKnots, resultU) ||
            !knotsInto(*fv, addEndKnots, resultV))
            return false;
    } else {
        return false;
    }
    // Both results are built aside, so neither output changes unless both knot tables were read.
    knotsU.swap(resultU);
    knotsV.swap(resultV);
    return true;
}

bool NurbsSurfaceCafObj::getDegree(int sampleIndex, int& degreeU, int& degreeV,
                                   AnimationState& state)
{
    // Zeroed first, so a DEGR leaf with one value reports 0 and 0 and still succeeds.
    degreeU = 0;
    degreeV = 0;
    return firstTwoValues(*this, sampleIndex, kIdDEGR, degreeU, degreeV, state);
}

bool NurbsSurfaceCafObj::getForm(int sampleIndex, std::string& formU, std::string& formV,
                                 AnimationState& state)
{
    return firstTwoValues(*this, sampleIndex, kIdFORM, formU, formV, state);
}

bool NurbsSurfaceCafObj::getControlPoints(int sampleIndex, std::vector<float>& points,
                                          AnimationState& state, bool reorder)
{
    return getCPData(sampleIndex, points, state, reorder);
}

bool NurbsSurfaceCafObj::getControlPoints(int sampleIndex, std::vector<double>& points,
                                          AnimationState& state, bool reorder)
{
    return getCPData(sampleIndex, points, state, reorder);
}

bool NurbsSurfaceCafObj::getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                                std::vector<float>& points, AnimationState& state,
                                                bool reorder)
{
    return getCPDataAtTime(time, hints, points, state, reorder);
}

bool NurbsSurfaceCafObj::getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                                std::vector<double>& points, AnimationState& state,
                                                bool reorder)
{
    return getCPDataAtTime(time, hints, points, state, reorder);
}

template <class T>
bool NurbsSurfaceCafObj::getCPData(int sampleIndex, std::vector<T>& points, AnimationState& state,
                                   bool reorder)
{
    state = kStatic;
    std::string formU;
    std::string formV;
    int degreeU = 0;
    int degreeV = 0;
    // The FORM and DEGR lookups write to a separate state, so only the POSI lookup below sets the
    // caller's state.
    AnimationState unused = kStatic;
    if (!firstTwoValues(*this, sampleIndex, kIdFORM, formU, formV, unused) ||
        !firstTwoValues(*this, sampleIndex, kIdDEGR, degreeU, degreeV, unused))
        return false;
    // A knot count of 0 covers a missing KNTU or KNTV chunk as well as a wrongly typed one.
    const long long numKnotsU = getNumKnotUData(sampleIndex);
    if (numKnotsU == 0)
        return false;
    const long long numKnotsV = getNumKnotVData(sampleIndex);
    if (numKnotsV == 0)
        return false;
    const std::vector<float>* stored = nullptr;
    if (!sampleLeaf(*this, sampleIndex, kIdPOSI, stored, state))
        return false;

    const bool periodicU = formU == kPeriodicForm;
    const bool periodicV = formV == kPeriodicForm;
    const Direction u = directionOf(numKnotsU, degreeU, periodicU);
    const Direction v = directionOf(numKnotsV, degreeV, periodicV);
    // Negative counts fail; a zero count in either direction gives an empty result that still
    // succeeds.
    if (u.numCVs < 0 || v.numCVs < 0)
        return false;
    if (u.numCVs == 0 || v.numCVs == 0) {
        points.clear();
        return true;
    }
    // Every point must come from a stored one.
    if (u.distinct < 1 || v.distinct < 1 ||
        u.distinct > static_cast<long long>(stored->size() / 3) / v.distinct)
        return false;
    // The file bounds the stored points but not the degrees, and a periodic direction repeats
    // `degree` rows: a hostile degree would multiply a few stored points into billions. A
    // surface whose degree stays within its distinct points has at most four points per stored
    // one; anything beyond that is only served while small.
    // (Both counts stay below 2^31 here, so the products cannot overflow.)
    const long long total = u.numCVs * v.numCVs;
    // With 6 distinct points, a total of 100000 is refused, being above both 65536 and 24. A total
    // of 40000 passes because it stays below 65536.
    if (total > kMaxRepeatedControlPoints && total > 4 * u.distinct * v.distinct)
        return false;
    points.resize(static_cast<size_t>(total) * 4);
    T* out = points.data();
    for (long long k = 0; k < total; ++k) {
        // Without reorder, V runs fastest; with reorder, U does. For 3 × 2 CVs, k = 1 is (u 0, v
        // 1) without reorder and (u 1, v 0) with it.
        const long long iu = reorder ? k % u.numCVs : k / v.numCVs;
        const long long iv = reorder ? k / u.numCVs : k % v.numCVs;
        const long long su = iu < u.distinct ? iu : iu % u.distinct;
        const long long sv = iv < v.distinct ? iv : iv % v.distinct;
        // Stored points are laid out with V fastest, so point (su, sv) sits at su * v.distinct +
        // sv.
        putPoint(out + 4 * k, stored->data(), su * v.distinct + sv);
    }
    return true;
}

template <class T>
bool NurbsSurfaceCafObj::getCPDataAtTime(float time, CafInterpolationHints& hints,
                                         std::vector<T>& points, AnimationState& state,
                                         bool reorder)
{
    return controlPointsAtTime(*this, time, hints, points, [&](int sample, std::vector<T>& values) {
        return getCPData(sample, values, state, reorder);
    });
}

template <class A, class B>
bool NurbsSurfaceCafObj::reorderAttr(int sampleIndex, const std::vector<A>*& source,
                                     std::vector<B>& values, int& dimension, bool reorder)
{
    // reorderAttr rearranges per-point blocks of `dimension` values from V-fastest storage into
    // U-fastest order, or only converts them when reorder is off.
    if (source == nullptr)
        return false;
    const std::vector<A>& from = *source;
    if (reorder) {
        int degreeU = 0;
        int degreeV = 0;
        AnimationState unused = kStatic;
        if (!firstTwoValues(*this, sampleIndex, kIdDEGR, degreeU, degreeV, unused))
            return false;
        const long long numKnotsU = getNumKnotUData(sampleIndex);
        const long long numKnotsV = getNumKnotVData(sampleIndex);
        if (numKnotsU == 0 || numKnotsV == 0)
            return false;
        // These counts ignore the form, so they match getCPData's counts only for open directions.
        const long long numCVsU = numKnotsU - degreeU + 1;
        const long long numCVsV = numKnotsV - degreeV + 1;
        // Blocks of no values, or a negative number of control points, cannot be rearranged.
        if (dimension <= 0 || numCVsU < 0 || numCVsV < 0)
            return false;
        const long long blocks = static_cast<long long>(from.size()) / dimension;
        // A block count that differs from numCVsU * numCVsV skips the rearranging, and the values
        // are then converted in their stored order. Example: with 2 × 3 CVs, k = 1 gives u 1, v 0
        // and copies block 3.
        if (blocks == numCVsU * numCVsV) {
            const size_t dim = static_cast<size_t>(dimension);
            values.resize(from.size());
            for (long long k = 0; k < blocks; ++k) {
                const long long u = k % numCVsU;
                const long long v = k / numCVsU;
                const A* block = from.data() + static_cast<size_t>(u * numCVsV + v) * dim;
                B* target = values.data() + static_cast<size_t>(k) * dim;
                for (size_t j = 0; j < dim; ++j)
                    target[j] = static_cast<B>(block[j]);
            }
            return true;
        }
    }
    // Plain conversion with static_cast, used when reorder is off or the counts do not match.
    convertInto(from, values);
    return true;
}

template <class T>
bool NurbsSurfaceCafObj::getAttrReordered(int sampleIndex, int attrIndex, std::vector<T>& values,
                                          int& dimension, bool reorder)
{
    // A view without a cache has no attribute data to serve.
    if (m_cache == nullptr)
        return false;
    const CafChunk* chunk = m_cache->getAttrData(sampleIndex, m_objectIndex, attrIndex);
    if (chunk == nullptr)
        return false;
    // dimension is written before the type checks, so it is set even when the chunk proves
    // unreadable.
    dimension = getDimension(chunk);
    const std::vector<T>* same = nullptr;
    // The exact element type is tried first; otherwise the sibling type is read and converted by
    // static_cast.
    if (getCafLeafData(chunk, same))
        return reorderAttr(sampleIndex, same, values, dimension, reorder);
    const std::vector<typename Sibling<T>::type>* sibling = nullptr;
    if (getCafLeafData(chunk, sibling))
        return reorderAttr(sampleIndex, sibling, values, dimension, reorder);
    return false;
}

bool NurbsSurfaceCafObj::getAttr(int sampleIndex, int attrIndex, std::vector<float>& values,
                                 int& dimension, bool reorder)
{
    return getAttrReordered(sampleIndex, attrIndex, values, dimension, reorder);
}

bool NurbsSurfaceCafObj::getAttr(int sampleIndex, int attrIndex, std::vector<double>& values,
                                 int& dimension, bool reorder)
{
    return getAttrReordered(sampleIndex, attrIndex, values, dimension, reorder);
}

bool NurbsSurfaceCafObj::getAttr(int sampleIndex, int attrIndex, std::vector<int>& values,
                                 int& dimension, bool reorder)
{
    return getAttrReordered(sampleIndex, attrIndex, values, dimension, reorder);
}

bool NurbsSurfaceCafObj::getAttr(int sampleIndex, int attrIndex, std::vector<long long>& values,
                                 int& dimension, bool reorder)
{
    return getAttrReordered(sampleIndex, attrIndex, values, dimension, reorder);
}

bool NurbsSurfaceCafObj::getAttr(int sampleIndex, int attrIndex, std::vector<std::string>& values,
                                 bool reorder)
{
    const std::vector<std::string>* data = nullptr;
    // Each string is a one-value block, so reordering moves the strings one by one.
    if (!CafHelperObj::getAttrData(sampleIndex, attrIndex, data))
        return false;
    int dimension = 1;
    return reorderAttr(sampleIndex, data, values, dimension, reorder);
}

template <class T>
bool NurbsSurfaceCafObj::getPrefControlPointData(std::vector<T>& points, bool reorder)
{
    // Rest positions are static: their arrangement follows the static degrees and knots.
    int dimension = 0;
    // Sample -1 is passed, so the degrees and knots used for reordering are looked up at that
    // index.
    return withRestPositions(*this, dimension, [&](const auto* stored) {
        return reorderAttr(-1, stored, points, dimension, reorder);
    });
}

bool NurbsSurfaceCafObj::getPrefControlPoints(std::vector<float>& points, bool reorder)
{
    return getPrefControlPointData(points, reorder);
}

bool NurbsSurfaceCafObj::getPrefControlPoints(std::vector<double>& points, bool reorder)
{
    return getPrefControlPointData(points, reorder);
}

// One instantiation for each exact and sibling pairing that getAttrReordered can reach, plus the
// string one.
template bool NurbsSurfaceCafObj::reorderAttr<float, float>(int, const std::vector<float>*&,
                                                            std::vector<float>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<double, float>(int, const std::vector<double>*&,
                                                             std::vector<float>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<double, double>(int, const std::vector<double>*&,
                                                              std::vector<double>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<float, double>(int, const std::vector<float>*&,
                                                             std::vector<double>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<int, int>(int, const std::vector<int>*&,
                                                        std::vector<int>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<long long, int>(int, const std::vector<long long>*&,
                                                              std::vector<int>&, int&, bool);
template bool NurbsSurfaceCafObj::reorderAttr<long long, long long>(int,
                                                                    const std::vector<long long>*&,
                                                                    std::vector<long long>&, int&,
                                                                    bool);
template bool NurbsSurfaceCafObj::reorderAttr<int, long long>(int, const std::vector<int>*&,
                                                              std::vector<long long>&, int&, bool);
template bool
NurbsSurfaceCafObj::reorderAttr<std::string, std::string>(int, const std::vector<std::string>*&,
                                                          std::vector<std::string>&, int&, bool);

// ---------------------------------------------------------------------------------------------
// LocatorCafObj, LxCoordSystemCafObj
// ---------------------------------------------------------------------------------------------

LocatorCafObj::LocatorCafObj(CafRoMemCache* cache, int objectIndex)
    : CafHelperObj(cache, objectIndex)
{
    // Locators and coordinate systems derive from CafHelperObj directly, not from the geometry
    // view.
    m_typeNames.insert(locator);
}

LocatorCafObj::~LocatorCafObj() = default;

LxCoordSystemCafObj::LxCoordSystemCafObj(CafRoMemCache* cache, int objectIndex)
    : CafHelperObj(cache, objectIndex)
{
    m_typeNames.insert(lxcoordsystem);
}

LxCoordSystemCafObj::~LxCoordSystemCafObj() = default;

int LxCoordSystemCafObj::intAttribute(const char* name, int fallback)
{
    // The value comes from sample 0 and must be a non-empty int leaf; any other type, an empty
    // leaf or a missing attribute gives the fallback.
    return firstAttributeValue(*this, attributeDescriptor(), name, fallback);
}

bool LxCoordSystemCafObj::scoped()
{
    // A missing attribute counts as 1, so scoped is true by default.
    return intAttribute("scoped", 1) != 0;
}

bool LxCoordSystemCafObj::useAsClippingPlane()
{
    // Like scoped, this defaults to true when the attribute is absent or not an int leaf.
    return intAttribute("useAsClippingPlane", 1) != 0;
}

int LxCoordSystemCafObj::displayShape()
{
    // The raw int is returned, and 1 stands in when the attribute is missing or unreadable.
    return intAttribute("displayShape", 1);
}

std::string LxCoordSystemCafObj::parentRig()
{
    // Read as a string leaf at sample 0, with an empty string when the attribute is missing, empty
    // or of another type.
    return firstAttributeValue(*this, attributeDescriptor(), "parentRig", std::string());
}

}  // namespace Caf
