/*
 * Implements the door object. dispatch() decodes each client request, calls the matching method
 * and encodes its result and outputs. Meanwhile the outbound worker calls fire() to push engine
 * messages back to the single advised sink. Commands go straight onto the inbound queue, and the
 * client folder plus the connect and stop events hand control to the module's startup. The sink
 * slot, folder and channel pointer share one mutex that is held only for copying, so a slow event
 * send never blocks a client's call, and repeated failed deliveries post ClientGone to the engine.
 */
#include "engine/core/CLRCommunicator.h"

#include <string>

#include "common/EngineCodes.h"
#include "common/Version.h"
#include "common/log/Log.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "idl/DoorMethods.h"
#include "platform/Text.h"

using namespace door;

// Delegates with empty dependencies, so the process-wide queues, shared values and built-in
// version text fill every slot.
CLRCommunicator::CLRCommunicator() : CLRCommunicator(Deps{}) {}

// Each null or empty dependency is replaced here, so the rest of the class uses the pointers
// without checking them.
CLRCommunicator::CLRCommunicator(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.inbound) deps_.inbound = &CinboundQueue::instance();
    if (!deps_.outbound) deps_.outbound = &CoutboundQueue::instance();
    if (!deps_.shared) deps_.shared = &CServerShared::instance();
    if (deps_.versionText.empty()) deps_.versionText = kVersionText;
}

// Answers at once with S_OK, whatever the engine later makes of the command; the parameter text is
// passed through platform::sanitizeUtf8 before it is queued.
std::int32_t CLRCommunicator::postEngineCommand(std::int32_t command, std::int32_t p1,
                                                std::int32_t p2, std::int32_t p3, std::int32_t p4,
                                                const std::string& parameter) {
    // No validation here: the command processor judges every command by its state.
    deps_.inbound->push(InboundRecord{command, p1, p2, p3, p4, platform::sanitizeUtf8(parameter)});
    return hr::S_OK_;
}

std::int32_t CLRCommunicator::postEngineAbortCommand(std::int32_t) { return hr::S_OK_; }

std::int32_t CLRCommunicator::postConfigItem(const std::string&, const std::string&) {
    return hr::S_OK_;
}

std::int32_t CLRCommunicator::readConfigItem(const std::string&, std::string& value) {
    // Settings travel through Kivex.xml, never through the door.
    value.clear();
    return hr::S_OK_;
}

std::int32_t CLRCommunicator::PostAdvise(const std::string&, const std::string& logpath) {
    // The folder becomes the base of every file the engine writes; a relative path
    // would depend on the engine's working folder and a NUL would cut it short.
    if (logpath.empty() || logpath.front() != '/' || logpath.find('\0') != std::string::npos) {
        // Only the part before any NUL is logged. For example "" or "logs" is refused here, while
        // "/home/u/work" is stored.
        logLine(2, "CLRCommunicator::PostAdvise - refused folder \"" +
                       platform::sanitizeUtf8(logpath.substr(0, logpath.find('\0'))) +
                       "\": not an absolute path");
        return hr::E_INVALIDARG_;
    }
    {
        // The folder is stored before the connected flag and the event are set, so the startup
        // thread woken by the event reads the new folder through clientFolder().
        std::lock_guard lk(mutex_);
        clientFolder_ = logpath;
    }
    clientConnected_.store(true);
    clientConnect_.set();
    return hr::S_OK_;
}

std::int32_t CLRCommunicator::getVideoSize(const std::string& fileName, std::int32_t& length,
                                           std::int32_t& width, std::int32_t& height) {
    // The outputs are written only when the reader succeeds, so a failing reader leaves the
    // caller's values untouched; any exception becomes E_FAIL, so the caller always gets a result
    // code.
    try {
        if (deps_.videoSize) {
            std::int32_t l = 0, w = 0, h = 0;
            // The reader tells the client itself (message 33) when it fails.
            if (!deps_.videoSize(fileName, l, w, h)) return hr::E_FAIL_;
            length = l;
            width = w;
            height = h;
            return hr::S_OK_;
        }
        // No reader in this build: say so rather than answer with a made-up size.
        const std::string text = "Video information is not available in this build: " + fileName;
        logLine(2, "CLRCommunicator::getVideoSize - " + text);
        // The warning goes through the outbound queue and worker like every other engine message
        // instead of straight to the sink.
        deps_.outbound->post(codes::chan::Main, codes::msg::Warning, 0, 0, 0, 0, text);
        return hr::E_FAIL_;
    } catch (const std::exception& e) {
        logLine(2, std::string("CLRCommunicator::getVideoSize - ") + e.what());
        return hr::E_FAIL_;
    } catch (...) {
        return hr::E_FAIL_;
    }
}

