#pragma once
// The shared folder layout under a base folder (the user's data folder, or the one
// the client handed over). Every file name lives here so that no caller spells it twice.
#include <string>

namespace workpaths {

inline constexpr const char* kKivexFolder = "Kivex";
inline constexpr const char* kTempFolder = "Temp";
inline constexpr const char* kUploadFolder = "UP";

inline constexpr const char* kConfigFile = "Kivex.xml";
inline constexpr const char* kStatsFile = "KvxStats.xml";
inline constexpr const char* kRecentListFile = "lumList.txt";
inline constexpr const char* kWorkFileBase = "KivexWrk";
inline constexpr const char* kWorkFileExtFlv = ".flv";
inline constexpr const char* kWorkFileExtAvi = ".avi";
inline constexpr const char* kWorkFileExtMp4 = ".mp4";
inline constexpr const char* kVoiceOverFile = "KivexWrk2.flv";
// Beside the work file while a recording writes it; names the file being written.
inline constexpr const char* kRecordingMarkerFile = "KivexWrk.recording";
// A recording found cut off is kept as KivexWrk-recovered-YYYYMMDD-HHMMSS.flv|.avi.
inline constexpr const char* kRecoveredPrefix = "KivexWrk-recovered-";
inline constexpr const char* kLogonResponseFile = "LogonResponse.XML";
inline constexpr const char* kYoutubeLogonResponseFile = "YoutubeLogonResponse.XML";
inline constexpr const char* kStatsResponseFile = "STResponse.XML";
inline constexpr const char* kTrimTempFile = "trimTemp.flv";
inline constexpr const char* kVersionFile = "KivexVer.xml";
inline constexpr const char* kReportFile = "LumoraReport.XML";

// base + "/" + name, without doubling a trailing "/" of base.
std::string join(const std::string& base, const std::string& name);

// The user's local data folder (resolve("CSIDL_LOCAL_APPDATA")).
std::string defaultBaseFolder();

// Folders end in "/"; none of these creates anything.
std::string kivexFolder(const std::string& base);          // base/Kivex/
std::string workFolder(const std::string& base);           // base/Temp/Kivex/
std::string uploadFolder(const std::string& base);         // base/Temp/Kivex/UP/
std::string configFile(const std::string& base);           // base/Kivex/Kivex.xml
std::string statsFile(const std::string& base);            // base/Kivex/KvxStats.xml
std::string recentListFile(const std::string& base);       // base/Kivex/lumList.txt
std::string workFile(const std::string& base, bool avi);   // base/Temp/Kivex/KivexWrk.flv|.avi
// The MP4 recording's work file (base/Temp/Kivex/KivexWrk.mp4) when mp4, else as above.
std::string workFile(const std::string& base, bool avi, bool mp4);
std::string voiceOverFile(const std::string& base);        // base/Temp/Kivex/KivexWrk2.flv
std::string recordingMarkerFile(const std::string& base);  // base/Temp/Kivex/KivexWrk.recording
std::string logonResponseFile(const std::string& base);
std::string youtubeLogonResponseFile(const std::string& base);
std::string statsResponseFile(const std::string& base);
std::string trimTempFile(const std::string& base);
std::string versionFile(const std::string& base);
std::string reportFile(const std::string& base);

}  // namespace workpaths
