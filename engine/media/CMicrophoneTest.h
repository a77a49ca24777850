#pragma once
// The microphone test: record a few seconds from a device (or the desktop's sound, or
// both), pause, play them back on the default output. Reports the levels while it
// records (for the meters of the sound page), nothing else. The engine's job object owns
// one CMicrophoneTest and calls start() for each test command; several tests may
// run at once, each on its own thread with its own wave audio manager.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/Event.h"

class CMicrophoneTest {
public:
    // The pause between the end of recording and the start of playback.
    static constexpr int kPauseMs = 200;
    // Longest recording a test takes; the client's value is outside input.
    static constexpr int kMaxRecordMs = 60000;

    struct Params {
        int device = 0;
        int milliseconds = 0;
        int pauseMs = kPauseMs;
        int volume = 0;
        int sources = 0;  // a codes::sound:: choice
        int desktopVolume = 65535;
        // Called about ten times a second while recording with the levels (0..100,
        // -1 for a source not recorded), so that a meter can show them.
        std::function<void(int mic, int desktop)> levels{};
    };

    // A test's stop request: the flag says so for good, the event wakes its sleeps.
    struct StopRequest {
        std::atomic<bool> requested{false};
        platform::Event wake{"MicrophoneTestStop"};
        void set() {
            requested = true;
            wake.set();
        }
    };

    CMicrophoneTest() = default;
    ~CMicrophoneTest();  // cuts running tests short and waits for them
    CMicrophoneTest(const CMicrophoneTest&) = delete;
    CMicrophoneTest& operator=(const CMicrophoneTest&) = delete;

    // Starts a test thread and returns at once.
    void start(int device, int milliseconds, int volume, int sources = 0, int desktopVolume = 65535);
    // Waits up to timeoutMs for every test started so far; true when all ended.
    bool waitAll(int timeoutMs);
    // Tests still running.
    int running();

    // One whole test on the calling thread (what the test thread runs). Returns the
    // number of blocks handed to playback, -1 when the device could not be selected.
    // stop: cuts the test short when set (every sleep wakes on it).
    static int runTest(const Params& params, StopRequest* stop = nullptr);

private:
    struct Job;
    void reap();

    std::mutex mutex_;
    std::list<std::shared_ptr<Job>> jobs_;
};
