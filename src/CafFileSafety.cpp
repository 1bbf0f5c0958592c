// CafFileSafety: the save lock, atomic replacement, the rollback journal of in-place appends and
// the scan of the stored layout.
#include "internal_file_safety.h"

#include "internal_chunks.h"

#include <caf/CafDescriptors.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Caf {
namespace internal {

namespace {

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file's own name, cut so that a temporary or journal name built from it stays within the
// file system's name limit.
std::string hiddenStem(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "." + name.substr(0, 200) + ".";
}

std::string siblingPath(const std::string& target, const std::string& suffix)
{
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return directory + hiddenStem(target) + suffix;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomChars = 6;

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

std::string randomSuffix()
{
    unsigned long long bits = randomBits();
    std::string suffix;
    for (size_t i = 0; i < kRandomChars; ++i) {
        suffix += kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
    }
    return suffix;
}

bool writeAll(int fd, const char* data, size_t size, long long offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t written =
            pwrite(fd, data + done, size - done, static_cast<off_t>(offset) + done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool readAll(int fd, char* data, size_t size, long long offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, data + done, size - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::atomic<int> gCrashCountdown{0};

}  // namespace

void setCrashPointForTesting(int count)
{
    gCrashCountdown.store(count < 0 ? 0 : count);
}

void crashPoint()
{
#ifdef CAF_TEST_HOOKS
    if (gCrashCountdown.load() > 0 && gCrashCountdown.fetch_sub(1) == 1)
        _exit(kCrashExitCode);
#endif
}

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

bool syncDirectoryOf(const std::string& path)
{
    const int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// --- save lock ----------------------------------------------------------------------------------

bool SaveLock::acquire(const std::string& path)
{
    release();
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT;
        int locked;
        do {
            locked = flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat held {};
        struct stat named {};
        if (locked != 0 || fstat(fd, &held) != 0) {
            ::close(fd);
            return false;
        }
        // The save that held the lock may have renamed a new file over the path.
        if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
        if (access(path.c_str(), F_OK) != 0)
            return true;
    }
}

void SaveLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// --- replacement file ---------------------------------------------------------------------------

bool ReplacementFile::open(const std::string& target)
{
    discard();
    m_target = target;
    m_direct = false;
    // Write through a symbolic link, as opening the link for writing would, rather than
    // replacing the link by a file.
    struct stat link {};
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(target.c_str(), nullptr)) {
            m_target = real;
            std::free(real);
        }
    }
    struct stat existing {};
    m_exists = stat(m_target.c_str(), &existing) == 0;
    if (m_exists && !S_ISREG(existing.st_mode)) {
        m_direct = true;
        return file.open(m_target.c_str(), "w");
    }
    // A file the process may not write stays protected, as it would be against opening it for
    // writing, even though its directory would allow replacing it.
    if (m_exists && access(m_target.c_str(), W_OK) != 0)
        return false;
    m_uid = existing.st_uid;
    m_gid = existing.st_gid;
    m_mode = existing.st_mode & 07777;

    // Mode 0666 lets the umask shape a new file's permissions exactly as for any other file
    // the process creates.
    const std::string directory = directoryOf(m_target);
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        m_unnamedFd = fd;
        if (adoptDescriptor(fd))
            return true;
        discard();
        return false;
    }
    // File systems without unnamed files answer EOPNOTSUPP, older kernels EISDIR or EINVAL.
    return openNamed(directory, hiddenStem(m_target));
}

bool ReplacementFile::openNamed(const std::string& directory, const std::string& stem)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = directory + "/" + stem + randomSuffix();
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        m_temporary = candidate;
        if (adoptDescriptor(fd))
            return true;
        discard();
        return false;
    }
    return false;
}

bool ReplacementFile::adoptDescriptor(int fd)
{
    // A replaced file keeps its permission bits, and its owner where the process may set it
    // (changing the owner may clear set-id bits, so the mode comes after).
    if (m_exists && (m_uid != geteuid() || m_gid != getegid()) && fchown(fd, m_uid, m_gid) != 0) {
    }
    FILE* stream = nullptr;
    if (!m_exists || fchmod(fd, m_mode) == 0)
        stream = fdopen(fd, "w");
    if (!stream) {
        ::close(fd);
        m_unnamedFd = -1;
        return false;
    }
    file.fp.reset(stream);
    return true;
}

bool ReplacementFile::commit(bool durable)
{
    FILE* stream = file.fp.get();
    if (!stream || std::fflush(stream) != 0)
        return false;
    // Devices and pipes may not support fsync; only a replacement file must reach the disk
    // before it takes the target's place.
    if (durable && !m_direct && fsync(fileno(stream)) != 0)
        return false;
    if (m_direct)
        return file.close();
    if (m_unnamedFd >= 0) {
        // Give the unnamed file a temporary name, then rename it over the target: linkat
        // cannot replace an existing name. The descriptor stays open until the link exists.
        const std::string procPath = "/proc/self/fd/" + std::to_string(m_unnamedFd);
        for (int attempt = 0; attempt < 100 && m_temporary.empty(); ++attempt) {
            const std::string candidate = siblingPath(m_target, randomSuffix());
            if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, candidate.c_str(),
                       AT_SYMLINK_FOLLOW) == 0)
                m_temporary = candidate;
            else if (errno != EEXIST)
                return false;
        }
        if (m_temporary.empty())
            return false;
    }
    if (!file.close())
        return false;
    m_unnamedFd = -1;
    crashPoint();
    if (std::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return false;
    m_temporary.clear();
    // Make the rename itself durable; the data is already safe, so a failure here is not one
    // of the save.
    if (durable && !syncDirectoryOf(m_target)) {
    }
    return true;
}

