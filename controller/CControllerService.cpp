/*
 * Runs the controller's socket service on one thread. run takes the per-user lock, listens on the
 * door path, then polls a stop event, two timers, the listener and every connection in one loop.
 * accept adds connections with the caller identity the kernel reports. serve splits the bytes it
 * receives into frames and answers each request in order, and handle dispatches either to the
 * controller's engine start or to a stop. A start request swaps the idle timer for a one-shot
 * delayed stop, and a stop request sets stopNow_, which ends both the connection and the loop.
 */
#include "controller/CControllerService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/client/ControllerMethods.h"
#include "common/client/DoorPaths.h"
#include "platform/Folders.h"

namespace {

using door::ControllerMethod;
namespace hr = door::hr;

void say(const std::string& text) { std::fprintf(stderr, "holvan: %s\n", text.c_str()); }

}  // namespace

CControllerService::CControllerService(Options options)
    : options_(std::move(options)), controller_(options_.engineProgram) {
    // An empty result stays empty; run reports it and refuses to serve.
    if (options_.doorPath.empty()) options_.doorPath = doors::controllerDoorPath();
}

// The socket file is unlinked only while a listening socket is still held, so a run that never
// opened the door leaves an existing file alone.
CControllerService::~CControllerService() {
    connections_.clear();
    if (listener_.valid()) {
        listener_.reset();
        ::unlink(options_.doorPath.c_str());
    }
}

