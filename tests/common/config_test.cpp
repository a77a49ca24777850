// The settings file: reading rules, defaults, protected values, what is written
// and in which order, and damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/Version.h"
#include "common/config/CConfig.h"
#include "common/user_env.h"

namespace {

using usertest::readText;
using usertest::writeText;

class ConfigTest : public usertest::UserEnv {
protected:
    // All settings live under this folder in the test root; file() is the path CConfig is expected
    // to derive from it.
    std::string base() const { return root + "/base"; }
    std::string file() const { return base() + "/Kivex/Kivex.xml"; }

    // A settings file with the given elements under config/application.
    void writeSettings(const std::string& elements) {
        // Wraps the elements in a full document with declaration and config/application nesting.
        // elements is inserted raw, so callers pass ready XML.
        writeText(file(), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<config><application>" +
                              elements + "</application></config>\n");
    }

    // Returns a fresh CConfig by value, loaded from base() for the given program. Each call
    // rereads the file, so a test sees what load makes of the file as it is at that moment.
    CConfig loaded(CConfig::Program program = CConfig::Program::Engine) {
        CConfig c(program);
        c.setBaseFolder(base());
        c.load();
        return c;
    }

    // Names of the elements under config/application of a written file, in order.
    static std::vector<std::string> elementNames(const std::string& path) {
        // A parse failure is recorded but the (empty) list is still returned, so the caller's
        // comparison fails too instead of crashing.
        TiXmlDocument doc;
        EXPECT_TRUE(doc.LoadFile(path.c_str())) << path;
        std::vector<std::string> names;
        TiXmlElement* root = doc.RootElement();
        if (!root) return names;
        TiXmlElement* app = root->FirstChildElement("application");
        // Walks only elements, so comments and text under application are skipped; a missing
        // application element gives an empty list.
        for (TiXmlElement* e = app ? app->FirstChildElement() : nullptr; e;
             e = e->NextSiblingElement())
            names.push_back(e->ValueStr());
        return names;
    }

    static std::string elementText(const std::string& path, const std::string& name) {
        TiXmlDocument doc;
        doc.LoadFile(path.c_str());
        // Each step of a TiXmlHandle chain tolerates a missing element, and ToElement then yields
        // null instead of crashing.
        TiXmlElement* e = TiXmlHandle(&doc)
                              .FirstChildElement("config")
                              .FirstChildElement("application")
                              .FirstChildElement(name.c_str())
                              .ToElement();
        // Gives the empty string both for a missing element and for one with no text, so callers
        // cannot tell the two apart.
        return e && e->GetText() ? e->GetText() : "";
    }
};

TEST_F(ConfigTest, BooleanIsFalseOnlyForTheWordFalse) {
    struct Case {
        const char* element;
        bool expected;
    } cases[] = {
        {"<recordAudio/>", true},
        {"<recordAudio></recordAudio>", true},
        {"<recordAudio>FALSE</recordAudio>", false},
        {"<recordAudio>false</recordAudio>", false},
        {"<recordAudio>FaLsE</recordAudio>", false},
        {"<recordAudio>no</recordAudio>", true},
        {"<recordAudio>0</recordAudio>", true},
    };
    // Each case rewrites the file and reloads it. Only the word false, in any letter case, reads
    // as false; a self-closing or empty element, no, and 0 all read as true.
    for (const auto& c : cases) {
        writeSettings(c.element);
        EXPECT_EQ(loaded().recordAudio, c.expected) << c.element;
    }
}

// The prefix chooses the base: 0x is hex (0x78 = 120), a leading 0 is octal (010 = 8), and
// anything else is decimal. Empty or non-numeric text gives 0, and 99999999999 is clamped to the
// 32-bit maximum 2147483647.
TEST_F(ConfigTest, IntegerTakesItsBaseFromThePrefix) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"0x78", 120}, {"010", 8}, {"376", 376}, {"-1", -1}, {"", 0}, {"abc", 0},
        {"99999999999", 2147483647},
    };
    for (const auto& c : cases) {
        writeSettings(std::string("<zoomKey>") + c.text + "</zoomKey>");
        EXPECT_EQ(loaded().zoomKey, c.expected) << c.text;
    }
    // usageReport is 64-bit: 0x100000000 = 4294967296 is kept, one past the 32-bit range.
    writeSettings("<usageReport>0x100000000</usageReport>");
    EXPECT_EQ(loaded().usageReport, 0x100000000LL);
}

