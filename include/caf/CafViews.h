#pragma once

// Typed object views: point sets (positions, rest positions), polygon and subdivision meshes,
// NURBS curves and surfaces, locators and coordinate systems. Every view reads through the
// read-only memory cache it was built over and owns nothing of it; the cache must outlive the
// view. Pointers handed out by the `...Data` forms die when their sample is dropped from the
// cache (sample bound, deleteSample, reset, reload); static data lives as long as the cache.
//
// Element types: every T-operation exists for T = float and T = double.
#include <caf/CafExport.h>
#include <caf/CafHelperObj.h>

#include <string>
#include <vector>

namespace Caf {

/// View of an object made of points (POSI). Constructors of every view store the cache
/// (borrowed) and the object index and read nothing.
class CAF_API GeometryCafObj : public CafHelperObj {
public:
    GeometryCafObj(CafRoMemCache* cache, int objectIndex);
    ~GeometryCafObj() override;

    /// The cache's own POSI values at the sample when stored as exactly T; dimension is the
    /// chunk's code when 3 or 4, else 3. False (data null, state static) otherwise.
    virtual bool getPositionData(int sampleIndex, const std::vector<float>*& data,
                                 AnimationState& state, int& dimension);
    virtual bool getPositionData(int sampleIndex, const std::vector<double>*& data,
                                 AnimationState& state, int& dimension);
    /// A copy of the positions, converted from float or double. False: values unchanged.
    virtual bool getPosition(int sampleIndex, std::vector<float>& values, AnimationState& state,
                             int& dimension);
    virtual bool getPosition(int sampleIndex, std::vector<double>& values, AnimationState& state,
                             int& dimension);
    /// Positions at a time. Blended positions are always computed in float from positions
    /// stored as float: double positions succeed only where no blend is needed. values is
    /// emptied first; false when a sample of the window lacks float positions or holds fewer
    /// values than the first.
    virtual bool getPositionAtTime(float time, CafInterpolationHints& hints,
                                   std::vector<float>& values, AnimationState& state,
                                   int& dimension);
    virtual bool getPositionAtTime(float time, CafInterpolationHints& hints,
                                   std::vector<double>& values, AnimationState& state,
                                   int& dimension);
    /// The cache's own rest positions (attribute "rmanP__Pref" or "brio_Pref", read at the first
    /// sample). The float form takes the first such attribute and reports any valid dimension
    /// code (else 3); the double form takes the last one readable as double, stopping at the
    /// first that is not, and reports 3 or 4 (else 3).
    virtual bool getPrefData(const std::vector<float>*& data, int& dimension);
    virtual bool getPrefData(const std::vector<double>*& data, int& dimension);
    /// A converted copy of the rest positions (double form tried first). False: values unchanged.
    template <class T>
    bool getPref_Data(std::vector<T>& values);

protected:
    template <class T>
    bool getPOSIDataAtTime(float time, CafInterpolationHints& hints, std::vector<T>& values,
                           AnimationState& state, int& dimension);
};

/// View of a polygon or subdivision mesh: topology, normals, velocities, rest positions.
class CAF_API MeshCafObj : public GeometryCafObj {
public:
    MeshCafObj(CafRoMemCache* cache, int objectIndex);
    ~MeshCafObj() override;

    /// The cache's own int topology vectors (PCNT, PIDS, NCNT, NIDS). False: pointer null.
    bool getPcnts(int sampleIndex, const std::vector<int>*& data, AnimationState& state);
    bool getPids(int sampleIndex, const std::vector<int>*& data, AnimationState& state);
    bool getNcnts(int sampleIndex, const std::vector<int>*& data, AnimationState& state);
    bool getNids(int sampleIndex, const std::vector<int>*& data, AnimationState& state);
    /// Copies of the same. False: values unchanged.
    bool getFaceVertexCnts(int sampleIndex, std::vector<int>& values, AnimationState& state);
    bool getFaceVertexIds(int sampleIndex, std::vector<int>& values, AnimationState& state);
    bool getFaceNormalVertexCnts(int sampleIndex, std::vector<int>& values, AnimationState& state);
    bool getFaceNormalVertexIds(int sampleIndex, std::vector<int>& values, AnimationState& state);

