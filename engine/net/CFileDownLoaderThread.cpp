/*
 * Checks the update host for news and for a newer version, and fetches that version's installer.
 * runOnce() calls checkForUpdates(), which downloads the version file to the work folder and reads
 * it with parseVersionFile(). It then stores the highest message number and posts each news item.
 * After that it either downloads the installer through downloadInstaller() or, when there is no
 * installer address, sends the usage report once its interval has passed. An installer is kept
 * only when installerPathOnHost() places it on the update host under a plain file name and its
 * size and checksum agree with the version file.
 */
#include "engine/net/CFileDownLoaderThread.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/EngineCodes.h"
#include "common/Version.h"
#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/net/CHttpClient.h"
#include "engine/net/CReportBuilder.h"
#include "platform/Digest.h"
#include "platform/Text.h"

using namespace codes;

namespace net {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// For example, "BETA" gives 0, " 7" gives 7 and "12x" gives 12.
long leadingNumber(const std::string& part) {
    // strtol: optional blanks and sign, then the leading digits; none gives 0.
    return std::strtol(part.c_str(), nullptr, 10);
}

// Both bounds are required and both are inclusive: low "2.0" and high "2.5" take a current
// "2.5.BETA", which parses to 2.5.0.
bool inRange(const TiXmlElement* version, const VersionNumber& current) {
    const char* low = version->Attribute("low");
    const char* high = version->Attribute("high");
    if (!low || !high) return false;
    return VersionNumber::parse(low).compare(current) <= 0 && current.compare(VersionNumber::parse(high)) <= 0;
}

// Drops the first character of kVersionText.
std::string currentVersionText() { return std::string(kVersionText).substr(1); }

// Only letters, digits and . - _ + pass, and no leading dot, so a name can hold no slash, query or
// hidden-file prefix; "setup-2.6.exe" passes, "a?b" does not.
bool plainFileName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

VersionNumber VersionNumber::parse(const std::string& text) {
    VersionNumber v;
    const auto p1 = text.find('.');
    v.major = leadingNumber(text.substr(0, p1));
    if (p1 == std::string::npos) return v;
    const auto p2 = text.find('.', p1 + 1);
    v.minor = leadingNumber(text.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1));
    if (p2 == std::string::npos) return v;
    v.rest = leadingNumber(text.substr(p2 + 1));
    return v;
}

// Compares major, then minor, then rest, so 2.10.0 is above 2.9.9.
int VersionNumber::compare(const VersionNumber& o) const {
    if (major != o.major) return major < o.major ? -1 : 1;
    if (minor != o.minor) return minor < o.minor ? -1 : 1;
    if (rest != o.rest) return rest < o.rest ? -1 : 1;
    return 0;
}

