#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeDir() {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// XDG base folder from its variable, or HOME + fallback; relative values are ignored.
std::string xdgBase(const char* var, const char* fallback) {
    std::string v = env(var);
    if (!v.empty() && v.front() == '/') return v;
    std::string h = homeDir();
    return h.empty() ? std::string() : h + fallback;
}

bool isDir(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A user folder (videos, documents...) from user-dirs.dirs. The folder must exist:
// a desktop without a videos folder has none, and callers take their fallback.
std::optional<std::string> userDir(const std::string& key, const char* fallbackName) {
    const std::string home = homeDir();
    if (home.empty()) return std::nullopt;
    std::string found;
    std::ifstream in(xdgBase("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0)
            v = home + v.substr(5);
        else if (v.empty() || v.front() != '/')
            continue;
        found = v;
    }
    if (found.empty()) found = home + "/" + fallbackName;
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    // The XDG convention: a user folder equal to HOME means "not set up".
    if (found == home || !isDir(found)) return std::nullopt;
    return found;
}

}  // namespace

std::optional<std::string> specialFolderPath(int id) {
    switch (id) {
    case csidl::LOCAL_APPDATA: {
        auto p = xdgBase("XDG_DATA_HOME", "/.local/share");
        return p.empty() ? std::nullopt : std::optional(p);
    }
    case csidl::APPDATA: {
        auto p = xdgBase("XDG_CONFIG_HOME", "/.config");
        return p.empty() ? std::nullopt : std::optional(p);
    }
    case csidl::STARTUP: {
        auto p = xdgBase("XDG_CONFIG_HOME", "/.config");
        return p.empty() ? std::nullopt : std::optional(p + "/autostart");
    }
    case csidl::PROFILE: {
        auto h = homeDir();
        return h.empty() ? std::nullopt : std::optional(h);
    }
    case csidl::MYVIDEO: return userDir("XDG_VIDEOS_DIR", "Videos");
    case csidl::PERSONAL: return userDir("XDG_DOCUMENTS_DIR", "Documents");
    case csidl::DESKTOPDIRECTORY: return userDir("XDG_DESKTOP_DIR", "Desktop");
    case csidl::MYMUSIC: return userDir("XDG_MUSIC_DIR", "Music");
    case csidl::MYPICTURES: return userDir("XDG_PICTURES_DIR", "Pictures");
    case csidl::TEMPLATES: return userDir("XDG_TEMPLATES_DIR", "Templates");
    case csidl::PROGRAM_FILES: {
        // The install prefix: the folder above the programs' own folder.
        std::string p = programFolder();
        if (p.size() > 1) p.pop_back();
        auto slash = p.rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        return slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    default: return std::nullopt;
    }
}

std::string runtimeDir() {
    std::string base = env("XDG_RUNTIME_DIR");
    std::string dir = base.empty() || base.front() != '/'
                          ? "/tmp/lumora-" + std::to_string(::getuid())
                          : base + "/lumora";
    ::mkdir(dir.c_str(), 0700);
    // Only a folder we own and nobody else can enter is a safe place for locks
    // and doors; anything else (a planted symlink, a shared folder) is refused.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return dir;
}

std::string programFolder() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "./";
    buf.resize(static_cast<std::size_t>(n));
    auto slash = buf.rfind('/');
    return slash == std::string::npos ? "./" : buf.substr(0, slash + 1);
}

unsigned long currentThreadNumber() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace platform
