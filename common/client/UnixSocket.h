#pragma once
// Unix-domain stream sockets for the doors: connect, listen, peer identity, and
// whole-frame writes. Every function reports failure as an errno value.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace unixsock {

// Owns one socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Connects to the socket at path. Returns 0 and fills out, or an errno value
// (ENOENT: no socket there; ECONNREFUSED: nobody listening).
int connectTo(const std::string& path, Socket& out);

// Binds and listens at path (mode 0600). A stale socket file left by a dead
// listener is replaced; a live one gives EADDRINUSE.
int listenAt(const std::string& path, Socket& out);

// Identity of the process at the other end, as the kernel recorded it.
int peerCredentials(int fd, PeerCredentials& out);

// Writes everything or fails (EPIPE when the peer is gone, ETIMEDOUT after
// timeoutMs without progress). Never raises SIGPIPE.
int sendAll(int fd, const std::uint8_t* data, std::size_t size, int timeoutMs);

// An errno value as a failure result (the facility the Windows side used for system errors).
constexpr std::int32_t hresultFromErrno(int err) {
    return err == 0 ? 0 : static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(err) & 0xFFFFu));
}

}  // namespace unixsock
