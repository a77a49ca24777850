// The engine client's connection sequence against real programs: the engine is
// started through the controller, versions are checked, the one event slot is
// guarded, and failures carry the right advice.
#include <gtest/gtest.h>

#include <chrono>

#include "ProcessEnv.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/queue/CoutboundQueue.h"
#include "common/queue/msgPairQueue.h"
#include "platform/Text.h"

using namespace proctest;

namespace {

// Waits for a record with this code on the overlay queue (heartbeats travel there).
bool overlayGets(msgPairQueue& q, int code, int timeoutMs, MsgPair* got = nullptr) {
    // Polls through waitUntil. Each poll drains every queued record and throws away those whose
    // second value is not the code. It returns true at the first match and copies that record out
    // when got is non-null. Records popped before the match are lost to later calls.
    return waitUntil(
        [&] {
            MsgPair m;
            while (q.pop(m)) {
                if (m.v[1] == code) {
                    if (got) *got = m;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

}  // namespace

// Adds nothing to Session. The door paths, root and the helpers used below all come from that
// base.
class ConnectTest : public Session {};

TEST_F(ConnectTest, NoEngineRunningGetsOneStartedThroughTheControllerAndHearsItsHeartbeat) {
    // Both doors must be silent, so that connect() has to ask the controller to start an engine;
    // otherwise startedEngine() would be false.
    ASSERT_FALSE(doorListening(engineDoor));
    ASSERT_FALSE(doorListening(controllerDoor));
    msgPairQueue overlay;
    CEngineClient client(&overlay, {});

    const auto t0 = std::chrono::steady_clock::now();
    // The advice text is streamed so that a failed connect shows why it failed.
    ASSERT_TRUE(client.connect()) << client.adviceText();
    const auto advised = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.startedEngine());
    EXPECT_EQ(CEngineClient::connectedClient(), &client);
    // 500 ms plus 5 × 500 ms is 3000 ms, so the 4 s bound leaves one second of slack.
    EXPECT_LT(advised - t0, std::chrono::seconds(4));  // 500 ms + at most 5 x 500 ms

    // The engine is a child of neither the client nor its controller any more.
    const pid_t engine = client.connection()->peer().pid;
    // The peer's pid comes from the live connection. A session id differing from the test
    // process's shows the engine was detached into a session of its own.
    auto st = procStat(engine);
    ASSERT_TRUE(st.has_value());
    EXPECT_NE(st->session, procStat(::getpid())->session);

    MsgPair heartbeat;
    // Waits up to 6 s for the code that this file uses for heartbeats, and keeps the record so its
    // tag can be checked.
    ASSERT_TRUE(overlayGets(overlay, 105, 6000, &heartbeat));
    EXPECT_EQ(heartbeat.v[0], 2);  // overlay records are tagged 2
    // Measured from the moment connect returned: the 6 s wait plus 500 ms of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - advised, std::chrono::seconds(6) + std::chrono::milliseconds(500));

    // The engine works in the folder the client named.
    EXPECT_TRUE(logHas("Lumora Server starting", 5000));

    // Disconnecting must also clear the class-wide connectedClient pointer, not only this object's
    // state.
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(CEngineClient::connectedClient(), nullptr);
}

// Giving the client a version string the engine does not share makes the check fail after the
// engine has already been started.
TEST_F(ConnectTest, VersionMismatchFailsWithEmptyVersionTextAndEndsTheEngine) {
    CEngineClient::Options o;
    o.versionText = "v9.9.OTHER";
    CEngineClient client(nullptr, {}, o);
    EXPECT_FALSE(client.connect());
    EXPECT_TRUE(client.startedEngine());
    EXPECT_EQ(client.lastResult(), door::hr::E_FAIL_);
    // On a mismatch the reply text stays empty rather than holding the engine's version.
    EXPECT_EQ(client.versionReply(), "");
    EXPECT_EQ(client.adviceText(), "Please reinstall the latest version of Lumora.");
    EXPECT_FALSE(client.isConnected());

    // The refused engine ends although no client ever announced itself.
    EXPECT_TRUE(waitUntil([&] { return !doorListening(engineDoor); }, 15000));
    // Both the door going quiet and no leftover child named ravelo are required before the test
    // counts the engine as ended.
    EXPECT_TRUE(waitUntil([] { return childrenNamed("ravelo").empty(); }, 5000));
}

// The first client holds the only event slot for the whole engine.
TEST_F(ConnectTest, ASecondEventSinkIsRefused) {
    msgPairQueue overlay;
    CEngineClient first(&overlay, {});
    ASSERT_TRUE(first.connect()) << first.adviceText();

    CEngineClient second(nullptr, {});
    EXPECT_FALSE(second.connect());
    // The engine is already running, so the second client never starts one and fails at the slot
    // with the advise-limit result.
    EXPECT_EQ(second.lastResult(), door::hr::CONNECT_E_ADVISELIMIT_);
    EXPECT_EQ(second.adviceText(), "Please try restarting the computer.");
    EXPECT_FALSE(second.startedEngine());

    // The first client still receives its messages.
    EXPECT_TRUE(overlayGets(overlay, 105, 6000));
}

// The old client stays connected; fresh must drop its connection first or connect would hit the
// slot limit.
TEST_F(ConnectTest, AStaleConnectionIsDroppedSoThatANewRecorderCanConnect) {
    msgPairQueue oldOverlay;
    CEngineClient old(&oldOverlay, {});
    ASSERT_TRUE(old.connect()) << old.adviceText();

    msgPairQueue overlay;
    CEngineClient fresh(&overlay, {});
    // Returns true only because a connection existed to drop.
    EXPECT_TRUE(fresh.disconnectStale());
    ASSERT_TRUE(fresh.connect()) << fresh.adviceText();
    EXPECT_FALSE(fresh.startedEngine());
    EXPECT_TRUE(overlayGets(overlay, 105, 6000));

    // Another thread's own connection posts to the same engine.
    auto second = fresh.secondaryConnection();
    ASSERT_NE(second, nullptr);
    // A return of 0 means posted; the text then turns up in the engine's log.
    EXPECT_EQ(enginecalls::postEngineCommand(*second, 27, 0, 0, 0, 0, "3 from the overlay thread"), 0);
    EXPECT_TRUE(logHas("from the overlay thread", 10000));

    // A failed request is reported as such (this engine reads no video files).
    std::int32_t len = -1, w = -1, h = -1;
    // videoSize reports failure and leaves the output untouched, so len keeps its -1.
    EXPECT_FALSE(fresh.videoSize(root + "/missing.flv", len, w, h));
    EXPECT_EQ(len, -1);
}

TEST_F(ConnectTest, NothingToDropWhenNoEngineRuns) {
    CEngineClient client(nullptr, {});
    // With no engine listening there is nothing to drop and no secondary connection, and no
    // controller child may be left behind.
    EXPECT_FALSE(client.disconnectStale());
    EXPECT_EQ(client.secondaryConnection(), nullptr);
    EXPECT_TRUE(childrenNamed("holvan").empty());
}

TEST_F(ConnectTest, MissingControllerGivesUpOnceAndAsksTheMainWindowToShowTheAdvice) {
    CEngineClient::Options o;
    // Pointing the controller program at a folder that does not exist makes every start attempt
    // fail.
    o.controllerProgram = root + "/no-such-folder/holvan";
    std::vector<RecorderCommand> shown;
    // The callback records each request for the main window and returns 1.
    CEngineClient client(nullptr, [&](const RecorderCommand& r) {
        shown.push_back(r);
        return 1;
    }, o);

    // No explicit connect: posting a command triggers the connection attempt by itself.
    client.postCommand(21, 3);
    EXPECT_TRUE(client.gaveUp());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.adviceText(), "Please reinstall Lumora.");
    // Exactly one dialog request, carrying the same advice text as UTF-16.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].source, 14);
    EXPECT_EQ(shown[0].action, 106);
    EXPECT_EQ(platform::utf16ToUtf8(shown[0].text), "Please reinstall Lumora.");

    // Given up: no further attempt, no further dialog.
    const auto t0 = std::chrono::steady_clock::now();
    // Once given up, later calls fail at once: under 100 ms, no new dialog and no engine child.
    client.postCommand(21, 3);
    std::int32_t len = 0, w = 0, h = 0;
    EXPECT_FALSE(client.videoSize("/nowhere.flv", len, w, h));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(childrenNamed("ravelo").empty());
}

TEST_F(ConnectTest, AnEngineOfAnotherUserIsNeverTalkedTo) {
    // Only root can switch the forked child to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // A listener running as nobody at the engine's address.
    ::chmod(root.c_str(), 0711);
    ::chmod(runDir.c_str(), 0711);
    // Mode 0733 lets the other user create its socket in the door folder.
    std::filesystem::create_directories(doorFolder);
    ::chmod(doorFolder.c_str(), 0733);
    // The child writes one byte here once it is listening.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child drops to uid and gid 65534 and listens at the engine's address. Exit codes 1 to 3
    // tell which step failed.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        unixsock::Socket s;
        if (unixsock::listenAt(engineDoor, s) != 0) ::_exit(2);
        ::chmod(engineDoor.c_str(), 0666);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // Blocks until the byte arrives, or returns 0 if the child exits first and closes its end.
    const ssize_t got = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::chmod(root.c_str(), 0700);
    ::chmod(runDir.c_str(), 0700);
    ::chmod(doorFolder.c_str(), 0700);
    // Reaps the child so that its exit code names the failed step.
    if (got != 1) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        FAIL() << "the other user's listener did not start: " << WEXITSTATUS(status);
    }

    int err = 0;
    // Opening refuses a listener owned by another user and reports EPERM.
    EXPECT_EQ(CDoorConnection::open(engineDoor, err), nullptr);
    EXPECT_EQ(err, EPERM);

    CEngineClient client(nullptr, {});
    // The client maps that refusal to access denied and the restart advice.
    EXPECT_FALSE(client.connect());
    EXPECT_EQ(client.lastResult(), door::hr::E_ACCESSDENIED_);
    EXPECT_EQ(client.adviceText(), "Please try restarting the computer.");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
