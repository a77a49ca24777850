// The X server dies under open connections: every platform user of a connection
// fails cleanly from then on (no exit, no hang, no crash), also when the break is
// seen on one thread and the object is used or destroyed on another.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PrivateXServer.h"
#include "platform/DamageMirror.h"
#include "platform/DisplayMode.h"
#include "platform/Event.h"
#include "platform/PointerSource.h"
#include "platform/ScreenGrabber.h"

using namespace platform;

namespace {

// Runs f on a thread of its own and waits for it, as the capture loops do.
template <class F>
void onOtherThread(F f) {
    std::thread t(f);
    t.join();
}

class XServerLoss : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(start()) << "cannot start a private Xvfb"; }
    bool start() {
        // A small screen: the grabs and the mirror copy stay cheap.
        server_ = std::make_unique<PrivateXServer>(std::vector<std::string>{}, "640x480x24");
        return server_->ok();
    }
    const std::string& display() const { return server_->display(); }
    void kill() { server_->stop(SIGKILL); }

    std::unique_ptr<PrivateXServer> server_;
};

TEST_F(XServerLoss, TheScreenGrabberFailsAndThrowsAsItsContractSays) {
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "plain copy");
        if (!shm) {
            ASSERT_TRUE(start());
        }
        ScreenGrabber grabber(display(), shm);
        const DisplayRect rect = grabber.primaryRect();
        grabber.open(rect);
        ASSERT_TRUE(grabber.grab());
        EXPECT_FALSE(grabber.lost());
        kill();

        // The break is met on the loop's thread; everything after on this one.
        bool grabbed = true;
        onOtherThread([&] { grabbed = grabber.grab(); });
        EXPECT_FALSE(grabbed);
        EXPECT_TRUE(grabber.lost());
        EXPECT_FALSE(grabber.grab());
        EXPECT_EQ(grabber.lastError(), 0);
        EXPECT_THROW(grabber.primaryRect(), DisplayError);
        EXPECT_THROW(grabber.open(rect), DisplayError);
        grabber.close();
    }
}

TEST_F(XServerLoss, AGrabberFindingTheBreakInItsOwnCallsThrows) {
    ScreenGrabber grabber(display());
    kill();
    EXPECT_THROW(grabber.primaryRect(), DisplayError);
    EXPECT_TRUE(grabber.lost());
    EXPECT_THROW(ScreenGrabber{display()}, DisplayError);
}

TEST_F(XServerLoss, ThePointerSourceStopsReadingOnEveryThread) {
    PointerSource pointer(display());
    PointerImage image;
    PointerState state;
    ASSERT_TRUE(pointer.readState(state));
    kill();
    // The capture loop reads the shape, the encoder the position, each on its own thread.
    bool read = true;
    onOtherThread([&] { read = pointer.readImage(image); });
    EXPECT_FALSE(read);
    EXPECT_TRUE(pointer.lost());
    EXPECT_FALSE(pointer.readState(state));
    EXPECT_FALSE(pointer.readImage(image));
}

TEST_F(XServerLoss, DisplayModeCallsFailWithoutAServer) {
    DisplayMode mode(display());
    DisplayModeInfo current;
    ASSERT_EQ(mode.current(current), 0);
    kill();
    EXPECT_EQ(mode.set(current), modeerr::Failed);
    EXPECT_EQ(mode.current(current), modeerr::Failed);
    EXPECT_EQ(mode.test(current), modeerr::Failed);
    // Putting the mode back after the server died opens nothing and fails at once.
    DisplayMode later(display());
    EXPECT_EQ(later.set(current), modeerr::Failed);
}

TEST_F(XServerLoss, TheMirrorTellsItsReadersAndDetachesCleanly) {
    DamageMirror device(display());
    MirrorMode mode;
    ASSERT_TRUE(device.primaryMode(mode));
    mode.bitsPerPixel = 32;
    ASSERT_EQ(device.writeSetting(mirror::kSettingAttach, 1), 0);
    ASSERT_EQ(device.changeSettings(mirror::kDeviceName, &mode, 0), mirror::kChangeOk);
    const int context = device.createContext(mirror::kDeviceName);
    ASSERT_NE(context, 0);
    MirrorBufferPair pair;
    ASSERT_EQ(device.escape(context, mirror::kEscapeMap, 0, nullptr, sizeof pair, &pair), 1);
    const auto lost = device.connectionLost(pair.changeBuffer);
    const auto changed = device.changeEvent(pair.changeBuffer);
    ASSERT_TRUE(lost && changed);
    EXPECT_FALSE(lost->load());
    changed->tryConsume();

    kill();
    // Readers are woken, not left to find out by themselves.
    const auto t0 = std::chrono::steady_clock::now();
    while (!lost->load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        changed->wait(200);
    EXPECT_TRUE(lost->load());
    EXPECT_EQ(device.lastCopyError(), -1);

    // The mapped screen copy stays readable; the device detaches as usual.
    const volatile std::uint8_t first = static_cast<const std::uint8_t*>(pair.screenBuffer)[0];
    (void)first;
    EXPECT_EQ(device.escape(context, mirror::kEscapeUnmap, sizeof pair, &pair, 0, nullptr), 1);
    EXPECT_TRUE(device.deleteContext(context));
    ASSERT_EQ(device.writeSetting(mirror::kSettingAttach, 0), 0);
    EXPECT_EQ(device.changeSettings(mirror::kDeviceName, nullptr, 0), mirror::kChangeOk);
    EXPECT_FALSE(device.attached());
    // Nothing to attach to any more.
    EXPECT_TRUE(device.devices().empty());
    EXPECT_FALSE(device.primaryMode(mode));
    EXPECT_FALSE(device.installed());
}

}  // namespace
