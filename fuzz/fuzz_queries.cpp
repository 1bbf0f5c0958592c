// Walks everything a loaded read-only cache and its views offer. Results are not checked here:
// the walk exists so that the sanitizers see every read path run on hostile data.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <caf/CafCache.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>
#include <caf/CafHierarchy.h>
#include <caf/CafViews.h>
#include <caf/TransformCafObj.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace CafFuzz {

namespace {

using namespace Caf;
using State = CafHelperObj::AnimationState;

// A hostile file may describe thousands of objects or samples in a few kilobytes; visiting the
// first few of each (and the last sample) reaches every code path without making one input
// take seconds.
constexpr int kMaxObjects = 8;
// Caps the attribute indices visited per object: attributeCount clamps to it, and the loops run
// from -1 up to that count inclusive, so each sample sees at most eight attribute indices, the
// outer two being out of range.
constexpr int kMaxAttributes = 6;

// Every id a view or the view factory looks for, plus the attribute group.
constexpr unsigned int kDataIds[] = {kIdXFRM, kIdMTRX, kIdMTRO, kIdINHT, kIdPOSI, kIdBBOX, kIdVELO,
                                     kIdMESH, kIdMSPT, kIdPCNT, kIdPIDS, kIdNCNT, kIdNIDS, kIdPONO,
                                     kIdVPNO, kIdNRBC, kIdNRBS, kIdKNTU, kIdKNTV, kIdDEGR, kIdFORM,
                                     kIdELOC, kIdLXCS, kIdATRS, kIdDATR};

// The one set of samples, times, modes and object range shared by the cache walk and by every
// view, so that all of them are asked about the same points; makePlan builds it once per call of
// queryEverything or queryLeafViews.
struct Plan {
    std::vector<int> samples;  // -1 (static data only), the first few, the last, one past
    std::vector<float> times;  // on, between and outside the samples
    std::vector<int> modes;  // interpolation modes asked for at each time
    int objects = 0;  // views built for objects 0 .. objects - 1, plus one past
};

// Picks samples and times from the cache's own metadata, with more of them as the depth grows.
// With ten stored samples, Full plans -1, 0, 1, 2, 9 and 10, Light plans -1, 0, 9 and 10, and
// Quick plans -1, 0 and 9.
Plan makePlan(CafRoMemCache& cache, QueryDepth depth)
{
    Plan plan;
    const long long stored = cache.meta.numSamples;
    // A stored count that is not positive or is at least 2^30 counts as zero, so no sample index
    // is derived from it; the plan then holds -1, plus 0 unless the depth is Quick.
    const int count = stored > 0 && stored < (1 << 30) ? static_cast<int>(stored) : 0;
    const int firstSamples = depth == QueryDepth::Full ? 3 : 1;
    plan.samples.push_back(-1);
    for (int i = 0; i < std::min(count, firstSamples); ++i)
        plan.samples.push_back(i);
    if (count > firstSamples)
        plan.samples.push_back(count - 1);
    if (depth != QueryDepth::Quick)
        plan.samples.push_back(count);

    // Full: every planned sample's time and the points between it and the next. Otherwise the
    // first sample's time (Light only) and the midpoint after it.
    for (int i : plan.samples) {
        // Both times are taken for every planned index, including -1 and the index one past the
        // end; an entry whose own time is not finite adds no times.
        const float t = cache.getSampleTime(i);
        const float next = cache.getSampleTime(i + 1);
        if (!std::isfinite(t))
            continue;
        // Quick takes only the midpoint; Light also takes the sample's own time.
        if (depth != QueryDepth::Quick)
            plan.times.push_back(t);
        if (std::isfinite(next)) {
            // With t = 1 and next = 2 this adds 1.5, and Full also adds 1.25.
            plan.times.push_back(t + (next - t) * 0.5f);
            if (depth == QueryDepth::Full)
                plan.times.push_back(t + (next - t) * 0.25f);
        }
        // Outside Full the loop stops after the first planned entry whose time is finite, so those
        // depths take their times from one entry only.
        if (depth != QueryDepth::Full)
            break;
    }
    const float first = cache.meta.firstTime;
    const float last = cache.meta.lastTime;
    // Times just outside the recorded range: one before the first time (Full only) and one after
    // the last.
    if (std::isfinite(first) && depth == QueryDepth::Full)
        plan.times.push_back(first - 1.0f);
    if (std::isfinite(last))
        plan.times.push_back(last + 1.0f);
    // Keeps every loop over times running at least once when the metadata yields no finite time.
    if (plan.times.empty())
        plan.times.push_back(0.0f);
    // Modes below 0 and above 3 are legal requests too: none and unblended windows.
    plan.modes =
        depth == QueryDepth::Quick ? std::vector<int>{1, 3} : std::vector<int>{-1, 0, 1, 2, 3, 4};
    // The object loops run from -1 through this value, so plan.objects is itself one past the end
    // unless the cap of kMaxObjects applied.
    plan.objects = static_cast<int>(std::min<size_t>(cache.meta.objects.size(), kMaxObjects));
    return plan;
}

// Returns 0 for an index outside the object table or an object without a DATR chunk; otherwise it
// returns the number of names in its aatr and satr lists, clamped to kMaxAttributes.
int attributeCount(CafRoMemCache& cache, int objectIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= cache.meta.objects.size())
        return 0;
    const CafDATRChunk* datr = cache.meta.objects[objectIndex]->datr.get();
    if (datr == nullptr)
        return 0;
    return static_cast<int>(
        std::min<size_t>(datr->aatr.names.size() + datr->satr.names.size(), kMaxAttributes));
}

