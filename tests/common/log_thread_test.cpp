// The logger thread: lines handed over as command 27 reach the file in order,
// command 18 ends it, and nothing logged around its start and stop is lost.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "common/EngineCodes.h"
#include "common/log/CLoggerThread.h"
#include "common/queue/CcmdQueue.h"
#include "log_fixture.h"
#include "platform/Text.h"

using logtest::crlfLines;
using logtest::LogFixture;
using logtest::readFile;

// With a queue attached, a line that passes the level filter goes to the queue as one LogLine
// command from origin Logger. It is formatted but has no CR LF. After start("123"), level 5 is not
// queued, and the level-6 client line goes to the ring only.
TEST_F(LogFixture, EnabledLinesAreQueuedAsCommand27) {
    start("123");
    CcmdQueue q("LogThreadCommandEvent");
    logger->attachQueue(&q);
    logger->log(3, "queued");
    logger->log(5, "filtered");
    logger->logClientLine("6 client, ring only", 3);
    logger->detachQueue();

    cmdData cmd;
    ASSERT_TRUE(q.pop(cmd));
    EXPECT_EQ(cmd.origin, codes::origin::Logger);
    EXPECT_EQ(cmd.command, codes::icmd::LogLine);
    EXPECT_EQ(platform::utf16ToUtf8(cmd.text), "3 2009/05/01 14:03:07.125 [0x1f4] queued");
    EXPECT_FALSE(q.pop(cmd));
    // Queued means not yet written: the thread does that.
    EXPECT_FALSE(std::filesystem::exists(fileFor("20090501")));
}

// run() writes each LogLine text exactly as queued, with no prefix added, and skips command 99. On
// StopLogger it still writes the LogLine queued behind the stop.
TEST_F(LogFixture, RunAppendsUntilCommand18AndKeepsLinesQueuedBehindIt) {
    start();
    CLoggerThread thread(*logger);
    auto line = [](const char* s) { return platform::utf8ToUtf16(s); };
    thread.queue().push(codes::origin::Logger, codes::icmd::LogLine, 0, 0, line("first"));
    thread.queue().push(codes::origin::Logger, 99, 0, 0, line("unknown command, ignored"));
    thread.queue().push(codes::origin::Logger, codes::icmd::LogLine, 0, 0, line("second"));
    thread.queue().push(codes::origin::Timer, codes::icmd::StopLogger);
    thread.queue().push(codes::origin::Logger, codes::icmd::LogLine, 0, 0, line("raced the stop"));
    // The day's file is chosen by the first line that passes through the logger.
    logger->logRaw('3', "direct");
    thread.run();  // on this thread: returns at the stop command
    // The stop command has ended the loop, so running() is false once run() returns.
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(readFile(fileFor("20090501")),
              "3 2009/05/01 14:03:07.125 [0x1f4] direct\r\nfirst\r\nsecond\r\nraced the stop\r\n");
}

// Four writers log 200 lines each through the started thread. The file must then hold 803 lines:
// the header, the line logged before start, all 800 writer lines, and the line logged after stop.
TEST_F(LogFixture, ThreadWritesEveryLineInOrderAndStopsCleanly) {
    start();
    logger->setHeader("H");
    logger->log(3, "before the thread");
    constexpr int kThreads = 4, kLines = 200;
    {
        CLoggerThread thread(*logger);
        thread.start();
        EXPECT_TRUE(thread.running());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    logger->log(3, "w" + std::to_string(t) + " " + std::to_string(i));
            });
        for (auto& w : writers) w.join();
        // stop() returns true once the thread has ended. The log call after it goes straight to
        // the file again.
        EXPECT_TRUE(thread.stop());
        EXPECT_FALSE(thread.running());
        logger->log(3, "after the thread");
    }
    auto lines = crlfLines(readFile(fileFor("20090501")));
    ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
    EXPECT_EQ(lines.front(), "* 2009/05/01 14:03:07.125 [0x1f4] H");
    EXPECT_EQ(lines[1], "3 2009/05/01 14:03:07.125 [0x1f4] before the thread");
    EXPECT_EQ(lines.back(), "3 2009/05/01 14:03:07.125 [0x1f4] after the thread");
    // Each writer's lines keep their order.
    std::map<int, int> next;
    // Starts at 2 and stops before the last line, so only writer lines are parsed.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        // A writer line reads "w<t> <i>". substr(1) yields t because stoi stops at the space, and
        // the number after the space is i.
        const std::string text = lines[i].substr(lines[i].find("] ") + 2);
        int t = std::stoi(text.substr(1));
        int n = std::stoi(text.substr(text.find(' ') + 1));
        // next[t] starts at 0 through the map default. Each writer must therefore appear as 0, 1,
        // 2 and so on in file order, even where writers interleave.
        EXPECT_EQ(n, next[t]++) << lines[i];
    }
}

// Resetting the unique_ptr runs the destructor on a started thread. The line queued before it
// still reaches the file, and logging afterwards writes directly.
TEST_F(LogFixture, DestroyingARunningThreadStopsIt) {
    start();
    auto thread = std::make_unique<CLoggerThread>(*logger);
    thread->start();
    logger->log(3, "through the thread");
    thread.reset();
    logger->log(3, "direct again");
    EXPECT_EQ(readFile(fileFor("20090501")),
              "3 2009/05/01 14:03:07.125 [0x1f4] through the thread\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] direct again\r\n");
}

// With no start, stop(10) returns true at once and running stays false.
TEST_F(LogFixture, StopWithoutStartReturnsAtOnce) {
    CLoggerThread thread(*logger);
    EXPECT_TRUE(thread.stop(10));
    EXPECT_FALSE(thread.running());
}
