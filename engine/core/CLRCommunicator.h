#pragma once
// The engine's one door object: the methods clients call (commands in, a few
// answers out) and the event connection point with room for exactly one sink.
// Every method only touches queues, flags and the sink slot, so a call never
// waits for the engine main thread. Events leave through fire(), called only by
// the outbound worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/queue/cmdData.h"
#include "engine/core/DoorInterfaces.h"
#include "idl/DoorProtocol.h"
#include "platform/Event.h"

class CinboundQueue;
class CoutboundQueue;
class CServerShared;

class CLRCommunicator : public IDoorHandler {
public:
    // Reads a video file's length (s), width and height; false when it cannot.
    using VideoSizeReader =
        std::function<bool(const std::string& file, std::int32_t& length, std::int32_t& width,
                           std::int32_t& height)>;

    struct Deps {
        CinboundQueue* inbound = nullptr;    // default: the process's queue
        CoutboundQueue* outbound = nullptr;  // default: the process's queue
        CServerShared* shared = nullptr;     // default: the process's values
        VideoSizeReader videoSize;           // empty: this build has no reader
        std::string versionText;             // empty: kVersionText
    };

    // A sink that failed this many deliveries in a row is taken for gone.
    static constexpr int kMaxFailedDeliveries = 5;
    // Once the client is given up, keeps further failures from counting up to it again.
    static constexpr int kGivenUpCount = -10000;
    // A desktop client takes a small frame at once; one that cannot within this is
    // stuck, and six such in a row end the engine (about as long as the heartbeat cycle).
    static constexpr int kSendTimeoutMs = 2000;

    CLRCommunicator();
    explicit CLRCommunicator(Deps deps);
    ~CLRCommunicator() override = default;
    CLRCommunicator(const CLRCommunicator&) = delete;
    CLRCommunicator& operator=(const CLRCommunicator&) = delete;

    // --- ILRCommunicator (texts are UTF-8; the door has already checked them) ---
    std::int32_t postEngineCommand(std::int32_t command, std::int32_t p1, std::int32_t p2,
                                   std::int32_t p3, std::int32_t p4, const std::string& parameter);
    std::int32_t postEngineAbortCommand(std::int32_t atype);
    std::int32_t postConfigItem(const std::string& key, const std::string& value);
    std::int32_t readConfigItem(const std::string& key, std::string& value);
    std::int32_t PostAdvise(const std::string& iid, const std::string& logpath);
    std::int32_t getVideoSize(const std::string& fileName, std::int32_t& length, std::int32_t& width,
                              std::int32_t& height);
    std::int32_t checkVersion(std::string& versionNumber);
    std::int32_t shutDownServer(std::int32_t reason);

    // --- connection point: the calling connection becomes the sink ---
    std::int32_t Advise(DoorConnectionId connection, std::uint32_t& cookie);
    std::int32_t Unadvise(std::uint32_t cookie);
    // The door lost this connection; a sink there is gone.
    void connectionClosed(DoorConnectionId connection) override;

    // Decodes one request's arguments, calls the method, encodes the outs.
    // Never throws: bad arguments give E_INVALIDARG, unknown methods E_NOTIMPL.
    door::Response dispatch(DoorConnectionId from, const door::Request& request);
    door::Response handle(DoorConnectionId from, const door::Request& request) override {
        return dispatch(from, request);
    }

    // --- outbound side ---
    void setEventChannel(IEventChannel* channel);
    // Delivers one engine message to the sink (the outbound worker's only call).
    void fire(const MessageRecord& message);

    bool clientConnected() const { return clientConnected_.load(); }
    std::string clientFolder() const;
    int failedDeliveries() const { return failures_; }
    std::optional<DoorConnectionId> sink() const;
    // Set by the first PostAdvise: lets the engine start.
    platform::Event& clientConnectEvent() { return clientConnect_; }
    // Set when a client's version was refused: the engine must end even if it
    // has not started yet.
    platform::Event& stopRequestEvent() { return stopRequest_; }
    bool stopRequested() const { return stopRequested_.load(); }

private:
    std::int32_t deliver(const MessageRecord& message);

    Deps deps_;
    std::atomic<bool> clientConnected_{false};
    std::atomic<bool> stopRequested_{false};
    platform::Event clientConnect_{"ClientConnectEvent"};
    platform::Event stopRequest_{"EngineStopRequest"};

    // Guards only the sink slot, the folder and the channel pointer; nothing is
    // called while it is held.
    mutable std::mutex mutex_;
    std::optional<DoorConnectionId> sink_;
    // The sink's connection closed without an Unadvise: deliveries fail and count
    // until a new sink is advised, so a vanished client is noticed.
    bool sinkLost_ = false;
    std::string clientFolder_;
    IEventChannel* channel_ = nullptr;

    std::atomic<int> failures_{0};  // changed by the outbound worker only
};
