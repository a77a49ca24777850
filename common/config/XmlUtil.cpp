#include "common/config/XmlUtil.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace xmlutil {

namespace {

// Our files nest three or four levels; anything near this is not one of them.
constexpr int kMaxDepth = 256;

// A rough element-depth scan: enough to refuse pathological nesting before the
// recursive parser sees it. Quoted ">" inside attributes can only make it
// over-count, and only files far deeper than ours are refused.
bool tooDeep(const std::string& s) {
    int depth = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '<') continue;
        const char next = s[i + 1];
        if (next == '/') {
            --depth;
            continue;
        }
        if (next == '?' || next == '!') continue;
        if (++depth > kMaxDepth) return true;
        const std::size_t close = s.find('>', i + 1);
        if (close == std::string::npos) break;
        if (s[close - 1] == '/') --depth;
        i = close;
    }
    return false;
}

}  // namespace

bool parse(const std::string& content, TiXmlDocument& doc, std::string& error) {
    if (tooDeep(content)) {
        error = "elements nested too deeply";
        return false;
    }
    doc.Parse(content.c_str(), nullptr, TIXML_ENCODING_UTF8);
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
