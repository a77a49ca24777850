/*
 * Runs the engine's media jobs for the client: the microphone test, a trim and an MP4 or GIF
 * export each on a thread of their own, and the voice-over merge on the calling thread. Only one
 * trim and one export may run at a time; a second is refused with a failure message, while a
 * finished job object is dropped and replaced. Errors are logged and, for trims, exports and
 * merges, reported through the outbound queue instead of being thrown to the caller.
 */
#include "engine/media/EngineJobs.h"

#include <filesystem>

#include <exception>
#include <string>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/RecordingRecovery.h"

using namespace codes;

namespace {

// The voice-over file beside the work file: "2" before the extension (KivexWrk2.flv).
std::string voiceOverPathOf(const std::string& workFile) {
    // The last four characters are taken as the extension, so "work.flv" becomes "work2.flv"; a
    // name shorter than four characters just gets "2" appended.
    if (workFile.size() < 4) return workFile + "2";
    return workFile.substr(0, workFile.size() - 4) + "2" + workFile.substr(workFile.size() - 4);
}

}  // namespace

void EngineJobs::testMicrophone(int device, int milliseconds, int volume, int sources) {
    try {
        // The configured volume is read here: the test's thread never reads the settings.
        micTest_.start(device, milliseconds, volume > 0 ? volume : CConfig::instance().volume, sources,
                       CConfig::instance().desktopVolume);
    } catch (const std::exception& e) {
        logLine(2, std::string("Unknown exception while testing mike: ") + e.what());
    } catch (...) {
        logLine(2, "Unknown exception while testing mike");
    }
}

void EngineJobs::startTrim(int startMs, int endMs, const std::string& recording) {
    try {
        if (trimmer_ && !trimmer_->finished()) {
            // Two trims would write the same work file.
            logLine(2, "EngineJobs::startTrim - a trim is already running");
            CoutboundQueue::instance().post(chan::Main, msg::TrimFailed, 2, 0, 0, 0, "A trim is already running.");
            return;
        }
        // Drops a finished trimmer (its thread object) before the new one is made, so at most one
        // is ever held.
        trimmer_.reset();
        auto& cfg = CConfig::instance();
        CTrimmerThread::Job job;
        job.recording = recording;
        job.startMs = startMs;
        job.endMs = endMs;
        job.target = cfg.workFilePath();
        // An MP4 stays MP4, whatever format the settings name now.
        if (recordingContainer(recording) == "mp4") job.target = workpaths::workFile(cfg.baseFolder(), false, true);
        job.segment = workpaths::trimTempFile(cfg.baseFolder());
        logLine(5, "EngineJobs::startTrim - " + recording + " [" + std::to_string(startMs) + ", " +
                       std::to_string(endMs) + "] ms");
        // The job is complete before the thread exists, and start comes only after construction
        // has succeeded.
        trimmer_ = std::make_unique<CTrimmerThread>(std::move(job));
        trimmer_->start();
    } catch (const std::exception& e) {
        logLine(2, std::string("Unknown exception while trimming video file: ") + e.what());
        CoutboundQueue::instance().post(chan::Main, msg::TrimFailed, 2, 0, 0, 0,
                                        "Unexpected exception when attempting to apply trim to video file");
    }
}

void EngineJobs::startExportJob(const std::string& source, const std::string& target, bool replace, int gifWidth,
                                int gifRate) {
    try {
        if (exporter_ && !exporter_->finished()) {
            // One at a time: two exports would share the two cores and the user's wait.
            logLine(2, "EngineJobs::startExport - an export is already running");
            CoutboundQueue::instance().post(chan::Main, msg::ExportFailed, 0, 0, 0, 0, "An export is already running.");
            return;
        }
        // Same as for trims: a finished exporter is released before the next one is built.
        exporter_.reset();
        logLine(5, "EngineJobs::startExport - " + source + " -> " + target);
        exporter_ = std::make_unique<Mp4ExportJob>(Mp4Exporter::Options{source, target, replace});
        // Zero width and rate come from plain MP4 exports, which go through this same path.
        exporter_->setGifChoice(gifWidth, gifRate);
        exporter_->start();
    } catch (const std::exception& e) {
        logLine(2, std::string("EngineJobs::startExport - ") + e.what());
        CoutboundQueue::instance().post(chan::Main, msg::ExportFailed, 0, 0, 0, 0, e.what());
    }
}

void EngineJobs::cancelExport() {
    // Only asks the export to stop; the job posts its own outcome, and nothing happens when no
    // export is running.
    if (exporter_ && !exporter_->finished()) exporter_->requestStop();
}

// True at once when no trim was ever started; otherwise whatever join reports within the timeout.
bool EngineJobs::waitTrim(int timeoutMs) { return !trimmer_ || trimmer_->join(timeoutMs); }

bool EngineJobs::mergeVoiceOver(const std::string& recording, const ReplayMap& map) {
    try {
        auto& cfg = CConfig::instance();
        const std::string work = cfg.workFilePath();
        VoiceOverMap voMap;
        for (const auto& [seconds, flag] : map) voMap.emplace_back(seconds, flag);
        {
            // The writer lives only in this block, so its destructor has closed any file it left
            // open before the narration file is removed.
            FlashVideoEncoder writer;
            writer.merge_flv_files_with_map(recording, voiceOverPathOf(work), work, std::move(voMap));
        }
        // The narration lives on in the merged recording; a failed merge keeps it.
        std::error_code ec;
        // The error-code overload never throws: a narration file that cannot be removed still
        // counts as a finished merge.
        std::filesystem::remove(voiceOverPathOf(work), ec);
        CoutboundQueue::instance().post(chan::Main, msg::MergeDone);
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("EngineJobs::mergeVoiceOver - ") + e.what());
        // The recording is untouched; the user should know the voice-over was not added.
        CoutboundQueue::instance().post(chan::Main, msg::Warning, 0, 0, 0, 0, e.what());
    } catch (...) {
        // An exception of unknown type is only logged; the client gets no warning, and the call
        // still returns false.
        logLine(2, "EngineJobs::mergeVoiceOver - unknown exception");
    }
    return false;
}
