#pragma once
// The recorder's GUI state: one numbered state, the mode it implies, and three
// shared flags. The frame, the tray icon and the control bars ask it what a
// command may do. Used on the frame's thread only.
#include <map>

namespace gui {

// GUI state numbers (the engine is told them with command 21).
enum State : int {
    Busy = 0,
    Message = 1,
    Error = 2,
    Ready = 3,
    Captured = 4,
    Recording = 5,
    Paused = 8,
    Playing = 9,
    VoiceOver = 10,
    Annotating = 11,
    Edit = 13,
    Trimming = 14,
    SelectingWindow = 15,
};

enum Mode : int {
    BusyMode = 0,
    IdleMode = 1,
    RecordingMode = 2,
    VoiceOverMode = 3,
    PlayingMode = 4,
    EditMode = 5,
    TrimmingMode = 6,
};

enum Flag : int {
    AnnotationOn = 0,
    Zoomed = 1,
    ZoomLocked = 2,
};

// "Ready", "Recording - zoomed", ...; empty for states without a log name.
const char* stateName(int state);

}  // namespace gui

class CStateMgr {
public:
    int state() const { return state_; }
    int previousState() const { return previous_; }
    int mode() const { return mode_; }

    // Same state: nothing. Otherwise the current one (unless Busy) becomes the
    // previous one and the mode follows the state (some states keep it).
    void setState(int state);

    bool flag(int n) const;
    // Only the frame's set-flag operation calls this (it also tells the engine).
    void setFlag(int n, bool on) { flags_[n] = on; }

    // May action x happen in the current mode?
    bool mayDo(int x) const;

    // The log name with the zoom flags ("Paused - zoomlocked").
    const char* logName(int state) const;

private:
    int state_ = gui::Ready;
    int previous_ = gui::Ready;
    int mode_ = gui::IdleMode;
    std::map<int, bool> flags_;
};
