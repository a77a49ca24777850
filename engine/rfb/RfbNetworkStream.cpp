/*
 * Carries the RFB byte stream over one TCP socket, and connectSocket or adopt must come first.
 * Reads go through a buffer that recv refills, while writes only collect bytes in out_ until flush
 * sends them in order. Shutdown ends the connection without closing the descriptor, so a read
 * blocked in another thread returns and throws. close resets the read positions and pending output
 * for the next connection.
 */
#include "engine/rfb/RfbNetworkStream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "engine/rfb/LumException.h"
#include "engine/rfb/RfbHost.h"

namespace rfb {

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

// One address, non-blocking connect bounded by the time-out. Returns the
// connected socket or -1 with err set.
int connectOne(const addrinfo& ai, int timeoutMs, int& err) {
    // Created non-blocking so connect can be bounded by poll rather than the system's own
    // time-out.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
    // A connect that completes at once skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        // A result of 0 means nothing happened within timeoutMs; each interrupted poll starts the
        // full time-out again.
        if (rc == 0) {
            err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // SO_ERROR holds the outcome of the pending connect; it is copied to errno so the shared
        // failure path below reads it.
        if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        rc = soErr ? -1 : 0;
        errno = soErr;
    }
    if (rc != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    // Blocking from here on: reads wait for the server, Shutdown wakes them.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Update requests are small and must not wait for Nagle.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

RfbNetworkStream::~RfbNetworkStream() {
    try {
        close();
    } catch (const std::exception& e) {
        host::Log(6, std::string("Error in RfbNetworkStream destructor: ") + e.what());
    }
}

// Shuts down before closing. Clearing the positions and pending output keeps bytes of an old
// connection from reaching a new one.
void RfbNetworkStream::close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    fd_ = -1;
    inPos_ = inEnd_ = 0;
    out_.clear();
}

bool RfbNetworkStream::connectSocket(const std::string& hostName, int port, bool quiet) {
    close();
    host::Log(6, "Setting SocketAddress to " + hostName + ":" + std::to_string(port));
    std::string error;
    if (port <= 0 || port > 65535) {
        error = "invalid port " + std::to_string(port);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The service is the decimal port, so no service name is looked up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        const int gai = ::getaddrinfo(hostName.c_str(), service.c_str(), &hints, &list);
        if (gai != 0) {
            error = std::string("host not found: ") + hostName + " (" + ::gai_strerror(gai) + ")";
        } else {
            int err = 0;
            // Tries each resolved address in turn and stops at the first that connects; err keeps
            // the reason the last tried address failed.
            for (addrinfo* ai = list; ai && fd_ < 0; ai = ai->ai_next)
                fd_ = connectOne(*ai, kConnectTimeoutMs, err);
            ::freeaddrinfo(list);
            if (fd_ < 0) error = errnoText(err) + ": " + hostName + ":" + service;
        }
    }
    if (fd_ >= 0) {
        in_.resize(kReadBufferSize);
        return true;
    }
    const std::string text = "Can't connect to socket (exception): " + error;
    // With quiet, the failure is only logged and false returned; otherwise LumException is thrown.
    if (!quiet) throw LumException(text);
    host::Log(2, text);
    return false;
}

// Takes over an already connected descriptor and closes any earlier one; close or the destructor
// closes it from then on.
void RfbNetworkStream::adopt(int fd) {
    close();
    fd_ = fd;
    in_.resize(kReadBufferSize);
}

void RfbNetworkStream::setReadTimeout(int ms) {
    if (fd_ < 0) return;
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 µs. A recv that runs out of time fails, so fill returns false
    // and the pending read throws.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Refills from the start of the buffer, so it may only be called once every buffered byte has been
// consumed. It returns false on end of stream, error or time-out, and retries on EINTR.
bool RfbNetworkStream::fill() {
    if (fd_ < 0) return false;
    for (;;) {
        const ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
        if (n > 0) {
            inPos_ = 0;
            inEnd_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

std::uint8_t RfbNetworkStream::ReadByte() {
    if (inPos_ == inEnd_ && !fill()) throw LumException("ReadByte() failed.");
    return in_[inPos_++];
}

void RfbNetworkStream::ReadBlocking(std::uint8_t* buffer, std::size_t offset, std::size_t n) {
    std::uint8_t* dst = buffer + offset;
    while (n > 0) {
        if (inPos_ < inEnd_) {
            const std::size_t step = std::min(n, inEnd_ - inPos_);
            std::memcpy(dst, in_.data() + inPos_, step);
            inPos_ += step;
            dst += step;
            n -= step;
            continue;
        }
        // Once the buffer is empty and at least a buffer's worth remains, recv writes straight
        // into the destination; smaller remainders go through fill.
        if (n >= in_.size() && fd_ >= 0) {
            // A big block: no detour through the buffer.
            const ssize_t got = ::recv(fd_, dst, n, 0);
            if (got > 0) {
                dst += got;
                n -= static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            throw LumException("ReadBlocking() failed.");
        }
        if (!fill()) throw LumException("ReadBlocking() failed.");
    }
}

void RfbNetworkStream::WriteU8(std::uint8_t v) {
    out_.push_back(v);
}

// Network byte order: 0x1234 goes out as 0x12, then 0x34.
void RfbNetworkStream::WriteU16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void RfbNetworkStream::WriteU32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void RfbNetworkStream::WriteBytes(const std::uint8_t* data, std::size_t n) {
    out_.insert(out_.end(), data, data + n);
}

// Sixteen bytes in all: four single bytes, three 16-bit maxima, three shifts and three bytes of
// padding.
void RfbNetworkStream::WritePixelFormat(const PixelFormat& f) {
    WriteU8(f.bitsPerPixel);
    WriteU8(f.depth);
    WriteU8(f.bigEndian);
    WriteU8(f.trueColour);
    WriteU16(f.redMax);
    WriteU16(f.greenMax);
    WriteU16(f.blueMax);
    WriteU8(f.redShift);
    WriteU8(f.greenShift);
    WriteU8(f.blueShift);
    const std::uint8_t pad[3] = {0, 0, 0};
    WriteBytes(pad, sizeof pad);
}

void RfbNetworkStream::flush() {
    std::size_t sent = 0;
    while (sent < out_.size()) {
        if (fd_ < 0) {
            out_.clear();
            throw LumException("flush() failed.");
        }
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Pending bytes are dropped on failure, so a later flush does not resend part of a
        // message.
        out_.clear();
        throw LumException("flush() failed: " + errnoText(errno));
    }
    out_.clear();
}

void RfbNetworkStream::Shutdown() {
    // ENOTCONN, which means the peer is already gone, is not logged.
    if (fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
        host::Log(6, "Error in RfbNetworkStream::Shutdown(): " + errnoText(errno));
}

}  // namespace rfb
