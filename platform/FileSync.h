#pragma once
// Pushes a file's written data towards the disk without waiting for it, so that a
// power loss costs at most what was written since the last push.
#include <string>

namespace platform {

class FileSync {
public:
    FileSync() = default;
    ~FileSync();
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // Follows the file at path (already created by its writer); false when it
    // cannot be opened, and then push() does nothing.
    bool open(const std::string& path);
    void close();
    // Starts writeback of everything written so far; never waits for the disk.
    void push();

private:
    int fd_ = -1;
};

}  // namespace platform
