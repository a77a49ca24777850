/*
 * Talks to the maker's web service for the engine: it builds the log-on form, posts it and reports
 * the result to the main channel by message. It also streams multipart uploads of a report or a
 * recording. Each upload first asks the service for a session id and sends its salted hash as the
 * first form field. Then it streams preamble, file and trailer through CHttpClient::postFile, and
 * writes and parses the answer for the video's addresses.
 */
#include "engine/net/WebService.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/net/CXMLParser.h"
#include "platform/Digest.h"

namespace net {

namespace {

// Salts around the session id, shared with the service.
constexpr const char* kHashPrefix = "kV3";
constexpr const char* kHashSuffix = "x9L";

std::string disposition(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }

// Keeps only what follows the last slash or backslash, so C:\rec\a"b.lum becomes a_b.lum.
std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A quote or line break would end the disposition line early.
    for (auto& c : name)
        if (c == '"' || c == '\r' || c == '\n') c = '_';
    return name;
}

// Appends one whole part, each line ended by CRLF: the boundary line, the disposition with the
// name, an empty line, then the value.
void textField(std::string& out, const std::string& boundary, const std::string& name, const std::string& value) {
    out += "--" + boundary + "\r\n" + disposition(name) + "\r\n\r\n" + value + "\r\n";
}

// Opens the session on the service: the hash of its id, or empty after logging.
std::string openServiceSession(CHttpClient& client, const std::string& host) {
    std::string answer, id;
    // A failed request and an answer without a Session element both end here; callers treat the
    // empty result as the failure.
    if (!client.getResponse(host, kSessionPath, answer, false) || !extractSession(answer, id)) {
        logLine(2, "Error connecting to " + host);
        return {};
    }
    return sessionHash(id);
}

// Any earlier answer is truncated; the result is the stream's state after the write, so a file
// that could not be opened or written gives false.
bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

}  // namespace

// The empty form1_hf_0 field leads the form; getUploadSpec is sent as 1 or 0.
std::string logonForm(const std::string& user, const std::string& password, bool getUploadSpec) {
    return "form1_hf_0=&username=" + formEncode(user) + "&password=" + formEncode(password) +
           "&apiVersion=" + kLogonApiVersion + "&getUploadSpec=" + (getUploadSpec ? "1" : "0");
}

std::string sessionHash(const std::string& sessionId) {
    return platform::md5Hex(std::string(kHashPrefix) + sessionId + kHashSuffix);
}

bool extractSession(const std::string& answer, std::string& id) {
    const auto open = answer.find("<Session>");
    if (open == std::string::npos) return false;
    // 9 is the length of "<Session>": for "<Session>ab12</Session>" the id starts at 9, the close
    // tag is found at 13 and id becomes ab12.
    const auto from = open + 9;
    const auto close = answer.find("</Session>", from);
    if (close == std::string::npos) return false;
    id = answer.substr(from, close - from);
    return true;
}

std::string multipartBoundary(const std::string& prefix, unsigned factor) {
    // One generator per thread, seeded once, so concurrent callers share no state.
    static thread_local std::mt19937 rng{std::random_device{}()};
    // The runtime's classic generator range.
    std::uniform_int_distribution<unsigned> dist(0, 32767);
    std::ostringstream s;
    // The draw times factor follows the prefix in lowercase hex: a draw of 4660 with factor 1
    // gives ----------1234.
    s << prefix << std::hex << dist(rng) * factor;
    return s.str();
}

LogonRequest LogonRequest::from(const CConfig& config, const std::string& form) {
    LogonRequest r;
    r.host = config.uploadURL;
    r.path = config.uploadPath;
    r.secure = config.secureConnect;
    r.workFolder = workpaths::workFolder(config.baseFolder());
    r.responseFile = workpaths::logonResponseFile(config.baseFolder());
    r.form = form;
    return r;
}

void logOn(CoutboundQueue& out, const LogonRequest& request, const std::atomic<bool>* stop) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(request.workFolder, ec);
        std::filesystem::remove(request.responseFile, ec);  // a stale answer must not pass for this one
        bool ok;
        {
            // The client lives only for the exchange and is gone before the answer is posted; the
            // stop flag lets the engine's end cut it short.
            CHttpClient client;
            client.setStopFlag(stop);
            ok = client.postForm(request.host, request.path, request.form, request.responseFile, request.secure);
        }
        // Success posts the response file's path to the main channel; a failed post or any
        // std::exception leads to LogonFailed instead.
        if (ok)
            out.post(codes::chan::Main, codes::msg::LogonResponse, 0, 0, 0, 0, request.responseFile);
        else
            out.post(codes::chan::Main, codes::msg::LogonFailed);
    } catch (const std::exception& e) {
        logLine(2, std::string("Unexpected exception during logon: ") + e.what());
        out.post(codes::chan::Main, codes::msg::LogonFailed);
    }
}

