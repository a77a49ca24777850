// Which lines reach the file and which the ring of recent lines.
#include <gtest/gtest.h>

#include <string>

#include "log_fixture.h"

using logtest::crlfLines;
using logtest::LogFixture;
using logtest::readFile;

namespace {
// Counts occurrences that do not overlap by resuming after each match. For example, "|| || " holds
// "|| " twice.
std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}
}  // namespace

// With levels "123", level 5 is dropped from both file and ring, through both overloads, and so
// are levels 12 and -1. Each ring entry ends with "|| ".
TEST_F(LogFixture, DisabledLevelReachesNeitherFileNorRing) {
    start("123");
    logger->log(5, "detail line");
    logger->log(5, std::u16string(u"detail utf16"));
    logger->log(2, "error line");
    logger->log(12, "no such level");
    logger->log(-1, "no such level");
    EXPECT_EQ(readFile(fileFor("20090501")), "2 2009/05/01 14:03:07.125 [0x1f4] error line\r\n");
    EXPECT_EQ(logger->recentLines(), "2 2009/05/01 14:03:07.125 [0x1f4] error line|| ");
}

// logRaw takes its level as a character and filters it against the same enabled set.
TEST_F(LogFixture, LogRawFiltersByItsCharacter) {
    start("3");
    logger->logRaw('3', "kept");
    logger->logRaw('2', "dropped");
    EXPECT_EQ(readFile(fileFor("20090501")), "3 2009/05/01 14:03:07.125 [0x1f4] kept\r\n");
}

// A client line takes its level from its first character and uses the given thread number. A
// disabled level still enters the ring, and an empty line adds nothing.
TEST_F(LogFixture, ClientLineOfDisabledLevelIsKeptInRingOnly) {
    start("123");
    logger->logClientLine("5 client detail", 0x77);
    logger->logClientLine("2 client error", 0x77);
    logger->logClientLine("", 0x77);
    EXPECT_EQ(readFile(fileFor("20090501")), "2 2009/05/01 14:03:07.125 [0x77] client error\r\n");
    EXPECT_EQ(logger->recentLines(),
              "5 2009/05/01 14:03:07.125 [0x77] client detail|| "
              "2 2009/05/01 14:03:07.125 [0x77] client error|| ");
}

TEST_F(LogFixture, RingKeepsTheLast100Lines) {
    start("3");
    for (int i = 1; i <= 105; ++i) logger->log(3, "line " + std::to_string(i));
    std::string recent = logger->recentLines();
    EXPECT_EQ(count(recent, "|| "), 100u);
    EXPECT_EQ(recent.find("line 5|| "), std::string::npos);
    EXPECT_EQ(recent.rfind("3 2009/05/01 14:03:07.125 [0x1f4] line 6|| ", 0), 0u);
    EXPECT_TRUE(recent.ends_with("[0x1f4] line 105|| "));
    // The file keeps everything.
    EXPECT_EQ(crlfLines(readFile(fileFor("20090501"))).size(), 105u);
}

TEST_F(LogFixture, RingHoldsHeaderLinesToo) {
    start("3");
    logger->setHeader("Kivex Server test (A)");
    logger->log(3, "a");
    EXPECT_EQ(logger->recentLines(),
              "* 2009/05/01 14:03:07.125 [0x1f4] Kivex Server test (A)|| "
              "3 2009/05/01 14:03:07.125 [0x1f4] a|| ");
}

// Each case uses a fresh logger, so only its own start report reaches its ring. The stored set
// gets '*' appended and, with its terminator, fits kEnabledBuffer. When it is too long, repeats
// are removed first and then the tail is cut: "0123456789012345abc" becomes "0123456789abc", then
// "0123456789*". The cut is reported only when '2' stays enabled.
TEST_F(LogFixture, EnabledSetNeverOverflowsAndKeepsTheStar) {
    struct Case {
        const char* levels;
        const char* stored;
        bool cut;
    } cases[] = {
        {"123", "123*", false},
        {"", "*", false},
        {"0123456789", "0123456789*", false},
        // Longer than the buffer: repeats go first, then the tail.
        {"11111111111111111112", "12*", true},
        {"0123456789012345abc", "0123456789*", true},
        {"1234567890abcdefghij", "1234567890*", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        CLogger l;
        l.setThreadNumberSource([] { return 1UL; });
        l.start(folder, c.levels, CLogger::Flavor::Engine, lockName);
        EXPECT_EQ(l.enabledSet(), c.stored);
        EXPECT_LE(l.enabledSet().size() + 1, CLogger::kEnabledBuffer);
        bool reported = l.recentLines().find("loglevel \"" + std::string(c.levels) + "\"") !=
                        std::string::npos;
        EXPECT_EQ(reported, c.cut && std::string(c.stored).find('2') != std::string::npos);
    }
}

TEST_F(LogFixture, ForwardedLinesStayOutOfTheLocalFile) {
    start("123");
    std::vector<std::pair<std::string, unsigned long>> sent;
    // The forwarder gets "<level> <text>" with no time, plus the thread number. Returning true
    // keeps the line out of the local file.
    logger->setForwarder([&](const std::string& line, unsigned long thread) {
        sent.emplace_back(line, thread);
        // What the forwarder logs itself stays local instead of looping back.
        logger->log(2, "forwarder note");
        return line != "3 keep local";
    });
    logger->log(3, "to the engine");
    logger->log(3, "keep local");
    // Level 5 is filtered out before the forwarder is called.
    logger->log(5, "filtered before forwarding");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "3 to the engine");
    EXPECT_EQ(sent[0].second, 0x1f4UL);
    EXPECT_EQ(readFile(fileFor("20090501")),
              "2 2009/05/01 14:03:07.125 [0x1f4] forwarder note\r\n"
              "2 2009/05/01 14:03:07.125 [0x1f4] forwarder note\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] keep local\r\n");
}
