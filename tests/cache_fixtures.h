#pragma once

// Builders of small CAF files for the cache tests: a byte builder that appends chunks and
// back-patches group lengths, a temporary file that removes itself, and a builder of complete
// files (DCAF, META, sample streams) that records where each table entry lies so that a test
// can corrupt exactly one of them.
#include <caf/CafChunks.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CafTest {

/// Appends chunks to a byte vector. Groups are opened and closed like CafFile's writer; the
/// builder back-patches their lengths. Every adder returns the offset of the chunk's header.
class ByteBuilder {
public:
    ByteBuilder() = default;
    /// Continues after existing bytes (no group is open).
    explicit ByteBuilder(std::vector<unsigned char> initial) : bytes(std::move(initial)) {}

    std::vector<unsigned char> bytes;

    size_t size() const { return bytes.size(); }

    size_t header(unsigned int id, unsigned char type, long long length,
                  unsigned char compound = 0, unsigned char dimension = 0)
    {
        const size_t at = bytes.size();
        Caf::CafHeader h;
        h.id = id;
        h.type = type;
        h.compound = compound;
        h.dimension = dimension;
        h.length = length;
        append(&h, sizeof h);
        return at;
    }

    void append(const void* data, size_t count)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + count);
    }

    /// A numeric leaf of T's own type code unless `type` says otherwise.
    template <typename T>
    size_t leaf(unsigned int id, const std::vector<T>& values, int type = -1,
                unsigned char compound = 0, unsigned char dimension = 0)
    {
        const unsigned char code =
            type < 0 ? Caf::CafLeafTraits<T>::type : static_cast<unsigned char>(type);
        const size_t at = header(id, code, static_cast<long long>(values.size() * sizeof(T)),
                                 compound, dimension);
        if (!values.empty())
            append(values.data(), values.size() * sizeof(T));
        return at;
    }

    /// A "cstr" leaf holding the strings, each followed by one NUL.
    size_t strings(unsigned int id, const std::vector<std::string>& values)
    {
        std::vector<unsigned char> payload;
        for (const std::string& s : values) {
            payload.insert(payload.end(), s.begin(), s.end());
            payload.push_back(0);
        }
        const size_t at = header(id, Caf::kTypeCstr, static_cast<long long>(payload.size()));
        append(payload.data(), payload.size());
        return at;
    }

    size_t beginGroup(unsigned int id)
    {
        const size_t at = header(id, Caf::kTypeGroup, 0);
        m_open.push_back(at);
        return at;
    }

    void endGroup()
    {
        const size_t at = m_open.back();
        m_open.pop_back();
        put<long long>(at + 8, static_cast<long long>(bytes.size() - at - 16));
    }

    template <typename T> void put(size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    template <typename T> T get(size_t offset) const
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }

private:
    std::vector<size_t> m_open;
};

