// CafRwMemCache: recording and editing samples in memory, and saving them, either by appending
// the new samples in place or by writing a complete replacement file.
#include <caf/CafRwMemCache.h>
#include <caf/CafSamples.h>

#include "internal_chunks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Caf {

namespace {

using internal::appendTable;
using internal::kHeaderBytes;

void setFlag(bool* flag, bool value)
{
    if (flag)
        *flag = value;
}

// Random bits for temporary file names; the names are only claimed with O_EXCL, so weak bits
// cost retries, never safety.
unsigned long long randomBits()
{
    unsigned long long bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long long>(now.tv_nsec) * 6364136223846793005ULL ^
           static_cast<unsigned long long>(now.tv_sec) ^
           (static_cast<unsigned long long>(getpid()) << 32) ^
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&bits));
}

// Writes a file that replaces `target` only once it is complete. The content goes to a new
// file in the target's directory (so the final rename stays within one file system); commit()
// flushes it to disk and renames it over the target, and anything short of that removes it
// again, leaving the target untouched. Targets that exist but are not regular files (devices,
// pipes) cannot be replaced by a rename and are written directly.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() { discard(); }

    bool open(const std::string& target);
    bool commit();
    void discard();

    CafFile file;

private:
    std::string m_target;
    std::string m_temporary;
    bool m_direct = false;
};

bool ReplacementFile::open(const std::string& target)
{
    discard();
    m_target = target;
    m_direct = false;
    // Write through a symbolic link, as opening the link for writing would, rather than
    // replacing the link by a file.
    struct stat link{};
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(target.c_str(), nullptr)) {
            m_target = real;
            std::free(real);
        }
    }
    struct stat existing{};
    const bool exists = stat(m_target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        m_direct = true;
        return file.open(m_target.c_str(), "w");
    }
    // A file the process may not write stays protected, as it would be against opening it for
    // writing, even though its directory would allow replacing it.
    if (exists && access(m_target.c_str(), W_OK) != 0)
        return false;

    const size_t slash = m_target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : m_target.substr(0, slash + 1);
    // Cut long names so that the temporary name stays within the file system's name limit.
    const std::string name =
        (slash == std::string::npos ? m_target : m_target.substr(slash + 1)).substr(0, 200);
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const unsigned long long alphabetSize = sizeof kAlphabet - 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long bits = randomBits();
        std::string candidate = directory + "." + name + ".";
        for (int i = 0; i < 6; ++i) {
            candidate += kAlphabet[bits % alphabetSize];
            bits /= alphabetSize;
        }
        // O_EXCL makes the name ours alone; mode 0666 lets the umask shape a new file's
        // permissions exactly as for any other file the process creates.
        const int fd = ::open(candidate.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        m_temporary = candidate;
        // A replaced file keeps its permission bits, and its owner where the process may set
        // it (changing the owner may clear set-id bits, so the mode comes after).
        FILE* stream = nullptr;
        if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid()) &&
            fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        }
        if (!exists || fchmod(fd, existing.st_mode & 07777) == 0)
            stream = fdopen(fd, "w");
        if (!stream) {
            ::close(fd);
            discard();
            return false;
        }
        file.fp.reset(stream);
        return true;
    }
    return false;
}

bool ReplacementFile::commit()
{
    FILE* stream = file.fp.get();
    if (!stream || std::fflush(stream) != 0)
        return false;
    // Devices and pipes may not support fsync; only a replacement file must reach the disk
    // before it takes the target's place.
    if (!m_direct && fsync(fileno(stream)) != 0)
        return false;
    if (!file.close())
        return false;
    if (m_direct)
        return true;
    if (std::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return false;
    m_temporary.clear();
    // Make the rename itself durable; the data is already safe, so a failure here is not one
    // of the save.
    const size_t slash = m_target.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? "." : slash == 0 ? "/" : m_target.substr(0, slash);
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (fsync(dirFd) != 0) {
        }
        ::close(dirFd);
    }
    return true;
}

