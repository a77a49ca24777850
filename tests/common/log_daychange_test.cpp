// The day's file: created with the folder, started with a header line, changed at
// the first line of a new day, serialised by the day-change lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "platform/NamedLock.h"

using logtest::crlfLines;
using logtest::LogFixture;
using logtest::readFile;

// start creates the whole folder chain, but the day's file is opened only when the first line
// arrives.
TEST_F(LogFixture, StartCreatesTheFolder) {
    folder = root + "/deep/er/Kivex";
    start();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(logger->currentFile(), "");  // no line yet, no file yet
}

// The header line starts with '*' and takes the time of the line that opens the file. Both lines
// at 23:59:59.998 go to 20090501. The first line at 00:00:00.003 opens 20090502 with its own
// header, and the next line that day adds none.
TEST_F(LogFixture, FirstLineAfterMidnightStartsANewFileWithTheHeader) {
    start();
    logger->setHeader(CLogger::defaultHeader());
    setTime(2009, 5, 1, 23, 59, 59, 998);
    logger->log(3, "before midnight");
    setTime(2009, 5, 2, 0, 0, 0, 3);
    logger->log(3, "after midnight");
    logger->log(3, "same day");

    EXPECT_EQ(readFile(fileFor("20090501")),
              "* 2009/05/01 23:59:59.998 [0x1f4] Kivex Server v2.5.BETA (A)\r\n"
              "3 2009/05/01 23:59:59.998 [0x1f4] before midnight\r\n");
    EXPECT_EQ(readFile(fileFor("20090502")),
              "* 2009/05/02 00:00:00.003 [0x1f4] Kivex Server v2.5.BETA (A)\r\n"
              "3 2009/05/02 00:00:00.003 [0x1f4] after midnight\r\n"
              "3 2009/05/02 00:00:00.003 [0x1f4] same day\r\n");
    EXPECT_EQ(logger->currentFile(), fileFor("20090502"));
}

// Dates a week apart share a weekday, so the day change must compare the full date.
TEST_F(LogFixture, SameWeekdayAWeekLaterIsStillANewDay) {
    start();
    logger->log(3, "friday");
    setTime(2009, 5, 8, 9, 0, 0, 0);
    logger->log(3, "next friday");
    EXPECT_EQ(readFile(fileFor("20090501")), "3 2009/05/01 14:03:07.125 [0x1f4] friday\r\n");
    EXPECT_EQ(readFile(fileFor("20090508")), "3 2009/05/08 09:00:00.000 [0x1f4] next friday\r\n");
}

TEST_F(LogFixture, NoHeaderTextMeansNoHeaderLine) {
    start();
    logger->log(3, "plain");
    EXPECT_EQ(readFile(fileFor("20090501")), "3 2009/05/01 14:03:07.125 [0x1f4] plain\r\n");
}

// A day's file from an earlier run is appended to, not truncated, and the header is written when
// this run first writes there.
TEST_F(LogFixture, ExistingFileOfTheDayIsAppendedTo) {
    std::filesystem::create_directories(folder);
    { std::ofstream(fileFor("20090501"), std::ios::binary) << "earlier run\r\n"; }
    start();
    logger->setHeader("H");
    logger->log(3, "again");
    EXPECT_EQ(readFile(fileFor("20090501")),
              "earlier run\r\n"
              "* 2009/05/01 14:03:07.125 [0x1f4] H\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] again\r\n");
}

// The other holder keeps the lock 500 ms past kDayChangeWaitMs, so log times out before the
// release; a wait down to 100 ms short is accepted. The timed-out line goes only to the ring. The
// next line gets the lock and opens the file with the header.
TEST_F(LogFixture, DayChangeWaitsForTheLockAndRetriesOnTimeout) {
    start();
    logger->setHeader("H");
    platform::NamedLock other(lockName);
    ASSERT_EQ(other.lock(0), platform::LockResult::Acquired);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(CLogger::kDayChangeWaitMs + 500));
        other.unlock();
    });
    auto t0 = std::chrono::steady_clock::now();
    logger->log(3, "while locked");
    auto waited = std::chrono::steady_clock::now() - t0;
    holder.join();
    EXPECT_GE(waited, std::chrono::milliseconds(CLogger::kDayChangeWaitMs - 100));
    // No day's file yet: the line is only in the ring.
    EXPECT_FALSE(std::filesystem::exists(fileFor("20090501")));
    EXPECT_NE(logger->recentLines().find("while locked"), std::string::npos);

    logger->log(3, "after release");
    EXPECT_EQ(readFile(fileFor("20090501")),
              "* 2009/05/01 14:03:07.125 [0x1f4] H\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] after release\r\n");
}

// 8 threads writing 50 lines each must give 401 lines: one header at the top and 400 whole lines
// that each start with "3 ".
TEST_F(LogFixture, ConcurrentWritersGetOneHeaderPerDay) {
    start();
    logger->setHeader("H");
    constexpr int kThreads = 8, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger->log(3, "t" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto lines = crlfLines(readFile(fileFor("20090501")));
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    EXPECT_EQ(lines[0], "* 2009/05/01 14:03:07.125 [0x1f4] H");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("3 ", 0), 0u) << lines[i];
}

// The folder cannot be created because its parent is a regular file. Every write path must swallow
// the failure.
TEST_F(LogFixture, UnwritableFolderLosesLinesWithoutThrowing) {
    // A folder below a regular file can be neither created nor written.
    std::filesystem::create_directories(root);
    { std::ofstream(root + "/plainfile") << "x"; }
    folder = root + "/plainfile/Kivex";
    start();
    logger->setHeader("H");
    EXPECT_NO_THROW(logger->log(2, "lost line"));
    EXPECT_NO_THROW(logger->logClientLine("2 lost client line", 9));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The ring still has them for error reports.
    EXPECT_NE(logger->recentLines().find("lost line"), std::string::npos);
    EXPECT_NO_THROW(logger->appendToFile("direct"));
}

// Lines logged before start reach the ring only, never the file.
TEST_F(LogFixture, LinesBeforeStartGoNowhereOnDisk) {
    logger->log(2, "early");
    start();
    logger->log(2, "late");
    EXPECT_EQ(readFile(fileFor("20090501")), "2 2009/05/01 14:03:07.125 [0x1f4] late\r\n");
    EXPECT_NE(logger->recentLines().find("early"), std::string::npos);
}
