/*
 * Loads one culture's numbered texts from an XLIFF language file and hands them out under a mutex.
 * load checks the culture name, takes the first of the given folder, the current folder and
 * folders.dataFolder() that holds the file, reads at most 4 MiB of it, parses it, and walks every
 * xliff/file/body/trans-unit element whatever its namespace prefix. For en-US each unit's source
 * text is kept; for any other culture, the alt-trans target whose language matches the culture is
 * kept. The first unit's alt-trans targets also supply the list of cultures on offer. Results are
 * built in locals and swapped in under the lock at the end. A failed or throwing load therefore
 * still replaces the old texts with empty lists, and readers see either the old set or the new
 * one.
 */
#include "common/lang/CLanguageRes.h"

#include <tinyxml.h>

#include <cstdlib>
#include <exception>

#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "common/folders/CSpecialFolders.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "platform/Text.h"

namespace {

// Language files hold a few hundred short texts.
constexpr std::size_t kMaxFileBytes = 4 << 20;
// Text numbers beyond this are not ours; a stray huge id must not make the list
// fill millions of placeholder entries.
constexpr long kMaxTextNumber = 65535;

// Returned for any text number that was not loaded, and used to fill gaps left by skipped ids.
const std::u16string kSpace = u" ";

// Element name without a namespace prefix (the files use the XLIFF namespace,
// either as default or with a prefix).
std::string localName(const TiXmlElement* e) {
    const std::string& v = e->ValueStr();
    // Splits at the first colon, so "x:trans-unit" gives "trans-unit" and a name with no colon
    // comes back whole.
    const auto colon = v.find(':');
    return colon == std::string::npos ? v : v.substr(colon + 1);
}

template <typename F>
void forEachChild(const TiXmlElement* parent, const char* name, F f) {
    for (const TiXmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        if (localName(e) == name) f(e);
}

// The element's string value: all text below it, in order.
void collectText(const TiXmlNode* node, std::string& out) {
    // Recurses into child elements so that nested markup inside a text still adds its words. Node
    // kinds other than text and element, such as comments, add nothing.
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
        if (const TiXmlText* t = c->ToText())
            out += t->ValueStr();
        else if (c->ToElement())
            collectText(c, out);
    }
}

const char* langOf(const TiXmlElement* e) { return e->Attribute("xml:lang"); }

// Every trans-unit of the document, in order.
template <typename F>
void forEachUnit(const TiXmlElement* root, F f) {
    // Any root other than xliff yields no units, and the load ends with an empty list.
    if (localName(root) != "xliff") return;
    forEachChild(root, "file", [&](const TiXmlElement* file) {
        forEachChild(file, "body", [&](const TiXmlElement* body) {
            forEachChild(body, "trans-unit", f);
        });
    });
}

}  // namespace

CLanguageRes& CLanguageRes::instance() {
    // Built once, on the first call, from the configuration's languagePref. Later culture changes
    // reload this same object through load.
    static CLanguageRes res(CConfig::instance().languagePref);
    return res;
}

CLanguageRes::CLanguageRes(const std::string& culture, const std::string& folder) {
    load(culture, folder);
}

