/*
 * Runs one HTTP GET or POST at a time on a single reused libcurl easy handle, and maps libcurl's
 * outcome to httperr codes. perform() resets the handle, sets options from HttpOptions and the
 * request, then drives libcurl. Transfer carries the per-call state to the callbacks: readBody
 * streams the request body, writeBody feeds the sink, and checkStop polls the stop flag. mapError
 * then uses Transfer's flags to tell a refusing sink from other write errors.
 */
#include "platform/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// libcurl's global set-up is not safe to race with the first handles.
void globalInit() {
    // call_once runs the global set-up exactly once, even when several transports are built
    // concurrently.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A redirect chain longer than this is a loop, not a move.
constexpr long kMaxRedirects = 10;

// OpenSSL's certificate verification results that have their own error number.
constexpr long kX509NotYetValid = 9;
constexpr long kX509Expired = 10;
constexpr long kX509HostMismatch = 62;

// Per-call state shared by the callbacks through their user pointer. bodyOffset is how much of
// request.body has been sent, and moreLeft is how many bytes are still due from request.more.
struct Transfer {
    const HttpRequest* request;
    HttpBodySink* sink;
    std::size_t bodyOffset = 0;
    std::uint64_t moreLeft = 0;
    bool cancelled = false;
    bool sinkRefused = false;
    HttpResult result;
};

// Sends request.body first, then streams up to moreLeft bytes from request.more. For example, a
// 100-byte body with a 64-byte buffer gives 64, then 36, and only then reads from more. Returning
// 0 ends the upload.
std::size_t readBody(char* buf, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t max = size * count;
    const std::string& first = t->request->body;
    if (t->bodyOffset < first.size()) {
        const std::size_t n = std::min(max, first.size() - t->bodyOffset);
        std::memcpy(buf, first.data() + t->bodyOffset, n);
        t->bodyOffset += n;
        t->result.sent += n;
        return n;
    }
    if (!t->request->more || t->moreLeft == 0) return 0;
    bool cancel = false;
    std::size_t n = t->request->more->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(max, t->moreLeft)), cancel);
    if (cancel) {
        t->cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    // Clamps a source that returns more than it was asked for, so moreLeft cannot wrap below zero.
    n = std::min<std::size_t>(n, static_cast<std::size_t>(std::min<std::uint64_t>(max, t->moreLeft)));
    t->moreLeft -= n;
    t->result.sent += n;
    // A source that ends early would leave the server waiting for the announced
    // length: stop instead of hanging until the time-out.
    if (n == 0 && t->moreLeft > 0) {
        t->cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    return n;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A refusal aborts the transfer as a write error. sinkRefused lets mapError report it as an
    // overflow rather than an internal error.
    if (!t->sink->write(data, n)) {
        t->sinkRefused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->result.received += n;
    return n;
}

// libcurl calls this at least once a second, also while it waits for the server.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any nonzero return aborts the transfer, which libcurl reports as aborted by callback, and
    // that maps to kCancelled.
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop->load() ? 1 : 0;
}

unsigned mapError(CURLcode code, CURL* h, const Transfer& t) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return httperr::kUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return httperr::kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return httperr::kNameNotResolved;
    case CURLE_COULDNT_CONNECT: return httperr::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return httperr::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return httperr::kCancelled;
    case CURLE_WRITE_ERROR: return t.sinkRefused ? httperr::kResponseDrainOverflow : httperr::kInternal;
    case CURLE_TOO_MANY_REDIRECTS: return httperr::kRedirectFailed;
    case CURLE_WEIRD_SERVER_REPLY: return httperr::kInvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR: return httperr::kSecureChannelError;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return httperr::kSecurityFailure;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
        if (verify == kX509NotYetValid || verify == kX509Expired) return httperr::kCertDateInvalid;
        // A chain that verified but names another host.
        if (verify == kX509HostMismatch || verify == 0) return httperr::kCertCnInvalid;
        return httperr::kInvalidCa;
    }
    case CURLE_OUT_OF_MEMORY: return httperr::kOutOfHandles;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return httperr::kConnectionError;
    default: return httperr::kInternal;
    }
}

// Owns the curl header list. A failed append leaves the existing list intact, and the destructor
// frees whatever was built.
class HeaderList {
public:
    ~HeaderList() { curl_slist_free_all(list_); }
    bool add(const std::string& h) {
        curl_slist* n = curl_slist_append(list_, h.c_str());
        if (!n) return false;
        list_ = n;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace

HttpTransport::HttpTransport(HttpOptions options) : options_(std::move(options)) {
    globalInit();
    // A null handle is kept; each perform() then reports kNotInitialized.
    handle_ = curl_easy_init();
}

HttpTransport::~HttpTransport() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult HttpTransport::perform(const HttpRequest& request, HttpBodySink& sink) {
    Transfer t;
    t.request = &request;
    t.sink = &sink;
    // moreLeft is set before the handle check, so Transfer is complete on every path.
    t.moreLeft = request.more ? request.moreLength : 0;
    if (!handle_) {
        t.result.error = httperr::kNotInitialized;
        return t.result;
    }
    CURL* h = static_cast<CURL*>(handle_);
    curl_easy_reset(h);  // keeps the live connection, forgets the last request
    HeaderList headers;
    for (const auto& line : request.headers) {
        // A line break inside a header would start a header of its own.
        if (line.find_first_of("\r\n") != std::string::npos || !headers.add(line)) {
            t.result.error = httperr::kInternal;
            return t.result;
        }
    }
    const bool post = request.verb == "POST";
    // curl would wait a second for "100 Continue" before a large body.
    if (post && !headers.add("Expect:")) {
        t.result.error = httperr::kInternal;
        return t.result;
    }
    // The inactivity limits are whole seconds in libcurl.
    const long idleSeconds = std::max(1L, (std::max(options_.sendTimeoutMs, options_.receiveTimeoutMs) + 999) / 1000);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Redirects are restricted to http and https as well, and at most kMaxRedirects are followed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    if (request.timeLimitMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeLimitMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 makes libcurl check that the certificate names the requested host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    if (options_.stop) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkStop);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.stop));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // The announced length is the body plus the streamed part. readBody aborts if the source
        // ends before that length is reached.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size() + t.moreLeft));
        // Large socket writes: the body is the bulk of an upload.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    // A cancellation seen in readBody wins over whatever code libcurl returns for the abort.
    t.result.error = t.cancelled ? httperr::kCancelled : mapError(rc, h, t);
    long status = 0;
    // Status stays 0 when no response arrived. announced keeps the result's default unless libcurl
    // reports a length, which is -1 when the length is unknown.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.result.status = status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) t.result.announced = length;
    // The header list is freed when perform() returns, so the reused handle must not keep pointing
    // at it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return t.result;
}

}  // namespace platform
