/*
 * Holds the program's settings in a single CConfig and moves them to and from an XML file. One
 * table, kSettings, pairs each element name with a member pointer, a kind and flags. load resets
 * to defaults, applies each known element of the file, then normalizes the result in postProcess;
 * a missing or damaged file leaves the defaults. buildInto walks the same table in file order to
 * write either the saved file or a report, skipping entries by flag. Protected values are
 * encrypted by the platform and stored as base64; one that cannot be encrypted is left out rather
 * than written in plain text.
 */
#include "common/config/CConfig.h"

#include <tinyxml.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <strings.h>
#include <variant>

#include "common/Version.h"
#include "common/config/Base64.h"
#include "common/config/XmlUtil.h"
#include "common/folders/CSpecialFolders.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "platform/DisplayMode.h"
#include "platform/Protect.h"

namespace {

// A settings file is a few kilobytes; anything this big is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Protected values decode to at most this many bytes; longer text cannot be ours.
constexpr std::size_t kMaxProtectedBytes = 2048;
// Base64 line length of protected values, lines joined by CR LF.
constexpr std::size_t kProtectedLineLength = 72;

// Kind chooses how an element's text is read and written. It must match the member type held in
// the variant: field<T> uses std::get, which throws bad_variant_access on a mismatch.
enum class Kind { Text, Protected, Bool, Int, Int64, Version, Filename };

// Cred: written only with credentials (save, not the report). Kiosk: not written
// while kiosk is on. NoReport: also left out of the report.
enum Flags : unsigned { kNone = 0, kCred = 1, kKiosk = 2, kNoReport = 4 };

using Member = std::variant<std::string CConfig::*, bool CConfig::*, int CConfig::*,
                            std::int64_t CConfig::*>;

// name is both the element written and the key matched on load, so each name must be unique in the
// table.
struct Setting {
    const char* name;
    Kind kind;
    Member member;
    unsigned flags = kNone;
};

// File order.
const Setting kSettings[] = {
    {"version", Kind::Version, &CConfig::version},
    {"LumoraID", Kind::Text, &CConfig::LumoraID, kNoReport},
    {"username", Kind::Text, &CConfig::username, kCred | kKiosk},
    {"logonPwd", Kind::Protected, &CConfig::logonPwd, kCred | kKiosk},
    {"uploadURL", Kind::Text, &CConfig::uploadURL},
    {"uploadPath", Kind::Text, &CConfig::uploadPath},
    {"zibPwd", Kind::Protected, &CConfig::zibPwd, kCred},
    {"server", Kind::Text, &CConfig::server},
    {"filename", Kind::Filename, &CConfig::filename, kNoReport},
    {"lumfolder", Kind::Text, &CConfig::lumfolder},
    {"runFromStartup", Kind::Bool, &CConfig::runFromStartup},
    {"desktopShortcut", Kind::Bool, &CConfig::desktopShortcut},
    {"secureConnect", Kind::Bool, &CConfig::secureConnect},
    {"improveZib", Kind::Bool, &CConfig::improveZib},
    {"runMode", Kind::Text, &CConfig::runMode},
    {"recordMode", Kind::Text, &CConfig::recordMode},
    {"frameRate", Kind::Text, &CConfig::frameRate},
    {"compression", Kind::Text, &CConfig::compression},
    {"scaling", Kind::Text, &CConfig::scaling},
    {"recordAudio", Kind::Bool, &CConfig::recordAudio},
    {"recordingDevice", Kind::Text, &CConfig::recordingDevice},
    {"recordingDeviceName", Kind::Text, &CConfig::recordingDeviceName},
    {"recordingDeviceCount", Kind::Int, &CConfig::recordingDeviceCount},
    {"vncMode", Kind::Text, &CConfig::vncMode},
    {"autoQuality", Kind::Bool, &CConfig::autoQuality},
    {"wbxpos", Kind::Text, &CConfig::wbxpos},
    {"wbypos", Kind::Text, &CConfig::wbypos},
    {"mbxpos", Kind::Int, &CConfig::mbxpos},
    {"mbypos", Kind::Int, &CConfig::mbypos},
    {"loglevel", Kind::Text, &CConfig::loglevel},
    {"maxQuantizer", Kind::Int, &CConfig::maxQuantizer},
    {"frameMode", Kind::Text, &CConfig::frameMode},
    {"recordMouseHalo", Kind::Bool, &CConfig::recordMouseHalo},
    {"recordCursorWhileTyping", Kind::Bool, &CConfig::recordCursorWhileTyping},
    {"zoomKey", Kind::Int, &CConfig::zoomKey},
    {"pauseKey", Kind::Int, &CConfig::pauseKey},
    {"zoomLockKey", Kind::Int, &CConfig::zoomLockKey},
    {"zoomWidth", Kind::Int, &CConfig::zoomWidth},
    {"zoomHeight", Kind::Int, &CConfig::zoomHeight},
    {"preserveScaleRatio", Kind::Bool, &CConfig::preserveScaleRatio},
    {"annotationKey", Kind::Int, &CConfig::annotationKey},
    {"annotationColor", Kind::Int, &CConfig::annotationColor},
    {"annotationWidth", Kind::Int, &CConfig::annotationWidth},
    {"volume", Kind::Int, &CConfig::volume},
    {"soundSource", Kind::Text, &CConfig::soundSource},
    {"desktopVolume", Kind::Int, &CConfig::desktopVolume},
    {"lastMsgID", Kind::Int, &CConfig::lastMsgID},
    {"portNumber", Kind::Int, &CConfig::portNumber},
    {"zoomColor", Kind::Int, &CConfig::zoomColor},
    {"zoomLockColor", Kind::Int, &CConfig::zoomLockColor},
    {"skin", Kind::Int, &CConfig::skin},
    {"recordPositionMap", Kind::Bool, &CConfig::recordPositionMap},
    {"kiosk", Kind::Bool, &CConfig::kiosk},
    {"mirrorPrompt", Kind::Bool, &CConfig::mirrorPrompt},
    {"resizeDesktop", Kind::Bool, &CConfig::resizeDesktop},
    {"resizeDesktopWidth", Kind::Int, &CConfig::resizeDesktopWidth},
    {"resizeDesktopHeight", Kind::Int, &CConfig::resizeDesktopHeight},
    {"resizeDesktopBpp", Kind::Int, &CConfig::resizeDesktopBpp},
    {"resizeDesktopHz", Kind::Int, &CConfig::resizeDesktopHz},
    {"alternateEncoding", Kind::Bool, &CConfig::alternateEncoding},
    {"mp4Recording", Kind::Bool, &CConfig::mp4Recording},
    {"mp4FrameRate", Kind::Text, &CConfig::mp4FrameRate},
    {"mp4Width", Kind::Int, &CConfig::mp4Width},
    {"mp4Height", Kind::Int, &CConfig::mp4Height},
    {"recWidth", Kind::Int, &CConfig::recWidth},
    {"recHeight", Kind::Int, &CConfig::recHeight},
    {"youtubeDefault", Kind::Bool, &CConfig::youtubeDefault, kKiosk},
    {"youtubeUsername", Kind::Text, &CConfig::youtubeUsername, kCred | kKiosk},
    {"youtubePwd", Kind::Protected, &CConfig::youtubePwd, kCred | kKiosk},
    {"languagePref", Kind::Text, &CConfig::languagePref},
    {"usageReport", Kind::Int64, &CConfig::usageReport},
    {"countdown", Kind::Bool, &CConfig::countdown},
    {"startPaused", Kind::Bool, &CConfig::startPaused},
    {"useQuickPicks", Kind::Bool, &CConfig::useQuickPicks},
    {"defaultCommunity", Kind::Int, &CConfig::defaultCommunity},
    {"noDropPrompt", Kind::Bool, &CConfig::noDropPrompt},
    {"hwAccelOff", Kind::Bool, &CConfig::hwAccelOff},
    {"disableHotKeys", Kind::Bool, &CConfig::disableHotKeys},
    {"localVncPwd", Kind::Protected, &CConfig::localVncPwd, kCred},
    {"updateHost", Kind::Text, &CConfig::updateHost},
    {"youtubeAccountHost", Kind::Text, &CConfig::youtubeAccountHost},
    {"youtubeUploadHost", Kind::Text, &CConfig::youtubeUploadHost},
    {"youtubeClientId", Kind::Text, &CConfig::youtubeClientId, kCred},
    {"youtubeDeveloperKey", Kind::Protected, &CConfig::youtubeDeveloperKey, kCred},
    {"showKeysAndClicks", Kind::Bool, &CConfig::showKeysAndClicks},
    // Lets the screen-sharing portal of a Wayland desktop skip its chooser: kept
    // like a password.
    {"portalRestoreToken", Kind::Protected, &CConfig::portalRestoreToken, kCred},
};

// Names of older files: plain text, read into the protected values, never written.
struct LegacyName {
    // Accepted only when reading.
    const char* name;
    // The plain text lands here and is written protected, under the current name, on the next
    // save.
    std::string CConfig::*member;
};
const LegacyName kLegacy[] = {
    {"logonPassword", &CConfig::logonPwd},
    {"zibPassword", &CConfig::zibPwd},
    {"youtubePassword", &CConfig::youtubePwd},
};

// Written as an XML comment at the top of the application element.
const char* const kComment = " Settings for Lumora ";

// Reaches the member the variant points to; T must be the alternative the variant holds.
template <typename T>
T& field(CConfig& c, const Member& m) {
    return c.*std::get<T CConfig::*>(m);
}

template <typename T>
const T& field(const CConfig& c, const Member& m) {
    return c.*std::get<T CConfig::*>(m);
}

// Missing text reads as true, and only a case-insensitive "false" is false. For example, "0" and
// "no" both give true.
bool readBool(const char* text) { return !text || ::strcasecmp(text, "false") != 0; }

// Every failed step gives an empty value rather than an error: no text, bad base64, more than 2048
// bytes, or a failed unprotect. A damaged entry therefore just resets.
std::string readProtected(const char* text) {
    if (!text) return {};
    auto blob = base64::decode(text, kMaxProtectedBytes);
    if (!blob) return {};
    auto plain = platform::unprotectData(*blob);
    if (!plain) return {};
    // The stored plaintext ends in a NUL; the value is what comes before it.
    return plain->substr(0, plain->find('\0'));
}

std::optional<std::string> writeProtected(const std::string& value) {
    // A NUL is appended before protecting, matching what readProtected strips off after the first
    // NUL.
    auto blob = platform::protectData(value + std::string(1, '\0'));
    if (!blob) return std::nullopt;
    return base64::encode(*blob, kProtectedLineLength);
}

void addElement(TiXmlElement& parent, const char* name, const std::string& text) {
    TiXmlElement e(name);
    e.InsertEndChild(TiXmlText(text));
    parent.InsertEndChild(e);
}

// Fills 16 bytes from random_device, four per 32-bit draw, lowest byte first.
std::string newLumoraId(CConfig::Program program) {
    std::random_device rd;
    std::array<unsigned char, 16> id{};
    for (std::size_t i = 0; i < id.size(); i += 4) {
        const unsigned v = rd();
        for (std::size_t k = 0; k < 4; ++k) id[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // A random (version 4, RFC 4122 variant) identifier, as a new GUID is.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
    std::string hex;
    char buf[3];
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The recorder's id gets dashes before bytes 4, 6 and 8, grouping hex digits 8-4-4-16 into
        // 35 characters. Other programs get 32 plain hex digits.
        if (program == CConfig::Program::Recorder && (i == 4 || i == 6 || i == 8)) hex += '-';
        // buf holds two hex digits and the terminating NUL.
        std::snprintf(buf, sizeof buf, "%02x", id[i]);
        hex += buf;
    }
    return hex;
}

}  // namespace

// Built once, on first use; its constructor runs setDefaults.
CConfig& CConfig::instance() {
    static CConfig config;
    return config;
}

// Defaults are applied at construction, so the object is usable before any load.
CConfig::CConfig(Program program) : program_(program) { setDefaults(); }

void CConfig::setProgram(Program program) {
    program_ = program;
    // Only defaultCommunity depends on the program here. The id format is chosen later, when
    // newLumoraId runs.
    defaultCommunity = program_ == Program::Recorder ? -1 : 0;
}

void CConfig::setBaseFolder(const std::string& folder) {
    baseFolder_ = folder;
    while (baseFolder_.size() > 1 && baseFolder_.back() == '/') baseFolder_.pop_back();
}

std::string CConfig::baseFolder() const {
    // An empty base folder means the work paths default.
    return baseFolder_.empty() ? workpaths::defaultBaseFolder() : baseFolder_;
}

std::string CConfig::filePath() const { return workpaths::configFile(baseFolder()); }

std::string CConfig::workFolder() const { return workpaths::workFolder(baseFolder()); }

std::string CConfig::workFilePath() const {
    return workpaths::workFile(baseFolder(), alternateEncoding, mp4Recording);
}

std::string CConfig::programFolder() const { return CSpecialFolders::instance().programFolder(); }

void CConfig::setDefaults() {
    // Resets every field by copying a Blank-constructed object, then restores baseFolder_ so a
    // reset keeps the chosen location.
    CConfig fresh(Blank{}, program_);
    fresh.baseFolder_ = baseFolder_;
    *this = fresh;

    auto& folders = CSpecialFolders::instance();
    // A result equal to the name asked for counts as unresolved, and the next name is tried,
    // ending at the base folder.
    std::string videos = folders.resolve("CSIDL_MYVIDEO");
    if (videos == "CSIDL_MYVIDEO") videos = folders.resolve("CSIDL_PERSONAL");
    if (videos == "CSIDL_PERSONAL") videos = folders.resolve("CSIDL_PROFILE");
    if (videos == "CSIDL_PROFILE") videos = baseFolder();
    lumfolder = workpaths::join(videos, workpaths::kKivexFolder);
    // The recordings folder is created as soon as defaults are set, even before any file is read.
    folders.createFolder(lumfolder);

    // The reset time in seconds since the epoch.
    usageReport = static_cast<std::int64_t>(std::time(nullptr));
    defaultCommunity = program_ == Program::Recorder ? -1 : 0;
    // Stays true until a file carrying the current version text is read.
    versionChanged = true;
    newFile = false;
}

void CConfig::displayModeDefaults() {
    // The display mode to record in defaults to the one in use; with no display
    // to ask (a tool without DISPLAY) it stays 0, which the recording reads as
    // "keep the current mode". Asked once per load, not per defaults reset.
    if (!std::getenv("DISPLAY")) return;
    platform::DisplayMode display;
    platform::DisplayModeInfo mode;
    // A nonzero result leaves the resize fields at their defaults.
    if (display.current(mode) != 0) return;
    resizeDesktopWidth = mode.width;
    resizeDesktopHeight = mode.height;
    resizeDesktopBpp = mode.bitsPerPixel;
    resizeDesktopHz = mode.refreshHz;
}

// Throws on XML that cannot be parsed, or on a root that is not config or has no application
// child; load catches this and falls back to defaults. Unknown elements are ignored, and a setting
// missing from the file keeps its default.
void CConfig::applyDocument(const std::string& content) {
    TiXmlDocument doc;
    std::string error;
    if (!xmlutil::parse(content, doc, error)) throw std::runtime_error(error);
    TiXmlElement* root = doc.RootElement();
    TiXmlElement* app =
        root && root->ValueStr() == "config" ? root->FirstChildElement("application") : nullptr;
    if (!app) throw std::runtime_error("no config/application element");

    for (TiXmlElement* e = app->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string& name = e->ValueStr();
        const char* text = e->GetText();
        for (const auto& s : kSettings) {
            if (name != s.name) continue;
            switch (s.kind) {
            case Kind::Version:
                version = text ? text : "";
                // Any stored version other than the current text, an empty one included, marks the
                // version as changed.
                versionChanged = version != kVersionText;
                break;
            case Kind::Text:
            // Filename is read like text, but postProcess clears it afterwards.
            case Kind::Filename: field<std::string>(*this, s.member) = text ? text : ""; break;
            case Kind::Protected: field<std::string>(*this, s.member) = readProtected(text); break;
            case Kind::Bool: field<bool>(*this, s.member) = readBool(text); break;
            case Kind::Int: field<int>(*this, s.member) = xmlutil::parseInt(text); break;
            case Kind::Int64: field<std::int64_t>(*this, s.member) = xmlutil::parseInt64(text); break;
            }
            // Stops at the first match, which relies on table names being unique.
            break;
        }
        // Legacy names are checked separately, so when an old and a new element are both present,
        // whichever comes later in the file wins. Legacy text is taken as is, not decoded.
        for (const auto& l : kLegacy)
            if (name == l.name) this->*l.member = text ? text : "";
    }
}

void CConfig::postProcess() {
    // An empty logon password is replaced by the kNoPassword marker.
    if (logonPwd.empty()) logonPwd = kNoPassword;
    if (recordingDevice.empty()) recordingDevice = "0";
    // The numeric index is derived from the text after the empty case becomes "0".
    recordingDeviceIndex = xmlutil::parseInt(recordingDevice.c_str());
    if (vncMode.empty()) vncMode = "local";
    localVnc = vncMode == "local";
    // -1 stands for no saved window position.
    wbx = wbxpos.empty() ? -1 : xmlutil::parseInt(wbxpos.c_str());
    wby = wbypos.empty() ? -1 : xmlutil::parseInt(wbypos.c_str());
    // Out-of-range values reset to 2; for example, 0 or 4 becomes 2.
    if (skin < 1 || skin > 3) skin = 2;
    if (frameMode.empty()) frameMode = "mirror";
    if (soundSource != "desktop" && soundSource != "both") soundSource = "mic";
    // Keeps the value within 0..65535, replacing anything outside with full volume.
    if (desktopVolume < 0 || desktopVolume > 65535) desktopVolume = 65535;
    // On a public computer the video site is never the default destination.
    youtubeDefault = youtubeDefault && !kiosk;

    // An id is generated only when none was stored; the next save keeps it.
    if (LumoraID.empty()) LumoraID = newLumoraId(program_);

    // The filename never carries over from the file; it is saved as "unused".
    filename.clear();
    auto& folders = CSpecialFolders::instance();
    folders.createFolder(workFolder());
    const std::string work = workFilePath();
    // Records the work file path only if that file exists at load time, otherwise an empty string.
    capturedRecording_ = folders.exists(work) ? work : std::string();
}

// Every exception inside is caught and logged, so a caller always ends with usable settings.
void CConfig::load() {
    try {
        setDefaults();
        // Must follow setDefaults, which overwrites the resize fields with blank values.
        displayModeDefaults();
        const std::string path = filePath();
        std::string content;
        switch (fileio::readFile(path, content, kMaxFileBytes)) {
        case fileio::ReadResult::Missing:
            // newFile is set only when no file exists, not when reading fails.
            newFile = true;
            logLine(5, "CConfig::load - no settings file " + path + ", using defaults");
            break;
        case fileio::ReadResult::Failed:
            logLine(2, "CConfig::load - unable to read settings file " + path +
                           ", using defaults");
            break;
        case fileio::ReadResult::Ok:
            try {
                applyDocument(content);
                logLine(5, "CConfig::load - settings loaded from " + path);
            } catch (const std::exception& e) {
                // The document may have been partly applied before the throw, so the defaults are
                // restored in full. The display mode is asked again because setDefaults wiped it.
                setDefaults();
                displayModeDefaults();
                logLine(2, "CConfig::load - settings file " + path + " is damaged (" +
                               e.what() + "), using defaults");
            }
            break;
        }
        // Runs in every case, so defaults are normalized the same way as loaded values.
        postProcess();
    } catch (const std::exception& e) {
        logLine(2, std::string("CConfig::load - unexpected error: ") + e.what());
    } catch (...) {
        logLine(2, "CConfig::load - unexpected error");
    }
}

// A report leaves out kCred and kNoReport entries; kiosk mode leaves out kKiosk entries in both
// kinds of output. Returns false when any protected value could not be encrypted.
bool CConfig::buildInto(TiXmlNode& parent, bool report) const {
    const bool credentials = !report;
    bool complete = true;
    TiXmlElement config("config");
    TiXmlElement app("application");
    app.InsertEndChild(TiXmlComment(kComment));
    for (const auto& s : kSettings) {
        if ((s.flags & kCred) && !credentials) continue;
        if ((s.flags & kKiosk) && kiosk) continue;
        if ((s.flags & kNoReport) && report) continue;
        switch (s.kind) {
        // Always writes the running version, not the one loaded, so the next load sees no version
        // change.
        case Kind::Version: addElement(app, s.name, kVersionText); break;
        // The filename itself is never saved; a fixed placeholder keeps the element present.
        case Kind::Filename: addElement(app, s.name, "unused"); break;
        case Kind::Text: addElement(app, s.name, field<std::string>(*this, s.member)); break;
        case Kind::Protected: {
            auto text = writeProtected(field<std::string>(*this, s.member));
            if (text) {
                addElement(app, s.name, *text);
            } else {
                // Never fall back to plain text: the value is simply not stored.
                complete = false;
                logLine(2, std::string("CConfig::save - unable to protect ") + s.name +
                               ", value not stored");
            }
            break;
        }
        case Kind::Bool:
            addElement(app, s.name, field<bool>(*this, s.member) ? "true" : "false");
            break;
        case Kind::Int: addElement(app, s.name, std::to_string(field<int>(*this, s.member))); break;
        case Kind::Int64:
            addElement(app, s.name, std::to_string(field<std::int64_t>(*this, s.member)));
            break;
        }
    }
    config.InsertEndChild(app);
    parent.InsertEndChild(config);
    return complete;
}

// Whether the output is complete is dropped here; only writeDocument reports it.
void CConfig::appendTo(TiXmlNode& parent, bool forReport) const { buildInto(parent, forReport); }

bool CConfig::writeDocument(const std::string& path, bool report) {
    try {
        TiXmlDocument doc;
        // The XML declaration comes before the config element.
        doc.InsertEndChild(TiXmlDeclaration("1.0", "utf-8", ""));
        const bool complete = buildInto(doc, report);
        // The target folder is created first so a fresh install can write its first file.
        CSpecialFolders::instance().createFolder(CSpecialFolders::folderPart(path));
        // The file names the user's accounts; only the user reads it.
        if (!fileio::writeFileAtomically(path, xmlutil::print(doc), 0600)) {
            logLine(2, "CConfig::save - unable to write " + path);
            return false;
        }
        // True only when the file was written and every protected value went in. False with a
        // written file means some protected entries are missing.
        return complete;
    } catch (const std::exception& e) {
        logLine(2, std::string("CConfig::save - error: ") + e.what());
        return false;
    }
}

bool CConfig::save() { return writeDocument(filePath(), false); }

// Every Protected setting carries kCred, so a report contains no protected values; it is still
// written with mode 0600.
bool CConfig::saveForReport(const std::string& path) { return writeDocument(path, true); }
