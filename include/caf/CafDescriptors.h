#pragma once

// The chunks that describe a CAF file before its samples: the format version (DCAF), the
// metadata with the object list (META, DOBJ) and each object's attribute descriptor (DATR with
// its SATR, AATR and ATRS groups).
#include <caf/CafChunks.h>
#include <caf/CafExport.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Caf {

// ---------------------------------------------------------------------------------------------
// Attribute chunks
// ---------------------------------------------------------------------------------------------

/// The part shared by SATR and AATR: a list of attribute names and their type strings. Entry k
/// of `types` belongs to entry k of `names`; the attribute count is the size of `names`.
class CAF_API CafAttrListChunk : public CafGroupChunk {
public:
    ~CafAttrListChunk() override;

    /// Empties both lists, then removes the generic children.
    void reset() override;
    /// 0 without names; otherwise the NAME and TYPE leaves with their headers, the types counted
    /// as written (trimmed or padded to the number of names). Generic children are not counted.
    long long getLength() const override;
    /// Takes NAME and TYPE string lists (type cstr); anything else stays generic.
    bool readChild(const CafHeader& header, CafFile& file, bool& handled) override;
    /// Writes NAME, then TYPE trimmed or padded with empty strings to the number of names (the
    /// padding is kept in `types`). Returns false at the first failed write.
    bool writeChildren(CafFile& file) const override;
    /// "names = ..." and "types = ..." lines, each only when its list is not empty.
    std::ostream& printChildren(std::ostream& os, int indent) const override;
    /// Erases entries [first, last) from both lists; ranges past a list's end are clipped.
    virtual void remove(unsigned long first, unsigned long last);

    std::vector<std::string> names;
    /// Mutable because writing pads or trims it to the size of `names`.
    mutable std::vector<std::string> types;

protected:
    explicit CafAttrListChunk(unsigned int id);
};

/// Names and type strings of an object's static attributes (SATR).
class CAF_API CafSATRChunk : public CafAttrListChunk {
public:
    CafSATRChunk();
    ~CafSATRChunk() override;
};

/// Names and type strings of an object's animated attributes (AATR).
class CAF_API CafAATRChunk : public CafAttrListChunk {
public:
    CafAATRChunk();
    ~CafAATRChunk() override;
};

/// The static attribute values (ATRS): one ATTR leaf per static attribute among `children`, in
/// the order of the SATR names. In a sample, one child per animated data index.
class CAF_API CafATRSChunk : public CafGroupChunk {
public:
    CafATRSChunk();
    ~CafATRSChunk() override;
};

/// An object's attribute descriptor (DATR). Attributes are numbered animated first (index i is
/// `aatr` entry i), then static (index nA + j is `satr` entry j and `atrs` child j).
///
/// Every operation taking an attribute index checks 0 <= index < nA + nS first. Outside that
/// range it prints "<source path>:<line> DATR attribute index out of bounds" on standard output
/// and throws a `bool` whose value is false; nothing is changed.
class CAF_API CafDATRChunk : public CafGroupChunk {
public:
    CafDATRChunk();
    ~CafDATRChunk() override;

    /// Empties the three members (deleting every ATTR leaf), then the generic children.
    void reset() override;
    /// The three members' groups with their headers (ATRS's header counted whenever static
    /// attributes exist). Generic children are not counted.
    long long getLength() const override;
    /// Hands SATR, AATR and ATRS groups to the matching member; anything else stays generic.
    bool readChild(const CafHeader& header, CafFile& file, bool& handled) override;
    /// Writes SATR, ATRS, AATR (empty members are left out). When the static names and values
    /// disagree in number, prints a warning on standard output and leaves SATR and ATRS out.
    bool writeChildren(CafFile& file) const override;
    /// Prints SATR, AATR, ATRS (in that order), each only when it holds something.
    std::ostream& printChildren(std::ostream& os, int indent) const override;

