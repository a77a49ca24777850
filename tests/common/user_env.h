/*
 * UserEnv creates a unique folder under /tmp holding home/.local/share, home/.config and
 * home/Documents. It points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME into that folder and sends the
 * protect key file to root/keys/protect.key. TearDown puts back each saved variable, or unsets it
 * if it was unset, returns the key file to its default and deletes the folder. readText and
 * writeText read and write whole files in binary mode.
 */
#pragma once
// A throw-away user for tests: HOME and the XDG folders point into a fresh temp
// folder, and protected values use a key file there. Restored afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/Protect.h"

namespace usertest {

// A missing file reads as an empty string.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first and replaces any existing content.
inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class UserEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/lumora-usertest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/home";
        dataHome = home + "/.local/share";
        std::filesystem::create_directories(dataHome);
        std::filesystem::create_directories(home + "/.config");
        std::filesystem::create_directories(home + "/Documents");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* v = ::getenv(name);
            // nullopt marks a variable that was unset, so TearDown removes it instead of setting
            // it empty.
            savedEnv[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        keyFile = root + "/keys/protect.key";
        platform::setProtectKeyFile(keyFile);
    }

    void TearDown() override {
        for (const auto& [name, value] : savedEnv) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        platform::setProtectKeyFile({});  // back to the default place
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string root, home, dataHome, keyFile;
    // Keyed by variable name, and filled before any variable is changed.
    std::map<std::string, std::optional<std::string>> savedEnv;
};

}  // namespace usertest
