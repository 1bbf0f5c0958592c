// Workloads, position data, the plain baseline format and measuring helpers.
#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

// The group number is the object index modulo ten, so object 23 gets "|scene|group3|points23"; the
// full index at the end keeps every name distinct.
std::string Workload::objectName(int object) const
{
    return "|scene|group" + std::to_string(object % 10) + "|points" + std::to_string(object);
}

// Writing "5" to clear_refs makes Linux reset VmHWM to the current VmRSS, which is why the
// allocator trim has to come first.
void resetPeakResident()
{
    // Freed memory that the allocator still holds counts as resident: hand it back first, so
    // that the high-water mark starts from what is really in use, not from what an earlier
    // benchmark in this process left behind.
    malloc_trim(0);
    // When the file cannot be opened nothing is reset, and peakResidentBytes keeps reporting the
    // peak since an earlier reset or process start.
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

namespace {

// Returns the number from the first status line whose literal prefix matches `format`, in
// kilobytes as the kernel reports it. Returns 0 when the file is missing or no line matches.
double statusKilobytes(const char* format)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    double kilobytes = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, format, &kilobytes) == 1)
            break;
    }
    std::fclose(status);
    return kilobytes;
}

}  // namespace

double peakResidentBytes()
{
    // The kernel's figure is in kB, so 2048 becomes 2097152 bytes.
    return statusKilobytes("VmHWM: %lf") * 1024;
}

double residentBytes()
{
    return statusKilobytes("VmRSS: %lf") * 1024;
}

// Fields not set here keep the Workload defaults, so full-size workloads draw 1000 random pairs.
std::vector<Workload> makeWorkloads(bool smoke)
{
    // Full sizes: one mid-size mesh over many samples, one very large mesh over a few, and
    // many small objects. The smoke sizes keep every code path but finish in seconds.
    std::vector<Workload> all(3);
    all[0].name = "W1";
    all[1].name = "W2";
    all[2].name = "W3";
    if (smoke) {
        all[0].objects = 1, all[0].points = 1000, all[0].samples = 40;
        all[1].objects = 1, all[1].points = 20000, all[1].samples = 8;
        all[2].objects = 40, all[2].points = 100, all[2].samples = 12;
        for (Workload& w : all) {
            w.randomPairs = 50;
            w.repetitions = 1;
        }
        return all;
    }
    // Payloads: W1 is 10000*3*4 bytes times 1000 samples, 120 MB; W2 is 12 MB per block times 50,
    // 600 MB; W3 is 1000 objects of 1200 bytes times 200 samples, 240 MB.
    all[0].objects = 1, all[0].points = 10000, all[0].samples = 1000;
    all[1].objects = 1, all[1].points = 1000000, all[1].samples = 50;
    all[2].objects = 1000, all[2].points = 100, all[2].samples = 200;
    // The machines are shared: eleven repetitions give medians that hold still. Every W2
    // sample is 12 MB, so seven keep its share of the run reasonable.
    all[0].repetitions = 11;
    all[1].repetitions = 7;
    all[2].repetitions = 11;
    return all;
}

// fill copies `count` floats from this base without checking, so maxFloats must be at least the
// largest count any caller asks for.
PositionSource::PositionSource(long long maxFloats) : m_base(static_cast<size_t>(maxFloats))
{
    // A fixed pattern with no structure a compressor or the page cache could exploit.
    uint32_t state = 12345u;
    for (float& value : m_base) {
        // Unsigned arithmetic wraps modulo 2^32. The top 24 bits, 0 to 16777215, are scaled into
        // [0, 1) and then mapped to [-5, 5); for example 8388608 gives 0.5 and then 0.0.
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) * 10.0f - 5.0f;
    }
}

void PositionSource::fill(int object, int sample, float* out, long long count) const
{
    // Object 2 at sample 10 is offset by 0.5 + 0.01 = 0.51, which keeps producing a block to one
    // add per value.
    const float offset = 0.25f * static_cast<float>(object) + 0.001f * static_cast<float>(sample);
    const float* base = m_base.data();
    for (long long i = 0; i < count; ++i)
        out[i] = base[i] + offset;
}

// --- baseline format ----------------------------------------------------------------------------

