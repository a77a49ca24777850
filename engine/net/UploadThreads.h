#pragma once
// The two threads of an upload job: CLumUploadThread reads the job's parameters
// file, logs on to the video site when asked and accepts the job;
// CFileUploaderThread then sends it and reports how it went (always ending
// with message 43).
#include <functional>
#include <memory>
#include <string>

#include "engine/net/NetContext.h"
#include "engine/net/NetThread.h"
#include "engine/net/UploadParameters.h"

namespace net {

class CFileUploaderThread;

class CLumUploadThread : public NetThread {
public:
    // Starts the background thread with the finished record.
    using Launch = std::function<void(std::unique_ptr<CFileUploaderThread>)>;
    // settings: the job's own copy, shared with the thread that sends it.
    CLumUploadThread(std::shared_ptr<JobSettings> settings, std::string parametersFile, Launch launch);

protected:
    void run() override;

private:
    void removeParametersFile();

    std::shared_ptr<JobSettings> settings_;
    NetContext& ctx_;
    std::string file_;
    Launch launch_;
};

class CFileUploaderThread : public NetThread {
public:
    CFileUploaderThread(std::shared_ptr<JobSettings> settings, std::unique_ptr<UploadParameters> params);

protected:
    void run() override;

private:
    void runJob();
    void sendReport();
    void sendRecording();

    std::shared_ptr<JobSettings> settings_;
    NetContext& ctx_;
    std::unique_ptr<UploadParameters> p_;
    bool delivered_ = false;  // the service took the recording (42 was sent)
};

}  // namespace net
