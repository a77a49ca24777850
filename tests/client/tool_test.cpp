// The lumora command-line client, run as a program against real engines.
#include <gtest/gtest.h>

#include "ProcessEnv.h"

using namespace proctest;

class ToolTest : public Session {
protected:
    // args is taken by value, so inserting the program path in front does not touch the caller's
    // vector; the timeout defaults to 30 s.
    RunResult lumora(std::vector<std::string> args, int timeoutMs = 30000) {
        args.insert(args.begin(), kLumora);
        return run(args, timeoutMs);
    }
};

TEST_F(ToolTest, StatusPostEventsAndExitWorkEndToEnd) {
    auto r = lumora({"status"});
    // Exit code 3 means no engine is running, apart from 2 for usage errors and 1 for failures.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.out.find("engine: not running"), std::string::npos);

    // post starts an engine through the controller; the command reaches it.
    r = lumora({"post", "27", "0", "--text", "3 posted from the command line"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("posted command 27"), std::string::npos) << r.out;
    EXPECT_TRUE(logHas("posted from the command line", 10000)) << engineLog();

    r = lumora({"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("engine: running"), std::string::npos);
    EXPECT_NE(r.out.find("(matches)"), std::string::npos) << r.out;
    // Asking for the status does not end the engine.
    EXPECT_TRUE(doorListening(engineDoor));

    // A running engine is reused, not started again.
    const pid_t engine = enginePid();
    // A second post, checked by both the output and an unchanged engine process id, must reuse the
    // engine started above.
    r = lumora({"post", "21", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("newly started"), std::string::npos);
    EXPECT_EQ(enginePid(), engine);

    r = lumora({"events", "--count", "1"}, 15000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The exact event line format; the first event a new receiver gets here is channel 1, code
    // 105, with zero parameters and empty text.
    EXPECT_EQ(r.out, "eType=1 code=105 p2=0 p3=0 p4=0 flags=0 text=\"\"\n");

    // The event slot is free again for the next receiver.
    r = lumora({"events", "--count=1"}, 15000);
    // This succeeds only if the previous receiver gave the event slot back when it exited; it also
    // covers the --count=1 form.
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // exit reports the engine stopped, and its process must then be gone within 5 s.
    r = lumora({"exit"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("engine: stopped"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return !alive(engine); }, 5000));

    r = lumora({"status"});
    EXPECT_EQ(r.exitCode, 3);
    // Asking a stopped engine to exit is not an error: exit code 0 with a "not running" message.
    r = lumora({"exit"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("not running"), std::string::npos);
}

TEST_F(ToolTest, EventsStartsTheEngineAndStopsCleanlyOnInterrupt) {
    const std::string out = root + "/events.out";
    // The child opens out with mode 0600, moves it onto stdout with dup2 and execs the client, so
    // its output can be polled as a file. _exit(127) runs only if execl fails, and it skips the
    // parent's atexit and test teardown in the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::execl(kLumora.c_str(), kLumora.c_str(), "events", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A code=105 line shows the event stream is running, and so the engine is up before the
    // interrupt.
    ASSERT_TRUE(waitUntil([&] { return readText(out).find("code=105") != std::string::npos; }, 15000));
    const pid_t engine = enginePid();
    ::kill(pid, SIGINT);
    // An interrupt is the normal way to end events: exit code 0.
    auto code = waitExit(pid, 5000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // Withdrawn in order: the engine does not take it for a vanished client.
    proctest::sleepMs(7000);
    // The 7 s wait lets more than one heartbeat period pass; the engine must still be alive and
    // must not have logged a lost client.
    EXPECT_TRUE(alive(engine));
    EXPECT_EQ(engineLog().find("Lost contact with the client"), std::string::npos);
}

TEST_F(ToolTest, ASecondEventsReceiverIsToldWhySlotIsTaken) {
    // The first receiver takes the event slot, and the log line confirms the engine is up before
    // the second receiver tries.
    pid_t first = spawn({kLumora, "events"});
    ASSERT_TRUE(logHas("Lumora Server starting", 15000));
    auto r = lumora({"events", "--count", "1"}, 15000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("another client already receives the engine's events"), std::string::npos) << r.err;
    ::kill(first, SIGINT);
    // Interrupts the first receiver so that no process outlives the test.
    EXPECT_TRUE(waitExit(first, 5000).has_value());
}

TEST_F(ToolTest, BadUsageIsRefusedWithoutTouchingTheEngine) {
    // Each case: the arguments, the expected exit code, and a text stderr must contain.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{}, 2, "usage: lumora"},
        {{"frobnicate"}, 2, "unknown verb"},
        {{"post"}, 2, "needs a command number"},
        {{"post", "abc"}, 2, "not a 32-bit integer"},
        {{"post", "5", "1", "2", "3", "4", "5"}, 2, "at most CMD and four arguments"},
        {{"post", "99999999999"}, 2, "not a 32-bit integer"},
        {{"post", "5", "--text"}, 2, "--text needs a value"},
        {{"post", "5", "--bogus"}, 2, "unknown option"},
        {{"events", "--count", "0"}, 2, "positive number"},
        {{"events", "extra"}, 2, "unknown argument"},
        {{"status", "extra"}, 2, "no arguments"},
        {{"exit", "now"}, 2, "no arguments"},
    };
    for (const auto& k : cases) {
        auto r = lumora(k.args);
        EXPECT_EQ(r.exitCode, k.code) << k.args.size();
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
    // --help on each verb exits 0 and prints that verb's usage on stdout, not stderr.
    for (const char* verb : {"status", "post", "events", "exit"}) {
        auto r = lumora({verb, "--help"});
        EXPECT_EQ(r.exitCode, 0) << verb;
        EXPECT_NE(r.out.find(std::string("usage: lumora ") + verb), std::string::npos) << r.out;
    }
    EXPECT_EQ(lumora({"--help"}).exitCode, 0);
    // Negative arguments are numbers, not options.
    EXPECT_FALSE(doorListening(engineDoor));
    // No controller or engine process was started: every usage error is caught before the client
    // contacts anything.
    EXPECT_TRUE(childrenNamed("holvan").empty());
    EXPECT_TRUE(childrenNamed("ravelo").empty());
}

// Every verb reads "--name VALUE" and "--name=VALUE" alike, and a value left out at
// the end is a usage error, never the next verb's business or a crash.
TEST_F(ToolTest, OptionValuesAreReadTheSameWayByEveryVerb) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Each case is a usage error naming the option. It covers a value missing at the end, an empty
    // value after =, a value out of range, a value of the wrong shape, and a repeated option.
    const Case cases[] = {
        {{"record", "--seconds"}, "--seconds needs a positive number"},
        {{"record", "--seconds=0"}, "--seconds needs a positive number"},
        {{"record", "--region=1,2,3"}, "four integers"},
        {{"record", "--region"}, "--region needs X,Y,W,H"},
        {{"record", "--frame-mode=x11"}, "gdi, mirror, vnc or portal"},
        {{"record", "--output="}, "-o needs a file name"},
        {{"record", "-o"}, "-o needs a file name"},
        {{"trim", "a.flv", "--start=-1", "--end", "5"}, "--start needs milliseconds"},
        {{"trim", "a.flv", "--start", "0", "--end"}, "--end needs milliseconds"},
        {{"trim", "a.flv", "--start", "0", "--end=1", "-o"}, "-o needs a file name"},
        {{"voiceover", "a.flv", "--seconds=0"}, "--seconds needs"},
        {{"events", "--count"}, "--count needs a positive number"},
        {{"events", "--count=x"}, "--count needs a positive number"},
        {{"post", "5", "--text=a", "--text", "b"}, "--text given twice"},
        {{"post", "5", "--text"}, "--text needs a value"},
    };
    for (const auto& k : cases) {
        auto r = lumora(k.args);
        // The failure message names the verb and the last argument, which is enough to tell the
        // cases apart.
        EXPECT_EQ(r.exitCode, 2) << k.args[0] << " " << k.args.back();
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
    // None of these cases may start an engine.
    EXPECT_FALSE(doorListening(engineDoor));
}

TEST_F(ToolTest, PostReportsWhenTheEngineCannotBeStarted) {
    // lumora without holvan beside it: the controller cannot be started.
    const std::string bin = root + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(kLumora, bin + "/lumora");
    // -3 is passed as a command argument, not an option, so the run gets past parsing and fails at
    // starting the engine.
    auto r = run({bin + "/lumora", "post", "21", "-3"});
    // A failure at run time: exit 1 with a message telling the user to reinstall.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Please reinstall Lumora."), std::string::npos) << r.err;
}
