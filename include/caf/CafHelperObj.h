#pragma once

// The base of every object view: a small read-only window on one object of a loaded
// read-only memory cache. It answers which kind of view it is, finds the object's chunks
// (static or in a sample), hands out typed leaf data and attributes, turns a time into a window
// of samples, and blends the samples of such a window.
//
// Pointers handed out by the `...Data` forms and by findChunk point into chunks owned by the
// cache: a chunk of the object's static data lives as long as the loaded cache; a chunk of a
// sample only while the cache keeps that sample (the sample bound may drop it on a later read).
// The cache must outlive every view built over it.
#include <caf/CafCache.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafExport.h>

#include <set>
#include <string>
#include <vector>

namespace Caf {

namespace internal {
struct SampleWindow;
}

// Names of the kinds of view, as held in a view's type-name set and tested by isA.
inline constexpr char helperObj[] = "helperObj";
inline constexpr char transform[] = "transform";
inline constexpr char locator[] = "locator";
inline constexpr char lxcoordsystem[] = "lxcoordsystem";
inline constexpr char geometry[] = "geometry";
inline constexpr char mesh[] = "mesh";
inline constexpr char nurbssurface[] = "nurbssurface";
inline constexpr char nurbscurve[] = "nurbscurve";

/// How a query at a time blends samples. `interpMode`: 0 none (one sample), 1 linear,
/// 2 quadratic, 3 cubic Catmull-Rom; the window holds interpMode + 1 samples, and modes above 3
/// select that many but are not blended. The queries never change the record.
struct CafInterpolationHints {
    /// The values of `interpMode` that blend (kNone reads one sample).
    enum Mode { kNone = 0, kLinear = 1, kQuadratic = 2, kCubic = 3 };
    int interpMode = kLinear;
};

class CAF_API CafHelperObj {
public:
    /// Where the chunk that decided a result came from: the object's static data (or nothing
    /// found), or the requested sample.
    enum AnimationState { kStatic = 0, kAnimated = 1 };

    /// Stores the cache (borrowed; it must outlive the view) and the object index. Reads nothing.
    CafHelperObj(CafRoMemCache* cache, int objectIndex);
    virtual ~CafHelperObj();

    /// The object's index in the cache's object list, as given to the constructor.
    int getObjectIndex() const { return m_objectIndex; }
    /// The cache the view reads from (borrowed, may be null if the view was built without one).
    CafRoMemCache* getCache() const { return m_cache; }

    /// True when typeName is one of this view's type names (byte-exact).
    bool isA(const std::string& typeName) const;
    /// The data-type name ("float", "int32", ...) of the object's chunk with this id at sample 0,
    /// "undef" when there is none.
    std::string getObjectType(unsigned int chunkId);
    /// Sets chunk to the object's chunk with this id at the sample (null when absent) and returns
    /// true only when it came from the sample. The chunk belongs to the cache.
    bool findChunk(int sampleIndex, unsigned int chunkId, const CafChunk*& chunk);
    /// First direct child of group with this id, or null (also for a null group).
    const CafChunk* searchChunk(const CafGroupChunk* group, unsigned int chunkId) const;
    /// The chunk's dimension code when it is 1, 2, 3, 4, 9 or 16; otherwise (or null) 0.
    int getDimension(const CafChunk* chunk) const;

    /// Points data at the values of chunk when it is a leaf of exactly that element type;
    /// otherwise sets data to null and returns false. The vector belongs to the chunk.
    bool getCafLeafData(const CafChunk* chunk, const std::vector<float>*& data) const;
    bool getCafLeafData(const CafChunk* chunk, const std::vector<double>*& data) const;
    bool getCafLeafData(const CafChunk* chunk, const std::vector<int>*& data) const;
    bool getCafLeafData(const CafChunk* chunk, const std::vector<long long>*& data) const;
    bool getCafLeafData(const CafChunk* chunk, const std::vector<std::string>*& data) const;

