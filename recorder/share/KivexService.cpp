/*
 * Turns the service's XML log-on answer into the fields of KivexService. readFile loads the whole
 * file, refuses anything past kMaxAnswer and hands the text to readText. readText clears the
 * object, parses with the guarded parser, checks the root element and then lets Reader walk the
 * tree depth first. Reader writes straight into the object's members through its references, so
 * whatever was stored before a failing element stays.
 */
#include "recorder/share/KivexService.h"

#include <tinyxml.h>

#include "common/config/XmlUtil.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace {

// A log-on answer is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;

// Case-insensitive match on the attribute value: "True" and "TRUE" give true, while a missing
// attribute, "1" or "yes" give false.
bool isTrue(const char* v) {
    if (!v) return false;
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == "true";
}

// An element with no text yields an empty string rather than a null pointer.
std::string textOf(const TiXmlElement* e) {
    const char* t = e->GetText();
    return t ? t : "";
}

struct Reader {
    KivexService& out;
    std::vector<KivexCommunity>& communities;
    std::string& status;
    std::string& uploadUrl;
    std::string& uploadYouTubeUrl;
    std::string& error;
    bool legacy;
    std::string defaultId;
    // An index, not a pointer: the list grows while it is read.
    int currentIndex = -1;
    KivexCommunity* cur() { return currentIndex < 0 ? nullptr : &communities[static_cast<std::size_t>(currentIndex)]; }

    // Handles one element, then its children in document order. An element name not listed here
    // stores nothing, but its children are still visited. The first failure stops the whole walk.
    bool visit(const TiXmlElement* e) {
        const std::string name = e->ValueStr();
        if (name == "AuthenticationStatus") status = textOf(e);
        else if (name == "UploadUrl") uploadUrl = textOf(e);
        else if (name == "UploadYouTubeUrl") uploadYouTubeUrl = textOf(e);
        else if (name == "Communities") {
            // Set before the children are visited, so each Community inside this element compares
            // its id against it.
            if (const char* d = e->Attribute("default")) defaultId = d;
        } else if (name == "Community") {
            const char* id = e->Attribute("id");
            const char* title = e->Attribute("title");
            if (!id) return fail("Invalid xml. Missing Community.id");
            if (!title) return fail("Invalid xml. Missing Community.title");
            KivexCommunity c;
            c.id = id;
            c.title = title;
            c.uploadAllowed = isTrue(e->Attribute("uploadAllowed"));
            c.inviteAllowed = isTrue(e->Attribute("inviteAllowed"));
            c.youTubeAllowed = isTrue(e->Attribute("youTubeAllowed"));
            if (const char* m = e->Attribute("msg")) c.msg = m;
            c.isDefault = c.id == defaultId;
            communities.push_back(c);
            // Later Category and AccessOption elements attach to this newest community until
            // another Community element appears.
            currentIndex = static_cast<int>(communities.size()) - 1;
        } else if (name == "Categories") {
            if (!cur()) return fail("Invalid Xml. Categories defined outside community.");
        } else if (name == "Category") {
            const char* id = e->Attribute("id");
            const char* title = e->Attribute("title");
            if (!id) return fail("Invalid xml. Missing Category.id");
            if (!title) return fail("Invalid xml. Missing Category.title");
            if (cur()) cur()->categories.push_back({id, title});
        } else if (name == "AccessOptions") {
            if (!cur()) return fail("Invalid Xml. AccessOptions defined outside community.");
        } else if (name == "AccessOption") {
            const char* id = e->Attribute("id");
            const char* title = e->Attribute("title");
            if (!id) return fail("Invalid xml. Missing AccessOption.id");
            if (!title) return fail("Invalid xml. Missing AccessOption.title");
            KivexAccessOption o{id, title, e->Attribute("msg") ? e->Attribute("msg") : "", isTrue(e->Attribute("disabled"))};
            if (cur()) cur()->accessOptions.push_back(o);
        } else if (name == "Id" || name == "Title") {
            if (!legacy) return fail("Invalid xml. Id element invalid in non-legacy file");
            if (KivexCommunity* k = cur()) {
                // Legacy answers list categories as loose Id and Title elements. A new category
                // starts when none exists yet, or when an Id arrives and the last category already
                // has an id. A Title always fills the last one. For Id A, Title X, Id B, Title Y
                // this gives {A, X} and {B, Y}.
                if (k->categories.empty() || (name == "Id" && !k->categories.back().id.empty())) k->categories.push_back({});
                (name == "Id" ? k->categories.back().id : k->categories.back().title) = textOf(e);
            }
        }
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            if (!visit(c)) return false;
        return true;
    }
    bool fail(const char* text) {
        error = text;
        return false;
    }
};

}  // namespace

bool KivexService::readFile(const std::string& path, const std::string& serviceDomain) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot read " + path;
        return false;
    }
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.size() > kMaxAnswer) {
        error_ = "the answer is too large";
        return false;
    }
    return readText(text, serviceDomain);
}

bool KivexService::readText(const std::string& xml, const std::string& serviceDomain) {
    *this = KivexService();
    TiXmlDocument doc;
    // The answer comes from the network: the guarded parser refuses nesting that
    // would exhaust the stack in TinyXML and in the walk below.
    std::string why;
    if (!xmlutil::parse(xml, doc, why)) {
        error_ = why;
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (root->ValueStr() != "KivexService") {
        error_ = "not a log-on answer";
        return false;
    }
    // An answer whose root has no ver attribute is treated as the old format.
    legacy_ = root->Attribute("ver") == nullptr;
    if (legacy_) {
        // The old format names no communities: one that allows everything.
        KivexCommunity c;
        c.id = "1";
        c.title = serviceDomain;
        c.uploadAllowed = c.inviteAllowed = c.youTubeAllowed = c.isDefault = true;
        c.accessOptions = {{"0", "Private", "", false}, {"1", "Public", "", false}};
        communities_.push_back(c);
    }
    Reader r{*this, communities_, status_, uploadUrl_, uploadYouTubeUrl_, error_, legacy_, {}, -1};
    // Legacy categories then land in the built-in community until a Community element moves the
    // index.
    if (legacy_) r.currentIndex = 0;
    for (const TiXmlElement* c = root->FirstChildElement(); c; c = c->NextSiblingElement())
        if (!r.visit(c)) return false;
    return true;
}
