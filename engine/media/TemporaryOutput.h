#pragma once
// A media file written under a temporary name beside its target and put in place
// only when complete, so a failure never leaves a half file under the target's
// name. Trim, merge and recovery all write this way; each keeps its own texts.
#include <string>
#include <system_error>

struct AVFormatContext;

class TemporaryOutput {
public:
    // container: the muxer's short name ("flv", "avi"). Throws UException with
    // allocFailure when the muxer cannot be set up.
    TemporaryOutput(std::string target, const char* container, const std::string& allocFailure);
    // Drops the temporary file unless it was put in place.
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    AVFormatContext* ctx() { return ctx_; }
    const std::string& target() const { return target_; }
    const std::string& temp() const { return temp_; }

    // Opens the temporary file (plain files only, never another protocol) and
    // writes the header; FFmpeg's result of the step that failed, else 0.
    int openFile();
    int writeHeader();
    bool headerWritten() const { return headerWritten_; }
    // Writes the trailer and closes the file; the first failing result, else 0.
    int finish();
    // Moves the finished file to the target: over an existing one, or (replace
    // false) never over one, failing with errc::file_exists instead.
    std::error_code place(bool replace);

private:
    void abandon() noexcept;

    std::string target_;
    std::string temp_;
    AVFormatContext* ctx_ = nullptr;
    bool opened_ = false;
    bool headerWritten_ = false;
    bool placed_ = false;
};
