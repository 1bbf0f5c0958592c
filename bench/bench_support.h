#pragma once

// Shared pieces of the benchmark program: workload shapes, the deterministic position data
// every writer stores, the plain fwrite/fread baseline format, the scratch directory, and the
// small measuring helpers (a stopwatch, the process's read counters, page-cache warming).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

/// One workload: `objects` point sets of `points` float (x, y, z) points over `samples` samples
/// at times 1, 2, 3, ... (uniform sampling, one sample per frame).
struct Workload {
    std::string name;
    int objects = 0;
    int points = 0;
    int samples = 0;
    /// How many random (object, sample) pairs the random-read benchmarks draw.
    int randomPairs = 1000;
    /// Repetitions of every measurement of this workload (their median is what counts).
    int repetitions = 5;

    long long floatsPerBlock() const { return 3LL * points; }
    long long bytesPerBlock() const { return floatsPerBlock() * 4; }
    long long blocks() const { return static_cast<long long>(objects) * samples; }
    /// Position bytes of the whole workload: what both writers must store.
    long long payloadBytes() const { return blocks() * bytesPerBlock(); }
    float sampleTime(int sample) const { return 1.0f + static_cast<float>(sample); }
    /// Full path name of an object: ten groups of objects under one root, so the name tree of
    /// a many-object workload has some depth.
    std::string objectName(int object) const;
};

/// Resets the kernel's high-water mark of this process's resident memory (where it allows).
void resetPeakResident();
/// The process's peak resident memory since the last reset, in bytes; 0 if unknown.
double peakResidentBytes();
/// Resident memory of the process now (VmRSS).
double residentBytes();

/// The three workloads at full size, or tiny ones for a quick smoke run.
std::vector<Workload> makeWorkloads(bool smoke);

/// Deterministic positions of one object at one sample, written into out[0 .. 3*points). A
/// shared base pattern plus an offset per object and sample: cheap to produce (one add per
/// value) so that producing the data weighs the same, and little, in every writer.
class PositionSource {
public:
    explicit PositionSource(long long maxFloats);
    void fill(int object, int sample, float* out, long long count) const;

private:
    std::vector<float> m_base;
};

// --- the plain baseline format ----------------------------------------------------------------
//
// header (32 bytes): "RAWB", int32 objects, int32 samples, int32 floats per block, int64 offset
// of the table, int64 reserved; then one block of floats per (sample, object), sample-major;
// then the table: one int64 file offset per block, in the same order.

struct RawHeader {
    char magic[4] = {'R', 'A', 'W', 'B'};
    int32_t objects = 0;
    int32_t samples = 0;
    int32_t floatsPerBlock = 0;
    int64_t tableOffset = 0;
    int64_t reserved = 0;
};
static_assert(sizeof(RawHeader) == 32, "the raw header is written as one block");

/// Writes the whole workload with plain fwrite; with `sync` the data is flushed to disk before
/// the file is closed. False on any failed write.
bool rawWrite(const std::string& path, const Workload& w, const PositionSource& source, bool sync);

/// A baseline file opened for reading: the header and the whole offset table in memory.
class RawReader {
public:
    ~RawReader();
    /// Opens the file and reads its header and table; `writable` opens it for appendSample.
    bool open(const std::string& path, bool writable = false);
    void close();
    /// Reads one block into `out` (resized to the block's float count) with fseeko and fread.
    bool read(int object, int sample, std::vector<float>& out);
    /// Appends one sample (one block per object) in place: the blocks go where the table was,
    /// the grown table follows them, and the header is patched; with `sync` the file is then
    /// flushed to disk. The file stays open.
    bool appendSample(const PositionSource& source, bool sync);
    const RawHeader& header() const { return m_header; }

private:
    FILE* m_file = nullptr;
    RawHeader m_header;
    std::vector<int64_t> m_table;
};

/// A baseline file mapped read-only as a whole: the limit of reading from the page cache, each
/// block handed out where it lies, with no copy.
class MappedRaw {
public:
    ~MappedRaw();
    /// Maps the file and takes its header and offset table from the mapping.
    bool open(const std::string& path);
    void close();
    /// The block of (object, sample) inside the mapping, null for a pair outside the file.
    const float* block(int object, int sample) const;
    long long floatsPerBlock() const { return m_header.floatsPerBlock; }

private:
    const unsigned char* m_bytes = nullptr;
    size_t m_size = 0;
    RawHeader m_header;
    const int64_t* m_table = nullptr;
};

/// Reads every byte of `bytes` bytes at `data` once (a sum of their 64-bit words), so that a
/// reader handed a pointer pays for bringing the data in as a copying reader does.
uint64_t touchEveryByte(const void* data, size_t bytes);

// --- environment --------------------------------------------------------------------------------

/// A private directory under $TMPDIR (or /tmp) made with mkdtemp; removed, with everything in
/// it, when the object is destroyed.
class ScratchDir {
public:
    ScratchDir();
    /// Uses `keep` (created if missing) and leaves it in place afterwards.
    explicit ScratchDir(const std::string& keep);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !m_path.empty(); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_keep = false;
};

/// Bytes this process has had returned by read calls so far ("rchar" of /proc/self/io), -1 when
/// the counter cannot be read. Includes reads served from the page cache.
long long readCharCount();

/// Writes and deletes a scratch file of `bytes` bytes. On the virtual machines we measure on,
/// the first touch of memory freshly freed by the kernel is slow; cycling a similar amount of
/// page cache before a timed write keeps that cost out of the figure of whichever writer
/// happens to run first.
void warmPageCache(const std::string& scratchPath, long long bytes);

/// Size of a file in bytes, -1 if it cannot be examined.
long long fileSize(const std::string& path);
void removeFile(const std::string& path);
/// Copies a file byte for byte and flushes the copy to disk. False on failure.
bool copyFile(const std::string& from, const std::string& to);

/// Seconds elapsed on a monotonic clock since construction.
class Stopwatch {
public:
    Stopwatch() : m_start(std::chrono::steady_clock::now()) {}
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace bench
