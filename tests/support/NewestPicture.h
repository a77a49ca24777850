#pragma once
// What the encoder would read now: the newest whole picture a frame source has
// published (taking it, as the encoder does). Null before the first.
#include <cstdint>
#include <memory>

#include "engine/capture/FrameSlots.h"

inline const std::uint8_t* newestPicture(const std::shared_ptr<FrameSlots>& slots) {
    if (!slots) return nullptr;
    FrameSlots::Picture p;
    // Nothing newer than the held picture: let go of it and take it again.
    if (!slots->takeNewest(p)) {
        slots->release();
        if (!slots->takeNewest(p)) return nullptr;
    }
    return p.pixels;
}
