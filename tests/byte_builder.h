#pragma once

// Appends CAF chunks to a byte vector, byte by byte rather than through the library's writers,
// so that a test controls every count and length and can build files the writers never would.
#include <caf/CafChunks.h>

#include <cstring>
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

    size_t header(unsigned int id, unsigned char type, long long length, unsigned char compound = 0,
                  unsigned char dimension = 0)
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

    // Chained forms naming the id by its four characters, for a fixture written as one
    // expression: ByteBuilder().begin("GRUP").leaf<int>("INTS", kTypeInt32, {1}).end().bytes
    ByteBuilder& header(const char* id, unsigned char type, long long length,
                        unsigned char compound = 0, unsigned char dimension = 0)
    {
        header(idOf(id), type, length, compound, dimension);
        return *this;
    }
    template <typename T>
    ByteBuilder& leaf(const char* id, unsigned char type, const std::vector<T>& values)
    {
        leaf<T>(idOf(id), values, type);
        return *this;
    }
    template <typename T>
    ByteBuilder& value(T v)
    {
        append(&v, sizeof v);
        return *this;
    }
    ByteBuilder& raw(const std::string& text)
    {
        append(text.data(), text.size());
        return *this;
    }
    ByteBuilder& begin(const char* id)
    {
        beginGroup(idOf(id));
        return *this;
    }
    ByteBuilder& end()
    {
        endGroup();
        return *this;
    }

    template <typename T>
    void put(size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    template <typename T>
    T get(size_t offset) const
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }

private:
    static unsigned int idOf(const char* id)
    {
        return Caf::makeChunkId(id[0], id[1], id[2], id[3]);
    }

    std::vector<size_t> m_open;
};

}  // namespace CafTest
