// Numbered texts from XLIFF language files: culture choice, file lookup, list
// building and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/lang/CLanguageRes.h"
#include "common/user_env.h"

namespace {

using usertest::writeText;

// The source text and any alt pieces are inserted raw, so callers must escape '&' as "&amp;"
// themselves, as unit 5 does.
std::string unit(int id, const std::string& source, const std::string& alt = {}) {
    return "<trans-unit id=\"" + std::to_string(id) + "\"><source>" + source + "</source>" + alt +
           "</trans-unit>";
}

// Each translation is one alt-trans whose target carries the culture in xml:lang.
std::string alt(const std::string& lang, const std::string& text) {
    return "<alt-trans><target xml:lang=\"" + lang + "\">" + text + "</target></alt-trans>";
}

// Wraps the units in an XLIFF 1.2 document whose source language is en-US.
std::string xliff(const std::string& units) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">"
           "<file source-language=\"en-US\" datatype=\"plaintext\" original=\"t\"><body>" +
           units + "</body></file></xliff>\n";
}

class LanguageTest : public usertest::UserEnv {
protected:
    // Writes two files. LumLang.xml holds the English sources with Swedish and Finnish
    // alternatives, and unit 4 is deliberately placed after unit 5. The German file lacks unit 2
    // and jumps to 7, so gaps can be checked.
    void SetUp() override {
        UserEnv::SetUp();
        folder = root + "/lang";
        writeText(folder + "/LumLang.xml",
                  xliff(unit(1, "Record", alt("sv-SE", "Spela in") + alt("fi-FI", "Nauhoita")) +
                        unit(2, "Stop", alt("sv-SE", "Stoppa")) +
                        unit(5, "Save &amp; share", alt("sv-SE", "Spara &amp; dela")) +
                        unit(4, "late and out of order", alt("sv-SE", "sent"))));
        writeText(folder + "/LumLang_de-DE.xml",
                  xliff(unit(1, "Record", alt("de-DE", "Aufnehmen")) +
                        unit(3, "Pause", alt("de-DE", "Pause")) +
                        unit(7, "Stop", alt("de-DE", "Anhalten"))));
    }

    // A missing text reads as a single space. Checking from -1 to 9 covers negative, zero and
    // past-the-end numbers.
    static void expectAllSpaces(const CLanguageRes& res) {
        for (int n = -1; n < 10; ++n) EXPECT_EQ(res.text(n), u" ") << n;
    }

    std::string folder;
};

// English is read from the source elements, with entities decoded; textUtf8 returns the same text
// encoded as UTF-8.
TEST_F(LanguageTest, EnglishComesFromTheSources) {
    CLanguageRes res("en-US", folder);
    EXPECT_EQ(res.text(1), u"Record");
    EXPECT_EQ(res.text(2), u"Stop");
    EXPECT_EQ(res.text(5), u"Save & share");
    EXPECT_EQ(res.textUtf8(5), "Save & share");
}

// Swedish is read from the alt-trans targets of the shared file, not from a file of its own.
TEST_F(LanguageTest, SwedishComesFromTheAltTransTargetsOfTheSameFile) {
    CLanguageRes res("sv-SE", folder);
    EXPECT_EQ(res.text(1), u"Spela in");
    EXPECT_EQ(res.text(5), u"Spara & dela");
    EXPECT_EQ(res.cultureName(), "sv-SE");
}

// German is read only from LumLang_de-DE.xml, so unit 2, which exists only in the shared file,
// reads as a space.
TEST_F(LanguageTest, OtherCulturesComeFromTheirOwnFile) {
    CLanguageRes res("de-DE", folder);
    EXPECT_EQ(res.text(1), u"Aufnehmen");
    EXPECT_EQ(res.text(2), u" ");
    EXPECT_EQ(res.text(7), u"Anhalten");
    EXPECT_EQ(CLanguageRes::fileName("de-DE"), "LumLang_de-DE.xml");
    EXPECT_EQ(CLanguageRes::fileName("en-US"), "LumLang.xml");
    EXPECT_EQ(CLanguageRes::fileName("sv-SE"), "LumLang.xml");
}

// Numbers must rise through the file. Unit 4 comes after unit 5 and is dropped, and 0, negatives
// and numbers past the last unit all read as a space.
TEST_F(LanguageTest, GapsAreSpacesAndOutOfOrderNumbersAreIgnored) {
    CLanguageRes res("en-US", folder);
    EXPECT_EQ(res.text(3), u" ");
    EXPECT_EQ(res.text(4), u" ") << "unit 4 came after unit 5 and is ignored";
    EXPECT_EQ(res.text(0), u" ");
    EXPECT_EQ(res.text(-3), u" ");
    EXPECT_EQ(res.text(6), u" ");
    EXPECT_EQ(res.text(100000), u" ");
}

