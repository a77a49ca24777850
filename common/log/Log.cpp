#include "common/log/Log.h"

#include "common/ExceptionText.h"
#include "common/log/CLogger.h"
#include "platform/WorkerThread.h"

namespace {
// Every program that logs also reports a worker's stray exception in its log: this
// file is linked into each of them with logLine.
[[maybe_unused]] const bool kWorkerFailuresLogged = [] {
    platform::WorkerThread::setFailureSink([](const std::string& threadName) {
        logLine(2, threadName + " - unexpected exception: " + exceptionText());
    });
    return true;
}();
}  // namespace

void logLine(int level, std::string_view text) { CLogger::instance().log(level, text); }

void logLine(int level, std::u16string_view text) { CLogger::instance().log(level, text); }