int CControllerService::run() {
    if (options_.doorPath.empty()) {
        say("the private runtime folder is missing or unsafe; not serving");
        return kExitDoorFailed;
    }
    // Timeout 0 means another holder shows up as Timeout at once. lock_ keeps the lock for this
    // object's whole lifetime.
    lock_ = std::make_unique<platform::NamedLock>(doors::kControllerProgram);
    switch (lock_->lock(0)) {
    case platform::LockResult::Acquired: break;
    case platform::LockResult::Timeout:
        say("another controller is already running");
        return kExitAlreadyRunning;
    case platform::LockResult::Failed:
        say(std::string("cannot take the controller lock: ") + std::strerror(lock_->lastError()));
        return kExitDoorFailed;
    }
    // listenAt returns an errno value; EADDRINUSE is reported as another controller already
    // running.
    if (int err = unixsock::listenAt(options_.doorPath, listener_)) {
        say("cannot open the door " + options_.doorPath + ": " + std::strerror(err));
        return err == EADDRINUSE ? kExitAlreadyRunning : kExitDoorFailed;
    }
    ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK);
    // Nothing re-arms this timer, so it counts from startup. Only a start request (armDelayedStop)
    // cancels it.
    idleStop_.armOnce(options_.idleStopMs);
    say("Service started");

    while (!stopNow_) {
        // The poll set is rebuilt on every pass because connections come and go. Indices 0–3 are
        // fixed and connections start at 4.
        std::vector<pollfd> fds;
        fds.push_back({stop_.fd(), POLLIN, 0});
        fds.push_back({delayedStop_.fd(), POLLIN, 0});
        fds.push_back({idleStop_.fd(), POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        for (const auto& [fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // The stop event wins over anything else that woke in the same pass.
        if (fds[0].revents) break;
        if (fds[1].revents || fds[2].revents) {
            if (fds[2].revents) say("no request came; stopping");
            break;
        }
        // Sockets accepted here are not in this pass's fds; they are first polled on the next
        // pass.
        if (fds[3].revents) accept();
        // Once a stop request has been handled, the remaining ready connections are not served.
        for (std::size_t i = 4; i < fds.size() && !stopNow_; ++i) {
            if (!fds[i].revents) continue;
            auto it = connections_.find(fds[i].fd);
            if (it == connections_.end()) continue;
            bool keep = false;
            try {
                keep = serve(*it->second);
            } catch (const std::exception& e) {
                say(std::string("dropping a connection: ") + e.what());
            }
            if (!keep) connections_.erase(it);
        }
    }
    connections_.clear();
    listener_.reset();
    ::unlink(options_.doorPath.c_str());
    say("Service stopped");
    return kExitOk;
}

void CControllerService::accept() {
    for (;;) {
        // SOCK_CLOEXEC keeps accepted sockets out of any program started with exec.
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // EAGAIN: all taken; anything else: try again next wake-up
        auto c = std::make_unique<Connection>();
        c->socket = unixsock::Socket(fd);
        // The socket is accepted before the limit check so the backlog still drains. The refused
        // connection goes away with c at continue.
        if (connections_.size() >= kMaxConnections) {
            say("too many connections; refusing one");
            continue;
        }
        unixsock::PeerCredentials peer;
        // If the credentials are unavailable, identified stays false and handle refuses each
        // request on that connection.
        if (unixsock::peerCredentials(fd, peer) == 0) {
            c->identified = true;
            c->uid = peer.uid;
            c->pid = peer.pid;
        }
        connections_.emplace(fd, std::move(c));
    }
}

bool CControllerService::serve(Connection& c) {
    std::uint8_t buf[4096];
    ssize_t n = ::recv(c.socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
    // A wake-up with nothing to read keeps the connection; any other receive error closes it.
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.frames.append(buf, static_cast<std::size_t>(n));
    auto reply = [&c](const door::Response& resp) {
        auto frame = door::encode(resp);
        return unixsock::sendAll(c.socket.fd(), frame.data(), frame.size(), kReplyTimeoutMs) == 0;
    };
    // Drains every complete frame now buffered. A partial frame waits in c.frames for the next
    // recv.
    for (;;) {
        std::optional<std::pair<door::Header, std::vector<std::uint8_t>>> f;
        try {
            f = c.frames.next();
        } catch (const door::ProtocolError& e) {
            // The stream cannot be resynchronised: say so once and close.
            say(std::string("closing a connection: ") + e.what());
            reply(door::Response{0, hr::E_INVALIDARG_, {}});
            return false;
        }
        if (!f) return true;
        // A frame that is not a request is answered with id 0, and the connection stays open.
        if (f->first.kind != door::Kind::Request) {
            say("a caller sent something other than a request");
            if (!reply(door::Response{0, hr::E_INVALIDARG_, {}})) return false;
            continue;
        }
        door::Request req;
        try {
            req = door::decodeRequest(f->second.data(), f->second.size());
        } catch (const door::ProtocolError& e) {
            say(std::string("a request without id and method: ") + e.what());
            if (!reply(door::Response{0, hr::E_INVALIDARG_, {}})) return false;
            continue;
        }
        bool closeAfter = false;
        if (!reply(handle(c, req, closeAfter))) return false;
        // The reply goes out before closing, so a stop request's caller still gets its answer.
        if (closeAfter || stopNow_) return false;
    }
}

door::Response CControllerService::handle(Connection& c, const door::Request& r, bool& closeAfter) {
    door::Response resp;
    resp.id = r.id;
    // An unidentified caller gets E_FAIL but keeps its connection. A caller of another user is
    // refused and disconnected.
    if (!c.identified) {
        say("cannot tell who is calling; refused");
        resp.result = hr::E_FAIL_;
        return resp;
    }
    if (c.uid != ::geteuid()) {
        say("refused a caller of user " + std::to_string(c.uid) + " (process " +
            std::to_string(c.pid) + ")");
        resp.result = hr::E_ACCESSDENIED_;
        closeAfter = true;
        return resp;
    }
    switch (static_cast<ControllerMethod>(r.method)) {
    case ControllerMethod::KickStartEngine: {
        controller::KickStartArgs args;
        try {
            args = controller::decodeKickStartArgs(r.args);
        } catch (const door::ProtocolError& e) {
            say(std::string("kickStartEngine: bad arguments: ") + e.what());
            resp.result = hr::E_INVALIDARG_;
            return resp;
        }
        // The controller's result is passed through unchanged.
        resp.result = controller_.kickStartEngine(args);
        // Success or failure, the controller has done its job.
        armDelayedStop();
        return resp;
    }
    case ControllerMethod::StopService:
        try {
            // The stop method takes no arguments; if the reader rejects what came, the service
            // keeps running.
            door::Reader(r.args).finish();
        } catch (const door::ProtocolError&) {
            resp.result = hr::E_INVALIDARG_;
            return resp;
        }
        stopNow_ = true;
        resp.result = hr::S_OK_;
        return resp;
    }
    resp.result = hr::E_NOTIMPL_;
    return resp;
}

// Only the first start arms the delayed stop. With stopDelayMs 2000, starts at 10 s and 11 s still
// stop the service at 12 s.
void CControllerService::armDelayedStop() {
    idleStop_.disarm();
    if (delayedStopPending_) return;
    delayedStopPending_ = true;
    delayedStop_.armOnce(options_.stopDelayMs);
}
