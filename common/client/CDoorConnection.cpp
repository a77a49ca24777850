/*
 * A client connection to a door over a Unix socket: open accepts only a peer running as the same
 * user, then a reader thread decodes incoming frames. call sends a numbered request and blocks
 * until the reader files the matching response under that id, the connection closes, or the
 * timeout passes. Events go to an optional handler on the reader thread. markClosed is the one
 * place the connection turns dead, waking every waiting call.
 */
#include "common/client/CDoorConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/log/Log.h"

std::string hresultText(std::int32_t hr) {
    char buf[16];
    // E.g. E_FAIL prints as 0x80004005.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::unique_ptr<CDoorConnection> CDoorConnection::open(const std::string& path, int& err) {
    unixsock::Socket s;
    err = unixsock::connectTo(path, s);
    if (err != 0) return nullptr;
    unixsock::PeerCredentials peer;
    err = unixsock::peerCredentials(s.fd(), peer);
    if (err != 0) return nullptr;
    // A socket served by another user's process is refused with EPERM.
    if (peer.uid != ::geteuid()) {
        err = EPERM;
        return nullptr;
    }
    return std::unique_ptr<CDoorConnection>(new CDoorConnection(std::move(s), peer));
}

CDoorConnection::CDoorConnection(unixsock::Socket socket, const unixsock::PeerCredentials& peer)
    : socket_(std::move(socket)), peer_(peer) {
    reader_ = std::make_unique<WorkerThread>("Door Reader", [this] { run(); });
}

CDoorConnection::~CDoorConnection() { close(); }

void CDoorConnection::close() {
    stop_.set();
    // Setting stop wakes the reader's poll so it ends; the join waits for that unless close runs
    // on the reader itself.
    reader_->tryJoin(-1);  // false on the reader itself, which then simply returns
    markClosed("connection closed");
}

std::string CDoorConnection::closeReason() const {
    std::lock_guard lk(pendingMutex_);
    return closeReason_;
}

void CDoorConnection::setEventHandler(EventHandler handler) {
    // The handler sits behind a shared pointer so replacing it never destroys one the reader is
    // still running.
    auto h = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard lk(handlerMutex_);
    handler_ = std::move(h);
}

void CDoorConnection::markClosed(const std::string& reason) {
    {
        std::lock_guard lk(pendingMutex_);
        // Only the first caller records its reason; later closes, including the destructor's, do
        // nothing.
        if (!alive_.exchange(false)) return;
        closeReason_ = reason;
    }
    pendingCv_.notify_all();
    closed_.set();
}

CDoorConnection::Result CDoorConnection::call(std::uint32_t method,
                                              const std::vector<std::uint8_t>& args, int timeoutMs) {
    if (!alive_) return {doorhr::RPC_E_DISCONNECTED_, {}};
    std::uint32_t id = nextId_.fetch_add(1);
    // When the counter wraps, id 0 is skipped.
    if (id == 0) id = nextId_.fetch_add(1);  // 0 means "no answer wanted"
    std::vector<std::uint8_t> frame;
    try {
        frame = door::encode(door::Request{id, method, args});
    } catch (const door::ProtocolError&) {
        return {doorhr::RPC_E_INVALID_DATA_, {}};
    }
    {
        std::lock_guard lk(pendingMutex_);
        // The slot exists before the send, so a response arriving at once is not dropped by
        // handleFrame.
        pending_.emplace(id, std::nullopt);
    }
    int err;
    {
        std::lock_guard lk(writeMutex_);
        err = unixsock::sendAll(socket_.fd(), frame.data(), frame.size(), kSendTimeoutMs);
    }
    std::unique_lock lk(pendingMutex_);
    if (err != 0) {
        pending_.erase(id);
        return {err == ETIMEDOUT ? doorhr::RPC_E_TIMEOUT_ : doorhr::RPC_E_DISCONNECTED_, {}};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Any response or close wakes every caller; the predicate checks this call's own slot, so
    // answers to other ids do not end its wait.
    pendingCv_.wait_until(lk, deadline, [&] { return pending_[id].has_value() || !alive_; });
    std::optional<door::Response> got = std::move(pending_[id]);
    pending_.erase(id);
    if (got) return {got->result, std::move(got->outs)};
    // Without an answer: a timeout while the connection lives, else a disconnect. The slot is
    // gone, so a late response is dropped.
    return {alive_ ? doorhr::RPC_E_TIMEOUT_ : doorhr::RPC_E_DISCONNECTED_, {}};
}

void CDoorConnection::handleFrame(const door::Header& h, const std::vector<std::uint8_t>& payload) {
    switch (h.kind) {
    case door::Kind::Response: {
        // An undecodable response throws, which ends the connection in run.
        door::Response r = door::decodeResponse(payload.data(), payload.size());
        {
            std::lock_guard lk(pendingMutex_);
            auto it = pending_.find(r.id);
            // A response nobody waits for any more (its caller timed out) is dropped.
            if (it == pending_.end()) return;
            it->second = std::move(r);
        }
        pendingCv_.notify_all();
        return;
    }
    case door::Kind::Event: {
        door::Event e = door::decodeEvent(payload.data(), payload.size());
        std::shared_ptr<const EventHandler> h2;
        {
            std::lock_guard lk(handlerMutex_);
            // The handler is copied under the lock and called without it, so a slow handler does
            // not block setEventHandler.
            h2 = handler_;
        }
        if (!h2) return;
        try {
            (*h2)(e);
        } catch (const std::exception& ex) {
            logLine(2, std::string("CDoorConnection::run - event handler failed: ") + ex.what());
        } catch (...) {
            logLine(2, "CDoorConnection::run - event handler failed");
        }
        return;
    }
    case door::Kind::Request:
        // Doors never call their clients.
        throw door::ProtocolError("unexpected request frame from the door");
    }
}

void CDoorConnection::run() {
    std::string reason = "connection closed by the peer";
    try {
        door::FrameBuffer frames;
        std::uint8_t buf[16384];
        for (;;) {
            pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            // Waits without timeout on the socket and the stop event; stop wins when both are
            // ready.
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                reason = std::string("poll failed: ") + std::strerror(errno);
                break;
            }
            if (fds[1].revents) {
                reason = "connection closed";
                break;
            }
            if (!fds[0].revents) continue;
            // Non-blocking, so a wakeup with nothing to read just loops back.
            ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                reason = std::string("read failed: ") + std::strerror(errno);
                break;
            }
            // Zero bytes means the peer closed its end.
            if (n == 0) break;
            frames.append(buf, static_cast<std::size_t>(n));
            while (auto f = frames.next()) handleFrame(f->first, f->second);
        }
    } catch (const door::ProtocolError& e) {
        reason = std::string("unreadable frame from the door: ") + e.what();
        logLine(2, "CDoorConnection::run - " + reason);
    } catch (const std::exception& e) {
        reason = e.what();
        logLine(2, std::string("CDoorConnection::run - ") + e.what());
    } catch (...) {
        reason = "unknown error";
        logLine(2, "CDoorConnection::run - unknown error");
    }
    // Nothing more will be read: let the peer see the end too.
    ::shutdown(socket_.fd(), SHUT_RDWR);
    markClosed(reason);
}
