/*
 * Sends a recording to the video site in two calls that must come in this order: videoSiteLogon
 * posts the account as a form and stores the returned token and user name in the record, then
 * uploadToVideoSite streams a multipart body, an Atom entry with title, description and keywords
 * followed by the file, to that user's uploads path. The answer is parsed for an error list or an
 * entry whose HTML link becomes the recording's address. Both tell the person through the outbound
 * queue, except when the engine's stop ended the exchange.
 */
#include "engine/net/VideoSite.h"

#include <tinyxml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/net/WebService.h"

using namespace codes;

namespace net {

namespace {

// The three texts' limits the video site sets (characters).
constexpr std::size_t kTitleMax = 60;
constexpr std::size_t kDescriptionMax = 5000;
// Characters per keyword, and of all keywords together with separators not counted (kKeywordsMax).
constexpr std::size_t kKeywordMax = 25;
constexpr std::size_t kKeywordsMax = 114;
// The video's answer is a short Atom entry.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Keeps what follows the last slash or backslash: "rec/a.lum" gives "a.lum".
std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (auto& c : name)
        if (c == '\r' || c == '\n') c = '_';  // would end the Slug header
    return name;
}

// Empty for a missing element or one without text.
std::string childText(const TiXmlElement* e) { return e && e->GetText() ? e->GetText() : ""; }

// A line of the account host's answer as the log may show it: the site's own
// error ("Error=BadAuthentication") in full, of anything else only its name, as
// an unexpected line may carry a token ("SID=...", "Auth" misspelt).
std::string loggableAnswerLine(const std::string& line) {
    const auto eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const bool plainName = !name.empty() && name.size() <= 32 &&
                           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                               std::string::npos;
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (name == "Error" && line.size() <= 200 && printable) return line;
    if (eq != std::string::npos && plainName) return name + "=(" + std::to_string(line.size() - eq - 1) + " bytes not shown)";
    return "(an unreadable line of " + std::to_string(line.size()) + " bytes, not shown)";
}

}  // namespace

// Splits text at any of delimiters, drops empty pieces, cuts each to maxToken and joins them with
// separator until the next would pass maxTotal; a zero limit means none. Example: "abc  de fgh"
// with maxToken 2 and maxTotal 5 gives "ab,de", since "fg" would make 6. Only token characters
// count toward maxTotal.
std::string formatKeywords(const std::string& text, const std::string& delimiters, const std::string& separator,
                           std::size_t maxToken, std::size_t maxTotal) {
    std::string out;
    std::size_t total = 0;
    std::size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(delimiters, i);
        if (start == std::string::npos) break;
        auto end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        if (maxToken > 0 && token.size() > maxToken) token.resize(maxToken);
        // Stops at the first token that does not fit; a shorter one after it is not tried.
        if (maxTotal > 0 && total + token.size() > maxTotal) break;
        total += token.size();
        if (!first) out += separator;
        out += token;
        first = false;
        i = end;
    }
    return out;
}

// The texts go in as given; callers pass them through formatKeywords, whose delimiters keep angle
// brackets out.
std::string atomEntry(const std::string& title, const std::string& description, const std::string& keywords) {
    std::string s;
    s += "<?xml version=\"1.0\"?>\r\n";
    s += "<entry xmlns=\"http://www.w3.org/2005/Atom\"\r\n";
    s += "  xmlns:media=\"http://search.yahoo.com/mrss/\"\r\n";
    s += std::string("  xmlns:yt=\"http://") + kGDataHost + "/schemas/2007\">\r\n";
    s += "  <media:group>\r\n";
    s += "    <media:title type=\"plain\">" + title + "</media:title>\r\n";
    s += "    <media:description type=\"plain\">" + description + "</media:description>\r\n";
    s += std::string("    <media:category scheme=\"http://") + kGDataHost +
         "/schemas/2007/categories.cat\">Howto</media:category>\r\n";
    s += "    <media:keywords>" + keywords + "</media:keywords>\r\n";
    s += "  </media:group>\r\n";
    s += "</entry>\r\n";
    return s;
}

bool isVideoSiteAccount(const std::string& user, const std::string& password) {
    // The configured placeholder name or password counts as no account.
    return !user.empty() && !password.empty() && user != CConfig::kNoUser && password != CConfig::kNoPassword;
}

bool videoSiteAccountSet(const CConfig& config, const UploadParameters& p) {
    // A job's own password decides alone: the settings' account is then not looked at.
    if (!p.youtubePwd.empty()) return isVideoSiteAccount(p.youtubeUsername, p.youtubePwd);
    return isVideoSiteAccount(config.youtubeUsername, config.youtubePwd);
}