// Sends lumFilename to the fixed report path over TLS with lumTitle as the doctype; unlike the
// recording upload, no observer is set and small is on.
bool uploadReport(CHttpClient& client, UploadParameters& p) {
    logLine(3, "Uploading error or stats report file");
    const std::string hash = openServiceSession(client, p.logonURL);
    if (hash.empty()) return false;
    const std::string boundary = multipartBoundary("----------", 1);
    StreamedUpload up;
    up.host = p.logonURL;
    up.path = kReportUploadPath;
    up.secure = true;
    up.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
    textField(up.preamble, boundary, "sessionHash", hash);
    textField(up.preamble, boundary, "doctype", p.lumTitle);
    up.preamble += "--" + boundary + "\r\n" + disposition("file") + "; filename=\"" + fileNameOf(p.lumFilename) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    up.filePath = p.lumFilename;
    up.trailer = "\r\n--" + boundary + "--\r\n";
    up.small = true;
    const UploadOutcome o = client.postFile(up);
    switch (o.failure) {
    case UploadOutcome::Failure::FileUnreadable:
        logLine(2, "Unable to open file for reading, upload can't be completed");
        return false;
    case UploadOutcome::Failure::FileEmpty:
        logLine(2, "File seems to be empty, upload can't be completed");
        return false;
    case UploadOutcome::Failure::Transport:
        // The logged text depends on whether any bytes went out before the transport error.
        logLine(2, (o.written ? "Error in WinHttpWriteData, " : "Unable to complete upload: ") +
                       CHttpClient::getErrorText(o.error));
        return false;
    case UploadOutcome::Failure::Cancelled:
    case UploadOutcome::Failure::Incomplete: return false;
    case UploadOutcome::Failure::None: break;
    }
    logLine(5, "Sent complete file");
    // The answer is stored only when a response file is named, and failing to store it makes the
    // report false.
    if (!p.responseFilename.empty() && !writeFile(p.responseFilename, o.response)) return false;
    if (o.responseComplete && !p.responseFilename.empty()) {
        logLine(5, "Upload response received");
        std::string error;
        // A parse failure is only logged; the result stays true.
        if (!CXMLParser::parseUploadResponse(p.responseFilename, p.logonURL, p.lumURL, p.inviteURL, error))
            logLine(2, error);
    }
    return true;
}

bool splitUrl(const std::string& url, bool& secure, std::string& host, std::string& path) {
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        secure = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        secure = false;
        rest = url.substr(7);
    } else {
        return false;
    }
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
    return !host.empty();
}

// Checks the announced address, opens a session, then streams the recording with its descriptive
// fields and the observer, and stores and parses the answer. Each failure stops at its step with
// r.error set and logged, except cancellation.
TransferResult uploadRecording(CHttpClient& client, UploadParameters& p, IUploadObserver& observer) {
    TransferResult r;
    bool secure = false;
    std::string host, path;
    if (!splitUrl(p.uploadURL, secure, host, path)) {
        r.error = "The web service gave no upload address. Please log on again.";
        logLine(2, r.error);
        return r;
    }
    if (p.secure && !secure) {
        // The log-on went over TLS: an answer (or whoever tampered with it) must not
        // send the recording and the session in the clear.
        r.error = "The web service gave an upload address without https (" + host +
                  "); it is not used while secure connections are on.";
        logLine(2, r.error);
        return r;
    }
    const std::string hash = openServiceSession(client, p.logonURL);
    if (hash.empty()) {
        r.error = "Error connecting to " + p.logonURL;
        return r;
    }
    const std::string boundary = multipartBoundary("----------", 1);
    StreamedUpload up;
    up.host = host;
    up.path = path;
    up.secure = secure;
    up.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
    textField(up.preamble, boundary, "sessionHash", hash);
    textField(up.preamble, boundary, "doctype", "lum");
    textField(up.preamble, boundary, "title", p.lumTitle);
    textField(up.preamble, boundary, "description", p.lumDescription);
    textField(up.preamble, boundary, "tags", p.lumTags);
    textField(up.preamble, boundary, "categories", p.lumCategories);
    textField(up.preamble, boundary, "community", p.community);
    textField(up.preamble, boundary, "sharing", p.lumSharing);
    up.preamble += "--" + boundary + "\r\n" + disposition("file") + "; filename=\"" + fileNameOf(p.lumFilename) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    up.filePath = p.lumFilename;
    up.trailer = "\r\n--" + boundary + "--\r\n";
    up.observer = &observer;
    const UploadOutcome o = client.postFile(up);
    switch (o.failure) {
    case UploadOutcome::Failure::FileUnreadable:
        r.error = "Unable to open Lum file for reading, upload can't be completed";
        break;
    case UploadOutcome::Failure::FileEmpty: r.error = "Lum file seems to be empty, upload can't be completed"; break;
    case UploadOutcome::Failure::Transport:
        // All bytes out means the failure came while awaiting the answer, some means during the
        // write, and none means the post itself failed.
        if (o.written == o.expected)
            r.error = "Error in WinHttpReceiveResponse, " + CHttpClient::getErrorText(o.error);
        else if (o.written)
            r.error = "Error in WinHttpWriteData, " + CHttpClient::getErrorText(o.error);
        else
            r.error = "Unable to post file to Kivex, upload can't be completed: " + CHttpClient::getErrorText(o.error);
        break;
    case UploadOutcome::Failure::Incomplete: r.error = "Unable to complete upload"; break;
    case UploadOutcome::Failure::Cancelled:
        // Returns with no error text and nothing logged, so the caller can tell a cancel from a
        // failure.
        r.cancelled = true;
        return r;
    case UploadOutcome::Failure::None: break;
    }
    if (!r.error.empty()) {
        logLine(2, r.error);
        return r;
    }
    logLine(5, "Done sending file");
    // The answer is stored before its completeness is checked, so even a partial answer ends up on
    // disk.
    if (!writeFile(p.responseFilename, o.response)) {
        r.error = "Unable to store the answer in " + p.responseFilename;
        logLine(2, r.error);
        return r;
    }
    if (!o.responseComplete) {
        r.error = "Unable to load response file from " + p.logonURL + ". Please try again later or use your web browser to log on to " +
                  p.logonURL + " and upload the file.\n\n";
        logLine(2, r.error);
        return r;
    }
    logLine(5, "Upload response received");
    // The parser's error text becomes the message for the user.
    if (!CXMLParser::parseUploadResponse(p.responseFilename, p.logonURL, p.lumURL, p.inviteURL, r.error)) {
        logLine(2, r.error);
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace net