    /// Adds an attribute with no value (static: an empty ATTR leaf of element type `dataType`,
    /// 2 to 6). Returns its index, or -1 (nothing changed) for a type that cannot be stored.
    int addAttr(const bool& animated, const std::string& name, const std::string& type,
                unsigned char dataType, unsigned char compound, unsigned char dimension);
    /// Adds a static attribute holding a copy of `values`. Returns the new ATTR leaf, owned by
    /// `atrs` and valid until the attribute is removed or the descriptor reset or destroyed.
    /// Instantiated for float, double, int, long long and std::string.
    template <typename T>
    CafLeafChunk<T>* addStaticAttribute(const std::string& name, const std::vector<T>& values,
                                        const std::string& type, unsigned char compound,
                                        unsigned char dimension);

    /// Index of the first attribute with that name (animated ones first), or -1.
    int findAttr(const std::string& name) const;
    /// The name of an attribute; the reference lives until the lists change. Throws on a bad
    /// index (see the class comment).
    const std::string& getAttrName(int index) const;
    /// The type string of an attribute, or an empty string when `types` is shorter than
    /// `names`. The reference lives until the lists change. Throws on a bad index.
    const std::string& getAttrType(int index) const;
    /// Renames an attribute. Always true; throws on a bad index.
    bool setAttrName(int index, const std::string& name);
    /// Sets an attribute's type string (padding `types` if it is short). Always true; throws on
    /// a bad index.
    bool setAttrType(int index, const std::string& type);
    /// True for an animated attribute. Throws on a bad index.
    bool isAnimated(int index) const;
    /// The ATTR leaf of a static attribute, owned by `atrs`; null for an animated attribute or
    /// when `atrs` holds fewer values than static names. Throws on a bad index.
    CafChunk* getStaticData(int index) const;
    /// The animated data index (the index itself) of an animated attribute, -1 for a static one.
    /// Throws on a bad index.
    int getAnimatedDataIndex(int index) const;
    /// Removes `count` static attributes starting at `index` with their values. False (nothing
    /// changed) when `index` is animated, `count` is negative or the range runs past the last
    /// static attribute. Throws on a bad index.
    bool removeStaticAttrs(int index, int count);
    /// Removes `count` animated attributes starting at `index`. Returns `index` (the animated
    /// data index of the first one removed; the caller drops the sample data), or -1 (nothing
    /// changed) when `index` is static, `count` is negative or the range runs past the last
    /// animated attribute. Throws on a bad index.
    int removeAnimatedAttrs(int index, int count);
    /// Copies the static attributes of `other` whose names this descriptor lacks. Returns the
    /// number of attributes of `other` (0 for null). Values of unknown type are reported on
    /// standard error and skipped.
    int mergeStaticAttributes(const CafDATRChunk* other);

    CafSATRChunk satr;
    CafAATRChunk aatr;
    CafATRSChunk atrs;

private:
    void checkIndex(int index, int line) const;
};

extern template CAF_API CafLeafChunk<float>*
CafDATRChunk::addStaticAttribute<float>(const std::string&, const std::vector<float>&,
                                        const std::string&, unsigned char, unsigned char);
extern template CAF_API CafLeafChunk<double>*
CafDATRChunk::addStaticAttribute<double>(const std::string&, const std::vector<double>&,
                                         const std::string&, unsigned char, unsigned char);
extern template CAF_API CafLeafChunk<int>*
CafDATRChunk::addStaticAttribute<int>(const std::string&, const std::vector<int>&,
                                      const std::string&, unsigned char, unsigned char);
extern template CAF_API CafLeafChunk<long long>*
CafDATRChunk::addStaticAttribute<long long>(const std::string&, const std::vector<long long>&,
                                            const std::string&, unsigned char, unsigned char);
extern template CAF_API CafLeafChunk<std::string>*
CafDATRChunk::addStaticAttribute<std::string>(const std::string&, const std::vector<std::string>&,
                                              const std::string&, unsigned char, unsigned char);

// ---------------------------------------------------------------------------------------------
// Descriptor chunks
// ---------------------------------------------------------------------------------------------

