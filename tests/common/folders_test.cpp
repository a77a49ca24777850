// Special-folder names, the small file operations and the shared folder layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/folders/CSpecialFolders.h"
#include "common/folders/WorkPaths.h"
#include "common/user_env.h"

namespace {

using usertest::writeText;

class FoldersTest : public usertest::UserEnv {
protected:
    CSpecialFolders& folders = CSpecialFolders::instance();
};

TEST_F(FoldersTest, NamesMapToTheirNumbersExactly) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"CSIDL_DESKTOP", 0},          {"CSIDL_PERSONAL", 5},       {"CSIDL_MYDOCUMENTS", 5},
        {"CSIDL_STARTUP", 7},          {"CSIDL_MYVIDEO", 14},       {"CSIDL_DESKTOPDIRECTORY", 16},
        {"CSIDL_APPDATA", 26},         {"CSIDL_LOCAL_APPDATA", 28}, {"CSIDL_PROGRAM_FILES", 38},
        {"CSIDL_PROFILE", 40},         {"CSIDL_CDBURN_AREA", 59},   {"CSIDL_PROFILES", 62},
        {"csidl_appdata", -1},         {"CSIDL_APPDATA ", -1},      {"CSIDL_", -1},
        {"", -1},                      {"CSIDL_BOGUS", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(CSpecialFolders::folderNumber(c.name), c.number) << c.name;
}

TEST_F(FoldersTest, ResolveReturnsItsInputWhenThereIsNoFolder) {
    EXPECT_EQ(folders.resolve("/some/path"), "/some/path");
    EXPECT_EQ(folders.resolve("CSIDL_BOGUS"), "CSIDL_BOGUS");
    EXPECT_EQ(folders.resolve("CSIDL_DESKTOP"), "CSIDL_DESKTOP");
    EXPECT_EQ(folders.resolve("CSIDL_MYVIDEO"), "CSIDL_MYVIDEO") << "no Videos folder here";
    EXPECT_EQ(folders.resolve("CSIDL_LOCAL_APPDATA"), dataHome);
    EXPECT_EQ(folders.resolve("CSIDL_PERSONAL"), home + "/Documents");
    std::filesystem::create_directories(home + "/Videos");
    EXPECT_EQ(folders.resolve("CSIDL_MYVIDEO"), home + "/Videos");
}

// The data folder: the one LUMORA_DATA_DIR names, else <prefix>/share/lumora beside
// an installed <prefix>/bin (shown by the install test), else the program folder of a
// build tree, where the build copies the language file, help book and skins.
TEST_F(FoldersTest, DataFolderIsTheNamedOneElseBesideTheProgram) {
    // The previous value of LUMORA_DATA_DIR is saved so it can be put back at the end; an unset
    // variable is kept as nullopt, and then it is left unset afterwards.
    const char* before = ::getenv("LUMORA_DATA_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LUMORA_DATA_DIR", (root + "/data").c_str(), 1);
    // The named folder comes back with a slash added: root + "/data" gives root + "/data/".
    // Callers can then append file names directly.
    EXPECT_EQ(folders.dataFolder(), root + "/data/");
    ::unsetenv("LUMORA_DATA_DIR");
    // With the variable unset, a test run from the build tree must fall back to the program
    // folder, which also ends in a slash.
    const std::string found = folders.dataFolder();
    EXPECT_EQ(found, folders.programFolder());
    EXPECT_TRUE(folders.exists(found + "LumLang.xml")) << found;
    EXPECT_TRUE(folders.exists(found + "help/LumHelp.xml")) << found;
    EXPECT_TRUE(folders.exists(found + "skins/luna.qss")) << found;
    if (saved) ::setenv("LUMORA_DATA_DIR", saved->c_str(), 1);
}

// createFolder accepts a trailing slash and builds all three missing levels in one call.
TEST_F(FoldersTest, CreateFolderMakesEveryMissingLevel) {
    const std::string deep = root + "/one/two/three";
    folders.createFolder(deep + "/");
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    folders.createFolder(deep);  // already there: nothing happens
    EXPECT_TRUE(folders.exists(deep));
}

