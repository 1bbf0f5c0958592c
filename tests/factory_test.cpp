// The view factory: which view an object's markers choose, and the list of object names.
#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafHelperObjFactory.h>
#include <caf/CafViews.h>
#include <caf/TransformCafObj.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utils_fixtures.h"

namespace {

using Caf::CafHelperObj;
using fixtures::Chunk;
using fixtures::LoadedFile;

// One value per view class that kindOf tells apart; Plain stands for a view that matches none of
// the casts.
enum class Kind {
    Plain,
    Transform,
    Mesh,
    NurbsSurface,
    NurbsCurve,
    Locator,
    CoordSystem,
    Geometry
};

// Tests compare these names rather than the enum values, so a mismatch prints readable words in
// the failure message; "?" is reached only by a value outside the enumerators.
const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Plain:
        return "plain";
    case Kind::Transform:
        return "transform";
    case Kind::Mesh:
        return "mesh";
    case Kind::NurbsSurface:
        return "nurbs surface";
    case Kind::NurbsCurve:
        return "nurbs curve";
    case Kind::Locator:
        return "locator";
    case Kind::CoordSystem:
        return "coordinate system";
    case Kind::Geometry:
        return "geometry";
    }
    return "?";
}

// The most derived class of a view, told apart without the factory's own logic.
Kind kindOf(const CafHelperObj* view)
{
    // The first cast that succeeds decides the answer, and GeometryCafObj is tried last of all.
    if (dynamic_cast<const Caf::TransformCafObj*>(view))
        return Kind::Transform;
    if (dynamic_cast<const Caf::MeshCafObj*>(view))
        return Kind::Mesh;
    if (dynamic_cast<const Caf::NurbsSurfaceCafObj*>(view))
        return Kind::NurbsSurface;
    if (dynamic_cast<const Caf::NurbsCurveCafObj*>(view))
        return Kind::NurbsCurve;
    if (dynamic_cast<const Caf::LocatorCafObj*>(view))
        return Kind::Locator;
    if (dynamic_cast<const Caf::LxCoordSystemCafObj*>(view))
        return Kind::CoordSystem;
    if (dynamic_cast<const Caf::GeometryCafObj*>(view))
        return Kind::Geometry;
    return Kind::Plain;
}

// A marker is a one-element int leaf under the given id; the cases below depend only on its id.
Chunk mark(const char* id)
{
    return fixtures::ints(id, {1});
}

Chunk positions()
{
    // Six floats under POSI; this chunk alone makes the factory choose a geometry view when no
    // stronger marker is present.
    return fixtures::floats("POSI", {0, 0, 0, 1, 1, 1}, 1, 3);
}

// fileOf puts statics into the object's own chunk list, firstSample into sample 0 and secondSample
// into sample 1, all at the same object index; expected is the view the factory must build.
struct ObjectCase {
    const char* name;
    std::vector<Chunk> statics;
    std::vector<Chunk> firstSample;
    std::vector<Chunk> secondSample;
    Kind expected;
};

