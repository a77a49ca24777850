#pragma once
// The sound's levels as the engine reports them while recording (about ten a second),
// and the watch for a source that stays silent: a microphone that is muted or
// unplugged, a desktop that plays nothing. Found only afterwards, a silent recording
// is a lost one; the pad says so once per recording and source.
#include <array>
#include <cstdint>

class SoundLevelWatch {
public:
    enum Source { Mic = 0, Desktop = 1 };
    static constexpr int kSources = 2;
    // At or below this on the meter's scale (0..100 over -60..0 dBFS: -57 dBFS) a
    // source counts as silent; a live microphone's own noise lies above.
    static constexpr int kSilentLevel = 5;
    static constexpr std::int64_t kSilentMs = 5000;
    // Reports further apart than this (a pause) do not count as silence.
    static constexpr std::int64_t kGapMs = 1000;

    // A recording begins: nothing heard, nothing warned.
    void begin();
    // One report: a level 0..100 per source, -1 for a source not recorded. Returns
    // the sources (bit 1 << Source) found silent for the first time this recording.
    int update(int mic, int desktop, std::int64_t nowMs);

    int level(Source s) const { return state_[s].level; }
    bool recorded(Source s) const { return state_[s].level >= 0; }
    // Warned of this recording and still silent.
    bool silent(Source s) const { return state_[s].warned && state_[s].quietSince >= 0; }
    bool warned(Source s) const { return state_[s].warned; }

private:
    struct State {
        int level = -1;
        std::int64_t quietSince = -1;  // -1: heard
        bool warned = false;
    };
    std::array<State, kSources> state_{};
    std::int64_t lastMs_ = -1;
};