// A file with mode 0444 is still deleted. A second delete of the same path returns false, and so
// does a folder, whose contents stay in place.
TEST_F(FoldersTest, DeleteFileRemovesReadOnlyFilesButNotFolders) {
    const std::string file = root + "/readonly.flv";
    writeText(file, "data");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_TRUE(folders.deleteFile(file));
    EXPECT_FALSE(folders.exists(file));
    EXPECT_FALSE(folders.deleteFile(file)) << "already gone";

    std::filesystem::create_directories(root + "/keep/inner");
    EXPECT_FALSE(folders.deleteFile(root + "/keep"));
    EXPECT_TRUE(folders.exists(root + "/keep/inner"));
}

// A missing file has size 0 rather than an error. exists is true for folders as well, and false
// for the empty path.
TEST_F(FoldersTest, SizeAndExistence) {
    const std::string file = root + "/five.bin";
    writeText(file, "12345");
    EXPECT_TRUE(folders.exists(file));
    EXPECT_TRUE(folders.exists(root));
    EXPECT_EQ(folders.fileSize(file), 5);
    EXPECT_EQ(folders.fileSize(root + "/missing"), 0);
    EXPECT_FALSE(folders.exists(root + "/missing"));
    EXPECT_FALSE(folders.exists(""));
}

// In these cases a path is split only when its last slash is at index 2 or later. For example,
// "ab/rec.flv" gives "ab/" and "rec.flv", while "a/rec.flv", "/rec.flv" and a path with no slash
// give the whole path for both parts. A trailing slash gives an empty name.
TEST_F(FoldersTest, NameAndFolderParts) {
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    } cases[] = {
        {"/home/u/Videos/rec.flv", "rec.flv", "/home/u/Videos/"},
        {"ab/rec.flv", "rec.flv", "ab/"},
        {"/home/u/", "", "/home/u/"},
        {"rec.flv", "rec.flv", "rec.flv"},
        {"/rec.flv", "/rec.flv", "/rec.flv"},
        {"a/rec.flv", "a/rec.flv", "a/rec.flv"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSpecialFolders::fileNamePart(c.path), c.name) << c.path;
        EXPECT_EQ(CSpecialFolders::folderPart(c.path), c.folder) << c.path;
    }
}

// A base with or without a trailing slash gives the same paths. Settings files go under Kivex/ and
// work files under Temp/Kivex/, and workFile's flag picks .avi over .flv.
TEST_F(FoldersTest, WorkPathsUnderABaseFolder) {
    for (const std::string base : {"/b", "/b/"}) {
        EXPECT_EQ(workpaths::configFile(base), "/b/Kivex/Kivex.xml");
        EXPECT_EQ(workpaths::statsFile(base), "/b/Kivex/KvxStats.xml");
        EXPECT_EQ(workpaths::recentListFile(base), "/b/Kivex/lumList.txt");
        EXPECT_EQ(workpaths::workFolder(base), "/b/Temp/Kivex/");
        EXPECT_EQ(workpaths::uploadFolder(base), "/b/Temp/Kivex/UP/");
        EXPECT_EQ(workpaths::workFile(base, false), "/b/Temp/Kivex/KivexWrk.flv");
        EXPECT_EQ(workpaths::workFile(base, true), "/b/Temp/Kivex/KivexWrk.avi");
        EXPECT_EQ(workpaths::voiceOverFile(base), "/b/Temp/Kivex/KivexWrk2.flv");
        EXPECT_EQ(workpaths::logonResponseFile(base), "/b/Temp/Kivex/LogonResponse.XML");
        EXPECT_EQ(workpaths::youtubeLogonResponseFile(base),
                  "/b/Temp/Kivex/YoutubeLogonResponse.XML");
        EXPECT_EQ(workpaths::trimTempFile(base), "/b/Temp/Kivex/trimTemp.flv");
        EXPECT_EQ(workpaths::versionFile(base), "/b/Temp/Kivex/KivexVer.xml");
        EXPECT_EQ(workpaths::reportFile(base), "/b/Temp/Kivex/LumoraReport.XML");
    }
    // With no base given, the layout hangs off the fixture's dataHome.
    EXPECT_EQ(workpaths::defaultBaseFolder(), dataHome);
}

}  // namespace