// culture(n) counts from 1 over the alternative languages, here 1 gives sv-SE and 2 gives fi-FI.
// Both 0 and 3 give an empty string.
TEST_F(LanguageTest, CulturesAreListedFromTheFirstUnit) {
    CLanguageRes res("en-US", folder);
    EXPECT_EQ(res.culture(1), "sv-SE");
    EXPECT_EQ(res.culture(2), "fi-FI");
    EXPECT_EQ(res.culture(3), "");
    EXPECT_EQ(res.culture(0), "");
    EXPECT_EQ(res.cultures(), (std::vector<std::string>{"sv-SE", "fi-FI"}));
}

// A missing file, truncated XML and a file of non-text bytes all leave every text as a space.
TEST_F(LanguageTest, MissingOrUnreadableFilesGiveSpaces) {
    expectAllSpaces(CLanguageRes("fr-FR", folder));
    writeText(folder + "/LumLang_xx-XX.xml", "<xliff><file><body><trans-unit id=\"1\"><sou");
    expectAllSpaces(CLanguageRes("xx-XX", folder));
    writeText(folder + "/LumLang_yy-YY.xml", std::string("\xff\xfe\x00garbage", 10));
    expectAllSpaces(CLanguageRes("yy-YY", folder));
    // A huge text number must not make a huge list.
    writeText(folder + "/LumLang_zz-ZZ.xml",
              xliff(unit(1, "a", alt("zz-ZZ", "one")) + unit(2000000000, "b", alt("zz-ZZ", "big"))));
    // A unit numbered 2000000000 beside unit 1 must not break loading: text 1 still loads, and the
    // huge number reads as a space.
    CLanguageRes big("zz-ZZ", folder);
    EXPECT_EQ(big.text(1), u"one");
    EXPECT_EQ(big.text(2000000000), u" ");
}

TEST_F(LanguageTest, CultureThatLooksLikeAPathIsRefused) {
    // Would resolve to <root>/evil.xml through a folder named "LumLang_..".
    std::filesystem::create_directories(folder + "/LumLang_..");
    writeText(folder + "/evil.xml", xliff(unit(1, "x", alt("../evil", "escaped"))));
    // Each refused culture also loads nothing, even though a folder and file exist that the path
    // would reach.
    for (const char* bad : {"../evil", "a/b", "..", "", "de DE", "de-DE\n"}) {
        EXPECT_FALSE(CLanguageRes::validCulture(bad)) << bad;
        expectAllSpaces(CLanguageRes(bad, folder));
    }
    // Letters, hyphens and underscores pass, as "zh-Hans_CN" shows.
    EXPECT_TRUE(CLanguageRes::validCulture("zh-Hans_CN"));
}

// The given folder does not exist, so the file must come from the current folder. The folder only
// matters during construction, so it is restored right after.
TEST_F(LanguageTest, FileIsLookedUpInTheCurrentFolderWhenNotInTheGivenOne) {
    writeText(root + "/cwd/LumLang_nl-NL.xml", xliff(unit(1, "Record", alt("nl-NL", "Opnemen"))));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root + "/cwd");
    CLanguageRes res("nl-NL", root + "/nowhere");
    std::filesystem::current_path(previous);
    EXPECT_EQ(res.text(1), u"Opnemen");
}

// load replaces the whole text set. Text 5 from the English load is gone because the German file
// has no unit 5.
TEST_F(LanguageTest, ReloadReplacesTheTexts) {
    CLanguageRes res("en-US", folder);
    res.load("de-DE", folder);
    EXPECT_EQ(res.text(1), u"Aufnehmen");
    EXPECT_EQ(res.text(5), u" ");
    EXPECT_EQ(res.cultureName(), "de-DE");
}

// The file that ships beside the programs (the build copies it there, so the
// program-folder lookup finds it from any current folder).
TEST_F(LanguageTest, ShippedFileHasEnglishAndSwedishForEveryText) {
    // The current folder is moved to the temporary root so the default lookup can find only the
    // file beside the program.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root);
    CLanguageRes en("en-US");
    CLanguageRes sv("sv-SE");
    std::filesystem::current_path(previous);
    EXPECT_EQ(en.text(3), u"Record");
    EXPECT_EQ(sv.text(3), u"Spela in");
    EXPECT_EQ(sv.text(89), u"Avbryt");
    EXPECT_EQ(en.cultures(), std::vector<std::string>{"sv-SE"});
    int count = 0;
    // Every number from 1 to 399 must have both English and Swedish, or neither.
    for (int n = 1; n < 400; ++n) {
        if (en.text(n) == u" ") {
            EXPECT_EQ(sv.text(n), u" ") << n;
            continue;
        }
        ++count;
        EXPECT_NE(sv.text(n), u" ") << "no Swedish for text " << n;
    }
    EXPECT_GT(count, 250);
    // These numbers must exist in the shipped file.
    for (int n : {52, 59, 60, 88, 89, 169, 274, 281, 289, 342, 372})
        EXPECT_NE(en.text(n), u" ") << n;
}

}  // namespace
