#pragma once

// The CAF chunk container: the 16-byte chunk header, the file wrapper that reads and writes
// headers and payloads (tracking group nesting on read, back-patching group lengths on write),
// the in-memory chunk tree (generic chunks, groups and typed leaves), the chunk-id catalogue,
// and the factory and deep copy of generic chunks.
#include <caf/CafExport.h>

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

/// Number of bytes of `s` before its first NUL byte, but at most `bound` (0 when `bound` is 0).
/// Never reads past `bound` bytes, so it is safe on payloads that lack a final NUL.
CAF_API unsigned long my_strnlen(const char* s, unsigned long bound);

namespace Caf {

// ---------------------------------------------------------------------------------------------
// Chunk ids
// ---------------------------------------------------------------------------------------------

/// Builds a chunk id from its four characters: the first character is the lowest byte, so the
/// file holds the characters in reading order on a little-endian disk layout.
constexpr unsigned int makeChunkId(char c0, char c1, char c2, char c3)
{
    return static_cast<unsigned int>(static_cast<unsigned char>(c0)) |
           (static_cast<unsigned int>(static_cast<unsigned char>(c1)) << 8) |
           (static_cast<unsigned int>(static_cast<unsigned char>(c2)) << 16) |
           (static_cast<unsigned int>(static_cast<unsigned char>(c3)) << 24);
}

/// Same as above from a four-letter literal, e.g. makeChunkId("DCAF").
constexpr unsigned int makeChunkId(const char (&name)[5])
{
    return makeChunkId(name[0], name[1], name[2], name[3]);
}

// File structure and descriptors.
inline constexpr unsigned int kIdDCAF = makeChunkId("DCAF");
inline constexpr unsigned int kIdMETA = makeChunkId("META");
inline constexpr unsigned int kIdWAPP = makeChunkId("WAPP");
inline constexpr unsigned int kIdSFIL = makeChunkId("SFIL");
inline constexpr unsigned int kIdDATE = makeChunkId("DATE");
inline constexpr unsigned int kIdNSAM = makeChunkId("NSAM");
inline constexpr unsigned int kIdFTIM = makeChunkId("FTIM");
inline constexpr unsigned int kIdLTIM = makeChunkId("LTIM");
inline constexpr unsigned int kIdRATE = makeChunkId("RATE");
inline constexpr unsigned int kIdSPAC = makeChunkId("SPAC");
inline constexpr unsigned int kIdNOBJ = makeChunkId("NOBJ");
inline constexpr unsigned int kIdDOBJ = makeChunkId("DOBJ");
inline constexpr unsigned int kIdNAME = makeChunkId("NAME");
// Attributes.
inline constexpr unsigned int kIdDATR = makeChunkId("DATR");
inline constexpr unsigned int kIdSATR = makeChunkId("SATR");
inline constexpr unsigned int kIdAATR = makeChunkId("AATR");
inline constexpr unsigned int kIdTYPE = makeChunkId("TYPE");
inline constexpr unsigned int kIdATRS = makeChunkId("ATRS");
inline constexpr unsigned int kIdATTR = makeChunkId("ATTR");
// Free space (also the id of a default-constructed header) and the sample stream.
inline constexpr unsigned int kIdFREE = makeChunkId("FREE");
inline constexpr unsigned int kIdSAMS = makeChunkId("SAMS");
inline constexpr unsigned int kIdTIMS = makeChunkId("TIMS");
inline constexpr unsigned int kIdJSAM = makeChunkId("JSAM");
inline constexpr unsigned int kIdSAMP = makeChunkId("SAMP");
inline constexpr unsigned int kIdJOBJ = makeChunkId("JOBJ");
inline constexpr unsigned int kIdSOBJ = makeChunkId("SOBJ");
// Object data.
inline constexpr unsigned int kIdXFRM = makeChunkId("XFRM");
inline constexpr unsigned int kIdMTRX = makeChunkId("MTRX");
inline constexpr unsigned int kIdMTRO = makeChunkId("MTRO");
inline constexpr unsigned int kIdINHT = makeChunkId("INHT");
inline constexpr unsigned int kIdPOSI = makeChunkId("POSI");
inline constexpr unsigned int kIdBBOX = makeChunkId("BBOX");
inline constexpr unsigned int kIdVELO = makeChunkId("VELO");
inline constexpr unsigned int kIdMESH = makeChunkId("MESH");
inline constexpr unsigned int kIdMSPT = makeChunkId("MSPT");
inline constexpr unsigned int kIdPCNT = makeChunkId("PCNT");
inline constexpr unsigned int kIdPIDS = makeChunkId("PIDS");
inline constexpr unsigned int kIdNCNT = makeChunkId("NCNT");
inline constexpr unsigned int kIdNIDS = makeChunkId("NIDS");
inline constexpr unsigned int kIdPONO = makeChunkId("PONO");
inline constexpr unsigned int kIdVPNO = makeChunkId("VPNO");
inline constexpr unsigned int kIdNRBC = makeChunkId("NRBC");
inline constexpr unsigned int kIdNRBS = makeChunkId("NRBS");
inline constexpr unsigned int kIdKNTU = makeChunkId("KNTU");
inline constexpr unsigned int kIdKNTV = makeChunkId("KNTV");
inline constexpr unsigned int kIdDEGR = makeChunkId("DEGR");
inline constexpr unsigned int kIdFORM = makeChunkId("FORM");
inline constexpr unsigned int kIdELOC = makeChunkId("ELOC");
inline constexpr unsigned int kIdLXCS = makeChunkId("LXCS");

// ---------------------------------------------------------------------------------------------
// Header codes
// ---------------------------------------------------------------------------------------------

// Data type codes (header `type` byte); names in cafTypeNames.
inline constexpr unsigned char kTypeUndef = 0;  // raw bytes
inline constexpr unsigned char kTypeGroup = 1;
inline constexpr unsigned char kTypeCstr = 2;  // NUL-terminated byte strings
inline constexpr unsigned char kTypeInt32 = 3;
inline constexpr unsigned char kTypeFloat = 4;
inline constexpr unsigned char kTypeInt64 = 5;
inline constexpr unsigned char kTypeDouble = 6;
inline constexpr int kTypeCount = 7;

// Compound codes (header `compound` byte); names in cafCompoundNames.
inline constexpr unsigned char kCompoundNone = 0;
inline constexpr unsigned char kCompoundPoint = 1;
inline constexpr unsigned char kCompoundVector = 2;
inline constexpr unsigned char kCompoundNormal = 3;
inline constexpr unsigned char kCompoundTransform = 4;
inline constexpr unsigned char kCompoundColor = 5;
inline constexpr unsigned char kCompoundCompound = 6;
inline constexpr int kCompoundCount = 7;

// Dimension codes (header `dimension` byte): the component count where it has a name.
inline constexpr unsigned char kDimensionNone = 0;
inline constexpr unsigned char kDimensionScalar = 1;
inline constexpr unsigned char kDimension2d = 2;
inline constexpr unsigned char kDimension3d = 3;
inline constexpr unsigned char kDimension4d = 4;
inline constexpr unsigned char kDimension3x3 = 9;
inline constexpr unsigned char kDimension4x4 = 16;
inline constexpr int kDimensionCount = 17;

/// Printed names of the data type codes 0 to 6 ("undef", "group", "cstr", ...).
extern CAF_API const char* const cafTypeNames[kTypeCount];
/// Printed names of the compound codes 0 to 6 ("undef", "point", ...).
extern CAF_API const char* const cafCompoundNames[kCompoundCount];
/// Printed names of the dimension codes 0 to 16 (empty strings for unnamed counts).
extern CAF_API const char* const cafDimensionNames[kDimensionCount];

// ---------------------------------------------------------------------------------------------
// Limits on what a file may claim
// ---------------------------------------------------------------------------------------------

/// Largest payload claim accepted where the file's size is unknown (a pipe). Where the size is
/// known, the bytes really present bound every claim instead.
inline constexpr long long kMaxPayloadBytes = 0x7fffffffLL;

/// Deepest group nesting that is read or written. Real files nest a handful of levels (a sample
/// stream, a sample, an object, its attributes, one attribute); reading recurses once per level,
/// so this cap keeps a hostile file of tiny nested headers from exhausting the call stack. It is
/// the one reason besides a closed stream and a short read for readHeader to fail.
inline constexpr int kMaxGroupDepth = 256;

// ---------------------------------------------------------------------------------------------
// CafHeader
// ---------------------------------------------------------------------------------------------

/// The header opening every chunk. Its memory image is exactly the 16-byte little-endian disk
/// image, so it is read and written in one transfer.
struct CAF_API CafHeader {
    unsigned int id = kIdFREE;  ///< four characters, first one in the lowest byte
    unsigned char type = 0;  ///< data type code
    unsigned char compound = 0;  ///< compound code, 0 for none
    unsigned char dimension = 0;  ///< dimension code, 0 for none
    unsigned char reserved = 0;  ///< written as 0, kept when read
    long long length = 0;  ///< payload bytes following the header

