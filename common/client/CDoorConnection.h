#pragma once
// One client connection to a door (the engine's or the controller's): calls with
// request ids and bounded waits, and a reader thread that matches responses to
// their callers and hands Event frames to the event handler.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/WorkerThread.h"
#include "common/client/UnixSocket.h"
#include "idl/DoorProtocol.h"
#include "platform/Event.h"

// Results of the connection itself (the call never reached an answer).
namespace doorhr {
constexpr std::int32_t RPC_E_DISCONNECTED_ = static_cast<std::int32_t>(0x80010108u);
constexpr std::int32_t RPC_E_TIMEOUT_ = static_cast<std::int32_t>(0x8001011Fu);
constexpr std::int32_t RPC_S_SERVER_UNAVAILABLE_ = static_cast<std::int32_t>(0x800706BAu);
constexpr std::int32_t RPC_E_INVALID_DATA_ = static_cast<std::int32_t>(0x8001010Fu);
}  // namespace doorhr

// "0x80004005": the way results appear in log lines.
std::string hresultText(std::int32_t hr);

class CDoorConnection {
public:
    // Runs on the reader thread; must only hand the event on (push onto a queue).
    using EventHandler = std::function<void(const door::Event&)>;

    struct Result {
        std::int32_t hr = 0;
        std::vector<std::uint8_t> outs;
        bool succeeded() const { return hr >= 0; }
    };

    static constexpr int kCallTimeoutMs = 10000;
    static constexpr int kSendTimeoutMs = 5000;

    // Connects to the door at path and starts the reader. Returns nothing and
    // sets err (errno) when nobody listens there, or when the listener runs as
    // another user (EPERM): a door of someone else is never talked to.
    static std::unique_ptr<CDoorConnection> open(const std::string& path, int& err);

    ~CDoorConnection();
    CDoorConnection(const CDoorConnection&) = delete;
    CDoorConnection& operator=(const CDoorConnection&) = delete;

    // Sends one request and waits for its response at most timeoutMs.
    Result call(std::uint32_t method, const std::vector<std::uint8_t>& args,
                int timeoutMs = kCallTimeoutMs);

    // Events arriving while no handler is set are dropped.
    void setEventHandler(EventHandler handler);

    // False once the peer closed the connection or sent something unreadable.
    bool alive() const { return alive_.load(); }
    // Set once when the connection ends (peer gone, bad frame, or close()).
    platform::Event& closedEvent() { return closed_; }
    // Why the connection ended, for messages ("" while alive).
    std::string closeReason() const;
    const unixsock::PeerCredentials& peer() const { return peer_; }

    // Ends the connection and the reader; pending calls fail at once.
    void close();

private:
    explicit CDoorConnection(unixsock::Socket socket, const unixsock::PeerCredentials& peer);
    void run();
    void handleFrame(const door::Header& h, const std::vector<std::uint8_t>& payload);
    void markClosed(const std::string& reason);

    unixsock::Socket socket_;
    unixsock::PeerCredentials peer_;
    platform::Event stop_{"DoorConnectionStop"};
    platform::Event closed_{"DoorConnectionClosed"};
    std::atomic<bool> alive_{true};

    std::mutex writeMutex_;
    std::atomic<std::uint32_t> nextId_{1};

    // Responses waiting for their callers, by request id.
    mutable std::mutex pendingMutex_;
    std::condition_variable pendingCv_;
    std::map<std::uint32_t, std::optional<door::Response>> pending_;
    std::string closeReason_;

    std::mutex handlerMutex_;
    std::shared_ptr<const EventHandler> handler_;

    // The reader uses this object: joined without a limit (it wakes on stop_ at once).
    std::unique_ptr<WorkerThread> reader_;
};
