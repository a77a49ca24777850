#pragma once
// The update check: fetches the version file from the update host, delivers news
// for this version (34, and 54 once lastMsgID was raised and saved), announces a
// newer version (25) and downloads its installer in the background (26 once it is
// there and matches the size and SHA-256 the version file gives). When there is
// no update it sends the usage report if the reporting interval is due. The
// engine never runs the installer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/NetContext.h"
#include "engine/net/NetThread.h"

namespace net {

// Major, minor, rest: each the number its leading digits give (0 for "BETA").
struct VersionNumber {
    long major = 0, minor = 0, rest = 0;
    static VersionNumber parse(const std::string& text);
    int compare(const VersionNumber& o) const;
};

struct UpdateInfo {
    std::string installerUrl;  // empty: no update
    std::string version;
    std::int64_t installerSize = -1;  // from the version file, -1 when not given
    std::string installerSha256;      // lowercase hex, empty when not given
    std::vector<std::string> news;
    int interval = -1;  // usage report interval in days, -1 when none
    int highestMessage = 0;
};

// Reads a version file's text for this version (current: "2.5.BETA"); news
// above lastMsgID. False when the text is not a version file.
bool parseVersionFile(const std::string& content, const std::string& current, int lastMsgID, UpdateInfo& info);

// The installer's file name from its address when the address is on host and
// the name is a plain file name; empty otherwise. secure tells whether the
// address asks for https, which the download then keeps.
std::string installerPathOnHost(const std::string& url, const std::string& host, std::string& fileName,
                                bool* secure = nullptr);

class CFileDownLoaderThread : public NetThread {
public:
    // lastUsageReport: seconds since 1970 of the last usage report, kept by the
    // owner across runs (0: none yet); null: never send one.
    CFileDownLoaderThread(NetContext& ctx, std::atomic<std::int64_t>* lastUsageReport);
    // As a job of the engine: its own copy of the settings, and the news it has shown
    // are remembered (lastMsgID) by the engine's main thread through rememberNews,
    // which alone writes the settings.
    using RememberNews = std::function<void(int highestMessage)>;
    CFileDownLoaderThread(std::shared_ptr<JobSettings> settings, std::atomic<std::int64_t>* lastUsageReport,
                          RememberNews rememberNews);

    // What one run did, for a caller that runs it on its own thread.
    struct RunResult {
        bool checked = false;  // the version file was read
        UpdateInfo info;
        std::string installer;  // local path of a matching installer, else empty
    };
    // The thread's body on the calling thread.
    RunResult runOnce();

    // The check itself (on the calling thread); true when the version file was read.
    bool checkForUpdates(UpdateInfo& info);
    // Downloads (or finds) the installer; its local path, or empty.
    std::string downloadInstaller(const UpdateInfo& info);

    // Versions of the file are 1 KB; anything this large is not one.
    static constexpr std::uint64_t kMaxVersionFileBytes = 1 << 20;
    // Installers are tens of megabytes; an answer that never ends stops here.
    static constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;
    static constexpr const char* kVersionPath = "/lumora/kivexver.xml";
    static constexpr const char* kFamily = "A";

protected:
    void run() override;

private:
    std::shared_ptr<JobSettings> settings_;  // null when the caller's context is used
    NetContext& ctx_;
    std::atomic<std::int64_t>* lastUsageReport_;
    RememberNews rememberNews_;  // null: the settings are written here (one thread)
};

}  // namespace net
