#pragma once
// The engine's side of the maker's web service: the log-on, the session-hashed
// multipart upload of a report, and the transfer of a recording to the upload
// address the service announced at log-on.
#include <atomic>
#include <string>

#include "engine/net/CHttpClient.h"
#include "engine/net/NetContext.h"
#include "engine/net/NetThread.h"
#include "engine/net/UploadParameters.h"

namespace net {

inline constexpr const char* kSessionPath = "/app/service/establishsession";
inline constexpr const char* kReportUploadPath =
    "/app/service/upload/xml/wicket:interface/%3A1%3Aform%3A%3AIFormSubmitListener%3A%3A/";
inline constexpr const char* kLogonApiVersion = "0.2.1";

// The log-on form; values are form-encoded so that a password with "&" or "="
// still arrives as typed.
std::string logonForm(const std::string& user, const std::string& password, bool getUploadSpec);

// MD5 of the salts around the session id, lowercase hexadecimal.
std::string sessionHash(const std::string& sessionId);

// The text between "<Session>" and "</Session>"; false when either is missing.
bool extractSession(const std::string& answer, std::string& id);

// What a log-on works with, taken from the settings on the engine's main thread when
// command 2 arrives: the job never reads the settings, which a reload may change.
struct LogonRequest {
    std::string host;
    std::string path;
    bool secure = true;
    std::string workFolder;
    std::string responseFile;
    std::string form;

    static LogonRequest from(const CConfig& config, const std::string& form);
};

// Command 2: posts the form and answers 3 (with the answer file's path) or 4. A stop
// (the engine ending) ends the exchange at once; the answer is then 4.
void logOn(CoutboundQueue& out, const LogonRequest& request, const std::atomic<bool>* stop);

// The log-on as a job of its own, off the engine's command thread: a host that holds
// the connection must never hold the engine's commands (record, pause, exit).
class CLogonThread : public NetThread {
public:
    static constexpr const char* kName = "CLogonThread";
    CLogonThread(CoutboundQueue& out, LogonRequest request)
        : NetThread(kName), out_(out), request_(std::move(request)) {}

protected:
    void run() override { logOn(out_, request_, stopFlag()); }

private:
    CoutboundQueue& out_;
    LogonRequest request_;
};

// The report upload: true when the report was sent in full (whatever the answer
// said); lumURL/inviteURL filled from a good answer.
bool uploadReport(CHttpClient& client, UploadParameters& p);

// Sending a recording: the outcome and, on failure, the text for the user.
struct TransferResult {
    bool ok = false;
    bool cancelled = false;
    std::string error;
};
TransferResult uploadRecording(CHttpClient& client, UploadParameters& p, IUploadObserver& observer);

// Splits "http[s]://host[:port]/path"; false for anything else.
bool splitUrl(const std::string& url, bool& secure, std::string& host, std::string& path);

// A boundary that does not occur in the preamble's texts.
std::string multipartBoundary(const std::string& prefix, unsigned factor);

}  // namespace net
