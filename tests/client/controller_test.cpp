// holvan as a program: starts the engine beside it detached and with only the
// session variables, answers failures with their results, stops itself after a
// start request, and serves nobody but its own user.
#include <gtest/gtest.h>

#include <algorithm>

#include "ProcessEnv.h"

using namespace proctest;

namespace {

// Method numbers as the raw uint32 that call() takes.
constexpr std::uint32_t kKick = static_cast<std::uint32_t>(door::ControllerMethod::KickStartEngine);
constexpr std::uint32_t kStop = static_cast<std::uint32_t>(door::ControllerMethod::StopService);

// Splits on newlines; a last line without a trailing newline is still kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The search resumes one past each hit, so overlapping matches are counted too.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

class ControllerTest : public Session {
protected:
    // A copy of holvan in a folder of its own, beside a stand-in engine that
    // records what it was started with.
    void useStandInEngine(bool withEngine = true) {
        // holvan starts the engine found beside it, so a private copy is placed in root/bin next
        // to a ravelo script.
        bin = root + "/bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(kHolvan, bin + "/holvan");
        // The script moves engine-env.txt into place last, so once that file exists the stat, cwd
        // and fd files are already written.
        if (withEngine)
            writeText(bin + "/ravelo",
                      "#!/bin/sh\n"
                      "/usr/bin/env > \"$HOME/engine-env.txt.tmp\"\n"
                      "/bin/cat /proc/$$/stat > \"$HOME/engine-stat.txt\"\n"
                      "/bin/pwd > \"$HOME/engine-cwd.txt\"\n"
                      "for f in /proc/$$/fd/*; do /bin/readlink \"$f\"; done > \"$HOME/engine-fds.txt\"\n"
                      "/bin/mv \"$HOME/engine-env.txt.tmp\" \"$HOME/engine-env.txt\"\n",
                      0755);
        // Without this call, tests run the installed kHolvan.
        holvanProgram = bin + "/holvan";
    }

    pid_t startHolvan() {
        // holvan's stderr goes to errFile so tests can search its log.
        errFile = root + "/holvan.err";
        pid_t pid = spawn({holvanProgram}, errFile);
        // Waits up to 10 s for the controller door before any test talks to it.
        EXPECT_TRUE(waitUntil([&] { return doorListening(controllerDoor); }, 10000));
        return pid;
    }

    std::unique_ptr<CDoorConnection> openController() {
        int err = 0;
        // On failure open returns null and leaves the errno in err.
        auto c = CDoorConnection::open(controllerDoor, err);
        EXPECT_NE(c, nullptr) << "errno " << err;
        return c;
    }

