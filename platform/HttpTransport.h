#pragma once
// One HTTP connection on libcurl, cut to what the engine's HTTP client needs: a
// request with a known-length body that is pulled piece by piece, the response
// body pushed to a sink, fixed time-outs, verified TLS, proxies from the
// environment. Failures come back as WinHTTP-style error numbers so that the
// client's one error table serves every platform.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The error numbers the transport reports (0: none).
namespace httperr {
constexpr unsigned kOutOfHandles = 12001;
constexpr unsigned kTimeout = 12002;
constexpr unsigned kInternal = 12004;
constexpr unsigned kInvalidUrl = 12005;
constexpr unsigned kUnrecognizedScheme = 12006;
constexpr unsigned kNameNotResolved = 12007;
constexpr unsigned kCancelled = 12017;
constexpr unsigned kCannotConnect = 12029;
constexpr unsigned kConnectionError = 12030;
constexpr unsigned kCertDateInvalid = 12037;
constexpr unsigned kCertCnInvalid = 12038;
constexpr unsigned kInvalidCa = 12045;
constexpr unsigned kInvalidServerResponse = 12152;
constexpr unsigned kRedirectFailed = 12156;
constexpr unsigned kSecureChannelError = 12157;
constexpr unsigned kNotInitialized = 12172;
constexpr unsigned kSecurityFailure = 12175;
constexpr unsigned kResponseDrainOverflow = 12184;
}  // namespace httperr

struct HttpOptions {
    std::string userAgent;
    long connectTimeoutMs = 60000;
    // No progress for this long while sending (or receiving) ends the transfer.
    long sendTimeoutMs = 1800000;
    long receiveTimeoutMs = 1800000;
    // A PEM bundle trusted instead of the system's store; empty: the system's.
    std::string caFile;
    // Set by the owner to end a transfer at once (kCancelled), also while it waits.
    const std::atomic<bool>* stop = nullptr;
};

// The body after the first part, pulled as the transfer goes.
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    // Copies up to max bytes into buf; 0 ends the body. Setting cancel stops the
    // transfer with kCancelled.
    virtual std::size_t read(char* buf, std::size_t max, bool& cancel) = 0;
};

// Where the response body goes; false stops the transfer (kResponseDrainOverflow).
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    virtual bool write(const char* data, std::size_t n) = 0;
};

struct HttpRequest {
    std::string verb = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value", no line ends
    std::string body;                  // first part of the body
    HttpBodySource* more = nullptr;    // the rest, moreLength bytes
    std::uint64_t moreLength = 0;
    // The whole exchange ends (kTimeout) after this long; 0: only the inactivity
    // limits apply. For small answers, which a host that trickles a byte now and
    // then would otherwise hold for ever.
    long timeLimitMs = 0;
};

struct HttpResult {
    unsigned error = 0;
    long status = 0;                 // 0 when no response came
    std::int64_t announced = -1;     // Content-Length, -1 when none was given
    std::uint64_t received = 0;      // body bytes handed to the sink
    std::uint64_t sent = 0;          // body bytes handed to the connection
};

class HttpTransport {
public:
    explicit HttpTransport(HttpOptions options);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // True when the transport could be set up (false: kNotInitialized on use).
    bool ready() const { return handle_ != nullptr; }
    // Runs one exchange on this connection (kept alive for the next one).
    HttpResult perform(const HttpRequest& request, HttpBodySink& sink);

private:
    void* handle_ = nullptr;
    HttpOptions options_;
};

}  // namespace platform
