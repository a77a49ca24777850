// What each door method does, called over a real socket.
#include "DoorFixture.h"
#include "common/EngineCodes.h"
#include "platform/Text.h"

using namespace door;

class DoorMethods : public DoorFixture {};

TEST_F(DoorMethods, PostEngineCommandQueuesTheCommandWithItsText) {
    auto c = connect();
    ASSERT_TRUE(c->connected());
    // Non-ASCII text checks that UTF-8 reaches the queued parameter unchanged.
    EXPECT_EQ(c->postCommand(84, 1, -2, 300, 400, "Grüße ✓"), hr::S_OK_);
    EXPECT_EQ(c->postCommand(-7), hr::S_OK_);  // never validated at the door
    InboundRecord r;
    // Only the first command is popped and checked; the -7 one stays queued.
    ASSERT_TRUE(nextInbound(r));
    EXPECT_EQ(r.command, 84);
    EXPECT_EQ(r.p1, 1);
    EXPECT_EQ(r.p2, -2);
    EXPECT_EQ(r.p3, 300);
    EXPECT_EQ(r.p4, 400);
    EXPECT_EQ(r.parameter, "Grüße ✓");
}

TEST_F(DoorMethods, ConfigAndAbortMethodsAnswerWithoutActing) {
    auto c = connect();
    auto abort = c->call(Method::PostEngineAbortCommand, encodeInt(3));
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->result, hr::S_OK_);
    auto post = c->call(Method::PostConfigItem, encodeArgs(ConfigItemArgs{"frameRate", "12"}));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->result, hr::S_OK_);
    // Any key, including an empty or unknown one, reads back as empty text with success.
    for (const char* key : {"frameRate", "", "nonsense"}) {
        auto read = c->call(Method::ReadConfigItem, encodeText(key));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->result, hr::S_OK_);
        EXPECT_EQ(decodeText(read->outs), "");
    }
    InboundRecord r;
    // None of these methods queued anything for the engine.
    EXPECT_FALSE(nextInbound(r, 100));
}

TEST_F(DoorMethods, PostAdviseStoresTheFolderAndReleasesTheStart) {
    auto c = connect();
    EXPECT_FALSE(comm->clientConnected());
    EXPECT_EQ(c->postAdvise("/home/someone/.local/share"), hr::S_OK_);
    EXPECT_TRUE(comm->clientConnected());
    EXPECT_EQ(comm->clientFolder(), "/home/someone/.local/share");
    // wait(0) returning true shows the connect event is already signalled, without blocking.
    EXPECT_TRUE(comm->clientConnectEvent().wait(0));
}