void ReplacementFile::discard()
{
    file.close();
    if (!m_temporary.empty())
        std::remove(m_temporary.c_str());
    m_temporary.clear();
}

// The exact bytes `chunk` writes. A chunk rewritten in place must keep its size to the byte,
// and only writing it shows that size (descriptor lengths leave generic children out).
bool serialize(const CafChunk& chunk, std::vector<char>& bytes)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    if (!stream)
        return false;
    bool ok = false;
    {
        CafFile scratch;
        scratch.fp.reset(stream);
        ok = chunk.write(scratch);
        ok = scratch.close() && ok;
    }
    if (ok)
        bytes.assign(data, data + size);
    std::free(data);
    return ok;
}

// File bytes saved before an in-place update so that a failure part-way can put them back.
struct SavedRegion {
    long long offset = 0;
    std::vector<char> bytes;
};

bool saveRegion(FILE* stream, long long offset, long long length, std::vector<SavedRegion>& out)
{
    if (offset < 0 || length < 0)
        return false;
    SavedRegion region;
    region.offset = offset;
    region.bytes.resize(static_cast<size_t>(length));
    if (fseeko(stream, offset, SEEK_SET) != 0 ||
        (length > 0 &&
         std::fread(region.bytes.data(), 1, region.bytes.size(), stream) != region.bytes.size()))
        return false;
    out.push_back(std::move(region));
    return true;
}

// Puts the saved bytes back and cuts the file to its old size. Data still waiting in the
// stream's buffer belongs to the failed update, so it is dropped, and the restore goes straight
// to the descriptor. Best effort: this runs after a failure, with nothing left to fall back on.
void restoreRegions(FILE* stream, const std::vector<SavedRegion>& regions, long long size)
{
    __fpurge(stream);
    clearerr(stream);
    const int fd = fileno(stream);
    for (const SavedRegion& region : regions) {
        size_t done = 0;
        while (done < region.bytes.size()) {
            const ssize_t written = pwrite(fd, region.bytes.data() + done,
                                           region.bytes.size() - done,
                                           static_cast<off_t>(region.offset) + done);
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fsync(fd) != 0) {
    }
}

// What an in-place append needs to know about the stored file.
struct StoredLayout {
    long long fileSize = 0;
    long long metaPosition = -1;
    long long metaLength = 0;
    long long streamPosition = -1;  // header of the last SAMS
    long long streamLength = 0;
    long long tablesEnd = -1;       // first byte after the last stream's tables and their room
    long long lastTimeCount = 0;    // entries of the last TIMS read
    long long timeReserve = 0;
    long long jumpReserve = 0;
    std::vector<long long> jumps;   // the jump tables of every stream, in file order
};

// If the next chunk is FREE, returns its payload length and skips it; otherwise leaves the
// file where it was and returns 0.
long long skipReserve(CafFile& file)
{
    const long long position = ftello(file.fp);
    const std::vector<long long> stack = file.groupStack;
    CafHeader header;
    if (position >= 0 && file.readHeader(header) && header.id == kIdFREE &&
        file.skipData(header))
        return header.length;
    file.groupStack = stack;
    if (position >= 0 && fseeko(file.fp, position, SEEK_SET) != 0) {
    }
    return 0;
}

// Walks the file's top-level chunks and its sample streams' tables as the in-place append
// needs them. False if the file cannot be read or its META does not have `metaLength` bytes.
bool scanStoredLayout(CafFile& file, long long metaLength, StoredLayout& layout)
{
    FILE* stream = file.fp.get();
    file.groupStack.clear();
    if (fseeko(stream, 0, SEEK_END) != 0 || (layout.fileSize = ftello(stream)) < 0 ||
        fseeko(stream, 0, SEEK_SET) != 0)
        return false;
    CafHeader header;
    CafDCAFChunk version;
    if (!file.readHeader(header) || !version.read(header, file))
        return false;
    for (;;) {
        const long long position = ftello(stream);
        if (position < 0 || position >= layout.fileSize || !file.readHeader(header))
            break;
        if (header.id == kIdMETA) {
            if (header.length != metaLength)
                return false;
            layout.metaPosition = position;
            layout.metaLength = header.length;
            if (!file.skipData(header))
                break;
        } else if (header.id == kIdSAMS) {
            if (layout.metaPosition < 0 || header.type != kTypeGroup)
                return false;
            // Go on with the stream's own tables.
            layout.streamPosition = position;
            layout.streamLength = header.length;
            layout.tablesEnd = -1;
            layout.timeReserve = 0;
            layout.jumpReserve = 0;
        } else if (header.id == kIdTIMS) {
            // The stored times themselves are rewritten from the file by the stream writer.
            constexpr long long kTimeBytes = CafLeafTraits<float>::size;
            if (header.type != kTypeFloat || header.length % kTimeBytes != 0 ||
                !file.skipData(header))
                return false;
            layout.lastTimeCount = header.length / kTimeBytes;
            layout.timeReserve = skipReserve(file) / kTimeBytes;
        } else if (header.id == kIdJSAM) {
            if (layout.streamPosition < 0 || !appendTable(file, header, kTypeInt64, layout.jumps))
                return false;
            layout.jumpReserve = skipReserve(file) / CafLeafTraits<long long>::size;
            layout.tablesEnd = ftello(stream);
            // The samples are not needed: continue after the whole stream. A stream that does
            // not even hold its tables would send the scan back to them forever.
            const long long streamEnd = layout.streamPosition + kHeaderBytes + layout.streamLength;
            file.groupStack.clear();
            if (layout.tablesEnd < 0 || streamEnd < layout.tablesEnd ||
                fseeko(stream, streamEnd, SEEK_SET) != 0)
                return false;
        } else if (!file.skipData(header)) {
            break;
        }
    }
    // New samples go behind the end of the file: only a file whose last stream ends there can
    // take them, as anything between that stream and the end would hide them from the loader.
    return layout.metaPosition >= 0 && layout.streamPosition >= 0 && layout.tablesEnd >= 0 &&
           layout.streamPosition + kHeaderBytes + layout.streamLength == layout.fileSize;
}

} // namespace

