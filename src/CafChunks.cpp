// The CAF chunk container: header, file wrapper, chunk tree, factory and deep copy.
#include <caf/CafChunks.h>

#include "internal_chunks.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <typeinfo>

// Headers and leaf payloads are moved with single raw transfers, which is only the disk layout
// on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the CAF disk layout is little-endian");

unsigned long my_strnlen(const char* s, unsigned long bound)
{
    unsigned long n = 0;
    while (n < bound && s[n] != '\0')
        ++n;
    return n;
}

namespace Caf {

// Defined constexpr so that the checks below see the entries: a table given fewer names than
// its codes would hand out null pointers for the last ones.
constexpr const char* cafTypeNames[kTypeCount] = {"undef", "group", "cstr",  "int32",
                                                  "float", "int64", "double"};
constexpr const char* cafCompoundNames[kCompoundCount] = {"undef",     "point", "vector",  "normal",
                                                          "transform", "color", "compound"};
constexpr const char* cafDimensionNames[kDimensionCount] = {
    "undef", "scalar", "2d", "3d", "4d", "", "", "", "", "3x3", "", "", "", "", "", "", "4x4"};
static_assert(kTypeCount == kTypeDouble + 1 && cafTypeNames[kTypeCount - 1] != nullptr,
              "one name per data type code");
static_assert(kCompoundCount == kCompoundCompound + 1 &&
                  cafCompoundNames[kCompoundCount - 1] != nullptr,
              "one name per compound code");
static_assert(kDimensionCount == kDimension4x4 + 1 &&
                  cafDimensionNames[kDimensionCount - 1] != nullptr,
              "one name per dimension code up to 4x4");

namespace {

using internal::kHeaderBytes;

// Prints `name[code]` when the code lies in the table and the decimal code otherwise, so a
// hostile header never indexes past a table.
void printCode(std::ostream& os, unsigned char code, const char* const* names, int count)
{
    if (code < count)
        os << names[code];
    else
        os << static_cast<unsigned int>(code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CafHeader
// ---------------------------------------------------------------------------------------------

void CafHeader::print(std::ostream& os) const
{
    const char name[4] = {static_cast<char>(id & 0xff), static_cast<char>((id >> 8) & 0xff),
                          static_cast<char>((id >> 16) & 0xff),
                          static_cast<char>((id >> 24) & 0xff)};
    os.write(name, 4);
    os << ' ';
    printCode(os, type, cafTypeNames, kTypeCount);
    os << " (" << length << ")";
    if (compound != 0) {
        os << ' ';
        printCode(os, compound, cafCompoundNames, kCompoundCount);
    }
    if (dimension != 0) {
        os << ' ';
        printCode(os, dimension, cafDimensionNames, kDimensionCount);
    }
}

// ---------------------------------------------------------------------------------------------
// CafStreamHandle
// ---------------------------------------------------------------------------------------------

CafStreamHandle::~CafStreamHandle()
{
    reset(nullptr);
}

bool CafStreamHandle::reset(FILE* stream)
{
    bool ok = true;
    if (m_stream != nullptr && m_stream != stream)
        ok = std::fclose(m_stream) == 0;
    m_stream = stream;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// CafFile
// ---------------------------------------------------------------------------------------------

CafFile::CafFile() = default;

CafFile::~CafFile()
{
    close();
}

bool CafFile::open(const char* path, const char* mode)
{
    close();
    if (path == nullptr || mode == nullptr)
        return false;
    FILE* stream = std::fopen(path, mode);
    if (stream == nullptr)
        return false;
    // A file is used by one thread at a time (its reads depend on the position last sought),
    // so stdio's lock on every call buys nothing; without it each tell, read and seek of a
    // chunk walk costs about half as much.
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
    fp.reset(stream);
    m_readOnly = std::strcmp(mode, "r") == 0;
    refreshFileSize();
    return true;
}

bool CafFile::close()
{
    const bool released = releaseWrites();
    const bool ok = fp.reset(nullptr) && released;
    groupStack.clear();
    buffer.clear();
    m_fileSize = -1;
    m_readOnly = false;
    return ok;
}

bool CafFile::seekTopLevel(long long position)
{
    groupStack.clear();
    return seek(position);
}

bool CafFile::seek(long long position)
{
    if (!fp || position < 0 || !releaseWrites())
        return false;
    // Sequential reading asks for the position it already stands at (the next object, the next
    // sample), and a seek costs a system call. A stream that may be written must seek anyway:
    // the switch between reading and writing needs one.
    if (m_readOnly && !std::feof(fp) && !std::ferror(fp) && ftello(fp) == position)
        return true;
    return fseeko(fp, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool CafFile::seekEnd()
{
    return fp && releaseWrites() && fseeko(fp, 0, SEEK_END) == 0;
}

CafFile::Mark::Mark(CafFile& file)
    : m_file(file), m_position(file.tell()), m_groupStack(file.groupStack)
{
}

CafFile::Mark::~Mark()
{
    if (m_keep || m_position < 0)
        return;
    m_file.groupStack = std::move(m_groupStack);
    if (m_file.fp && fseeko(m_file.fp, static_cast<off_t>(m_position), SEEK_SET) != 0) {
        // Nothing to report from a destructor: the next operation fails on its own.
    }
}

bool CafFile::isCafFile(const char* path)
{
    if (path == nullptr)
        return false;
    CafFile file;
    if (!file.open(path, "r"))
        return false;
    // Only the id is checked: a file starting with DCAF counts whatever its first length claims.
    CafHeader header;
    const bool ok = file.readHeader(header) && header.id == kIdDCAF;
    file.close();
    return ok;
}

void CafFile::refreshFileSize()
{
    m_fileSize = -1;
    if (!fp)
        return;
    // A zero seek hands pending writes to the descriptor, so fstat sees everything written.
    if (fseeko(fp, 0, SEEK_CUR) != 0)
        return;
    struct stat info;
    if (fstat(fileno(fp), &info) == 0 && S_ISREG(info.st_mode))
        m_fileSize = static_cast<long long>(info.st_size);
}

// End of the innermost open group that bounds `position`, or -1 when none does. `ownGroup`
// passes over the top entry: a group header's own end entry, pushed by readHeader, cannot bound
// that group's payload; its parent does. An entry below `position` is stale (its reader moved on
// by seeking and will empty the stack), so it bounds nothing.
long long CafFile::groupEnd(long long position, bool ownGroup) const
{
    size_t depth = groupStack.size();
    if (ownGroup && depth > 0)
        --depth;
    if (depth == 0 || groupStack[depth - 1] < position)
        return -1;
    return groupStack[depth - 1];
}

// Whether `length` bytes starting at `position` lie inside the bounding group and inside the
// file. The file size is refreshed before a claim is refused, since the file may have grown
// through writes since it was opened. Where the size cannot be known (a pipe) only the fixed
// cap bounds a claim.
bool CafFile::fitsAt(long long position, long long length, bool ownGroup)
{
    if (length < 0 || position < 0)
        return false;
    const long long end = groupEnd(position, ownGroup);
    if (end >= 0 && length > end - position)
        return false;
    if (m_fileSize >= 0 && (position > m_fileSize || length > m_fileSize - position)) {
        refreshFileSize();
        if (m_fileSize >= 0 && (position > m_fileSize || length > m_fileSize - position))
            return false;
    }
    return m_fileSize >= 0 || length <= kMaxPayloadBytes;
}

// Whether `header`, whose payload starts at `position`, is a group whose own end entry is the
// top of groupStack (readHeader pushed it and nothing of its payload has been read yet).
bool CafFile::isOpenGroup(const CafHeader& header, long long position) const
{
    return header.type == kTypeGroup && header.length > 0 && !groupStack.empty() &&
           header.length <= LLONG_MAX - position && groupStack.back() == position + header.length;
}

void CafFile::popFinishedGroups(long long position)
{
    while (!groupStack.empty() && groupStack.back() == position)
        groupStack.pop_back();
}

bool CafFile::payloadFits(const CafHeader& header)
{
    return payloadFitsAt(tell(), header);
}

bool CafFile::payloadFitsAt(long long position, const CafHeader& header)
{
    return position >= 0 && fitsAt(position, header.length, isOpenGroup(header, position));
}

long long CafFile::payloadStart(const CafHeader& header)
{
    const long long position = tell();
    return payloadFitsAt(position, header) ? position : -1;
}

bool CafFile::headerFits()
{
    return headerFitsAt(tell());
}

bool CafFile::headerFitsAt(long long position) const
{
    if (position < 0)
        return false;
    const long long end = groupEnd(position, false);
    return end < 0 || kHeaderBytes <= end - position;
}

bool CafFile::readChildHeader(CafHeader& header)
{
    // Held writes make tell() differ from the stream's own position; keep the two calls then.
    if (!fp || m_holding)
        return headerFits() && readHeader(header);
    const long long position = ftello(fp);
    return headerFitsAt(position) && readHeaderAt(position, header);
}

bool CafFile::readHeader(CafHeader& header)
{
    if (!fp)
        return false;
    return readHeaderAt(ftello(fp), header);
}

bool CafFile::readHeaderAt(long long position, CafHeader& header)
{
    if (!fp || position < 0 || std::fread(&header, sizeof header, 1, fp) != 1)
        return false;
    const long long payload = position + kHeaderBytes;
    // The length is not judged here: whoever consumes the payload checks it (skipData, readData,
    // payloadFits), so a damaged length is reported where it does harm, not as the end of data.
    if (header.type == kTypeGroup && header.length != 0) {
        // Reading recurses once per level; the cap keeps a file of tiny nested headers from
        // exhausting the call stack.
        if (groupStack.size() >= static_cast<size_t>(kMaxGroupDepth))
            return false;
        const bool overflows = header.length > 0 && header.length > LLONG_MAX - payload;
        groupStack.push_back(overflows ? LLONG_MAX : payload + header.length);
        return true;
    }
    // A leaf with a payload closes its groups only once the payload has been consumed: closing
    // them now would let a payload that straddles its group's end pass unbounded.
    if (header.length == 0)
        popFinishedGroups(payload);
    return true;
}

bool CafFile::skipData(const CafHeader& header)
{
    const long long position = tell();
    if (position < 0 || !fitsAt(position, header.length, isOpenGroup(header, position)))
        return false;
    if (header.length > 0 && fseeko(fp, header.length, SEEK_CUR) != 0)
        return false;
    popFinishedGroups(position + header.length);
    return true;
}

bool CafFile::readData(const CafHeader& header, void* data)
{
    if (data == nullptr)
        return skipData(header);
    const long long position = payloadStart(header);
    return position >= 0 && readDataAt(position, header, data);
}

bool CafFile::readDataAt(long long position, const CafHeader& header, void* data)
{
    const size_t count = static_cast<size_t>(header.length);
    if (count > 0 && std::fread(data, 1, count, fp) != count)
        return false;
    popFinishedGroups(position + header.length);
    return true;
}

// String payloads pass through the reused scratch buffer; an empty payload reads nothing.
bool CafFile::readStringPayload(const CafHeader& header)
{
    if (header.length == 0)
        return skipData(header);
    if (!payloadFits(header))
        return false;
    const size_t count = static_cast<size_t>(header.length);
    if (buffer.size() < count)
        buffer.resize(count);
    return readData(header, buffer.data());
}

bool CafFile::readData(const CafHeader& header, std::string& data)
{
    data.clear();
    if (!readStringPayload(header))
        return false;
    if (header.length > 0)
        data.assign(buffer.data(), my_strnlen(buffer.data(), static_cast<size_t>(header.length)));
    return true;
}

bool CafFile::readData(const CafHeader& header, std::vector<std::string>& data)
{
    data.clear();
    if (!readStringPayload(header))
        return false;
    // Each string runs to the next NUL or the payload's end; a final NUL adds nothing.
    const size_t count = static_cast<size_t>(header.length);
    // Size the list once: growing it by doubling would briefly hold old and new storage, and a
    // payload of NUL bytes asks for one string per byte.
    size_t strings = static_cast<size_t>(std::count(buffer.data(), buffer.data() + count, '\0'));
    if (count > 0 && buffer[count - 1] != '\0')
        ++strings;
    data.reserve(strings);
    size_t at = 0;
    while (at < count) {
        const size_t size = my_strnlen(buffer.data() + at, count - at);
        data.emplace_back(buffer.data() + at, size);
        at += size + 1;
    }
    return true;
}

// --- held writes --------------------------------------------------------------------------------

namespace {

// Held bytes go out once they reach this size.
constexpr size_t kHeldWriteBytes = size_t(1) << 20;
// A single write at least this large goes straight to the stream instead of being copied into
// the held bytes; the lengths of its enclosing groups, written before it, are then patched in
// the file (see patch). One system call per patch costs less than copying the payload.
constexpr size_t kDirectWriteBytes = size_t(64) << 10;

// Writes all of `count` bytes at `offset` of the descriptor without moving its position.
bool writeAllAt(int fd, const void* data, size_t count, long long offset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t wrote = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
        offset += wrote;
    }
    return true;
}

}  // namespace

long long CafFile::tell() const
{
    if (!fp)
        return -1;
    if (m_holding)
        return m_heldBase + static_cast<long long>(m_held.size());
    return static_cast<long long>(ftello(fp));
}

bool CafFile::holdWrites()
{
    if (!fp)
        return false;
    if (m_holding)
        return true;
    const long long position = ftello(fp);
    if (position < 0)
        return false;
    m_holding = true;
    m_heldBase = position;
    m_held.clear();
    return true;
}

bool CafFile::flushHeld()
{
    if (m_held.empty())
        return true;
    const size_t count = m_held.size();
    const bool ok = std::fwrite(m_held.data(), 1, count, fp) == count;
    m_heldBase += static_cast<long long>(count);
    m_held.clear();
    return ok;
}

bool CafFile::releaseWrites()
{
    if (!m_holding)
        return true;
    const bool ok = fp && flushHeld();
    m_holding = false;
    m_held.clear();
    m_held.shrink_to_fit();
    return ok;
}

// Writes at the current position: into the held bytes, or to the stream.
bool CafFile::put(const void* data, size_t count)
{
    if (!m_holding)
        return std::fwrite(data, 1, count, fp) == count;
    if (count >= kDirectWriteBytes || m_held.size() + count > kHeldWriteBytes) {
        if (!flushHeld())
            return false;
    }
    if (count >= kDirectWriteBytes) {
        const bool ok = std::fwrite(data, 1, count, fp) == count;
        m_heldBase += static_cast<long long>(count);
        return ok;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_held.insert(m_held.end(), bytes, bytes + count);
    return true;
}

// Room left for a later positioned write: zeros while holding (they are overwritten in memory
// or read as the hole they stand for), a forward seek otherwise or for large room.
bool CafFile::putZeros(long long count)
{
    if (m_holding && static_cast<unsigned long long>(count) < kHeldWriteBytes) {
        if (m_held.size() + static_cast<size_t>(count) > kHeldWriteBytes && !flushHeld())
            return false;
        m_held.resize(m_held.size() + static_cast<size_t>(count), 0);
        return true;
    }
    if (m_holding) {
        if (!flushHeld())
            return false;
        m_heldBase += count;
    }
    return fseeko(fp, count, SEEK_CUR) == 0;
}

// Overwrites bytes written earlier. Inside the held bytes this is a copy; elsewhere the held
// bytes go out first and the stream seeks there and back.
bool CafFile::patch(long long offset, const void* data, size_t count)
{
    if (m_holding && offset >= m_heldBase &&
        offset - m_heldBase + static_cast<long long>(count) <=
            static_cast<long long>(m_held.size())) {
        std::memcpy(m_held.data() + (offset - m_heldBase), data, count);
        return true;
    }
    if (m_holding && !flushHeld())
        return false;
    // While holding, the stream only appends: bytes before the held ones are patched in the
    // file itself once the stream's buffer is out, so the stream keeps its position and its
    // buffer (a seek there and back would flush it and cost two more system calls). Without
    // holding, or on a stream without a descriptor (in memory), the patch seeks.
    const int fd = m_holding ? fileno(fp) : -1;
    if (fd >= 0)
        return std::fflush(fp) == 0 && writeAllAt(fd, data, count, offset);
    const long long back = ftello(fp);
    return back >= 0 && fseeko(fp, offset, SEEK_SET) == 0 &&
           std::fwrite(data, 1, count, fp) == count && fseeko(fp, back, SEEK_SET) == 0;
}

bool CafFile::writeChunk(const CafHeader& header, const void* data, long long offset)
{
    if (!fp || header.length < 0)
        return false;
    if (m_holding) {
        // Positioned: a patch of what was written (or reserved) before. Otherwise appended.
        if (offset >= 0) {
            if (!patch(offset, &header, sizeof header))
                return false;
            if (header.length == 0 || data == nullptr)
                return true;
            return patch(offset + static_cast<long long>(sizeof header), data,
                         static_cast<size_t>(header.length));
        }
        if (!put(&header, sizeof header))
            return false;
        if (header.length == 0)
            return true;
        return data != nullptr ? put(data, static_cast<size_t>(header.length))
                               : putZeros(header.length);
    }
    long long saved = -1;
    if (offset >= 0) {
        saved = ftello(fp);
        if (saved < 0 || fseeko(fp, offset, SEEK_SET) != 0)
            return false;
    }
    if (std::fwrite(&header, sizeof header, 1, fp) != 1)
        return false;
    if (header.length > 0) {
        if (data != nullptr) {
            const size_t count = static_cast<size_t>(header.length);
            if (std::fwrite(data, 1, count, fp) != count)
                return false;
        } else if (fseeko(fp, header.length, SEEK_CUR) != 0) {
            return false;
        }
    }
    if (offset >= 0 && fseeko(fp, saved, SEEK_SET) != 0)
        return false;
    return true;
}

bool CafFile::writeChunk(unsigned int id, const std::vector<std::string>& data, long long offset,
                         unsigned char compound, unsigned char dimension)
{
    CafHeader header;
    header.id = id;
    header.type = kTypeCstr;
    header.compound = compound;
    header.dimension = dimension;
    header.reserved = 0;
    header.length = CafLeafChunk<std::string>::payloadSize(data);
    const size_t count = static_cast<size_t>(header.length);
    if (buffer.size() < count)
        buffer.resize(count);
    size_t at = 0;
    for (const std::string& s : data) {
        std::copy(s.begin(), s.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        at += s.size();
        buffer[at++] = '\0';
    }
    return writeChunk(header, count > 0 ? buffer.data() : nullptr, offset);
}

bool CafFile::startGroup(const CafHeader& header)
{
    // The same depth cap as reading: a file this library writes must read back.
    if (!fp || groupStack.size() >= static_cast<size_t>(kMaxGroupDepth))
        return false;
    if (!put(&header, sizeof header))
        return false;
    const long long position = tell();
    if (position < 0)
        return false;
    groupStack.push_back(position);
    return true;
}

bool CafFile::endGroup()
{
    if (!fp || groupStack.empty())
        return false;
    const long long end = tell();
    const long long start = groupStack.back();
    if (end < 0 || start < kHeaderBytes)
        return false;
    const long long length = end - start;
    const long long lengthField = start - static_cast<long long>(sizeof length);
    if (m_holding) {
        // A held header is patched in memory; one already written, in the file without moving
        // the stream (see patch).
        if (!patch(lengthField, &length, sizeof length))
            return false;
        groupStack.pop_back();
        return true;
    }
    if (fseeko(fp, lengthField, SEEK_SET) != 0 || std::fwrite(&length, sizeof length, 1, fp) != 1)
        return false;
    groupStack.pop_back();
    return fseeko(fp, end, SEEK_SET) == 0;
}

// ---------------------------------------------------------------------------------------------
// CafChunk
// ---------------------------------------------------------------------------------------------

CafGroupChunk* CafChunk::asGroup()
{
    return nullptr;
}

const CafGroupChunk* CafChunk::asGroup() const
{
    return nullptr;
}

std::ostream& printIndent(std::ostream& os, int indent)
{
    for (int i = 0; i < indent; ++i)
        os << ". ";
    return os;
}

CafChunk::CafChunk(unsigned int id, unsigned char type)
{
    header.id = id;
    header.type = type;
}

CafChunk::~CafChunk() = default;

void CafChunk::reset() {}

long long CafChunk::getLength() const
{
    return header.length;
}

bool CafChunk::read(const CafHeader& h, CafFile& file)
{
    if (h.id != header.id || h.type != header.type)
        return false;
    return file.skipData(h);
}

bool CafChunk::write(CafFile& file) const
{
    return file.writeChunk(header, nullptr, -1);
}

std::ostream& CafChunk::print(std::ostream& os, int indent) const
{
    printIndent(os, indent);
    header.print(os);
    return os << " : ";
}

namespace {

template <typename T>
CafChunk* copyLeaf(CafChunk* source)
{
    auto* leaf = dynamic_cast<CafLeafChunk<T>*>(source);
    if (leaf == nullptr)
        return nullptr;
    return new CafLeafChunk<T>(leaf->header.id, leaf->header.compound, leaf->header.dimension,
                               leaf->data);
}

}  // namespace

CafChunk* CafChunk::create(unsigned int id, unsigned char type)
{
    switch (type) {
    case kTypeUndef:
        return new CafLeafChunk<char>(id);
    case kTypeGroup:
        return new CafGroupChunk(id);
    case kTypeCstr:
        return new CafLeafChunk<std::string>(id);
    case kTypeInt32:
        return new CafLeafChunk<int>(id);
    case kTypeFloat:
        return new CafLeafChunk<float>(id);
    case kTypeInt64:
        return new CafLeafChunk<long long>(id);
    case kTypeDouble:
        return new CafLeafChunk<double>(id);
    default:
        return new CafChunk(id, type);
    }
}

CafChunk* CafChunk::copy(CafChunk* source)
{
    if (source == nullptr || source->header.id == kIdFREE)
        return nullptr;
    switch (source->header.type) {
    case kTypeGroup: {
        // Whatever the source's class, the copy is a plain group of its generic children.
        const CafGroupChunk* group = source->asGroup();
        if (group == nullptr)
            return nullptr;
        auto result = std::make_unique<CafGroupChunk>(group->header.id);
        for (const auto& child : group->children)
            result->addChild(std::unique_ptr<CafChunk>(copy(child.get())));
        return result.release();
    }
    case kTypeCstr:
        return copyLeaf<std::string>(source);
    case kTypeInt32:
        return copyLeaf<int>(source);
    case kTypeFloat:
        return copyLeaf<float>(source);
    case kTypeInt64:
        return copyLeaf<long long>(source);
    case kTypeDouble:
        return copyLeaf<double>(source);
    default:
        return nullptr;  // raw bytes and unknown types are not copied
    }
}

// ---------------------------------------------------------------------------------------------
// CafGroupChunk
// ---------------------------------------------------------------------------------------------

CafGroupChunk::CafGroupChunk(unsigned int id) : CafChunk(id, kTypeGroup) {}

CafGroupChunk::~CafGroupChunk() = default;

void CafGroupChunk::reset()
{
    removeAllChildren();
}

long long CafGroupChunk::getLength() const
{
    long long length = 0;
    for (const auto& child : children)
        length += kHeaderBytes + child->getLength();
    return length;
}

namespace {

// Whether `old` is the chunk CafChunk::create would make for this header (same id, type code
// and class), so that reading the header's payload into it gives what a new chunk would hold.
bool readsLikeNew(const CafChunk& old, const CafHeader& header)
{
    if (old.header.id != header.id || old.header.type != header.type)
        return false;
    switch (header.type) {
    case kTypeUndef:
        return typeid(old) == typeid(CafLeafChunk<char>);
    case kTypeGroup:
        return typeid(old) == typeid(CafGroupChunk);
    case kTypeCstr:
        return typeid(old) == typeid(CafLeafChunk<std::string>);
    case kTypeInt32:
        return typeid(old) == typeid(CafLeafChunk<int>);
    case kTypeFloat:
        return typeid(old) == typeid(CafLeafChunk<float>);
    case kTypeInt64:
        return typeid(old) == typeid(CafLeafChunk<long long>);
    case kTypeDouble:
        return typeid(old) == typeid(CafLeafChunk<double>);
    default:
        return typeid(old) == typeid(CafChunk);
    }
}

}  // namespace

bool CafGroupChunk::read(const CafHeader& h, CafFile& file)
{
    if (h.id != header.id || h.type != header.type)
        return false;
    header = h;
    // Children left from before are read into again where the file has a child of the same
    // id and class at the same place, keeping their storage (a cache reuses a dropped sample's
    // groups this way); the others are freed.
    std::vector<std::unique_ptr<CafChunk>> old;
    old.swap(children);
    if (h.length == 0)
        return true;
    if (!file.payloadFits(h))
        return false;
    // The group is complete once its own end entry (pushed when h was read) has been popped.
    // Every child header and payload is checked against that end, so each child ends at or
    // before it and the loop always ends there.
    const size_t depth = file.groupStack.size();
    for (;;) {
        CafHeader childHeader;
        if (!file.readChildHeader(childHeader))
            return false;
        bool handled = false;
        const bool ok = readChild(childHeader, file, handled);
        if (handled) {
            if (!ok)
                return false;
        } else {
            const size_t position = children.size();
            std::unique_ptr<CafChunk> child;
            if (position < old.size() && old[position] && readsLikeNew(*old[position], childHeader))
                child = std::move(old[position]);
            else
                child.reset(create(childHeader.id, childHeader.type));
            if (!child || !child->read(childHeader, file))
                return false;
            children.push_back(std::move(child));
        }
        if (file.groupStack.size() != depth)
            return true;
    }
}

bool CafGroupChunk::write(CafFile& file) const
{
    if (!file.startGroup(header))
        return false;
    if (!writeChildren(file)) {
        file.endGroup();
        return false;
    }
    for (const auto& child : children) {
        if (!child->write(file)) {
            file.endGroup();
            return false;
        }
    }
    return file.endGroup();
}

std::ostream& CafGroupChunk::print(std::ostream& os, int indent) const
{
    CafChunk::print(os, indent) << std::endl;
    printChildren(os, indent + 1);
    for (const auto& child : children)
        child->print(os, indent + 1) << std::endl;
    return os;
}

void CafGroupChunk::removeAllChildren()
{
    children.clear();
}

bool CafGroupChunk::readChild(const CafHeader&, CafFile&, bool& handled)
{
    handled = false;
    return false;
}

bool CafGroupChunk::writeChildren(CafFile&) const
{
    return true;
}

std::ostream& CafGroupChunk::printChildren(std::ostream& os, int) const
{
    return os;
}

CafChunk* CafGroupChunk::addChild(std::unique_ptr<CafChunk> child)
{
    if (!child)
        return nullptr;
    children.push_back(std::move(child));
    return children.back().get();
}

CafChunk* CafGroupChunk::findChild(unsigned int id) const
{
    for (const auto& child : children)
        if (child->header.id == id)
            return child.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// CafLeafChunk<T>
// ---------------------------------------------------------------------------------------------

template <typename T>
CafLeafChunk<T>::CafLeafChunk() : CafLeafChunk(kIdFREE, 0, 0)
{
}

template <typename T>
CafLeafChunk<T>::CafLeafChunk(unsigned int id) : CafLeafChunk(id, 0, 0)
{
}

template <typename T>
CafLeafChunk<T>::CafLeafChunk(unsigned int id, const std::vector<T>& elements)
    : CafLeafChunk(id, 0, 0, elements)
{
}

template <typename T>
CafLeafChunk<T>::CafLeafChunk(unsigned int id, unsigned char compound, unsigned char dimension)
    : CafChunk(id, kType)
{
    header.compound = compound;
    header.dimension = dimension;
}

template <typename T>
CafLeafChunk<T>::CafLeafChunk(unsigned int id, unsigned char compound, unsigned char dimension,
                              const std::vector<T>& elements)
    : CafChunk(id, kType), data(elements)
{
    header.compound = compound;
    header.dimension = dimension;
    header.length = payloadSize(data);
}

template <typename T>
CafLeafChunk<T>::~CafLeafChunk() = default;

template <typename T>
long long CafLeafChunk<T>::payloadSize(const std::vector<T>& elements)
{
    if constexpr (std::is_same<T, std::string>::value) {
        long long size = 0;
        for (const std::string& s : elements)
            size += static_cast<long long>(s.size()) + 1;
        return size;
    } else {
        return static_cast<long long>(elements.size()) * CafLeafTraits<T>::size;
    }
}

template <typename T>
void CafLeafChunk<T>::reset()
{
    data.clear();
}

template <typename T>
bool CafLeafChunk<T>::read(const CafHeader& h, CafFile& file)
{
    if (h.id != header.id || h.type != header.type)
        return false;
    header = h;
    if constexpr (std::is_same<T, std::string>::value) {
        return file.readData(h, data);
    } else {
        constexpr long long size = CafLeafTraits<T>::size;
        // Check the claim before allocating: a whole number of elements, inside the file.
        const long long position = file.payloadStart(h);
        if (h.length % size != 0 || position < 0)
            return false;
        // Every element is overwritten by the read: a vector read into again (a dropped
        // sample's storage) keeps its elements instead of being zero-filled first.
        data.resize(static_cast<size_t>(h.length / size));
        return file.readDataAt(position, h,
                               data.empty() ? nullptr : static_cast<void*>(data.data()));
    }
}

template <typename T>
bool CafLeafChunk<T>::write(CafFile& file) const
{
    if constexpr (std::is_same<T, std::string>::value) {
        return file.writeChunk(header.id, data, -1, header.compound, header.dimension);
    } else {
        CafHeader h;
        h.id = header.id;
        h.type = kType;
        h.compound = header.compound;
        h.dimension = header.dimension;
        h.reserved = 0;
        h.length = payloadSize(data);
        return file.writeChunk(h, data.empty() ? nullptr : data.data(), -1);
    }
}

template <typename T>
std::ostream& CafLeafChunk<T>::print(std::ostream& os, int indent) const
{
    CafChunk::print(os, indent);
    // The precision is deliberately left set: text dumps print following values with it.
    if (header.type == kTypeDouble)
        os.precision(16);
    else if (header.type == kTypeFloat)
        os.precision(8);
    for (const T& element : data)
        os << element << ' ';
    return os;
}

template class CafLeafChunk<char>;
template class CafLeafChunk<int>;
template class CafLeafChunk<float>;
template class CafLeafChunk<long long>;
template class CafLeafChunk<double>;
template class CafLeafChunk<std::string>;

}  // namespace Caf