TEST_F(ConfigTest, TheDisplayModeToRecordInDefaultsToTheCurrentOne) {
    // The display-mode defaults come from the X server named by DISPLAY; without one the test
    // cannot know the expected mode.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test run's X server (scripts/test)";
    // The test run's server is 1920x1080 at depth 24 (32 bits a pixel); Xvfb tells no rate.
    writeSettings("");
    CConfig fresh = loaded();
    EXPECT_EQ(fresh.resizeDesktopWidth, 1920);
    EXPECT_EQ(fresh.resizeDesktopHeight, 1080);
    // Depth 24 is reported as 32 bits per pixel.
    EXPECT_EQ(fresh.resizeDesktopBpp, 32);
    EXPECT_EQ(fresh.resizeDesktopHz, 0);
    // Values in the file win.
    writeSettings("<resizeDesktopWidth>1280</resizeDesktopWidth><resizeDesktopHeight>720</resizeDesktopHeight>");
    CConfig stored = loaded();
    EXPECT_EQ(stored.resizeDesktopWidth, 1280);
    EXPECT_EQ(stored.resizeDesktopHeight, 720);
    // Only width and height were stored, yet bpp still comes from the display, so each of the four
    // fields defaults on its own.
    EXPECT_EQ(stored.resizeDesktopBpp, 32);
    // No display to ask: 0, which a recording reads as the current mode.
    writeSettings("");
    // The value is copied before unsetenv, and it is restored right after the load and before any
    // check, so a failing expectation cannot leave DISPLAY unset for later tests.
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    CConfig none = loaded();
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(none.resizeDesktopWidth, 0);
    EXPECT_EQ(none.resizeDesktopHeight, 0);
}

TEST_F(ConfigTest, PostProcessingFixesEmptyAndOutOfRangeValues) {
    writeSettings(
        "<skin>7</skin><logonPwd></logonPwd><recordingDevice></recordingDevice>"
        "<vncMode></vncMode><wbxpos></wbxpos><wbypos>250</wbypos><frameMode></frameMode>");
    CConfig c = loaded();
    // Empty and out-of-range values are replaced. skin 7 becomes 2; empty logonPwd gets its
    // missing-file default; an empty device becomes "0" with index 0; empty vncMode becomes
    // "local", which sets localVnc; empty wbxpos becomes -1 while the given wbypos 250 stays;
    // empty frameMode becomes "mirror".
    EXPECT_EQ(c.skin, 2);
    EXPECT_EQ(c.logonPwd, "zzzz");
    EXPECT_EQ(c.recordingDevice, "0");
    EXPECT_EQ(c.recordingDeviceIndex, 0);
    EXPECT_EQ(c.vncMode, "local");
    EXPECT_TRUE(c.localVnc);
    EXPECT_EQ(c.wbx, -1);
    EXPECT_EQ(c.wby, 250);
    EXPECT_EQ(c.frameMode, "mirror");

    // 0, 4 and -1 all fall back to 2, while 3 is kept below, so 4 is out of range while 3 is
    // accepted.
    for (int skin : {0, 4, -1}) {
        writeSettings("<skin>" + std::to_string(skin) + "</skin>");
        EXPECT_EQ(loaded().skin, 2) << skin;
    }
    writeSettings("<skin>3</skin><recordingDevice>2</recordingDevice><vncMode>remote</vncMode>"
                  "<youtubeDefault>true</youtubeDefault><kiosk>true</kiosk>");
    c = loaded();
    EXPECT_EQ(c.skin, 3);
    EXPECT_EQ(c.recordingDeviceIndex, 2);
    EXPECT_FALSE(c.localVnc);
    // kiosk overrides the file: youtubeDefault stays false even when stored as true.
    EXPECT_FALSE(c.youtubeDefault) << "never the default destination on a public computer";
}