bool rawWrite(const std::string& path, const Workload& w, const PositionSource& source, bool sync)
{
    // The file is truncated, so a failed run leaves a partial file behind instead of the old one.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    // The header is written first with tableOffset 0. It is rewritten at the end, once the table's
    // position is known.
    RawHeader header;
    header.objects = w.objects;
    header.samples = w.samples;
    header.floatsPerBlock = static_cast<int32_t>(w.floatsPerBlock());
    bool ok = std::fwrite(&header, sizeof header, 1, file) == 1;
    std::vector<int64_t> table;
    table.reserve(static_cast<size_t>(w.blocks()));
    std::vector<float> block(static_cast<size_t>(w.floatsPerBlock()));
    // Blocks start right after the 32-byte header. For W1, sample s lies at 32 + s*120000, and the
    // table starts at 32 + 1000*120000.
    int64_t offset = sizeof header;
    // The loop is sample-major, so the table order matches the index sample*objects + object that
    // both readers use. After a failed write, ok stops both loops.
    for (int s = 0; ok && s < w.samples; ++s) {
        for (int o = 0; ok && o < w.objects; ++o) {
            source.fill(o, s, block.data(), w.floatsPerBlock());
            table.push_back(offset);
            ok = std::fwrite(block.data(), 4, block.size(), file) == block.size();
            offset += static_cast<int64_t>(block.size() * 4);
        }
    }
    header.tableOffset = offset;
    ok = ok && std::fwrite(table.data(), 8, table.size(), file) == table.size();
    // Without this patch the stored tableOffset would stay 0, and readers would take the header
    // bytes as offsets.
    ok = ok && fseeko(file, 0, SEEK_SET) == 0 && std::fwrite(&header, sizeof header, 1, file) == 1;
    // fflush moves the stdio buffer into the kernel first, so that fsync covers the whole file.
    if (sync)
        ok = ok && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    // fclose is checked even after an earlier failure; either failure makes the result false.
    return std::fclose(file) == 0 && ok;
}

RawReader::~RawReader()
{
    close();
}

// Can be called repeatedly and after a failed open: m_file is reset to null and the table is
// emptied.
void RawReader::close()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_table.clear();
}

bool RawReader::open(const std::string& path, bool writable)
{
    // Reopening drops any previous file and table first.
    close();
    m_file = std::fopen(path.c_str(), writable ? "r+b" : "rb");
    if (!m_file)
        return false;
    if (std::fread(&m_header, sizeof m_header, 1, m_file) != 1 ||
        std::memcmp(m_header.magic, "RAWB", 4) != 0 || m_header.objects < 0 ||
        m_header.samples < 0 || fseeko(m_file, m_header.tableOffset, SEEK_SET) != 0) {
        close();
        return false;
    }
    // The table holds objects*samples entries. An empty workload skips the fread, since a
    // zero-element read would not return the count.
    m_table.resize(static_cast<size_t>(m_header.objects) * static_cast<size_t>(m_header.samples));
    if (!m_table.empty() &&
        std::fread(m_table.data(), 8, m_table.size(), m_file) != m_table.size()) {
        close();
        return false;
    }
    return true;
}

bool RawReader::read(int object, int sample, std::vector<float>& out)
{
    if (!m_file || object < 0 || object >= m_header.objects || sample < 0 ||
        sample >= m_header.samples)
        return false;
    out.resize(static_cast<size_t>(m_header.floatsPerBlock));
    // With 1000 objects, object 7 at sample 3 uses entry 3*1000 + 7 = 3007.
    const size_t index = static_cast<size_t>(sample) * m_header.objects + object;
    return fseeko(m_file, m_table[index], SEEK_SET) == 0 &&
           std::fread(out.data(), 4, out.size(), m_file) == out.size();
}

MappedRaw::~MappedRaw()
{
    close();
}

bool MappedRaw::open(const std::string& path)
{
    close();
    // The descriptor is closed right after mmap; under POSIX the mapping stays valid without it.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat info;
    void* bytes = MAP_FAILED;
    // Files shorter than the header are rejected before mapping, which also keeps a zero-length
    // mmap from being attempted.
    if (fstat(descriptor, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(RawHeader)))
        bytes =
            mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, descriptor, 0);
    ::close(descriptor);
    if (bytes == MAP_FAILED)
        return false;
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_size = static_cast<size_t>(info.st_size);
    // The header is copied out with memcpy, so its fields are read without any alignment
    // requirement.
    std::memcpy(&m_header, m_bytes, sizeof m_header);
    const size_t blocks = static_cast<size_t>(m_header.objects) * m_header.samples;
    // The table must lie wholly inside the mapping. A multiple-of-8 offset keeps the int64 pointer
    // made below aligned, because mappings start on a page boundary.
    if (std::memcmp(m_header.magic, "RAWB", 4) != 0 || m_header.objects < 0 ||
        m_header.samples < 0 || m_header.tableOffset < 0 || m_header.tableOffset % 8 != 0 ||
        static_cast<size_t>(m_header.tableOffset) + 8 * blocks > m_size) {
        close();
        return false;
    }
    m_table = reinterpret_cast<const int64_t*>(m_bytes + m_header.tableOffset);
    return true;
}

void MappedRaw::close()
{
    if (m_bytes)
        munmap(const_cast<unsigned char*>(m_bytes), m_size);
    m_bytes = nullptr;
    m_size = 0;
    m_table = nullptr;
}

