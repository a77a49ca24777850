/*
 * Unix-domain stream socket helpers. Socket owns one descriptor and closes it on destruction or
 * reassignment. The free functions fill a Socket only on success and return 0 or an errno.
 * listenAt uses connectTo to tell a live listener from a stale socket file before binding. sendAll
 * makes non-blocking sends and polls between them, so a stalled peer ends in ETIMEDOUT instead of
 * blocking forever.
 */
#include "common/client/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace unixsock {

Socket::~Socket() { reset(); }

// Self-assignment is skipped because reset would close the very descriptor about to be taken.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Socket::reset() {
    // Setting fd_ to -1 makes a second reset, or the destructor, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Rejects an empty path and any path that would not fit with its NUL. With Linux's 108-byte
// sun_path, the longest accepted path is 107 characters.
int makeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace

int connectTo(const std::string& path, Socket& out) {
    sockaddr_un addr;
    if (int e = makeAddress(path, addr)) return e;
    // SOCK_CLOEXEC keeps programs started with execve from inheriting the socket.
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return errno;
    int r;
    do {
        r = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return errno;
    // out is replaced only on success, which closes whatever it held before.
    out = std::move(s);
    return 0;
}

int listenAt(const std::string& path, Socket& out) {
    sockaddr_un addr;
    if (int e = makeAddress(path, addr)) return e;
    struct stat st {};
    // lstat is used rather than stat, so a symlink at the path counts as not a socket and gives
    // EEXIST.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;  // never unlink what is not ours to replace
        Socket probe;
        // A successful probe means a listener still owns the path. Otherwise the file is a
        // leftover and is removed so bind can recreate it.
        if (connectTo(path, probe) == 0) return EADDRINUSE;
        ::unlink(path.c_str());
    }
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return errno;
    // Bind under a tight umask so that the socket is never reachable by others,
    // not even between bind() and chmod().
    const mode_t old = ::umask(077);
    int r = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // errno is saved before umask runs, because that call could change it.
    const int bindErr = errno;
    ::umask(old);
    if (r != 0) return bindErr;
    ::chmod(path.c_str(), 0600);
    // If listen fails, the file bind just created is removed so the next listenAt does not meet
    // it.
    if (::listen(s.fd(), 16) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return e;
    }
    out = std::move(s);
    return 0;
}

int peerCredentials(int fd, PeerCredentials& out) {
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    // A length other than sizeof ucred gives EPROTO rather than partly filled fields.
    if (len != sizeof cred) return EPROTO;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    return 0;
}

int sendAll(int fd, const std::uint8_t* data, std::size_t size, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline measures a stall, not the whole write: each successful send moves it timeoutMs
    // further on. A large frame that keeps making progress never times out.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps
        // even a blocking descriptor from blocking here.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // For example, with timeoutMs 500 and 200 ms already spent since the last progress, poll
        // waits at most 300 ms.
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return errno;
        // An error or hang-up without writability means the peer is gone. An interrupted poll just
        // loops back to send.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT)) return EPIPE;
    }
    return 0;
}

}  // namespace unixsock