// The sound choice and the desktop's level: what a file may hold, and what is used.
TEST_F(ConfigTest, SoundSourceAndDesktopVolumeTakeOnlyKnownValues) {
    const struct {
        const char* source;
        const char* volume;
        const char* usedSource;
        int usedVolume;
    } cases[] = {
        {"mic", "65535", "mic", 65535},         {"desktop", "0", "desktop", 0},
        {"both", "30000", "both", 30000},       {"", "", "mic", 0},
        {"speakers", "-5", "mic", 65535},       {"BOTH", "70000", "mic", 65535},
    };
    // Only the exact lower-case words mic, desktop and both are used; anything else, upper-case
    // BOTH included, falls back to mic. Volumes from 0 to 65535 are kept, -5 and 70000 become
    // 65535, and an empty volume reads as 0, as any empty integer does.
    for (const auto& c : cases) {
        writeSettings(std::string("<soundSource>") + c.source + "</soundSource><desktopVolume>" + c.volume +
                      "</desktopVolume>");
        CConfig cfg = loaded();
        EXPECT_EQ(cfg.soundSource, c.usedSource) << c.source;
        EXPECT_EQ(cfg.desktopVolume, c.usedVolume) << c.volume;
    }
    // A file from before these settings: the microphone at full level, as always.
    writeSettings("<volume>100</volume>");
    // The older volume element does not feed desktopVolume; both new settings take their
    // full-level defaults.
    CConfig old = loaded();
    EXPECT_EQ(old.soundSource, "mic");
    EXPECT_EQ(old.desktopVolume, 65535);
}

TEST_F(ConfigTest, UnknownElementsAreIgnoredAndLaterOnesWin) {
    // Element names match with case: ZoomKey and bogus are ignored. Of the two zoomKey elements,
    // the later one is applied last, giving 2.
    writeSettings("<zoomKey>1</zoomKey><ZoomKey>5</ZoomKey><bogus>x</bogus><zoomKey>2</zoomKey>");
    EXPECT_EQ(loaded().zoomKey, 2);
}

