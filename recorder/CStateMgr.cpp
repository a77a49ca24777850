/*
 * Gives states their log names and keeps the manager's current state, previous state and mode.
 * setState derives the mode through modeOf. A state that maps to -1 (Message, Annotating, unknown
 * numbers) leaves the mode as it was, so going from Recording to Annotating stays in
 * RecordingMode. mayDo answers from the mode alone, and logName adds the zoom suffixes from the
 * flags.
 */
#include "recorder/CStateMgr.h"

namespace gui {

const char* stateName(int state) {
    switch (state) {
        case Busy: return "Busy";
        case Message: return "Message";
        case Error: return "Error";
        case Ready: return "Ready";
        case Captured: return "Recording Captured";
        case Recording: return "Recording";
        case Paused: return "Paused";
        case Playing: return "Playing";
        case VoiceOver: return "Voice-over";
        case Annotating: return "Annotating";
        case Trimming: return "Trimming";
        case SelectingWindow: return "Selecting window";
        // Edit (13) and unused numbers have no log name and get an empty string.
        default: return "";
    }
}

}  // namespace gui

namespace {

// The mode a state puts the manager in; -1 keeps the current one.
int modeOf(int state) {
    using namespace gui;
    switch (state) {
        case Busy: return BusyMode;
        case Error:
        case Ready:
        case Captured: return IdleMode;
        case Recording:
        case Paused:
        case SelectingWindow: return RecordingMode;
        case Playing: return PlayingMode;
        case VoiceOver: return VoiceOverMode;
        case Edit: return EditMode;
        case Trimming: return TrimmingMode;
        default: return -1;  // Message, Annotating, unused numbers
    }
}

}  // namespace

void CStateMgr::setState(int state) {
    // Setting the same state returns early, so previous_ never becomes equal to the current state
    // this way.
    if (state == state_) return;
    // Busy is never recorded as previous, so Captured, then Busy, then a return to previousState()
    // goes back to Captured.
    if (state_ != gui::Busy) previous_ = state_;
    state_ = state;
    const int m = modeOf(state);
    if (m >= 0) mode_ = m;
}

bool CStateMgr::flag(int n) const {
    auto it = flags_.find(n);
    // A flag never set reads false.
    return it != flags_.end() && it->second;
}

// Action numbers not listed are never allowed.
bool CStateMgr::mayDo(int x) const {
    switch (x) {
        case 0:
        case 6: return mode_ != gui::BusyMode;
        case 2:
        case 8: return mode_ == gui::RecordingMode;
        case 3:
        case 4: return true;
        case 5:
        case 9:
        case 10: return mode_ == gui::IdleMode;
        case 12: return mode_ == gui::VoiceOverMode;
        default: return false;
    }
}

const char* CStateMgr::logName(int state) const {
    const bool zoomed = flag(gui::Zoomed);
    if (zoomed) {
        switch (state) {
            case gui::Ready: return "Ready - zoomed";
            case gui::Captured: return "Recording Captured - zoomed";
            case gui::Recording: return "Recording - zoomed";
            // ZoomLocked only changes the name of Paused, and only while Zoomed is also set.
            case gui::Paused: return flag(gui::ZoomLocked) ? "Paused - zoomlocked" : "Paused - zoomed";
            default: break;
        }
    }
    return gui::stateName(state);
}
