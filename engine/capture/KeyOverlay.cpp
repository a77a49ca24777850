/*
 * Holds the one process-wide record of keys and clicks behind a single mutex. The hook thread
 * writes it through key and click and the encoder thread reads it through view, with both passing
 * times from NowMs. start resets everything, and while the overlay is disabled, key and click
 * change nothing.
 */
#include "engine/capture/KeyOverlay.h"

#include <algorithm>
#include <chrono>

KeyOverlay& KeyOverlay::instance() {
    static KeyOverlay overlay;
    return overlay;
}

long long KeyOverlay::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void KeyOverlay::start(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    label_.clear();
    labelAt_ = 0;
    clicks_.clear();
}

bool KeyOverlay::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void KeyOverlay::key(int virtualKey, bool pressed, bool secret, long long nowMs) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    // Clearing the label also forgets the typed text and the held modifiers.
    if (secret) {
        label_.clear();
        labelAt_ = 0;
        return;
    }
    if (!pressed) {
        label_.release(virtualKey);
        return;
    }
    if (label_.press(virtualKey)) labelAt_ = nowMs;
}

void KeyOverlay::click(long long nowMs) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    // Rings older than kRingMs go first; then at most four clicks remain.
    clicks_.erase(std::remove_if(clicks_.begin(), clicks_.end(), [&](long long t) { return nowMs - t >= kRingMs; }),
                  clicks_.end());
    // A burst of clicks: the newest few are enough to see.
    if (clicks_.size() >= 4) clicks_.erase(clicks_.begin());
    clicks_.push_back(nowMs);
}

KeyOverlay::View KeyOverlay::view(long long nowMs) const {
    std::lock_guard lock(mutex_);
    View v;
    if (!enabled_) return v;
    if (!label_.text().empty() && nowMs - labelAt_ < kLabelMs) v.label = label_.text();
    for (long long t : clicks_)
        if (nowMs - t >= 0 && nowMs - t < kRingMs) v.rings.push_back(nowMs - t);
    return v;
}
