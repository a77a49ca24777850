// Connecting and the 3.3 handshake against a tiny in-test server: versions,
// security types, VNC authentication, refused and absent servers, and the
// session set-up of the VNC frame source in remote mode.
#include <gtest/gtest.h>

#include "NewestPicture.h"

#include "RfbFixture.h"
#include "RfbTestSupport.h"
#include "engine/rfb/LumException.h"
#include "engine/rfb/RfbAuthentication.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFrame.h"

using namespace rfbtest;

namespace {

// Builds a ServerInit message: width, height, then a 16-byte pixel format. The format holds bpp,
// depth, big-endian 0, true-colour 1, maxima of 255, shifts 16/8/0 and three padding bytes. The
// desktop name follows, with a 32-bit length prefix.
Bytes serverInit(int w, int h, int bpp, int depth, const std::string& name) {
    Bytes b;
    b.u16(w).u16(h).u8(bpp).u8(depth).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0);
    b.u8(0).u8(0).u8(0).u32(static_cast<std::uint32_t>(name.size())).text(name);
    return b;
}

// handshake runs a fresh RfbProtocolMgr against the test server. On success it keeps the
// ServerInit in init. Any UException is turned into its text.
class HandshakeTest : public RfbFixture {
protected:
    // The client's error text, or "" when the handshake succeeded.
    std::string handshake(TestServer& server, const std::string& password = "secret12") {
        rfb::RfbProtocolMgr mgr;
        mgr.Configure("127.0.0.1", server.port(), password);
        try {
            init = mgr.Handshake();
        } catch (const UException& e) {
            return e.what();
        }
        return "";
    }
    rfb::ServerInit init;
};

}  // namespace

TEST(RfbAuthenticationTest, MatchesTheVncKeyBitOrder) {
    // x11vnc stores "abcdefgh" as these bytes: DES with VNC's fixed file key,
    // the same bit-mirrored key use as the challenge answer.
    const std::string fixedKey = {23, 82, 107, 6, 35, 78, 88, 7};
    // Encrypt works in place on 16 bytes. Both halves hold the same text, so both must encrypt to
    // the same 8 bytes.
    std::uint8_t block[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    rfb::RfbAuthentication::Encrypt(fixedKey, block);
    const std::uint8_t expected[8] = {0xdb, 0x8a, 0xb0, 0x25, 0x65, 0xe3, 0xb4, 0xc2};
    EXPECT_EQ(0, std::memcmp(block, expected, 8));
    EXPECT_EQ(0, std::memcmp(block + 8, expected, 8));

    // Only eight bytes count; shorter passwords are padded with zero bytes.
    std::uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3}, c[16] = {1, 2, 3}, d[16] = {1, 2, 3};
    // a and b must match, so the characters after the eighth are ignored. c and d must match, so
    // "abc" behaves as if padded with zeros.
    rfb::RfbAuthentication::Encrypt("abcdefgh", a);
    rfb::RfbAuthentication::Encrypt("abcdefghXYZ", b);
    rfb::RfbAuthentication::Encrypt("abc", c);
    rfb::RfbAuthentication::Encrypt(std::string("abc\0\0\0\0\0", 8), d);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    EXPECT_EQ(0, std::memcmp(c, d, 16));
    EXPECT_NE(0, std::memcmp(a, c, 16));
}

// The server greets with 3.8 but is answered with 3.003. It then follows the 3.3 flow: a 32-bit
// security type of 2, then a 16-byte challenge. The server checks the 16-byte answer with the same
// Encrypt and "secret12", sending 0 on a match and 1 otherwise. Last it reads the client's
// one-byte shared flag and sends ServerInit.
TEST_F(HandshakeTest, NewerServerIsAnsweredIn33AndAuthenticated) {
    std::vector<std::uint8_t> version, answer, shared;
    TestServer server([&](int fd) {
        sendAll(fd, Bytes().text("RFB 003.008\n").v);
        version = recvUpTo(fd, 12);
        std::uint8_t challenge[16];
        for (int i = 0; i < 16; ++i) challenge[i] = static_cast<std::uint8_t>(i * 7 + 1);
        sendAll(fd, Bytes().u32(2).raw({challenge, challenge + 16}).v);
        answer = recvUpTo(fd, 16);
        rfb::RfbAuthentication::Encrypt("secret12", challenge);
        const bool ok = answer == std::vector<std::uint8_t>(challenge, challenge + 16);
        sendAll(fd, Bytes().u32(ok ? 0 : 1).v);
        shared = recvUpTo(fd, 1);
        sendAll(fd, serverInit(800, 600, 32, 24, "test desktop").v);
        // Waits up to 500 ms for anything, so the socket is not closed while the client is still
        // reading ServerInit.
        recvUpTo(fd, 1, 500);
    });
    EXPECT_EQ(handshake(server), "");
    EXPECT_EQ(std::string(version.begin(), version.end()), "RFB 003.003\n");
    EXPECT_EQ(shared, std::vector<std::uint8_t>{1});
    EXPECT_EQ(init.width, 800);
    EXPECT_EQ(init.height, 600);
    EXPECT_EQ(init.format.depth, 24);
    EXPECT_EQ(init.format.redShift, 16);
    EXPECT_EQ(init.name, "test desktop");
    EXPECT_EQ(logCount("VNC server reports version 3.8"), 1);
}