    /// Writes "ID type (length)" plus the compound and dimension names when not 0. No newline.
    /// Codes outside the name tables print as decimal numbers.
    void print(std::ostream& os) const;
};

static_assert(sizeof(CafHeader) == 16, "CafHeader must match the 16-byte disk image");
static_assert(std::is_trivially_copyable<CafHeader>::value, "CafHeader is read as raw bytes");

// ---------------------------------------------------------------------------------------------
// CafFile
// ---------------------------------------------------------------------------------------------

/// Sole owner of a stdio stream: closes it when destroyed or reset. Converts to FILE* so that
/// library code may pass it straight to ftello and fseeko.
class CAF_API CafStreamHandle {
public:
    CafStreamHandle() = default;
    explicit CafStreamHandle(FILE* stream) : m_stream(stream) {}
    ~CafStreamHandle();
    CafStreamHandle(const CafStreamHandle&) = delete;
    CafStreamHandle& operator=(const CafStreamHandle&) = delete;

    /// The stream, or null when closed. Valid until reset or destruction.
    FILE* get() const { return m_stream; }
    operator FILE*() const { return m_stream; }
    /// Closes the current stream (if any) and takes `stream`. Returns false if fclose failed.
    bool reset(FILE* stream = nullptr);

private:
    FILE* m_stream = nullptr;
};

/// A CAF file opened for reading or writing. Not copyable. Every operation returns false on
/// failure and prints nothing.
class CAF_API CafFile {
public:
    CafFile();
    virtual ~CafFile();
    CafFile(const CafFile&) = delete;
    CafFile& operator=(const CafFile&) = delete;

