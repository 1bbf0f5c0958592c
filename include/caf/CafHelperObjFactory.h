#pragma once

// Builds the typed view that fits an object of a loaded read-only cache, and lists the names
// of the cache's objects.
#include <caf/CafExport.h>

#include <string>
#include <vector>

namespace Caf {

class CafRoMemCache;
class CafHelperObj;

/// Picks an object's view class from the marker chunks it carries. The factory borrows the
/// cache and owns neither it nor the views it builds.
class CAF_API CafHelperObjFactory {
public:
    /// Stores the cache pointer; the cache must outlive the factory and its views.
    explicit CafHelperObjFactory(CafRoMemCache* cache);
    ~CafHelperObjFactory();

    /// A new view of the object, owned by the caller (delete it through `CafHelperObj`). The
    /// markers are tested in the order XFRM, MESH, NRBS, NRBC, ELOC, LXCS, POSI, each in the
    /// object's static data and then in its data at the first sample; the first one present
    /// chooses TransformCafObj, MeshCafObj, NurbsSurfaceCafObj, NurbsCurveCafObj,
    /// LocatorCafObj, LxCoordSystemCafObj or GeometryCafObj, and none a plain CafHelperObj.
    /// Never null; an index outside the object list gives a plain CafHelperObj with that index.
    CafHelperObj* cafObjBuilder(int objectIndex);

    /// Replaces `names` with the objects' full names in index order. False without a cache, or
    /// at the first empty name (`names` then holds the names before it).
    bool getObjectNames(std::vector<std::string>& names);

private:
    CafRoMemCache* m_cache;
};

}  // namespace Caf
