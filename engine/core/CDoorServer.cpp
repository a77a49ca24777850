/*
 * Serves the engine's local Unix-socket endpoint. open() takes an exclusive flock on the lock
 * file, replaces a leftover socket file and binds a non-blocking listener. run() is one poll loop
 * that accepts peers of the same uid, reads frames, hands decoded requests to the handler and
 * writes its responses. Each connection's output side (out buffer, cumulative queued/sent byte
 * counters, dead and closeRequested flags) is guarded by its own mutex and condition variable, so
 * sendEvent() on other threads can append frames, wake the loop and wait until flush() has written
 * them. stop() ends run(); close() then tears everything down.
 */
#include "engine/core/CDoorServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/log/Log.h"
#include "platform/Folders.h"

using namespace door;

namespace {

std::string errnoText(int e) { return std::string(std::strerror(e)); }

}  // namespace

CDoorServer::CDoorServer(IDoorHandler& handler) : CDoorServer(handler, Options{}) {}

CDoorServer::CDoorServer(IDoorHandler& handler, Options options)
    : handler_(handler), options_(std::move(options)) {}

// Closing here means handler_.connectionClosed still runs for every live connection and the socket
// file is removed even if the owner never calls close().
CDoorServer::~CDoorServer() { close(); }

CDoorServer::OpenResult CDoorServer::open() {
    std::string dir = options_.folder.empty() ? platform::runtimeDir() : options_.folder;
    if (dir.empty()) {
        lastError_ = "no private runtime folder (check XDG_RUNTIME_DIR)";
        return OpenResult::Failed;
    }
    // The trailing slash lets both paths be built by plain concatenation, e.g. "/run/user/1000"
    // becomes "/run/user/1000/ravelo.sock".
    if (dir.back() != '/') dir += '/';
    socketPath_ = dir + options_.name + ".sock";
    lockPath_ = dir + options_.name + ".lock";

    // The lock is taken before the socket path is touched, so only the lock holder ever unlinks or
    // binds it; O_NOFOLLOW refuses a symlink planted at the lock path.
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        lastError_ = "cannot open " + lockPath_ + ": " + errnoText(errno);
        return OpenResult::Failed;
    }
    // LOCK_NB makes a second engine fail at once with EWOULDBLOCK instead of blocking; errno is
    // saved first because ::close may overwrite it.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (e == EWOULDBLOCK) {
            lastError_ = "another engine already serves " + socketPath_;
            return OpenResult::AlreadyRunning;
        }
        lastError_ = "cannot lock " + lockPath_ + ": " + errnoText(e);
        return OpenResult::Failed;
    }

    // We hold the lock, so a socket file still there belongs to an engine that is gone.
    struct stat st {};
    // lstat does not follow links, so only a real socket is unlinked; a symlink or regular file
    // there makes open() fail, and close() also drops the lock just taken.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            lastError_ = socketPath_ + " exists and is not a socket";
            close();
            return OpenResult::Failed;
        }
        ::unlink(socketPath_.c_str());
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=: with Linux's 108-byte sun_path a path
    // may have at most 107 characters.
    if (socketPath_.size() >= sizeof addr.sun_path) {
        lastError_ = "socket path too long: " + socketPath_;
        close();
        return OpenResult::Failed;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        lastError_ = "socket: " + errnoText(errno);
        close();
        return OpenResult::Failed;
    }
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        lastError_ = "cannot bind " + socketPath_ + ": " + errnoText(errno);
        close();
        return OpenResult::Failed;
    }
    // Set only once bind has created the file, so close() never unlinks a socket that belongs to
    // someone else.
    ownSocketFile_ = true;
    // The folder is already private; the file mode says the same on its own.
    ::chmod(socketPath_.c_str(), 0600);
    if (::listen(listenFd_, kListenBacklog) != 0) {
        lastError_ = "listen: " + errnoText(errno);
        close();
        return OpenResult::Failed;
    }
    // Cleared so a stop() left over from an earlier run does not end the next run() at once.
    stopRequested_.store(false);
    return OpenResult::Listening;
}

