/*
 * Parses JSON text into a tree of Value nodes and reads it back without exceptions. parse runs a
 * recursive-descent Parser over the whole text, filling Value fields directly, and rejects
 * trailing non-space text. Reads never fail: a type mismatch yields the caller's fallback, and a
 * missing member yields a shared static null value, so lookups such as v["a"]["b"].asInt() can
 * chain through absent keys.
 */
#pragma once
// A small JSON reader for the recorder's FACE answers: objects, arrays, strings,
// numbers, true/false/null. Malformed text yields a null value, never a throw.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace json {

// Each node carries fields for all six kinds; only the one matching type_ is filled, the rest keep
// their defaults.
class Value {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isObject() const { return type_ == Type::Object; }
    bool isArray() const { return type_ == Type::Array; }

    // On a type mismatch each accessor returns its fallback; asInt truncates toward zero, e.g. 2.9
    // gives 2.
    bool asBool(bool fallback = false) const { return type_ == Type::Bool ? bool_ : fallback; }
    double asNumber(double fallback = 0) const { return type_ == Type::Number ? number_ : fallback; }
    int asInt(int fallback = 0) const { return type_ == Type::Number ? static_cast<int>(number_) : fallback; }
    // Non-string values give an empty string, since only string parsing fills string_.
    const std::string& asString() const { return string_; }
    // Empty for non-arrays and non-objects, so looping over a missing key does nothing.
    const std::vector<Value>& items() const { return array_; }
    const std::map<std::string, Value>& members() const { return object_; }

    // A member, or a null value when there is none (chains safely).
    const Value& operator[](const std::string& key) const {
        // A lookup on a non-object searches the empty map and so also yields null.
        auto it = object_.find(key);
        return it == object_.end() ? null() : it->second;
    }
    bool has(const std::string& key) const { return object_.count(key) != 0; }

    // One function-local static shared by every miss; references to it stay valid for the whole
    // program.
    static const Value& null() {
        static const Value v;
        return v;
    }

    // The whole text must be one value followed only by whitespace, e.g. "{} x" gives null.
    static Value parse(const std::string& text) {
        Parser p{text, 0};
        Value v;
        if (!p.value(v, 0)) return {};
        p.space();
        return p.pos == text.size() ? v : Value{};
    }

private:
    // Holds a reference to the text and a cursor; each method advances pos past what it consumed.
    struct Parser {
        const std::string& s;
        std::size_t pos;

        // Deeper than any answer the recorder gives; guards the stack.
        static constexpr int kMaxDepth = 64;

        // Only the four JSON whitespace characters are skipped.
        void space() {
            while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
        }
        // Matches the word at pos and leaves pos unchanged on a mismatch.
        bool literal(const char* word) {
            std::size_t n = std::char_traits<char>::length(word);
            if (s.compare(pos, n, word) != 0) return false;
            pos += n;
            return true;
        }
        // Encodes one code point, e.g. U+00E9 becomes the bytes 0xC3 0xA9.
        static void utf8(std::string& out, std::uint32_t c) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        // Reads exactly four hex digits, e.g. "00e9" gives 0xE9; any other character fails the
        // parse.
        bool hex4(std::uint32_t& c) {
            if (pos + 4 > s.size()) return false;
            c = 0;
            for (int i = 0; i < 4; ++i) {
                char h = s[pos++];
                c <<= 4;
                if (h >= '0' && h <= '9') c |= static_cast<std::uint32_t>(h - '0');
                else if (h >= 'a' && h <= 'f') c |= static_cast<std::uint32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') c |= static_cast<std::uint32_t>(h - 'A' + 10);
                else return false;
            }
            return true;
        }
        // Bytes other than a quote or backslash are copied unchanged; reaching the end before a
        // closing quote fails.
        bool string(std::string& out) {
            if (pos >= s.size() || s[pos] != '"') return false;
            ++pos;
            while (pos < s.size()) {
                char c = s[pos++];
                if (c == '"') return true;
                if (c != '\\') {
                    out += c;
                    continue;
                }
                if (pos >= s.size()) return false;
                char e = s[pos++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t c1;
                    if (!hex4(c1)) return false;
                    if (c1 >= 0xD800 && c1 < 0xDC00 && s.compare(pos, 2, "\\u") == 0) {
                        pos += 2;
                        std::uint32_t c2;
                        if (!hex4(c2)) return false;
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    }
                    utf8(out, c1);
                    break;
                }
                // An unknown escape fails the whole parse.
                default: return false;
                }
            }
            return false;
        }
        // depth counts nesting below the top value; going past kMaxDepth fails rather than
        // recursing further.
        bool value(Value& v, int depth) {
            if (depth > kMaxDepth) return false;
            space();
            if (pos >= s.size()) return false;
            char c = s[pos];
            if (c == '{') {
                ++pos;
                v.type_ = Type::Object;
                space();
                // An empty object; a trailing comma such as {"a":1,} fails because a key string
                // must follow.
                if (pos < s.size() && s[pos] == '}') return ++pos, true;
                for (;;) {
                    space();
                    std::string key;
                    if (!string(key)) return false;
                    space();
                    if (pos >= s.size() || s[pos++] != ':') return false;
                    Value member;
                    if (!value(member, depth + 1)) return false;
                    // A duplicate key keeps the later value.
                    v.object_[key] = std::move(member);
                    space();
                    if (pos >= s.size()) return false;
                    if (s[pos] == ',') { ++pos; continue; }
                    if (s[pos] == '}') return ++pos, true;
                    return false;
                }
            }
            if (c == '[') {
                ++pos;
                v.type_ = Type::Array;
                space();
                if (pos < s.size() && s[pos] == ']') return ++pos, true;
                for (;;) {
                    Value item;
                    if (!value(item, depth + 1)) return false;
                    v.array_.push_back(std::move(item));
                    space();
                    if (pos >= s.size()) return false;
                    if (s[pos] == ',') { ++pos; continue; }
                    if (s[pos] == ']') return ++pos, true;
                    return false;
                }
            }
            if (c == '"') {
                v.type_ = Type::String;
                return string(v.string_);
            }
            if (literal("true")) { v.type_ = Type::Bool; v.bool_ = true; return true; }
            if (literal("false")) { v.type_ = Type::Bool; v.bool_ = false; return true; }
            if (literal("null")) { v.type_ = Type::Null; return true; }
            // strtod reads the longest number it accepts at pos; if it reads nothing, the value is
            // invalid.
            const char* begin = s.c_str() + pos;
            char* end = nullptr;
            double d = std::strtod(begin, &end);
            if (end == begin) return false;
            pos += static_cast<std::size_t>(end - begin);
            v.type_ = Type::Number;
            v.number_ = d;
            return true;
        }
    };

    // Default-constructed values are null, which is what parse returns on failure.
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Value> array_;
    std::map<std::string, Value> object_;
};

}  // namespace json
