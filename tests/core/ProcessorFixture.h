/*
 * Builds a CCommandProcessor from its Deps: real config, state, queues and shared block.
 * RecordingSession and RecordingJobs stand in for the hand-offs and append one string per call to
 * the process-wide workCalls() list. SetUp starts the logger in one temp folder and loads config
 * from another, runs initialize() and marks the server running. It then clears workCalls() and the
 * outbound queue, so a test sees only what it caused. post() and internal() feed one command and
 * drain it at once, so its effects can be checked right after the call.
 */
#pragma once
// A command processor wired to private queues, a private state manager and
// recording stand-ins for the work it hands off, with the log captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CCommandProcessor.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CStateMgr.h"

// Everything handed off lands here as one word per call.
inline std::vector<std::string>& workCalls() {
    static std::vector<std::string> calls;
    return calls;
}

class RecordingSession : public IRecordingSession {
public:
    void StartCapture(bool paused) override { note(paused ? "StartCapture(paused)" : "StartCapture"); }
    void StopCapture() override { note("StopCapture"); }
    void PauseCapture() override { note("PauseCapture"); }
    void ResumeCapture() override { note("ResumeCapture"); }
    void RestoreCursor() override { note("RestoreCursor"); }
    void StartVoiceOver() override { note("StartVoiceOver"); }
    void StopVoiceOver() override { note("StopVoiceOver"); }
    void PauseVoiceOver() override { note("PauseVoiceOver"); }
    void ResumeVoiceOver() override { note("ResumeVoiceOver"); }
    // Returns the static voiceOverTime, so a test can set it before the processor makes its
    // session. SetUp resets it to 0.
    double GetVoiceOverTime() override { return voiceOverTime; }
    static inline double voiceOverTime = 0;

private:
    static void note(const char* s) { workCalls().push_back(s); }
};

class RecordingJobs : public IEngineJobs {
public:
    void logOn(const std::string& r) override { workCalls().push_back("logOn:" + r); }
    // Records the path and returns uploadStarts, so a test can make the upload fail to start.
    bool startUpload(const std::string& p) override {
        workCalls().push_back("startUpload:" + p);
        return uploadStarts;
    }
    void startTrim(int s, int e, const std::string& p) override {
        workCalls().push_back("startTrim:" + std::to_string(s) + "," + std::to_string(e) + "," + p);
    }
    // Each replay entry is appended as " (key,value)". The key goes through a stream, not
    // to_string, and the result is mergeSucceeds.
    bool mergeVoiceOver(const std::string& p, const ReplayMap& map) override {
        std::string s = "merge:" + p;
        for (auto [t, v] : map) {
            std::ostringstream time;
            time << t;
            s += " (" + time.str() + "," + std::to_string(v) + ")";
        }
        workCalls().push_back(s);
        return mergeSucceeds;
    }
    // The fourth argument is not recorded.
    void testMicrophone(int d, int ms, int v, int) override {
        workCalls().push_back("testMicrophone:" + std::to_string(d) + "," + std::to_string(ms) +
                              "," + std::to_string(v));
    }
    void startUpdateDownload() override { workCalls().push_back("startUpdateDownload"); }
    void startExport(const std::string& s, const std::string& t, bool replace) override {
        workCalls().push_back("startExport:" + s + "|" + t + "|" + (replace ? "replace" : "keep"));
    }
    void startGifExport(const std::string& s, const std::string& t, bool replace, int width, int rate) override {
        workCalls().push_back("startGifExport:" + s + "|" + t + "|" + (replace ? "replace" : "keep") + "|" +
                              std::to_string(width) + "|" + std::to_string(rate));
    }
    void cancelExport() override { workCalls().push_back("cancelExport"); }
    bool uploadStarts = true;
    bool mergeSucceeds = true;
};

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        workCalls().clear();
        RecordingSession::voiceOverTime = 0;
        CLogger::instance().start(logDir.path(), "0123456789");
        config.setBaseFolder(baseDir.path());
        config.load();
        Deps d;
        d.config = &config;
        d.state = &state;
        d.outbound = &outbound;
        d.inbound = &inbound;
        d.shared = &shared;
        d.jobs = &jobs;
        // The factory ignores both queues it is given and makes a fresh RecordingSession on every
        // call.
        d.sessionFactory = [](CcmdQueue&, CcmdQueue&) -> std::unique_ptr<IRecordingSession> {
            return std::make_unique<RecordingSession>();
        };
        d.timing.idleMs = 200;
        processor = std::make_unique<CCommandProcessor>(d);
        // initialize must succeed, and ASSERT ends SetUp on failure.
        ASSERT_TRUE(processor->initialize());
        shared.setRunning(true);
        // Cleared again after initialize, so the processor's own start-up hand-offs and messages
        // do not show in a test's checks.
        workCalls().clear();
        drainOutbound();
    }

    using Deps = CCommandProcessor::Deps;

    // Pushes one inbound record and has the processor drain it at once.
    void post(int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0, std::string text = {}) {
        inbound.push(InboundRecord{command, p1, p2, p3, p4, std::move(text)});
        processor->drainInbound();
    }

    void internal(int command, int p1 = 0, int p2 = 0, std::u16string text = {}) {
        // Queued on the processor's main queue with origin 7, then handled at once by
        // drainInternal.
        processor->mainQueue().push(7, command, p1, p2, std::move(text));
        processor->drainInternal();
    }

    std::vector<MessageRecord> drainOutbound() {
        std::vector<MessageRecord> out;
        MessageRecord m;
        while (outbound.pop(m)) out.push_back(m);
        return out;
    }

    // Lines logged since the mark; the mark is a unique line of its own so the
    // ring's dropping of old lines cannot confuse the search.
    void markLog() {
        // Logged at level 9 with a counter, so each mark is unique.
        mark = "test mark " + std::to_string(++markCount);
        CLogger::instance().log(9, mark);
    }
    std::string logSinceMark() const {
        std::string all = CLogger::instance().recentLines();
        auto pos = all.rfind(mark);
        // If the mark has dropped out of the ring, the whole ring is returned.
        return pos == std::string::npos ? all : all.substr(pos + mark.size());
    }

    TempDir logDir, baseDir;
    CConfig config{CConfig::Program::Engine};
    CStateMgr state;
    CoutboundQueue outbound;
    CinboundQueue inbound;
    // The pid in the name keeps parallel test processes from sharing one shared block.
    CServerShared shared{("KivexServerMutexTest" + std::to_string(::getpid())).c_str()};
    RecordingJobs jobs;
    // Declared after its dependencies, so it is destroyed before them.
    std::unique_ptr<CCommandProcessor> processor;
    std::string mark;
    int markCount = 0;
};
