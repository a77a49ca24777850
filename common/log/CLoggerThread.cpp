#include "common/log/CLoggerThread.h"

#include <chrono>
#include <exception>
#include <string>

#include "common/EngineCodes.h"
#include "common/log/CLogger.h"
#include "platform/Event.h"
#include "platform/Text.h"

namespace {
// How long start() waits for the thread to attach its queue; it only has to be scheduled.
constexpr int kAttachWaitMs = 2000;
}  // namespace

CLoggerThread::CLoggerThread(CLogger& logger) : logger_(logger), state_(std::make_shared<State>()) {}

CLoggerThread::CLoggerThread() : CLoggerThread(CLogger::instance()) {}

CLoggerThread::~CLoggerThread() {
    try {
        stop();
    } catch (...) {
    }
    // A thread stop() abandoned is let go with thread_; it holds its own state.
}

void CLoggerThread::start() {
    if (thread_) return;
    auto state = state_;
    CLogger* logger = &logger_;
    state->running = true;
    thread_ = std::make_unique<WorkerThread>("Logger Thread", [logger, state] { loop(*logger, *state); });
    std::unique_lock lk(state->mutex);
    state->changed.wait_for(lk, std::chrono::milliseconds(kAttachWaitMs),
                            [&] { return state->attached.load() || !state->running.load(); });
}

void CLoggerThread::run() {
    state_->running = true;
    loop(logger_, *state_);
}

void CLoggerThread::loop(CLogger& logger, State& state) {
    // Flags are cleared and the queue detached on every way out.
    struct Exit {
        CLogger& logger;
        State& state;
        ~Exit() {
            logger.detachQueue();
            // Lines queued behind the stop command are written, not lost.
            cmdData cmd;
            while (state.queue.pop(cmd))
                if (cmd.command == codes::icmd::LogLine) logger.appendToFile(platform::utf16ToUtf8(cmd.text));
            {
                std::lock_guard lk(state.mutex);
                state.attached = false;
                state.running = false;
            }
            state.changed.notify_all();
        }
    } exitGuard{logger, state};

    try {
        state.running = true;
        logger.attachQueue(&state.queue);
        {
            std::lock_guard lk(state.mutex);
            state.attached = true;
        }
        state.changed.notify_all();

        for (;;) {
            platform::Waitable w = state.queue.waitable();
            int r = platform::waitAny(&w, 1, kWaitMs);
            if (r == platform::kWaitTimeout) continue;
            if (r != 0) return;  // a failed wait ends the thread; writers append directly
            cmdData cmd;
            while (state.queue.pop(cmd)) {
                if (cmd.command == codes::icmd::LogLine)
                    logger.appendToFile(platform::utf16ToUtf8(cmd.text));
                else if (cmd.command == codes::icmd::StopLogger)
                    return;
            }
        }
    } catch (const std::exception& e) {
        logger.detachQueue();
        logger.log(2, std::string("CLoggerThread::run - ") + e.what());
    } catch (...) {
        logger.detachQueue();
        logger.log(2, "CLoggerThread::run - unknown exception");
    }
}

bool CLoggerThread::stop(int timeoutMs) {
    auto state = state_;
    if (state->running) state->queue.push(codes::origin::Timer, codes::icmd::StopLogger);
    if (!thread_) {
        // run() called on a thread of the caller's: its loop says when it has ended.
        std::unique_lock lk(state->mutex);
        return state->changed.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                       [&] { return !state->running.load(); });
    }
    if (!thread_->tryJoin(timeoutMs)) {
        logger_.log(2, "Timeout waiting for CLoggerThread to end");
        return false;
    }
    return true;
}

bool CLoggerThread::running() const { return state_->running; }

CcmdQueue& CLoggerThread::queue() { return state_->queue; }