void queryCache(CafRoMemCache& cache, const Plan& plan)
{
    // Time 0 is asked about even when the plan holds no such time.
    cache.getSampleIndex(0.0f);
    for (float t : plan.times) {
        cache.getSampleIndex(t);
        cache.getMaxSampleIndexNotGreaterThan(t);
        cache.getMinSampleIndexNotLessThan(t);
    }
    for (int o = -1; o <= plan.objects; ++o) {
        if (o >= 0 && o < plan.objects) {
            const std::string& name = cache.meta.objects[o]->name;
            // The object's full name and then the result of stripNamespace are both looked up, so
            // each lookup path runs on names read from the file.
            cache.findObjectIndex(name, o);
            cache.findObjectIndex(stripNamespace(name), 0);
        }
        // Each of these may read the first sample from the file again; a few ids suffice.
        for (unsigned int id : {kIdPOSI, kIdDATR, kIdMTRX}) {
            cache.objectHas(o, id);
            cache.isObjectAnimated(o, id);
        }
        const int attributes = attributeCount(cache, o);
        for (int s : plan.samples) {
            // The returned group is held in a unique_ptr and released at the end of the iteration;
            // findChunk runs only on a non-null group.
            std::unique_ptr<CafGroupChunk> loose(cache.loadObjectSample(s, o));
            if (loose)
                cache.findChunk(loose.get(), kIdPOSI);
            cache.getSample(s, o);
            cache.getNumVertices(s, o);
            for (unsigned int id : kDataIds) {
                int occurrence = 0;
                // Walks successive occurrences of the id until one is missing, with at most five
                // calls: when every call finds a chunk, occurrence goes 0, 1, 2, 3, 4 and the loop
                // stops at 4.
                while (cache.getSample(s, o, id, &occurrence) != nullptr && occurrence < 4)
                    ++occurrence;
                bool fromSample = false;
                cache.getObjectData(s, o, id, &fromSample);
            }
            // The -1 and attributes bounds put one index below and one above the valid range.
            for (int a = -1; a <= attributes; ++a)
                cache.getAttrData(s, o, a);
        }
        for (float t : plan.times) {
            int occurrence = 0;
            // Each line asks for a different element type, so the typed lookup runs once per type.
            cache.getSampleDataAtTime<float>(t, o, kIdPOSI, &occurrence);
            cache.getSampleDataAtTime<double>(t, o, kIdMTRX, nullptr);
            cache.getSampleDataAtTime<int>(t, o, kIdPCNT, nullptr);
            cache.getSampleDataAtTime<long long>(t, o, kIdJOBJ, nullptr);
            cache.getSampleDataAtTime<std::string>(t, o, kIdFORM, nullptr);
            cache.getSampleDataAtTime<char>(t, o, kIdFREE, nullptr);
        }
    }
}

