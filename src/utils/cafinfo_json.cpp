// cafinfoJson: the summary of cafinfo as one JSON document for scripts (format in docs/json.md).
#include <caf/CafUtils.h>

#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>
#include <caf/CafViews.h>
#include <caf/TransformCafObj.h>

#include "internal_capture.h"
#include "internal_json.h"
#include "internal_utils.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Caf::CafChunk;
using Caf::CafLeafChunk;
using Caf::json::Writer;

// Writes a summary of one CAF file to standard output as a single JSON document. cafinfoJson loads
// the file into a read-only cache and writes the file-wide metadata, then calls addObject for each
// object. addObject reports the object's view kind, its channel ids, vertices, matrix and mesh
// type, then calls addAttributes. The per-value helpers (idText, codeName, addValues) turn header
// codes and leaf data into JSON values. Every object is read at one sample, the one at the first
// time, or -1 when the file has no samples.
std::string idText(unsigned int id)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((id >> (8 * i)) & 0xff);
    return text;
}

/// A code's name from its table; null for code 0 when `zeroIsNone`, the code itself when the
/// table has no name for it.
void codeName(Writer& out, const char* const* names, int count, unsigned char code, bool zeroIsNone)
{
    // Code 0 is null only when zeroIsNone is set. Otherwise the table name is written, and a code
    // past the table or with an empty name is written as a number: code 7 in a table of 5 gives 7.
    if (zeroIsNone && code == 0)
        out.null();
    else if (code < count && names[code][0] != '\0')
        out.string(names[code]);
    else
        out.value(static_cast<long long>(code));
}

/// The view kind the factory picks for an object.
const char* viewKind(const Caf::CafHelperObj* view)
{
    using namespace Caf;
    // The first cast that matches decides the name, so this order matters when a view matches more
    // than one type. A null view fails every cast and gives "none".
    if (dynamic_cast<const TransformCafObj*>(view))
        return "transform";
    if (dynamic_cast<const MeshCafObj*>(view))
        return "mesh";
    if (dynamic_cast<const NurbsSurfaceCafObj*>(view))
        return "nurbsSurface";
    if (dynamic_cast<const NurbsCurveCafObj*>(view))
        return "nurbsCurve";
    if (dynamic_cast<const LocatorCafObj*>(view))
        return "locator";
    if (dynamic_cast<const LxCoordSystemCafObj*>(view))
        return "coordinateSystem";
    if (dynamic_cast<const GeometryCafObj*>(view))
        return "geometry";
    return "none";
}

template <typename T>
bool addLeafValues(Writer& out, const CafChunk* chunk)
{
    // Returning false on a type mismatch lets addValues try the next element type.
    const auto* leaf = dynamic_cast<const CafLeafChunk<T>*>(chunk);
    if (!leaf)
        return false;
    out.beginArray(true);
    for (const T& value : leaf->getData()) {
        // An int is widened to long long before it is written. Float, double and long long values
        // go to the writer unchanged.
        if constexpr (std::is_same<T, std::string>::value)
            out.string(value);
        else if constexpr (std::is_same<T, int>::value)
            out.value(static_cast<long long>(value));
        else
            out.value(value);
    }
    out.endArray();
    return true;
}

/// The elements of a leaf as an array; raw bytes as one string; null for anything else.
void addValues(Writer& out, const CafChunk* chunk)
{
    // A char leaf is written as one string of its bytes rather than an array: 'a','b' gives "ab".
    // A null chunk fails every cast and ends as null.
    if (const auto* bytes = dynamic_cast<const CafLeafChunk<char>*>(chunk)) {
        out.string(std::string(bytes->getData().begin(), bytes->getData().end()));
        return;
    }
    // The element types are tried in this order, and the first match writes the array.
    if (!addLeafValues<std::string>(out, chunk) && !addLeafValues<int>(out, chunk) &&
        !addLeafValues<float>(out, chunk) && !addLeafValues<long long>(out, chunk) &&
        !addLeafValues<double>(out, chunk))
        out.null();
}

void addAttributes(Writer& out, Caf::CafRoMemCache& cache, int sample, int object)
{
    out.key("attributes");
    out.beginArray();
    const Caf::CafDOBJChunk& descriptor = *cache.meta.objects[object];
    if (descriptor.datr) {
        const Caf::CafDATRChunk& datr = *descriptor.datr;
        // The two name counts are summed as long long so the sum cannot overflow. The result is
        // clamped to INT_MAX because attribute indices are ints.
        const long long total = static_cast<long long>(datr.aatr.names.size()) +
                                static_cast<long long>(datr.satr.names.size());
        const int count = total > INT_MAX ? INT_MAX : static_cast<int>(total);
        for (int a = 0; a < count; ++a) {
            // The chunk is null when the attribute has no data at this sample. Its dataType,
            // compound, dimension and values are then all written as null.
            const CafChunk* chunk = cache.getAttrData(sample, object, a);
            out.beginObject();
            out.key("index");
            out.value(static_cast<long long>(a));
            out.key("name");
            out.string(datr.getAttrName(a));
            out.key("type");
            out.string(datr.getAttrType(a));
            out.key("animated");
            out.boolean(datr.isAnimated(a));
            out.key("dataType");
            if (chunk)
                codeName(out, Caf::cafTypeNames, Caf::kTypeCount, chunk->header.type, false);
            else
                out.null();
            out.key("compound");
            if (chunk)
                codeName(out, Caf::cafCompoundNames, Caf::kCompoundCount, chunk->header.compound,
                         true);
            else
                out.null();
            out.key("dimension");
            if (chunk)
                codeName(out, Caf::cafDimensionNames, Caf::kDimensionCount, chunk->header.dimension,
                         true);
            else
                out.null();
            out.key("values");
            addValues(out, chunk);
            out.endObject();
        }
    }
    out.endArray();
}

