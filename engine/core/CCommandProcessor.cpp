/*
 * Runs the engine's command loop. It waits on the internal queue, the client's inbound queue and
 * the update timer, and sends a heartbeat when nothing arrives within the idle time. The
 * constructor fills in every missing dependency with a singleton and registers the main and
 * encoder queues with the shared object; the destructor unregisters them. Inbound records are
 * first tried against the handler for the current coarse state and then against handleCommon.
 * Internal commands are either handled for the current state or relayed to the client on the Main
 * channel. The loop runs until Exit or ClientGone clears the shared running flag.
 */
#include "engine/core/CCommandProcessor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "common/EngineCodes.h"
#include "common/HotKeys.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"
#include "common/log/Log.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CStateMgr.h"
#include "engine/core/CUserStats.h"
#include "engine/core/CaptureGeometry.h"
#include "engine/core/UnavailableWork.h"
#include "platform/Text.h"

using namespace codes;

namespace {

// Names used in log lines. Every state not listed, Editing and Trimming among them, reads as
// "Editing".
const char* internalName(int coarse) {
    switch (coarse) {
    case cstate::Busy: return "Busy";
    case cstate::Standby: return "Standby";
    case cstate::Recording: return "Recording";
    case cstate::Dubbing: return "Dubbing";
    case cstate::Playing: return "Playing";
    default: return "Editing";
    }
}

// Client-command texts: Dubbing speaks as Playing, Trimming as Editing.
const char* inboundName(int coarse) {
    switch (coarse) {
    case cstate::Busy: return "Busy";
    case cstate::Standby: return "Standby";
    case cstate::Recording: return "Recording";
    case cstate::Dubbing:
    case cstate::Playing: return "Playing";
    default: return "Editing";
    }
}

}  // namespace

// Delegates with an empty Deps, so every dependency comes from the singletons.
CCommandProcessor::CCommandProcessor() : CCommandProcessor(Deps{}) {}

CCommandProcessor::CCommandProcessor(Deps deps) : deps_(deps) {
    if (!deps_.config) deps_.config = &CConfig::instance();
    if (!deps_.state) deps_.state = &CStateMgr::instance();
    if (!deps_.outbound) deps_.outbound = &CoutboundQueue::instance();
    if (!deps_.inbound) deps_.inbound = &CinboundQueue::instance();
    if (!deps_.shared) deps_.shared = &CServerShared::instance();
    // When no jobs object is given, the processor owns an UnavailableJobs through ownJobs_.
    if (!deps_.jobs) {
        ownJobs_ = std::make_unique<UnavailableJobs>();
        deps_.jobs = ownJobs_.get();
    }
    // The shared object hands these queues to other threads; the capture sources, for instance,
    // take the encoder queue from it.
    deps_.shared->registerQueues(&mainQueue_, &encoderQueue_);
}

CCommandProcessor::~CCommandProcessor() {
    logLine(3, "Exiting Lumora Server...");
    // The timer and the session go first, before the queues are unregistered.
    updateTimer_.reset();
    session_.reset();
    // Hooks must not find queues that are about to go away.
    deps_.shared->registerQueues(nullptr, nullptr);
}

// Errors inside the try block are only logged. The result depends only on arming the timer: if the
// timer was never created, armTimer fails and run returns without looping.
bool CCommandProcessor::initialize() {
    logLine(3, "Initializing Server...");
    try {
        deps_.state->setDetailedState(deps_.config->capturedRecordingPath().empty()
                                          ? dstate::Ready
                                          : dstate::RecordingCaptured);
        // The session gets the encoder and voice-over queues owned by this processor.
        if (deps_.sessionFactory)
            session_ = deps_.sessionFactory(encoderQueue_, voiceOverQueue_);
        else
            session_ = std::make_unique<UnavailableSession>();
        updateTimer_ = std::make_unique<platform::Timer>();
        logLine(5, "Watermarks enabled");
    } catch (const std::exception& e) {
        logLine(2, std::string("Initialization error: ") + e.what());
    } catch (...) {
        logLine(2, "Initialization error");
    }
    return armTimer(deps_.timing.firstUpdateMs);
}

// Returns false when the timer is missing or cannot be armed. lastArmedMs_ changes only on
// success.
bool CCommandProcessor::armTimer(long long dueMs) {
    if (!updateTimer_ || !updateTimer_->armOnce(dueMs)) {
        logLine(2, "Create Waitable Timer failed, error: " + std::to_string(errno));
        return false;
    }
    lastArmedMs_ = dueMs;
    return true;
}

