/*
 * Tracks, per source, how long its level has stayed at or below kSilentLevel, and flags each
 * source once per recording; begin() clears that state.
 */
#include "recorder/SoundLevelWatch.h"

void SoundLevelWatch::begin() {
    state_ = {};
    lastMs_ = -1;
}

int SoundLevelWatch::update(int mic, int desktop, std::int64_t nowMs) {
    const bool resumed = lastMs_ >= 0 && nowMs - lastMs_ > kGapMs;
    lastMs_ = nowMs;
    int found = 0;
    const int levels[kSources] = {mic, desktop};
    for (int i = 0; i < kSources; ++i) {
        State& s = state_[i];
        // Clamps to -1..100: any negative means not recorded, and 130 becomes 100.
        s.level = levels[i] < 0 ? -1 : (levels[i] > 100 ? 100 : levels[i]);
        if (s.level < 0 || s.level > kSilentLevel) {
            s.quietSince = -1;
            continue;
        }
        // After a pause the silence counts afresh: the time paused was not recorded.
        if (s.quietSince < 0 || resumed) s.quietSince = nowMs;
        // For example, quiet from 1000 ms sets the bit at the 6000 ms report and never again until
        // begin().
        if (!s.warned && nowMs - s.quietSince >= kSilentMs) {
            s.warned = true;
            found |= 1 << i;
        }
    }
    return found;
}
