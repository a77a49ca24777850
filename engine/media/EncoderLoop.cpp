/*
 * Waits for a command, a wake-up or a timer tick until running is cleared; each tick's write
 * status feeds a failure watch, and the outcome tells the caller whether that watch ended the run
 * and what failure to report.
 */
#include "engine/media/EncoderLoop.h"

#include <exception>

#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "engine/media/WriterFailures.h"
#include "platform/Timer.h"

EncoderLoop::Outcome EncoderLoop::run(const Spec& spec, const std::atomic<bool>& running,
                                      platform::Timer& timer, platform::Waitable wake, CcmdQueue* queue,
                                      const std::function<void()>& onCommand,
                                      const std::function<Tick()>& onTick,
                                      const std::function<bool()>& writeFailed,
                                      const std::function<void()>& stop) {
    Outcome out;
    out.lastFailure = spec.failureText;
    WriterFailures failures;
    while (running.load()) {
        // Slot 2 is the queue; with no queue the wake handle fills that slot so the list keeps
        // three entries.
        const int which =
            platform::waitAny({timer.waitable(), wake, queue ? queue->waitable() : wake}, spec.silenceMs);
        if (which == 2) {
            onCommand();
            continue;
        }
        // A silence calls stop but still falls through to one more tick; the loop ends at the next
        // check of running.
        if (which == platform::kWaitTimeout || (spec.failedWaitEnds && which == platform::kWaitFailed)) {
            logLine(2, spec.silenceLine);
            stop();
        }
        bool failing = false;
        try {
            const Tick t = onTick();
            if (t == Tick::End) break;
            if (t == Tick::Skip) continue;
            failing = writeFailed();
        } catch (const std::exception& e) {
            logLine(2, std::string(spec.owner) + ": Caught an exception: " + e.what());
            out.lastFailure = e.what();
            failing = true;
        }
        // Once fatal is set the watch is no longer fed, so this calls stop only once.
        if (!out.fatal && failures.lastedTooLong(failing)) {
            // Reported by the caller once the file is closed: a client that copies the
            // file when it hears the error must get the finished file.
            out.fatal = true;
            stop();
        }
    }
    return out;
}
