#pragma once

// Byte-level builders of small CAF files for the utility and tool tests, and a temporary file
// that removes itself. Files are assembled here byte by byte (not through the library's
// writers) so that a test controls every count and can build files the writers never would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixtures {

/// One chunk to be serialized: a leaf with its payload bytes, or a group with children.
struct Chunk {
    std::string id;
    unsigned char type = 0;
    unsigned char compound = 0;
    unsigned char dimension = 0;
    std::vector<unsigned char> payload;
    std::vector<Chunk> children;
};

template <typename T>
inline std::vector<unsigned char> bytesOf(const std::vector<T>& values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    if (!bytes.empty())
        std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline Chunk leaf(const std::string& id, unsigned char type, std::vector<unsigned char> payload,
                  unsigned char compound = 0, unsigned char dimension = 0)
{
    Chunk chunk;
    chunk.id = id;
    chunk.type = type;
    chunk.compound = compound;
    chunk.dimension = dimension;
    chunk.payload = std::move(payload);
    return chunk;
}

inline Chunk floats(const std::string& id, const std::vector<float>& values,
                    unsigned char compound = 0, unsigned char dimension = 0)
{
    return leaf(id, 4, bytesOf(values), compound, dimension);
}

inline Chunk doubles(const std::string& id, const std::vector<double>& values,
                     unsigned char compound = 0, unsigned char dimension = 0)
{
    return leaf(id, 6, bytesOf(values), compound, dimension);
}

inline Chunk ints(const std::string& id, const std::vector<int32_t>& values,
                  unsigned char compound = 0, unsigned char dimension = 0)
{
    return leaf(id, 3, bytesOf(values), compound, dimension);
}

inline Chunk int64s(const std::string& id, const std::vector<int64_t>& values)
{
    return leaf(id, 5, bytesOf(values));
}

inline Chunk strings(const std::string& id, const std::vector<std::string>& values)
{
    std::vector<unsigned char> bytes;
    for (const std::string& value : values) {
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.push_back(0);
    }
    return leaf(id, 2, bytes);
}

inline Chunk group(const std::string& id, std::vector<Chunk> children)
{
    Chunk chunk;
    chunk.id = id;
    chunk.type = 1;
    chunk.children = std::move(children);
    return chunk;
}

/// An attribute descriptor: static attributes (name, type string, ATTR value) and the names
/// and type strings of animated ones.
struct StaticAttr {
    std::string name;
    std::string type;
    Chunk value;
};

inline Chunk datr(const std::vector<StaticAttr>& statics,
                  const std::vector<std::pair<std::string, std::string>>& animated)
{
    std::vector<Chunk> members;
    if (!statics.empty()) {
        std::vector<std::string> names, types;
        std::vector<Chunk> values;
        for (const StaticAttr& attr : statics) {
            names.push_back(attr.name);
            types.push_back(attr.type);
            values.push_back(attr.value);
        }
        members.push_back(group("SATR", {strings("NAME", names), strings("TYPE", types)}));
        members.push_back(group("ATRS", values));
    }
    if (!animated.empty()) {
        std::vector<std::string> names, types;
        for (const auto& attr : animated) {
            names.push_back(attr.first);
            types.push_back(attr.second);
        }
        members.push_back(group("AATR", {strings("NAME", names), strings("TYPE", types)}));
    }
    return group("DATR", members);
}

struct Object {
    std::string name;
    /// Children of the object's DOBJ after its NAME: static data, a DATR group.
    std::vector<Chunk> statics;
};

/// A whole file. The sample count is samples.size(); a file without samples writes no times,
/// no rate and no sample stream. samples[i][k] are the children of object k's SOBJ in sample
/// i; a sample may list fewer or more objects than the file has.
struct File {
    int64_t version = 2;
    std::string application;
    std::string sourceFile;
    int64_t date = 0;
    float firstTime = 1.0f;
    float lastTime = 1.0f;
    float rate = 1.0f;
    int64_t space = 1;
    std::vector<Object> objects;
    std::vector<std::vector<std::vector<Chunk>>> samples;
    /// Sample times, written as a TIMS table when not empty (for a rate of 0).
    std::vector<float> times;
};

class Writer {
public:
    std::vector<unsigned char> bytes;

    void header(const std::string& id, unsigned char type, unsigned char compound,
                unsigned char dimension, int64_t length)
    {
        bytes.insert(bytes.end(), id.begin(), id.begin() + 4);
        bytes.push_back(type);
        bytes.push_back(compound);
        bytes.push_back(dimension);
        bytes.push_back(0);
        append(length);
    }
    template <typename T>
    void append(const T& value)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    template <typename T>
    void patch(size_t at, const T& value)
    {
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
    /// Opens a group and returns the offset of its header.
    size_t begin(const std::string& id)
    {
        const size_t at = bytes.size();
        header(id, 1, 0, 0, 0);
        return at;
    }
    void end(size_t at)
    {
        patch(at + 8, static_cast<int64_t>(bytes.size() - at - 16));
    }
    void write(const Chunk& chunk)
    {
        if (chunk.type == 1) {
            const size_t at = begin(chunk.id);
            for (const Chunk& child : chunk.children)
                write(child);
            end(at);
        } else {
            header(chunk.id, chunk.type, chunk.compound, chunk.dimension,
                   static_cast<int64_t>(chunk.payload.size()));
            bytes.insert(bytes.end(), chunk.payload.begin(), chunk.payload.end());
        }
    }
};

inline std::vector<unsigned char> build(const File& file)
{
    Writer w;
    w.write(int64s("DCAF", {file.version}));
    std::vector<Chunk> meta;
    if (!file.application.empty())
        meta.push_back(strings("WAPP", {file.application}));
    if (!file.sourceFile.empty())
        meta.push_back(strings("SFIL", {file.sourceFile}));
    if (file.date != 0)
        meta.push_back(int64s("DATE", {file.date}));
    meta.push_back(int64s("NSAM", {static_cast<int64_t>(file.samples.size())}));
    if (!file.samples.empty()) {
        meta.push_back(floats("FTIM", {file.firstTime}));
        meta.push_back(floats("LTIM", {file.lastTime}));
        meta.push_back(floats("RATE", {file.rate}));
    }
    meta.push_back(int64s("SPAC", {file.space}));
    meta.push_back(int64s("NOBJ", {static_cast<int64_t>(file.objects.size())}));
    for (const Object& object : file.objects) {
        std::vector<Chunk> children;
        if (!object.name.empty())
            children.push_back(strings("NAME", {object.name}));
        children.insert(children.end(), object.statics.begin(), object.statics.end());
        meta.push_back(group("DOBJ", children));
    }
    w.write(group("META", meta));
    if (file.samples.empty())
        return w.bytes;

    const size_t sams = w.begin("SAMS");
    if (!file.times.empty())
        w.write(floats("TIMS", file.times));
    const size_t jsam = w.bytes.size();
    w.write(int64s("JSAM", std::vector<int64_t>(file.samples.size(), 0)));
    for (size_t i = 0; i < file.samples.size(); ++i) {
        w.patch(jsam + 16 + 8 * i, static_cast<int64_t>(w.bytes.size()));
        const size_t samp = w.begin("SAMP");
        const std::vector<std::vector<Chunk>>& objects = file.samples[i];
        const size_t jobj = w.bytes.size();
        w.write(int64s("JOBJ", std::vector<int64_t>(objects.size(), 0)));
        for (size_t k = 0; k < objects.size(); ++k) {
            w.patch(jobj + 16 + 8 * k, static_cast<int64_t>(w.bytes.size()));
            w.write(group("SOBJ", objects[k]));
        }
        w.end(samp);
    }
    w.end(sams);
    return w.bytes;
}

/// A mkstemp pattern "<TMPDIR or /tmp>/<prefix>XXXXXX", NUL-terminated.
inline std::vector<char> tempPattern(const char* prefix)
{
    const char* dir = std::getenv("TMPDIR");
    const std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return name;
}

/// A uniquely named file in TMPDIR (or /tmp), removed when the object goes away.
class TempFile {
public:
    TempFile()
    {
        std::vector<char> name = tempPattern("caf_fixture_");
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            ::close(fd);
            m_path = name.data();
        }
    }
    explicit TempFile(const std::vector<unsigned char>& bytes) : TempFile() { write(bytes); }
    ~TempFile()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool write(const std::vector<unsigned char>& bytes) const
    {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        if (!f)
            return false;
        const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) ==
                                             bytes.size();
        return std::fclose(f) == 0 && ok;
    }
    const std::string& path() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }

private:
    std::string m_path;
};

/// A fresh private directory, removed with its (flat) content when the object goes away.
class TempDir {
public:
    TempDir()
    {
        std::vector<char> name = tempPattern("caf_dir_");
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        for (const std::string& name : entries())
            unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// Names of the entries in the directory, "." and ".." left out.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace fixtures
