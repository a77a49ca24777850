#pragma once
// The thread of every worker: named, started with its run operation, waited for with
// a time-out (on an event the body sets when it ends, never by polling), and abandoned
// (never killed) when it does not end in time. A body that may be abandoned must own,
// through shared pointers, everything it touches, because it may outlive the object
// that started it. How a worker is asked to stop is its own business (a flag, a queue
// marker); this class only runs and joins.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class WorkerThread {
public:
    // Where a line about an exception that left a body goes (the process's log, once
    // the logging code is linked in; standard error before that). Called inside the
    // catch block, so the sink may rethrow to look at the exception.
    using FailureSink = void (*)(const std::string& threadName);
    static void setFailureSink(FailureSink sink);

    // Starts body on a new thread at once. An exception that leaves the body goes to
    // the failure sink.
    WorkerThread(std::string name, std::function<void()> body);
    // Abandons the thread if it was not joined.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Waits up to timeoutMs (negative: without limit) for the body to end; true once
    // it has ended and the thread is joined. False on the thread itself.
    bool tryJoin(int timeoutMs);
    bool isRunning() const;
    const std::string& name() const { return name_; }
    std::thread::id id() const { return id_; }

private:
    struct Done;
    std::string name_;
    std::shared_ptr<Done> done_;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace platform
