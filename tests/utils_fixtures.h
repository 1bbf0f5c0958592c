#pragma once

// Chunk trees and whole small CAF files described as data, for the utility, tool, view-factory,
// hierarchy and transform tests, and a read-only cache loaded from such a file. The bytes are
// assembled by ByteBuilder (not through the library's writers) so that a test controls every
// count and can build files the writers never would.
#include "byte_builder.h"
#include "loaded_cache.h"
#include "temp_files.h"

#include <caf/CafChunks.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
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

/// Appends a chunk tree; a group's length is back-patched once its children are written.
inline void append(CafTest::ByteBuilder& b, const Chunk& chunk)
{
    const unsigned int id = Caf::makeChunkId(chunk.id[0], chunk.id[1], chunk.id[2], chunk.id[3]);
    if (chunk.type == Caf::kTypeGroup) {
        b.beginGroup(id);
        for (const Chunk& child : chunk.children)
            append(b, child);
        b.endGroup();
    } else {
        b.header(id, chunk.type, static_cast<long long>(chunk.payload.size()), chunk.compound,
                 chunk.dimension);
        if (!chunk.payload.empty())
            b.append(chunk.payload.data(), chunk.payload.size());
    }
}

/// The bytes of `file`: DCAF, META, then one sample stream with its jump and object tables.
inline std::vector<unsigned char> build(const File& file)
{
    CafTest::ByteBuilder b;
    append(b, int64s("DCAF", {file.version}));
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
    append(b, group("META", meta));
    if (file.samples.empty())
        return std::move(b.bytes);

    b.beginGroup(Caf::kIdSAMS);
    if (!file.times.empty())
        append(b, floats("TIMS", file.times));
    const size_t jsam = b.size();
    append(b, int64s("JSAM", std::vector<int64_t>(file.samples.size(), 0)));
    for (size_t i = 0; i < file.samples.size(); ++i) {
        b.put<int64_t>(jsam + 16 + 8 * i, static_cast<int64_t>(b.size()));
        b.beginGroup(Caf::kIdSAMP);
        const std::vector<std::vector<Chunk>>& objects = file.samples[i];
        const size_t jobj = b.size();
        append(b, int64s("JOBJ", std::vector<int64_t>(objects.size(), 0)));
        for (size_t k = 0; k < objects.size(); ++k) {
            b.put<int64_t>(jobj + 16 + 8 * k, static_cast<int64_t>(b.size()));
            append(b, group("SOBJ", objects[k]));
        }
        b.endGroup();
    }
    b.endGroup();
    return std::move(b.bytes);
}

/// A read-only cache loaded from a temporary file holding `file`.
class LoadedFile : public CafTest::LoadedCache {
public:
    explicit LoadedFile(const File& file, bool keepOpen = true) : LoadedCache(build(file), keepOpen)
    {
    }
};

}  // namespace fixtures