    /// Closes any open stream, empties the stacks and opens `path` with the fopen `mode`
    /// ("r", "r+", "w"). Learns the file size. False if fopen fails.
    bool open(const char* path, const char* mode);
    /// Closes the stream (if any) and empties both arrays. False only if fclose fails.
    bool close();
    /// True if `path` names a readable file of at least 16 bytes starting with the id DCAF.
    static bool isCafFile(const char* path);

    /// Reads the next header and tracks group nesting. False only when no stream is open, fewer
    /// than 16 bytes arrive (end of file included), or a group would nest deeper than
    /// kMaxGroupDepth. The length is not judged here: the operations that consume the payload
    /// refuse a length that is negative or runs past the enclosing group or the file.
    bool readHeader(CafHeader& header);
    /// Skips the header's payload, then pops finished groups. False, without moving, if the
    /// payload does not fit (see payloadFits).
    bool skipData(const CafHeader& header);
    /// Reads exactly `header.length` bytes into `data` (null: skip), then pops finished groups.
    /// False on a short read, or, without moving, when the payload does not fit.
    bool readData(const CafHeader& header, void* data);
    /// Reads a single-string payload: bytes up to the first NUL (or all of them).
    bool readData(const CafHeader& header, std::string& data);
    /// Reads a NUL-separated string-list payload; a final NUL adds no empty string.
    bool readData(const CafHeader& header, std::vector<std::string>& data);