// A fresh installation letterboxes; a file that says either way keeps its word,
// and a file from before the setting existed gets the new default.
TEST_F(ConfigTest, KeepingTheAspectIsTheDefaultAndAStoredChoiceStays) {
    struct Case {
        const char* elements;
        bool expected;
    };
    const Case cases[] = {
        {"", true},
        {"<preserveScaleRatio>false</preserveScaleRatio>", false},
        {"<preserveScaleRatio>true</preserveScaleRatio>", true},
    };
    // With no file at all the default is true, the same as an empty settings file in the first
    // case below.
    EXPECT_TRUE(loaded().preserveScaleRatio);  // no file at all
    for (const Case& c : cases) {
        writeSettings(c.elements);
        EXPECT_EQ(loaded().preserveScaleRatio, c.expected) << c.elements;
    }
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndTheNewFileFlag) {
    // A Videos folder in home makes it the parent of the recordings folder; without one, Documents
    // is used, as the next test shows.
    std::filesystem::create_directories(home + "/Videos");
    CConfig c = loaded();
    // A missing file sets both flags: there is no stored version to match.
    EXPECT_TRUE(c.newFile);
    EXPECT_TRUE(c.versionChanged);
    EXPECT_EQ(c.username, "nnnn");
    EXPECT_EQ(c.logonPwd, "zzzz");
    EXPECT_EQ(c.zibPwd, "yyyy");
    EXPECT_EQ(c.uploadURL, "www.lumora.net");
    EXPECT_EQ(c.frameRate, "7");
    EXPECT_EQ(c.zoomKey, 120);
    EXPECT_EQ(c.pauseKey, 121);
    EXPECT_EQ(c.zoomLockKey, 376);
    EXPECT_EQ(c.annotationKey, 379);
    EXPECT_EQ(c.zoomColor, 16738367);
    EXPECT_EQ(c.languagePref, "en-US");
    EXPECT_EQ(c.defaultCommunity, 0);
    // usageReport defaults to the current time in seconds; the 60 s margin keeps the check
    // independent of how long loading takes.
    EXPECT_NEAR(static_cast<double>(c.usageReport), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_EQ(c.lumfolder, home + "/Videos/Kivex");
    // The recordings folder is created during load, not only named.
    EXPECT_TRUE(std::filesystem::is_directory(c.lumfolder));
    // Program changes only this default: 0 for the engine, -1 for the recorder.
    EXPECT_EQ(loaded(CConfig::Program::Recorder).defaultCommunity, -1);
}

TEST_F(ConfigTest, SavedFolderFallsBackToDocumentsWithoutAVideosFolder) {
    // No Videos folder exists here, so the Documents path is chosen and created.
    CConfig c = loaded();
    EXPECT_EQ(c.lumfolder, home + "/Documents/Kivex");
    EXPECT_TRUE(std::filesystem::is_directory(c.lumfolder));
}

TEST_F(ConfigTest, MatchingVersionClearsTheVersionChangedFlag) {
    // Only the exact current version text clears versionChanged; any other text, or no version
    // element, sets it.
    writeSettings(std::string("<version>") + kVersionText + "</version>");
    EXPECT_FALSE(loaded().versionChanged);
    writeSettings("<version>v2.4</version>");
    EXPECT_TRUE(loaded().versionChanged);
    writeSettings("");
    CConfig c = loaded();
    EXPECT_TRUE(c.versionChanged);
    // The file exists, even empty of settings, so newFile stays false.
    EXPECT_FALSE(c.newFile);
}

TEST_F(ConfigTest, IdentifierFormatsOfEngineAndRecorder) {
    // Engine IDs are 32 lower-case hex digits; recorder IDs are hex groups of 8, 4, 4 and 16
    // joined by dashes.
    const std::regex engine("[0-9a-f]{32}");
    const std::regex recorder("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(loaded(CConfig::Program::Engine).LumoraID, engine));
    EXPECT_TRUE(std::regex_match(loaded(CConfig::Program::Recorder).LumoraID, recorder));
}

TEST_F(ConfigTest, MissingIdentifierIsNewAtEveryLoadUntilSaved) {
    // The file has no LumoraID, so every load generates a fresh one until a save writes it; after
    // that, repeated loads return the stored value.
    writeSettings("<zoomKey>5</zoomKey>");
    const std::string first = loaded().LumoraID;
    CConfig c = loaded();
    EXPECT_NE(c.LumoraID, first);
    ASSERT_TRUE(c.save());
    EXPECT_EQ(loaded().LumoraID, c.LumoraID);
    EXPECT_EQ(loaded().LumoraID, c.LumoraID);
}

TEST_F(ConfigTest, SaveWritesEveryElementInOrderAfterTheComment) {
    // filename is set here, yet the written file stores "unused" for it, as checked at the end.
    CConfig c = loaded();
    c.filename = "something.flv";
    ASSERT_TRUE(c.save());
    const std::vector<std::string> expected = {
        "version", "LumoraID", "username", "logonPwd", "uploadURL", "uploadPath", "zibPwd",
        "server", "filename", "lumfolder", "runFromStartup", "desktopShortcut", "secureConnect",
        "improveZib", "runMode", "recordMode", "frameRate", "compression", "scaling",
        "recordAudio", "recordingDevice", "recordingDeviceName", "recordingDeviceCount",
        "vncMode", "autoQuality", "wbxpos", "wbypos", "mbxpos", "mbypos", "loglevel",
        "maxQuantizer", "frameMode", "recordMouseHalo", "recordCursorWhileTyping", "zoomKey",
        "pauseKey", "zoomLockKey", "zoomWidth", "zoomHeight", "preserveScaleRatio",
        "annotationKey", "annotationColor", "annotationWidth", "volume", "soundSource", "desktopVolume", "lastMsgID",
        "portNumber", "zoomColor", "zoomLockColor", "skin", "recordPositionMap", "kiosk",
        "mirrorPrompt", "resizeDesktop", "resizeDesktopWidth", "resizeDesktopHeight",
        "resizeDesktopBpp", "resizeDesktopHz", "alternateEncoding",
        "mp4Recording", "mp4FrameRate", "mp4Width", "mp4Height",
        "recWidth", "recHeight",
        "youtubeDefault", "youtubeUsername", "youtubePwd", "languagePref", "usageReport",
        "countdown", "startPaused", "useQuickPicks", "defaultCommunity", "noDropPrompt",
        "hwAccelOff", "disableHotKeys", "localVncPwd", "updateHost", "youtubeAccountHost",
        "youtubeUploadHost", "youtubeClientId", "youtubeDeveloperKey", "showKeysAndClicks",
        "portalRestoreToken"};
    // Comparing the full ordered list catches any added, removed or reordered element. A new
    // setting needs an entry here and in the element count of
    // ReportCopyLeavesOutIdentityAndAccounts.
    EXPECT_EQ(elementNames(file()), expected);

    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file().c_str()));
    // The first node must be the declaration: version 1.0, utf-8, and no standalone attribute.
    const TiXmlDeclaration* decl = doc.FirstChild()->ToDeclaration();
    ASSERT_NE(decl, nullptr);
    EXPECT_STREQ(decl->Version(), "1.0");
    EXPECT_STREQ(decl->Encoding(), "utf-8");
    EXPECT_STREQ(decl->Standalone(), "");
    // A comment comes before any element under application; elementNames skips it because it walks
    // elements only.
    const TiXmlNode* first = doc.RootElement()->FirstChildElement("application")->FirstChild();
    ASSERT_NE(first->ToComment(), nullptr);
    EXPECT_EQ(first->ValueStr(), " Settings for Lumora ");

    EXPECT_EQ(elementText(file(), "version"), kVersionText);
    EXPECT_EQ(elementText(file(), "filename"), "unused");
    EXPECT_EQ(elementText(file(), "recordAudio"), "true");
    EXPECT_EQ(elementText(file(), "zoomKey"), "120");
}

