/*
 * Implements the recording session and the job interface for features this build does not offer.
 * Each call writes a level-2 log line naming the feature and, where the client waits for an
 * answer, posts on the main channel the message a real failure would send. Stopping capture and
 * pausing, resuming or stopping a voice-over do nothing. The base IEngineJobs export is defined
 * here as well and reports ExportFailed.
 */
#include "engine/core/UnavailableWork.h"

#include "common/EngineCodes.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"

using namespace codes;

namespace {
void notBuilt(const char* what) {
    logLine(2, std::string(what) + " is not available in this build of the engine");
}
}  // namespace

void UnavailableSession::StartCapture(bool) {
    notBuilt("Screen recording");
    // The recorder-error status puts the client into its Error state with the text.
    CoutboundQueue::instance().post(chan::Main, msg::Status, status::RecorderError, 0, 0, 0,
                                    "Screen recording is not available in this build.");
}

void UnavailableSession::StopCapture() {}
void UnavailableSession::PauseCapture() { notBuilt("Pausing a recording"); }
void UnavailableSession::ResumeCapture() { notBuilt("Resuming a recording"); }

void UnavailableSession::StartVoiceOver() {
    notBuilt("Voice-over recording");
    // The 2 passed with EncoderError is the same value the audio encoder posts with its own
    // EncoderError messages.
    CoutboundQueue::instance().post(chan::Main, msg::Status, status::EncoderError, 2, 0, 0,
                                    "Voice-over recording is not available in this build.");
}

void UnavailableJobs::logOn(const std::string&) {
    notBuilt("Web service log-on");
    CoutboundQueue::instance().post(chan::Main, msg::LogonFailed);
}

bool UnavailableJobs::startUpload(const std::string&) {
    notBuilt("Uploading");
    // A false result tells the caller that the upload worker could not be started.
    return false;
}

void UnavailableJobs::startTrim(int, int, const std::string&) {
    notBuilt("Trimming");
    CoutboundQueue::instance().post(chan::Main, msg::TrimFailed, 2, 0, 0, 0,
                                    "Trimming is not available in this build.");
}

bool UnavailableJobs::mergeVoiceOver(const std::string&, const ReplayMap&) {
    notBuilt("Voice-over merging");
    // A false result reads to the caller like a failed merge.
    return false;
}

void UnavailableJobs::testMicrophone(int, int, int, int) { notBuilt("The microphone test"); }
void UnavailableJobs::startUpdateDownload() { notBuilt("The update check"); }

void IEngineJobs::startExport(const std::string&, const std::string&, bool) {
    notBuilt("The MP4 export");
    CoutboundQueue::instance().post(chan::Main, msg::ExportFailed, 0, 0, 0, 0,
                                    "The MP4 export is not available in this build.");
}
