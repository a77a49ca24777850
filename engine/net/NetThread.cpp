/*
 * start() runs body() on a WorkerThread; body calls the subclass's run(), logs anything it throws,
 * then sets finished_, which owners poll before joining.
 */
#include "engine/net/NetThread.h"

#include <exception>

#include "common/log/Log.h"

namespace net {

NetThread::~NetThread() {
    // Owners join (or abandon) before destroying; this is the last safety net.
    if (thread_ && !join(kJoinTimeoutMs)) logLine(2, name_ + " - did not end in time; left running");
}

void NetThread::start() { thread_ = std::make_unique<WorkerThread>(name_, [this] { body(); }); }

void NetThread::body() {
    try {
        run();
    } catch (const std::exception& e) {
        logLine(2, name_ + "::run - unexpected exception: " + e.what());
    } catch (...) {
        logLine(2, name_ + "::run - unexpected exception");
    }
    finished_.store(true);
}

// A thread never started counts as joined.
bool NetThread::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

}  // namespace net