// Returns true with youtubeAuth and youtubeUsername set. A refused or failed log-on posts
// VideoSiteDone, UploadWorkerDone and a warning itself; a stop posts nothing and leaves that to
// the caller.
bool videoSiteLogon(NetContext& ctx, UploadParameters& p, const std::atomic<bool>* stop) {
    auto& lang = CLanguageRes::instance();
    ctx.out.post(chan::Main, msg::Progress, 0, 0, 0, 0, lang.textUtf8(297));
    // A job from a public computer brings the account typed for it.
    const bool ownAccount = !p.youtubePwd.empty();
    const std::string& user = ownAccount ? p.youtubeUsername : ctx.config.youtubeUsername;
    const std::string body = "Email=" + formEncode(user) + "&Passwd=" +
                             formEncode(ownAccount ? p.youtubePwd : ctx.config.youtubePwd) +
                             "&service=youtube&source=kivex";
    // The password is already in the body; clearing it keeps it out of the record the sending
    // thread gets.
    p.youtubePwd.clear();
    const std::string folder = workpaths::workFolder(ctx.config.baseFolder());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string answerFile = workpaths::youtubeLogonResponseFile(ctx.config.baseFolder());
    bool ok;
    {
        // The client lives only for the post and ends before the answer file is read.
        CHttpClient client;
        client.setStopFlag(stop);
        ok = client.postForm(ctx.config.youtubeAccountHost, kClientLoginPath, body, answerFile, true);
    }
    auto fail = [&](int text) {
        ctx.out.post(chan::Main, msg::VideoSiteDone);
        ctx.out.post(chan::Main, msg::UploadWorkerDone);
        ctx.out.post(chan::Main, msg::Warning, 0, 0, 0, 0, lang.textUtf8(text));
        return false;
    };
    // A stop is not a refused log-in: the caller tells how the job ended.
    if (!ok && stop && stop->load()) return false;
    if (!ok) return fail(292);
    ctx.out.post(chan::Main, msg::Progress, 0, 0, 0, 0, lang.textUtf8(289));
    std::string content;
    fileio::readFile(answerFile, content, kMaxAnswerBytes);
    // The answer holds the token: it is not kept beyond this job.
    std::filesystem::remove(answerFile, ec);
    std::istringstream in(content);
    std::string first, second;
    std::getline(in, first);
    // A CRLF answer would otherwise leave "\r" at the end of the token.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.rfind("Auth=", 0) != 0) {
        // The line is the site's error (e.g. "Error=BadAuthentication"), never a token.
        logLine(2, "YouTube authentication returned error: " + loggableAnswerLine(first));
        return fail(291);
    }
    // The log-on name stays unless a second line names the site's user: "YouTubeUser=abc" gives
    // "abc".
    p.youtubeUsername = user;
    if (std::getline(in, second)) {
        if (!second.empty() && second.back() == '\r') second.pop_back();
        if (second.rfind("YouTubeUser=", 0) == 0)
            p.youtubeUsername = second.substr(12);
        else
            logLine(2, "YouTube authentication missing username error:" + loggableAnswerLine(second));
    }
    // The token is what follows "Auth=" on the first line.
    p.youtubeAuth = first.substr(5);
    return true;
}

