// The guarded XML parser every reader of outside data goes through: nesting deep
// enough to exhaust the recursive parser's stack is refused however it is dressed.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "common/config/XmlUtil.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

constexpr int kDeep = 60000;

TEST(XmlUtil, DeepNestingIsRefusedWhateverHidesIt) {
    struct Case {
        const char* what;
        std::string xml;
    } cases[] = {
        {"plain", "<r>" + repeat("<a>", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"a quoted \"/>\" in every tag", "<r>" + repeat("<a x=\"/>\">", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"a quoted \"/>\" after spaces", "<r>" + repeat("<a x = '/>' >", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"end tags in CDATA first",
         "<r><![CDATA[" + repeat("</a>", kDeep) + "]]>" + repeat("<a>", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"end tags in a comment first",
         "<r><!--" + repeat("</a>", kDeep) + "-->" + repeat("<a>", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"end tags in an attribute first",
         "<r x=\"" + repeat("</a>", kDeep) + "\">" + repeat("<a>", kDeep) + repeat("</a>", kDeep) + "</r>"},
        {"stray end tags first", repeat("</a>", kDeep) + "<r>" + repeat("<a>", kDeep) + repeat("</a>", kDeep) + "</r>"},
    };
    for (const auto& c : cases) {
        TiXmlDocument doc;
        std::string error;
        EXPECT_FALSE(xmlutil::parse(c.xml, doc, error)) << c.what;
        EXPECT_EQ(error, "elements nested too deeply") << c.what;
    }
}

TEST(XmlUtil, OrdinaryMarkupStillReads) {
    const char* docs[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE r><r><a x=\"/>\" y='>'>t</a><b/><!-- </r> --><![CDATA[</r>]]></r>",
        "<r>" "<a><a><a><a><a><a><a><a><a><a></a></a></a></a></a></a></a></a></a></a>" "</r>",
    };
    for (const char* xml : docs) {
        TiXmlDocument doc;
        std::string error;
        EXPECT_TRUE(xmlutil::parse(xml, doc, error)) << xml << ": " << error;
    }
}

// TinyXML steps over a character by the length its first byte announces; a
// sequence cut short at the end of the text once took it past the end.
TEST(XmlUtil, BrokenUtf8IsReadSafelyAndValidUtf8Kept) {
    const std::string cut[] = {
        std::string("<\xe1\xe1\xe1\xe1\xe1\xff\xff\xff\xff\xe1\xe1\xff\xe1>\xf1\xff"),
        std::string("<r>\xf1"),
        std::string("<r a=\"\xf0\x9f\"/>"),
        std::string("<\xf0"),
    };
    for (const std::string& xml : cut) {
        TiXmlDocument doc;
        std::string error;
        (void)xmlutil::parse(xml, doc, error);  // the sanitizers watch the reading
    }
    TiXmlDocument doc;
    std::string error;
    ASSERT_TRUE(xmlutil::parse("<r><a>gr\xc3\xa5</a><b>x\xe9y</b></r>", doc, error)) << error;
    EXPECT_STREQ(doc.RootElement()->FirstChildElement("a")->GetText(), "gr\xc3\xa5");
    EXPECT_STREQ(doc.RootElement()->FirstChildElement("b")->GetText(), "x?y");
}

}  // namespace