TEST_F(ConfigTest, SavedValuesComeBack) {
    CConfig c = loaded();
    c.username = "anna";
    // Holds UTF-8 bytes and XML special characters, so both must survive protection and reload.
    c.logonPwd = "p\xC3\xA5ss <&> word";
    c.zibPwd = "vnc-secret";
    c.youtubeUsername = "anna.v";
    c.youtubePwd = "yt pass";
    c.lumfolder = root + "/my recordings";
    c.recordAudio = false;
    c.zoomKey = 0x178;
    c.usageReport = 1234567890123LL;
    c.frameMode = "vnc";
    c.defaultCommunity = 7;
    c.filename = "x.flv";
    ASSERT_TRUE(c.save());

    CConfig r = loaded();
    EXPECT_FALSE(r.newFile);
    EXPECT_FALSE(r.versionChanged);
    EXPECT_EQ(r.LumoraID, c.LumoraID);
    EXPECT_EQ(r.username, "anna");
    EXPECT_EQ(r.logonPwd, "p\xC3\xA5ss <&> word");
    EXPECT_EQ(r.zibPwd, "vnc-secret");
    EXPECT_EQ(r.youtubeUsername, "anna.v");
    EXPECT_EQ(r.youtubePwd, "yt pass");
    EXPECT_EQ(r.lumfolder, root + "/my recordings");
    EXPECT_FALSE(r.recordAudio);
    EXPECT_EQ(r.zoomKey, 0x178);
    EXPECT_EQ(r.usageReport, 1234567890123LL);
    EXPECT_EQ(r.frameMode, "vnc");
    EXPECT_EQ(r.defaultCommunity, 7);
    // filename is emptied at every load, whatever was saved.
    EXPECT_EQ(r.filename, "") << "emptied at every load";

    const std::string text = readText(file());
    // No protected value may appear as plain text, neither raw nor XML-escaped; "ss &lt;" would be
    // the escaped form.
    for (const char* secret : {"vnc-secret", "yt pass", "ss <&> word", "ss &lt;"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in the clear";
}

TEST_F(ConfigTest, ProtectedValueIsBase64InLinesOf72) {
    CConfig c = loaded();
    // 150 bytes are at least 200 base64 characters, more than the 144 of two lines, so at least
    // three lines must come out.
    c.logonPwd = std::string(150, 'k');
    ASSERT_TRUE(c.save());
    const std::string stored = elementText(file(), "logonPwd");
    std::vector<std::string> lines;
    // Splits on CRLF; substr with npos as length takes the rest, and pos skips the two-character
    // separator.
    for (std::size_t pos = 0;;) {
        auto end = stored.find("\r\n", pos);
        lines.push_back(stored.substr(pos, end == std::string::npos ? end : end - pos));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    ASSERT_GE(lines.size(), 3u);
    // Every line but the last is exactly 72 characters; the last may be shorter.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 72u) << i;
    EXPECT_LE(lines.back().size(), 72u);
    // Only the first line is matched against the base64 alphabet; padding with = can appear only
    // at the end.
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex("[A-Za-z0-9+/]+")));
    // The wrapped text must decode back to the original 150 characters.
    EXPECT_EQ(loaded().logonPwd, std::string(150, 'k'));
}

TEST_F(ConfigTest, ValueProtectedWithAnotherKeyReadsEmpty) {
    CConfig c = loaded();
    c.logonPwd = "secret1";
    c.zibPwd = "secret2";
    c.youtubePwd = "secret3";
    ASSERT_TRUE(c.save());

    // With another key file, values protected under the earlier key cannot be read. They fall
    // back: logonPwd to its default, the others to empty, while unprotected elements still load.
    platform::setProtectKeyFile(root + "/other/protect.key");
    CConfig r = loaded();
    EXPECT_EQ(r.logonPwd, "zzzz");
    EXPECT_EQ(r.zibPwd, "");
    EXPECT_EQ(r.youtubePwd, "");
    EXPECT_EQ(r.username, "nnnn") << "the rest of the file still reads";

    // Text that is not base64, and base64 not produced by protection, both read as if the value
    // were unset.
    writeSettings("<logonPwd>!!not base64!!</logonPwd><zibPwd>QUJD</zibPwd>");
    r = loaded();
    EXPECT_EQ(r.logonPwd, "zzzz");
    EXPECT_EQ(r.zibPwd, "");
}

// The older element names hold plain text; load reads them into the current fields.
TEST_F(ConfigTest, OlderPlainPasswordNamesAreSavedBackProtected) {
    writeSettings("<logonPassword>old-logon</logonPassword><zibPassword>old-zib</zibPassword>"
                  "<youtubePassword>old-yt</youtubePassword>");
    CConfig c = loaded();
    EXPECT_EQ(c.logonPwd, "old-logon");
    EXPECT_EQ(c.zibPwd, "old-zib");
    EXPECT_EQ(c.youtubePwd, "old-yt");
    ASSERT_TRUE(c.save());

    // save writes none of the older names, so the plain values vanish from the file.
    const auto names = elementNames(file());
    for (const char* old : {"logonPassword", "zibPassword", "youtubePassword"})
        EXPECT_EQ(std::count(names.begin(), names.end(), old), 0) << old;
    const std::string text = readText(file());
    EXPECT_EQ(text.find("old-"), std::string::npos);
    CConfig r = loaded();
    EXPECT_EQ(r.logonPwd, "old-logon");
    EXPECT_EQ(r.zibPwd, "old-zib");
    EXPECT_EQ(r.youtubePwd, "old-yt");
}

// kiosk save leaves out the username, logonPwd and video-site account elements, while zibPwd and
// kiosk itself are still written.
TEST_F(ConfigTest, KioskWritesNoAccountData) {
    CConfig c = loaded();
    c.kiosk = true;
    c.username = "anna";
    c.youtubeUsername = "anna.v";
    ASSERT_TRUE(c.save());
    const auto names = elementNames(file());
    for (const char* hidden :
         {"username", "logonPwd", "youtubeDefault", "youtubeUsername", "youtubePwd"})
        EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
    EXPECT_EQ(std::count(names.begin(), names.end(), "zibPwd"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "kiosk"), 1);
    // The username appears nowhere in the file, not even inside another element.
    EXPECT_EQ(readText(file()).find("anna"), std::string::npos);
    EXPECT_TRUE(loaded().kiosk);
}

TEST_F(ConfigTest, ReportCopyLeavesOutIdentityAndAccounts) {
    CConfig c = loaded();
    c.username = "anna";
    // saveForReport writes to the path it is given, creating the report folder.
    ASSERT_TRUE(c.saveForReport(root + "/report/LumoraReport.XML"));
    const auto names = elementNames(root + "/report/LumoraReport.XML");
    for (const char* hidden : {"LumoraID", "username", "logonPwd", "zibPwd", "filename",
                               "youtubeUsername", "youtubePwd", "youtubeClientId", "youtubeDeveloperKey"})
        EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
    for (const char* kept : {"version", "uploadURL", "server", "lumfolder", "youtubeDefault",
                             "disableHotKeys"})
        EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
    // + the update host and the two video site hosts, + MP4's four, + showKeysAndClicks,
    // + the desktop sound's two settings
    EXPECT_EQ(names.size(), 72u - 7u + 3u + 4u + 1u + 2u);
    // Writing the report does not create the settings file.
    EXPECT_FALSE(std::filesystem::exists(file())) << "the settings file itself is untouched";
}

TEST_F(ConfigTest, DamagedFileGivesDefaultsAndIsReplacedBySave) {
    // A valid saved file first; its first half becomes the truncated case below.
    CConfig good = loaded();
    good.zoomKey = 200;
    good.skin = 3;
    ASSERT_TRUE(good.save());
    const std::string saved = readText(file());

    std::string deep;
    // 100000 nested opening tags; like every damaged case, it must load to defaults.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // Truncated text, binary bytes (length 13 given because the literal holds a NUL), an empty
    // file, the wrong root element, a missing closing tag, and deep nesting.
    const std::vector<std::string> damaged = {
        saved.substr(0, saved.size() / 2),
        std::string("\x00\x01\xff\xfe garbage", 13),
        "",
        "<?xml version=\"1.0\"?><other><application><zoomKey>5</zoomKey></application></other>",
        "<config><application><zoomKey>200</zoomKey></application>",
        deep,
    };
    for (const auto& content : damaged) {
        writeText(file(), content);
        CConfig c = loaded();
        // Defaults 120 and 2 prove nothing was taken from the damaged file. newFile stays false
        // because a file exists, and an ID is still generated.
        EXPECT_EQ(c.zoomKey, 120) << content.substr(0, 40);
        EXPECT_EQ(c.skin, 2);
        EXPECT_FALSE(c.newFile);
        EXPECT_FALSE(c.LumoraID.empty());
    }
    // A save after damage writes a whole new file that loads correctly.
    CConfig c = loaded();
    c.zoomKey = 201;
    ASSERT_TRUE(c.save());
    EXPECT_EQ(loaded().zoomKey, 201);
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndPrivately) {
    CConfig c = loaded();
    // The second save replaces an existing file; afterwards only the settings file is in the
    // folder, so nothing temporary is left.
    ASSERT_TRUE(c.save());
    ASSERT_TRUE(c.save());
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(base() + "/Kivex"))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"Kivex.xml"}) << "no temporary files left";
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Permission bits must be exactly 0600: read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SaveThatCannotWriteReportsFailure) {
    CConfig c = loaded();
    // A file where the Kivex folder belongs: nothing can be written below it,
    // whoever runs the test.
    std::filesystem::remove_all(base() + "/Kivex");
    // A regular file where the folder belongs makes creating anything beneath it fail for any
    // user, root included. save must return false and leave that file alone.
    writeText(base() + "/Kivex", "not a folder");
    EXPECT_FALSE(c.save());
    EXPECT_EQ(readText(base() + "/Kivex"), "not a folder");
}