void addObject(Writer& out, Caf::CafRoMemCache& cache, int sample, int object)
{
    using namespace Caf;
    out.beginObject();
    out.key("index");
    out.value(static_cast<long long>(object));
    out.key("name");
    out.string(cache.meta.objects[object]->name);

    // The unique_ptr deletes the built view when this function returns. A null view gives the kind
    // "none".
    CafHelperObjFactory factory(&cache);
    std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(object));
    out.key("kind");
    out.string(viewKind(view.get()));

    // The ids the object's data at the first sample holds, each once, in file order.
    out.key("animatedChannels");
    out.beginArray(true);
    std::vector<unsigned int> ids;
    // A static file passes sample -1, so this list stays empty. The loop starts at index 1, so
    // ids[0] is never written. Repeats are skipped by a linear search: ids X,A,B,A give "A","B".
    if (sample >= 0 && cache.listSampleChunkIds(sample, object, ids)) {
        std::vector<unsigned int> listed;
        for (size_t i = 1; i < ids.size(); ++i) {
            if (std::find(listed.begin(), listed.end(), ids[i]) != listed.end())
                continue;
            listed.push_back(ids[i]);
            out.string(idText(ids[i]));
        }
    }
    out.endArray();

    bool fromSample = false;
    // The returned chunk pointer is used only as a flag here. verticesAnimated is true only when
    // positions exist and fromSample was set by this lookup.
    const bool hasPositions = cache.getObjectData(sample, object, kIdPOSI, &fromSample);
    out.key("vertexCount");
    if (hasPositions)
        out.value(static_cast<long long>(cache.getNumVertices(sample, object)));
    else
        out.null();
    out.key("verticesAnimated");
    out.boolean(hasPositions && fromSample);

    // Cleared before reuse, so the matrix flag depends only on the matrix lookup.
    fromSample = false;
    const CafChunk* matrix = cache.getObjectData(sample, object, kIdMTRX, &fromSample);
    out.key("matrix");
    if (matrix)
        addValues(out, matrix);
    else
        out.null();
    out.key("matrixAnimated");
    out.boolean(matrix && fromSample);

    // Polygons or a subdivision surface, by the mesh kind flag, for meshes that carry one.
    out.key("meshType");
    const auto* meshKind = dynamic_cast<const CafLeafChunk<int>*>(
        cache.getObjectData(sample, object, kIdMSPT, nullptr));
    // A mesh type is given only when the object has a mesh chunk and its kind chunk is an int
    // leaf. A nonzero first flag gives "poly"; a zero or empty leaf gives "subd".
    if (cache.objectHas(object, kIdMESH) && meshKind)
        out.string(!meshKind->getData().empty() && meshKind->getData()[0] != 0 ? "poly" : "subd");
    else
        out.null();

    addAttributes(out, cache, sample, object);
    out.endObject();
}

}  // namespace

int cafinfoJson(const char* path)
{
    using namespace Caf;
    CafRoMemCache cache;
    bool loaded;
    std::string refusal;
    {
        // Standard output carries the document alone; the loader's message goes with the error.
        utils::CapturedOutput captured;
        loaded = cache.load(path, true);
        refusal = captured.text();
    }
    if (!loaded) {
        if (!refusal.empty())
            std::cerr << refusal << std::endl;
        utils::reportError("cafinfo", __FILE__, __LINE__,
                           utils::pathText(path) + utils::kCouldNotOpen);
        return -1;
    }
    const CafMETAChunk& meta = cache.meta;
    const bool hasSamples = meta.numSamples != 0;
    // With no samples, -1 is passed to every object, so only static data is read.
    const int sample = hasSamples ? cache.getSampleIndex(meta.firstTime) : -1;

    Writer out(std::cout);
    out.beginObject();
    out.key("path");
    out.string(utils::pathText(path));
    out.key("version");
    out.value(static_cast<long long>(cache.dcaf.version));
    out.key("application");
    out.string(meta.application);
    out.key("sourceFile");
    out.string(meta.sourceFile);
    out.key("date");
    // A date of 0 is written as null rather than as a time.
    if (meta.date != 0)
        out.value(static_cast<long long>(meta.date));
    else
        out.null();
    out.key("numSamples");
    out.value(static_cast<long long>(meta.numSamples));
    out.key("sampling");
    // A file with no samples is "static" and a rate of 0 means "nonuniform". For a static file,
    // the three time fields and the sample index below are null.
    out.string(!hasSamples ? "static" : meta.rate == 0.0f ? "nonuniform" : "uniform");
    out.key("firstTime");
    hasSamples ? out.value(meta.firstTime) : out.null();
    out.key("lastTime");
    hasSamples ? out.value(meta.lastTime) : out.null();
    out.key("rate");
    hasSamples ? out.value(meta.rate) : out.null();
    out.key("sample");
    sample >= 0 ? out.value(static_cast<long long>(sample)) : out.null();
    out.key("space");
    // Only codes 1 and 0 have names. The raw code is always written under spaceCode, so an unknown
    // value can still be read.
    out.string(meta.space == 1 ? "object" : meta.space == 0 ? "world" : "unknown");
    out.key("spaceCode");
    out.value(static_cast<long long>(meta.space));
    out.key("objects");
    out.beginArray();
    const size_t count = meta.objects.size();
    // Object indices are ints, so the loop stops at INT_MAX even if the list is longer.
    for (size_t i = 0; i < count && i <= static_cast<size_t>(INT_MAX); ++i)
        addObject(out, cache, sample, static_cast<int>(i));
    out.endArray();
    out.endObject();
    out.finish();
    return 0;
}