// For each attribute index, including both out-of-range ones, asks for the data by pointer and as
// a copied vector.
template <class T>
void queryAttributes(CafHelperObj& view, int sample, int attributes)
{
    for (int a = -1; a <= attributes; ++a) {
        const std::vector<T>* data = nullptr;
        std::vector<T> values;
        int dimension = 0;
        view.getAttrData(sample, a, data, dimension);
        view.getAttr(sample, a, values, dimension);
    }
}

void queryBase(CafHelperObj& view, const Plan& plan, int attributes)
{
    static const char* const kKinds[] = {helperObj, transform, locator,      lxcoordsystem,
                                         geometry,  mesh,      nurbssurface, nurbscurve};
    for (const char* kind : kKinds)
        view.isA(kind);
    for (unsigned int id : kDataIds)
        view.getObjectType(id);
    for (int s : plan.samples) {
        // Every id at the first two entries of the plan (no sample, the first sample); the
        // code paths do not depend on the id, so later samples look at the common ones only.
        const bool everyId =
            s == plan.samples.front() || (plan.samples.size() > 1 && s == plan.samples[1]);
        for (unsigned int id : kDataIds) {
            if (!everyId && id != kIdPOSI && id != kIdMTRX && id != kIdATRS)
                continue;
            // Starts null, so every call below gets either what findChunk found or a null chunk.
            const CafChunk* chunk = nullptr;
            view.findChunk(s, id, chunk);
            view.getDimension(chunk);
            const std::vector<float>* floats = nullptr;
            const std::vector<double>* doubles = nullptr;
            const std::vector<int>* ints = nullptr;
            const std::vector<long long>* longs = nullptr;
            const std::vector<std::string>* strings = nullptr;
            // The same chunk is asked for as every leaf type in turn, whatever type it was stored
            // as.
            view.getCafLeafData(chunk, floats);
            view.getCafLeafData(chunk, doubles);
            view.getCafLeafData(chunk, ints);
            view.getCafLeafData(chunk, longs);
            view.getCafLeafData(chunk, strings);
            // asGroup is called only on a non-null chunk; otherwise searchChunk gets null.
            view.searchChunk(chunk ? chunk->asGroup() : nullptr, kIdATTR);
            std::vector<float> fvalues;
            std::vector<double> dvalues;
            bool animated = false;
            int dimension = 0;
            // Both output types are asked for, each reusing the same animated and dimension
            // outputs.
            view.getFloatOrDoubleData(s, id, fvalues, animated, dimension);
            view.getFloatOrDoubleData(s, id, dvalues, animated, dimension);
        }
        queryAttributes<float>(view, s, attributes);
        queryAttributes<double>(view, s, attributes);
        queryAttributes<int>(view, s, attributes);
        queryAttributes<long long>(view, s, attributes);
        // String attributes take no dimension, so they are asked for apart from queryAttributes.
        for (int a = -1; a <= attributes; ++a) {
            const std::vector<std::string>* data = nullptr;
            std::vector<std::string> values;
            view.getAttrData(s, a, data);
            view.getAttr(s, a, values);
        }
        float box[6] = {};
        std::vector<float> boxVector;
        State state = CafHelperObj::kStatic;
        // Bounds are asked for both into a fixed six-float array and into a vector, with the last
        // argument set differently for each.
        view.getBounds(s, box, state, true);
        view.getBounds(s, boxVector, state, false);
    }
    for (float t : plan.times) {
        view.getTimeFraction(t);
        // Every time is paired with every mode, and each pair gets a fresh hints object, so no
        // mode carries over.
        for (int mode : plan.modes) {
            CafInterpolationHints hints;
            hints.interpMode = mode;
            std::vector<int> indices;
            std::vector<float> times;
            view.getEvalTimeAndSampleIndices(t, hints, indices, times);
            for (int a = -1; a <= attributes; ++a) {
                std::vector<double> values;
                int dimension = 0;
                view.getAttrAtTime(t, a, hints, values, dimension);
            }
        }
    }
}