void ReplacementFile::discard()
{
    file.close();
    m_unnamedFd = -1;
    if (!m_temporary.empty())
        std::remove(m_temporary.c_str());
    m_temporary.clear();
}

void ReplacementFile::removeLeftovers(const std::string& target)
{
    const std::string stem = hiddenStem(target);
    const std::string directory = directoryOf(target);
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != stem.size() + kRandomChars || name.compare(0, stem.size(), stem) != 0)
            continue;
        if (name.find_first_not_of(kAlphabet, stem.size()) == std::string::npos)
            found.push_back(directory + "/" + name);
    }
    closedir(dir);
    for (const std::string& path : found) {
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            std::remove(path.c_str());
    }
}

// --- rollback journal ---------------------------------------------------------------------------
//
// Layout: the magic "CAFJRNL1", then int64 fields: the journalled file's device and inode, its
// size before the update, the number of regions; per region its offset, length and bytes; last
// an FNV-1a checksum of everything before it. Native byte order: a journal never leaves the
// machine that wrote it.

namespace {

constexpr char kJournalMagic[8] = {'C', 'A', 'F', 'J', 'R', 'N', 'L', '1'};

unsigned long long checksum(const char* data, size_t size)
{
    unsigned long long hash = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void putNumber(std::vector<char>& out, long long value)
{
    const char* bytes = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Reads the journal's bytes, at most `limit` of them, into `out`.
bool readWholeFile(const std::string& path, std::vector<char>& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && info.st_size >= 0;
    if (ok) {
        out.resize(static_cast<size_t>(info.st_size));
        ok = out.empty() || readAll(fd, out.data(), out.size(), 0);
    }
    ::close(fd);
    return ok;
}

struct ParsedJournal {
    long long device = 0;
    long long inode = 0;
    long long size = 0;
    std::vector<SavedRegion> regions;
};

// Every count and length is checked against the bytes the journal really holds.
bool parseJournal(const std::vector<char>& bytes, ParsedJournal& out)
{
    constexpr size_t kNumber = sizeof(long long);
    if (bytes.size() < sizeof kJournalMagic + 5 * kNumber ||
        std::memcmp(bytes.data(), kJournalMagic, sizeof kJournalMagic) != 0)
        return false;
    const size_t body = bytes.size() - kNumber;
    unsigned long long stored = 0;
    std::memcpy(&stored, bytes.data() + body, kNumber);
    if (stored != checksum(bytes.data(), body))
        return false;
    size_t at = sizeof kJournalMagic;
    auto take = [&](long long& value) {
        if (body - at < kNumber)
            return false;
        std::memcpy(&value, bytes.data() + at, kNumber);
        at += kNumber;
        return true;
    };
    long long count = 0;
    if (!take(out.device) || !take(out.inode) || !take(out.size) || !take(count) || out.size < 0 ||
        count < 0 || static_cast<unsigned long long>(count) > body / kNumber)
        return false;
    for (long long i = 0; i < count; ++i) {
        SavedRegion region;
        long long length = 0;
        if (!take(region.offset) || !take(length) || region.offset < 0 || length < 0 ||
            static_cast<unsigned long long>(length) > body - at)
            return false;
        region.bytes.assign(bytes.data() + at, bytes.data() + at + length);
        at += static_cast<size_t>(length);
        out.regions.push_back(std::move(region));
    }
    return at == body;
}

}  // namespace

bool saveRegion(FILE* stream, long long offset, long long length, std::vector<SavedRegion>& out)
{
    if (offset < 0 || length < 0 || std::fflush(stream) != 0)
        return false;
    SavedRegion region;
    region.offset = offset;
    region.bytes.resize(static_cast<size_t>(length));
    if (length > 0 && !readAll(fileno(stream), region.bytes.data(), region.bytes.size(), offset))
        return false;
    out.push_back(std::move(region));
    return true;
}

std::string RollbackJournal::pathFor(const std::string& target)
{
    return siblingPath(target, "journal");
}

bool RollbackJournal::pending(const std::string& target)
{
    return access(pathFor(target).c_str(), F_OK) == 0;
}

bool RollbackJournal::begin(const std::string& target, FILE* stream,
                            const std::vector<SavedRegion>& regions, long long size, bool durable)
{
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0)
        return false;
    std::vector<char> bytes(kJournalMagic, kJournalMagic + sizeof kJournalMagic);
    putNumber(bytes, static_cast<long long>(info.st_dev));
    putNumber(bytes, static_cast<long long>(info.st_ino));
    putNumber(bytes, size);
    putNumber(bytes, static_cast<long long>(regions.size()));
    for (const SavedRegion& region : regions) {
        putNumber(bytes, region.offset);
        putNumber(bytes, static_cast<long long>(region.bytes.size()));
        bytes.insert(bytes.end(), region.bytes.begin(), region.bytes.end());
    }
    putNumber(bytes, static_cast<long long>(checksum(bytes.data(), bytes.size())));

    m_path = pathFor(target);
    // A journal left by a killed save was rolled back before this one started; whatever is
    // still at the name is replaced.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    crashPoint();
    bool ok = writeAll(fd, bytes.data(), bytes.size(), 0);
    crashPoint();
    ok = ok && (!durable || fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    ok = ok && (!durable || syncDirectoryOf(m_path));
    if (!ok) {
        unlink(m_path.c_str());
        m_path.clear();
    }
    crashPoint();
    return ok;
}

bool RollbackJournal::commit(bool durable)
{
    if (m_path.empty())
        return true;
    if (unlink(m_path.c_str()) != 0)
        return false;
    crashPoint();
    const bool ok = !durable || syncDirectoryOf(m_path);
    m_path.clear();
    return ok;
}

bool RollbackJournal::rollBack(const std::string& target, bool durable)
{
    const std::string path = pathFor(target);
    std::vector<char> bytes;
    if (!readWholeFile(path, bytes))
        return access(path.c_str(), F_OK) != 0;
    ParsedJournal journal;
    struct stat info {};
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    const bool applies = parseJournal(bytes, journal) && fd >= 0 && fstat(fd, &info) == 0 &&
                         static_cast<long long>(info.st_dev) == journal.device &&
                         static_cast<long long>(info.st_ino) == journal.inode;
    bool ok = true;
    if (applies) {
        for (const SavedRegion& region : journal.regions)
            ok = ok && writeAll(fd, region.bytes.data(), region.bytes.size(), region.offset);
        ok = ok && ftruncate(fd, static_cast<off_t>(journal.size)) == 0;
        ok = ok && (!durable || fsync(fd) == 0);
    }
    if (fd >= 0)
        ::close(fd);
    // A journal that cannot be applied now stays for the next try; one that does not belong to
    // this file (incomplete, or the file was replaced) has nothing to undo.
    if (!ok || (!applies && fd < 0 && access(target.c_str(), F_OK) == 0))
        return false;
    if (unlink(path.c_str()) != 0)
        return false;
    if (durable && !syncDirectoryOf(path)) {
    }
    return true;
}

bool RollbackJournal::rollBackAbandoned(const std::string& target)
{
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat held {};
    struct stat named {};
    const bool ours = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
                      stat(target.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                      named.st_ino == held.st_ino;
    const bool rolledBack = ours && rollBack(target, true);
    ::close(fd);
    return rolledBack;
}

// --- stored layout ------------------------------------------------------------------------------

bool scanStoredLayout(CafFile& file, long long metaLength, StoredLayout& layout)
{
    if (!file.seekEnd() || (layout.fileSize = file.tell()) < 0 || !file.seekTopLevel(0))
        return false;
    CafHeader header;
    CafDCAFChunk version;
    if (!file.readHeader(header) || !version.read(header, file))
        return false;
    for (;;) {
        const long long position = file.tell();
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
            if (layout.metaPosition < 0 || header.type != kTypeGroup || !file.payloadFits(header))
                return false;
            // The same reader as loading and appending: what it accepts here, appendStart
            // accepts when the save comes to it.
            StreamTables tables;
            std::vector<float> times;
            if (readStreamTables(file, header, tables, times, layout.jumps) !=
                    StreamTableError::None ||
                tables.jumpsPosition < 0)
                return false;
            layout.streamPosition = position;
            layout.streamLength = header.length;
            layout.lastTimeCount = tables.timeCount;
            // A stream not laid out for appending takes no samples in place: the save then
            // starts a new stream behind it.
            layout.timeReserve = tables.appendable ? std::max(tables.timeReserve.length, 0LL) /
                                                         CafLeafTraits<float>::size
                                                   : 0;
            layout.jumpReserve = tables.appendable ? std::max(tables.jumpReserve.length, 0LL) /
                                                         CafLeafTraits<long long>::size
                                                   : 0;
            layout.tablesEnd = tables.tablesEnd;
            // The samples are not needed: continue after the whole stream.
            if (!file.seekTopLevel(position + kHeaderBytes + header.length))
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

// --- reader's snapshot --------------------------------------------------------------------------

namespace {

void noteFileState(const std::string& path, FileSnapshot& snapshot)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        snapshot.exists = true;
        snapshot.device = info.st_dev;
        snapshot.inode = info.st_ino;
        snapshot.size = info.st_size;
        snapshot.modified =
            static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    }
}

}  // namespace

FileSnapshot FileSnapshot::before(const std::string& path)
{
    FileSnapshot snapshot;
    noteFileState(path, snapshot);
    snapshot.journal = RollbackJournal::pending(path);
    return snapshot;
}

FileSnapshot FileSnapshot::after(const std::string& path)
{
    FileSnapshot snapshot;
    snapshot.journal = RollbackJournal::pending(path);
    noteFileState(path, snapshot);
    return snapshot;
}

bool FileSnapshot::sameAs(const FileSnapshot& other) const
{
    return !journal && !other.journal && exists == other.exists && device == other.device &&
           inode == other.inode && size == other.size && modified == other.modified;
}

}  // namespace internal
}  // namespace Caf
