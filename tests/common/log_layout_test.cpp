// What one line looks like in the file: both layouts byte for byte, the cuts,
// and one call = one line.
#include <gtest/gtest.h>

#include <string>

#include "log_fixture.h"

using logtest::LogFixture;
using logtest::readFile;

namespace {

// One formatLine case. levelAndText holds the level character, then optionally a space and the
// text. expected is the exact line, with no line end.
struct LayoutCase {
    const char* name;
    CLogger::Flavor flavor;
    unsigned long thread;
    CLogger::LocalTime time;
    const char* levelAndText;
    const char* expected;
};

// The rows pin the layout. Engine writes the thread in lower-case hex after 0x, so 0xABCDEF
// becomes 0xabcdef. Recorder writes it in decimal right-aligned to five places, so 500 becomes "
// 500", and 1234567 is not cut. Milliseconds are padded to three digits (6 becomes 006). A level
// with no text leaves nothing after the bracket.
const LayoutCase kLayouts[] = {
    {"engine", CLogger::Flavor::Engine, 0x1f4, {2009, 5, 1, 14, 3, 7, 125},
     "3 Initializing Server...", "3 2009/05/01 14:03:07.125 [0x1f4] Initializing Server..."},
    {"engine zero padding", CLogger::Flavor::Engine, 0xABCDEF, {2010, 1, 2, 3, 4, 5, 6},
     "2 x", "2 2010/01/02 03:04:05.006 [0xabcdef] x"},
    {"engine header", CLogger::Flavor::Engine, 7, {2009, 12, 31, 23, 59, 59, 999},
     "* Kivex Server v2.5.BETA (A)", "* 2009/12/31 23:59:59.999 [0x7] Kivex Server v2.5.BETA (A)"},
    {"recorder", CLogger::Flavor::Recorder, 500, {2009, 5, 1, 14, 3, 7, 125},
     "3 Initializing Server...", "3 2009/05/01 14:03:07.125 [  500] Initializing Server..."},
    {"recorder wide thread", CLogger::Flavor::Recorder, 1234567, {2009, 5, 1, 0, 0, 0, 0},
     "5 t", "5 2009/05/01 00:00:00.000 [1234567] t"},
    {"level only", CLogger::Flavor::Engine, 1, {2009, 5, 1, 0, 0, 0, 0}, "4",
     "4 2009/05/01 00:00:00.000 [0x1]"},
};

}  // namespace

TEST(LogLayout, FormatsBothLayoutsByteForByte) {
    for (const auto& c : kLayouts) {
        // Names the failing row, since every row shares the one assertion below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLogger::formatLine(c.flavor, c.time, c.thread, c.levelAndText), c.expected);
    }
}

TEST(LogLayout, FileNameIsTheLocalDate) {
    // Only the date goes into the name, so 23:00 still lands in that day's file.
    EXPECT_EQ(CLogger::fileNameFor({2009, 5, 1, 23, 0, 0, 0}), "Lumora-20090501.log");
    EXPECT_EQ(CLogger::fileNameFor({2010, 12, 31, 0, 0, 0, 0}), "Lumora-20101231.log");
}

// The fixture's clock reads 2009/05/01 14:03:07.125 and its thread is 500, which is 0x1f4. The
// header given to setHeader is written with level '*' ahead of the first line. Every line in the
// file ends in CR LF, and the UTF-16 text comes out as the same characters.
TEST_F(LogFixture, EngineFileHoldsHeaderAndLinesWithCrLf) {
    start();
    logger->setHeader(CLogger::defaultHeader());
    logger->log(3, "Initializing Server...");
    logger->log(2, std::u16string(u"Gr\u00fc\u00dfe \u2713"));
    EXPECT_EQ(readFile(fileFor("20090501")),
              "* 2009/05/01 14:03:07.125 [0x1f4] Kivex Server v2.5.BETA (A)\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] Initializing Server...\r\n"
              "2 2009/05/01 14:03:07.125 [0x1f4] Gr\u00fc\u00dfe \u2713\r\n");
}

// Same header and line as the engine case, but the thread 500 is written in decimal, padded to
// five places.
TEST_F(LogFixture, RecorderFileUsesDecimalThreadNumbers) {
    start("123", CLogger::Flavor::Recorder);
    logger->setHeader(CLogger::defaultHeader());
    logger->log(3, "CMainFrame::OnCreate - start");
    EXPECT_EQ(readFile(fileFor("20090501")),
              "* 2009/05/01 14:03:07.125 [  500] Kivex Server v2.5.BETA (A)\r\n"
              "3 2009/05/01 14:03:07.125 [  500] CMainFrame::OnCreate - start\r\n");
}

TEST_F(LogFixture, LongTextsAreCut) {
    start();
    // 34 characters: level, date, time, bracketed thread and one space. The cut applies only to
    // the text after them.
    const std::string prefix = "3 2009/05/01 14:03:07.125 [0x1f4] ";
    // Texts are cut to 970 bytes. 1000 x's keep 970, and exactly 970 stay whole. 969 a's plus a
    // two-byte character plus "zz" make 973 bytes, and byte 970 is the character's second half, so
    // only the 969 a's remain.
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"1000 chars keep 970", std::string(1000, 'x'), std::string(970, 'x')},
        {"970 chars stay whole", std::string(970, 'y'), std::string(970, 'y')},
        // A character is never split: the two-byte one that would straddle the cut goes.
        {"no split character", std::string(969, 'a') + "\xc3\xa9" + "zz", std::string(969, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the bytes this call appends are compared, so each case is checked against the file
        // as it grew.
        std::string before = readFile(fileFor("20090501"));
        logger->log(3, c.text);
        EXPECT_EQ(readFile(fileFor("20090501")).substr(before.size()), prefix + c.written + "\r\n");
    }
}

TEST_F(LogFixture, ClientLineIsCutTo998AndKeepsItsThread) {
    start();
    std::string line = "3 " + std::string(1200, 'c');
    logger->logClientLine(line, 4242);
    std::string file = readFile(fileFor("20090501"));
    // 4242 is 0x1092. The client line's first character becomes the level, and the line is cut to
    // 998 characters counting that level. The expected text is therefore line.substr(1, 997): its
    // space plus 996 c's.
    EXPECT_EQ(file, "3 2009/05/01 14:03:07.125 [0x1092]" + line.substr(1, 997) + "\r\n");
}

// Line breaks inside a text become spaces, and "\r\n" gives two of them, as in "first  forged". A
// NUL ends the text, so the 13-byte string keeps "cut at". An invalid byte becomes '?'. Each call
// yields exactly one line.
TEST_F(LogFixture, OneCallMakesOneLine) {
    start();
    logger->log(3, std::string("first\r\nforged 3 2009/01/01 line\nend"));
    logger->log(3, std::string("cut at\0hidden", 13));
    logger->log(3, std::string("bad \xff byte"));
    EXPECT_EQ(readFile(fileFor("20090501")),
              "3 2009/05/01 14:03:07.125 [0x1f4] first  forged 3 2009/01/01 line end\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] cut at\r\n"
              "3 2009/05/01 14:03:07.125 [0x1f4] bad ? byte\r\n");
}