template <class T>
void queryGeometry(GeometryCafObj& view, const Plan& plan)
{
    for (int s : plan.samples) {
        const std::vector<T>* data = nullptr;
        std::vector<T> values;
        State state = CafHelperObj::kStatic;
        int dimension = 0;
        view.getPositionData(s, data, state, dimension);
        view.getPosition(s, values, state, dimension);
    }
    for (float t : plan.times)
        for (int mode : plan.modes) {
            CafInterpolationHints hints;
            hints.interpMode = mode;
            std::vector<T> values;
            State state = CafHelperObj::kStatic;
            int dimension = 0;
            view.getPositionAtTime(t, hints, values, state, dimension);
        }
    // The pref data belongs to the view rather than to a sample, so it is asked for once, after
    // the per-sample and per-time loops.
    const std::vector<T>* pref = nullptr;
    int dimension = 0;
    view.getPrefData(pref, dimension);
    std::vector<T> values;
    view.template getPref_Data<T>(values);
}

template <class T>
void queryMeshValues(MeshCafObj& view, int s)
{
    const std::vector<T>* data = nullptr;
    std::vector<T> values;
    State state = CafHelperObj::kStatic;
    view.getNormalData(s, data, state);
    view.getFaceNormalData(s, data, state);
    view.getVelocityData(s, data, state);
    view.getNormals(s, values, state);
    view.getFaceNormals(s, values, state);
    view.getVelocity(s, values, state);
    view.getPref(values);
}

// The int face lists come by pointer and by copy for every planned sample, and then
// queryMeshValues asks for the float and double values at that same sample.
void queryMesh(MeshCafObj& view, const Plan& plan)
{
    view.isSubd();
    for (int s : plan.samples) {
        const std::vector<int>* data = nullptr;
        std::vector<int> values;
        State state = CafHelperObj::kStatic;
        view.getPcnts(s, data, state);
        view.getPids(s, data, state);
        view.getNcnts(s, data, state);
        view.getNids(s, data, state);
        view.getFaceVertexCnts(s, values, state);
        view.getFaceVertexIds(s, values, state);
        view.getFaceNormalVertexCnts(s, values, state);
        view.getFaceNormalVertexIds(s, values, state);
        queryMeshValues<float>(view, s);
        queryMeshValues<double>(view, s);
    }
}

template <class T>
void queryCurve(NurbsCurveCafObj& view, const Plan& plan)
{
    for (int s : plan.samples) {
        std::vector<T> values;
        State state = CafHelperObj::kStatic;
        // Knots are asked for with the last argument false and then true, into the same vector.
        view.getKnots(s, values, state, false);
        view.getKnots(s, values, state, true);
        view.getControlPoints(s, values, state);
        int degree = 0;
        std::string form;
        view.getDegree(s, degree, state);
        view.getForm(s, form, state);
    }
    for (float t : plan.times)
        for (int mode : plan.modes) {
            CafInterpolationHints hints;
            hints.interpMode = mode;
            std::vector<T> points;
            State state = CafHelperObj::kStatic;
            view.getControlPointsAtTime(t, hints, points, state);
        }
}

