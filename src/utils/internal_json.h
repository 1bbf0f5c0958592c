#pragma once

// A small JSON writer for the utilities' --json output. Strings are written as valid JSON
// whatever bytes a file holds: control characters are escaped and bytes that do not form valid
// UTF-8 become U+FFFD. Floating-point numbers print as the shortest text that reads back to the
// same value of their own width; NaN and infinities, which JSON cannot hold, print as null.
#include <charconv>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace Caf {
namespace json {

/// The length of the valid UTF-8 sequence at `s[i]`, 0 when the bytes there are not one
/// (overlong forms, surrogates and code points above U+10FFFF are not valid).
inline size_t utf8SequenceLength(const std::string& s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    const size_t left = s.size() - i;
    auto continuation = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && continuation(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(i + 1) || !continuation(i + 2))
            return 0;
        const unsigned char d = byte(i + 1);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3))
            return 0;
        const unsigned char d = byte(i + 1);
        if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

/// The bytes as a quoted JSON string.
inline std::string quote(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            const size_t length = utf8SequenceLength(bytes, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not valid UTF-8
                ++i;
                continue;
            }
            out.append(bytes, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    out += '"';
    return out;
}

/// Shortest round-trip text of a float or double; null when it is not finite.
template <typename T>
std::string number(T value)
{
    if (!std::isfinite(value))
        return "null";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

inline std::string number(long long value)
{
    return std::to_string(value);
}

/// Writes one indented document to a stream as it is built, so a document as large as a file's
/// attributes never has to fit in memory. Keys and values are added in order; the writer places
/// the commas and line breaks. Arrays opened as "flat" keep their elements on one line.
class Writer {
public:
    explicit Writer(std::ostream& out) : m_out(out) {}

    void beginObject() { open('{', false); }
    void endObject() { close('}'); }
    void beginArray(bool flat = false) { open('[', flat); }
    void endArray() { close(']'); }

    void key(const std::string& name)
    {
        separate();
        m_out << quote(name) << ": ";
        m_afterKey = true;
    }

    void raw(const std::string& text)
    {
        separate();
        m_out << text;
    }
    void string(const std::string& bytes) { raw(quote(bytes)); }
    void boolean(bool value) { raw(value ? "true" : "false"); }
    void null() { raw("null"); }
    template <typename T>
    void value(T number)
    {
        raw(json::number(number));
    }

    /// Ends the document with a newline and flushes the stream.
    void finish() { m_out << std::endl; }

private:
    struct Level {
        bool empty = true;  ///< nothing written inside the bracket yet
        bool flat = false;
    };

    void separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_levels.empty())
            return;
        Level& level = m_levels.back();
        if (!level.empty)
            m_out << (level.flat ? ", " : ",");
        level.empty = false;
        if (!level.flat)
            newLine(m_levels.size());
    }
    void newLine(size_t depth) { m_out << '\n' << std::string(2 * depth, ' '); }
    void open(char bracket, bool flat)
    {
        separate();
        m_out << bracket;
        m_levels.push_back({true, flat});
    }
    void close(char bracket)
    {
        const Level level = m_levels.back();
        m_levels.pop_back();
        if (!level.empty && !level.flat)
            newLine(m_levels.size());
        m_out << bracket;
    }

    std::ostream& m_out;
    std::vector<Level> m_levels;
    bool m_afterKey = false;
};

}  // namespace json
}  // namespace Caf
