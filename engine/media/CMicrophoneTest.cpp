#include "engine/media/CMicrophoneTest.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "common/EngineCodes.h"
#include "common/WorkerThread.h"
#include "common/queue/CoutboundQueue.h"
#include "common/log/Log.h"
#include "engine/media/CWaveAudioMgr.h"

struct CMicrophoneTest::Job {
    StopRequest stop;
    std::unique_ptr<WorkerThread> thread;
};

namespace {

// Sleeps until the time is up or the stop request comes, so that an engine shutting
// down is not kept waiting. False when cut short.
bool sleepFor(int ms, CMicrophoneTest::StopRequest* stop) {
    if (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop->requested) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        stop->wake.wait(static_cast<int>(left));
    }
}

}  // namespace

CMicrophoneTest::~CMicrophoneTest() {
    std::list<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lk(mutex_);
        jobs.swap(jobs_);
    }
    for (auto& j : jobs) j->stop.set();
    for (auto& j : jobs) j->thread->tryJoin(-1);
}

int CMicrophoneTest::runTest(const Params& p, StopRequest* stop) {
    CWaveAudioMgr wam;
    wam.setSources(p.sources == codes::sound::Desktop ? CWaveAudioMgr::Sources::Desktop
                   : p.sources == codes::sound::Both  ? CWaveAudioMgr::Sources::Both
                                                      : CWaveAudioMgr::Sources::Mic,
                   p.desktopVolume);
    if (wam.selectDevice(p.device) != 1) return -1;
    if (wam.StartRecording(0, p.volume) != 1) return -1;
    // The blocks are taken as they come, for the levels; they are played back afterwards.
    std::vector<std::vector<std::uint8_t>> blocks;
    auto gather = [&] {
        std::vector<std::uint8_t> block;
        unsigned capacity = 0, bytes = 0;
        while (wam.take(block, capacity, bytes) == 1) blocks.push_back(std::move(block));
        if (p.levels) {
            int mic = -1, desktop = -1;
            wam.takePeaks(mic, desktop);
            p.levels(mic < 0 ? -1 : codes::soundLevelPercent(mic), desktop < 0 ? -1 : codes::soundLevelPercent(desktop));
        }
    };
    constexpr int kLevelEveryMs = 100;
    bool recorded = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(p.milliseconds);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        if (!sleepFor(static_cast<int>(std::min<long long>(left, kLevelEveryMs)), stop)) {
            recorded = false;
            break;
        }
        gather();
    }
    // Without discarding: the captured blocks are what we play back.
    wam.close(false);
    gather();
    if (p.levels) p.levels(-1, -1);  // the meters go
    if (!recorded || !sleepFor(p.pauseMs, stop)) return 0;

    wam.startPlayback();
    int played = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        wam.playBlock(std::move(blocks[i]), i == 0, i + 1 == blocks.size());
        ++played;
    }
    wam.discard();
    // The sound plays meanwhile; as long as it took to record.
    sleepFor(p.milliseconds, stop);
    wam.stopPlayback();
    return played;
}

void CMicrophoneTest::start(int device, int milliseconds, int volume, int sources, int desktopVolume) {
    // The time comes from the client: a negative or huge value must not make the
    // engine record (and hold in memory) without end.
    if (milliseconds < 0 || milliseconds > kMaxRecordMs) {
        logLine(2, "CMicrophoneTest::start - recording time out of range: " +
                       std::to_string(milliseconds) + " ms");
        return;
    }
    reap();
    auto job = std::make_shared<Job>();
    Params params{device, milliseconds, kPauseMs, volume, sources, desktopVolume, {}};
    params.levels = [](int mic, int desktop) {
        CoutboundQueue::instance().post(codes::chan::Main, codes::msg::SoundLevel, mic, desktop, 0, 0, {});
    };
    // The thread holds only its own Job's stop request, never the job (or itself).
    StopRequest* stop = &job->stop;
    job->thread = std::make_unique<WorkerThread>("Microphone Test", [stop, params] {
        try {
            runTest(params, stop);
        } catch (...) {
            logLine(2, "Unknown exception while testing mike");
        }
    });
    std::lock_guard lk(mutex_);
    jobs_.push_back(std::move(job));
}

void CMicrophoneTest::reap() {
    std::list<std::shared_ptr<Job>> ended;
    {
        std::lock_guard lk(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            auto next = std::next(it);
            if (!(*it)->thread->isRunning()) ended.splice(ended.end(), jobs_, it);
            it = next;
        }
    }
    for (auto& j : ended) j->thread->tryJoin(-1);  // ended already: returns at once
}

bool CMicrophoneTest::waitAll(int timeoutMs) {
    std::list<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lk(mutex_);
        jobs = jobs_;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto& j : jobs) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (!j->thread->tryJoin(static_cast<int>(std::max<long long>(left, 0)))) return false;
    }
    return running() == 0;
}

int CMicrophoneTest::running() {
    reap();
    std::lock_guard lk(mutex_);
    return static_cast<int>(jobs_.size());
}