    /// Writes `header` and `header.length` bytes from `data`. A null `data` reserves the room by
    /// seeking forward. With `offset` >= 0 the chunk is written there and the position restored
    /// afterwards; pass -1 to write at the current position.
    bool writeChunk(const CafHeader& header, const void* data, long long offset);
    /// Writes a "cstr" leaf holding the list, each string followed by one NUL.
    bool writeChunk(unsigned int id, const std::vector<std::string>& data, long long offset,
                    unsigned char compound = 0, unsigned char dimension = 0);
    /// Writes a group header (its length is a placeholder) and opens the group.
    bool startGroup(const CafHeader& header);
    /// Closes the innermost open group, back-patching its length. False if none is open.
    bool endGroup();

    /// Holds the writes that follow in memory (up to a limit, beyond which they go out in
    /// large pieces) instead of handing them to the stream, so that closing a group or
    /// filling in a table written earlier patches memory: on a stdio stream every seek flushes
    /// the buffer and costs system calls. Reading, and using `fp` directly, must wait until
    /// releaseWrites. False if no stream is open. Holding again while holding changes nothing.
    bool holdWrites();
    /// Writes out what is held and stops holding. False if that write fails (the bytes are then
    /// lost and the file is incomplete). True when nothing is held.
    bool releaseWrites();
    /// True between holdWrites and releaseWrites.
    bool isHoldingWrites() const { return m_holding; }

    /// True if a payload of `header.length` bytes can be read at the current position: not
    /// negative and inside the enclosing group and the file (at most kMaxPayloadBytes when the
    /// file's size is unknown). For a group header just read, the enclosing group is its parent,
    /// not its own entry. Call it before allocating for a payload.
    bool payloadFits(const CafHeader& header);
    /// True if a whole header can be read at the current position without straddling the end
    /// of the innermost open group. Readers of a group's children ask before each child.
    bool headerFits();
    /// headerFits() and then readHeader(), asking the stream for its position once: the
    /// readers of a group's children call it for each child.
    bool readChildHeader(CafHeader& header);
    /// The current position when payloadFits(header), else -1: one position query serves the
    /// check and the read that follows it.
    long long payloadStart(const CafHeader& header);

    /// The current position (counting held writes), or -1 when no stream is open.
    long long tell() const;
    /// Moves to an absolute offset; the group stack stays as it is. False if no stream is open,
    /// the offset is negative or the seek fails. Held writes are written out first (seek,
    /// seekTopLevel and seekEnd end holding).
    bool seek(long long position);
    /// Forgets the open groups and moves to an absolute offset: reading goes on from there at
    /// top level, as when a table names the chunk to read.
    bool seekTopLevel(long long position);
    /// Moves to the end of the file; the group stack stays as it is.
    bool seekEnd();
    /// True while a stream is open.
    bool isOpen() const { return fp.get() != nullptr; }
    /// The number of open groups (the size of groupStack).
    size_t groupDepth() const { return groupStack.size(); }

    /// Notes the position and the group stack, and restores both when it goes out of scope
    /// unless keep() was called: a look ahead that changes nothing.
    class CAF_API Mark {
    public:
        explicit Mark(CafFile& file);
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        /// Leaves the file where it is when the mark goes.
        void keep() { m_keep = true; }

    private:
        CafFile& m_file;
        long long m_position;
        std::vector<long long> m_groupStack;
        bool m_keep = false;
    };
    /// The file size learned at open (refreshed when a claim exceeds it), or -1 when unknown.
    long long fileSize() const { return m_fileSize; }

    /// The open stream, or null. Library code goes through tell, seek and Mark; the few places
    /// that still use the stream directly say why.
    CafStreamHandle fp;
    /// While reading: end offsets of the open groups. While writing: payload start offsets of
    /// the groups opened by startGroup. Its size is the nesting depth.
    std::vector<long long> groupStack;
    /// Scratch space for string payloads; only grows while the file is open.
    std::vector<char> buffer;

private:
    // Readers inside the library that have just sought to, or asked for, the position pass it
    // in instead of asking the stream again (each tell is a library call, paid per chunk).
    template <typename T>
    friend class CafLeafChunk;
    friend class CafCache;
    bool readHeaderAt(long long position, CafHeader& header);
    bool readDataAt(long long position, const CafHeader& header, void* data);
    bool payloadFitsAt(long long position, const CafHeader& header);
    bool headerFitsAt(long long position) const;

