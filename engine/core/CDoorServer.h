#pragma once
// The engine's door: a Unix-domain stream socket "ravelo.sock" in the private
// runtime folder, guarded by the flock()-ed "ravelo.lock" beside it (one engine
// per user). Only connections from our own uid are served.
//
// One I/O thread (run()) polls the listening socket and every connection. The
// methods behind the door only push onto queues and flip flags, so a thread per
// connection would buy nothing but more threads to stop; a single poll loop with
// non-blocking sockets also means no client, however slow, can stall another.
// Event frames from the outbound worker are queued on the sink's connection and
// written by this thread; the worker waits (bounded) until they are out.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/DoorInterfaces.h"
#include "idl/DoorProtocol.h"
#include "platform/Event.h"

class CDoorServer : public IEventChannel {
public:
    struct Options {
        std::string folder;          // empty: platform::runtimeDir()
        std::string name = "ravelo";  // <name>.sock and <name>.lock
        // Clients are one recorder, its overlay thread and short-lived tools; more
        // than this many at once is a runaway client, not a use case.
        std::size_t maxConnections = 32;
        // Called from the I/O thread at least this often (module bookkeeping).
        int tickMs = 500;
        std::function<void()> onTick;
    };

    enum class OpenResult { Listening, AlreadyRunning, Failed };

    // Unsent bytes a connection may hold before it counts as not reading at all.
    static constexpr std::size_t kMaxPendingOutput = 1024 * 1024;
    // Bytes read per recv(); one full frame fits.
    static constexpr std::size_t kReadChunk = door::kHeaderSize + door::kMaxPayload;
    // Chunks read from one connection per wake-up, so one chatty client cannot
    // starve the others.
    static constexpr int kReadsPerWake = 4;
    static constexpr int kListenBacklog = 16;

    CDoorServer(IDoorHandler& handler, Options options);
    explicit CDoorServer(IDoorHandler& handler);
    ~CDoorServer() override;
    CDoorServer(const CDoorServer&) = delete;
    CDoorServer& operator=(const CDoorServer&) = delete;

    // Takes the lock, replaces a stale socket file, binds and listens.
    OpenResult open();
    // Why open() failed, for the caller's message.
    const std::string& lastError() const { return lastError_; }
    const std::string& socketPath() const { return socketPath_; }
    const std::string& lockPath() const { return lockPath_; }

    // The I/O loop; returns after stop(). open() must have succeeded.
    void run();
    // From any thread: makes run() return soon.
    void stop();
    // Drops every connection, closes the socket, removes its file, releases the lock.
    void close();

    std::int32_t sendEvent(DoorConnectionId connection, const std::vector<std::uint8_t>& frame,
                           int timeoutMs) override;

    std::size_t connectionCount() const;

private:
    struct Connection {
        DoorConnectionId id = 0;
        int fd = -1;
        door::FrameBuffer in;  // I/O thread only
        // Output side, shared with sendEvent() callers.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::uint8_t> out;
        std::size_t outOffset = 0;
        std::uint64_t queued = 0;  // bytes ever queued
        std::uint64_t sent = 0;    // bytes ever written
        bool dead = false;
        bool closeRequested = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void acceptAll();
    void readFrom(const ConnectionPtr& c);
    void handleFrame(const ConnectionPtr& c, const door::Header& h, const std::vector<std::uint8_t>& payload);
    void reply(const ConnectionPtr& c, const door::Response& r);
    // False when the connection broke.
    bool flush(const ConnectionPtr& c);
    void closeConnection(const ConnectionPtr& c, const std::string& why, int level);

    IDoorHandler& handler_;
    Options options_;
    std::string socketPath_, lockPath_, lastError_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    bool ownSocketFile_ = false;
    platform::Event wake_{"DoorWake"};
    std::atomic<bool> stopRequested_{false};
    DoorConnectionId nextId_ = 1;

    // Guards the map only; the I/O thread is its one writer.
    mutable std::mutex connectionsMutex_;
    std::map<DoorConnectionId, ConnectionPtr> connections_;
};
