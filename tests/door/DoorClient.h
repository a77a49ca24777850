/*
 * Drives the door socket from a test. The constructor connects to a Unix stream socket; call
 * encodes a request with the next id and blocks in awaitResponse until a response frame arrives.
 * Every read goes through nextFrame, which feeds received bytes into the FrameBuffer and hands out
 * whole frames until a deadline. Events that arrive while a response is awaited are queued in
 * events_, and nextEvent drains that queue before it reads the socket again. Once the peer has
 * closed, eof_ stays set, and reads return nullopt as soon as in_ holds no whole frame.
 */
#pragma once
// A plain door client for tests: one Unix socket, blocking calls with time-outs,
// events kept aside while a call waits for its response.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "idl/DoorMethods.h"
#include "idl/DoorProtocol.h"

class DoorClient {
public:
    // If connect fails, the socket is closed and fd_ becomes -1, so connected() reports false. The
    // zeroed address and the size minus one keep sun_path terminated, even when a long path is cut
    // to fit.
    explicit DoorClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DoorClient() { closeNow(); }
    DoorClient(const DoorClient&) = delete;
    DoorClient& operator=(const DoorClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // fd_ is reset to -1, so a second call, or the destructor after an explicit close, closes
    // nothing more.
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer give
    // an error return instead of raising SIGPIPE. An error or a zero return gives false, and some
    // bytes may already have gone out.
    bool sendRaw(const std::vector<std::uint8_t>& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The response to this call; nullopt when the connection closed or time ran out.
    std::optional<door::Response> call(door::Method m, const std::vector<std::uint8_t>& args = {},
                                       int timeoutMs = 5000) {
        // Ids start at 1 and rise by one per call. The id is not matched against the reply, so the
        // first response frame that comes back is taken, whatever its id.
        door::Request r{++lastId_, static_cast<std::uint32_t>(m), args};
        if (!sendRaw(door::encode(r))) return std::nullopt;
        return awaitResponse(timeoutMs);
    }

    // The deadline covers the whole wait, not each read. Event frames read meanwhile are decoded
    // and queued for nextEvent; frames of any other kind are dropped.
    std::optional<door::Response> awaitResponse(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto f = nextFrame(deadline);
            if (!f) return std::nullopt;
            if (f->first.kind == door::Kind::Response)
                return door::decodeResponse(f->second.data(), f->second.size());
            if (f->first.kind == door::Kind::Event)
                events_.push_back(door::decodeEvent(f->second.data(), f->second.size()));
        }
    }

    // A queued event is returned at once without touching the socket. Response frames read here
    // are discarded, not kept for awaitResponse.
    std::optional<door::Event> nextEvent(int timeoutMs = 5000) {
        if (!events_.empty()) {
            auto e = events_.front();
            events_.pop_front();
            return e;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto f = nextFrame(deadline);
            if (!f) return std::nullopt;
            if (f->first.kind == door::Kind::Event)
                return door::decodeEvent(f->second.data(), f->second.size());
        }
    }

    // The next event whose code is not the idle heartbeat.
    std::optional<door::Event> nextNonHeartbeat(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Each nextEvent gets only the time still left, so a stream of heartbeats cannot
            // stretch the wait past timeoutMs. A nullopt from nextEvent is passed straight
            // through.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto e = nextEvent(static_cast<int>(left));
            if (!e || e->p1 != 105) return e;
        }
    }

    // True when the peer closed the connection within the time-out.
    bool closedByPeer(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Reads and drops frames, including queued ones, until nextFrame fails. End of stream sets
        // eof_; running out of time leaves it false.
        while (nextFrame(deadline)) {}
        return eof_;
    }

    // Convenience wrappers.
    std::int32_t postCommand(int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0,
                             const std::string& text = {}) {
        auto r = call(door::Method::PostEngineCommand,
                      door::encodeArgs(door::CommandArgs{command, p1, p2, p3, p4, text}));
        // A lost connection or a time-out comes back as the result 1 rather than as a separate
        // flag.
        return r ? r->result : 1;
    }
    std::int32_t postAdvise(const std::string& folder) {
        auto r = call(door::Method::PostAdvise, door::encodeArgs(door::AdviseArgs{door::kEventsIid, folder}));
        return r ? r->result : 1;
    }
    std::int32_t advise() {
        auto r = call(door::Method::Advise);
        return r ? r->result : 1;
    }

private:
    // Frames already buffered are returned before the socket is checked, so frames that arrived in
    // the same recv as earlier ones are still delivered after eof_. A poll that times out or fails
    // just loops, and the deadline check then ends the wait. A recv of 0 or an error marks end of
    // stream.
    std::optional<std::pair<door::Header, std::vector<std::uint8_t>>> nextFrame(
        std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto f = in_.next()) return f;
            if (fd_ < 0 || eof_) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            // Takes at most 64 KiB per read; in_ joins pieces across reads into whole frames.
            std::uint8_t buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    // Pre-incremented by call, so the first request carries id 1.
    std::uint32_t lastId_ = 0;
    // Set once recv reports end of stream or an error, and never cleared.
    bool eof_ = false;
    door::FrameBuffer in_;
    // Events read while a response was awaited, oldest first.
    std::deque<door::Event> events_;
};