    std::string bin, errFile, holvanProgram = kHolvan;
};

// The stop is timed from the first start request, about 2 s later.
TEST_F(ControllerTest, StartsTheEngineAndStopsItselfAboutTwoSecondsLater) {
    const pid_t holvan = startHolvan();
    auto c = openController();
    ASSERT_NE(c, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c->call(kKick, controller::encodeArgs(sessionArgs()));
    EXPECT_EQ(r.hr, 0);
    EXPECT_TRUE(r.outs.empty());
    EXPECT_TRUE(waitUntil([&] { return doorListening(engineDoor); }, 10000));

    // A second request does not push the stop further out.
    proctest::sleepMs(1000);
    auto again = c->call(kKick, controller::encodeArgs(sessionArgs()));
    EXPECT_EQ(again.hr, 0);

    // waitExit yields the exit code, or nothing on timeout.
    auto code = waitExit(holvan, 6000);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
    EXPECT_FALSE(doorListening(controllerDoor));
    // Stopping also removes the socket file, not just the listener.
    EXPECT_FALSE(std::filesystem::exists(controllerDoor));
    // The engine it started lives on without it.
    EXPECT_TRUE(doorListening(engineDoor));
}

TEST_F(ControllerTest, StopWhileADelayedStopIsPendingStopsOnce) {
    useStandInEngine();
    const pid_t holvan = startHolvan();
    auto c = openController();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->call(kKick, controller::encodeArgs(sessionArgs())).hr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    // A stop while the delayed stop is pending ends holvan within a second and closes the
    // connection. "Service stopped" must be logged exactly once, not also by the delayed stop.
    EXPECT_EQ(c->call(kStop, {}).hr, 0);
    auto code = waitExit(holvan, 1500);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_TRUE(c->closedEvent().wait(2000));
    EXPECT_EQ(count(readText(errFile), "Service stopped"), 1) << readText(errFile);
}

TEST_F(ControllerTest, TheEngineGetsOnlyTheSessionVariablesInANewSession) {
    useStandInEngine();
    startHolvan();
    auto c = openController();
    ASSERT_NE(c, nullptr);
    controller::KickStartArgs args;
    args.sessionId = 5;  // not used: there is only the caller's session
    // Only DISPLAY, HOME, PULSE_SERVER, XAUTHORITY and XDG_RUNTIME_DIR are expected to pass;
    // LD_PRELOAD, PATH and FOO must be dropped.
    args.environment = {{"DISPLAY", ":42"},
                        {"LD_PRELOAD", "/tmp/evil.so"},
                        {"XDG_RUNTIME_DIR", runDir},
                        {"PATH", "/tmp/evil-bin"},
                        {"HOME", home},
                        {"DISPLAY", ":43"},  // the first one counts
                        {"PULSE_SERVER", "unix:/tmp/pulse"},
                        {"XAUTHORITY", home + "/.Xauthority"},
                        {"FOO", "bar"}};
    ASSERT_EQ(c->call(kKick, controller::encodeArgs(args)).hr, 0);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home + "/engine-env.txt"); }, 10000));

    auto env = lines(readText(home + "/engine-env.txt"));
    // The shell adds PWD itself, so it is left out before comparing. Both lists are sorted so
    // order does not matter.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& l) { return l.rfind("PWD=", 0) == 0; }),
              env.end());
    std::sort(env.begin(), env.end());
    std::vector<std::string> want = {"DISPLAY=:42", "HOME=" + home, "PULSE_SERVER=unix:/tmp/pulse",
                                     "XAUTHORITY=" + home + "/.Xauthority",
                                     "XDG_RUNTIME_DIR=" + runDir};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(env, want);

    // Detached: a session of its own, not ours, not the controller's.
    std::string stat = readText(home + "/engine-stat.txt");
    // The process name in /proc stat may hold spaces or parentheses, so parsing starts two
    // characters after the last ')'. That skips ") " and reaches state, ppid, pgrp and session.
    auto close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    std::istringstream in(stat.substr(close + 2));
    char state;
    pid_t ppid, pgrp, session;
    in >> state >> ppid >> pgrp >> session;
    EXPECT_NE(session, procStat(::getpid())->session);
    // A process group equal to the session id shows the engine leads its own new session.
    EXPECT_EQ(pgrp, session);
    // The engine's working folder is the HOME it was given.
    EXPECT_EQ(readText(home + "/engine-cwd.txt"), home + "\n");

    // Nothing of the controller's leaks into it: no sockets, no lock file.
    const std::string fds = readText(home + "/engine-fds.txt");
    // The script listed every open descriptor's target; none may be a socket or the controller's
    // lock file.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("holvan.lock"), std::string::npos) << fds;
}