// Each server sends its greeting and then reads up to 29 bytes (version 12, answer 16, shared flag
// 1) for at most 300 ms. In the failure case, security type 0 is followed by a length-prefixed
// reason. "not RFB at all" sends 11 bytes, one short of a version string, before the close. The
// comparison is exact, so "unknown security type" must produce "Connection Failed" with nothing
// after it.
TEST_F(HandshakeTest, RefusalsGiveTheirErrors) {
    struct Case {
        const char* name;
        Bytes greeting;
        std::string expected;
    };
    const Case cases[] = {
        {"comma for the point", Bytes().text("RFB 003,008\n"),
         "Invalid Protocol Msg: 82 70 66 32 48 48 51 44 48 48 56 10"},
        {"not RFB at all", Bytes().text("SSH-2.0-Ope"),  // 11 bytes, then the close
         "Handshake failed: ReadBlocking() failed."},
        {"failure with a reason", Bytes().text("RFB 003.003\n").u32(0).u32(8).text("Too many"),
         "Connection Failed : Too many"},
        {"unknown security type", Bytes().text("RFB 003.003\n").u32(16), "Connection Failed"},
        {"wrong password", Bytes().text("RFB 003.003\n").u32(2).raw(std::vector<std::uint8_t>(16, 1)).u32(1),
         "authentication failed"},
        {"closed after security", Bytes().text("RFB 003.003\n").u32(1), "Handshake failed: ReadBlocking() failed."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestServer server([&](int fd) {
            sendAll(fd, k.greeting.v);
            recvUpTo(fd, 12 + 16 + 1, 300);
        });
        EXPECT_EQ(handshake(server), k.expected);
    }
    // At least one "authentication failed" log comes from the wrong-password case.
    EXPECT_GE(logCount("authentication failed"), 1);
}

// The server refuses with exactly this reason. The client must still throw the usual "Connection
// Failed" text, and also post a Warning aimed at the user.
TEST_F(HandshakeTest, LoopbackRefusalIsToldToTheUserFirst) {
    const std::string reason = "Local loop-back connections are disabled.";
    TestServer server([&](int fd) {
        sendAll(fd, Bytes().text("RFB 003.003\n").u32(0).u32(static_cast<std::uint32_t>(reason.size())).text(reason).v);
        recvUpTo(fd, 12, 300);
    });
    EXPECT_EQ(handshake(server), "Connection Failed : " + reason);
    bool told = false;
    // Each Warning overwrites told, so the last Warning seen decides the result.
    for (auto& m : messages())
        if (m.code == codes::msg::Warning)
            told = text(m) == "VNC server running with local loop-back connections disabled. Stop VNC server, "
                              "or enable local loop-back.";
    EXPECT_TRUE(told);
}

// freePort releases its port at once, so every connect is refused. Handshake keeps retrying for
// about six seconds and then throws. The 9-second upper bound allows for scheduling delay.
TEST_F(HandshakeTest, NoServerMeansRetriesForSixSeconds) {
    rfb::RfbProtocolMgr mgr;
    mgr.Configure("127.0.0.1", freePort(), "x");
    const auto t0 = std::chrono::steady_clock::now();
    try {
        mgr.Handshake();
        FAIL() << "connected to nothing";
    } catch (const rfb::LumException& e) {
        EXPECT_STREQ(e.what(), "VNC connect attempt failed.");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 6.0);
    EXPECT_LT(secs, 9.0);
    // Refused at once, so about one attempt per 200 ms pause.
    EXPECT_GE(logCount("VNC connect attempt #"), 20);
    EXPECT_EQ(logCount("VNC connect attempt failed."), 1);
}

namespace {

class RemoteFrameTest : public RfbFixture {
protected:
    // CConfig is a process-wide singleton. The four settings are saved before being changed, and
    // TearDown restores them before the base fixture tears down, so later tests see the original
    // values.
    void SetUp() override {
        RfbFixture::SetUp();
        auto& c = CConfig::instance();
        saved = {c.vncMode, c.server, c.zibPwd, c.portNumber};
        c.vncMode = "remote";
        c.server = "127.0.0.1";
        c.zibPwd = "zibzib";
    }
    void TearDown() override {
        auto& c = CConfig::instance();
        c.vncMode = saved.mode;
        c.server = saved.server;
        c.zibPwd = saved.pwd;
        c.portNumber = saved.port;
        RfbFixture::TearDown();
    }
    struct {
        std::string mode, server, pwd;
        int port;
    } saved;
};

}  // namespace

// The server offers no security (type 1) and reads 13 bytes: the 12-byte version plus the shared
// flag. It declares an 8-bit depth. The client must still request 32-bit pixels, so the update's
// raw pixel is sent as 4 bytes. The server then keeps reading until release, so the connection
// stays open for the whole test.
TEST_F(RemoteFrameTest, Depth8ServerIsAskedFor32BitPixelsAndRecorded) {
    std::vector<std::uint8_t> setup;
    std::atomic<bool> release{false};
    TestServer server([&](int fd) {
        sendAll(fd, Bytes().text("RFB 003.003\n").u32(1).v);
        recvUpTo(fd, 13);
        sendAll(fd, serverInit(40, 30, 8, 8, "eight").v);
        // SetPixelFormat (20), SetEncodings (4 + 6 x 4), full update request (10).
        setup = recvUpTo(fd, 20 + 28 + 10);
        sendAll(fd, Bytes().update(1).rect(39, 29, 1, 1, 0).raw({10, 20, 30, 0}).v);
        while (!release.load()) recvUpTo(fd, 100, 50);
    });
    CConfig::instance().portNumber = server.port();

    rfb::RfbFrame frame;
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    // Open connects, handshakes and starts the session. It returns the framebuffer size and fills
    // in the picture slots and the pixel format.
    const FrameSize size = frame.Open(pictures, format);
    EXPECT_EQ(size.width, 40);
    EXPECT_EQ(size.height, 30);
    // This is the same value PixelDecoderTest expects for depths 24 and 32, because the client
    // asked for 32-bit pixels.
    EXPECT_EQ(format, 139273);
    EXPECT_TRUE(frame.Connected());
    EXPECT_FALSE(frame.ServerStarted()) << "remote mode never starts a server";
    EXPECT_EQ(frame.ServerName(), "eight");
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    // p1 packs the changed box's x into the high 16 bits and y into the low 16 bits: (39 << 16) +
    // 29.
    EXPECT_EQ(d.p1, (39 << 16) + 29);
    // The third byte of the pixel at (39,29) is 30, as sent. The fourth byte was padding 0 on the
    // wire and is finished to 255.
    EXPECT_EQ(newestPicture(pictures)[(29 * 40 + 39) * 4 + 2], 30);
    EXPECT_EQ(newestPicture(pictures)[(29 * 40 + 39) * 4 + 3], 255);

    Bytes expected;
    // SetPixelFormat is type 0 and 3 padding bytes, then the format: 32 bpp, depth 32,
    // little-endian, true colour, shifts 16/8/0, then padding.
    expected.u8(0).u8(0).u8(0).u8(0).u8(32).u8(32).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0);
    expected.u8(0).u8(0).u8(0);
    // SetEncodings is type 2, padding and a count of 6, then the preferred encodings in order:
    // CopyRect, hextile, RRE, raw, cursor, pointer position.
    expected.u8(2).u8(0).u16(6).s32(1).s32(5).s32(2).s32(0).s32(-239).s32(-232);
    // A non-incremental FramebufferUpdateRequest for the full 40x30 screen.
    expected.u8(3).u8(0).u16(0).u16(0).u16(40).u16(30);
    EXPECT_EQ(setup, expected.v);
    EXPECT_EQ(logCount("Framebuffer size: 40 30"), 1);

    frame.Stop();
    EXPECT_TRUE(frame.IsStopped());
    EXPECT_NE(waitStatus(codes::status::RecorderStopped), nullptr);
    frame.Close();
    // The server script loops until release is set, and ~TestServer joins its thread. Without this
    // store, the destructor would block forever.
    release.store(true);
}

