// Data protection with the per-user key file, and the XDG special folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "platform/Folders.h"
#include "platform/Protect.h"

TEST(Protect, RoundTripsAndMakesAPrivateKeyFileOnFirstUse) {
    TempDir dir;
    const std::string key = dir.path() + "/sub/protect.key";
    platform::setProtectKeyFile(key);
    // The plaintext is 7 bytes and ends in a NUL, so it checks that the data is handled by length
    // and not as a C string.
    auto blob = platform::protectData(std::string("secret\0", 7));
    ASSERT_TRUE(blob);
    // The blob must not hold the plaintext verbatim.
    EXPECT_EQ(blob->find("secret"), std::string::npos);
    auto plain = platform::unprotectData(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, std::string("secret\0", 7));
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The key file is created together with its missing sub folder, and its mode must grant read
    // and write to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same plaintext never gives the same blob (fresh nonce).
    EXPECT_NE(*platform::protectData("secret"), *platform::protectData("secret"));
    // Clearing the key file path keeps later tests from reusing this temporary key.
    platform::setProtectKeyFile({});
}

TEST(Protect, AnotherKeyOrAnAlteredBlobDoesNotDecrypt) {
    TempDir dir;
    platform::setProtectKeyFile(dir.file("a.key"));
    auto blob = platform::protectData("pw");
    ASSERT_TRUE(blob);
    std::string altered = *blob;
    // Flipping one bit of the last byte must make decryption fail, so alterations are detected and
    // not decrypted into garbage.
    altered.back() ^= 1;
    EXPECT_FALSE(platform::unprotectData(altered));
    // Five bytes are too short to be a blob and must fail.
    EXPECT_FALSE(platform::unprotectData("short"));
    platform::setProtectKeyFile(dir.file("b.key"));
    // A second key file gives another key, under which the first blob no longer decrypts.
    EXPECT_FALSE(platform::unprotectData(*blob));
    platform::setProtectKeyFile({});
}

TEST(Protect, AKeyFileOthersCanReadIsRefused) {
    TempDir dir;
    const std::string key = dir.file("open.key");
    { std::ofstream(key) << std::string(32, 'k'); }
    ::chmod(key.c_str(), 0644);
    platform::setProtectKeyFile(key);
    EXPECT_FALSE(platform::protectData("pw"));
    platform::setProtectKeyFile({});
}

class FoldersTest : public ::testing::Test {
protected:
    // Saves HOME and the two XDG variables, points HOME at a fresh temporary folder and clears the
    // XDG overrides, so every expected path below depends only on HOME.
    void SetUp() override {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        // Puts each saved value back, and unsets the variables that were absent before.
        for (auto& [k, v] : saved) v ? ::setenv(k, v->c_str(), 1) : ::unsetenv(k);
    }
    TempDir home;
    // Each variable name paired with its previous value; nullopt means it was unset.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(FoldersTest, BaseFoldersFollowXdgAndUserFoldersMustExist) {
    using namespace platform;
    EXPECT_EQ(specialFolderPath(csidl::LOCAL_APPDATA), home.path() + "/.local/share");
    EXPECT_EQ(specialFolderPath(csidl::APPDATA), home.path() + "/.config");
    EXPECT_EQ(specialFolderPath(csidl::STARTUP), home.path() + "/.config/autostart");
    EXPECT_EQ(specialFolderPath(csidl::PROFILE), home.path());
    // User folders such as Videos and Desktop are reported only when they exist under home; FONTS
    // likewise gives nothing here.
    EXPECT_FALSE(specialFolderPath(csidl::MYVIDEO));  // no videos folder here
    EXPECT_FALSE(specialFolderPath(csidl::DESKTOP));
    EXPECT_FALSE(specialFolderPath(csidl::FONTS));

    std::filesystem::create_directories(home.path() + "/Videos");
    EXPECT_EQ(specialFolderPath(csidl::MYVIDEO), home.path() + "/Videos");

    ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(specialFolderPath(csidl::LOCAL_APPDATA), "/somewhere/data");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored and the HOME-based default is used instead.
    EXPECT_EQ(specialFolderPath(csidl::LOCAL_APPDATA), home.path() + "/.local/share");
}

TEST_F(FoldersTest, UserDirsFileIsHonouredAndHomeMeansNotSetUp) {
    using namespace platform;
    std::filesystem::create_directories(home.path() + "/.config");
    std::filesystem::create_directories(home.path() + "/Filmer");
    // The file maps videos to $HOME/Filmer, which is honoured, and documents to $HOME/ itself,
    // which counts as not set up, so PERSONAL gives nothing.
    std::ofstream(home.path() + "/.config/user-dirs.dirs")
        << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filmer\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n";
    EXPECT_EQ(specialFolderPath(csidl::MYVIDEO), home.path() + "/Filmer");
    EXPECT_FALSE(specialFolderPath(csidl::PERSONAL));
}

TEST(Folders, RuntimeFolderIsPrivateAndProgramFolderEndsWithSlash) {
    const std::string rt = platform::runtimeDir();
    ASSERT_FALSE(rt.empty());
    struct stat st {};
    ASSERT_EQ(::stat(rt.c_str(), &st), 0);
    // No group or other permission bits may be set on the runtime folder.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(platform::programFolder().back(), '/');
    EXPECT_GT(platform::currentThreadNumber(), 0ul);
}