// Returns true only when the answer is an entry with a non-empty HTML link, whose address then
// becomes both lumURL and inviteURL. Posts VideoSiteError with the first error met, VideoSiteDone
// on success or on a person's cancel, and nothing when the engine's stop ended the transfer.
bool uploadToVideoSite(NetContext& ctx, CHttpClient& client, UploadParameters& p, IUploadObserver& observer) {
    logLine(3, "Uploading lum file");
    std::string error;
    bool ok = false;
    // The user name becomes part of the path: only a plain name may.
    const bool nameOk = !p.youtubeUsername.empty() &&
                        p.youtubeUsername.find_first_of("/?#% \r\n\\") == std::string::npos;
    const std::string boundary = multipartBoundary("Kivex", 123);
    const std::string fallback = std::string(ctx.config.uploadURL) + " Lumora Recording";
    // Runs of spaces collapse to one and angle brackets vanish; title and description are capped
    // only in total.
    std::string title = formatKeywords(p.lumTitle, " <>", " ", 0, kTitleMax);
    std::string description = formatKeywords(p.lumDescription, " <>", " ", 0, kDescriptionMax);
    std::string keywords = formatKeywords(p.lumTags, " ,;<>", ",", kKeywordMax, kKeywordsMax);
    // Empty texts take the fallback, so the entry never carries a blank title or description.
    if (title.empty()) title = fallback;
    if (description.empty()) description = fallback;
    // The fixed keyword is always added, after the limits were applied.
    keywords += keywords.empty() ? "kivex" : ",kivex";

    StreamedUpload up;
    up.host = ctx.config.youtubeUploadHost;
    up.path = "/feeds/api/users/" + p.youtubeUsername + "/uploads";
    // The log-in token travels in the headers: over TLS, unless the settings keep
    // plain connections (a local service).
    up.secure = ctx.config.secureConnect;
    up.headers = {"Authorization: GoogleLogin auth=" + p.youtubeAuth,
                  "X-GData-Client: " + ctx.config.youtubeClientId,
                  "X-GData-Key: key=" + ctx.config.youtubeDeveloperKey,
                  "Slug: " + fileNameOf(p.lumFilename),
                  "Content-Type: multipart/related; boundary=" + boundary,
                  "Connection: close"};
    // Body layout: boundary and Atom part, boundary and file part header, the file's bytes, then
    // the trailer closing the boundary.
    up.preamble = "--" + boundary + "\r\nContent-Type: application/atom+xml; charset=UTF-8\r\n\r\n" +
                  atomEntry(title, description, keywords) + "--" + boundary +
                  "\r\nContent-Type: application/octet-stream\r\n\r\n";
    up.filePath = p.lumFilename;
    up.trailer = "\r\n--" + boundary + "--\r\n";
    up.observer = &observer;

    UploadOutcome o;
    // A refused name sends nothing; o is never filled here, so the answer branch below tests
    // nameOk too.
    if (!nameOk) {
        error = "HTTP error creating POST request";
        logLine(2, error);
    } else {
        o = client.postFile(up);
        switch (o.failure) {
        case UploadOutcome::Failure::FileUnreadable:
            error = "Unable to open Lum file for reading, upload can't be completed";
            logLine(2, error);
            break;
        case UploadOutcome::Failure::FileEmpty: error = "Lum file seems to be empty, upload can't be completed"; break;
        case UploadOutcome::Failure::Transport:
            // The failed step follows from the bytes written: all of o.expected means the wait for
            // the answer, some means the write, none means before it; 1000 of 1000 gives the
            // receive text.
            if (o.written == o.expected)
                error = "Error in WinHttpReceiveResponse, " + CHttpClient::getErrorText(o.error);
            else if (o.written)
                error = "Error in WinHttpWriteData, " + CHttpClient::getErrorText(o.error);
            else
                error = "Unable to post file to Kivex, upload can't be completed";
            // The system error text is added only when nothing was written, as the other texts
            // already carry it.
            logLine(2, error + (o.written ? "" : ": " + CHttpClient::getErrorText(o.error)));
            break;
        case UploadOutcome::Failure::Incomplete: error = "Unable to post file to Kivex, upload can't be completed"; break;
        // error stays empty, so a person's cancel ends with VideoSiteDone below.
        case UploadOutcome::Failure::Cancelled: break;  // told by the observer; ends with 37
        case UploadOutcome::Failure::None: break;
        }
    }
    if (o.failure == UploadOutcome::Failure::None && nameOk) {
        logLine(5, "Done sending file");
        // The raw answer is kept in the response file even when it is incomplete or an error.
        std::ofstream(p.responseFilename, std::ios::binary | std::ios::trunc) << o.response;
        if (!o.responseComplete) {
            error = "Unable to load response file from YouTube";
            logLine(2, error);
        } else {
            logLine(5, "Upload response file received");
            TiXmlDocument doc;
            std::string why;
            const bool parsed = xmlutil::parse(o.response, doc, why);
            const TiXmlElement* root = parsed ? doc.RootElement() : nullptr;
            // An errors answer reports the first three children of its first error, blank for
            // missing ones: children x and y give "x - y - ".
            if (root && root->ValueStr() == "errors" && root->FirstChildElement("error")) {
                const TiXmlElement* e = root->FirstChildElement("error")->FirstChildElement();
                std::string parts[3];
                for (int i = 0; i < 3 && e; ++i, e = e->NextSiblingElement()) parts[i] = childText(e);
                error = "YouTube upload error: " + parts[0] + " - " + parts[1] + " - " + parts[2];
                logLine(2, error);
            } else if (root && root->ValueStr() == "entry") {
                std::string href;
                bool found = false;
                // The first link typed text/html wins; one without href counts as found but empty.
                for (const TiXmlElement* l = root->FirstChildElement("link"); l; l = l->NextSiblingElement("link")) {
                    const char* type = l->Attribute("type");
                    if (type && std::string(type) == "text/html") {
                        found = true;
                        href = l->Attribute("href") ? l->Attribute("href") : "";
                        break;
                    }
                }
                if (!found) {
                    error = "Problem parsing YouTube entry message.";
                    logLine(2, error);
                } else if (href.empty()) {
                    error = "Unable to parse YouTube uploaded file URL.";
                    logLine(2, error);
                } else {
                    p.lumURL = p.inviteURL = href;
                    logLine(4, "Lum file uploaded to YouTube");
                    ok = true;
                }
            } else {
                error = "Problem parsing YouTube entry message.";
                logLine(2, error);
            }
        }
    }
    // The engine is stopping: the caller tells that the upload did not finish.
    if (!ok && client.stopped()) return false;
    // An empty error with ok false follows only a cancel, which is told as VideoSiteDone like a
    // success.
    if (!error.empty())
        ctx.out.post(chan::Main, msg::VideoSiteError, 0, 0, 0, 0, error);
    else
        ctx.out.post(chan::Main, msg::VideoSiteDone);
    return ok;
}

}  // namespace net
