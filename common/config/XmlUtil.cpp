#include "common/config/XmlUtil.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/Text.h"

namespace xmlutil {

namespace {

// Our files nest three or four levels; anything near this is not one of them.
constexpr int kMaxDepth = 256;

// An element-depth scan: enough to refuse pathological nesting before the
// recursive parser sees it. It may count more levels than the parser builds, never
// fewer: comments and CDATA are stepped over whole, other "<!" and "<?" markup only
// to its first ">" (where the parser ends it too), a ">" or "/>" inside a quoted
// attribute value ends no tag, and an end tag never takes the count below zero.
bool tooDeep(const std::string& s) {
    const std::size_t n = s.size();
    auto past = [&](std::size_t from, const char* end) {
        const std::size_t at = s.find(end, from);
        return at == std::string::npos ? n : at + std::strlen(end);
    };
    int depth = 0;
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        if (s.compare(i, 4, "<!--") == 0) {
            i = past(i + 4, "-->");
            continue;
        }
        if (s.compare(i, 9, "<![CDATA[") == 0) {
            i = past(i + 9, "]]>");
            continue;
        }
        const char next = i + 1 < n ? s[i + 1] : '\0';
        if (next == '!' || next == '?') {
            i = past(i + 2, ">");
            continue;
        }
        // To the tag's ">": the parser takes a quote as a value's start only after "=".
        std::size_t j = i + 1;
        char quote = 0, last = 0;
        for (; j < n; ++j) {
            const char c = s[j];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if ((c == '"' || c == '\'') && last == '=') {
                quote = c;
                continue;
            }
            if (c == '>') break;
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') last = c;
        }
        if (next == '/') {
            if (depth > 0) --depth;
        } else if (!(j < n && last == '/') && ++depth > kMaxDepth) {
            return true;
        }
        i = j + 1;
    }
    return false;
}

}  // namespace

bool parse(const std::string& content, TiXmlDocument& doc, std::string& error) {
    // TinyXML steps over a character by the length its first byte announces: a
    // sequence cut short by the end of the text would take it past the end. Broken
    // sequences become "?" first (the readers keep only valid UTF-8 anyway).
    const std::string text = platform::sanitizeUtf8(content);
    if (tooDeep(text)) {
        error = "elements nested too deeply";
        return false;
    }
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        error = doc.ErrorDesc() ? doc.ErrorDesc() : "parse error";
        if (doc.ErrorRow() > 0) error += " (line " + std::to_string(doc.ErrorRow()) + ")";
        return false;
    }
    if (!doc.RootElement()) {
        error = "no root element";
        return false;
    }
    return true;
}

std::string print(const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    doc.Accept(&printer);
    return printer.Str();
}

std::int64_t parseInt64(const char* text) {
    if (!text) return 0;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 0);
    return static_cast<std::int64_t>(v);
}

std::int32_t parseInt(const char* text) {
    const std::int64_t v = parseInt64(text);
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace xmlutil