const float* MappedRaw::block(int object, int sample) const
{
    if (!m_bytes || object < 0 || object >= m_header.objects || sample < 0 ||
        sample >= m_header.samples)
        return nullptr;
    const int64_t offset = m_table[static_cast<size_t>(sample) * m_header.objects + object];
    const size_t bytes = static_cast<size_t>(m_header.floatsPerBlock) * 4;
    // Each table entry is checked as well, so a bad entry yields null instead of a pointer running
    // past the mapping.
    if (offset < 0 || offset % 4 != 0 || static_cast<size_t>(offset) + bytes > m_size)
        return nullptr;
    return reinterpret_cast<const float*>(m_bytes + offset);
}

uint64_t touchEveryByte(const void* data, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t sum = 0;
    size_t i = 0;
    // memcpy reads unaligned words, and the sum wraps modulo 2^64. A 20-byte buffer is read as two
    // words plus four single bytes.
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        sum += word;
    }
    for (; i < bytes; ++i)
        sum += p[i];
    return sum;
}

// The new blocks overwrite the old table starting at tableOffset. The sample index they get is the
// current sample count, so they become the last sample in sample-major order.
bool RawReader::appendSample(const PositionSource& source, bool sync)
{
    if (!m_file)
        return false;
    std::vector<float> block(static_cast<size_t>(m_header.floatsPerBlock));
    int64_t offset = m_header.tableOffset;
    if (fseeko(m_file, offset, SEEK_SET) != 0)
        return false;
    for (int o = 0; o < m_header.objects; ++o) {
        source.fill(o, m_header.samples, block.data(), m_header.floatsPerBlock);
        if (std::fwrite(block.data(), 4, block.size(), m_file) != block.size())
            return false;
        m_table.push_back(offset);
        offset += static_cast<int64_t>(block.size() * 4);
    }
    // The stream already sits right after the new blocks, so the grown table is written there and
    // the header is patched last.
    m_header.samples += 1;
    m_header.tableOffset = offset;
    return std::fwrite(m_table.data(), 8, m_table.size(), m_file) == m_table.size() &&
           fseeko(m_file, 0, SEEK_SET) == 0 &&
           std::fwrite(&m_header, sizeof m_header, 1, m_file) == 1 && std::fflush(m_file) == 0 &&
           (!sync || fsync(fileno(m_file)) == 0);
}

// --- environment --------------------------------------------------------------------------------

ScratchDir::ScratchDir()
{
    // An empty TMPDIR is treated like an unset one.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/caf-bench-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // On failure m_path stays empty, and ok() reports false.
    if (mkdtemp(buffer.data()))
        m_path = buffer.data();
}

ScratchDir::ScratchDir(const std::string& keep) : m_keep(true)
{
    // An existing path is accepted through EEXIST. Because m_keep is set, the destructor leaves
    // the directory and its files in place.
    if (mkdir(keep.c_str(), 0700) == 0 || errno == EEXIST)
        m_path = keep;
}

ScratchDir::~ScratchDir()
{
    if (m_path.empty() || m_keep)
        return;
    // Only files are made here; a flat walk is enough.
    if (DIR* dir = opendir(m_path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink(file(entry->d_name).c_str());
        }
        closedir(dir);
    }
    // rmdir removes the directory only once it is empty.
    rmdir(m_path.c_str());
}

long long readCharCount()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    // /proc/self/io consists of "key: value" lines, read here as pairs until "rchar:" appears.
    // Returns -1 if it never does or the file cannot be opened.
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return -1;
}

void warmPageCache(const std::string& scratchPath, long long bytes)
{
    FILE* file = std::fopen(scratchPath.c_str(), "wb");
    if (!file)
        return;
    std::vector<char> chunk(1 << 20, 'w');
    // The file is written in 1 MiB chunks, so 2.5 MiB goes out as 1, 1 and 0.5 MiB. A zero or
    // negative size still creates the file and deletes it.
    for (long long left = bytes; left > 0; left -= static_cast<long long>(chunk.size())) {
        const size_t n =
            left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
        if (std::fwrite(chunk.data(), 1, n, file) != n)
            break;
    }
    std::fclose(file);
    unlink(scratchPath.c_str());
}

long long fileSize(const std::string& path)
{
    struct stat info;
    // Returns -1 both for a missing file and for a stat failure.
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

void removeFile(const std::string& path)
{
    unlink(path.c_str());
}

bool copyFile(const std::string& from, const std::string& to)
{
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in)
        return false;
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::vector<char> chunk(1 << 20);
    bool ok = true;
    for (;;) {
        // fread returns 0 at end of file and on error alike; the ferror check after the loop tells
        // the two apart.
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
        if (n == 0)
            break;
        if (std::fwrite(chunk.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    ok = !std::ferror(in) && ok;
    std::fclose(in);
    // The copy is made durable here, outside any timing: a later flush by the code under test
    // must not pay for writing back the whole copy.
    ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    // The close result also counts, because buffered data can fail to be written at close.
    return std::fclose(out) == 0 && ok;
}

}  // namespace bench
