// The server-message loop on its thread: update requests, frame-ready with the
// changed box, pointer-only updates, the messages it reads past, and the status
// it ends with on a stop or on input it cannot use.
#include <gtest/gtest.h>

#include "RfbFixture.h"
#include "RfbTestSupport.h"
#include "engine/capture/LoopThread.h"
#include "engine/rfb/RfbCursor.h"

using namespace rfbtest;

namespace {

// request builds the client's FramebufferUpdateRequest bytes: type 3, the incremental flag, then
// the whole framebuffer from (0,0).
class MessageLoopTest : public RfbFixture {
protected:
    void SetUp() override {
        RfbFixture::SetUp();
        // With a shape known, the shared pointer reports the position it was given
        // rather than the X pointer's.
        const std::uint8_t colour[4] = {0, 0, 0, 0}, mask[1] = {0x80};
        rfb::RfbCursor::instance().SetCursorShape(0, 0, 1, 1, colour, mask);
    }
    static std::vector<std::uint8_t> request(bool incremental, int w, int h) {
        return Bytes().u8(3).u8(incremental ? 1 : 0).u16(0).u16(0).u16(w).u16(h).v;
    }
};

}  // namespace

// The update has three rectangles: raw 2x1 at (10,5), RRE 4x2 at (30,20) with no subrectangles and
// background 9,9,9, and a pointer position. p2 packs the box's width and height. x runs from 10 to
// 34, giving 24, and y from 5 to 22, giving 17.
TEST_F(MessageLoopTest, UpdateAsksForTheNextFirstAndPostsTheChangedBox) {
    ClientHarness c(64, 48);
    c.mgr.start();
    ASSERT_NE(waitStatus(codes::status::RecorderStarted), nullptr);
    EXPECT_EQ(c.mgr.GetThread()->name(), "Rfb Protocol Mgr Thread");

    Bytes u;
    u.update(3);
    u.rect(10, 5, 2, 1, 0).raw({1, 2, 3, 0, 4, 5, 6, 0});
    u.rect(30, 20, 4, 2, 2).u32(0).raw({9, 9, 9, 0});
    u.rect(7, 7, 0, 0, -232);  // the pointer: outside the box
    sendAll(c.pair.server(), u.v);

    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(d.origin, codes::origin::Session);
    EXPECT_EQ(d.p1, (10 << 16) + 5);
    EXPECT_EQ(d.p2, (24 << 16) + 17);  // x 10..34, y 5..22
    EXPECT_EQ(recvUpTo(c.pair.server(), 10), request(true, 64, 48));
    // The raw bytes 1,2,3,0 read as a 32-bit value give 0x00030201. The padding byte is then
    // finished to 0xFF.
    EXPECT_EQ(c.pixel(10, 5), 0xFF030201u);
    EXPECT_EQ(c.pixel(33, 21), 0xFF090909u);
    rfb::RfbCursor pos;
    rfb::RfbCursor::instance().CopyPositionTo(pos);
    EXPECT_EQ(pos.X(), 7);

    // A requested stop must end with RecorderStopped and no RecorderError.
    c.mgr.Stop();
    EXPECT_TRUE(c.mgr.IsStopped());
    EXPECT_NE(waitStatus(codes::status::RecorderStopped), nullptr);
    EXPECT_EQ(statusCount(codes::status::RecorderError), 0);
}