// Objects carrying several markers, statically, in the first sample, or both.
std::vector<ObjectCase> objectCases()
{
    // An int32 leaf of 6 bytes holds no whole number of elements: the sample cannot be read.
    const Chunk broken = fixtures::leaf("BROK", 3, std::vector<unsigned char>(6, 0));
    // The expected kinds follow a fixed precedence: XFRM, MESH, NRBS, NRBC, ELOC, LXCS, then POSI.
    // Chunk order does not decide it: in "surface and curve" NRBC is listed before NRBS, yet the
    // surface view wins.
    return {
        {"transform with positions", {mark("XFRM"), positions()}, {}, {}, Kind::Transform},
        {"mesh with positions", {mark("MESH"), positions()}, {}, {}, Kind::Mesh},
        {"surface and curve",
         {mark("NRBC"), mark("NRBS"), positions()},
         {},
         {},
         Kind::NurbsSurface},
        {"curve and locator", {mark("ELOC"), mark("NRBC")}, {}, {}, Kind::NurbsCurve},
        {"locator and coordinate system", {mark("LXCS"), mark("ELOC")}, {}, {}, Kind::Locator},
        {"coordinate system and positions", {mark("LXCS")}, {positions()}, {}, Kind::CoordSystem},
        {"positions only", {positions()}, {}, {}, Kind::Geometry},
        {"no marker",
         {fixtures::ints("INHT", {1})},
         {fixtures::floats("VELO", {1})},
         {},
         Kind::Plain},
        // An earlier marker found only in the sample beats a later one held statically.
        {"mesh in the sample, positions static", {positions()}, {mark("MESH")}, {}, Kind::Mesh},
        {"transform in the sample",
         {mark("ELOC")},
         {mark("XFRM"), positions()},
         {},
         Kind::Transform},
        {"positions in the sample",
         {},
         {fixtures::ints("PCNT", {3}), positions()},
         {},
         Kind::Geometry},
        // Markers count at any depth of the sample's tree.
        {"mesh nested in a group",
         {},
         {fixtures::group("GRUP", {positions(), mark("MESH")})},
         {},
         Kind::Mesh},
        // Only the first sample is consulted.
        {"mesh only in the second sample", {positions()}, {}, {mark("MESH")}, Kind::Geometry},
        // A sample that cannot be read carries no marker at all.
        {"unreadable sample", {positions()}, {mark("MESH"), broken}, {}, Kind::Geometry},
        {"unreadable sample, nothing static", {}, {mark("XFRM"), broken}, {}, Kind::Plain},
    };
}

// Object i is named "|" plus the case name, and entry i of each sample holds that object's chunks,
// so the samples stay aligned with the object list.
fixtures::File fileOf(const std::vector<ObjectCase>& cases)
{
    fixtures::File file;
    file.firstTime = 1;
    file.lastTime = 2;
    // Two samples, matching the two times; cases that leave one empty simply contribute nothing to
    // that sample.
    file.samples.resize(2);
    for (const ObjectCase& c : cases) {
        file.objects.push_back({std::string("|") + c.name, c.statics});
        file.samples[0].push_back(c.firstSample);
        file.samples[1].push_back(c.secondSample);
    }
    return file;
}

TEST(HelperObjFactory, MarkersChooseTheView)
{
    const std::vector<ObjectCase> cases = objectCases();
    // The cache is loaded once with the file held open and once with it closed between reads; the
    // choice of view must not depend on which was used.
    for (bool keepOpen : {true, false}) {
        LoadedFile file(fileOf(cases), keepOpen);
        ASSERT_TRUE(file.loaded);
        Caf::CafHelperObjFactory factory(&file.cache);
        for (size_t i = 0; i < cases.size(); ++i) {
            // The test takes ownership of the returned view and deletes it at the end of each
            // iteration.
            std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(static_cast<int>(i)));
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(kindName(kindOf(view.get())), kindName(cases[i].expected))
                << cases[i].name << (keepOpen ? "" : " (file closed between reads)");
            // Besides its class, every view must record the index it was built for and the cache
            // it reads from.
            EXPECT_EQ(view->getObjectIndex(), static_cast<int>(i));
            EXPECT_EQ(view->getCache(), &file.cache);
        }
    }
}

