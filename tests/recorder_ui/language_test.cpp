// The recorder's texts come from the language file of the chosen culture; a
// missing or damaged file leaves single spaces and nothing worse.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/lang/CLanguageRes.h"
#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

// Returns an empty string when LUMORA_DATA_DIR is unset, and the Swedish test then skips instead
// of loading languages from nowhere.
std::string dataDir() {
    const char* d = std::getenv("LUMORA_DATA_DIR");
    return d ? d : std::string();
}

// A menu text as the user reads it: no mnemonic marks, no key hint after a tab.
std::string shown(std::string s) {
    // Example: "&Record\tF9" loses its '&' to give "Record\tF9", then is cut at the tab to
    // "Record" before trimming.
    s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
    const auto tab = s.find('\t');
    if (tab != std::string::npos) s.resize(tab);
    return trimmed(s);
}

// Gathers the trimmed texts for ids 1 to 999 into a set, so duplicates collapse and each shown
// menu text can be looked up as a member of the Swedish file.
std::set<std::string> allTexts(const CLanguageRes& res) {
    std::set<std::string> out;
    for (int n = 1; n < 1000; ++n) out.insert(trimmed(res.textUtf8(n)));
    return out;
}

class RecorderUiLanguages : public RecorderUiTest {};

TEST_F(RecorderUiLanguages, SwedishCultureShowsSwedishMenusAndControlPad) {
    if (dataDir().empty()) GTEST_SKIP() << "LUMORA_DATA_DIR is not set (ctest sets it)";
    const CLanguageRes sv("sv-SE", dataDir()), en("en-US", dataDir());
    // Id 3 is the Record text here; if Swedish and English were equal, the checks below could not
    // tell the cultures apart.
    ASSERT_NE(sv.textUtf8(3), en.textUtf8(3)) << "the language file has no Swedish text for Record";
    cfg->languagePref = "sv-SE";
    startDorvin();
    Face f = waitPadFace(gui::Ready);

    bool swedishRecord = false, englishRecord = false;
    for (const auto& t : f.padTexts()) {
        // Swedish is found as a substring of any pad text, while English counts only on an exact
        // trimmed match.
        swedishRecord = swedishRecord || t.find(sv.textUtf8(3)) != std::string::npos;
        englishRecord = englishRecord || trimmed(t) == en.textUtf8(3);
    }
    EXPECT_TRUE(swedishRecord) << "no \"" << sv.textUtf8(3) << "\" on the Control Pad: " << f.raw();
    EXPECT_FALSE(englishRecord) << f.raw();

    clickTray(3);
    f = waitFace([](const Face& x) { return x.menuVisible() && !x.menuItems().empty(); }, kStepMs, "the tray menu");
    const auto svTexts = allTexts(sv);
    auto record = f.menuItem("mnu32801");
    ASSERT_TRUE(record) << f.raw();
    EXPECT_NE(shown(record->text), "Record");
    for (const auto& item : f.menuItems()) {
        const std::string s = shown(item.text);
        if (s.empty()) continue;  // separators
        EXPECT_TRUE(svTexts.count(s)) << item.name << " shows \"" << s << "\", not a Swedish text";
    }
    // Escape closes the tray menu so the recorder is checked alive with no menu open.
    desktop_->key("Escape");
    EXPECT_TRUE(dorvinAlive());
}

// One broken-language case: the culture asked for, the file body written for it, and a substring
// expected in the recorder's log.
struct BrokenLanguage {
    const char* name;
    const char* culture;
    const char* fileContent;  // null: no file at all
    const char* logged;       // what the recorder's log says about it
};

// Names the case in test listings (the default prints the bytes, addresses included).
void PrintTo(const BrokenLanguage& c, std::ostream* os) { *os << c.name; }

class RecorderUiLanguageFallback : public RecorderUiTest, public ::testing::WithParamInterface<BrokenLanguage> {};

TEST_P(RecorderUiLanguageFallback, TextsShowAsSpacesAndTheProgramWorks) {
    const auto& c = GetParam();
    const std::string dir = root + "/lang";
    std::filesystem::create_directories(dir);
    // The file goes into a fresh lang folder under root only when there is content, so the Missing
    // case starts with an empty folder.
    if (c.fileContent) proctest::writeText(dir + "/" + CLanguageRes::fileName(c.culture), c.fileContent);
    cfg->languagePref = c.culture;
    startDorvin({}, dir);
    Face f = waitPadFace(gui::Ready);
    auto record = f.padControl("btn1054");
    ASSERT_TRUE(record) << f.raw();
    // Both caption and tooltip must trim to nothing, so the fall-back is whitespace and not a
    // built-in English text.
    EXPECT_EQ(trimmed(record->text), "") << "the Record caption is not the fall-back";
    EXPECT_EQ(trimmed(record->tooltip), "") << "the Record tooltip is not the fall-back";
    for (const auto& t : f.padTexts()) EXPECT_EQ(t.find("Record"), std::string::npos) << t;
    EXPECT_TRUE(logHas(c.logged, kStepMs)) << "the log does not say \"" << c.logged << "\"";

    clickTray(3);
    f = waitFace([](const Face& x) { return x.menuVisible() && !x.menuItems().empty(); }, kStepMs, "the tray menu");
    auto item = f.menuItem("mnu32801");
    ASSERT_TRUE(item) << f.raw();
    EXPECT_EQ(shown(item->text), "");
    desktop_->key("Escape");
    // Waiting for the menu to close keeps the pad click in recordFromPad from landing on it.
    f = waitFace([](const Face& x) { return !x.menuVisible(); }, kStepMs, "the menu to close");

    // Still a working recorder.
    recordFromPad();
    EXPECT_TRUE(dorvinAlive());
}

// Missing has no de-DE file; Malformed is an XLIFF file cut off inside a trans-unit, and only its
// file name and a colon are expected in the log. The lambda names each case by its name field.
INSTANTIATE_TEST_SUITE_P(
    Files, RecorderUiLanguageFallback,
    ::testing::Values(BrokenLanguage{"Missing", "de-DE", nullptr, "language file LumLang_de-DE.xml not found"},
                      BrokenLanguage{"Malformed", "xx-XX",
                                     "<?xml version=\"1.0\"?>\n<xliff version=\"1.2\" "
                                     "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file>"
                                     "<body><trans-unit id=\"3\"><source>Rec",
                                     "LumLang_xx-XX.xml: "}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace uitest