// An exact string comparison: any difference refuses the client. On refusal the engine is told to
// stop three ways: the running flag for a started processor, the inbound wake-up for its loop, and
// the stop flag and event for a startup still waiting for its client.
std::int32_t CLRCommunicator::checkVersion(std::string& versionNumber) {
    if (versionNumber == deps_.versionText) return hr::S_OK_;
    logLine(2, "Version number missmatch, client=" + versionNumber + ", server=" + deps_.versionText);
    deps_.shared->setRunning(false);
    // Wakes the command loop so that it sees the cleared flag now, not at its next
    // idle time-out; an event without a record is drained as nothing.
    deps_.inbound->event().set();
    stopRequested_.store(true);
    stopRequest_.set();
    // Emptying the in-out text is how the refusal travels back to the caller besides E_FAIL.
    versionNumber.clear();
    return hr::E_FAIL_;
}

// Clearing the connected flag first makes deliver() drop events at once. Unadvise's result is
// ignored, so this succeeds even when no sink was advised.
std::int32_t CLRCommunicator::shutDownServer(std::int32_t) {
    clientConnected_.store(false);
    Unadvise(kSinkCookie);
    return hr::S_OK_;
}

// One sink at a time: a second Advise from any connection gets CONNECT_E_ADVISELIMIT until the
// first is withdrawn or its connection closes. A new sink clears the lost mark.
std::int32_t CLRCommunicator::Advise(DoorConnectionId connection, std::uint32_t& cookie) {
    std::lock_guard lk(mutex_);
    if (sink_) return hr::CONNECT_E_ADVISELIMIT_;
    sink_ = connection;
    sinkLost_ = false;
    // The cookie is a fixed constant because there is only ever one slot.
    cookie = kSinkCookie;
    return hr::S_OK_;
}

std::int32_t CLRCommunicator::Unadvise(std::uint32_t cookie) {
    std::lock_guard lk(mutex_);
    // A cookie other than kSinkCookie, or an empty slot, gives CONNECT_E_NOCONNECTION. Withdrawing
    // a sink is not losing the client, so the lost mark is cleared too.
    if (cookie != kSinkCookie || !sink_) return hr::CONNECT_E_NOCONNECTION_;
    sink_.reset();
    sinkLost_ = false;
    return hr::S_OK_;
}

void CLRCommunicator::connectionClosed(DoorConnectionId connection) {
    bool wasSink = false;
    {
        std::lock_guard lk(mutex_);
        if (sink_ && *sink_ == connection) {
            // The slot is free for a new sink. Deliveries meanwhile fail and count,
            // so a client that vanished is noticed.
            sink_.reset();
            sinkLost_ = true;
            wasSink = true;
        }
    }
    // Logged after the lock is released, keeping the mutex's rule that nothing is called while it
    // is held.
    if (wasSink) logLine(5, "CLRCommunicator - the event sink's connection closed");
}

std::optional<DoorConnectionId> CLRCommunicator::sink() const {
    std::lock_guard lk(mutex_);
    return sink_;
}

std::string CLRCommunicator::clientFolder() const {
    std::lock_guard lk(mutex_);
    return clientFolder_;
}

void CLRCommunicator::setEventChannel(IEventChannel* channel) {
    std::lock_guard lk(mutex_);
    channel_ = channel;
}

