#pragma once
// What the encoder would read now: the newest whole picture a frame source has
// published, or the one already held when none is newer. Null before the first.
#include <cstdint>
#include <memory>

#include "engine/capture/FrameSlots.h"

inline const std::uint8_t* newestPicture(const std::shared_ptr<FrameSlots>& slots) {
    static thread_local const FrameSlots* lastSlots = nullptr;
    static thread_local const std::uint8_t* last = nullptr;
    if (!slots) return nullptr;
    if (slots.get() != lastSlots) {
        lastSlots = slots.get();
        last = nullptr;
    }
    FrameSlots::Picture p;
    if (slots->takeNewest(p)) last = p.pixels;
    return last;
}