void CDoorServer::stop() {
    // Flag first, then wake: poll returns and the loop condition then sees the flag.
    stopRequested_.store(true);
    wake_.set();
}

void CDoorServer::close() {
    // The map is swapped out under its lock and the connections are closed outside it, so
    // connectionClosed callbacks and per-connection locks never run while connectionsMutex_ is
    // held.
    std::map<DoorConnectionId, ConnectionPtr> all;
    {
        std::lock_guard lk(connectionsMutex_);
        all.swap(connections_);
    }
    for (auto& [id, c] : all) {
        {
            std::lock_guard lk(c->mutex);
            // Marking dead and notifying makes any sendEvent() still waiting return
            // CONNECT_E_NOCONNECTION_.
            c->dead = true;
        }
        c->changed.notify_all();
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
        handler_.connectionClosed(id);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (ownSocketFile_) {
        ::unlink(socketPath_.c_str());
        ownSocketFile_ = false;
    }
    // The lock file stays: removing it would let a waiting engine lock a file
    // that a third one then recreates beside it.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

std::size_t CDoorServer::connectionCount() const {
    std::lock_guard lk(connectionsMutex_);
    return connections_.size();
}

void CDoorServer::run() {
    std::vector<pollfd> fds;
    std::vector<ConnectionPtr> polled;
    while (!stopRequested_.load()) {
        fds.clear();
        polled.clear();
        // Layout of fds: index 0 is the wake event, 1 the listener, and 2 + i belongs to
        // polled[i].
        fds.push_back({wake_.fd(), POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        {
            std::lock_guard lk(connectionsMutex_);
            // The snapshot lets poll run without the map lock; a connection closed meanwhile stays
            // alive through its shared_ptr and is recognised by its dead flag.
            for (auto& [id, c] : connections_) polled.push_back(c);
        }
        for (auto& c : polled) {
            short events = POLLIN;
            std::lock_guard lk(c->mutex);
            // POLLOUT is asked for only while bytes are outstanding; otherwise an idle writable
            // socket would make poll return at once on every pass.
            if (c->queued > c->sent) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
        }

        const int n = ::poll(fds.data(), fds.size(), options_.tickMs);
        // A lasting poll failure would otherwise spin the loop, so it sleeps 100 ms before
        // retrying.
        if (n < 0 && errno != EINTR) {
            logLine(2, "CDoorServer::run - poll failed: " + errnoText(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // onTick runs after every poll return, events or timeout, and an exception from it is
        // logged without leaving the loop.
        if (options_.onTick) {
            try {
                options_.onTick();
            } catch (...) {
                logLine(2, "CDoorServer::run - unexpected exception in the tick");
            }
        }
        // On timeout or error the revents fields are not looked at.
        if (n <= 0) continue;
        if (fds[0].revents) wake_.tryConsume();

        for (std::size_t i = 0; i < polled.size(); ++i) {
            const ConnectionPtr& c = polled[i];
            const short re = fds[i + 2].revents;
            try {
                bool closeIt = false;
                {
                    std::lock_guard lk(c->mutex);
                    closeIt = c->closeRequested;
                }
                // closeRequested was set by reply() or sendEvent() when the pending output would
                // have passed kMaxPendingOutput.
                if (closeIt) {
                    closeConnection(c, "the client does not read its events", 2);
                    continue;
                }
                if (re & POLLOUT) {
                    // A failed flush has already closed the connection, so reading from it is
                    // skipped.
                    if (!flush(c)) continue;
                }
                if (re & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
            } catch (const std::exception& e) {
                closeConnection(c, std::string("unexpected error: ") + e.what(), 2);
            }
        }
        // A wake-up may also carry an event frame for a connection that was idle.
        if (fds[0].revents) {
            // Second pass for frames that sendEvent() queued on connections whose own descriptor
            // reported nothing this round.
            for (auto& c : polled) {
                bool pending = false, closeIt = false;
                {
                    std::lock_guard lk(c->mutex);
                    pending = !c->dead && c->queued > c->sent;
                    closeIt = !c->dead && c->closeRequested;
                }
                if (closeIt)
                    closeConnection(c, "the client does not read its events", 2);
                else if (pending)
                    flush(c);
            }
        }
        // New connections join the poll set on the next pass.
        if (fds[1].revents) acceptAll();
    }
}

void CDoorServer::acceptAll() {
    for (;;) {
        // One POLLIN may stand for several pending connections, so accept repeats until the
        // non-blocking listener reports EAGAIN.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine(2, "CDoorServer - accept failed: " + errnoText(errno));
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            logLine(2, "CDoorServer - refused a connection: its peer cannot be identified (" +
                           errnoText(errno) + ")");
            ::close(fd);
            continue;
        }
        // SO_PEERCRED gives the peer's credentials as of connect(); anything but our effective uid
        // is closed unread.
        if (cred.uid != ::geteuid()) {
            logLine(2, "CDoorServer - refused a connection from uid " + std::to_string(cred.uid) +
                           " (pid " + std::to_string(cred.pid) + "): the engine serves only its own user");
            ::close(fd);
            continue;
        }
        if (connectionCount() >= options_.maxConnections) {
            logLine(2, "CDoorServer - refused a connection from pid " + std::to_string(cred.pid) +
                           ": already " + std::to_string(options_.maxConnections) + " connections");
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        // Ids come from a counter only this thread touches, so they are not reused while the
        // server lives.
        c->id = nextId_++;
        c->fd = fd;
        {
            std::lock_guard lk(connectionsMutex_);
            connections_.emplace(c->id, c);
        }
        logLine(5, "CDoorServer - connection " + std::to_string(c->id) + " from pid " +
                       std::to_string(cred.pid));
    }
}

void CDoorServer::readFrom(const ConnectionPtr& c) {
    std::vector<std::uint8_t> chunk(kReadChunk);
    // At most kReadsPerWake recv calls per pass, e.g. 4 chunks; data still unread is reported
    // again by the next level-triggered poll.
    for (int i = 0; i < kReadsPerWake; ++i) {
        const ssize_t n = ::recv(c->fd, chunk.data(), chunk.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            closeConnection(c, "read failed: " + errnoText(errno), 5);
            return;
        }
        // End of stream: leftover buffered bytes mean the client left in the middle of a frame,
        // which is logged at level 2 instead of 5.
        if (n == 0) {
            if (c->in.buffered() > 0)
                closeConnection(c, "closed in the middle of a frame (" +
                                       std::to_string(c->in.buffered()) + " bytes)", 2);
            else
                closeConnection(c, "closed by the client", 5);
            return;
        }
        c->in.append(chunk.data(), static_cast<std::size_t>(n));
        try {
            // Each complete frame is handled in order; the loop ends once handling it closed the
            // connection, e.g. through a failed write in reply().
            while (auto frame = c->in.next()) {
                handleFrame(c, frame->first, frame->second);
                std::lock_guard lk(c->mutex);
                if (c->dead) return;
            }
        } catch (const ProtocolError& e) {
            // The stream cannot be resynchronised after a bad header: answer once, close.
            reply(c, Response{0, hr::E_INVALIDARG_, {}});
            closeConnection(c, std::string("bad frame: ") + e.what(), 2);
            return;
        }
    }
}

void CDoorServer::handleFrame(const ConnectionPtr& c, const Header& h,
                              const std::vector<std::uint8_t>& payload) {
    // A well-framed frame of the wrong kind is refused but keeps the connection, unlike a bad
    // header.
    if (h.kind != Kind::Request) {
        logLine(2, "CDoorServer - connection " + std::to_string(c->id) +
                       ": ignored a frame that is not a request (kind " +
                       std::to_string(static_cast<int>(h.kind)) + ")");
        reply(c, Response{0, hr::E_INVALIDARG_, {}});
        return;
    }
    Request req;
    try {
        req = decodeRequest(payload.data(), payload.size());
    } catch (const ProtocolError& e) {
        logLine(2, "CDoorServer - connection " + std::to_string(c->id) + ": bad request: " + e.what());
        reply(c, Response{0, hr::E_INVALIDARG_, {}});
        return;
    }
    reply(c, handler_.handle(c->id, req));
}

void CDoorServer::reply(const ConnectionPtr& c, const Response& r) {
    std::vector<std::uint8_t> bytes = encode(r);
    {
        std::lock_guard lk(c->mutex);
        if (c->dead) return;
        // queued never falls below sent, so the difference is the unsent backlog: with 900 KiB
        // unsent, a 200 KiB response passes 1 MiB, is dropped, and run() closes the connection.
        if (c->queued - c->sent + bytes.size() > kMaxPendingOutput) {
            c->closeRequested = true;
            return;
        }
        c->out.insert(c->out.end(), bytes.begin(), bytes.end());
        c->queued += bytes.size();
    }
    // Whatever does not fit into the socket now is written later when poll reports POLLOUT.
    flush(c);
}

bool CDoorServer::flush(const ConnectionPtr& c) {
    std::string failure;
    {
        std::lock_guard lk(c->mutex);
        while (!c->dead && c->outOffset < c->out.size()) {
            // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE;
            // MSG_DONTWAIT keeps the send from blocking while the mutex is held.
            const ssize_t n = ::send(c->fd, c->out.data() + c->outOffset, c->out.size() - c->outOffset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                failure = "write failed: " + errnoText(errno);
                break;
            }
            c->outOffset += static_cast<std::size_t>(n);
            c->sent += static_cast<std::uint64_t>(n);
        }
        // An emptied buffer is reset; a partly sent one is compacted once its written front passes
        // half the limit, 512 KiB.
        if (c->outOffset == c->out.size()) {
            c->out.clear();
            c->outOffset = 0;
        } else if (c->outOffset > kMaxPendingOutput / 2) {
            // Keep the buffer from growing by its sent front.
            c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->outOffset));
            c->outOffset = 0;
        }
    }
    // Every flush notifies so sendEvent() waiters re-check sent against their target.
    c->changed.notify_all();
    // closeConnection takes c->mutex itself, so it is called after the lock is released.
    if (!failure.empty()) {
        closeConnection(c, failure, 5);
        return false;
    }
    return true;
}

void CDoorServer::closeConnection(const ConnectionPtr& c, const std::string& why, int level) {
    {
        std::lock_guard lk(c->mutex);
        // The dead flag makes closing happen once: only the first caller erases, closes the fd and
        // tells the handler.
        if (c->dead) return;
        c->dead = true;
    }
    c->changed.notify_all();
    {
        std::lock_guard lk(connectionsMutex_);
        connections_.erase(c->id);
    }
    ::close(c->fd);
    c->fd = -1;
    logLine(level, "CDoorServer - connection " + std::to_string(c->id) + " closed: " + why);
    handler_.connectionClosed(c->id);
}

std::int32_t CDoorServer::sendEvent(DoorConnectionId connection, const std::vector<std::uint8_t>& frame,
                                    int timeoutMs) {
    ConnectionPtr c;
    {
        std::lock_guard lk(connectionsMutex_);
        auto it = connections_.find(connection);
        if (it != connections_.end()) c = it->second;
    }
    if (!c) return hr::CONNECT_E_NOCONNECTION_;
    std::unique_lock lk(c->mutex);
    if (c->dead) return hr::CONNECT_E_NOCONNECTION_;
    // An over-full connection is marked for closing and the I/O thread woken to do it; the frame
    // is not queued and the caller gets E_FAIL_.
    if (c->queued - c->sent + frame.size() > kMaxPendingOutput) {
        c->closeRequested = true;
        lk.unlock();
        wake_.set();
        return hr::E_FAIL_;
    }
    c->out.insert(c->out.end(), frame.begin(), frame.end());
    c->queued += frame.size();
    // The counters are cumulative, so sent reaching this end position means this frame and every
    // frame queued before it have been written.
    const std::uint64_t target = c->queued;
    wake_.set();
    c->changed.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return c->sent >= target || c->dead; });
    if (c->sent >= target) return hr::S_OK_;
    // A frame still waiting stays queued (the stream must stay whole). A receiver
    // that is only slow is no failure; one whose connection broke is.
    return c->dead ? hr::CONNECT_E_NOCONNECTION_ : hr::S_FALSE_;
}
