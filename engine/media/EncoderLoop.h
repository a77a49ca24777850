#pragma once
// The loop both encoder threads (recording and voice-over) run: wait for the timer,
// a wake-up or a command; a command is handled at once, on its own; a silence ends
// the run; every tick goes past the writer-failure watch, which ends the run once
// writes have failed for too long. What a tick and a command do is the caller's.
#include <atomic>
#include <functional>
#include <string>

#include "platform/Event.h"

class CcmdQueue;

namespace platform {
class Timer;
}

class EncoderLoop {
public:
    enum class Tick {
        Done,  // the tick ran: the writer-failure watch looks at it
        Skip,  // nothing was written (paused): the watch is left alone
        End,   // the run is over
    };

    struct Spec {
        const char* owner;        // starts the exception log line ("EncoderThread")
        const char* silenceLine;  // logged when nothing came for silenceMs
        int silenceMs;
        bool failedWaitEnds;      // a failed wait ends the run like a silence
        std::string failureText;  // the failure reported when the writer just stops taking writes
    };

    struct Outcome {
        bool fatal = false;       // ended by the writer-failure watch
        std::string lastFailure;  // what it reports
    };

    // Runs while running is set. wake: the thread's own wake-up (it also stands in
    // for a missing queue). stop: what ends the run (it clears running).
    static Outcome run(const Spec& spec, const std::atomic<bool>& running, platform::Timer& timer,
                       platform::Waitable wake, CcmdQueue* queue, const std::function<void()>& onCommand,
                       const std::function<Tick()>& onTick, const std::function<bool()>& writeFailed,
                       const std::function<void()>& stop);
};
