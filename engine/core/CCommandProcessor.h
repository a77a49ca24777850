#pragma once
// The engine main thread's object: judges every client and internal command by
// the coarse state, acts on it or hands it to a worker, and answers with engine
// messages. It alone changes the state manager.
#include <memory>
#include <string>

#include "common/queue/CcmdQueue.h"
#include "common/queue/cmdData.h"
#include "engine/core/EngineWork.h"
#include "platform/Timer.h"

class CConfig;
class CStateMgr;
class CoutboundQueue;
class CinboundQueue;
class CServerShared;

class CCommandProcessor {
public:
    struct Timing {
        int idleMs = 5000;                 // heartbeat when nothing happened this long
        long long firstUpdateMs = 600000;  // first update check, 10 min after start
        long long standbyUpdateMs = 86400000;  // next check after one ran: a day later
        long long busyUpdateMs = 60000;    // engine busy: look again in a minute
    };

    // What the processor works with; defaults are the process-wide objects.
    struct Deps {
        CConfig* config = nullptr;
        CStateMgr* state = nullptr;
        CoutboundQueue* outbound = nullptr;
        CinboundQueue* inbound = nullptr;
        CServerShared* shared = nullptr;
        IEngineJobs* jobs = nullptr;          // null: work not built yet
        SessionFactory sessionFactory;        // empty: recording not built yet
        Timing timing;
    };

    CCommandProcessor();
    explicit CCommandProcessor(Deps deps);
    ~CCommandProcessor();
    CCommandProcessor(const CCommandProcessor&) = delete;
    CCommandProcessor& operator=(const CCommandProcessor&) = delete;

    bool initialize();
    // The main loop; returns when the running flag is cleared.
    void run();
    void drainInternal();
    void drainInbound();
    bool armTimer(long long dueMs);
    // What the update timer does when it fires (public for the loop and tests).
    void onUpdateTimer();

    CcmdQueue& mainQueue() { return mainQueue_; }
    CcmdQueue& encoderQueue() { return encoderQueue_; }
    CcmdQueue& voiceOverQueue() { return voiceOverQueue_; }
    const ReplayMap& replayMap() const { return replayMap_; }
    long long lastArmedMs() const { return lastArmedMs_; }
    bool cursorShown() const { return cursorShown_; }

private:
    void handleInternal(const cmdData& c);
    // True when the coarse state's own cases took the command.
    bool handleForState(int coarse, const InboundRecord& r);
    bool handleCommon(const InboundRecord& r);
    void statusEcho(int status);
    void relay(const cmdData& c);
    void handleHotKey(const cmdData& c);
    // The update check's news shown: lastMsgID raised and saved (54 to the client).
    void rememberNews(int highestMessage);
    void startVoiceOverOnce();
    void stopVoiceOver();
    void startExport(const InboundRecord& r);
    void clientGone();

    CcmdQueue mainQueue_{"MainCmdQueueEvent"};
    CcmdQueue encoderQueue_{"EncoderThreadCommandEvent"};
    CcmdQueue voiceOverQueue_{"VazazorThreadCommandEvent"};
    Deps deps_;
    std::unique_ptr<IEngineJobs> ownJobs_;
    std::unique_ptr<IRecordingSession> session_;
    std::unique_ptr<platform::Timer> updateTimer_;
    bool cursorShown_ = true;
    bool voiceOverArmed_ = true;
    bool voiceOverRunning_ = false;
    ReplayMap replayMap_;
    long long lastArmedMs_ = 0;
};
