#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

FileSync::~FileSync() { close(); }

bool FileSync::open(const std::string& path) {
    close();
    // Writeback works on the file, not the descriptor: a read-only one is enough.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

void FileSync::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileSync::push() {
    // Waiting (fdatasync) would stall the caller's frame clock on a busy disk.
    if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
