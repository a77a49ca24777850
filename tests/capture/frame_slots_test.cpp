// Whole pictures between a capture loop and the encoder: the slot the reader holds
// is never handed to the writer, the changed and stale parts are carried over,
// and a reader racing a writer never sees a picture made of two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/capture/FrameSlots.h"

namespace {

void fill(std::uint8_t* p, std::size_t bytes, std::uint8_t value) { std::memset(p, value, bytes); }

TEST(FrameSlots, TheHeldAndTheNewestSlotAreNeverWritten) {
    FrameSlots slots(8, 4);
    const std::size_t bytes = slots.stride() * 4;
    FrameSlots::Picture pic;
    EXPECT_FALSE(slots.takeNewest(pic)) << "nothing published yet";

    auto t = slots.beginWrite();
    fill(t.pixels, bytes, 1);
    slots.publish(100, {0, 0, 8, 4});
    ASSERT_TRUE(slots.takeNewest(pic));
    EXPECT_EQ(pic.pixels[0], 1);
    EXPECT_EQ(pic.captureMicros, 100);
    EXPECT_EQ(pic.sequence, 1u);
    const std::uint8_t* held = pic.pixels;

    // Many pictures while the first is held: none lands in the held slot, and
    // a beginWrite without publish returns the same slot again.
    for (int i = 2; i < 20; ++i) {
        auto w = slots.beginWrite();
        EXPECT_NE(w.pixels, held);
        EXPECT_EQ(slots.beginWrite().pixels, w.pixels);
        fill(w.pixels, bytes, static_cast<std::uint8_t>(i));
        slots.publish(i * 100, {1, 1, 2, 2});
        EXPECT_EQ(held[0], 1) << "the held picture was written at " << i;
    }
    ASSERT_TRUE(slots.takeNewest(pic));
    EXPECT_EQ(pic.pixels[0], 19);
    EXPECT_EQ(pic.sequence, 19u);
    EXPECT_FALSE(slots.takeNewest(pic)) << "nothing newer";
    EXPECT_EQ(slots.published(), 19u);
}

TEST(FrameSlots, ChangesAccumulateForTheReaderAndStalePartsForEachSlot) {
    FrameSlots slots(100, 100);
    FrameSlots::Picture pic;
    slots.beginWrite();
    slots.publish(1, {10, 10, 5, 5});
    slots.beginWrite();
    slots.publish(2, {50, 60, 10, 10});
    ASSERT_TRUE(slots.takeNewest(pic));
    // Both changes, as one box: the reader skipped the first picture.
    EXPECT_EQ(pic.changed.left, 10);
    EXPECT_EQ(pic.changed.top, 10);
    EXPECT_EQ(pic.changed.width, 50);
    EXPECT_EQ(pic.changed.height, 60);

    // The slot written with picture 1 missed picture 2's change only.
    auto t = slots.beginWrite();
    EXPECT_EQ(t.stale.left, 50);
    EXPECT_EQ(t.stale.top, 60);
    EXPECT_EQ(t.stale.width, 10);
    EXPECT_EQ(t.stale.height, 10);
    slots.publish(3, {0, 0, 1, 1});
    ASSERT_TRUE(slots.takeNewest(pic));  // the reader moves on, freeing picture 2's slot
    t = slots.beginWrite();
    EXPECT_EQ(t.stale.width, 1);
    EXPECT_EQ(t.stale.height, 1);
    slots.publish(4, {0, 0, 2, 2});
    // The third slot, never written, is stale as a whole.
    t = slots.beginWrite();
    EXPECT_EQ(t.stale.width, 100);
    EXPECT_EQ(t.stale.height, 100);
}

TEST(FrameSlots, PublishFromCopiesWhatChangedAndWhatTheSlotMissed) {
    const int w = 16, h = 8;
    FrameSlots slots(w, h);
    std::vector<std::uint8_t> screen(static_cast<std::size_t>(w) * h * 4, 0);
    auto paint = [&](int x0, int y0, int x1, int y1, std::uint8_t v) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) std::memset(&screen[(static_cast<std::size_t>(y) * w + x) * 4], v, 4);
    };
    FrameSlots::Picture pic;
    // Each picture must equal the screen when it was published, whichever slot it is in.
    for (int i = 1; i <= 9; ++i) {
        const int x = (i * 3) % (w - 2), y = i % (h - 2);
        paint(x, y, x + 2, y + 2, static_cast<std::uint8_t>(i * 20));
        slots.publishFrom(screen.data(), static_cast<std::size_t>(w) * 4, i, {x, y, 2, 2});
        ASSERT_TRUE(slots.takeNewest(pic));
        EXPECT_EQ(std::memcmp(pic.pixels, screen.data(), screen.size()), 0) << "picture " << i;
    }
    // Rectangles partly outside are cut to the picture.
    paint(w - 1, h - 1, w, h, 7);
    slots.publishFrom(screen.data(), static_cast<std::size_t>(w) * 4, 10, {w - 1, h - 1, 50, 50});
    ASSERT_TRUE(slots.takeNewest(pic));
    EXPECT_EQ(std::memcmp(pic.pixels, screen.data(), screen.size()), 0);
    EXPECT_EQ(pic.changed.width, 1);
}

TEST(FrameSlots, AReaderRacingAWriterOnlySeesWholePictures) {
    // Each picture is one value throughout; a reader that ever sees two values in
    // one picture saw a slot being written.
    const int w = 256, h = 256;
    FrameSlots slots(w, h);
    const std::size_t bytes = slots.stride() * h;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 3000; ++i) {
            auto t = slots.beginWrite();
            for (std::size_t off = 0; off < bytes; off += 4096)
                std::memset(t.pixels + off, i & 0xFF, std::min<std::size_t>(4096, bytes - off));
            slots.publish(i, {0, 0, w, h});
        }
        done.store(true);
    });
    long torn = 0, seen = 0;
    FrameSlots::Picture pic;
    while (!done.load() || slots.takeNewest(pic)) {
        if (!slots.takeNewest(pic)) continue;
        ++seen;
        const std::uint8_t first = pic.pixels[0];
        for (std::size_t off = 0; off < bytes; off += 997)
            if (pic.pixels[off] != first) {
                ++torn;
                break;
            }
        if (pic.pixels[bytes - 1] != first) ++torn;
    }
    writer.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(torn, 0) << "of " << seen << " pictures";
}

TEST(FrameSlots, EmptyOrMissingMemoryIsRefused) {
    EXPECT_THROW(FrameSlots(0, 10), std::invalid_argument);
    std::array<std::uint8_t*, FrameSlots::kCount> none{};
    EXPECT_THROW(FrameSlots(4, 4, none, nullptr), std::invalid_argument);
}

}  // namespace