TEST_F(ControllerTest, AnEngineThatCannotBeCreatedGivesItsResultAndTheControllerStillStops) {
    // Without a ravelo beside it, the start fails with the create-process result, and holvan still
    // exits 0 on its own.
    useStandInEngine(false);
    const pid_t holvan = startHolvan();
    auto c = openController();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->call(kKick, controller::encodeArgs(sessionArgs())).hr,
              door::hr::CO_E_CREATEPROCESS_FAILURE_);
    auto code = waitExit(holvan, 6000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(ControllerTest, BadRequestsGetErrorsAndTheControllerKeepsServing) {
    useStandInEngine();
    const pid_t holvan = startHolvan();
    auto c = openController();
    ASSERT_NE(c, nullptr);

    struct Case {
        const char* what;
        std::uint32_t method;
        std::vector<std::uint8_t> args;
        std::int32_t hr;
    };
    // tooMany claims a million variables and sends none; truncated claims two but carries one
    // name; trailing has a zero count followed by an extra u32.
    door::Writer tooMany;
    tooMany.i32(0).u32(1000000);
    door::Writer truncated;
    truncated.i32(0).u32(2).text("DISPLAY");
    door::Writer trailing;
    trailing.i32(0).u32(0).u32(7);
    const Case cases[] = {
        {"unknown method", 999, {}, door::hr::E_NOTIMPL_},
        {"engine door method", 1, {}, door::hr::E_NOTIMPL_},
        {"kick without arguments", kKick, {}, door::hr::E_INVALIDARG_},
        {"absurd variable count", kKick, tooMany.payload(), door::hr::E_INVALIDARG_},
        {"truncated variables", kKick, truncated.payload(), door::hr::E_INVALIDARG_},
        {"bytes after the arguments", kKick, trailing.payload(), door::hr::E_INVALIDARG_},
        {"stop with arguments", kStop, {1, 2, 3, 4}, door::hr::E_INVALIDARG_},
    };
    for (const auto& k : cases) EXPECT_EQ(c->call(k.method, k.args).hr, k.hr) << k.what;
    // None of the rejected requests started the engine.
    EXPECT_FALSE(std::filesystem::exists(home + "/engine-env.txt"));

    // Frames of the wrong kind get an answer without an id; the connection stays.
    {
        unixsock::Socket raw;
        ASSERT_EQ(unixsock::connectTo(controllerDoor, raw), 0);
        // A frame of the wrong kind and a request too short to parse go over the same raw
        // connection. Each gets a header plus 8-byte answer with id 0 and invalid-argument, and
        // the connection stays open for the next.
        const auto event = door::encode(door::Event{0, 105, 0, 0, 0, 0, ""});
        door::Writer shortRequest;
        shortRequest.u32(9);
        for (const auto& bytes : {event, shortRequest.frame(door::Kind::Request)}) {
            ASSERT_EQ(unixsock::sendAll(raw.fd(), bytes.data(), bytes.size(), 1000), 0);
            std::uint8_t buf[64];
            ASSERT_EQ(::read(raw.fd(), buf, sizeof buf), static_cast<ssize_t>(door::kHeaderSize + 8));
            auto resp = door::decodeResponse(buf + door::kHeaderSize, 8);
            EXPECT_EQ(resp.id, 0u);
            EXPECT_EQ(resp.result, door::hr::E_INVALIDARG_);
        }
    }
    // Something that is not a frame at all gets one answer and ends that connection only.
    {
        unixsock::Socket raw;
        ASSERT_EQ(unixsock::connectTo(controllerDoor, raw), 0);
        // Bytes that are not a frame get one invalid-argument answer. After that, poll reports
        // readable and read returns 0, because holvan closed this connection.
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(unixsock::sendAll(raw.fd(), reinterpret_cast<const std::uint8_t*>(junk), sizeof junk, 1000), 0);
        std::uint8_t buf[64];
        ASSERT_EQ(::read(raw.fd(), buf, sizeof buf), static_cast<ssize_t>(door::kHeaderSize + 8));
        EXPECT_EQ(door::decodeResponse(buf + door::kHeaderSize, 8).result, door::hr::E_INVALIDARG_);
        pollfd p{raw.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        EXPECT_EQ(::read(raw.fd(), buf, sizeof buf), 0);
    }
    // The first connection survived all of this and still gets its engine started.
    EXPECT_TRUE(c->alive());
    EXPECT_EQ(c->call(kKick, controller::encodeArgs(sessionArgs())).hr, 0);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(home + "/engine-env.txt"); }, 10000));
    // The successful start arms the delayed stop, so holvan exits within 6 s.
    EXPECT_TRUE(waitExit(holvan, 6000).has_value());
}

