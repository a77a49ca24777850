// libFuzzer target: the guarded XML parser that every reader of outside data (logon
// and upload answers, version file, upload parameters, settings, language files)
// goes through. The guard promises that nothing deeper than it allows reaches the
// recursive parser; a parsed document nested deeper than that is a finding, as is
// any crash or sanitizer report.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/config/XmlUtil.h"

namespace {

// The guard's limit (XmlUtil.cpp).
constexpr int kMaxDepth = 256;

int depthOf(const TiXmlNode* root) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> open{{root, 0}};
    while (!open.empty()) {
        auto [node, depth] = open.back();
        open.pop_back();
        if (node->ToElement() && depth > deepest) deepest = depth;
        for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) open.push_back({c, depth + 1});
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument doc;
    std::string error;
    if (!xmlutil::parse(text, doc, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (depthOf(&doc) > kMaxDepth) std::abort();
    (void)xmlutil::print(doc);
    return 0;
}
