#pragma once
// One numbering for client commands, engine messages, internal commands and the
// recorder's actions: a number names the same action wherever it appears.
#include <cmath>
#include <cstdint>

namespace codes {

// Client commands (postEngineCommand).
namespace cmd {
constexpr int LogOn = 2;
constexpr int StartRecording = 5;
constexpr int StopRecording = 6;
constexpr int PauseRecording = 7;
constexpr int ResumeRecording = 8;
constexpr int ZoomEcho = 14;
constexpr int ZoomLockEcho = 15;
constexpr int Exit = 18;
constexpr int SetDetailedState = 21;
constexpr int ClientGone = 23;
constexpr int StatusEcho = 24;
constexpr int LogLine = 27;
constexpr int Upload = 39;
constexpr int CancelUpload = 40;
constexpr int ReloadConfig = 53;
constexpr int StartVoiceOver = 59;
constexpr int PauseVoiceOver = 61;
constexpr int ResumeVoiceOver = 62;
constexpr int StopVoiceOver = 71;
constexpr int SetRecordingSize = 83;
constexpr int SetCaptureRect = 84;
constexpr int ClearReplayMap = 91;
constexpr int ReplayPausedResumed = 92;
constexpr int MergeVoiceOver = 93;
constexpr int CountUsage = 94;
constexpr int Trim = 96;
constexpr int SetFlag = 108;
constexpr int TestMicrophone = 109;  // P1 device, P2 ms, P3 volume; ours: P4 a sound:: source choice
// Our own, beyond the recorder's original set.
constexpr int ExportMp4 = 114;    // P1 1: replace an existing target; text: source "\n" target
constexpr int CancelExport = 115;
}  // namespace cmd

// Engine messages (OnNewEngineMessage, code in P1).
namespace msg {
constexpr int LogonResponse = 3;
constexpr int LogonFailed = 4;
constexpr int Pause = 7;
constexpr int Resume = 8;
constexpr int ToggleZoom = 14;
constexpr int ToggleZoomLock = 15;
constexpr int StopMarker = 18;  // reserved: never fired, ends the outbound worker
constexpr int TrimFailed = 21;
constexpr int Status = 24;
constexpr int UpgradeAvailable = 25;
constexpr int InstallerReady = 26;
constexpr int RecordingStopping = 29;
constexpr int Warning = 33;
constexpr int Notice = 34;
constexpr int Progress = 36;
constexpr int VideoSiteDone = 37;
constexpr int Invitation = 41;
constexpr int UploadCompleted = 42;
constexpr int kUploadInterrupted = 1;  // P2 of VideoSiteError: the job can be sent again
constexpr int UploadWorkerDone = 43;
constexpr int VideoSiteError = 44;  // P2: kUploadInterrupted when the engine's stop cut it short
constexpr int StartAnnotating = 49;
constexpr int EndAnnotating = 50;
constexpr int ZoomSizeChanged = 53;
constexpr int ConfigChanged = 54;
constexpr int ClearStatusText = 57;
constexpr int VoiceOverPosition = 68;
constexpr int VoiceOverScale = 69;
constexpr int DisplayModeSet = 72;
constexpr int CaptureOrigin = 81;
constexpr int EncoderStarting = 82;
constexpr int RecordingSize = 83;
constexpr int CaptureRect = 84;
constexpr int UploadAccepted = 90;
constexpr int TrimDone = 97;
constexpr int MergeDone = 102;
constexpr int Heartbeat = 105;
constexpr int UploadedFile = 110;
constexpr int FramesDropped = 111;
// Our own: the MP4 export (commands 114, 115).
constexpr int ExportProgress = 116;  // P2: percent done
constexpr int ExportDone = 117;      // text: the MP4 file
constexpr int ExportFailed = 118;    // P2: 1 cancelled, 0 failed; text: why
// Our own: the sound's levels while recording, about ten a second. P2 the microphone,
// P3 the desktop sound, each 0..100 (a meter's scale, -60..0 dBFS), -1 when not recorded.
constexpr int SoundLevel = 140;
}  // namespace msg

// What a recording (or the microphone test) takes its sound from.
namespace sound {
constexpr int Mic = 0;
constexpr int Desktop = 1;
constexpr int Both = 2;
}  // namespace sound

// The level meters' scale: the loudest sample (0..32767) as 0..100 over -60..0 dBFS.
inline int soundLevelPercent(int peak) {
    if (peak <= 32) return 0;  // -60 dBFS and below
    const double db = 20.0 * std::log10(static_cast<double>(peak) / 32767.0);
    const long p = std::lround((db + 60.0) * 100.0 / 60.0);
    return p < 0 ? 0 : (p > 100 ? 100 : static_cast<int>(p));
}

// Status codes carried in message 24 (P2) and echoed with command 24 (P1).
namespace status {
constexpr int RecorderStarted = 0;
constexpr int RecorderStopped = 1;
constexpr int RecorderError = 2;
constexpr int RecorderPaused = 3;
constexpr int EncoderResumed = 4;
constexpr int EncoderStarted = 5;
constexpr int EncoderStopped = 6;
constexpr int EncoderError = 7;
constexpr int EncoderPaused = 8;
constexpr int Zoomed = 10;
constexpr int ZoomLocked = 11;
constexpr int ZoomOff = 12;
constexpr int RecordingTimeNotice = 14;
constexpr int AudioEncoderStarted = 15;
constexpr int AudioEncoderStopped = 16;
// P3 of status 6.
constexpr int StoppedWithFrames = 4;
constexpr int StoppedEmpty = 3;
}  // namespace status

// Internal commands (cmdData between engine threads).
namespace icmd {
constexpr int StartUpdateDownload = 1;
constexpr int Pause = 7;
constexpr int Resume = 8;
constexpr int StopLogger = 18;
constexpr int LogLine = 27;
constexpr int FrameReady = 28;
constexpr int Stop = 29;
constexpr int CursorShape = 30;
constexpr int CursorMoved = 31;
constexpr int MouseButton = 35;
constexpr int HotKey = 45;
constexpr int KeyReleased = 46;
constexpr int CursorHidden = 47;
constexpr int ShowCursor = 48;
constexpr int RememberNews = 49;  // P1: the highest news number shown (lastMsgID)
}  // namespace icmd

// Origin tags of internal commands: carried along, never interpreted.
namespace origin {
constexpr int Encoder = 0;
constexpr int Timer = 2;  // the update timer and shutdown
constexpr int Logger = 3;
constexpr int Hooks = 4;
constexpr int Session = 8;  // recording session and capture loops
constexpr int Cursor = 9;
constexpr int Net = 10;  // the online-services jobs
}  // namespace origin

// Delivery channels (eType).
namespace chan {
constexpr int Main = 0;
constexpr int Overlay = 1;
constexpr int Overlay2 = 2;
constexpr int Internal = 3;  // never delivered
constexpr bool deliverable(int eType) { return eType >= Main && eType <= Overlay2; }
}  // namespace chan

// Detailed states (the client's display states).
namespace dstate {
constexpr int Busy = 0;
constexpr int Message = 1;
constexpr int Error = 2;
constexpr int Ready = 3;
constexpr int RecordingCaptured = 4;
constexpr int Recording = 5;
constexpr int Paused = 8;
constexpr int Playing = 9;
constexpr int VoiceOver = 10;
constexpr int Annotating = 11;
constexpr int Edit = 13;
constexpr int Trimming = 14;
constexpr int SelectingWindow = 15;
}  // namespace dstate

// Coarse engine states.
namespace cstate {
constexpr int Busy = 0;
constexpr int Standby = 1;
constexpr int Recording = 2;
constexpr int Dubbing = 3;
constexpr int Playing = 4;
constexpr int Editing = 5;
constexpr int Trimming = 6;
constexpr int Unchanged = -1;
}  // namespace cstate

// The coarse state a detailed state selects, or cstate::Unchanged.
constexpr int coarseStateFor(int detailed) {
    switch (detailed) {
    case dstate::Busy: return cstate::Busy;
    case dstate::Error: case dstate::Ready: case dstate::RecordingCaptured: return cstate::Standby;
    case dstate::Recording: case dstate::Paused: case dstate::Annotating:
    case dstate::SelectingWindow: return cstate::Recording;
    case dstate::Playing: return cstate::Playing;
    case dstate::VoiceOver: return cstate::Dubbing;
    case dstate::Edit: return cstate::Editing;
    case dstate::Trimming: return cstate::Trimming;
    default: return cstate::Unchanged;
    }
}

// State flag keys.
namespace flag {
constexpr int Annotating = 0;
constexpr int Zoomed = 1;
constexpr int ZoomLocked = 2;
}  // namespace flag

// Hot-key modifier bits (second byte of a stored hot key).
namespace mod {
constexpr int Shift = 1;
constexpr int Ctrl = 2;
constexpr int Alt = 4;
}  // namespace mod

// Mouse button window-message numbers carried by internal command 35.
namespace mouse {
constexpr int LeftDown = 513;
constexpr int LeftUp = 514;
constexpr int RightDown = 516;
constexpr int RightUp = 517;
}  // namespace mouse

// Door results (HRESULT values).
namespace hr {
constexpr std::int32_t S_OK_ = 0;
constexpr std::int32_t E_FAIL_ = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t E_POINTER_ = static_cast<std::int32_t>(0x80004003u);
constexpr std::int32_t E_OUTOFMEMORY_ = static_cast<std::int32_t>(0x8007000Eu);
constexpr std::int32_t CONNECT_E_NOCONNECTION_ = static_cast<std::int32_t>(0x80040200u);
constexpr std::int32_t CONNECT_E_ADVISELIMIT_ = static_cast<std::int32_t>(0x80040201u);
}  // namespace hr

}  // namespace codes