// Running is cleared before initialize and set only once initialize has succeeded.
void CCommandProcessor::run() {
    deps_.shared->setRunning(false);
    if (!initialize()) return;
    deps_.shared->setRunning(true);
    while (deps_.shared->running()) {
        try {
            int which = platform::waitAny(
                {mainQueue_.waitable(), deps_.inbound->waitable(), updateTimer_->waitable()},
                deps_.timing.idleMs);
            switch (which) {
            // Each index follows the order of the waitables passed in: 0 is the main queue, 1 the
            // inbound queue, 2 the timer. A timeout after idleMs sends a heartbeat to the overlay.
            case 0: drainInternal(); break;
            case 1: drainInbound(); break;
            case 2: onUpdateTimer(); break;
            case platform::kWaitTimeout: deps_.outbound->post(chan::Overlay, msg::Heartbeat); break;
            default:
                // A failing wait would spin; give the other threads the CPU.
                logLine(2, "Unexpected exception in command processor");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (...) {
            logLine(2, "Unexpected exception in command processor");
        }
    }
}

// The timer fires once per arming, so every expiry re-arms it. Only in Standby does an expiry also
// queue an update download; in any other state it just re-arms with busyUpdateMs.
void CCommandProcessor::onUpdateTimer() {
    if (deps_.state->coarseState() == cstate::Standby) {
        armTimer(deps_.timing.standbyUpdateMs);
        mainQueue_.push(origin::Timer, icmd::StartUpdateDownload);
    } else {
        armTimer(deps_.timing.busyUpdateMs);
    }
}

// Drains every queued command on one wake. An exception stops the rest of the drain until the next
// wake.
void CCommandProcessor::drainInternal() {
    try {
        cmdData c;
        while (mainQueue_.pop(c)) handleInternal(c);
    } catch (...) {
        logLine(2, "Unexpected error processing internal command queue");
    }
}

// Forwards the command, p1, p2 and the text to the client; the other two numbers are sent as 0.
void CCommandProcessor::relay(const cmdData& c) {
    deps_.outbound->post(MessageRecord{chan::Main, c.command, c.p1, c.p2, 0, 0, c.text});
}

// RememberNews is handled in every state, and Trimming drops every other command. Commands that
// are not matched, including all of them in Busy, Dubbing, Playing and Editing, are logged and
// relayed.
void CCommandProcessor::handleInternal(const cmdData& c) {
    const int coarse = deps_.state->coarseState();
    // Whatever the state: the settings are this thread's alone to write.
    if (c.command == icmd::RememberNews) return rememberNews(c.p1);
    if (coarse == cstate::Trimming) return;
    if (coarse == cstate::Standby) {
        switch (c.command) {
        case icmd::StartUpdateDownload: deps_.jobs->startUpdateDownload(); return;
        case cmd::Exit: deps_.shared->setRunning(false); return;
        case icmd::CursorMoved:
        case icmd::CursorHidden: return;
        }
    } else if (coarse == cstate::Recording) {
        switch (c.command) {
        case icmd::CursorMoved:
            // When the cursor is not recorded while typing and is hidden, the first move restores
            // it once. cursorShown_ then stays true until CursorHidden arrives.
            if (!deps_.config->recordCursorWhileTyping && !cursorShown_) {
                if (session_) session_->RestoreCursor();
                cursorShown_ = true;
            }
            return;
        case icmd::MouseButton: logLine(2, "Recieved mouse command in main cmd queue"); return;
        case icmd::HotKey: handleHotKey(c); return;
        case icmd::CursorHidden: cursorShown_ = false; return;
        }
    }
    logLine(3, std::string("Received internal command (") + internalName(coarse) +
                   "): " + std::to_string(c.command));
    relay(c);
}

// The stored lastMsgID only rises. With 12 stored, 15 is saved and ConfigChanged is posted; 12 or
// 10 changes nothing.
void CCommandProcessor::rememberNews(int highestMessage) {
    CConfig& cfg = *deps_.config;
    if (highestMessage <= cfg.lastMsgID) return;
    cfg.lastMsgID = highestMessage;
    if (cfg.save())
        deps_.outbound->post(chan::Main, msg::ConfigChanged);
    else
        logLine(2, "CFileDownLoaderThread::run - the settings could not be saved");
}

// A result of 0 means the hot key leads to no message.
void CCommandProcessor::handleHotKey(const cmdData& c) {
    const CConfig& cfg = *deps_.config;
    HotKeySet keys{cfg.zoomKey, cfg.pauseKey, cfg.zoomLockKey, cfg.annotationKey};
    int m = evaluateHotKey(c.p1, c.p2, keys, deps_.state->flag(flag::Annotating),
                           deps_.state->detailedState());
    if (m != 0) deps_.outbound->post(chan::Main, m);
}

// The coarse state is read again for each record, because a handled command can change it. Records
// that arrive in a state outside the range Busy to Trimming are dropped without a log.
void CCommandProcessor::drainInbound() {
    try {
        InboundRecord r;
        while (deps_.inbound->pop(r) >= 1) {
            const int coarse = deps_.state->coarseState();
            if (coarse > cstate::Trimming || coarse < cstate::Busy) continue;
            if (handleForState(coarse, r) || handleCommon(r)) continue;
            logLine(5, std::string("Received invalid command for ") + inboundName(coarse) +
                           " state: " + std::to_string(r.command));
        }
    } catch (...) {
        logLine(2, "Unexpected error processing inbound command queue");
    }
}

// Returns true when the record was handled; false lets handleCommon try it.
bool CCommandProcessor::handleForState(int coarse, const InboundRecord& r) {
    auto& shared = *deps_.shared;
    switch (coarse) {
    case cstate::Busy:
        switch (r.command) {
        case cmd::Exit: shared.setRunning(false); return true;
        case cmd::CancelUpload: shared.setUploadCancel(true); return true;
        }
        return false;
    case cstate::Standby:
        switch (r.command) {
        case cmd::LogOn:
            shared.setUploadCancel(false);
            deps_.jobs->logOn(r.parameter);
            return true;
        // Counts a usage (0, 1) before starting; a nonzero p1 becomes the capture's flag.
        case cmd::StartRecording:
            CUserStats::instance().add(0, 1);
            session_->StartCapture(r.p1 != 0);
            return true;
        case cmd::PauseRecording: session_->PauseCapture(); return true;
        case cmd::Exit: shared.setRunning(false); return true;
        case cmd::StatusEcho: statusEcho(r.p1); return true;
        case cmd::Upload:
            shared.setUploadCancel(false);
            if (!deps_.jobs->startUpload(r.parameter))
                logLine(2, "Unexpected error starting http upload thread");
            return true;
        case cmd::CancelUpload: shared.setUploadCancel(true); return true;
        // The size is built from p2 first and then p1, the reverse of the record's order.
        case cmd::SetRecordingSize: CaptureGeometry::instance().setSize({r.p2, r.p1}); return true;
        case cmd::SetCaptureRect:
            CaptureGeometry::instance().setRegion({r.p1, r.p2, r.p3, r.p4});
            return true;
        case cmd::ClearReplayMap: replayMap_.clear(); return true;
        case cmd::TestMicrophone: deps_.jobs->testMicrophone(r.p1, r.p2, r.p3, r.p4); return true;
        case cmd::ExportMp4: startExport(r); return true;
        }
        return false;
    case cstate::Recording:
        switch (r.command) {
        case cmd::StopRecording:
            logLine(5, "RaveloServer: Stopping recording");
            session_->StopCapture();
            return true;
        case cmd::PauseRecording:
            logLine(5, "RaveloServer: Pausing recording");
            session_->PauseCapture();
            return true;
        case cmd::ResumeRecording:
            logLine(5, "RaveloServer: Resuming recording");
            session_->ResumeCapture();
            return true;
        // Echoes are accepted and need no action in this state.
        case cmd::ZoomEcho:
        case cmd::ZoomLockEcho: return true;
        case cmd::StatusEcho: statusEcho(r.p1); return true;
        case cmd::CancelUpload: shared.setUploadCancel(true); return true;
        case cmd::SetRecordingSize: CaptureGeometry::instance().setSize({r.p2, r.p1}); return true;
        case cmd::SetCaptureRect:
            CaptureGeometry::instance().setRegion({r.p1, r.p2, r.p3, r.p4});
            return true;
        }
        return false;
    case cstate::Dubbing:
    case cstate::Playing:
        switch (r.command) {
        case cmd::StartVoiceOver: startVoiceOverOnce(); return true;
        case cmd::PauseVoiceOver: session_->PauseVoiceOver(); return true;
        case cmd::ResumeVoiceOver: session_->ResumeVoiceOver(); return true;
        case cmd::StopVoiceOver: stopVoiceOver(); return true;
        case cmd::ClearReplayMap: replayMap_.clear(); return true;
        case cmd::ReplayPausedResumed:
            // Each entry pairs the voice-over time, or 0 when no voice-over runs, with p1.
            replayMap_.emplace_back(voiceOverRunning_ ? session_->GetVoiceOverTime() : 0, r.p1);
            return true;
        case cmd::MergeVoiceOver:
            // When the map ends on an entry with 0, a closing entry with 1 is added. The
            // voice-over is stopped before the merge reads the map.
            if (!replayMap_.empty() && replayMap_.back().second == 0)
                replayMap_.emplace_back(voiceOverRunning_ ? session_->GetVoiceOverTime() : 0, 1);
            stopVoiceOver();
            if (!deps_.jobs->mergeVoiceOver(r.parameter, replayMap_))
                logLine(2, "merge_flv_files_with_map failed.");
            return true;
        }
        return false;
    // Trim is accepted in both Editing and Trimming; export only in Editing.
    case cstate::Editing:
    case cstate::Trimming:
        if (r.command == cmd::Trim) {
            deps_.jobs->startTrim(r.p1, r.p2, r.parameter);
            return true;
        }
        if (r.command == cmd::ExportMp4 && coarse == cstate::Editing) {
            startExport(r);
            return true;
        }
        return false;
    }
    return false;
}

namespace {

// Compares the last four characters without regard to case, so "clip.GIF" matches. Names shorter
// than four characters never match.
bool endsWithGif(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".gif";
}

}  // namespace

// Exactly one line break is needed, with text on both sides. "a.mp4\nb.gif" passes, while "\nb",
// "a\n" and "a\nb\nc" post ExportFailed. Negative sizes or rates are raised to 0.
void CCommandProcessor::startExport(const InboundRecord& r) {
    // One text carries both paths: source, a line break, target.
    const auto cut = r.parameter.find('\n');
    if (cut == std::string::npos || cut == 0 || cut + 1 >= r.parameter.size() ||
        r.parameter.find('\n', cut + 1) != std::string::npos) {
        logLine(2, "CCommandProcessor - export command without a source and a target");
        deps_.outbound->post(chan::Main, msg::ExportFailed, 0, 0, 0, 0, "The export needs a source and a target file.");
        return;
    }
    const std::string target = r.parameter.substr(cut + 1);
    // A GIF takes its widest picture (P2) and rate (P3); 0 leaves the defaults.
    if (endsWithGif(target))
        deps_.jobs->startGifExport(r.parameter.substr(0, cut), target, r.p1 != 0, std::max(r.p2, 0), std::max(r.p3, 0));
    else
        deps_.jobs->startExport(r.parameter.substr(0, cut), target, r.p1 != 0);
}

// Only while armed: a second StartVoiceOver before stopVoiceOver is ignored.
void CCommandProcessor::startVoiceOverOnce() {
    if (!voiceOverArmed_) return;
    voiceOverArmed_ = false;
    voiceOverRunning_ = true;
    session_->StartVoiceOver();
}

// Re-arms the start even when no voice-over was running.
void CCommandProcessor::stopVoiceOver() {
    session_->StopVoiceOver();
    voiceOverRunning_ = false;
    voiceOverArmed_ = true;
}

// Tried in every coarse state that drainInbound accepts, after handleForState.
bool CCommandProcessor::handleCommon(const InboundRecord& r) {
    switch (r.command) {
    case cmd::SetDetailedState: deps_.state->setDetailedState(r.p1); return true;
    case cmd::ClientGone: clientGone(); return true;
    case cmd::LogLine:
        CLogger::instance().logClientLine(r.parameter, static_cast<unsigned long>(r.p1));
        return true;
    case cmd::ReloadConfig:
        // The result of load is not checked.
        deps_.config->load();
        // Says that the recorder's new settings arrived; a running job keeps its own copy.
        logLine(5, "Settings reloaded from " + deps_.config->filePath());
        return true;
    case cmd::CountUsage: CUserStats::instance().add(r.p1, r.p2); return true;
    case cmd::SetFlag: deps_.state->setFlag(r.p1, r.p2 != 0); return true;
    case cmd::CancelExport: deps_.jobs->cancelExport(); return true;
    }
    return false;
}

// Maps status echoes to the detailed state and the zoom flags; codes not listed are ignored.
// EncoderStopped also sets cursorShown_ back to true.
void CCommandProcessor::statusEcho(int s) {
    auto& st = *deps_.state;
    switch (s) {
    case status::RecorderError:
    case status::EncoderError: st.setDetailedState(dstate::Error); break;
    case status::EncoderResumed:
    case status::EncoderStarted: st.setDetailedState(dstate::Recording); break;
    case status::EncoderStopped:
        st.setDetailedState(dstate::Ready);
        cursorShown_ = true;
        break;
    case status::EncoderPaused: st.setDetailedState(dstate::Paused); break;
    case status::Zoomed:
        st.setFlag(flag::Zoomed, true);
        st.setFlag(flag::ZoomLocked, false);
        break;
    case status::ZoomLocked:
        st.setFlag(flag::Zoomed, true);
        st.setFlag(flag::ZoomLocked, true);
        break;
    case status::ZoomOff:
        st.setFlag(flag::Zoomed, false);
        st.setFlag(flag::ZoomLocked, false);
        break;
    case status::AudioEncoderStarted: st.setDetailedState(dstate::VoiceOver); break;
    default: break;
    }
}

// Clearing running ends run's loop once the current wait returns.
void CCommandProcessor::clientGone() {
    logLine(2, "Lost contact with the client");
    // Lets a last log line from the departing client reach the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    deps_.shared->setRunning(false);
}