bool parseVersionFile(const std::string& content, const std::string& current, int lastMsgID, UpdateInfo& info) {
    TiXmlDocument doc;
    std::string why;
    if (!xmlutil::parse(content, doc, why)) return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "root") return false;
    const VersionNumber cur = VersionNumber::parse(current);
    // Starting at lastMsgID means only messages with a higher ID become news.
    info.highestMessage = lastMsgID;
    const TiXmlElement* family = nullptr;
    for (const TiXmlElement* f = root->FirstChildElement("family"); f; f = f->NextSiblingElement("family")) {
        const char* id = f->Attribute("id");
        // A family element without an id ends the search, so families after it are never looked
        // at.
        if (!id) break;
        if (std::string(id) == CFileDownLoaderThread::kFamily) {
            family = f;
            break;
        }
    }
    if (family) {
        for (const TiXmlElement* v = family->FirstChildElement("version"); v; v = v->NextSiblingElement("version")) {
            // News is gathered from every version element whose range holds the current version,
            // not only the first.
            if (!inRange(v, cur)) continue;
            for (const TiXmlElement* ms = v->FirstChildElement("messages"); ms; ms = ms->NextSiblingElement("messages"))
                for (const TiXmlElement* m = ms->FirstChildElement("message"); m; m = m->NextSiblingElement("message")) {
                    const int id = xmlutil::parseInt(m->Attribute("ID"));
                    // IDs must rise in document order: with lastMsgID 3 and messages 5, 4, 6, only
                    // 5 and 6 are kept and highestMessage ends at 6.
                    if (id <= info.highestMessage) continue;
                    info.highestMessage = id;
                    info.news.push_back(platform::sanitizeUtf8(m->GetText() ? m->GetText() : ""));
                }
        }
        for (const TiXmlElement* v = family->FirstChildElement("version"); v; v = v->NextSiblingElement("version")) {
            if (!inRange(v, cur)) continue;
            const TiXmlElement* up = v->FirstChildElement("upgrade");
            if (!up) continue;
            const char* number = up->Attribute("versionnumber");
            // The comparison is on the exact text, so an upgrade naming this very version is
            // skipped; the first other in-range upgrade wins.
            if (!number || current == number) continue;
            info.version = platform::sanitizeUtf8(number);
            info.installerUrl = up->Attribute("URL") ? up->Attribute("URL") : "";
            if (const char* size = up->Attribute("size")) info.installerSize = xmlutil::parseInt64(size);
            if (const char* sha = up->Attribute("sha256")) info.installerSha256 = lower(sha);
            break;
        }
        // A version without an address, or the reverse, counts as no update; the size and checksum
        // already read are left in place.
        if (info.version.empty() || info.installerUrl.empty()) {
            info.version.clear();
            info.installerUrl.clear();
        }
    }
    // Only the root's last element is looked at; a usage element earlier in the file is ignored.
    const TiXmlNode* last = root->LastChild();
    while (last && !last->ToElement()) last = last->PreviousSibling();
    if (last && last->ValueStr() == "usage") {
        const char* reporting = last->ToElement()->Attribute("reporting");
        if (reporting && std::string(reporting) == "1") info.interval = xmlutil::parseInt(last->ToElement()->Attribute("interval"));
    }
    // A well-formed root without this family still counts as a read file, just with no news and no
    // update.
    return true;
}

std::string installerPathOnHost(const std::string& url, const std::string& host, std::string& fileName,
                                bool* secure) {
    const std::string prefix = "http://" + host + "/";
    const std::string securePrefix = "https://" + host + "/";
    std::string path;
    bool https = false;
    if (url.rfind(prefix, 0) == 0) {
        // Taking one less than the prefix length keeps the path's leading slash.
        path = url.substr(prefix.size() - 1);
    } else if (url.rfind(securePrefix, 0) == 0) {
        path = url.substr(securePrefix.size() - 1);
        https = true;
    } else {
        return {};
    }
    // secure is written only for an accepted scheme and host.
    if (secure) *secure = https;
    fileName = path.substr(path.find_last_of('/') + 1);
    if (!plainFileName(fileName)) return {};
    return path;
}

// Uses the caller's context directly; settings_ stays null and rememberNews_ empty, so runOnce()
// saves the settings itself.
CFileDownLoaderThread::CFileDownLoaderThread(NetContext& ctx, std::atomic<std::int64_t>* lastUsageReport)
    : NetThread("CFileDownLoaderThread"), ctx_(ctx), lastUsageReport_(lastUsageReport) {}

// settings_ is declared before ctx_, so it is already set when ctx_ binds to the context it holds.
CFileDownLoaderThread::CFileDownLoaderThread(std::shared_ptr<JobSettings> settings,
                                             std::atomic<std::int64_t>* lastUsageReport, RememberNews rememberNews)
    : NetThread("CFileDownLoaderThread"),
      settings_(std::move(settings)),
      ctx_(settings_->ctx()),
      lastUsageReport_(lastUsageReport),
      rememberNews_(std::move(rememberNews)) {}

bool CFileDownLoaderThread::checkForUpdates(UpdateInfo& info) {
    logLine(5, "Checking for updates");
    auto& cfg = ctx_.config;
    const std::string folder = workpaths::workFolder(cfg.baseFolder());
    std::error_code ec;
    // A failure to create the folder is not checked here; the download then fails to open its
    // file.
    std::filesystem::create_directories(folder, ec);
    const std::string file = workpaths::versionFile(cfg.baseFolder());
    {
        // The client is scoped so its session is closed before the file is read.
        CHttpClient client;
        client.setStopFlag(stopFlag());
        if (!client.downloadFile(cfg.updateHost, kVersionPath, file, kMaxVersionFileBytes)) return false;
    }
    std::string content;
    if (fileio::readFile(file, content, kMaxVersionFileBytes) != fileio::ReadResult::Ok ||
        !parseVersionFile(content, currentVersionText(), cfg.lastMsgID, info)) {
        logLine(2, "The version file from " + cfg.updateHost + " could not be read");
        // A partly filled result is cleared, so a caller never acts on news or an address from a
        // file that did not parse.
        info = UpdateInfo{};
        return false;
    }
    if (!info.installerUrl.empty())
        ctx_.out.post(chan::Main, msg::UpgradeAvailable, 0, 0, 0, 0, info.version);
    else
        logLine(5, "There is currently no update available for version " + currentVersionText());
    return true;
}

