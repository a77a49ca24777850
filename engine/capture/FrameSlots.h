#pragma once
// Whole pictures from a capture loop to the encoder. The loop fills a slot that
// nobody reads and then publishes it; the encoder takes the newest published
// picture and holds it until it takes the next one. A held slot is never
// written, so the encoder never sees a picture that is half old and half new.
//
// One writer thread and one reader thread. The lock guards only the slot
// indices and counters: pixels are copied and read outside it.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/CaptureGeometry.h"

class FrameSlots {
public:
    // One held by the encoder, one newest published, one being filled: the
    // writer always has a free slot and never waits for the reader.
    static constexpr int kCount = 3;

    // Slots in memory of their own (4 bytes a pixel, stride width x 4), black.
    FrameSlots(int width, int height);
    // Slots in memory the source owns (for instance shared-memory images the X
    // server writes into); keepAlive holds that memory for as long as the slots.
    FrameSlots(int width, int height, const std::array<std::uint8_t*, kCount>& memory,
               std::shared_ptr<void> keepAlive);
    FrameSlots(const FrameSlots&) = delete;
    FrameSlots& operator=(const FrameSlots&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }

    // --- the capture loop ---
    struct Target {
        int index = 0;
        std::uint8_t* pixels = nullptr;
        // The part of this slot older than the newest published picture: a source
        // that copies only what changed must also refresh this.
        CaptureRect stale;
    };
    // A slot neither held nor newest; the same one again until it is published.
    Target beginWrite();
    // Publishes the slot of the last beginWrite: captured at captureMicros
    // (steady clock), changed is what differs from the picture before it.
    void publish(std::int64_t captureMicros, const CaptureRect& changed);
    // For sources that keep a current picture of their own (mirror, VNC): copies
    // the changed part (and the slot's stale part) of current, whose rows are
    // stride bytes apart, into a free slot and publishes it. The caller makes
    // sure nobody writes current meanwhile.
    void publishFrom(const std::uint8_t* current, std::size_t stride, std::int64_t captureMicros,
                     const CaptureRect& changed);

    // --- the encoder ---
    struct Picture {
        const std::uint8_t* pixels = nullptr;
        std::int64_t captureMicros = 0;
        // Union of the changes published since the picture taken before.
        CaptureRect changed;
        std::uint64_t sequence = 0;  // 1 for the first picture published
    };
    // The newest published picture, held (never written) until the next call or
    // release(). False, with the held picture left in place, when nothing newer
    // was published since the last take.
    bool takeNewest(Picture& out);
    void release();

    // Pictures published so far.
    std::uint64_t published() const;

    // The clock capture times are on: the steady clock in microseconds.
    static std::int64_t nowMicros();
    // Bounding box of two rectangles; an empty one (no area) adds nothing.
    static CaptureRect unite(const CaptureRect& a, const CaptureRect& b);

private:
    struct Slot {
        std::uint8_t* pixels = nullptr;
        std::int64_t captureMicros = 0;
        std::uint64_t sequence = 0;
        CaptureRect stale;
    };
    CaptureRect whole() const { return {0, 0, width_, height_}; }
    CaptureRect clip(const CaptureRect& r) const;

    int width_;
    int height_;
    std::vector<std::uint8_t> own_;
    std::shared_ptr<void> keepAlive_;

    mutable std::mutex mutex_;
    std::array<Slot, kCount> slots_;
    int held_ = -1;
    int newest_ = -1;
    int writing_ = -1;
    std::uint64_t sequence_ = 0;
    CaptureRect unseen_;  // changes the reader has not taken yet
};
