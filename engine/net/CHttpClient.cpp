/*
 * Wraps the platform HTTP transport for the engine's downloads, queries and uploads. A session is
 * opened with timeouts read from the environment, connect() checks and records the host, and url()
 * builds each address from it. run() performs one request and keeps its error in lastError_.
 * Answers flow into sinks that count bytes against a limit, writing to a string or a file. Uploads
 * stream a file through FileSource between a preamble and a trailer.
 */
#include "engine/net/CHttpClient.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/Version.h"
#include "common/config/CConfig.h"
#include "common/folders/FileIO.h"
#include "common/log/Log.h"
#include "engine/net/NetSettings.h"

namespace net {

namespace {

// The file is sent in pieces of this size: large enough that a 200 MB upload
// costs few system calls and TLS records, small enough that a cancel or the
// progress shows within a fraction of a second on a slow link.
constexpr std::size_t kUploadChunk = 64 * 1024;

// Built once, on the first call, and shared by every later lookup.
const std::map<std::uint32_t, const char*>& errorTable() {
    static const std::map<std::uint32_t, const char*> t = {
        {12001, "HTTP error: Out of handles"},
        {12002, "HTTP error: the connection has timed out"},
        {12004, "HTTP error: an internal error has occurred"},
        {12005, "HTTP error: invalid URL"},
        {12006, "HTTP error: unrecognized scheme"},
        {12007, "HTTP error: unable to resolve name"},
        {12009, "HTTP error: invalid option"},
        {12011, "HTTP error: option could not be set"},
        {12012, "HTTP error: shutdown in progress"},
        {12015, "HTTP error: login failure"},
        {12017, "HTTP error: operation cancelled"},
        {12018, "HTTP error: incorrect handle type"},
        {12019, "HTTP error: incorrect handle state"},
        {12029, "HTTP error: unable to connect"},
        {12030, "HTTP error: connection error"},
        {12032, "HTTP error: resend request"},
        {12037, "HTTP error: certificate date is invalid"},
        {12038, "HTTP error: certificate CN invalid"},
        {12044, "HTTP error: certificate needed"},
        {12045, "HTTP error: invalid CA"},
        {12057, "HTTP error: ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
        {12100, "HTTP error: unable to call before the conection has been opened"},
        {12101, "HTTP error: unable to call before sending"},
        {12102, "HTTP error: unable to call after sending"},
        {12103, "HTTP error: unable to call after opening"},
        {12150, "HTTP error: header not found"},
        {12152, "HTTP error: invalid server response"},
        {12153, "HTTP error: invalid header"},
        {12154, "HTTP error: invalid query request"},
        {12155, "HTTP error: header already exists"},
        {12156, "HTTP error: redirect failed"},
        {12157, "HTTP error: secure channel error"},
        {12166, "HTTP error: bad auto proxy script"},
        {12167, "HTTP error: unable to download script"},
        {12169, "HTTP error: invalid certificate"},
        {12170, "HTTP error: certificate revoked"},
        {12172, "HTTP error: not initialized"},
        {12175, "HTTP error: security failure"},
        {12178, "HTTP error: auto proxy service returned an error"},
        {12179, "HTTP error: wrong usage of certificate"},
        {12180, "HTTP error: auto detection failed"},
        {12181, "HTTP error: header count exceeded"},
        {12182, "HTTP error: header size overflow"},
        {12183, "HTTP error: chunked encoding header size overflow"},
        {12184, "HTTP error: response drain overflow"},
        {12185, "HTTP error: no private key"},
        {12186, "HTTP error: no access with private key"},
    };
    return t;
}

// A host is a name or address with an optional port; anything else would let the
// setting change the URL's meaning (user info, path, a second request line).
bool validHost(const std::string& host) {
    // Allows letters, digits and . - : [ ] _ only, so "host:8080" and "[::1]" pass while
    // "user@host", "host/x" and line breaks are refused.
    if (host.empty()) return false;
    for (unsigned char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The path must begin with a slash and hold no space, control byte, DEL or fragment mark; bytes
// above 0x7f pass unchanged.
bool validPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c <= ' ' || c == 0x7f || c == '#') return false;
    return true;
}

class StringSink : public platform::HttpBodySink {
public:
    // max is the limit on all bytes received, including any dropped after a zero; going over it
    // makes write() return false.
    StringSink(std::string& out, std::uint64_t max, bool stopAtZero) : out_(out), max_(max), stopAtZero_(stopAtZero) {}
    bool write(const char* data, std::size_t n) override {
        // Counted before the check, so a piece that crosses the limit is refused whole, none of it
        // appended.
        total_ += n;
        if (total_ > max_) return false;
        std::size_t keep = n;
        if (stopAtZero_) {
            // Each piece counts as a zero-terminated text.
            for (std::size_t i = 0; i < n; ++i)
                if (data[i] == '\0') {
                    keep = i;
                    break;
                }
        }
        out_.append(data, keep);
        return true;
    }

private:
    std::string& out_;
    std::uint64_t max_;
    bool stopAtZero_;
    std::uint64_t total_ = 0;
};

class FileSink : public platform::HttpBodySink {
public:
    FileSink(std::ofstream& out, std::uint64_t max) : out_(out), max_(max) {}
    // The result follows the stream's state, so a write that fails on disk also stops the
    // transfer.
    bool write(const char* data, std::size_t n) override {
        total_ += n;
        if (total_ > max_) return false;
        out_.write(data, static_cast<std::streamsize>(n));
        return static_cast<bool>(out_);
    }

private:
    std::ofstream& out_;
    std::uint64_t max_;
    std::uint64_t total_ = 0;
};

class FileSource : public platform::HttpBodySource {
public:
    // Holds references to the stream and the trailer; both must outlive the request that reads
    // from it.
    FileSource(std::ifstream& in, std::uint64_t size, const std::string& trailer, IUploadObserver* observer)
        : in_(in), size_(size), trailer_(trailer), observer_(observer) {}

    std::size_t read(char* buf, std::size_t max, bool& cancel) override {
        // A cancel is honoured only while file bytes remain; once the file is sent, the trailer
        // always follows.
        if (observer_ && fileSent_ < size_ && observer_->cancelRequested()) {
            cancel = cancelled_ = true;
            return 0;
        }
        if (fileSent_ < size_) {
            // For example, with 100000 file bytes left and a 128 KB buffer, 64 KB is read.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({static_cast<std::uint64_t>(max), static_cast<std::uint64_t>(kUploadChunk), size_ - fileSent_}));
            in_.read(buf, static_cast<std::streamsize>(want));
            const auto got = static_cast<std::size_t>(in_.gcount());
            if (got == 0) return 0;  // the file shrank: the transport stops short
            fileSent_ += got;
            // The observer gets the running total of file bytes, not the size of this piece.
            if (observer_) observer_->sent(fileSent_, size_);
            return got;
        }
        // Returns 0 once the whole trailer has gone, which ends the body.
        const std::size_t n = std::min(max, trailer_.size() - trailerSent_);
        trailer_.copy(buf, n, trailerSent_);
        trailerSent_ += n;
        return n;
    }
    bool cancelled() const { return cancelled_; }

private:
    std::ifstream& in_;
    std::uint64_t size_;
    const std::string& trailer_;
    IUploadObserver* observer_;
    std::uint64_t fileSent_ = 0;
    std::size_t trailerSent_ = 0;
    bool cancelled_ = false;
};

}  // namespace

std::string formEncode(const std::string& value) { return platform::percentEncode(value); }

CHttpClient::CHttpClient() = default;

CHttpClient::~CHttpClient() { closeHandles(); }

// A code not in the table gives, for example, "Unknown HTTP error: 42".
std::string CHttpClient::getErrorText(std::uint32_t code) {
    const auto& t = errorTable();
    auto it = t.find(code);
    if (it != t.end()) return it->second;
    return "Unknown HTTP error: " + std::to_string(code);
}

std::string CHttpClient::userAgent() { return std::string("Lumora/") + kVersionText; }

bool CHttpClient::openSession() {
    // The settings are read again each time a session opens, so each download picks up changed
    // timeouts.
    const NetSettings s = NetSettings::fromEnvironment();
    platform::HttpOptions o;
    o.userAgent = userAgent();
    o.connectTimeoutMs = s.connectTimeoutMs;
    o.sendTimeoutMs = s.sendTimeoutMs;
    o.receiveTimeoutMs = s.receiveTimeoutMs;
    o.caFile = s.caFile;
    o.stop = stop_;
    // Kept for requests that take a time limit for the whole exchange.
    exchangeLimitMs_ = s.exchangeTimeoutMs;
    session_ = std::make_unique<platform::HttpTransport>(o);
    if (!session_->ready()) {
        logLine(2, getErrorText(platform::httperr::kNotInitialized));
        // A transport that is not ready is dropped, so the next call tries to open a session
        // again.
        session_.reset();
        return false;
    }
    logLine(6, "HTTP Connection timeout: " + std::to_string(o.connectTimeoutMs) + " ms");
    if (s.overridden)
        logLine(6, "Timeout set to: " + std::to_string(o.connectTimeoutMs) + "ms for connect, " +
                       std::to_string(o.sendTimeoutMs) + "ms for send, " + std::to_string(o.receiveTimeoutMs) +
                       "ms for receive");
    else
        logLine(6, "Timeout set to: 60s for connect, 30m for send, 30m for receive");
    return true;
}

bool CHttpClient::connect(const std::string& host) {
    if (!session_ && !openSession()) return false;
    if (!validHost(host)) {
        lastError_ = platform::httperr::kInvalidUrl;
        logLine(2, "Error in WinHttpConnect, " + getErrorText(lastError_));
        return false;
    }
    // Only the host is recorded here; every request is built from host_ by url().
    host_ = host;
    return true;
}

void CHttpClient::closeHandles() {
    session_.reset();
    host_.clear();
}

bool CHttpClient::ensureConnected(const std::string& host) {
    // A session for the same host is reused; for another host only host_ changes and the session
    // stays.
    if (session_ && host_ == host) return true;
    if (!session_ && !openSession()) return false;
    return connect(host);
}

// host_ must already have been set by connect().
std::string CHttpClient::url(const std::string& path, bool secure) const {
    return std::string(secure ? "https://" : "http://") + host_ + path;
}

platform::HttpResult CHttpClient::run(platform::HttpRequest& request, platform::HttpBodySink& sink) {
    platform::HttpResult r = session_->perform(request, sink);
    // Every request overwrites lastError_, so a success resets it to 0.
    lastError_ = r.error;
    return r;
}

bool CHttpClient::downloadFile(const std::string& host, const std::string& path, const std::string& localPath,
                               std::uint64_t maxBytes, bool secure) {
    // Each download starts a fresh session, unlike the other requests, which reuse one.
    closeHandles();
    if (!openSession() || !connect(host)) return false;
    if (!validPath(path)) {
        lastError_ = platform::httperr::kInvalidUrl;
        logLine(2, "Error in WinHttpOpenRequest, " + getErrorText(lastError_));
        return false;
    }
    // Written beside the target and renamed when whole: a broken transfer never
    // leaves something that looks like the file.
    const std::string part = localPath + ".part";
    // An older part file of that name is truncated.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    platform::HttpRequest req;
    req.url = url(path, secure);
    // Only downloads no larger than an answer get the time limit for the whole exchange; larger
    // ones, such as the installer, rely on the per-step timeouts.
    if (maxBytes <= kMaxAnswerBytes) req.timeLimitMs = exchangeLimitMs_;
    FileSink sink(out, maxBytes);
    const platform::HttpResult r = run(req, sink);
    // Closed before the checks, so a failure while flushing also shows in out.
    out.close();
    std::error_code ec;
    if (r.error) {
        logLine(2, "Error in WinHttpReadData, " + getErrorText(r.error));
        std::filesystem::remove(part, ec);
        return false;
    }
    // A status of 400 or above means the body is the server's error page, not the file, so it is
    // discarded.
    if (!out || r.status >= 400) {
        if (r.status >= 400) logLine(2, "HTTP download refused by the server: status " + std::to_string(r.status));
        std::filesystem::remove(part, ec);
        return false;
    }
    std::filesystem::rename(part, localPath, ec);
    // A failed rename leaves the target untouched and removes the part file.
    if (ec) {
        std::filesystem::remove(part, ec);
        return false;
    }
    logLine(5, "HHTP Download completed: " + localPath);
    return true;
}

bool CHttpClient::getResponse(const std::string& host, const std::string& path, std::string& out, bool secure) {
    if (!ensureConnected(host)) return false;
    if (!validPath(path)) {
        lastError_ = platform::httperr::kInvalidUrl;
        logLine(2, "Error in WinHttpOpenRequest, " + getErrorText(lastError_));
        return false;
    }
    platform::HttpRequest req;
    req.url = url(path, secure);
    req.timeLimitMs = exchangeLimitMs_;
    std::string text;
    // Read as text up to the first zero in each piece.
    StringSink sink(text, kMaxAnswerBytes, true);
    const platform::HttpResult r = run(req, sink);
    if (r.error) {
        logLine(2, (r.received ? "Error in WinHttpReadData, " : "Error in WinHttpSendRequest, ") + getErrorText(r.error));
        return false;
    }
    // out gets the text before completeness is judged, so it is set even when the call returns
    // false.
    out = text;
    logLine(5, "Upload parameters received");
    // True only when something arrived and, if the server gave a length, that length was received
    // in full.
    return r.received > 0 && (r.announced < 0 || static_cast<std::uint64_t>(r.announced) == r.received);
}

bool CHttpClient::postForm(const std::string& host, const std::string& path, const std::string& body,
                           const std::string& responseFile, bool secure) {
    if (!ensureConnected(host)) return false;
    if (!validPath(path)) {
        lastError_ = platform::httperr::kInvalidUrl;
        logLine(2, "Error in WinHttpOpenRequest, " + getErrorText(lastError_));
        return false;
    }
    platform::HttpRequest req;
    req.verb = "POST";
    req.url = url(path, secure);
    req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    req.body = body;
    req.timeLimitMs = exchangeLimitMs_;
    std::string answer;
    StringSink sink(answer, kMaxAnswerBytes, false);
    const platform::HttpResult r = run(req, sink);
    if (r.error) {
        logLine(2, (r.received ? "Error in WinHttpReadData, " : "Error in WinHttpSendRequest, ") + getErrorText(r.error));
        return false;
    }
    // An empty responseFile keeps the answer in memory only; otherwise it is written atomically
    // with mode 0600.
    if (!responseFile.empty() && !fileio::writeFileAtomically(responseFile, answer, 0600)) return false;
    logLine(5, "Upload parameter file received");
    return r.received > 0 && (r.announced < 0 || static_cast<std::uint64_t>(r.announced) == r.received);
}

UploadOutcome CHttpClient::postFile(const StreamedUpload& up) {
    UploadOutcome o;
    if (!ensureConnected(up.host) || !validPath(up.path)) {
        // When the session or host check left no error number, the failure is reported as an
        // invalid address.
        if (!lastError_) lastError_ = platform::httperr::kInvalidUrl;
        o.failure = UploadOutcome::Failure::Transport;
        o.error = lastError_;
        return o;
    }
    std::ifstream in(up.filePath, std::ios::binary);
    if (!in) {
        o.failure = UploadOutcome::Failure::FileUnreadable;
        return o;
    }
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 when the size cannot be read, and that counts as unreadable; 0 counts as
    // empty.
    if (end <= 0) {
        o.failure = end < 0 ? UploadOutcome::Failure::FileUnreadable : UploadOutcome::Failure::FileEmpty;
        return o;
    }
    const auto size = static_cast<std::uint64_t>(end);
    // For example, a 1000-byte file with a 50-byte trailer gives an expected 1050; the preamble
    // travels as the body and is counted apart.
    o.expected = size + up.trailer.size();
    FileSource source(in, size, up.trailer, up.observer);
    platform::HttpRequest req;
    req.verb = "POST";
    req.url = url(up.path, up.secure);
    req.headers = up.headers;
    req.body = up.preamble;
    req.more = &source;
    req.moreLength = o.expected;
    // Only small uploads get the time limit for the whole exchange; large files rely on the
    // per-step timeouts.
    if (up.small) req.timeLimitMs = exchangeLimitMs_;
    StringSink sink(o.response, kMaxAnswerBytes, false);
    const platform::HttpResult r = run(req, sink);
    // With a 200-byte preamble and 1250 bytes sent, 1050 is counted as written.
    o.written = r.sent > up.preamble.size() ? r.sent - up.preamble.size() : 0;
    // Checked before the error, so a cancelled upload is reported as cancelled whatever error the
    // transport gives.
    if (source.cancelled()) {
        o.failure = UploadOutcome::Failure::Cancelled;
        return o;
    }
    if (r.error) {
        o.failure = UploadOutcome::Failure::Transport;
        o.error = r.error;
        return o;
    }
    // A file that shrank while being sent stops short of the expected count and lands here.
    if (o.written != o.expected) {
        o.failure = UploadOutcome::Failure::Incomplete;
        return o;
    }
    o.responseComplete = r.received > 0 && (r.announced < 0 || static_cast<std::uint64_t>(r.announced) == r.received);
    return o;
}

}  // namespace net