TEST_F(ConfigTest, WorkFileAndCapturedRecording) {
    CConfig c = loaded();
    // Asking for the work file path creates its Temp folder.
    const std::string work = base() + "/Temp/Kivex/KivexWrk.flv";
    EXPECT_EQ(c.workFilePath(), work);
    EXPECT_TRUE(std::filesystem::is_directory(base() + "/Temp/Kivex"));
    // capturedRecordingPath is empty until a work file exists at workFilePath.
    EXPECT_EQ(c.capturedRecordingPath(), "");

    writeText(work, "FLV");
    EXPECT_EQ(loaded().capturedRecordingPath(), work);

    // alternateEncoding switches the work file to .avi, so the existing .flv no longer counts as a
    // captured recording.
    writeSettings("<alternateEncoding>true</alternateEncoding>");
    c = loaded();
    EXPECT_EQ(c.workFilePath(), base() + "/Temp/Kivex/KivexWrk.avi");
    EXPECT_EQ(c.capturedRecordingPath(), "") << "the .avi work file does not exist";
}

TEST_F(ConfigTest, BaseFolderDefaultsToTheUserDataFolder) {
    // A CConfig without setBaseFolder uses the user data folder as base.
    CConfig c;
    EXPECT_EQ(c.baseFolder(), dataHome);
    EXPECT_EQ(c.filePath(), dataHome + "/Kivex/Kivex.xml");
    // A trailing slash on the base folder does not produce a doubled separator in filePath.
    c.setBaseFolder(base() + "/");
    EXPECT_EQ(c.filePath(), file());
}

}  // namespace