/// A uniquely named temporary file, removed when the object dies.
class TempFile {
public:
    TempFile()
    {
        char name[] = "/tmp/caf_cache_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_path = name;
    }
    explicit TempFile(const std::vector<unsigned char>& bytes) : TempFile() { write(bytes); }
    ~TempFile() { std::remove(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    /// Replaces the file's content; false if it cannot be written.
    bool write(const std::vector<unsigned char>& bytes) const
    {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        if (!f)
            return false;
        const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose(f) == 0 && ok;
    }
    /// Removes the file now (a cache that must reopen it then fails).
    void remove() const { std::remove(m_path.c_str()); }

    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

/// What buildFile writes. The defaults give one object, three samples at times 1, 2, 3
/// (uniform, rate 1) in one stream.
struct FileSpec {
    std::vector<std::string> objectNames{"|obj"};
    long long numSamples = 3;
    float firstTime = 1.0f;
    float lastTime = 3.0f;
    float rate = 1.0f;
    /// Sample times, written as TIMS when `rate` is 0.
    std::vector<float> times;
    /// Samples per stream, in file order; empty means a single stream of all samples.
    std::vector<int> streamSizes;
    /// Table entries of FREE room behind each table.
    int reserve = 0;
    /// Adds chunks to an object's DOBJ group (after its NAME); may be empty.
    std::function<void(ByteBuilder&, int object)> staticData;
    /// Adds chunks to an object's SOBJ group at a sample; may be empty.
    std::function<void(ByteBuilder&, int sample, int object)> sampleData;
};

/// A built file and the byte offsets of its parts, for targeted corruption.
struct BuiltFile {
    std::vector<unsigned char> bytes;
    size_t metaHeader = 0;
    size_t numSamplesPayload = 0;
    std::vector<size_t> streamHeaders;      ///< SAMS headers
    std::vector<size_t> jumpTableHeaders;   ///< JSAM headers, one per stream
    std::vector<size_t> jumpEntries;        ///< per sample: offset of its JSAM entry
    std::vector<size_t> sampleHeaders;      ///< per sample: its SAMP header
    std::vector<size_t> objectTableHeaders; ///< per sample: its JOBJ header
    std::vector<std::vector<size_t>> objectEntries; ///< [sample][object]: its JOBJ entry
    std::vector<std::vector<size_t>> objectHeaders; ///< [sample][object]: its SOBJ header
};

inline BuiltFile buildFile(const FileSpec& spec)
{
    using namespace Caf;
    BuiltFile out;
    ByteBuilder b;
    b.leaf<long long>(kIdDCAF, {2});
    out.metaHeader = b.beginGroup(kIdMETA);
    out.numSamplesPayload = b.leaf<long long>(kIdNSAM, {spec.numSamples}) + 16;
    if (spec.numSamples != 0) {
        b.leaf<float>(kIdFTIM, {spec.firstTime});
        b.leaf<float>(kIdLTIM, {spec.lastTime});
        b.leaf<float>(kIdRATE, {spec.rate});
    }
    b.leaf<long long>(kIdSPAC, {1});
    b.leaf<long long>(kIdNOBJ, {static_cast<long long>(spec.objectNames.size())});
    const int objects = static_cast<int>(spec.objectNames.size());
    for (int o = 0; o < objects; ++o) {
        b.beginGroup(kIdDOBJ);
        b.strings(kIdNAME, {spec.objectNames[o]});
        if (spec.staticData)
            spec.staticData(b, o);
        b.endGroup();
    }
    b.endGroup();

    std::vector<int> streams = spec.streamSizes;
    if (streams.empty() && spec.numSamples > 0)
        streams.push_back(static_cast<int>(spec.numSamples));
    int sample = 0;
    for (int count : streams) {
        out.streamHeaders.push_back(b.beginGroup(kIdSAMS));
        if (spec.rate == 0.0f) {
            std::vector<float> times;
            for (int i = 0; i < count; ++i)
                times.push_back(static_cast<size_t>(sample + i) < spec.times.size()
                                    ? spec.times[sample + i]
                                    : 0.0f);
            b.leaf<float>(kIdTIMS, times);
            if (spec.reserve > 0)
                b.leaf<char>(kIdFREE, std::vector<char>(4 * spec.reserve));
        }
        out.jumpTableHeaders.push_back(
            b.leaf<long long>(kIdJSAM, std::vector<long long>(count, 0)));
        const size_t firstEntry = out.jumpTableHeaders.back() + 16;
        if (spec.reserve > 0)
            b.leaf<char>(kIdFREE, std::vector<char>(8 * spec.reserve));
        for (int i = 0; i < count; ++i, ++sample) {
            out.jumpEntries.push_back(firstEntry + 8 * i);
            out.sampleHeaders.push_back(b.beginGroup(kIdSAMP));
            b.put<long long>(out.jumpEntries.back(),
                             static_cast<long long>(out.sampleHeaders.back()));
            out.objectTableHeaders.push_back(
                b.leaf<long long>(kIdJOBJ, std::vector<long long>(objects, 0)));
            out.objectEntries.emplace_back();
            out.objectHeaders.emplace_back();
            for (int o = 0; o < objects; ++o) {
                out.objectEntries.back().push_back(out.objectTableHeaders.back() + 16 + 8 * o);
                out.objectHeaders.back().push_back(b.beginGroup(kIdSOBJ));
                b.put<long long>(out.objectEntries.back().back(),
                                 static_cast<long long>(out.objectHeaders.back().back()));
                if (spec.sampleData)
                    spec.sampleData(b, sample, o);
                b.endGroup();
            }
            b.endGroup();
        }
        b.endGroup();
    }
    out.bytes = std::move(b.bytes);
    return out;
}

/// A float POSI leaf of `count` 3d points whose coordinates encode sample and object, so that
/// a test can tell which sample it got: point k of object o at sample s is (s, o, k).
inline void addPositions(ByteBuilder& b, int sample, int object, int count = 2)
{
    std::vector<float> values;
    for (int k = 0; k < count; ++k) {
        values.push_back(static_cast<float>(sample));
        values.push_back(static_cast<float>(object));
        values.push_back(static_cast<float>(k));
    }
    b.leaf<float>(Caf::kIdPOSI, values, -1, Caf::kCompoundPoint, Caf::kDimension3d);
}

} // namespace CafTest
