// The VNC frame source against a real x11vnc serving the test X server: the
// framebuffer equals the screen pixel for pixel (with the server we start and
// its password, and with an open server), the local server is started and
// stopped only by us, and a wrong password is refused.
#include <gtest/gtest.h>

#include "NewestPicture.h"
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "RfbFixture.h"
#include "RfbTestSupport.h"
#include "XTestScreen.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFrame.h"
#include "platform/ScreenGrabber.h"

using namespace rfbtest;

namespace {

// Packs a colour from the coordinates: the highest byte from x, the middle from y, the lowest from
// x xor y. For example x=3, y=2 gives 21<<16 | 10<<8 | 1, which is 0x150A01.
std::uint32_t pattern(int x, int y) {
    return static_cast<std::uint32_t>((x * 7) & 0xff) << 16 | static_cast<std::uint32_t>((y * 5) & 0xff) << 8 |
           static_cast<std::uint32_t>((x ^ y) & 0xff);
}

// std::system returns zero only when the shell's command -v finds x11vnc on PATH.
bool haveX11vnc() {
    return std::system("command -v x11vnc >/dev/null 2>&1") == 0;
}

// An x11vnc without a password, started by the test.
class OpenServer {
public:
    // Forks a child that replaces itself with x11vnc on the loopback port with no password, then
    // polls until the port listens. The constructor returns whether or not the server came up.
    explicit OpenServer(int port) {
        pid_ = ::fork();
        // Only the child gets here. If execlp fails, _exit(127) keeps the child from returning
        // into the test program.
        if (pid_ == 0) {
            const std::string p = std::to_string(port);
            // SetUp skips the test when DISPLAY is unset or empty, so the value passed to -display
            // is set here.
            const char* display = std::getenv("DISPLAY");
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execlp("x11vnc", "x11vnc", "-localhost", "-rfbport", p.c_str(), "-display", display, "-shared",
                     "-forever", "-norc", "-quiet", "-nopw", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // At most 300 polls of 50 ms each, so the wait lasts up to 15 s.
        for (int i = 0; i < 300 && !rfb::RfbServerProcess::IsListening(port); ++i) ::usleep(50 * 1000);
    }
    // Sends SIGTERM and then waitpid reaps the child, so no zombie is left behind the test.
    ~OpenServer() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }

private:
    pid_t pid_ = -1;
};

// The tests change fields of the CConfig singleton. The fixture snapshots them in SetUp and writes
// them back in TearDown, so later tests see the original values.
class X11vncTest : public RfbFixture {
protected:
    void SetUp() override {
        RfbFixture::SetUp();
        // GTEST_SKIP inside SetUp keeps the test body from running.
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY";
        if (!haveX11vnc()) GTEST_SKIP() << "needs x11vnc";
        auto& c = CConfig::instance();
        // The snapshot is taken before portNumber is overwritten, so TearDown restores the port
        // that was there before the test.
        saved = {c.vncMode, c.server, c.zibPwd, c.localVncPwd, c.portNumber};
        // The chosen port is kept in the fixture as well as in the config, because the tests later
        // ask whether exactly this port still listens.
        port = freePort();
        c.portNumber = port;
    }
    // Restores the snapshot first and then runs the base TearDown, the mirror of SetUp's order.
    void TearDown() override {
        auto& c = CConfig::instance();
        c.vncMode = saved.mode;
        c.server = saved.server;
        c.zibPwd = saved.pwd;
        c.localVncPwd = saved.localPwd;
        c.portNumber = saved.port;
        RfbFixture::TearDown();
    }

    // Waits until the newest VNC picture shows the screen; the number of differing pixels.
    long differences(const std::shared_ptr<FrameSlots>& pictures, int w, int h) {
        // Grabs the real primary screen and compares it with the newest VNC picture. It loops for
        // up to 15 s, waiting up to 500 ms for a frame each pass, until no pixel differs.
        platform::ScreenGrabber grabber;
        const auto rect = grabber.primaryRect();
        EXPECT_EQ(rect.width, w);
        EXPECT_EQ(rect.height, h);
        grabber.open(rect);
        long bad = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        do {
            cmdData d;
            nextFrameReady(d, 500);
            EXPECT_TRUE(grabber.grab());
            const std::uint8_t* screen = grabber.data();
            const std::uint8_t* vnc = newestPicture(pictures);
            // No picture published yet. Setting bad to -1 keeps the do-while going, because
            // continue jumps to the loop condition, and -1 is returned if nothing arrives before
            // the deadline.
            if (!vnc) {
                bad = -1;
                continue;
            }
            bad = 0;
            // The size is computed in size_t, and i*4 treats both buffers as tightly packed 4-byte
            // pixels of the same w by h size.
            for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
                // Blue, green, red; the fourth byte carries nothing on either side.
                if (std::memcmp(vnc + i * 4, screen + i * 4, 3) != 0) ++bad;
        } while (bad && std::chrono::steady_clock::now() < deadline);
        return bad;
    }