/// The first chunk of every file (DCAF): the format version, an int64 payload of 8 bytes.
class CAF_API CafDCAFChunk : public CafChunk {
public:
    CafDCAFChunk();
    ~CafDCAFChunk() override;

    /// Sets `version` back to 2.
    void reset() override;
    /// False unless the header is DCAF, int64, length 8, and its payload reads in full.
    bool read(const CafHeader& header, CafFile& file) override;
    /// Writes the header and `version` at the current position. False on a failed write.
    bool write(CafFile& file) const override;
    /// The header line followed by "version = <version>"; no newline.
    std::ostream& print(std::ostream& os, int indent) const override;

    long long version = 2;
};

/// One object's descriptor (DOBJ): its full name and its attribute descriptor.
class CAF_API CafDOBJChunk : public CafGroupChunk {
public:
    /// A descriptor named `name` (empty for null) with no attribute descriptor.
    explicit CafDOBJChunk(const char* name = "");
    ~CafDOBJChunk() override;

    /// Empties `name` and removes `datr` and the generic children.
    void reset() override;
    /// Size of `name` + 17 (the NAME header and NUL, counted even when empty) + `datr`'s length
    /// and header when set + the generic children with their headers.
    long long getLength() const override;
    /// Deletes `datr` (leaving it null) and the generic children.
    void removeAllChildren() override;
    /// Takes NAME (cstr) into `name` and DATR (group) into `datr`, replacing an earlier one.
    /// A DATR that fails to read fails the whole read.
    bool readChild(const CafHeader& header, CafFile& file, bool& handled) override;
    /// Writes NAME (when `name` is not empty), then `datr` (when set).
    bool writeChildren(CafFile& file) const override;
    /// "name = ..." (when not empty), then `datr` at the same indent.
    std::ostream& printChildren(std::ostream& os, int indent) const override;

    std::string name;
    /// Owned; null when the object has no attribute descriptor.
    std::unique_ptr<CafDATRChunk> datr;
};

/// The file's metadata (META): sampling parameters, space, who wrote it, and the object list.
/// An object's index is its position in `objects`.
class CAF_API CafMETAChunk : public CafGroupChunk {
public:
    CafMETAChunk();
    ~CafMETAChunk() override;

    /// Restores every field to its default and removes the objects and generic children.
    void reset() override;
    /// 2 + size of `application` + size of `sourceFile` + each object with its header + 188
    /// (numSamples != 0) or 128 (numSamples == 0). WAPP, SFIL and DATE are counted whether or
    /// not they are written; generic children are not counted. Stored files rely on this figure.
    long long getLength() const override;
    /// Deletes every object, then the generic children.
    void removeAllChildren() override;
    /// Takes the known field chunks when their type and length match, and DOBJ groups into
    /// `objects`; a malformed known chunk stays generic. A DOBJ that fails to read fails the read.
    bool readChild(const CafHeader& header, CafFile& file, bool& handled) override;
    /// Writes WAPP, SFIL, DATE (each only when set), NSAM, FTIM/LTIM/RATE (only with samples),
    /// SPAC, NOBJ, then each object. False at the first failed write.
    bool writeChildren(CafFile& file) const override;
    /// One "field = value" line per field, then each object at the same indent.
    std::ostream& printChildren(std::ostream& os, int indent) const override;

    /// Appends a new object named `name` with no attribute descriptor and returns it; it is
    /// owned by `objects` and lives until the metadata is reset or destroyed.
    CafDOBJChunk* addDOBJ(const char* name);

    long long numSamples = 0;
    float firstTime;  ///< +infinity until set
    float lastTime;  ///< -infinity until set
    float rate = 1.0f;  ///< samples per frame; 0 means the samples are not evenly spaced
    long long space = 1;  ///< 0 world, 1 object
    std::vector<std::unique_ptr<CafDOBJChunk>> objects;
    std::string application;
    std::string sourceFile;
    long long date = 0;  ///< seconds since the epoch; 0 means not set
};

}  // namespace Caf