// The response always carries the request's id. Outputs are encoded only for a non-negative
// result, except for CheckVersion, whose text goes back either way.
Response CLRCommunicator::dispatch(DoorConnectionId from, const Request& request) {
    Response out;
    out.id = request.id;
    try {
        switch (static_cast<Method>(request.method)) {
        case Method::PostEngineCommand: {
            CommandArgs a = decodeCommandArgs(request.args);
            out.result = postEngineCommand(a.command, a.p1, a.p2, a.p3, a.p4, a.parameter);
            break;
        }
        case Method::PostEngineAbortCommand:
            out.result = postEngineAbortCommand(decodeInt(request.args));
            break;
        case Method::PostConfigItem: {
            ConfigItemArgs a = decodeConfigItemArgs(request.args);
            out.result = postConfigItem(a.key, a.value);
            break;
        }
        case Method::ReadConfigItem: {
            std::string value;
            out.result = readConfigItem(decodeText(request.args), value);
            if (out.result >= 0) out.outs = encodeText(value);
            break;
        }
        case Method::PostAdvise: {
            AdviseArgs a = decodeAdviseArgs(request.args);
            out.result = PostAdvise(a.iid, a.logpath);
            break;
        }
        case Method::GetVideoSize: {
            VideoSize v;
            out.result = getVideoSize(decodeText(request.args), v.length, v.width, v.height);
            if (out.result >= 0) out.outs = encodeArgs(v);
            break;
        }
        case Method::CheckVersion: {
            std::string text = decodeText(request.args);
            out.result = checkVersion(text);
            // In and out: the caller gets the text back, emptied on a mismatch.
            out.outs = encodeText(text);
            break;
        }
        case Method::ShutDownServer:
            out.result = shutDownServer(decodeInt(request.args));
            break;
        case Method::Advise: {
            decodeNone(request.args);
            std::uint32_t cookie = 0;
            // The calling connection, not anything in the arguments, becomes the sink.
            out.result = Advise(from, cookie);
            if (out.result >= 0) out.outs = encodeInt(static_cast<std::int32_t>(cookie));
            break;
        }
        case Method::Unadvise:
            out.result = Unadvise(static_cast<std::uint32_t>(decodeInt(request.args)));
            break;
        default:
            logLine(2, "CLRCommunicator::dispatch - unknown method " + std::to_string(request.method) +
                           " from connection " + std::to_string(from));
            out.result = hr::E_NOTIMPL_;
            break;
        }
    } catch (const ProtocolError& e) {
        logLine(2, "CLRCommunicator::dispatch - bad arguments for method " +
                       std::to_string(request.method) + " from connection " + std::to_string(from) +
                       ": " + e.what());
        out.result = hr::E_INVALIDARG_;
        out.outs.clear();
    } catch (const std::exception& e) {
        logLine(2, "CLRCommunicator::dispatch - method " + std::to_string(request.method) +
                       " failed: " + e.what());
        out.result = hr::E_FAIL_;
        out.outs.clear();
    } catch (...) {
        logLine(2, "CLRCommunicator::dispatch - method " + std::to_string(request.method) + " failed");
        out.result = hr::E_FAIL_;
        out.outs.clear();
    }
    return out;
}

// Exceptions stop here, so one bad message cannot end the outbound worker's loop.
void CLRCommunicator::fire(const MessageRecord& message) {
    try {
        deliver(message);
    } catch (...) {
        logLine(2, "Exception sending message to client");
    }
}

// Trace of the give-up: five failures in a row raise failures_ from 0 to 5. The sixth finds it at
// kMaxFailedDeliveries, clears the connected flag, sets kGivenUpCount and queues ClientGone once.
// Later events are dropped at the first check until a new PostAdvise, and any success resets the
// count to 0.
std::int32_t CLRCommunicator::deliver(const MessageRecord& m) {
    if (!clientConnected_.load()) return hr::S_OK_;  // nobody to tell: dropped
    std::optional<DoorConnectionId> sink;
    IEventChannel* channel = nullptr;
    bool lost = false;
    {
        std::lock_guard lk(mutex_);
        // The three fields are copied together under the lock and used after it, so sendEvent,
        // which may wait up to kSendTimeoutMs, never runs while the mutex is held.
        sink = sink_;
        channel = channel_;
        lost = sinkLost_;
    }
    // A client that has not advised a receiver yet (or has withdrawn it) is not
    // gone: the event is dropped and nothing counts.
    if (!sink && !lost) return hr::CONNECT_E_NOCONNECTION_;
    // A lost sink, or a sink without a channel, keeps this failure code and so counts toward the
    // give-up.
    std::int32_t result = hr::CONNECT_E_NOCONNECTION_;
    if (sink && channel) {
        Event e{m.eType, m.code, m.p2, m.p3, m.p4, m.flags, platform::utf16ToUtf8(m.message)};
        result = channel->sendEvent(*sink, encode(e), kSendTimeoutMs);
    }
    if (result >= 0) {
        failures_ = 0;
        return result;
    }
    logLine(5, "HResult of Fire message on connection point: " + std::to_string(result));
    if (failures_ >= kMaxFailedDeliveries) {
        clientConnected_.store(false);
        failures_ = kGivenUpCount;
        deps_.inbound->push(InboundRecord{codes::cmd::ClientGone, 0, 0, 0, 0, {}});
    } else {
        ++failures_;
    }
    return result;
}
