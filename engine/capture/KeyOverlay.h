#pragma once
// Keys and clicks for the video: the hook thread tells what it sees, the encoder
// thread asks what to draw on each picture. One per process, as the pointer is.
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/KeyLabel.h"

class KeyOverlay {
public:
    // How long a label stays after the last key, and a click's ring.
    static constexpr long long kLabelMs = 1500;
    static constexpr long long kRingMs = 500;

    static KeyOverlay& instance();
    // Milliseconds on the steady clock both threads read.
    static long long NowMs();

    // A recording starts: on when the setting asks for it; nothing from before stays.
    void start(bool enabled);
    bool enabled() const;

    // secret: the keyboard is in a password prompt; the label goes and the key is not told.
    void key(int virtualKey, bool pressed, bool secret, long long nowMs);
    void click(long long nowMs);

    struct View {
        std::string label;            // empty: no label
        std::vector<long long> rings;  // the age in ms of every click still ringing
        bool empty() const { return label.empty() && rings.empty(); }
    };
    View view(long long nowMs) const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    KeyLabel label_;
    long long labelAt_ = 0;
    std::vector<long long> clicks_;
};