TEST_F(ControllerTest, ACallerOfAnotherUserIsRefused) {
    // Only root can make the forked caller another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    useStandInEngine();
    startHolvan();
    // Let the other user reach the socket, so that the controller's own check is
    // what stands in the way.
    ::chmod(root.c_str(), 0711);
    ::chmod(runDir.c_str(), 0711);
    ::chmod(doorFolder.c_str(), 0711);
    ::chmod(controllerDoor.c_str(), 0666);
    // The child sends its outcome back through this pipe as one int32.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const std::vector<std::uint8_t> frame =
        door::encode(door::Request{7, kKick, controller::encodeArgs(sessionArgs())});
    pid_t pid = ::fork();
    if (pid == 0) {
        std::int32_t result = 1;  // 1: could not even ask
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            unixsock::Socket s;
            if (unixsock::connectTo(controllerDoor, s) == 0 &&
                unixsock::sendAll(s.fd(), frame.data(), frame.size(), 2000) == 0) {
                std::uint8_t buf[256];
                ssize_t n = ::read(s.fd(), buf, sizeof buf);
                result = 2;  // 2: connection closed without an answer
                // Only a reply of at least a header plus 8 bytes is decoded; anything shorter
                // leaves result at 2.
                if (n >= static_cast<ssize_t>(door::kHeaderSize + 8)) {
                    auto resp = door::decodeResponse(buf + door::kHeaderSize,
                                                     static_cast<std::size_t>(n) - door::kHeaderSize);
                    result = resp.result;
                }
            }
        }
        ssize_t w = ::write(report[1], &result, sizeof result);
        ::_exit(w == sizeof result ? 0 : 1);
    }
    ::close(report[1]);
    std::int32_t result = 0;
    // The parent relies on the child always writing exactly one int32 before it exits.
    ASSERT_EQ(::read(report[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    ::chmod(root.c_str(), 0700);
    ::chmod(runDir.c_str(), 0700);
    ::chmod(doorFolder.c_str(), 0700);

    EXPECT_EQ(result, door::hr::E_ACCESSDENIED_);
    // The half second leaves time for a wrongly accepted start to produce engine-env.txt, so its
    // absence means something.
    proctest::sleepMs(500);
    EXPECT_FALSE(std::filesystem::exists(home + "/engine-env.txt"));
    // The refusal is logged with the caller's uid.
    EXPECT_NE(readText(errFile).find("refused a caller of user 65534"), std::string::npos);
    // Its own user is still served.
    auto c = openController();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->call(kKick, controller::encodeArgs(sessionArgs())).hr, 0);
}

TEST_F(ControllerTest, OnlyOneControllerServesAUser) {
    const pid_t first = startHolvan();
    // A second holvan for the same user exits with code 3 while the first keeps listening.
    auto second = run({kHolvan}, 10000);
    EXPECT_EQ(second.exitCode, 3) << second.err;
    EXPECT_TRUE(doorListening(controllerDoor));
    auto c = openController();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->call(kStop, {}).hr, 0);
    EXPECT_TRUE(waitExit(first, 3000).has_value());
}

TEST_F(ControllerTest, RegistrationVerbsWriteAndRemoveTheUserUnit) {
    const std::string unit = home + "/.config/systemd/user/holvan.service";
    const std::string reg = home + "/.config/lumora/holvan.registration";
    // "Service" writes the user unit, with ExecStart quoting holvan's path, and a registration
    // file naming the local service.
    auto r = run({kHolvan, "Service"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(readText(unit).find("ExecStart=\"" + kHolvan + "\""), std::string::npos) << readText(unit);
    EXPECT_NE(readText(reg).find("LocalService=Holvan"), std::string::npos);
    EXPECT_NE(readText(reg).find("CLSID={6798E41D-CBF0-4350-8FCD-FA3AC9EDB4F2}"), std::string::npos);

    // "/UnregServer" removes both files.
    r = run({kHolvan, "/UnregServer"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(reg));

    r = run({kHolvan, "RegServer"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "RegServer" writes a registration without the LocalService entry.
    EXPECT_EQ(readText(reg).find("LocalService"), std::string::npos);

    // An unknown verb exits with code 2. None of these verbs leave a controller listening.
    EXPECT_EQ(run({kHolvan, "bogus"}).exitCode, 2);
    EXPECT_FALSE(doorListening(controllerDoor));
}
