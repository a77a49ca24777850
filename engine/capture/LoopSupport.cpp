#include "engine/capture/LoopSupport.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/EngineCodes.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "common/queue/CcmdQueue.h"

namespace captureloop {

int periodFor(const std::string& frameRate, int defaultRate, bool logInvalid) {
    errno = 0;
    const long parsed = std::strtol(frameRate.c_str(), nullptr, 10);
    int rate = errno == ERANGE || parsed > INT_MAX || parsed < INT_MIN ? 0 : static_cast<int>(parsed);
    // A negative rate would give a zero period: no frames, or a loop that never
    // sleeps; treat it like any other value that is not a rate.
    if (rate <= 0) {
        if (logInvalid)
            logLine(2, "Configuration error - FrameRate contains invalid value: " + frameRate +
                           ". Default to 15 fps.");
        rate = defaultRate;
    }
    const int period = static_cast<int>(std::floor(1000.0 / static_cast<unsigned>(rate) + 0.5));
    // Rates above 2000 would round to 0, which is no period at all.
    return period < 1 ? 1 : period;
}

void reportLoopFailure(const std::string& who, std::atomic<bool>& stop, CcmdQueue* encoder,
                       CoutboundQueue& outbound) {
    std::string what;
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    if (!stop.load()) {
        if (!what.empty()) logLine(2, who + "::run - " + what);
        outbound.post(codes::chan::Main, codes::msg::Status, codes::status::RecorderError, 0, 0, 0,
                      who + ":: run - unknown exception");
        stop.store(true);
        // No picture will come any more: the encoder finishes the file (with its
        // trailer) rather than record the last one until someone notices.
        if (encoder) encoder->push(codes::origin::Session, codes::icmd::Stop);
    } else {
        logLine(5, who + "::run - exited loop");
    }
}

}  // namespace captureloop
