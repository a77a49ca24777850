/*
 * Builds every path the programs use from one base folder: files kept between runs sit in
 * kivexFolder(base), transient ones in workFolder(base), which nests the Kivex folder name under
 * the temp folder name. The folder helpers end in "/", so file names are appended directly.
 * defaultBaseFolder supplies the base from the user's local data folder, or the current folder
 * when that cannot be found.
 */
#include "common/folders/WorkPaths.h"

#include "common/folders/CSpecialFolders.h"
#include "common/log/Log.h"

namespace workpaths {

// Adds a "/" only when base lacks one: join("a", "b") and join("a/", "b") both give "a/b"; an
// empty base gives the name alone, a relative path.
std::string join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    return base.back() == '/' ? base + name : base + "/" + name;
}

std::string defaultBaseFolder() {
    const std::string name = "CSIDL_LOCAL_APPDATA";
    std::string base = CSpecialFolders::instance().resolve(name);
    // resolve returns its own text when it fails, so equality with the name is the failure test.
    if (base == name) {
        // No HOME and no passwd entry: keep working in the current folder rather than
        // writing under a folder literally named after the special-folder constant.
        logLine(2, "workpaths::defaultBaseFolder - user data folder not found, using the current folder");
        return ".";
    }
    return base;
}

std::string kivexFolder(const std::string& base) { return join(base, kKivexFolder) + "/"; }
std::string workFolder(const std::string& base) {
    return join(join(base, kTempFolder), kKivexFolder) + "/";
}
// The upload folder is a subfolder of the work folder.
std::string uploadFolder(const std::string& base) { return workFolder(base) + kUploadFolder + "/"; }
std::string configFile(const std::string& base) { return kivexFolder(base) + kConfigFile; }
std::string statsFile(const std::string& base) { return kivexFolder(base) + kStatsFile; }
std::string recentListFile(const std::string& base) { return kivexFolder(base) + kRecentListFile; }
std::string workFile(const std::string& base, bool avi) {
    return workFolder(base) + kWorkFileBase + (avi ? kWorkFileExtAvi : kWorkFileExtFlv);
}
// mp4 takes precedence: when it is set, avi is ignored and the MP4 extension is used.
std::string workFile(const std::string& base, bool avi, bool mp4) {
    return mp4 ? workFolder(base) + kWorkFileBase + kWorkFileExtMp4 : workFile(base, avi);
}
std::string voiceOverFile(const std::string& base) { return workFolder(base) + kVoiceOverFile; }
std::string recordingMarkerFile(const std::string& base) {
    return workFolder(base) + kRecordingMarkerFile;
}
std::string logonResponseFile(const std::string& base) {
    return workFolder(base) + kLogonResponseFile;
}
std::string youtubeLogonResponseFile(const std::string& base) {
    return workFolder(base) + kYoutubeLogonResponseFile;
}
std::string statsResponseFile(const std::string& base) {
    return workFolder(base) + kStatsResponseFile;
}
std::string trimTempFile(const std::string& base) { return workFolder(base) + kTrimTempFile; }
std::string versionFile(const std::string& base) { return workFolder(base) + kVersionFile; }
std::string reportFile(const std::string& base) { return workFolder(base) + kReportFile; }

}  // namespace workpaths