// The pointer-only update must not post a frame-ready. The first frame-ready must therefore be the
// later 1x1 raw rectangle at (1,2). The messages read past between them are: a colour map of 2
// entries at 6 bytes each (12 bytes), a bell (type 2), and a cut-text message with 3 padding bytes
// and a 32-bit length.
TEST_F(MessageLoopTest, PointerOnlyUpdateMovesThePointerWithoutFrameReady) {
    ClientHarness c(32, 32);
    c.mgr.start();
    sendAll(c.pair.server(), Bytes().update(1).rect(17, 9, 0, 0, -232).v);
    // Colour map, bell and a long clipboard text are read past; then one real update.
    Bytes more;
    more.u8(1).u8(0).u16(0).u16(2).raw(std::vector<std::uint8_t>(12, 7));
    more.u8(2);
    more.u8(3).u8(0).u8(0).u8(0).u32(100000).raw(std::vector<std::uint8_t>(100000, 'x'));
    more.update(1).rect(1, 2, 1, 1, 0).raw({0, 0, 255, 0});
    sendAll(c.pair.server(), more.v);

    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(d.p1, (1 << 16) + 2) << "the pointer-only update posted a frame-ready";
    EXPECT_EQ(d.p2, (1 << 16) + 1);
    rfb::RfbCursor pos;
    rfb::RfbCursor::instance().CopyPositionTo(pos);
    EXPECT_EQ(pos.X(), 17);
    EXPECT_EQ(pos.Y(), 9);
    EXPECT_EQ(logCount("beep"), 1);
    EXPECT_EQ(logCount("Clipboard ServerCutText: 100000 chars"), 1);
    EXPECT_EQ(logCount("RfbProtocolMgr::run - SetColourMapEntries"), 1);
    c.mgr.Stop();
    EXPECT_EQ(statusCount(codes::status::RecorderError), 0);
}

// Each case starts a fresh loop and sends bytes it cannot use. The expected error text is compared
// as a prefix. For example, a count of 65535 rectangles runs out of bytes and reports a failed
// read, not a size error.
TEST_F(MessageLoopTest, BadInputEndsTheLoopWithAnErrorStatus) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    const std::vector<std::uint8_t> px = {0, 0, 0, 0};
    const Case cases[] = {
        {"closes mid-update", Bytes().update(2).rect(0, 0, 4, 4, 0).raw(px).raw(px),
         "RfbProtocolMgr::run - Error: Error in RawDecoder::Decode - ReadBlocking() failed."},
        {"closes inside the rectangle header", Bytes().update(1).u16(0).u16(0),
         "RfbProtocolMgr::run - Error: ReadBlocking() failed."},
        {"rectangle outside the framebuffer", Bytes().update(1).rect(60, 0, 10, 10, 0),
         "RfbProtocolMgr::run - Error: Rectangle outside the framebuffer: x=60 y=0 width=10 height=10"},
        {"rectangle far outside", Bytes().update(1).rect(65535, 65535, 65535, 65535, 5),
         "RfbProtocolMgr::run - Error: Rectangle outside the framebuffer"},
        {"absurd rectangle count", Bytes().update(65535).rect(0, 0, 1, 1, 0).raw(px),
         "RfbProtocolMgr::run - Error: ReadBlocking() failed."},
        {"absurd subrectangle count", Bytes().update(1).rect(0, 0, 2, 2, 2).u32(0x7FFFFFFF).raw(px),
         "RfbProtocolMgr::run - Error: Error in RREBaseDecoder::Decode - subrectangle count"},
        {"absurd cursor", Bytes().update(1).rect(0, 0, 65535, 65535, -239),
         "RfbProtocolMgr::run - Error: Error in CursorDecoder::Decode - cursor size not supported"},
        {"encoding 7", Bytes().update(1).rect(0, 0, 1, 1, 7),
         "RfbProtocolMgr::run - Error: Encoding not supported: 7"},
        {"unknown message type", Bytes().u8(9),
         "RfbProtocolMgr::run - Error: Unknown message type in processIncomingMessages"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        seen_.clear();
        ClientHarness c(64, 48);
        c.mgr.start();
        sendAll(c.pair.server(), k.bytes.v);
        // The server stops sending but still takes the client's update requests.
        ::shutdown(c.pair.server(), SHUT_WR);
        const MessageRecord* m = waitStatus(codes::status::RecorderError);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->eType, codes::chan::Main);
        EXPECT_EQ(text(*m).substr(0, k.expected.size()), k.expected) << text(*m);
        // The loop stopped itself and ends without the clean-stop status.
        ASSERT_TRUE(c.mgr.GetThread()->tryJoin(5000));
        EXPECT_TRUE(c.mgr.IsStopped());
        c.mgr.Stop();
        EXPECT_EQ(statusCount(codes::status::RecorderStopped), 0);
    }
}