    /// The cache's own values of attribute attrIndex at the sample. dimension is set whenever
    /// the attribute exists, even when its element type does not match (then false, data null).
    bool getAttrData(int sampleIndex, int attrIndex, const std::vector<float>*& data,
                     int& dimension);
    bool getAttrData(int sampleIndex, int attrIndex, const std::vector<double>*& data,
                     int& dimension);
    bool getAttrData(int sampleIndex, int attrIndex, const std::vector<int>*& data, int& dimension);
    bool getAttrData(int sampleIndex, int attrIndex, const std::vector<long long>*& data,
                     int& dimension);
    bool getAttrData(int sampleIndex, int attrIndex, const std::vector<std::string>*& data);

    /// A copy of the attribute's values, no conversion between element types. On failure values
    /// is left unchanged (dimension is still set when the attribute exists).
    bool getAttr(int sampleIndex, int attrIndex, std::vector<float>& values, int& dimension);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<double>& values, int& dimension);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<int>& values, int& dimension);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<long long>& values, int& dimension);
    bool getAttr(int sampleIndex, int attrIndex, std::vector<std::string>& values);

    /// Builds the window of samples for a time: interpMode + 1 sample indices (ascending, the
    /// last one possibly repeated) and their times. True: blend the window. False: read the
    /// single sample indices[0] (-1 before the first sample, which finds only static data).
    /// A negative interpMode is taken as 0.
    bool getEvalTimeAndSampleIndices(float time, CafInterpolationHints& hints,
                                     std::vector<int>& indices, std::vector<float>& times);
    /// The values of an attribute stored as double at a time, blended by the hints' mode.
    /// False when a sample of the window lacks the attribute or holds another element type.
    bool getAttrAtTime(float time, int attrIndex, CafInterpolationHints& hints,
                       std::vector<double>& values, int& dimension);
    /// A converted copy of the object's float or double chunk at the sample; animated tells
    /// whether it came from the sample, dimension is its code when 3 or 4, else 3. False (values
    /// unchanged) when absent or of another type. T is float or double.
    template <class T>
    bool getFloatOrDoubleData(int sampleIndex, unsigned int chunkId, std::vector<T>& values,
                              bool& animated, int& dimension);
    /// Fractional part of the time in samples: of time itself for a time-table cache, of
    /// rate * (time - firstTime) otherwise; keeps the sign of its argument.
    float getTimeFraction(float time);

    /// Bounding box at the sample from the object's BBOX chunk, or computed from POSI.
    /// minMaxOrder true: (xmin, ymin, zmin, xmax, ymax, zmax); false: (xmin, xmax, ymin, ymax,
    /// zmin, zmax). False when neither is usable (a BBOX must hold exactly six numbers); bounds
    /// is then left as it was. A POSI of fewer than one point gives true, bounds unchanged.
    bool getBounds(int sampleIndex, float (&bounds)[6], AnimationState& state, bool minMaxOrder);
    /// The same into a vector resized to exactly six entries (new entries 0).
    bool getBounds(int sampleIndex, std::vector<float>& bounds, AnimationState& state,
                   bool minMaxOrder);

protected:
    template <class T>
    bool getAttrDataAtTime(float time, int attrIndex, CafInterpolationHints& hints,
                           std::vector<T>& values, int& dimension);

    /// The object's chunk with this id at the sample (static data first), null when absent or
    /// when the view has no cache. fromSample may be null.
    const CafChunk* objectData(int sampleIndex, unsigned int chunkId, bool* fromSample) const;
    /// The object's attribute descriptor, null when there is none.
    const CafDATRChunk* attributeDescriptor() const;
    /// Static plus animated attribute count; 0 without a descriptor.
    int attributeCount() const;
    /// Index of the first attribute whose name is one of the given names, -1 when none.
    int findAttributeNamed(const char* name, const char* otherName = nullptr) const;
    /// The sample at the cache's first time (-1 without samples).
    int firstSampleIndex() const;

    CafRoMemCache* m_cache;
    int m_objectIndex;
    std::set<std::string> m_typeNames;

private:
    friend struct internal::SampleWindow;
    // The window of the last query at a time, kept so that such queries do not allocate.
    std::vector<int> m_windowIndices;
    std::vector<float> m_windowTimes;
};

}  // namespace Caf
