#include "engine/media/CTrimmerThread.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/EngineCodes.h"
#include "common/UException.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CUserStats.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/Mp4Trim.h"
#include "engine/media/RecordingRecovery.h"

namespace fs = std::filesystem;
using namespace codes;

CTrimmerThread::CTrimmerThread(Job job) : job_(std::move(job)) {}

// How long the destructor waits before it says so in the log; a trim is bounded by
// the size of one recording.
constexpr int kTrimJoinMs = 15000;

CTrimmerThread::~CTrimmerThread() {
    if (!thread_) return;
    if (!thread_->tryJoin(kTrimJoinMs)) {
        // A trim cannot be cut short, and its thread works on this object: wait for it.
        logLine(2, "Timeout waiting for the trimming thread; waiting on");
        thread_->tryJoin(-1);
    }
}

void CTrimmerThread::start() {
    thread_ = std::make_unique<WorkerThread>("Trimming Thread", [this] {
        try {
            run();
        } catch (...) {
            logLine(2, "Unknown exception while trimming video file");
        }
        done_ = true;
    });
}

bool CTrimmerThread::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

void CTrimmerThread::run() {
    auto& out = CoutboundQueue::instance();
    try {
        body();
        error_.clear();
        CUserStats::instance().add(CUserStats::kTrim, 1);
        logLine(4, "CTrimmerThread::run - trimmed " + job_.recording + " into " + job_.target);
        out.post(chan::Main, msg::TrimDone);
    } catch (const UException& e) {
        error_ = e.what();
        out.post(chan::Main, msg::TrimFailed, 2, 0, 0, 0, error_);
    } catch (const std::exception& e) {
        error_ = "Unexpected exception when attempting to apply trim to video file";
        logLine(2, error_ + ": " + e.what());
        out.post(chan::Main, msg::TrimFailed, 2, 0, 0, 0, error_);
    }
}

void CTrimmerThread::body() {
    const Job& j = job_;
    if (j.startMs < 0 || j.endMs <= j.startMs) {
        throw UException("Trim marks out of order: the start mark (" + std::to_string(j.startMs) +
                         " ms) must come before the end mark (" + std::to_string(j.endMs) + " ms)");
    }
    std::error_code ec;
    if (!fs::is_regular_file(j.recording, ec)) throw UException("Video file not found: " + j.recording);

    // The result is written beside the work file and renamed over it, so the work file
    // itself is only replaced once the trim is complete; its folder must take new files.
    const fs::path targetDir = fs::path(j.target).parent_path();
    fs::create_directories(targetDir, ec);
    const fs::path segDir = fs::path(j.segment).parent_path();
    fs::create_directories(segDir, ec);
    if (fs::exists(j.target, ec) && fs::is_directory(j.target, ec)) {
        logLine(2, "Can't open temporary workfile.");
        throw UException("Can't open temporary workfile.");
    }

    // MP4 is cut by its edit list, nothing re-encoded.
    if (recordingContainer(j.recording) == "mp4") {
        trimMp4File(j.recording, j.target, j.startMs, j.endMs);
        return;
    }

    int64_t keyFrame = 0;
    {
        FlashVideoEncoder writer;
        keyFrame = writer.make_segment(j.recording, j.segment, j.startMs);
    }
    try {
        FlashVideoEncoder writer;
        writer.trim_flv_file(j.recording, j.target, j.segment, keyFrame, j.startMs, j.endMs);
    } catch (...) {
        fs::remove(j.segment, ec);
        throw;
    }
    fs::remove(j.segment, ec);
}