    // Holds the five CConfig fields SetUp copies, in the order SetUp lists them.
    struct {
        std::string mode, server, pwd, localPwd;
        int port;
    } saved;
    int port = 0;
};

}  // namespace

TEST_F(X11vncTest, LocalServerWithPasswordShowsTheScreenAndIsStoppedAgain) {
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showWindow();
    screen.paint(pattern);
    screen.movePointer(screen.width() - 1, screen.height() - 1);
    // In local mode with a password, the test expects RfbFrame to start x11vnc itself, which
    // ServerStarted confirms below.
    CConfig::instance().vncMode = "local";
    CConfig::instance().localVncPwd = "pattern8";

    rfb::RfbFrame frame;
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    ASSERT_TRUE(frame.ServerStarted());
    // The pid is kept so the test can check, after Close, that the process is gone.
    const pid_t pid = frame.Server().pid();
    ASSERT_GT(pid, 0);

    // Private folder, 0600 password file, and no password on x11vnc's command line.
    struct stat st {};
    ASSERT_EQ(::stat(frame.Server().folder().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((frame.Server().folder() + "/passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // /proc/PID/cmdline holds the arguments separated by NULs. If the password text is absent
    // there, it was not passed as an argument.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_EQ(args.find("pattern8"), std::string::npos);
    EXPECT_NE(args.find("-localhost"), std::string::npos);

    EXPECT_EQ(differences(pictures, size.width, size.height), 0);

    frame.Stop();
    // The folder name is copied before Close so it can be checked for removal afterwards.
    const std::string folder = frame.Server().folder();
    frame.Close();
    EXPECT_FALSE(frame.ServerStarted());
    // Signal 0 only probes whether the process exists. The test expects the probe to fail once the
    // server has been stopped.
    EXPECT_NE(::kill(pid, 0), 0) << "x11vnc still runs";
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(rfb::RfbServerProcess::IsListening(port));
    EXPECT_GE(logCount("VNC Server Stopped"), 1);
}

// The transposed and xored pattern differs from the first test's, so a match has to come from this
// screen.
TEST_F(X11vncTest, OpenServerWithoutPasswordShowsTheScreen) {
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showWindow();
    screen.paint([](int x, int y) { return pattern(y, x) ^ 0x00A050u; });
    screen.movePointer(0, 0);
    // The test starts this server itself, before Open, on the fixture port. Remote mode then
    // points RfbFrame at localhost.
    OpenServer server(port);
    CConfig::instance().vncMode = "remote";
    CConfig::instance().server = "localhost";

    rfb::RfbFrame frame;
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    EXPECT_FALSE(frame.ServerStarted());
    EXPECT_EQ(differences(pictures, size.width, size.height), 0);
    frame.Stop();
    frame.Close();
    // The server belongs to OpenServer. It must still listen after Close and is ended only by the
    // destructor at the end of the scope.
    EXPECT_TRUE(rfb::RfbServerProcess::IsListening(port)) << "a server we did not start was stopped";
}

TEST_F(X11vncTest, WrongPasswordIsRefusedByTheServer) {
    CConfig::instance().vncMode = "local";
    CConfig::instance().localVncPwd = "rightpw1";
    rfb::RfbFrame first;
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    first.Open(pictures, format);
    ASSERT_TRUE(first.ServerStarted());

    // A second source finds the port taken, starts nothing, and answers with another password.
    CConfig::instance().localVncPwd = "wrongpw1";
    // This second source uses the same mode and port as the first, but the config now carries a
    // different password.
    rfb::RfbFrame second;
    try {
        second.Open(pictures, format);
        // Reached only if Open returns normally. ADD_FAILURE records it without ending the test,
        // so the checks below still run.
        ADD_FAILURE() << "opened with the wrong password";
    } catch (const rfb::RfbException& e) {
        EXPECT_STREQ(e.what(), "authentication failed");
    }
    EXPECT_FALSE(second.ServerStarted());
    // If this fails, the failed source took down the first source's x11vnc.
    EXPECT_TRUE(rfb::RfbServerProcess::IsListening(port)) << "the failed source stopped the other's server";
    first.Stop();
    first.Close();
}

TEST_F(X11vncTest, SomethingListeningOnThePortIsNeverStartedOrStopped) {
    // A fake server that sends a version line and a 32-bit word, then reads up to 12 bytes, the
    // length of such a version line, for up to 300 ms.
    TestServer other([](int fd) {
        sendAll(fd, Bytes().text("RFB 003.003\n").u32(16).v);
        recvUpTo(fd, 12, 300);
    });
    CConfig::instance().vncMode = "local";
    // Points the config at the fake server's port instead of the fixture's free port.
    CConfig::instance().portNumber = other.port();
    // The log count taken before Open lets the last check prove that no stop was attempted.
    const int stopsBefore = logCount("Stopping VNC Server");
    rfb::RfbFrame frame;
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    EXPECT_THROW(frame.Open(pictures, format), rfb::RfbException);
    EXPECT_FALSE(frame.ServerStarted());
    EXPECT_EQ(logCount("Stopping VNC Server"), stopsBefore);
}
