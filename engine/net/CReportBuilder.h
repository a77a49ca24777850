#pragma once
// The usage and error report ("LumoraReport.XML"): system data, the settings
// without any account data, the usage counters and, for error reports, the error
// with the recent log lines and the user's comment.
#include <atomic>
#include <string>

#include "engine/net/NetContext.h"

class CConfig;

namespace net {

class CReportBuilder {
public:
    enum Flags : unsigned { kSystemData = 1, kConfig = 2, kUsageStats = 4, kErrorData = 8 };
    static constexpr unsigned kUsage = kSystemData | kConfig | kUsageStats;
    static constexpr unsigned kAll = kUsage | kErrorData;

    explicit CReportBuilder(CConfig& config);
    // Removes the report: it lives as long as the job that sends it.
    ~CReportBuilder();
    CReportBuilder(const CReportBuilder&) = delete;
    CReportBuilder& operator=(const CReportBuilder&) = delete;

    // Writes the report; false when it could not be written. Each builder writes
    // its own "LumoraReport.XML" in a folder of its own, so that a usage report
    // and an error report made at the same time never share a file (the name the
    // service sees stays the same).
    bool buildReport(unsigned flags, const std::string& errorMessage, const std::string& userComment,
                     const std::string& replyTo);
    const std::string& reportPath() const { return path_; }

private:
    CConfig& config_;
    std::string folder_;
    std::string path_;
};

// "2026-12-13T08:30:05.1230000+05:30": local time with milliseconds, then the
// offset from UTC (offsetMinutes east of UTC).
std::string formatErrorTime(int year, int month, int day, int hour, int minute, int second, int ms,
                            int offsetMinutes);
std::string errorTimeNow();

// The periodic usage report: built and sent to the configured web service. The
// outcome is only logged.
void sendUsageReport(NetContext& ctx, const std::atomic<bool>* stop = nullptr);

}  // namespace net
