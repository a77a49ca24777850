/*
 * Builds an XML report in a temporary folder of its own, deletes that folder when the builder is
 * destroyed, and sends the periodic usage report. buildReport adds a LumoraReport root with only
 * the sections chosen by flags. It makes the folder on its first call and then writes the file.
 * reportPath is set only after a successful build. sendUsageReport fills UploadParameters and
 * builds a kUsage report. It then hands the report's path to uploadReport on a new CHttpClient
 * while the builder, and so the file, still exists.
 */
#include "engine/net/CReportBuilder.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/CLogger.h"
#include "common/log/Log.h"
#include "engine/core/CUserStats.h"
#include "engine/net/CHttpClient.h"
#include "engine/net/CWMISysInfo.h"
#include "engine/net/UploadParameters.h"
#include "engine/net/WebService.h"

namespace net {

CReportBuilder::CReportBuilder(CConfig& config) : config_(config) {}

// If buildReport never made a folder, there is nothing to remove. The error_code overload keeps a
// failed removal from throwing out of the destructor.
CReportBuilder::~CReportBuilder() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// ms fills three digits and four zeros follow, so there are seven fractional digits: ms 123 gives
// ".1230000". The sign and size of the offset are printed apart, so -330 gives "-05:30" and not a
// negative hour.
std::string formatErrorTime(int year, int month, int day, int hour, int minute, int second, int ms,
                            int offsetMinutes) {
    char buf[64];
    const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d0000%s%02d:%02d", year, month, day, hour,
                  minute, second, ms, offsetMinutes < 0 ? "-" : "+", a / 60, a % 60);
    return buf;
}

std::string errorTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The milliseconds come from the same time point as t: the remainder of its epoch count after
    // dividing by 1000.
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0. tm_gmtoff is in seconds east of UTC, so 19800
    // becomes offsetMinutes 330.
    return formatErrorTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, ms, static_cast<int>(local.tm_gmtoff / 60));
}

bool CReportBuilder::buildReport(unsigned flags, const std::string& errorMessage, const std::string& userComment,
                                 const std::string& replyTo) {
    // Any std::exception thrown while building or writing is logged and turned into false.
    try {
        TiXmlDocument doc;
        doc.InsertEndChild(TiXmlDeclaration("1.0", "utf-8", ""));
        TiXmlElement root("LumoraReport");
        root.SetAttribute("LumoraID", config_.LumoraID);
        if (flags & kSystemData) {
            CWMISysInfo info;
            info.collectSystemData();
            TiXmlElement e("SystemData");
            info.writeSystemData(e);
            root.InsertEndChild(e);
        }
        if (flags & kConfig) {
            // The report copy of the settings: no identifier, no account data.
            TiXmlElement e("LumoraConfig");
            config_.appendTo(e, true);
            root.InsertEndChild(e);
        }
        if (flags & kUsageStats) {
            TiXmlElement e("UsageStats");
            CUserStats::instance().writeTo(e);
            root.InsertEndChild(e);
        }
        // kUsage leaves this section out, so usage reports ignore the message, reply and comment
        // arguments. An empty reply address or comment adds no attribute or element.
        if (flags & kErrorData) {
            TiXmlElement e("ErrorData");
            e.SetAttribute("errorTime", errorTimeNow());
            if (!replyTo.empty()) e.SetAttribute("ReplyToEmail", replyTo);
            TiXmlElement message("ErrorMessage");
            message.InsertEndChild(TiXmlText(errorMessage));
            e.InsertEndChild(message);
            TiXmlElement log("ErrorLog");
            log.InsertEndChild(TiXmlText(CLogger::instance().recentLines()));
            e.InsertEndChild(log);
            if (!userComment.empty()) {
                TiXmlElement comment("UserComment");
                comment.InsertEndChild(TiXmlText(userComment));
                e.InsertEndChild(comment);
            }
            root.InsertEndChild(e);
        }
        doc.InsertEndChild(root);
        // The folder is made only once per builder, so a second buildReport overwrites the same
        // path_. mkdtemp replaces the six X's in place, which is why pattern is passed as writable
        // data.
        if (folder_.empty()) {
            const std::string work = workpaths::workFolder(config_.baseFolder());
            std::error_code ec;
            std::filesystem::create_directories(work, ec);
            std::string pattern = workpaths::join(work, "Report-XXXXXX");
            if (!::mkdtemp(pattern.data())) {
                logLine(2, "CReportBuilder::buildReport - cannot make a folder in " + work);
                return false;
            }
            folder_ = pattern;
            path_ = workpaths::join(folder_, workpaths::kReportFile);
        }
        if (!fileio::writeFileAtomically(path_, xmlutil::print(doc), 0600)) {
            logLine(2, "CReportBuilder::buildReport - cannot write " + path_);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("CReportBuilder::buildReport - ") + e.what());
        return false;
    }
}

void sendUsageReport(NetContext& ctx, const std::atomic<bool>* stop) {
    UploadParameters p;
    p.logonURL = ctx.config.uploadURL;
    p.resourcePath = kSessionPath;
    p.lumTitle = "stats";
    p.secure = true;
    p.infoUpload = true;
    const std::string folder = workpaths::workFolder(ctx.config.baseFolder());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    p.responseFilename = workpaths::statsResponseFile(ctx.config.baseFolder());
    CReportBuilder builder(ctx.config);
    // If the report cannot be built, the job ends here with nothing uploaded; buildReport has
    // already logged the reason.
    if (!builder.buildReport(CReportBuilder::kUsage, {}, {}, {})) return;
    p.lumFilename = builder.reportPath();
    CHttpClient client;
    client.setStopFlag(stop);
    if (uploadReport(client, p))
        logLine(4, "Usage report sent");
    else
        logLine(2, "The usage report could not be sent");
}

}  // namespace net
