// The engine program end to end: start-up on PostAdvise, the ways it ends, the
// single instance and the registration verbs.
#include <sys/socket.h>

#include "DoorClient.h"
#include "EngineProcess.h"
#include "common/EngineCodes.h"
#include "engine/core/CRaveloModule.h"

using namespace door;

namespace {

// What a recorder does on connect: version, sink, folder.
void announce(DoorClient& c, const std::string& folder) {
    // The version text must equal the engine's own "v2.5.BETA"; the tests below show that any
    // other text gets E_FAIL and ends the engine.
    auto v = c.call(Method::CheckVersion, encodeText("v2.5.BETA"));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->result, hr::S_OK_);
    // Advise makes this connection the event sink, and PostAdvise then hands over the data folder,
    // which is what starts the engine (the first test shows nothing is created before it).
    ASSERT_EQ(c.advise(), hr::S_OK_);
    ASSERT_EQ(c.postAdvise(folder), hr::S_OK_);
}

// Longest a clean shutdown may take: the command loop notices at once, the
// logger and outbound worker end as soon as they are told.
constexpr int kExitMs = 15000;

}  // namespace

TEST(EngineProcess, CommandsPostedBeforePostAdviseRunOnceTheEngineStarts) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    DoorClient c(engine.socketPath());
    ASSERT_TRUE(c.connected());
    // The engine accepts this command while it still waits for its client, and must hold it rather
    // than drop it until start-up.
    EXPECT_EQ(c.postCommand(codes::cmd::LogLine, 77, 0, 0, 0, "2 line from before the start"), hr::S_OK_);
    // The pause gives an engine that started too early time to create its Kivex folder, so the
    // check below would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(engine.dataFolder() + "/Kivex"));  // nothing started yet

    announce(c, engine.dataFolder());
    ASSERT_TRUE(engine.logHas("line from before the start"));
    const std::string log = engine.log();
    // The start-up banner carries the same version text that CheckVersion compared.
    EXPECT_NE(log.find("Kivex Server v2.5.BETA (A)"), std::string::npos);
    // The held command runs only after the start-up line; logHas above has already shown that the
    // held line is present.
    EXPECT_LT(log.find("Lumora Server starting"), log.find("line from before the start"));

    // Command 18 ends the engine although the client keeps its connection.
    EXPECT_EQ(c.postCommand(codes::cmd::Exit), hr::S_OK_);
    // The engine, not the test, ends the connection: exit code 0 within kExitMs, then the client
    // sees its socket closed by the peer.
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
    EXPECT_TRUE(c.closedByPeer(1000));
    // A clean exit removes the door's socket file.
    EXPECT_FALSE(std::filesystem::exists(engine.socketPath()));
    const std::string after = engine.log();
    EXPECT_NE(after.find("Lumora Server shutting down"), std::string::npos);
    EXPECT_NE(after.find("Exiting Lumora Server..."), std::string::npos);
    // Shutdown leaves the statistics file in the Kivex folder that start-up created.
    EXPECT_TRUE(std::filesystem::exists(engine.dataFolder() + "/Kivex/KvxStats.xml"));
}

TEST(EngineProcess, AClientOfAnotherVersionEndsAnEngineThatHasNotStarted) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    DoorClient c(engine.socketPath());
    // "v2.4.0" differs from the engine's version, so the check fails with an empty text, and the
    // engine, never started, exits with 0 and removes its socket.
    auto v = c.call(Method::CheckVersion, encodeText("v2.4.0"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->result, hr::E_FAIL_);
    EXPECT_EQ(decodeText(v->outs), "");
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
    EXPECT_FALSE(std::filesystem::exists(engine.socketPath()));
}

TEST(EngineProcess, AClientOfAnotherVersionEndsARunningEngine) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    DoorClient c(engine.socketPath());
    announce(c, engine.dataFolder());
    ASSERT_TRUE(engine.logHas("Lumora Server starting"));
    // A second connection with a foreign version ends an engine that is already running; the log
    // line names both versions, spelled as the engine writes it.
    DoorClient stranger(engine.socketPath());
    auto v = stranger.call(Method::CheckVersion, encodeText("v3"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->result, hr::E_FAIL_);
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
    EXPECT_NE(engine.log().find("Version number missmatch, client=v3, server=v2.5.BETA"), std::string::npos);
}

TEST(EngineProcess, AClientThatVanishesIsNoticedAndTheEngineEnds) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    {
        // The sink lives only in this block, so leaving the block closes its socket without a
        // goodbye.
        DoorClient sink(engine.socketPath());
        announce(sink, engine.dataFolder());
        ASSERT_TRUE(engine.logHas("Lumora Server starting"));
    }  // gone without shutDownServer or command 18
    // Each refused video query sends message 33 at the vanished sink: six failed
    // deliveries without waiting for six heartbeats.
    DoorClient other(engine.socketPath());
    // Six failed deliveries in a row is the count at which the outbound tests show the client is
    // taken as gone.
    for (int i = 0; i < 6; ++i) {
        auto r = other.call(Method::GetVideoSize, encodeText("/nowhere.flv"));
        // A missing result means the call got no answer.
        if (!r) break;  // the engine may already be on its way out
        EXPECT_EQ(r->result, hr::E_FAIL_);
    }
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
    EXPECT_NE(engine.log().find("Lost contact with the client"), std::string::npos);
}

