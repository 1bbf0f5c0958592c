/*
 * Parses JSON text into a tree of JsonValue nodes by recursive descent over a single cursor, m_at,
 * in the caller's string. parse is the only public entry. It skips white space, reads one value,
 * skips white space again and then requires the cursor to sit at the end, so trailing text fails
 * the whole document. value picks a reader from the first character, and object and array call
 * back into value one level deeper. Each reader moves m_at past what it accepted and returns false
 * at the first error, leaving `out` partly filled. Numbers keep their source text and are
 * converted only when number, single or integer is called.
 */
#pragma once

// A strict reader of JSON documents for the tests of the tools' --json output: it accepts
// exactly the grammar of RFC 8259 (no NaN, no trailing commas, no control characters in
// strings) and keeps numbers as their text, so a test can read them at the width it needs.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CafTest {

// One node of the tree. kind tells which fields hold data: boolean for Bool, text for String and
// Number, items for Array and members for Object; the others stay empty.
struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;  ///< a string's bytes (UTF-8), or a number as written
    std::vector<JsonValue> items;
    // members is a std::map, so keys come back sorted rather than in document order. Duplicate
    // keys never reach it because the reader rejects them.
    std::map<std::string, JsonValue> members;

    bool isNull() const { return kind == Null; }
    // number() and single() round the same text to double or float width; strtod and strtof both
    // take the exponent form the reader accepts, so "1e3" gives 1000.
    double number() const { return std::strtod(text.c_str(), nullptr); }
    float single() const { return std::strtof(text.c_str(), nullptr); }
    // strtoll stops at the first character it cannot use, so integer() gives 1 for "1e3" and 2 for
    // "2.5"; it suits only numbers written without a fraction or an exponent.
    long long integer() const { return std::strtoll(text.c_str(), nullptr, 10); }
    /// The member `key`; a null value when there is none.
    const JsonValue& operator[](const std::string& key) const
    {
        // A function-local static lets every lookup of an absent key return one shared null node
        // by reference, so lookups can chain: v["a"]["b"] on a document without "a" yields null.
        static const JsonValue kMissing;
        const auto found = members.find(key);
        return found == members.end() ? kMissing : found->second;
    }
    // has() tells a member that is explicitly null apart from an absent one, which operator[]
    // cannot, since both come back as a null node.
    bool has(const std::string& key) const { return members.count(key) != 0; }
};

class JsonReader {
public:
    /// Parses a whole document (surrounding white space allowed). False on any error.
    static bool parse(const std::string& text, JsonValue& out)
    {
        JsonReader reader(text);
        reader.space();
        if (!reader.value(out, 0))
            return false;
        reader.space();
        // Only a document read to its last byte counts. For "1 2" the value stops after the 1, the
        // white space is skipped, and m_at rests on the 2, so parse returns false.
        return reader.m_at == text.size();
    }

private:
    // The reader keeps a reference to the text, so the text must outlive it; parse ensures this by
    // keeping the reader local.
    explicit JsonReader(const std::string& text) : m_text(text) {}

    bool more() const { return m_at < m_text.size(); }
    // peek yields '\0' at the end of the text, which matches none of the characters the readers
    // look for, so their checks fail there without a separate bounds test.
    char peek() const { return more() ? m_text[m_at] : '\0'; }
    void space()
    {
        // Only the four JSON white-space characters are skipped; a form feed or vertical tab stays
        // and makes the next reader fail.
        while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t'))
            ++m_at;
    }
    bool literal(const char* word)
    {
        const std::string w(word);
        // compare limits the count to what remains, so a word cut off by the end of the text, such
        // as "tru", fails without reading past it.
        if (m_text.compare(m_at, w.size(), w) != 0)
            return false;
        m_at += w.size();
        return true;
    }

