/*
 * Reads small files whole into a string under a size cap, and writes them through a temporary file
 * that is renamed over the target. A private descriptor holder closes on every return path, and
 * writeAll keeps calling write() until every byte is out. readFile tells a missing file apart from
 * other failures.
 */
#include "common/folders/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fileio {

namespace {

// Closes the descriptor however the function is left.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over so close() can be called explicitly and its result checked.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked or be interrupted by a signal; the loop resumes
        // where it stopped.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ReadResult readFile(const std::string& path, std::string& out, std::size_t maxBytes) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing
                                                                  : ReadResult::Failed;
    struct stat st {};
    // Anything but a regular file (a folder, a pipe) fails, as does one growing past maxBytes,
    // which also leaves out empty.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Failed;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Failed;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            out.clear();
            return ReadResult::Failed;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return ReadResult::Ok;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    std::string tmp = path + ".XXXXXX";
    // mkstemp makes a unique file in the target's folder, so rename stays on one file system;
    // fsync puts the content on disk before the name points at it, and a failing close also
    // counts.
    Fd fd(::mkstemp(tmp.data()));
    if (fd.get() < 0) return false;
    bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
              writeAll(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace fileio