TEST(HelperObjFactory, AgreesWithTheCachesMarkerTest)
{
    // The factory answers from chunk headers; the cache's objectHas reads whole samples. Both
    // must pick the same first marker for every object.
    const unsigned int markers[] = {Caf::kIdXFRM, Caf::kIdMESH, Caf::kIdNRBS, Caf::kIdNRBC,
                                    Caf::kIdELOC, Caf::kIdLXCS, Caf::kIdPOSI};
    // kinds[k] pairs with markers[k]; the arrays follow the same precedence as objectCases, so the
    // first marker objectHas reports fixes the expected kind.
    const Kind kinds[] = {Kind::Transform, Kind::Mesh,        Kind::NurbsSurface, Kind::NurbsCurve,
                          Kind::Locator,   Kind::CoordSystem, Kind::Geometry};
    const std::vector<ObjectCase> cases = objectCases();
    LoadedFile file(fileOf(cases), true);
    ASSERT_TRUE(file.loaded);
    Caf::CafHelperObjFactory factory(&file.cache);
    for (size_t i = 0; i < cases.size(); ++i) {
        Kind byCache = Kind::Plain;
        // 7 is the length of both arrays; when no marker is found, byCache stays Plain.
        for (int k = 0; k < 7; ++k) {
            if (file.cache.objectHas(static_cast<int>(i), markers[k])) {
                byCache = kinds[k];
                break;
            }
        }
        std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(static_cast<int>(i)));
        // This also covers the unreadable-sample cases: objectHas must disregard the MESH or XFRM
        // in a sample that cannot be read, just as the factory does.
        EXPECT_EQ(kindName(kindOf(view.get())), kindName(byCache)) << cases[i].name;
    }
}

TEST(HelperObjFactory, WithoutSamplesOnlyStaticMarkersCount)
{
    // A file with no samples, so statics are the only place a marker can come from.
    fixtures::File f;
    f.objects.push_back({"|a", {mark("NRBC"), positions()}});
    f.objects.push_back({"|b", {}});
    LoadedFile file(f, true);
    ASSERT_TRUE(file.loaded);
    Caf::CafHelperObjFactory factory(&file.cache);
    // Object 0 carries both NRBC and positions; by the precedence NRBC wins, which gives a curve
    // view rather than a geometry view.
    std::unique_ptr<CafHelperObj> curve(factory.cafObjBuilder(0));
    std::unique_ptr<CafHelperObj> plain(factory.cafObjBuilder(1));
    EXPECT_EQ(kindOf(curve.get()), Kind::NurbsCurve);
    EXPECT_EQ(kindOf(plain.get()), Kind::Plain);
}

TEST(HelperObjFactory, IndexOutsideTheObjectListGivesAPlainView)
{
    LoadedFile file(fileOf({objectCases()[0]}), true);
    ASSERT_TRUE(file.loaded);
    Caf::CafHelperObjFactory factory(&file.cache);
    // -1 lies below the list, 1 is one past its single object and 1000 is far beyond it. Each
    // still gives a plain helperObj view that reports the index it was asked for.
    for (int index : {-1, 1, 1000}) {
        std::unique_ptr<CafHelperObj> view(factory.cafObjBuilder(index));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(kindOf(view.get()), Kind::Plain) << index;
        EXPECT_TRUE(view->isA("helperObj"));
        EXPECT_EQ(view->getObjectIndex(), index);
    }
    // With no cache at all, even index 0 gives a plain view instead of failing.
    Caf::CafHelperObjFactory withoutCache(nullptr);
    std::unique_ptr<CafHelperObj> view(withoutCache.cafObjBuilder(0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(kindOf(view.get()), Kind::Plain);
}

TEST(HelperObjFactory, ObjectNames)
{
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        bool result;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"all named", {"|a", "|g|b", "c"}, true, {"|a", "|g|b", "c"}},
        {"stops at an empty name", {"a", "", "c"}, false, {"a"}},
        {"no objects", {}, true, {}},
    };
    for (const Case& c : cases) {
        fixtures::File f;
        for (const std::string& name : c.objects)
            f.objects.push_back({name, {}});
        LoadedFile file(f, true);
        ASSERT_TRUE(file.loaded) << c.name;
        Caf::CafHelperObjFactory factory(&file.cache);
        // names starts non-empty, so a match with c.names shows that getObjectNames clears the
        // vector before filling it.
        std::vector<std::string> names = {"left over"};
        EXPECT_EQ(factory.getObjectNames(names), c.result) << c.name;
        EXPECT_EQ(names, c.names) << c.name;
    }
    Caf::CafHelperObjFactory withoutCache(nullptr);
    std::vector<std::string> names = {"left over"};
    // Without a cache the result is false and the vector is still cleared.
    EXPECT_FALSE(withoutCache.getObjectNames(names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