// Every per-sample query runs with reorder false and true, and the attribute loop asks for each
// index as T, int, long long and string.
template <class T>
void querySurface(NurbsSurfaceCafObj& view, const Plan& plan, int attributes)
{
    for (int s : plan.samples) {
        std::vector<T> u;
        std::vector<T> v;
        State state = CafHelperObj::kStatic;
        view.getKnots(s, u, v, state, false);
        view.getKnots(s, u, v, state, true);
        view.getNumKnotUData(s);
        view.getNumKnotVData(s);
        int degreeU = 0;
        int degreeV = 0;
        std::string formU;
        std::string formV;
        view.getDegree(s, degreeU, degreeV, state);
        view.getForm(s, formU, formV, state);
        for (bool reorder : {false, true}) {
            view.getControlPoints(s, u, state, reorder);
            for (int a = -1; a <= attributes; ++a) {
                std::vector<T> values;
                std::vector<int> ints;
                std::vector<long long> longs;
                std::vector<std::string> strings;
                int dimension = 0;
                view.getAttr(s, a, values, dimension, reorder);
                view.getAttr(s, a, ints, dimension, reorder);
                view.getAttr(s, a, longs, dimension, reorder);
                view.getAttr(s, a, strings, reorder);
            }
        }
    }
    for (bool reorder : {false, true}) {
        // The same vector is reused for the pref points and for every time and mode, so most of
        // these calls receive output that already holds values.
        std::vector<T> points;
        view.getPrefControlPoints(points, reorder);
        for (float t : plan.times)
            for (int mode : plan.modes) {
                CafInterpolationHints hints;
                hints.interpMode = mode;
                State state = CafHelperObj::kStatic;
                view.getControlPointsAtTime(t, hints, points, state, reorder);
            }
    }
}

template <class T>
void queryTransform(TransformCafObj& view, const Plan& plan)
{
    for (int s : plan.samples) {
        std::vector<T> matrix;
        // Zeroed 16-element buffer for getXFRMData, which fills a raw array rather than a vector.
        T raw[16] = {};
        State state = CafHelperObj::kStatic;
        view.getTransformData(s, matrix, state);
        view.template getXFRMData<T>(s, raw, state);
    }
    for (float t : plan.times)
        for (int mode : plan.modes) {
            CafInterpolationHints hints;
            hints.interpMode = mode;
            std::vector<T> matrix;
            State state = CafHelperObj::kStatic;
            view.getTransformAtTime(t, hints, matrix, state);
        }
    // The blends straight from sample pairs and triples, as a host may call them.
    for (size_t k = 0; k + 1 < plan.samples.size(); ++k) {
        std::vector<int> pair = {plan.samples[k], plan.samples[k + 1]};
        std::vector<int> triple = {plan.samples[k], plan.samples[k + 1],
                                   plan.samples[std::min(k + 2, plan.samples.size() - 1)]};
        // Sized to 16 elements before the blend calls, which also reuse it for the quadratic
        // blend.
        std::vector<T> matrix(16);
        State state = CafHelperObj::kStatic;
        // Fixed weights: 0.5 for the linear blend and 0.25 for the quadratic one.
        view.template getLinearInterpMatrix<T>(pair, T(0.5), matrix, state);
        view.template getQuadraticInterpMatrix<T>(triple, T(0.25), matrix, state);
    }
}