// Each case must be refused with this exact text, and the frame must not be left connected. The
// three cases are depth 15, 65535 squared, and a zero width.
TEST_F(RemoteFrameTest, UnsupportedDepthAndTooBigScreensAreRefused) {
    struct Case {
        int w, h, bpp, depth;
        std::string expected;
    };
    for (const Case& k : {Case{40, 30, 16, 15, "Server-Depth not supported!"},
                          Case{65535, 65535, 32, 24, "Framebuffer size not supported: 65535x65535"},
                          Case{0, 10, 32, 24, "Framebuffer size not supported: 0x10"}}) {
        SCOPED_TRACE(k.expected);
        TestServer server([&](int fd) {
            sendAll(fd, Bytes().text("RFB 003.003\n").u32(1).v);
            recvUpTo(fd, 13);
            sendAll(fd, serverInit(k.w, k.h, k.bpp, k.depth, "x").v);
            recvUpTo(fd, 100, 300);
        });
        CConfig::instance().portNumber = server.port();
        rfb::RfbFrame frame;
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        try {
            frame.Open(pictures, format);
            ADD_FAILURE() << "opened";
        } catch (const rfb::RfbException& e) {
            EXPECT_EQ(e.what(), k.expected);
        }
        EXPECT_FALSE(frame.Connected());
    }
}