    /// The cache's own vertex normals (VPNO), face normals (PONO), velocities (VELO), stored as
    /// exactly T. False: pointer null.
    bool getNormalData(int sampleIndex, const std::vector<float>*& data, AnimationState& state);
    bool getNormalData(int sampleIndex, const std::vector<double>*& data, AnimationState& state);
    bool getFaceNormalData(int sampleIndex, const std::vector<float>*& data, AnimationState& state);
    bool getFaceNormalData(int sampleIndex, const std::vector<double>*& data,
                           AnimationState& state);
    bool getVelocityData(int sampleIndex, const std::vector<float>*& data, AnimationState& state);
    bool getVelocityData(int sampleIndex, const std::vector<double>*& data, AnimationState& state);
    /// Converted copies of the same, from float or double. False: values unchanged.
    bool getNormals(int sampleIndex, std::vector<float>& values, AnimationState& state);
    bool getNormals(int sampleIndex, std::vector<double>& values, AnimationState& state);
    bool getFaceNormals(int sampleIndex, std::vector<float>& values, AnimationState& state);
    bool getFaceNormals(int sampleIndex, std::vector<double>& values, AnimationState& state);
    bool getVelocity(int sampleIndex, std::vector<float>& values, AnimationState& state);
    bool getVelocity(int sampleIndex, std::vector<double>& values, AnimationState& state);
    /// Rest positions, converted (see GeometryCafObj::getPref_Data).
    bool getPref(std::vector<float>& values);
    bool getPref(std::vector<double>& values);
    /// Subdivision surface? The int attribute "mdShapeType" decides when readable, else the
    /// MSPT chunk; 0 means subdivision. Without either (or an empty one): true.
    bool isSubd();
};

/// View of a NURBS curve: knots, degree, form and homogeneous control points.
class CAF_API NurbsCurveCafObj : public GeometryCafObj {
public:
    NurbsCurveCafObj(CafRoMemCache* cache, int objectIndex);
    ~NurbsCurveCafObj() override;

    /// The knot vector (KNTU), converted; with addEndKnots the first and last knots are repeated
    /// at both ends (numCVs + degree + 1 knots). False when absent, not float/double, or empty
    /// with addEndKnots.
    bool getKnots(int sampleIndex, std::vector<float>& knots, AnimationState& state,
                  bool addEndKnots);
    bool getKnots(int sampleIndex, std::vector<double>& knots, AnimationState& state,
                  bool addEndKnots);
    /// First value of DEGR / first string of FORM. False when absent, mistyped or empty.
    bool getDegree(int sampleIndex, int& degree, AnimationState& state);
    bool getForm(int sampleIndex, std::string& form, AnimationState& state);
    /// Control points, 4 values each (x, y, z, weight 1); a "kPeriodic" curve repeats its first
    /// degree points. False on missing or mistyped chunks (POSI must be float) and on degenerate
    /// counts (no control points, none distinct, fewer stored points than distinct ones).
    bool getControlPoints(int sampleIndex, std::vector<float>& points, AnimationState& state);
    bool getControlPoints(int sampleIndex, std::vector<double>& points, AnimationState& state);
    /// Control points at a time, blended in T.
    bool getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                std::vector<float>& points, AnimationState& state);
    bool getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                std::vector<double>& points, AnimationState& state);

protected:
    template <class T>
    bool getKnotData(int sampleIndex, std::vector<T>& knots, AnimationState& state,
                     bool addEndKnots);
    template <class T>
    bool getCPData(int sampleIndex, std::vector<T>& points, AnimationState& state);
    template <class T>
    bool getCPDataAtTime(float time, CafInterpolationHints& hints, std::vector<T>& points,
                         AnimationState& state);
};

/// View of a NURBS surface: both knot vectors, degrees and forms, homogeneous control points
/// in U-major or V-major order, and per-control-point attributes in the same orders.
class CAF_API NurbsSurfaceCafObj : public GeometryCafObj {
public:
    NurbsSurfaceCafObj(CafRoMemCache* cache, int objectIndex);
    ~NurbsSurfaceCafObj() override;