    long long groupEnd(long long position, bool ownGroup) const;
    bool fitsAt(long long position, long long length, bool ownGroup);
    bool isOpenGroup(const CafHeader& header, long long position) const;
    void refreshFileSize();
    void popFinishedGroups(long long position);
    bool readStringPayload(const CafHeader& header);

    bool put(const void* data, size_t count);
    bool putZeros(long long count);
    bool flushHeld();
    bool patch(long long offset, const void* data, size_t count);

    long long m_fileSize = -1;
    bool m_readOnly = false;
    /// Held writes: the bytes from m_heldBase on, not yet handed to the stream.
    bool m_holding = false;
    long long m_heldBase = 0;
    std::vector<unsigned char> m_held;
};

// ---------------------------------------------------------------------------------------------
// Chunk tree
// ---------------------------------------------------------------------------------------------

class CafGroupChunk;

/// A chunk of a type the library does not know: keeps its id and type code only. Root of the
/// chunk class family.
class CAF_API CafChunk {
public:
    /// A chunk with the given id and type code; other header fields 0.
    CafChunk(unsigned int id, unsigned char type);
    virtual ~CafChunk();
    CafChunk(const CafChunk&) = default;
    CafChunk& operator=(const CafChunk&) = default;

    /// Empties the chunk's content; keeps id and type. The base does nothing.
    virtual void reset();
    /// Payload size in bytes as it would be written.
    virtual long long getLength() const;
    /// Reads the payload for `header` (already read by CafFile::readHeader). False if the id or
    /// type differs from the chunk's own, or the payload cannot be read. The base skips it.
    virtual bool read(const CafHeader& header, CafFile& file);
    /// Writes the chunk at the file's current position.
    virtual bool write(CafFile& file) const;
    /// Prints the indent prefix (". " per level), the header and " : ". No newline.
    virtual std::ostream& print(std::ostream& os, int indent) const;
    /// This chunk as a group, or null when it is not one. A virtual call, so walking a tree
    /// needs no dynamic_cast per node; derived groups (META, DOBJ, SAMS, ...) answer too.
    virtual CafGroupChunk* asGroup();
    virtual const CafGroupChunk* asGroup() const;

    /// Makes an empty generic chunk for a type code: a leaf of the matching element type, a
    /// plain group, or a plain CafChunk for codes 7 and up. Never null; owned by the caller.
    static CafChunk* create(unsigned int id, unsigned char type);
    /// Deep copy of a generic chunk tree, owned by the caller. Null for a null source, FREE
    /// chunks, raw-byte leaves and unknown types. Groups copy to plain groups, keeping only
    /// their generic children.
    static CafChunk* copy(CafChunk* source);

    CafHeader header;
};

/// Writes the indent prefix: ". " repeated `indent` times.
CAF_API std::ostream& printIndent(std::ostream& os, int indent);

/// A group: its generic children in file order, plus hooks through which derived descriptor
/// classes read, write and print members of their own.
class CAF_API CafGroupChunk : public CafChunk {
public:
    explicit CafGroupChunk(unsigned int id);
    ~CafGroupChunk() override;
    CafGroupChunk(const CafGroupChunk&) = delete;
    CafGroupChunk& operator=(const CafGroupChunk&) = delete;

    /// Calls removeAllChildren (virtually).
    void reset() override;
    /// Sum over the children of 16 + their length.
    long long getLength() const override;
    /// Reads children until the group's end; unknown children through create. Children held
    /// from before are read into again where the file has one of the same id and class at the
    /// same place (keeping their storage); the others are freed. False on the first child that
    /// fails (which is deleted).
    bool read(const CafHeader& header, CafFile& file) override;
    /// Opens the group, writes writeChildren then the children, back-patches the length.
    bool write(CafFile& file) const override;
    /// One line per chunk: this header, then printChildren and each child at indent + 1.
    std::ostream& print(std::ostream& os, int indent) const override;
    /// This group.
    CafGroupChunk* asGroup() override { return this; }
    const CafGroupChunk* asGroup() const override { return this; }

