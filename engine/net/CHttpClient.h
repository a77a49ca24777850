#pragma once
// The engine's only HTTP client. One per exchange, on the stack of a worker
// thread: blocking, fixed time-outs, one table of error texts for the log and
// the user. It does not judge HTTP status codes (except that a download never
// keeps an error page as the file): an exchange succeeds when the transport did
// and the body was read completely, and callers' parsers judge the content.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/NetSettings.h"
#include "platform/HttpTransport.h"

namespace net {

// What a streamed upload asks and tells while it sends the file.
class IUploadObserver {
public:
    virtual ~IUploadObserver() = default;
    // Asked before every write; true stops the upload.
    virtual bool cancelRequested() = 0;
    // After every write: file bytes sent so far of fileSize.
    virtual void sent(std::uint64_t fileBytes, std::uint64_t fileSize) = 0;
};

// One multipart POST: preamble, the file's bytes, trailer.
struct StreamedUpload {
    std::string host;
    std::string path;
    bool secure = false;
    std::vector<std::string> headers;
    std::string preamble;
    std::string filePath;
    std::string trailer;
    IUploadObserver* observer = nullptr;
    // A small file (a report): the whole exchange has the small exchanges' limit.
    bool small = false;
};

struct UploadOutcome {
    enum class Failure { None, FileUnreadable, FileEmpty, Transport, Cancelled, Incomplete };
    Failure failure = Failure::None;
    unsigned error = 0;            // transport error number when Failure::Transport
    std::uint64_t written = 0;     // file + trailer bytes handed to the connection
    std::uint64_t expected = 0;    // file size + trailer length
    bool responseComplete = false; // a non-empty body was read completely
    std::string response;
};

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    static std::string getErrorText(std::uint32_t code);
    static std::string userAgent();

    bool openSession();
    // Remembers the host ("name" or "name:port") for the next requests.
    bool connect(const std::string& host);
    void closeHandles();

    // GET host/path to a local file (written beside it and renamed into place only
    // when complete); maxBytes bounds an answer that never ends. A download bounded
    // to an answer's size (kMaxAnswerBytes) is a small exchange.
    bool downloadFile(const std::string& host, const std::string& path, const std::string& localPath,
                      std::uint64_t maxBytes, bool secure = false);
    // GET into text; true when a non-empty body was read completely.
    bool getResponse(const std::string& host, const std::string& path, std::string& out, bool secure);
    // POST of a url-encoded form; the answer goes to responseFile when one is given,
    // readable by the user only (log-on answers hold tokens).
    bool postForm(const std::string& host, const std::string& path, const std::string& body,
                  const std::string& responseFile, bool secure);
    // The streamed upload of Parts' multipart bodies on the open connection.
    UploadOutcome postFile(const StreamedUpload& upload);

    // A flag that ends any exchange of this client at once when set (a stopping
    // thread); set before the first exchange.
    void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    bool stopped() const { return stop_ && stop_->load(); }

    // The last step's error number (0 when it succeeded).
    unsigned lastError() const { return lastError_; }


    // Answers larger than this are not a form answer or a session text.
    static constexpr std::uint64_t kMaxAnswerBytes = 8u << 20;
    // Form posts, text answers, small downloads and small files end as a whole after
    // this long (NetSettings::exchangeTimeoutMs), whatever the host trickles.
    long exchangeLimitMs() const { return exchangeLimitMs_; }

private:
    std::string url(const std::string& path, bool secure) const;
    platform::HttpResult run(platform::HttpRequest& request, platform::HttpBodySink& sink);
    bool ensureConnected(const std::string& host);

    std::unique_ptr<platform::HttpTransport> session_;
    std::string host_;
    unsigned lastError_ = 0;
    const std::atomic<bool>* stop_ = nullptr;
    long exchangeLimitMs_ = NetSettings{}.exchangeTimeoutMs;
};

// "a=b&c=d" with the values percent-encoded (RFC 3986 unreserved kept).
std::string formEncode(const std::string& value);

}  // namespace net
