#pragma once
// The settings of both programs: "Kivex.xml" in base/Kivex/, loaded into typed
// fields named like the file's elements, written back with save().
#include <cstdint>
#include <string>

#include "common/config/WebService.h"

class TiXmlNode;

class CConfig {
public:
    // Which program carries the object: the identifier format and the
    // "defaultCommunity" default differ.
    enum class Program { Engine, Recorder };

    // The process's object. It starts with the defaults; the program's start-up
    // sets the program and base folder and then calls load().
    static CConfig& instance();

    explicit CConfig(Program program = Program::Engine);

    void setProgram(Program program);
    Program program() const { return program_; }
    // The base folder that holds Kivex/ and Temp/Kivex/; empty restores the
    // user's data folder.
    void setBaseFolder(const std::string& folder);
    std::string baseFolder() const;
    // base/Kivex/Kivex.xml
    std::string filePath() const;

    // Defaults, then the file, then the derived values. Never throws: a file that
    // cannot be read or parsed leaves the defaults (and says so in the log).
    void load();
    // Writes every setting, credentials included, replacing the file atomically.
    bool save();
    // The same without the identifier, the credentials and "filename"; for reports.
    bool saveForReport(const std::string& path);

    // base/Temp/Kivex/KivexWrk.flv, or .avi with alternateEncoding, .mp4 with mp4Recording.
    std::string workFilePath() const;
    // The work file when it existed at load time, else empty.
    std::string capturedRecordingPath() const { return capturedRecording_; }
    std::string workFolder() const;
    std::string programFolder() const;

    // Appends the `config` element (as the file holds it) under parent; forReport
    // leaves out what saveForReport() leaves out. For the error and usage reports.
    void appendTo(TiXmlNode& parent, bool forReport) const;

    // --- settings, in file order (defaults as a fresh installation has them) ---
    std::string version;  // as read; save() always writes this program's own version
    std::string LumoraID;
    // What a settings file without an account holds (the account fields are never empty).
    static constexpr const char* kNoUser = "nnnn";
    static constexpr const char* kNoPassword = "zzzz";

    std::string username = kNoUser;
    std::string logonPwd = kNoPassword;
    std::string uploadURL = kWebServiceHost;
    std::string uploadPath =
        "/app/service/login/wicket:interface/%3A4%3Aform%3A%3AIFormSubmitListener%3A%3A/";
    std::string zibPwd = "yyyy";
    std::string server = "localhost";
    std::string filename;
    std::string lumfolder;
    bool runFromStartup = true;
    bool desktopShortcut = true;
    bool secureConnect = true;
    bool improveZib = true;
    std::string runMode = "bar";
    std::string recordMode = "bar";
    std::string frameRate = "7";
    std::string compression = "lossy";
    std::string scaling = "hq";
    bool recordAudio = true;
    std::string recordingDevice = "0";
    std::string recordingDeviceName;
    int recordingDeviceCount = 0;
    std::string vncMode = "local";
    bool autoQuality = false;
    std::string wbxpos = "-1";
    std::string wbypos = "-1";
    int mbxpos = -1;
    int mbypos = -1;
    std::string loglevel = "123";
    int maxQuantizer = 16;
    std::string frameMode = "mirror";
    bool recordMouseHalo = true;
    bool recordCursorWhileTyping = true;
    int zoomKey = 120;
    int pauseKey = 121;
    int zoomLockKey = 376;
    int zoomWidth = 640;
    int zoomHeight = 480;
    // Letterboxed by default: a 16:9 screen in a 4:3 recording keeps its shape.
    bool preserveScaleRatio = true;
    int annotationKey = 379;
    int annotationColor = 65280;
    int annotationWidth = 3;
    int volume = 65535;
    // What a recording's sound is made of: "mic", "desktop" (what the default output
    // plays) or "both", mixed; and the desktop sound's level in the mix (0..65535).
    std::string soundSource = "mic";
    int desktopVolume = 65535;
    int lastMsgID = 0;
    int portNumber = 5900;
    int zoomColor = 16738367;
    int zoomLockColor = 65280;
    int skin = 2;
    bool recordPositionMap = false;
    bool kiosk = false;
    bool mirrorPrompt = true;
    bool resizeDesktop = false;
    // The display mode to switch to; when loaded without a value in the file, the
    // current one (0 when there was no display to ask, or before any load: the
    // recording then keeps the current mode).
    int resizeDesktopWidth = 0;
    int resizeDesktopHeight = 0;
    int resizeDesktopBpp = 0;
    int resizeDesktopHz = 0;
    bool alternateEncoding = false;
    // Record MP4 (H.264 + AAC) instead of FLV/AVI; its own rate and size, where 0x0 is
    // the screen's size.
    bool mp4Recording = false;
    std::string mp4FrameRate = "30";
    int mp4Width = 0;
    int mp4Height = 0;
    int recWidth = 640;
    int recHeight = 480;
    bool youtubeDefault = false;
    std::string youtubeUsername = kNoUser;
    std::string youtubePwd = kNoPassword;
    std::string languagePref = "en-US";
    std::int64_t usageReport = 0;
    bool countdown = true;
    bool startPaused = false;
    bool useQuickPicks = false;
    int defaultCommunity = 0;
    bool noDropPrompt = false;
    bool hwAccelOff = false;
    bool disableHotKeys = false;
    // Password of the local VNC server the engine starts (8 characters count).
    std::string localVncPwd = "lumoravn";
    // The update check's host ("name" or "name:port").
    std::string updateHost = kUpdateHost;
    // The video site's account (log-in) and upload hosts, and what identifies this
    // program there (issued by the video site to whoever runs the build).
    std::string youtubeAccountHost = kVideoSiteAccountHost;
    std::string youtubeUploadHost = kVideoSiteUploadHost;
    std::string youtubeClientId = kVideoSiteClientId;
    std::string youtubeDeveloperKey = kVideoSiteDeveloperKey;
    // The keys pressed and the clicks drawn into the video (off: keys are private).
    bool showKeysAndClicks = false;
    // The ScreenCast portal's token from the last Start (single use: replaced at
    // each recording); empty before the first.
    std::string portalRestoreToken;

    // --- derived at load, not stored ---
    bool versionChanged = true;    // the file's version differs from ours (or is missing)
    bool newFile = false;          // there was no file; defaults were used
    int recordingDeviceIndex = 0;  // integer value of recordingDevice
    bool localVnc = true;          // vncMode is "local"
    int wbx = -1;                  // integer values of wbxpos / wbypos
    int wby = -1;

private:
    struct Blank {};
    CConfig(Blank, Program program) : program_(program) {}
    void setDefaults();
    // The resizeDesktop* defaults: the current display mode (loading only).
    void displayModeDefaults();
    void applyDocument(const std::string& content);
    void postProcess();
    // False when a protected value could not be stored.
    bool buildInto(TiXmlNode& parent, bool report) const;
    bool writeDocument(const std::string& path, bool report);

    Program program_;
    std::string baseFolder_;
    std::string capturedRecording_;
};
