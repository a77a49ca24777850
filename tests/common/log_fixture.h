/*
 * Gives each test its own logger: a fresh folder under /tmp with the log folder at root/Kivex, a
 * fixed clock and thread number, and a lock name that is unique per process and per fixture.
 * setTime changes the clock under a mutex because the logger reads it from any thread that logs.
 * start must be called before lines reach disk, and fileFor names the day's file the test expects.
 * TearDown destroys the logger before deleting the folder.
 */
#pragma once
// A logger of its own per test: a fresh folder, a fixed clock and thread number,
// and a day-change lock name no other test run uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/CLogger.h"

namespace logtest {

// The process id separates test processes running side by side, and the atomic counter separates
// fixtures within one process.
inline std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A missing file reads as an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on CR LF; a trailing CR LF ends the last line.
inline std::vector<std::string> crlfLines(const std::string& text) {
    // Empty text gives an empty list, and text without a final CR LF keeps its last piece.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumora-logtest-XXXXXX";
        // mkdtemp fills in the XXXXXX in place. If it fails, ASSERT stops the test before anything
        // uses root.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        folder = root + "/Kivex";
        lockName = uniqueName("LumoraLogTest");
        logger = std::make_unique<CLogger>();
        // Returns a copy taken under the lock, so a concurrent setTime never yields a half-written
        // time.
        logger->setClock([this] {
            std::lock_guard lk(clockMutex);
            return clock;
        });
        // A fixed 0x1f4 is what the "[0x1f4]" in the expected lines relies on.
        logger->setThreadNumberSource([] { return 0x1f4UL; });
    }
    void TearDown() override {
        // The logger is destroyed first so it no longer uses the folder. The error_code overload
        // makes a failed removal silent instead of throwing.
        logger.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void setTime(int y, int mo, int d, int h, int mi, int s, int ms) {
        std::lock_guard lk(clockMutex);
        clock = {y, mo, d, h, mi, s, ms};
    }
    void start(const std::string& levels = "123",
               CLogger::Flavor flavor = CLogger::Flavor::Engine) {
        logger->start(folder, levels, flavor, lockName);
    }
    std::string fileFor(const std::string& yyyymmdd) const {
        return folder + "/Lumora-" + yyyymmdd + ".log";
    }

    std::string root, folder, lockName;
    std::mutex clockMutex;
    // 2009-05-01 14:03:07.125 is the time stamped on most expected lines.
    CLogger::LocalTime clock{2009, 5, 1, 14, 3, 7, 125};
    std::unique_ptr<CLogger> logger;
};

}  // namespace logtest