// The base walk runs for every view; each type-specific walk follows after its own dynamic_cast,
// with no else between them, so every cast that succeeds runs its walk.
void queryView(CafHelperObj& view, const Plan& plan, int attributes)
{
    queryBase(view, plan, attributes);
    if (auto* surface = dynamic_cast<NurbsSurfaceCafObj*>(&view)) {
        querySurface<float>(*surface, plan, attributes);
        querySurface<double>(*surface, plan, attributes);
    }
    if (auto* curve = dynamic_cast<NurbsCurveCafObj*>(&view)) {
        queryCurve<float>(*curve, plan);
        queryCurve<double>(*curve, plan);
    }
    if (auto* meshView = dynamic_cast<MeshCafObj*>(&view))
        queryMesh(*meshView, plan);
    if (auto* geometryView = dynamic_cast<GeometryCafObj*>(&view)) {
        queryGeometry<float>(*geometryView, plan);
        queryGeometry<double>(*geometryView, plan);
    }
    if (auto* transformView = dynamic_cast<TransformCafObj*>(&view)) {
        transformView->inheritsTransform();
        queryTransform<float>(*transformView, plan);
        queryTransform<double>(*transformView, plan);
    }
    if (auto* coordinates = dynamic_cast<LxCoordSystemCafObj*>(&view)) {
        coordinates->scoped();
        coordinates->useAsClippingPlane();
        coordinates->displayShape();
        coordinates->parentRig();
    }
}

}  // namespace

void queryEverything(CafRoMemCache& cache, QueryDepth depth)
{
    // The plan is made once and shared by the cache walk and every view, so both cover the same
    // samples and times.
    const Plan plan = makePlan(cache, depth);
    queryCache(cache, plan);

    CafHelperObjFactory factory(&cache);
    std::vector<std::string> names;
    factory.getObjectNames(names);
    // Views are built for -1 and for plan.objects as well, so the factory also runs on indices
    // outside the object range.
    for (int o = -1; o <= plan.objects; ++o) {
        std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(o));
        queryView(*view, plan, attributeCount(cache, o));
    }
    // The hierarchy is built only for object tables of at most kMaxObjects entries and is
    // destroyed straight away; only its construction is exercised.
    if (cache.meta.objects.size() <= static_cast<size_t>(kMaxObjects)) {
        CafHierarchy hierarchy(cache);
    }
}

// Compares every leaf view taken from the mapped cache with the same leaf from a second cache
// loaded the ordinary way from path; nothing is compared unless mapFile succeeds and that load
// succeeds.
void queryLeafViews(CafRoMemCache& cache, const char* path)
{
    if (!cache.mapFile())
        return;
    // The same file read the ordinary way, for comparison.
    CafRoMemCache reader;
    if (!reader.load(path, true, 0))
        return;
    const Plan plan = makePlan(cache, QueryDepth::Quick);
    for (int o = -1; o <= plan.objects; ++o) {
        for (int s : plan.samples) {
            for (unsigned int id : kDataIds) {
                // Each leaf is asked for with asStored false and then true.
                for (bool asStored : {false, true}) {
                    CafLeafView view;
                    if (!cache.getLeafView(s, o, id, view, asStored) || !view.mapped)
                        continue;
                    // A view that is not aligned may come back only when asStored was asked for;
                    // any other unaligned view ends the run through invariantBroken.
                    if (!view.aligned && !asStored)
                        invariantBroken("an unaligned view was handed out unasked", path);
                    // A leaf the reader refuses may still be reachable through the mapping
                    // (its object table is checked entry by entry there, not as a whole); one
                    // it reads must hold the mapped bytes exactly.
                    CafLeafView read;
                    if (!reader.getLeafView(s, o, id, read))
                        continue;
                    // Bytes per element from the leaf type: 1 for kTypeUndef, 4 for kTypeInt32 and
                    // kTypeFloat, 8 for every other type. Six floats thus compare 24 bytes.
                    const size_t elementSize = view.type == kTypeUndef ? 1
                                               : view.type == kTypeInt32 || view.type == kTypeFloat
                                                   ? 4
                                                   : 8;
                    const size_t bytes = view.count * elementSize;
                    // The ordinary read must not itself be mapped and must match in type, count
                    // and bytes; the memcmp is skipped for empty leaves.
                    if (read.mapped || read.type != view.type || read.count != view.count ||
                        (bytes > 0 && std::memcmp(read.data, view.data, bytes) != 0))
                        invariantBroken("a mapped leaf view differs from the leaf read", path);
                }
            }
        }
    }
}

}  // namespace CafFuzz