    bool value(JsonValue& out, int depth)
    {
        // A value more than 64 levels below the top one fails the parse, which bounds the
        // recursion on deeply nested input.
        if (depth > 64)
            return false;
        const char c = peek();
        if (c == '{')
            return object(out, depth);
        if (c == '[')
            return array(out, depth);
        if (c == '"') {
            out.kind = JsonValue::String;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.kind = JsonValue::Bool;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.kind = JsonValue::Null;
            return literal("null");
        }
        // Anything else, including the '\0' that peek gives at the end, goes to number, which
        // fails unless a digit or '-' starts it.
        out.kind = JsonValue::Number;
        return number(out.text);
    }

    bool object(JsonValue& out, int depth)
    {
        out.kind = JsonValue::Object;
        // The caller has already seen '{'. An empty object is accepted only directly after it, so
        // "{,}" fails at the key check.
        ++m_at;
        space();
        if (peek() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            std::string key;
            space();
            if (peek() != '"' || !string(key))
                return false;
            space();
            if (peek() != ':')
                return false;
            ++m_at;
            space();
            JsonValue item;
            // The value is read before the duplicate test, so a repeated key fails only once its
            // value has parsed; either way the whole parse returns false.
            if (!value(item, depth + 1) || out.members.count(key))
                return false;
            out.members.emplace(key, std::move(item));
            space();
            if (peek() == '}') {
                ++m_at;
                return true;
            }
            // After a member only '}' or ',' may follow, and a ',' must lead to another key, so
            // {"a":1,} fails at the key check.
            if (peek() != ',')
                return false;
            ++m_at;
        }
    }

    bool array(JsonValue& out, int depth)
    {
        out.kind = JsonValue::Array;
        ++m_at;
        space();
        if (peek() == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            space();
            JsonValue item;
            // After a ',' a value is required, so [1,] fails: value sees ']' and number rejects
            // it.
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
            space();
            if (peek() == ']') {
                ++m_at;
                return true;
            }
            if (peek() != ',')
                return false;
            ++m_at;
        }
    }

    bool number(std::string& out)
    {
        const size_t start = m_at;
        auto digits = [&] {
            const size_t from = m_at;
            while (more() && peek() >= '0' && peek() <= '9')
                ++m_at;
            return m_at > from;
        };
        if (peek() == '-')
            ++m_at;
        // A leading 0 is taken on its own, so "01" yields the number "0" and leaves the 1 for the
        // caller, which then rejects it. A lone "-" fails in digits().
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return false;
        // A '.' or an exponent marker must be followed by at least one digit, so "1." and "1e+"
        // fail, while "1.5e-3" is kept whole.
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return false;
        }
        // out holds exactly the accepted characters, sign and exponent included, for JsonValue to
        // convert later.
        out = m_text.substr(start, m_at - start);
        return true;
    }

    bool hex4(unsigned& code)
    {
        // Four hex digits must remain. The loop advances m_at as it reads, and any failure ends
        // the whole parse.
        if (m_at + 4 > m_text.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            // Each digit shifts the code up by four bits: "00e9" builds 0x0, 0x0, 0xE and then
            // 0xE9.
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendUtf8(std::string& out, unsigned code)
    {
        // The encoded length follows from the code point: 0xE9 is below 0x800, so it becomes the
        // two bytes 0xC3 0xA9. The last branch takes the pair-combined codes from string(), which
        // are at most 0x10FFFF.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool string(std::string& out)
    {
        ++m_at;  // the opening quote
        out.clear();
        for (;;) {
            if (!more())
                return false;
            const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"')
                return true;
            // Raw control bytes below 0x20 are refused. Bytes from 0x80 up pass through unchanged,
            // with no check that they form UTF-8.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (!more())
                return false;
            const char e = m_text[m_at++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code;
                if (!hex4(code))
                    return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                }
                appendUtf8(out, code);
                break;
            }
            // Any other escape letter, such as \x or \', is refused.
            default:
                return false;
            }
        }
    }

    const std::string& m_text;
    // Index of the next unread byte; the readers never move it past m_text.size().
    size_t m_at = 0;
};

}  // namespace CafTest
