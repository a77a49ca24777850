#include "engine/net/NetThread.h"

#include <chrono>
#include <exception>

#include "common/log/Log.h"

namespace net {

NetThread::~NetThread() {
    // Owners join (or abandon) before destroying; this is the last safety net.
    if (thread_.joinable()) {
        if (!join(kJoinTimeoutMs)) thread_.detach();
    }
}

void NetThread::start() { thread_ = std::thread([this] { body(); }); }

void NetThread::body() {
    try {
        run();
    } catch (const std::exception& e) {
        logLine(2, name_ + "::run - unexpected exception: " + e.what());
    } catch (...) {
        logLine(2, name_ + "::run - unexpected exception");
    }
    {
        std::lock_guard<std::mutex> g(m_);
        finished_.store(true);
    }
    cv_.notify_all();
}

bool NetThread::join(int timeoutMs) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return finished_.load(); })) return false;
    }
    thread_.join();
    return true;
}

}  // namespace net