std::string CFileDownLoaderThread::downloadInstaller(const UpdateInfo& info) {
    auto& cfg = ctx_.config;
    std::string name;
    bool secure = false;
    const std::string path = installerPathOnHost(info.installerUrl, cfg.updateHost, name, &secure);
    if (path.empty()) {
        logLine(2, "The installer address " + info.installerUrl + " is not a file on " + cfg.updateHost + "; not downloaded");
        return {};
    }
    // name has passed plainFileName(), so the installer always lands directly in the work folder.
    const std::string local = workpaths::workFolder(cfg.baseFolder()) + name;
    // With neither a size nor a checksum in the version file, any file that is not empty matches.
    auto matches = [&](const std::string& file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size == 0) return false;
        if (info.installerSize >= 0 && static_cast<std::int64_t>(size) != info.installerSize) return false;
        if (!info.installerSha256.empty() && platform::sha256FileHex(file) != info.installerSha256) return false;
        return true;
    };
    std::error_code ec;
    if (std::filesystem::exists(local, ec)) {
        if (matches(local)) {
            logLine(5, "Already downloaded the latest version: " + local);
            return local;
        }
        // A stale or partial file of that name is removed before a new download is made.
        std::filesystem::remove(local, ec);
    }
    {
        CHttpClient client;
        client.setStopFlag(stopFlag());
        if (!client.downloadFile(cfg.updateHost, path, local, kMaxInstallerBytes, secure)) return {};
    }
    if (!matches(local)) {
        // Never announce what is not the published installer.
        logLine(2, "The downloaded installer " + local + " does not match the version file's size or checksum; removed");
        std::filesystem::remove(local, ec);
        return {};
    }
    return local;
}

void CFileDownLoaderThread::run() { runOnce(); }

CFileDownLoaderThread::RunResult CFileDownLoaderThread::runOnce() {
    RunResult result;
    UpdateInfo& info = result.info;
    // Kept so that only a rise in the message number is remembered and saved.
    const int before = ctx_.config.lastMsgID;
    result.checked = checkForUpdates(info);
    if (info.highestMessage > before) {
        ctx_.config.lastMsgID = info.highestMessage;
        // In the job form the main thread writes the settings; otherwise they are saved here and
        // the main thread is told they changed.
        if (rememberNews_)
            rememberNews_(info.highestMessage);
        else if (ctx_.config.save())
            ctx_.out.post(chan::Main, msg::ConfigChanged);
        else
            logLine(2, "CFileDownLoaderThread::run - the settings could not be saved");
    }
    // Each news item is posted whether or not the message number could be saved.
    for (const auto& n : info.news) ctx_.out.post(chan::Main, msg::Notice, 0, 0, 0, 0, n);
    if (!info.installerUrl.empty()) {
        logLine(5, "Starting background download of new version");
        result.installer = downloadInstaller(info);
        if (!result.installer.empty()) ctx_.out.post(chan::Main, msg::InstallerReady, 0, 0, 0, 0, result.installer);
        // A run that finds an update returns here and sends no usage report.
        return result;
    }
    if (lastUsageReport_ && ctx_.config.usageReport != 0 && info.interval > 0) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // The interval is in days: 7 days means the report is due once more than 604800 seconds
        // have passed since the last one, and a last time of 0 makes the first run send it.
        if (now > lastUsageReport_->load() + static_cast<std::int64_t>(info.interval) * kSecondsPerDay) {
            sendUsageReport(ctx_, stopFlag());
            // The time is stored once the send call returns, whatever it did.
            lastUsageReport_->store(now);
        }
    }
    return result;
}

}  // namespace net
