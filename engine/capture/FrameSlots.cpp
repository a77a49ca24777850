/*
 * Hands whole pictures from one capture thread to one encoder thread through three slots. The
 * indices held_, newest_ and writing_ live under the lock: beginWrite picks a slot that is neither
 * held nor newest, publish makes it the newest and marks the change as stale in the other slots,
 * and takeNewest moves the reader's hold to the newest slot and hands over every change since its
 * last take. Each slot keeps a stale rectangle so a source that copies only changes can bring a
 * reused slot up to date. Pixels are copied outside the lock.
 */
#include "engine/capture/FrameSlots.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

// One zeroed block holds all the slots back to back, e.g. 1920x1080 gives 7680-byte rows and
// 8,294,400 bytes a slot, three times over; every slot starts stale in full.
FrameSlots::FrameSlots(int width, int height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("FrameSlots: empty picture");
    const std::size_t bytes = stride() * static_cast<std::size_t>(height);
    own_.assign(bytes * kCount, 0);
    for (int i = 0; i < kCount; ++i) {
        slots_[i].pixels = own_.data() + bytes * static_cast<std::size_t>(i);
        slots_[i].stale = whole();
    }
}

FrameSlots::FrameSlots(int width, int height, const std::array<std::uint8_t*, kCount>& memory,
                       std::shared_ptr<void> keepAlive)
    : width_(width), height_(height), keepAlive_(std::move(keepAlive)) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("FrameSlots: empty picture");
    for (int i = 0; i < kCount; ++i) {
        // A null slot pointer throws; the memory's size is the caller's to match width x height x
        // 4.
        if (!memory[i]) throw std::invalid_argument("FrameSlots: no memory for a slot");
        slots_[i].pixels = memory[i];
        slots_[i].stale = whole();
    }
}

std::int64_t FrameSlots::nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An empty operand is ignored and two empty ones give an empty rectangle; {0,0,10,10} with
// {20,5,5,5} gives {0,0,25,10}.
CaptureRect FrameSlots::unite(const CaptureRect& a, const CaptureRect& b) {
    if (a.width <= 0 || a.height <= 0) return b.width > 0 && b.height > 0 ? b : CaptureRect{};
    if (b.width <= 0 || b.height <= 0) return a;
    const int l = std::min(a.left, b.left), t = std::min(a.top, b.top);
    const int r = std::max(a.left + a.width, b.left + b.width);
    const int btm = std::max(a.top + a.height, b.top + b.height);
    return {l, t, r - l, btm - t};
}

CaptureRect FrameSlots::clip(const CaptureRect& r) const {
    const int l = std::clamp(r.left, 0, width_), t = std::clamp(r.top, 0, height_);
    // The edges are summed in long long so left + width cannot overflow int; {-5,0,20,10} on a
    // 1920-wide picture gives {0,0,15,10}.
    const long long right = std::clamp<long long>(static_cast<long long>(r.left) + r.width, 0, width_);
    const long long bottom = std::clamp<long long>(static_cast<long long>(r.top) + r.height, 0, height_);
    if (right <= l || bottom <= t) return {};
    return {l, t, static_cast<int>(right - l), static_cast<int>(bottom - t)};
}

FrameSlots::Target FrameSlots::beginWrite() {
    std::lock_guard lock(mutex_);
    // With three slots and at most two taken by held_ and newest_, a free one always turns up;
    // writing_ stays set until publish, so repeated calls return the same slot.
    if (writing_ < 0) {
        for (int i = 0; i < kCount; ++i)
            if (i != held_ && i != newest_) {
                writing_ = i;
                break;
            }
    }
    const Slot& s = slots_[writing_];
    return {writing_, s.pixels, s.stale};
}

void FrameSlots::publish(std::int64_t captureMicros, const CaptureRect& changed) {
    const CaptureRect c = clip(changed);
    std::lock_guard lock(mutex_);
    // A publish without a beginWrite before it is ignored.
    if (writing_ < 0) return;  // nothing was begun
    Slot& s = slots_[writing_];
    s.captureMicros = captureMicros;
    s.sequence = ++sequence_;
    s.stale = {};
    // The other slots lack this change, so it joins their stale area and the next writer of each
    // must refresh it.
    for (int i = 0; i < kCount; ++i)
        if (i != writing_) slots_[i].stale = unite(slots_[i].stale, c);
    // Changes accumulate until the reader takes them, e.g. {0,0,10,10} then {100,100,10,10} give
    // {0,0,110,110}.
    unseen_ = unite(unseen_, c);
    newest_ = writing_;
    writing_ = -1;
}

void FrameSlots::publishFrom(const std::uint8_t* current, std::size_t currentStride,
                             std::int64_t captureMicros, const CaptureRect& changed) {
    const Target t = beginWrite();
    // The slot is brought up to date where it was stale as well as where current changed, so its
    // whole picture matches current after the copy.
    const CaptureRect area = clip(unite(t.stale, changed));
    if (area.width > 0 && area.height > 0) {
        const std::size_t rowBytes = static_cast<std::size_t>(area.width) * 4;
        for (int y = area.top; y < area.top + area.height; ++y)
            std::memcpy(t.pixels + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(area.left) * 4,
                        current + static_cast<std::size_t>(y) * currentStride +
                            static_cast<std::size_t>(area.left) * 4,
                        rowBytes);
    }
    publish(captureMicros, changed);
}

bool FrameSlots::takeNewest(Picture& out) {
    std::lock_guard lock(mutex_);
    // Before any publish, or when the newest slot is already held, the call returns false and the
    // reader keeps its picture.
    if (newest_ < 0 || newest_ == held_) return false;
    // Moving the hold frees the slot held before, and beginWrite may reuse it.
    held_ = newest_;
    const Slot& s = slots_[held_];
    out.pixels = s.pixels;
    out.captureMicros = s.captureMicros;
    out.sequence = s.sequence;
    out.changed = unseen_;
    unseen_ = {};
    return true;
}

void FrameSlots::release() {
    std::lock_guard lock(mutex_);
    // With no slot held, only newest_ is kept from the writer.
    held_ = -1;
}

std::uint64_t FrameSlots::published() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}