TEST_F(DoorMethods, PostAdviseRefusesAFolderThatIsNotAnAbsolutePath) {
    auto c = connect();
    // The third string holds an embedded NUL and is built with an explicit length of 8, so it is
    // not cut at the NUL.
    for (std::string bad : {std::string(""), std::string("relative/dir"), std::string("/tmp/a\0b", 8)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(c->postAdvise(bad), hr::E_INVALIDARG_);
    }
    // Refused folders leave the client unconnected and the start event unsignalled.
    EXPECT_FALSE(comm->clientConnected());
    EXPECT_FALSE(comm->clientConnectEvent().wait(0));
    EXPECT_TRUE(logged("PostAdvise - refused folder"));
}

TEST_F(DoorMethods, CheckVersionAcceptsOursAndRefusesAnyOther) {
    auto c = connect();
    // running is set first, so that a mismatch can be seen clearing it.
    shared.setRunning(true);
    auto ok = c->call(Method::CheckVersion, encodeText("v2.5.BETA"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->result, hr::S_OK_);
    EXPECT_EQ(decodeText(ok->outs), "v2.5.BETA");
    EXPECT_TRUE(shared.running());
    EXPECT_FALSE(comm->stopRequested());

    // Any other version fails with empty outs, clears running and requests a stop.
    auto bad = c->call(Method::CheckVersion, encodeText("v2.4"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->result, hr::E_FAIL_);
    EXPECT_EQ(decodeText(bad->outs), "");
    EXPECT_FALSE(shared.running());
    EXPECT_TRUE(comm->stopRequested());
    EXPECT_TRUE(logged("2 Version number missmatch, client=v2.4, server=v2.5.BETA"));
}

TEST_F(DoorMethods, GetVideoSizeWithoutAReaderFailsAndSaysWhy) {
    auto c = connect();
    auto r = c->call(Method::GetVideoSize, encodeText("/videos/a.flv"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, hr::E_FAIL_);
    EXPECT_TRUE(r->outs.empty());  // no made-up size
    // With no videoSize reader in the deps, the failure also queues a warning naming the file on
    // the outbound queue, stored as UTF-16.
    MessageRecord m;
    ASSERT_TRUE(outbound.pop(m));
    EXPECT_EQ(m.eType, 0);
    EXPECT_EQ(m.code, codes::msg::Warning);
    EXPECT_EQ(platform::utf16ToUtf8(m.message),
              "Video information is not available in this build: /videos/a.flv");
}

TEST(DoorMethodsReader, GetVideoSizeUsesTheReaderWhenThereIsOne) {
    CinboundQueue in;
    CoutboundQueue out{"T"};
    CLRCommunicator::Deps deps;
    deps.inbound = &in;
    deps.outbound = &out;
    // The reader accepts only "/ok.flv" and fills length, width and height; any other file gives
    // false.
    deps.videoSize = [](const std::string& f, std::int32_t& l, std::int32_t& w, std::int32_t& h) {
        if (f != "/ok.flv") return false;
        l = 12, w = 640, h = 480;
        return true;
    };
    CLRCommunicator comm(deps);
    // dispatch is called directly, with no server or socket; the response echoes the request id
    // and carries the encoded size.
    auto ok = comm.dispatch(1, Request{9, static_cast<std::uint32_t>(Method::GetVideoSize), encodeText("/ok.flv")});
    EXPECT_EQ(ok.id, 9u);
    EXPECT_EQ(ok.result, hr::S_OK_);
    VideoSize v = decodeVideoSize(ok.outs);
    EXPECT_EQ(v.length, 12);
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 480);
    auto bad = comm.dispatch(1, Request{10, static_cast<std::uint32_t>(Method::GetVideoSize), encodeText("/no.flv")});
    EXPECT_EQ(bad.result, hr::E_FAIL_);
    EXPECT_TRUE(bad.outs.empty());
}

TEST_F(DoorMethods, OneSinkOnlyAndUnadviseTakesCookieOne) {
    auto a = connect();
    auto b = connect();
    // The first Advise returns cookie 1. Any later Advise, even from the same connection, hits the
    // single-sink limit.
    auto first = a->call(Method::Advise);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result, hr::S_OK_);
    EXPECT_EQ(decodeInt(first->outs), 1);
    EXPECT_EQ(b->advise(), hr::CONNECT_E_ADVISELIMIT_);
    EXPECT_EQ(a->advise(), hr::CONNECT_E_ADVISELIMIT_);

    // Cookie 2 finds no sink. Cookie 1 from the other connection succeeds, a repeat finds none,
    // and the freed slot can then be taken by b.
    auto wrong = b->call(Method::Unadvise, encodeInt(2));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->result, hr::CONNECT_E_NOCONNECTION_);
    auto right = b->call(Method::Unadvise, encodeInt(1));  // any connection may, as before
    ASSERT_TRUE(right);
    EXPECT_EQ(right->result, hr::S_OK_);
    auto again = b->call(Method::Unadvise, encodeInt(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, hr::CONNECT_E_NOCONNECTION_);
    EXPECT_EQ(b->advise(), hr::S_OK_);
}

TEST_F(DoorMethods, ASinkWhoseConnectionClosesFreesTheSlot) {
    auto a = connect();
    ASSERT_EQ(a->advise(), hr::S_OK_);
    a->closeNow();
    // The server thread clears the sink after noticing the close, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return !comm->sink().has_value(); }));
    auto b = connect();
    EXPECT_EQ(b->advise(), hr::S_OK_);
}

TEST_F(DoorMethods, ShutDownServerDisconnectsTheClientButKeepsTheEngine) {
    auto c = connect();
    ASSERT_EQ(c->advise(), hr::S_OK_);
    ASSERT_EQ(c->postAdvise(dir.path()), hr::S_OK_);
    shared.setRunning(true);
    // Clears the client state and the sink but leaves shared.running set.
    auto r = c->call(Method::ShutDownServer, encodeInt(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, hr::S_OK_);
    EXPECT_FALSE(comm->clientConnected());
    EXPECT_FALSE(comm->sink().has_value());
    EXPECT_TRUE(shared.running());
    // Shutting down twice is harmless.
    auto twice = c->call(Method::ShutDownServer, encodeInt(0));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->result, hr::S_OK_);
}