    /// Both knot vectors, converted. double knots are always padded (first and last knot
    /// repeated); float knots only with addEndKnots. KNTV is read as the type of KNTU. False when
    /// either is absent or of another type, or when an empty vector would be padded.
    bool getKnots(int sampleIndex, std::vector<float>& knotsU, std::vector<float>& knotsV,
                  AnimationState& state, bool addEndKnots);
    bool getKnots(int sampleIndex, std::vector<double>& knotsU, std::vector<double>& knotsV,
                  AnimationState& state, bool addEndKnots);
    /// Number of stored U / V knots; 0 when absent or not float/double.
    int getNumKnotUData(int sampleIndex);
    int getNumKnotVData(int sampleIndex);
    /// The first two values of DEGR (both 0 with fewer) / the first two strings of FORM (left
    /// unchanged with fewer). False when absent or mistyped.
    bool getDegree(int sampleIndex, int& degreeU, int& degreeV, AnimationState& state);
    bool getForm(int sampleIndex, std::string& formU, std::string& formV, AnimationState& state);
    /// Control points, 4 values each (x, y, z, weight 1); "kPeriodic" directions repeat their
    /// first rows. reorder false: U-major (V fastest); true: V-major (U fastest). An empty set
    /// gives true; false on missing or mistyped chunks and degenerate counts.
    bool getControlPoints(int sampleIndex, std::vector<float>& points, AnimationState& state,
                          bool reorder);
    bool getControlPoints(int sampleIndex, std::vector<double>& points, AnimationState& state,
                          bool reorder);
    bool getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                std::vector<float>& points, AnimationState& state, bool reorder);
    bool getControlPointsAtTime(float time, CafInterpolationHints& hints,
                                std::vector<double>& points, AnimationState& state, bool reorder);
    /// Rest positions, one block per control point, rearranged like the points with reorder
    /// (degrees and knots from the static data only).
    bool getPrefControlPoints(std::vector<float>& points, bool reorder);
    bool getPrefControlPoints(std::vector<double>& points, bool reorder);

    /// Per-control-point attribute values, converted between float and double or between int
    /// and long long, rearranged V-major with reorder when their count matches the control
    /// points. Hide CafHelperObj::getAttr for this view.
    bool getAttr(int sampleIndex, int attrIndex, std::vector<float>& values, int& dimension,
                 bool reorder);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<double>& values, int& dimension,
                 bool reorder);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<int>& values, int& dimension,
                 bool reorder);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<long long>& values, int& dimension,
                 bool reorder);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<std::string>& values, bool reorder);

    /// Copies source (dimension values per control point, U-major) into values converted to B;
    /// with reorder and a matching count the blocks are rearranged V-major. False when reorder
    /// is set and the degrees or knots cannot be read or dimension is not positive.
    template <class A, class B>
    bool reorderAttr(int sampleIndex, const std::vector<A>*& source, std::vector<B>& values,
                     int& dimension, bool reorder);

protected:
    template <class T>
    bool getKnotData(int sampleIndex, std::vector<T>& knotsU, std::vector<T>& knotsV,
                     AnimationState& state, bool addEndKnots);
    template <class T>
    bool getCPData(int sampleIndex, std::vector<T>& points, AnimationState& state, bool reorder);
    template <class T>
    bool getCPDataAtTime(float time, CafInterpolationHints& hints, std::vector<T>& points,
                         AnimationState& state, bool reorder);
    template <class T>
    bool getAttrReordered(int sampleIndex, int attrIndex, std::vector<T>& values, int& dimension,
                          bool reorder);
    template <class T>
    bool getPrefControlPointData(std::vector<T>& points, bool reorder);
};

/// View of a locator: the generic operations only.
class CAF_API LocatorCafObj : public CafHelperObj {
public:
    LocatorCafObj(CafRoMemCache* cache, int objectIndex);
    ~LocatorCafObj() override;
};

/// View of a coordinate-system object: four settings read from named attributes at sample 0,
/// each with a default when the attribute is missing, mistyped or empty.
class CAF_API LxCoordSystemCafObj : public CafHelperObj {
public:
    LxCoordSystemCafObj(CafRoMemCache* cache, int objectIndex);
    ~LxCoordSystemCafObj() override;

    /// int attribute "scoped" != 0; true without a readable non-empty int attribute.
    virtual bool scoped();
    /// int attribute "useAsClippingPlane" != 0; default true.
    virtual bool useAsClippingPlane();
    /// int attribute "displayShape"; default 1.
    virtual int displayShape();
    /// First string of the string attribute "parentRig"; default empty.
    virtual std::string parentRig();

protected:
    /// First value of the named int attribute at sample 0, or fallback.
    int intAttribute(const char* name, int fallback);
};

}  // namespace Caf
