#include "engine/net/NetJobs.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/EngineCodes.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CUserStats.h"
#include "engine/net/CFileDownLoaderThread.h"
#include "engine/net/UploadThreads.h"
#include "engine/net/WebService.h"

namespace net {

namespace {

// An update check already under way makes a second one pointless.
bool anyNamed(const std::vector<std::unique_ptr<NetThread>>& threads, const std::string& name) {
    for (const auto& t : threads)
        if (!t->finished() && t->name() == name) return true;
    return false;
}

// The process-wide objects the jobs use, made here on the engine's main thread: made
// first on a job thread, they would read the settings while this thread may reload
// them.
void makeProcessWideObjects() {
    CLanguageRes::instance();
    CUserStats::instance();
}

}  // namespace

NetJobs::NetJobs(IEngineJobs& others, NetContext ctx) : others_(others), ctx_(std::move(ctx)) {}

NetJobs::~NetJobs() { stopAll(); }

void NetJobs::stopAll() {
    closing_.store(true);
    // A job may have handed on its second thread just before closing_ was seen:
    // go round until nothing is left.
    for (;;) {
        std::vector<std::unique_ptr<NetThread>> threads;
        {
            std::lock_guard<std::mutex> g(m_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) t->requestStop();
        for (auto& t : threads) {
            if (!t->join(NetThread::kJoinTimeoutMs)) {
                logLine(2, "Timeout waiting for " + t->name() + " to end; it is left running");
                // Still running: its object must outlive it.
                (void)t.release();
            }
        }
    }
}

void NetJobs::reap() {
    std::vector<std::unique_ptr<NetThread>> done;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : done) t->join(NetThread::kJoinTimeoutMs);
}

void NetJobs::adopt(std::unique_ptr<NetThread> t) {
    reap();
    makeProcessWideObjects();
    NetThread* raw = t.get();
    {
        std::lock_guard<std::mutex> g(m_);
        if (closing_.load()) throw std::runtime_error("the engine is stopping");
        threads_.push_back(std::move(t));
        // Started under the lock: the destructor never sees a thread not yet started.
        raw->start();
    }
}

void NetJobs::logOn(const std::string& request) {
    try {
        {
            std::lock_guard<std::mutex> g(m_);
            // The answer of the one under way serves this request too.
            if (anyNamed(threads_, CLogonThread::kName)) {
                logLine(5, "A log-on is already under way; its answer serves this request");
                return;
            }
        }
        adopt(std::make_unique<CLogonThread>(ctx_.out, LogonRequest::from(ctx_.config, request)));
    } catch (const std::exception& e) {
        logLine(2, std::string("NetJobs::logOn - ") + e.what());
        ctx_.out.post(codes::chan::Main, codes::msg::LogonFailed);
    }
}

bool NetJobs::startUpload(const std::string& parametersFile) {
    try {
        adopt(std::make_unique<CLumUploadThread>(std::make_shared<JobSettings>(ctx_), parametersFile,
                                                 [this](std::unique_ptr<CFileUploaderThread> t) {
            adopt(std::move(t));
        }));
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("NetJobs::startUpload - ") + e.what());
        return false;
    }
}

void NetJobs::startUpdateDownload() {
    try {
        {
            std::lock_guard<std::mutex> g(m_);
            if (anyNamed(threads_, "CFileDownLoaderThread")) return;
        }
        // The settings are the main thread's: the news shown are remembered there.
        CServerShared& shared = ctx_.shared;
        adopt(std::make_unique<CFileDownLoaderThread>(
            std::make_shared<JobSettings>(ctx_), &lastUsageReport_, [&shared](int highestMessage) {
                if (CcmdQueue* q = shared.mainQueue())
                    q->push(codes::origin::Net, codes::icmd::RememberNews, highestMessage);
            }));
    } catch (const std::exception& e) {
        logLine(2, std::string("NetJobs::startUpdateDownload - ") + e.what());
    }
}

bool NetJobs::waitIdle(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        reap();
        {
            std::lock_guard<std::mutex> g(m_);
            if (threads_.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // Jobs take seconds; looking ten times a second costs nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace net