CafRwMemCache::CafRwMemCache() : CafRoMemCache(1) {}

CafRwMemCache::~CafRwMemCache() = default;

bool CafRwMemCache::load(const char* path, bool keepOpen)
{
    if (!CafRoMemCache::load(path, keepOpen))
        return false;
    m_modified = false;
    m_appendInPlace = false;
    m_storedSamplesChanged = false;
    return true;
}

CafGroupChunk* CafRwMemCache::newSampleObject(SampleTable& table, int objectIndex)
{
    if (table.size() <= static_cast<size_t>(objectIndex))
        table.resize(static_cast<size_t>(objectIndex) + 1);
    table[objectIndex] = std::make_unique<CafGroupChunk>(kIdSOBJ);
    return table[objectIndex].get();
}

CafGroupChunk* CafRwMemCache::allocSample(float time, int objectIndex)
{
    if (objectIndex < 0 || !std::isfinite(time))
        return nullptr;
    while (meta.objects.size() <= static_cast<size_t>(objectIndex)) {
        meta.addDOBJ("");
        m_modified = true;
        m_appendInPlace = false;
        // The stored samples hold no slot for the new object.
        m_storedSamplesChanged = true;
    }

    const int count = sampleCount();
    if (count == 0) {
        m_modified = true;
        m_appendInPlace = false;
        meta.numSamples = 1;
        meta.firstTime = time;
        meta.lastTime = time;
        meta.rate = 1.0f;
        timeTable.clear();
        jumpTable.clear();
        m_currentSample = -1;
        m_samples.clear();
        m_samples.push_back(std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
        return newSampleObject(*m_samples.front(), objectIndex);
    }
    m_modified = true;

    if (time > meta.lastTime) {
        // A new last sample: the stored ones stay as they are.
        m_appendInPlace = !m_storedSamplesChanged;
        const float rate = 1.0f / (time - meta.lastTime);
        if (count == 1) {
            if (std::isfinite(rate)) {
                meta.rate = rate;
                timeTable.clear();
            } else {
                // Two times too close for their spacing to be a rate.
                meta.rate = 0.0f;
                timeTable.assign(1, meta.firstTime);
            }
        } else if (meta.rate != 0.0f && rate != meta.rate) {
            convertToNonUniformSampling();
        }
        m_samples.resize(static_cast<size_t>(count));
        m_samples.push_back(std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
        if (meta.rate == 0.0f) {
            timeTable.resize(static_cast<size_t>(count) + 1);
            timeTable[count] = time;
        }
        meta.lastTime = time;
        meta.numSamples = count + 1;
        return newSampleObject(*m_samples.back(), objectIndex);
    }

    m_appendInPlace = false;
    // The first and last times are stored exactly, while a uniform sample's time is computed
    // from the rate and may miss them by a rounding step: a recorder adding one object after
    // another at the latest time must find that sample, not insert a second one beside it.
    const int index = time == meta.lastTime    ? count - 1
                      : time == meta.firstTime ? 0
                                               : getMinSampleIndexNotLessThan(time);
    if (index < 0)
        return nullptr;
    if (time == meta.lastTime || time == meta.firstTime || getSampleTime(index) == time) {
        // The object's data at a stored sample is about to change.
        if (static_cast<size_t>(index) < jumpTable.size())
            m_storedSamplesChanged = true;
        SampleTable& table = sampleTable(index, objectIndex + 1);
        if (table[objectIndex])
            return table[objectIndex].get();
        return newSampleObject(table, objectIndex);
    }

    // A new sample before sample `index`: every later sample moves up by one, so everything
    // still on disk is read in first, while the jump table still matches the indices.
    loadAllSamples();
    bool staysUniform = false;
    if (time < meta.firstTime && meta.rate != 0.0f) {
        const float spacing = meta.firstTime - time;
        staysUniform = 1.0 / static_cast<double>(spacing) == static_cast<double>(meta.rate);
    }
    if (!staysUniform)
        convertToNonUniformSampling();
    m_samples.insert(m_samples.begin() + index,
                     std::make_unique<SampleTable>(static_cast<size_t>(objectIndex) + 1));
    if (meta.rate == 0.0f)
        timeTable.insert(timeTable.begin() + index, time);
    // Keep the jump table aligned with the shifted samples; the new sample has nothing on disk,
    // and an object that failed to load must not be read later from its old neighbour's place.
    if (static_cast<size_t>(index) < jumpTable.size())
        jumpTable.insert(jumpTable.begin() + index, -1LL);
    m_currentSample = -1;
    meta.numSamples = count + 1;
    if (index == 0)
        meta.firstTime = time;
    m_storedSamplesChanged = true;
    return newSampleObject(*m_samples[index], objectIndex);
}

void CafRwMemCache::truncate(float time)
{
    if (!(time < meta.lastTime))
        return;
    const int index = time < meta.firstTime ? -1 : getMinSampleIndexNotLessThan(time);
    if (index < 0) {
        deleteCache();
        return;
    }
    const float last = getSampleTime(index);
    m_modified = true;
    m_appendInPlace = false;
    m_storedSamplesChanged = true;
    m_file.close();
    m_currentSample = -1;
    const size_t kept = static_cast<size_t>(index) + 1;
    meta.numSamples = index + 1;
    if (!std::isnan(last))
        meta.lastTime = last;
    if (m_samples.size() > kept)
        m_samples.resize(kept);
    if (meta.rate == 0.0f && timeTable.size() > kept)
        timeTable.resize(kept);
    // Entries past the kept samples would let samples recorded later read the old ones' data.
    if (jumpTable.size() > kept)
        jumpTable.resize(kept);
}

void CafRwMemCache::shiftFirstTimeTo(float time)
{
    if (sampleCount() == 0 || !std::isfinite(time))
        return;
    const float shift = time - meta.firstTime;
    if (shift == 0.0f || !std::isfinite(shift))
        return;
    if (meta.rate != 0.0f) {
        meta.firstTime = time;
        meta.lastTime += shift;
    } else {
        if (timeTable.empty())
            return;
        for (float& entry : timeTable)
            entry += shift;
        meta.firstTime += shift;
        meta.lastTime += shift;
        // The stored time table no longer holds these times.
        m_storedSamplesChanged = true;
    }
    m_modified = true;
}

bool CafRwMemCache::applyEvenSpacingTest()
{
    const int count = sampleCount();
    if (count <= 1) {
        if (count == 1 && !uniformCountMatches(meta.firstTime, meta.lastTime, 1.0f, count))
            return false;
        meta.rate = 1.0f;
        timeTable.clear();
        return true;
    }
    if (timeTable.size() < static_cast<size_t>(count))
        return false;
    const float spacing = timeTable[1] - timeTable[0];
    for (int i = 2; i < count; ++i) {
        if (!(timeTable[i] - timeTable[i - 1] == spacing))
            return false;
    }
    const float rate = 1.0f / spacing;
    // Equal times have no spacing that a rate could express.
    if (!(spacing > 0.0f) || !std::isfinite(rate))
        return false;
    if (!uniformCountMatches(meta.firstTime, meta.lastTime, rate, count))
        return false;
    meta.rate = rate;
    timeTable.clear();
    return true;
}

bool CafRwMemCache::convertToUniformSampling()
{
    if (meta.rate != 0.0f)
        return true;
    return applyEvenSpacingTest();
}

void CafRwMemCache::convertToNonUniformSampling()
{
    if (meta.rate == 0.0f)
        return;
    const int count = sampleCount();
    timeTable.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        timeTable[i] = static_cast<float>(i) / meta.rate + meta.firstTime;
    // Readers check the last entry against the last time exactly, and i / rate can miss the
    // recorded last time by a rounding step.
    if (count > 0)
        timeTable[count - 1] = meta.lastTime;
    meta.rate = 0.0f;
}

void CafRwMemCache::setName(int objectIndex, const char* name)
{
    if (objectIndex < 0)
        return;
    while (meta.objects.size() <= static_cast<size_t>(objectIndex)) {
        meta.addDOBJ("");
        m_modified = true;
    }
    const char* newName = name ? name : "";
    CafDOBJChunk& object = *meta.objects[objectIndex];
    if (object.name != newName) {
        m_modified = true;
        object.name = newName;
    }
}

CafDATRChunk* CafRwMemCache::attributesToEdit(int objectIndex, int attrIndex)
{
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= meta.objects.size())
        return nullptr;
    m_modified = true;
    // The index is checked here so that a bad one is a false result rather than the
    // descriptor's exception.
    CafDATRChunk* datr = meta.objects[objectIndex]->datr.get();
    if (!datr || attrIndex < 0 ||
        static_cast<size_t>(attrIndex) >= datr->aatr.names.size() + datr->satr.names.size())
        return nullptr;
    return datr;
}

bool CafRwMemCache::setAttrName(int objectIndex, int attrIndex, const std::string& name)
{
    CafDATRChunk* datr = attributesToEdit(objectIndex, attrIndex);
    return datr && datr->setAttrName(attrIndex, name);
}

bool CafRwMemCache::setAttrType(int objectIndex, int attrIndex, const std::string& type)
{
    CafDATRChunk* datr = attributesToEdit(objectIndex, attrIndex);
    return datr && datr->setAttrType(attrIndex, type);
}

void CafRwMemCache::deleteCache()
{
    const std::string path = m_path;
    const bool keepOpen = m_keepOpen;
    reset();
    m_path = path;
    m_keepOpen = keepOpen;
}

bool CafRwMemCache::save(bool* saved, bool* deleted)
{
    if (!m_modified) {
        setFlag(saved, false);
        setFlag(deleted, false);
        return true;
    }
    const std::string path = m_path;
    return saveAs(path.c_str(), saved, deleted);
}

bool CafRwMemCache::saveAs(const char* path, bool* saved, bool* deleted)
{
    setFlag(saved, false);
    setFlag(deleted, false);
    if (!path || *path == '\0')
        return false;
    const std::string target(path);
    if (meta.objects.empty()) {
        m_file.close();
        m_currentSample = -1;
        if (access(path, F_OK) != 0)
            return true;
        setFlag(deleted, unlink(path) == 0);
        jumpTable.clear();
        timeTable.clear();
        return true;
    }
    if (target == m_path && append()) {
        setFlag(saved, true);
        return true;
    }
    return rewrite(target, saved);
}

long long CafRwMemCache::streamReserve() const
{
    const long long requested = m_reserveCount != 0 ? m_reserveCount : 2 * meta.numSamples;
    return std::max(requested, 100LL);
}

bool CafRwMemCache::writeSample(CafSAMSChunk& stream, CafFile& out, int sampleIndex,
                                std::vector<long long>& jumps) const
{
    if (sampleIndex < 0 || static_cast<size_t>(sampleIndex) >= m_samples.size() ||
        static_cast<size_t>(sampleIndex) >= jumps.size())
        return false;
    const SampleTable* table = m_samples[sampleIndex].get();
    const long long position = out.fp ? ftello(out.fp) : -1;
    if (!table || position < 0)
        return false;
    jumps[sampleIndex] = position;
    float time = 0.0f;
    float* timeEntry = nullptr;
    if (meta.rate == 0.0f) {
        if (static_cast<size_t>(sampleIndex) >= timeTable.size())
            return false;
        time = timeTable[sampleIndex];
        timeEntry = &time;
    }
    const size_t objectCount = meta.objects.size();
    if (!stream.writeStartSAMPChunk(out, static_cast<long long>(objectCount), timeEntry))
        return false;
    for (size_t k = 0; k < objectCount; ++k) {
        const CafGroupChunk* object = k < table->size() ? (*table)[k].get() : nullptr;
        const bool written = object ? stream.writeSOBJChunk(out, object)
                                    : stream.writeStartSOBJChunk(out) &&
                                          stream.writeEndSOBJChunk(out);
        if (!written)
            return false;
    }
    return stream.writeEndSAMPChunk(out);
}

void CafRwMemCache::markSaved()
{
    m_currentSample = -1;
    m_modified = false;
    m_appendInPlace = false;
    m_storedSamplesChanged = false;
}

bool CafRwMemCache::rewrite(const std::string& path, bool* saved)
{
    loadAllSamples();
    if (meta.rate == 0.0f)
        applyEvenSpacingTest();
    const bool uniform = meta.rate != 0.0f;
    meta.date = static_cast<long long>(std::time(nullptr));
    const int count = sampleCount();
    if (count >= 1 && m_samples.size() != static_cast<size_t>(count))
        return false;

    // The cache's own stream points at the file about to be replaced.
    m_file.close();
    m_currentSample = -1;

    ReplacementFile out;
    if (!out.open(path) || !dcaf.write(out.file) || !meta.write(out.file))
        return false;
    // The jump table changes only once the new file is in place: until then the cache still
    // reads from the old one.
    std::vector<long long> jumps;
    if (count >= 1) {
        CafSAMSChunk stream;
        if (!stream.writeStart(out.file, count, streamReserve(), !uniform))
            return false;
        jumps.assign(static_cast<size_t>(count), -1LL);
        for (int i = 0; i < count; ++i) {
            if (!writeSample(stream, out.file, i, jumps))
                return false;
        }
        if (!stream.writeEnd(out.file))
            return false;
    }
    if (!out.commit())
        return false;
    jumpTable = std::move(jumps);
    m_path = path;
    markSaved();
    setFlag(saved, true);
    return true;
}

bool CafRwMemCache::append()
{
    if (m_path.empty() || access(m_path.c_str(), W_OK) != 0 || meta.objects.empty())
        return false;
    if (sampleCount() == 0)
        return rewrite(m_path, nullptr);
    if (!m_appendInPlace)
        return false;

    if (!m_file.open(m_path.c_str(), "r+"))
        return false;
    m_currentSample = -1;
    const bool appended = writeNewSamplesInPlace();
    const bool closed = m_file.close();
    if (!appended || !closed)
        return false;
    markSaved();
    return true;
}

bool CafRwMemCache::writeNewSamplesInPlace()
{
    StoredLayout layout;
    if (!scanStoredLayout(m_file, meta.getLength(), layout))
        return false;
    const int count = sampleCount();
    const size_t stored = layout.jumps.size();
    if (static_cast<long long>(stored) >= count)
        return false;
    // The stored samples must be the ones this cache knows; a file changed behind its back is
    // rewritten instead.
    if (stored > jumpTable.size() ||
        !std::equal(layout.jumps.begin(), layout.jumps.end(), jumpTable.begin()))
        return false;
    // An entry naming a place at or behind the end of the file (a sample the file lost) would
    // name the bytes appended there, and the table would no longer load; a rewrite stores such
    // a sample as an empty one instead.
    if (std::any_of(layout.jumps.begin(), layout.jumps.end(),
                    [&layout](long long offset) { return offset >= layout.fileSize; }))
        return false;
    const long long added = count - static_cast<long long>(stored);
    if (layout.timeReserve != 0 && layout.timeReserve != layout.jumpReserve)
        return false;
    if (meta.rate == 0.0f)
        applyEvenSpacingTest();
    const bool uniform = meta.rate != 0.0f;
    if (uniform == (layout.lastTimeCount > 0))
        return false;

    meta.date = static_cast<long long>(std::time(nullptr));
    std::vector<char> metaBytes;
    if (!serialize(meta, metaBytes) ||
        static_cast<long long>(metaBytes.size()) != kHeaderBytes + layout.metaLength)
        return false;
    const bool newStream = layout.jumpReserve < added;
    FILE* stream = m_file.fp.get();
    std::vector<SavedRegion> saved;
    if (!saveRegion(stream, layout.metaPosition, kHeaderBytes + layout.metaLength, saved) ||
        (!newStream && !saveRegion(stream, layout.streamPosition,
                                   layout.tablesEnd - layout.streamPosition, saved)))
        return false;

    std::vector<long long> jumps = jumpTable;
    jumps.resize(static_cast<size_t>(count), -1LL);
    CafSAMSChunk samples;
    m_file.groupStack.clear();
    bool ok = fseeko(stream, layout.metaPosition, SEEK_SET) == 0 &&
              std::fwrite(metaBytes.data(), 1, metaBytes.size(), stream) == metaBytes.size();
    if (ok && newStream) {
        ok = fseeko(stream, 0, SEEK_END) == 0 &&
             samples.writeStart(m_file, added, streamReserve(), !uniform);
    } else if (ok) {
        ok = fseeko(stream, layout.streamPosition, SEEK_SET) == 0 &&
             samples.appendStart(m_file, added);
    }
    for (int i = static_cast<int>(stored); ok && i < count; ++i)
        ok = writeSample(samples, m_file, i, jumps);
    ok = ok && samples.writeEnd(m_file) && std::fflush(stream) == 0 &&
         fsync(fileno(stream)) == 0;
    if (!ok) {
        restoreRegions(stream, saved, layout.fileSize);
        return false;
    }
    jumpTable = std::move(jumps);
    return true;
}

} // namespace Caf
