// What a client sees of the engine's life: commands queued before the client
// announced itself, the exit command, a vanished client, and a client that
// stops listening but keeps posting.
#include <gtest/gtest.h>

#include "ProcessEnv.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/queue/msgPairQueue.h"
#include "common/Version.h"
#include "idl/DoorMethods.h"

using namespace proctest;

namespace {

// Has the controller start an engine without announcing a client to it.
std::unique_ptr<CDoorConnection> startBareEngine(const std::string& controllerDoor,
                                                 const std::string& engineDoor) {
    pid_t holvan = spawn({kHolvan});
    if (!waitUntil([&] { return doorListening(controllerDoor); }, 10000)) return nullptr;
    int err = 0;
    auto c = CDoorConnection::open(controllerDoor, err);
    if (!c) return nullptr;
    auto r = c->call(static_cast<std::uint32_t>(door::ControllerMethod::KickStartEngine),
                     controller::encodeArgs(controller::sessionEnvironment(0)));
    if (r.hr != 0) return nullptr;
    waitExit(holvan, 10000);
    if (!waitUntil([&] { return doorListening(engineDoor); }, 10000)) return nullptr;
    return CDoorConnection::open(engineDoor, err);
}

}  // namespace

class EngineLifecycleTest : public Session {};

TEST_F(EngineLifecycleTest, CommandsPostedBeforePostAdviseRunOnceTheClientAnnouncesItself) {
    auto engine = startBareEngine(controllerDoor, engineDoor);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(enginecalls::postEngineCommand(*engine, 27, 0, 0, 0, 0, "3 queued before the client came"), 0);
    proctest::sleepMs(700);
    EXPECT_EQ(engineLog().find("queued before the client came"), std::string::npos);

    std::string version = kVersionText;
    ASSERT_EQ(enginecalls::checkVersion(*engine, version), 0);
    ASSERT_EQ(enginecalls::postAdvise(*engine, door::kEventsIid, dataFolder), 0);
    EXPECT_TRUE(logHas("queued before the client came", 10000)) << engineLog();
}

TEST_F(EngineLifecycleTest, ExitCommandEndsTheEngineWhileTheClientStillHoldsItsConnection) {
    msgPairQueue overlay;
    CEngineClient client(&overlay, {});
    ASSERT_TRUE(client.connect()) << client.adviceText();
    const pid_t engine = client.connection()->peer().pid;
    ASSERT_TRUE(logHas("Lumora Server starting", 10000));

    client.postCommand(18);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.connection()->closedEvent().wait(15000));
    EXPECT_TRUE(waitUntil([&] { return !alive(engine); }, 5000));
    EXPECT_FALSE(doorListening(engineDoor));

    // Posting to the engine that is gone fails visibly, not silently.
    CMainCmdQueue::queueError() = false;
    client.postCommand(21, 3);
    EXPECT_TRUE(CMainCmdQueue::queueError().load());
}

TEST_F(EngineLifecycleTest, ShutdownStopsTheEngineAndReleasesTheConnection) {
    CEngineClient client(nullptr, {});
    ASSERT_TRUE(client.connect()) << client.adviceText();
    const pid_t engine = client.connection()->peer().pid;
    ASSERT_TRUE(logHas("Lumora Server starting", 10000));
    client.shutdown();
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(waitUntil([&] { return !alive(engine); }, 15000));
}

TEST_F(EngineLifecycleTest, AClientThatVanishesIsTakenForGoneAndTheEngineEnds) {
    // A real client process holding the event slot, killed without a word.
    pid_t tool = spawn({kLumora, "events"});
    ASSERT_TRUE(waitUntil([&] { return doorListening(engineDoor); }, 15000));
    ASSERT_TRUE(logHas("Lumora Server starting", 15000));
    const pid_t engine = enginePid();
    ASSERT_GT(engine, 0);
    ::kill(tool, SIGKILL);
    ::waitpid(tool, nullptr, 0);

    // Six undeliverable messages in a row (heartbeats every 5 s) end it.
    EXPECT_TRUE(waitUntil([&] { return !alive(engine); }, 60000));
    EXPECT_NE(engineLog().find("Lost contact with the client"), std::string::npos) << engineLog();
}

TEST_F(EngineLifecycleTest, ShutDownServerStopsEventsButNotCommands) {
    msgPairQueue overlay;
    CEngineClient client(&overlay, {});
    ASSERT_TRUE(client.connect()) << client.adviceText();
    ASSERT_TRUE(waitUntil([&] {
        MsgPair m;
        while (overlay.pop(m))
            if (m.v[1] == 105) return true;
        return false;
    }, 7000));

    ASSERT_EQ(enginecalls::shutDownServer(*client.connection(), 0), 0);
    client.postCommand(27, 0, 0, 0, 0, "3 still heard after shutDownServer");
    EXPECT_TRUE(logHas("still heard after shutDownServer", 10000));

    // Longer than a heartbeat period: nothing more arrives, and the engine lives on.
    proctest::sleepMs(6500);
    MsgPair m;
    EXPECT_EQ(overlay.pop(m), 0) << "code " << m.v[1];
    EXPECT_TRUE(client.connection()->alive());
    EXPECT_TRUE(doorListening(engineDoor));
}
