#include "common/folders/WorkRecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"

namespace workrecovery {

namespace fs = std::filesystem;

namespace {

// The marker holds one short line; anything longer is not ours.
constexpr std::size_t kMarkerMaxBytes = 256;
// Two recordings cut off in the same second get -2, -3 ... ; past this something is wrong.
constexpr int kMaxNameTries = 100;

std::string folderOf(const std::string& file) {
    const fs::path parent = fs::path(file).parent_path();
    return parent.empty() ? std::string("./") : parent.string() + "/";
}

std::string markerIn(const std::string& workFolder) {
    return workpaths::join(workFolder, workpaths::kRecordingMarkerFile);
}

// Only the two work file names are taken from a marker: its text must never point
// the move at another file.
bool isWorkFileName(const std::string& name) {
    const std::string base = workpaths::kWorkFileBase;
    return name == base + workpaths::kWorkFileExtFlv || name == base + workpaths::kWorkFileExtAvi ||
           name == base + workpaths::kWorkFileExtMp4;
}

std::string stampOf(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Moves file to a free recovered name; the name, or empty after logging why not.
std::string moveAside(const std::string& workFolder, const std::string& file, std::time_t started) {
    const std::string ext = fs::path(file).extension().string();
    const std::string stem = workpaths::join(workFolder, std::string(workpaths::kRecoveredPrefix) + stampOf(started));
    for (int i = 1; i <= kMaxNameTries; ++i) {
        const std::string target = stem + (i == 1 ? "" : "-" + std::to_string(i)) + ext;
        // link + unlink instead of rename: rename would replace a file of that name.
        if (::link(file.c_str(), target.c_str()) == 0) {
            if (::unlink(file.c_str()) != 0)
                logLine(2, "workrecovery - cannot remove " + file + " after keeping it as " + target + ": " +
                               std::strerror(errno));
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) {
            // No hard links here: a rename that checks first is the next best.
            std::error_code ec;
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            if (std::rename(file.c_str(), target.c_str()) == 0) return target;
        }
        logLine(2, "workrecovery - cannot keep " + file + " as " + target + ": " + std::strerror(errno));
        return {};
    }
    logLine(2, "workrecovery - no free name to keep " + file);
    return {};
}

}  // namespace

bool markOpen(const std::string& workFile) {
    const std::string folder = folderOf(workFile);
    const std::string marker = markerIn(folder);
    if (!fileio::writeFileAtomically(marker, fs::path(workFile).filename().string() + "\n", 0600)) {
        logLine(2, "workrecovery - cannot write " + marker + ": a cut-off recording will not be found");
        return false;
    }
    // The marker's name must survive a power loss too, or the next recording would
    // replace the file it was meant to keep.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void clearMark(const std::string& workFile) {
    const std::string marker = markerIn(folderOf(workFile));
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        logLine(2, "workrecovery - cannot remove " + marker + ": " + std::strerror(errno));
}

bool markerPresent(const std::string& workFolder) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(markerIn(workFolder), ec));
}

std::optional<Rescued> rescueDeadRecording(const std::string& workFolder) {
    const std::string marker = markerIn(workFolder);
    struct stat ms {};
    if (::lstat(marker.c_str(), &ms) != 0) return std::nullopt;

    std::string text;
    std::vector<std::string> names;
    if (S_ISREG(ms.st_mode) && fileio::readFile(marker, text, kMarkerMaxBytes) == fileio::ReadResult::Ok) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (isWorkFileName(text)) names.push_back(text);
    }
    if (names.empty()) {
        // A damaged marker still says that a recording died; look at both names.
        names = {std::string(workpaths::kWorkFileBase) + workpaths::kWorkFileExtFlv,
                 std::string(workpaths::kWorkFileBase) + workpaths::kWorkFileExtAvi,
                 std::string(workpaths::kWorkFileBase) + workpaths::kWorkFileExtMp4};
    }

    std::optional<Rescued> kept;
    bool failed = false;
    for (const auto& name : names) {
        const std::string file = workpaths::join(workFolder, name);
        struct stat fsb {};
        if (::lstat(file.c_str(), &fsb) != 0 || !S_ISREG(fsb.st_mode) || fsb.st_size == 0) continue;
        const std::string target = moveAside(workFolder, file, ms.st_mtime);
        if (target.empty()) {
            failed = true;
            continue;
        }
        logLine(2, "workrecovery - a recording was cut off (the engine ended while writing " + file +
                       "); kept as " + target);
        if (!kept) kept = Rescued{target, file};
    }
    if (!kept && !failed)
        logLine(3, "workrecovery - a recording was cut off before it wrote anything; nothing to keep");
    // Left in place after a failed move, the marker keeps the file from being
    // replaced by the next recording.
    if (!failed && ::unlink(marker.c_str()) != 0 && errno != ENOENT)
        logLine(2, "workrecovery - cannot remove " + marker + ": " + std::strerror(errno));
    return kept;
}

std::vector<std::string> recoveredFiles(const std::string& workFolder) {
    struct Found {
        std::string stamp;  // YYYYMMDD-HHMMSS: the recording's start
        int index = 1;      // 2, 3 ... for later ones of the same second
        std::string path;
    };
    std::vector<Found> found;
    const std::string prefix = workpaths::kRecoveredPrefix;
    std::error_code ec;
    for (fs::directory_iterator it(workFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        const std::string stem = it->path().stem().string();
        if (stem.rfind(prefix, 0) != 0) continue;
        if (ext != workpaths::kWorkFileExtFlv && ext != workpaths::kWorkFileExtAvi && ext != workpaths::kWorkFileExtMp4)
            continue;
        std::error_code sec;
        if (!it->is_regular_file(sec)) continue;
        Found f;
        const std::string rest = stem.substr(prefix.size());
        const std::size_t dash = rest.find('-', rest.find('-') + 1);
        f.stamp = rest.substr(0, dash);
        if (dash != std::string::npos) f.index = std::atoi(rest.c_str() + dash + 1);
        f.path = it->path().string();
        found.push_back(std::move(f));
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.index > b.index;
    });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

std::string noticeText(const Rescued& r) {
    return "The last recording was cut off when the engine stopped unexpectedly. It was kept as " + r.path +
           "; run \"lumora recover\" to finish it.";
}

}  // namespace workrecovery