    /// Deletes every child.
    virtual void removeAllChildren();
    /// Hook for children a derived class knows: set `handled` and return the read's result.
    /// The base sets `handled` to false and returns false.
    virtual bool readChild(const CafHeader& header, CafFile& file, bool& handled);
    /// Hook writing a derived class's own members before the children. The base returns true.
    virtual bool writeChildren(CafFile& file) const;
    /// Hook printing a derived class's own members. The base prints nothing.
    virtual std::ostream& printChildren(std::ostream& os, int indent) const;

    /// Appends `child` (ownership passes to the group) and returns it; null is ignored.
    CafChunk* addChild(std::unique_ptr<CafChunk> child);
    /// The first child with this id, or null. Owned by the group.
    CafChunk* findChild(unsigned int id) const;

    std::vector<std::unique_ptr<CafChunk>> children;
};

/// Element traits of the six leaf types: type code and on-disk element size (0: variable).
template <typename T>
struct CafLeafTraits;
template <>
struct CafLeafTraits<char> {
    static constexpr unsigned char type = kTypeUndef;
    static constexpr int size = 1;
};
template <>
struct CafLeafTraits<std::string> {
    static constexpr unsigned char type = kTypeCstr;
    static constexpr int size = 0;
};
template <>
struct CafLeafTraits<int> {
    static constexpr unsigned char type = kTypeInt32;
    static constexpr int size = 4;
};
template <>
struct CafLeafTraits<float> {
    static constexpr unsigned char type = kTypeFloat;
    static constexpr int size = 4;
};
template <>
struct CafLeafTraits<long long> {
    static constexpr unsigned char type = kTypeInt64;
    static constexpr int size = 8;
};
template <>
struct CafLeafTraits<double> {
    static constexpr unsigned char type = kTypeDouble;
    static constexpr int size = 8;
};

/// A typed leaf. T is one of char, int, float, long long, double, std::string.
template <typename T>
class CAF_API CafLeafChunk : public CafChunk {
public:
    typedef T data_type;
    static constexpr unsigned char kType = CafLeafTraits<T>::type;

    /// Id FREE, no elements.
    CafLeafChunk();
    explicit CafLeafChunk(unsigned int id);
    CafLeafChunk(unsigned int id, const std::vector<T>& data);
    CafLeafChunk(unsigned int id, unsigned char compound, unsigned char dimension);
    CafLeafChunk(unsigned int id, unsigned char compound, unsigned char dimension,
                 const std::vector<T>& data);
    ~CafLeafChunk() override;

    /// Empties data; the header's length is left as it is.
    void reset() override;
    /// Reads the payload into data. False if id or type differ, if the length is not a multiple
    /// of the element size (header copied, payload not read), or if the payload does not fit.
    bool read(const CafHeader& header, CafFile& file) override;
    /// Writes the elements with T's own type code and length taken from the elements.
    bool write(CafFile& file) const override;
    /// Prints the header, " : " and each element followed by a space. Leaves the stream's
    /// precision at 8 for float and 16 for double leaves. No newline.
    std::ostream& print(std::ostream& os, int indent) const override;

    unsigned char getCompound() const { return header.compound; }
    unsigned char getDimension() const { return header.dimension; }
    void setCompound(unsigned char compound) { header.compound = compound; }
    void setDimension(unsigned char dimension) { header.dimension = dimension; }
    /// The elements; writing through the editable form does not update header.length.
    const std::vector<T>& getData() const { return data; }
    std::vector<T>& getData() { return data; }

    /// Payload bytes of the given elements (for strings each size + 1).
    static long long payloadSize(const std::vector<T>& elements);

    std::vector<T> data;
};

extern template class CafLeafChunk<char>;
extern template class CafLeafChunk<int>;
extern template class CafLeafChunk<float>;
extern template class CafLeafChunk<long long>;
extern template class CafLeafChunk<double>;
extern template class CafLeafChunk<std::string>;

}  // namespace Caf