TEST(EngineProcess, ShutDownServerStopsEventsButNotCommands) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    DoorClient c(engine.socketPath());
    announce(c, engine.dataFolder());
    ASSERT_TRUE(engine.logHas("Lumora Server starting"));
    // A query for a missing file also fires a Warning event at the sink; nextNonHeartbeat skips
    // any heartbeats that arrive first.
    auto v = c.call(Method::GetVideoSize, encodeText("/a.flv"));
    ASSERT_TRUE(v);
    auto warning = c.nextNonHeartbeat(3000);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->p1, codes::msg::Warning);

    // ShutDownServer stops event delivery only; the engine keeps taking commands.
    auto s = c.call(Method::ShutDownServer, encodeInt(0));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->result, hr::S_OK_);
    auto again = c.call(Method::GetVideoSize, encodeText("/b.flv"));
    ASSERT_TRUE(again);
    // After ShutDownServer the same failing query fires nothing within a second.
    EXPECT_FALSE(c.nextEvent(1000));
    EXPECT_EQ(c.postCommand(codes::cmd::LogLine, 1, 0, 0, 0, "2 still heard after shutDownServer"), hr::S_OK_);
    EXPECT_TRUE(engine.logHas("still heard after shutDownServer"));
    // A waitExit of 300 ms that returns -1 means the process is still alive.
    EXPECT_EQ(engine.waitExit(300), -1);  // still running

    // Only Exit ends the engine in this test.
    EXPECT_EQ(c.postCommand(codes::cmd::Exit), hr::S_OK_);
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
}

TEST(EngineProcess, ASecondEngineLeavesTheFirstAlone) {
    TempDir root;
    EngineProcess first(root);
    ASSERT_TRUE(first.waitForDoor());
    // The same root means the same door, so the second process exits with kExitAlreadyRunning
    // instead of taking over.
    EngineProcess second(root);
    EXPECT_EQ(second.waitExit(kExitMs), CRaveloModule::kExitAlreadyRunning);
    DoorClient c(first.socketPath());
    // The first engine's door still takes a command after the second one gave up.
    EXPECT_EQ(c.postCommand(21, 3), hr::S_OK_);
}

TEST(EngineProcess, SigtermClosesTheDoorCleanly) {
    TempDir root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.waitForDoor());
    // SIGTERM before any client has announced itself still gives exit code 0 and removes the
    // socket.
    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    EXPECT_EQ(engine.waitExit(kExitMs), 0);
    EXPECT_FALSE(std::filesystem::exists(engine.socketPath()));

    // The same root is used again, so this also shows that the first engine left nothing behind
    // that stops a new one.
    EngineProcess running(root);
    ASSERT_TRUE(running.waitForDoor());
    DoorClient c(running.socketPath());
    announce(c, running.dataFolder());
    ASSERT_TRUE(running.logHas("Lumora Server starting"));
    ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
    EXPECT_EQ(running.waitExit(kExitMs), 0);
    EXPECT_TRUE(running.logHas("Lumora Server shutting down", 0));
}

TEST(EngineProcess, RegistrationVerbsWriteAndRemoveTheUserUnitAndExit) {
    TempDir root;
    // Both files are looked for under the root's "home" folder.
    const std::string unit = root.file("home") + "/.config/systemd/user/ravelo.service";
    const std::string reg = root.file("home") + "/.config/lumora/ravelo.registration";
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // canonical resolves symlinks and relative parts, so the path matches the one the engine
    // writes.
    const std::string exe = std::filesystem::canonical(RAVELO_PATH).string();
    // Four spellings of the same verb: each must write both files and exit with 0 without opening
    // a door.
    for (const char* verb : {"RegServer", "RegServerPerUser", "/regserver", "-RegServer"}) {
        SCOPED_TRACE(verb);
        EngineProcess p(root, {verb});
        EXPECT_EQ(p.waitExit(kExitMs), 0);
        // The unit file quotes the executable path in ExecStart, while the registration file does
        // not.
        EXPECT_NE(read(unit).find("ExecStart=\"" + exe + "\"\n"), std::string::npos) << read(unit);
        EXPECT_NE(read(reg).find("LocalServer32=" + exe + "\n"), std::string::npos);
        // Without "Service", no LocalService line is written.
        EXPECT_EQ(read(reg).find("LocalService="), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(p.socketPath()));  // no verb serves
    }
    {
        EngineProcess p(root, {"Service"});
        EXPECT_EQ(p.waitExit(kExitMs), 0);
        // "Service" adds LocalService=Ravelo to the registration file.
        EXPECT_NE(read(reg).find("LocalService=Ravelo\n"), std::string::npos);
    }
    // The second verb runs when both files are already gone, and must still exit with 0.
    for (const char* verb : {"UnregServer", "UnregServerPerUser"}) {
        SCOPED_TRACE(verb);
        EngineProcess p(root, {verb});
        EXPECT_EQ(p.waitExit(kExitMs), 0);  // removing what is not there is fine too
        EXPECT_FALSE(std::filesystem::exists(unit));
        EXPECT_FALSE(std::filesystem::exists(reg));
    }
    EngineProcess version(root, {"--version"});
    EXPECT_EQ(version.waitExit(kExitMs), 0);
    EngineProcess unknown(root, {"--bogus"});
    // An unknown option makes the program exit with code 2.
    EXPECT_EQ(unknown.waitExit(kExitMs), 2);
}

// The wait for the first client is bounded: an engine nobody talks to closes
// its door instead of holding it forever.
TEST(EngineModule, WithoutPostAdviseTheEngineClosesItsDoorAndReturns) {
    TempDir dir;
    CRaveloModule::Options o;
    o.doorFolder = dir.path();
    // clientWaitMs bounds the wait for PostAdvise; 300 ms keeps the test short.
    o.clientWaitMs = 300;
    CRaveloModule module(o);
    // run() goes on a thread so the join below can be timed against 5 s, far above the 300 ms
    // wait.
    std::thread t([&] { EXPECT_EQ(module.run(), CRaveloModule::kExitOk); });
    const auto start = std::chrono::steady_clock::now();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The door's socket is named ravelo.sock inside doorFolder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("ravelo.sock")));
}
