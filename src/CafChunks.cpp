// The CAF chunk container: header, file wrapper, chunk tree, factory and deep copy.
#include <caf/CafChunks.h>

#include "internal_chunks.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>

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
constexpr const char* cafTypeNames[kTypeCount] = {"undef", "group", "cstr", "int32",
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

} // namespace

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
    fp.reset(stream);
    m_readOnly = std::strcmp(mode, "r") == 0;
    refreshFileSize();
    return true;
}

bool CafFile::close()
{
    const bool ok = fp.reset(nullptr);
    groupStack.clear();
    buffer.clear();
    m_fileSize = -1;
    m_readOnly = false;
    return ok;
}

long long CafFile::tell() const
{
    return fp ? static_cast<long long>(ftello(fp)) : -1;
}

bool CafFile::seekTopLevel(long long position)
{
    groupStack.clear();
    return seek(position);
}

bool CafFile::seek(long long position)
{
    if (!fp || position < 0)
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
    return fp && fseeko(fp, 0, SEEK_END) == 0;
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
    const long long position = tell();
    return position >= 0 && fitsAt(position, header.length, isOpenGroup(header, position));
}

bool CafFile::headerFits()
{
    const long long position = tell();
    if (position < 0)
        return false;
    const long long end = groupEnd(position, false);
    return end < 0 || kHeaderBytes <= end - position;
}

bool CafFile::readHeader(CafHeader& header)
{
    if (!fp)
        return false;
    const long long position = ftello(fp);
    if (position < 0 || std::fread(&header, sizeof header, 1, fp) != 1)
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
    if (!payloadFits(header))
        return false;
    const long long position = tell();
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

bool CafFile::writeChunk(const CafHeader& header, const void* data, long long offset)
{
    if (!fp || header.length < 0)
        return false;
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
    if (std::fwrite(&header, sizeof header, 1, fp) != 1)
        return false;
    const long long position = ftello(fp);
    if (position < 0)
        return false;
    groupStack.push_back(position);
    return true;
}

bool CafFile::endGroup()
{
    if (!fp || groupStack.empty())
        return false;
    const long long end = ftello(fp);
    const long long start = groupStack.back();
    if (end < 0 || start < kHeaderBytes)
        return false;
    const long long length = end - start;
    if (fseeko(fp, start - static_cast<long long>(sizeof length), SEEK_SET) != 0 ||
        std::fwrite(&length, sizeof length, 1, fp) != 1)
        return false;
    groupStack.pop_back();
    return fseeko(fp, end, SEEK_SET) == 0;
}

// ---------------------------------------------------------------------------------------------
// CafChunk
// ---------------------------------------------------------------------------------------------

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

} // namespace

CafChunk* CafChunk::create(unsigned int id, unsigned char type)
{
    switch (type) {
    case kTypeUndef: return new CafLeafChunk<char>(id);
    case kTypeGroup: return new CafGroupChunk(id);
    case kTypeCstr: return new CafLeafChunk<std::string>(id);
    case kTypeInt32: return new CafLeafChunk<int>(id);
    case kTypeFloat: return new CafLeafChunk<float>(id);
    case kTypeInt64: return new CafLeafChunk<long long>(id);
    case kTypeDouble: return new CafLeafChunk<double>(id);
    default: return new CafChunk(id, type);
    }
}

CafChunk* CafChunk::copy(CafChunk* source)
{
    if (source == nullptr || source->header.id == kIdFREE)
        return nullptr;
    switch (source->header.type) {
    case kTypeGroup: {
        // Whatever the source's class, the copy is a plain group of its generic children.
        auto* group = dynamic_cast<CafGroupChunk*>(source);
        if (group == nullptr)
            return nullptr;
        auto result = std::make_unique<CafGroupChunk>(group->header.id);
        for (const auto& child : group->children)
            result->addChild(std::unique_ptr<CafChunk>(copy(child.get())));
        return result.release();
    }
    case kTypeCstr: return copyLeaf<std::string>(source);
    case kTypeInt32: return copyLeaf<int>(source);
    case kTypeFloat: return copyLeaf<float>(source);
    case kTypeInt64: return copyLeaf<long long>(source);
    case kTypeDouble: return copyLeaf<double>(source);
    default: return nullptr;  // raw bytes and unknown types are not copied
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

bool CafGroupChunk::read(const CafHeader& h, CafFile& file)
{
    if (h.id != header.id || h.type != header.type)
        return false;
    header = h;
    children.clear();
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
        if (!file.headerFits() || !file.readHeader(childHeader))
            return false;
        bool handled = false;
        const bool ok = readChild(childHeader, file, handled);
        if (handled) {
            if (!ok)
                return false;
        } else {
            std::unique_ptr<CafChunk> child(create(childHeader.id, childHeader.type));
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
        if (h.length % size != 0 || !file.payloadFits(h))
            return false;
        data.assign(static_cast<size_t>(h.length / size), T());
        return file.readData(h, data.empty() ? nullptr : static_cast<void*>(data.data()));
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

} // namespace Caf