bool CLanguageRes::validCulture(const std::string& culture) {
    if (culture.empty() || culture.size() > 64) return false;
    for (char c : culture) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string CLanguageRes::fileName(const std::string& culture) {
    // en-US and sv-SE share the base file; every other valid culture gets its own suffixed file.
    if (culture == "en-US" || culture == "sv-SE") return "LumLang.xml";
    return "LumLang_" + culture + ".xml";
}

void CLanguageRes::load(const std::string& culture, const std::string& folder) {
    std::vector<std::u16string> texts;
    std::vector<std::string> cultures;
    try {
        if (!validCulture(culture)) {
            // A rejected name is still logged, cut to 64 bytes with control characters shown as
            // "?". It is then stored as culture_ along with empty lists.
            std::string shown = culture.substr(0, 64);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20) c = '?';  // keep the log one line
            logLine(2, "CLanguageRes::load - invalid culture name \"" + shown + "\"");
        } else {
            const std::string name = fileName(culture);
            auto& folders = CSpecialFolders::instance();
            std::string path;
            // An empty folder argument is skipped. The first existing candidate wins even if it
            // then fails to read or parse; the search does not fall back to the next folder.
            for (const std::string& dir : {folder, std::string("."), folders.dataFolder()}) {
                if (dir.empty()) continue;
                const std::string candidate = workpaths::join(dir, name);
                if (folders.exists(candidate)) {
                    path = candidate;
                    break;
                }
            }
            std::string content;
            TiXmlDocument doc;
            std::string error;
            if (path.empty()) {
                logLine(2, "CLanguageRes::load - language file " + name + " not found");
            } else if (fileio::readFile(path, content, kMaxFileBytes) != fileio::ReadResult::Ok) {
                logLine(2, "CLanguageRes::load - unable to read " + path);
            } else if (!xmlutil::parse(content, doc, error)) {
                logLine(2, "CLanguageRes::load - " + path + ": " + error);
            } else {
                const bool english = culture == "en-US";
                bool first = true;
                auto add = [&](const TiXmlElement* unit, const TiXmlElement* textElement) {
                    const char* id = unit->Attribute("id");
                    // A missing or non-numeric id gives 0, which the next check always rejects.
                    const long n = id ? std::strtol(id, nullptr, 10) : 0;
                    // Numbers must ascend; later, smaller ones are ignored.
                    if (n <= static_cast<long>(texts.size()) || n > kMaxTextNumber) return;
                    std::string value;
                    collectText(textElement, value);
                    texts.resize(static_cast<std::size_t>(n - 1), kSpace);
                    texts.push_back(platform::utf8ToUtf16(value));
                };
                forEachUnit(doc.RootElement(), [&](const TiXmlElement* unit) {
                    // Only the first unit is looked at here, so a culture listed only in later
                    // units is not offered.
                    if (first) {
                        // The first unit's translations name the cultures on offer.
                        forEachChild(unit, "alt-trans", [&](const TiXmlElement* alt) {
                            forEachChild(alt, "target", [&](const TiXmlElement* target) {
                                // The target's own xml:lang is preferred; the enclosing
                                // alt-trans's language is used only when the target has none.
                                const char* lang = langOf(target) ? langOf(target) : langOf(alt);
                                if (lang && *lang) cultures.emplace_back(lang);
                            });
                        });
                        first = false;
                    }
                    if (english) {
                        forEachChild(unit, "source",
                                     [&](const TiXmlElement* source) { add(unit, source); });
                        return;
                    }
                    forEachChild(unit, "alt-trans", [&](const TiXmlElement* alt) {
                        forEachChild(alt, "target", [&](const TiXmlElement* target) {
                            const char* lang = langOf(target) ? langOf(target) : langOf(alt);
                            // The match is exact and case-sensitive, so "de-de" would not pick up
                            // targets marked "de-DE".
                            if (lang && culture == lang) add(unit, target);
                        });
                    });
                });
                logLine(5, "CLanguageRes::load - " + std::to_string(texts.size()) +
                               " texts for " + culture + " from " + path);
            }
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("CLanguageRes::load - error: ") + e.what());
    }
    // The lock is held only for the swap, so reads during the file parse keep getting the previous
    // texts.
    std::lock_guard lock(mutex_);
    culture_ = culture;
    texts_ = std::move(texts);
    cultures_ = std::move(cultures);
}

std::u16string CLanguageRes::text(int n) const {
    std::lock_guard lock(mutex_);
    // Valid numbers run from 1 to the list size. For example, with 10 texts, text(10) returns
    // index 9 and text(11) returns a space.
    if (n <= 0 || static_cast<std::size_t>(n) > texts_.size()) return kSpace;
    return texts_[static_cast<std::size_t>(n - 1)];
}

std::string CLanguageRes::textUtf8(int n) const { return platform::utf16ToUtf8(text(n)); }

std::string CLanguageRes::culture(int i) const {
    std::lock_guard lock(mutex_);
    // Counts from 1 like text numbers, so culture(1) is the first language listed in the file.
    if (i <= 0 || static_cast<std::size_t>(i) > cultures_.size()) return {};
    return cultures_[static_cast<std::size_t>(i - 1)];
}

std::vector<std::string> CLanguageRes::cultures() const {
    std::lock_guard lock(mutex_);
    return cultures_;
}

std::string CLanguageRes::cultureName() const {
    std::lock_guard lock(mutex_);
    return culture_;
}
