/*
 * Wraps an FFmpeg output context whose file lives under a hidden temporary name in the target's
 * folder. The caller adds streams through ctx(), then calls openFile, writeHeader, writes packets,
 * calls finish, and finally calls place. The destructor frees the context and deletes the
 * temporary file if it was opened and never placed.
 */
#include "engine/media/TemporaryOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "common/UException.h"

namespace fs = std::filesystem;

TemporaryOutput::TemporaryOutput(std::string target, const char* container, const std::string& allocFailure)
    : target_(std::move(target)) {
    // Hidden, and unique per process and output: two jobs never share a name.
    static std::atomic<unsigned> counter{0};
    const fs::path t(target_);
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    // Example: target "out/rec.flv", in process 4120, as the process's third output, gives
    // "out/.rec.flv.4120.2.part". A bare file name goes in ".".
    temp_ = (dir / ("." + t.filename().string() + "." + std::to_string(::getpid()) + "." +
                    std::to_string(counter++) + ".part"))
                .string();
    if (avformat_alloc_output_context2(&ctx_, nullptr, container, nullptr) < 0 || !ctx_)
        throw UException(allocFailure);
    // An MP4 with its index in front reopens the finished file by this name.
    av_freep(&ctx_->url);
    ctx_->url = av_strdup(("file:" + temp_).c_str());
    av_freep(&ctx_->protocol_whitelist);
    ctx_->protocol_whitelist = av_strdup("file");
    if (!ctx_->url || !ctx_->protocol_whitelist) {
        // A constructor that throws runs no destructor, so the context is freed here.
        avformat_free_context(ctx_);
        ctx_ = nullptr;
        throw UException(allocFailure);
    }
}

TemporaryOutput::~TemporaryOutput() { abandon(); }

int TemporaryOutput::openFile() {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int rc = avio_open2(&ctx_->pb, ("file:" + temp_).c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (rc >= 0) opened_ = true;
    // Positive avio results become 0, so callers test for 0 or a negative FFmpeg error.
    return rc < 0 ? rc : 0;
}

int TemporaryOutput::writeHeader() {
    const int rc = avformat_write_header(ctx_, nullptr);
    if (rc < 0) return rc;
    headerWritten_ = true;
    return 0;
}

int TemporaryOutput::finish() {
    const int rc = av_write_trailer(ctx_);
    // Cleared even when the trailer fails, so headerWritten is false after any finish.
    headerWritten_ = false;
    const int rcClose = avio_closep(&ctx_->pb);
    return rc < 0 ? rc : (rcClose < 0 ? rcClose : 0);
}

std::error_code TemporaryOutput::place(bool replace) {
    std::error_code ec;
    if (replace) {
        // With replace, rename puts the file over any existing target.
        fs::rename(temp_, target_, ec);
    } else if (::link(temp_.c_str(), target_.c_str()) == 0) {
        // link: unlike rename, it never replaces a file that appeared meanwhile.
        ::unlink(temp_.c_str());
    } else if (errno == EEXIST || fs::exists(fs::symlink_status(target_, ec))) {
        // The temporary file stays until the destructor removes it, since placed_ remains false.
        return std::make_error_code(std::errc::file_exists);
    } else {
        // A file system without hard links.
        fs::rename(temp_, target_, ec);
    }
    // placed_ stops the destructor from deleting the temporary name. After link and unlink that
    // name is already gone.
    if (!ec) placed_ = true;
    return ec;
}

void TemporaryOutput::abandon() noexcept {
    if (ctx_) {
        if (ctx_->pb) avio_closep(&ctx_->pb);
        avformat_free_context(ctx_);
        ctx_ = nullptr;
    }
    // Only a file that openFile actually created is removed, so a failed open never deletes
    // anything.
    if (opened_ && !placed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}
