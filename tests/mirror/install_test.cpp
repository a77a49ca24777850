// When the damage mirror counts as installed: the X server's extensions and the
// installer's removal marker; and which displays count as remote.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "MirrorFixture.h"
#include "PrivateXServer.h"
#include "common/UException.h"
#include "engine/capture/MirrorFrame.h"
#include "platform/DamageMirror.h"

namespace {

// True when any listed device carries the mirror's device string.
bool listsMirror(const std::vector<platform::DisplayDevice>& devices) {
    for (const auto& d : devices)
        if (d.deviceString == platform::mirror::kDeviceString) return true;
    return false;
}

class InstallTest : public MirrorFixture {};

// One X server setup: the extra Xvfb arguments, whether the mirror should then count as installed,
// and a substring that the reason must contain.
struct ServerCase {
    const char* name;
    std::vector<std::string> args;
    bool installed;
    const char* why;  // part of the reason when not installed
};

class ServerExtensions : public InstallTest, public ::testing::WithParamInterface<ServerCase> {};

}  // namespace

// Each case starts its own Xvfb with a 640x480 24-bit screen, so turning an extension off does not
// touch the shared test display.
TEST_P(ServerExtensions, DecideWhetherTheMirrorIsInstalled) {
    const ServerCase c = GetParam();
    PrivateXServer server(c.args, "640x480x24");
    if (!server.ok()) GTEST_SKIP() << "Xvfb did not start";
    platform::DamageMirror device(server.display());
    std::string why;
    EXPECT_EQ(device.installed(&why), c.installed);
    // The reason is checked only in the failing cases; the full server passes nullptr.
    if (c.why) {
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }

    const auto devices = device.devices();
    EXPECT_FALSE(devices.empty());  // the real display is always listed
    EXPECT_EQ(listsMirror(devices), c.installed);
    // The session's check: without the device it falls back ("Can't find Mirror Driver").
    EXPECT_EQ(MirrorFrame::DevicePresent(device), c.installed);

    // Without the mirror, Open throws. The inner catch checks the message and rethrows, so
    // EXPECT_THROW still sees the exception type.
    if (!c.installed) {
        MirrorFrame frame(CaptureDeps::processWide(), device);
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        EXPECT_THROW(
            {
                try {
                    frame.Open(pictures, format);
                } catch (const UException& e) {
                    EXPECT_EQ(std::string(e.what()), "Mirror driver not found.");
                    throw;
                }
            },
            UException);
    }
}

// Xvfb's -extension NAME option turns that extension off; the last field names the extension that
// the reason must mention.
INSTANTIATE_TEST_SUITE_P(
    Servers, ServerExtensions,
    ::testing::Values(ServerCase{"Full", {}, true, nullptr},
                      ServerCase{"NoDamage", {"-extension", "DAMAGE"}, false, "DAMAGE"},
                      ServerCase{"NoSharedMemory", {"-extension", "MIT-SHM"}, false, "MIT-SHM"}),
    [](const auto& p) { return std::string(p.param.name); });

// configHome is the fixture's private XDG_CONFIG_HOME, so the marker starts out absent.
// setInstalled(false) writes the marker with mode 0600 and setInstalled(true) deletes it; each
// call still succeeds when repeated.
TEST_F(InstallTest, TheInstallerTogglesTheRemovalMarker) {
    const std::string marker = platform::DamageMirror::removedMarkerPath();
    EXPECT_EQ(marker, configHome.path() + "/lumora/mirror-driver.removed");
    struct stat st {};
    EXPECT_NE(::stat(marker.c_str(), &st), 0);

    ASSERT_TRUE(platform::DamageMirror::setInstalled(false));
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::DamageMirror::setInstalled(false));  // twice is fine

    ASSERT_TRUE(platform::DamageMirror::setInstalled(true));
    EXPECT_NE(::stat(marker.c_str(), &st), 0);
    ASSERT_TRUE(platform::DamageMirror::setInstalled(true));
}

// Empty names, local socket names and path-style names count as local; a host before the colon,
// localhost and a double-colon name included, counts as remote.
TEST(RemoteDisplay, OnlyADisplayOnAnotherHostIsRemote) {
    struct Case {
        const char* name;
        bool remote;
    };
    for (const Case& c : {Case{":0", false}, Case{":1.0", false}, Case{"unix:0", false},
                          Case{"/private/tmp/com.apple.launchd.x/org.xquartz:0", false},
                          Case{"", false}, Case{"localhost:10.0", true}, Case{"otherhost:0", true},
                          Case{"10.0.0.7:0.0", true}, Case{"decnode::0", true}})
        EXPECT_EQ(platform::isRemoteDisplayName(c.name), c.remote) << c.name;
}
