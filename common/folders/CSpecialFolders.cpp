/*
 * Maps the special-folder names stored in paths to real folders through a fixed name-to-number
 * table, and offers the small file operations both programs share: existence and size checks,
 * deletion, recursive folder creation, path splitting and locating the program and data folders.
 * The single object comes from instance() and holds no state, so its methods need no particular
 * order. A "/" at position 0 or 1 counts as no split point, both in path splitting and where
 * createFolder stops climbing.
 */
#include "common/folders/CSpecialFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log/Log.h"
#include "platform/Folders.h"

namespace {

// One table entry: a name as callers spell it and the number platform::specialFolderPath takes.
struct NamedFolder {
    const char* name;
    int number;
};

namespace c = platform::csidl;

// The names stored paths and callers use, with their standard numbers.
constexpr NamedFolder kFolders[] = {
    {"CSIDL_ALTSTARTUP", c::ALTSTARTUP},
    {"CSIDL_APPDATA", c::APPDATA},
    {"CSIDL_BITBUCKET", c::BITBUCKET},
    {"CSIDL_CDBURN_AREA", c::CDBURN_AREA},
    {"CSIDL_COMMON_ALTSTARTUP", c::COMMON_ALTSTARTUP},
    {"CSIDL_COMMON_APPDATA", c::COMMON_APPDATA},
    {"CSIDL_COMMON_DESKTOPDIRECTORY", c::COMMON_DESKTOPDIRECTORY},
    {"CSIDL_COMMON_DOCUMENTS", c::COMMON_DOCUMENTS},
    {"CSIDL_COMMON_FAVORITES", c::COMMON_FAVORITES},
    {"CSIDL_COMMON_MUSIC", c::COMMON_MUSIC},
    {"CSIDL_COMMON_PICTURES", c::COMMON_PICTURES},
    {"CSIDL_COMMON_PROGRAMS", c::COMMON_PROGRAMS},
    {"CSIDL_COMMON_STARTMENU", c::COMMON_STARTMENU},
    {"CSIDL_COMMON_STARTUP", c::COMMON_STARTUP},
    {"CSIDL_COMMON_TEMPLATES", c::COMMON_TEMPLATES},
    {"CSIDL_COMMON_VIDEO", c::COMMON_VIDEO},
    {"CSIDL_CONTROLS", c::CONTROLS},
    {"CSIDL_COOKIES", c::COOKIES},
    {"CSIDL_DESKTOP", c::DESKTOP},
    {"CSIDL_DESKTOPDIRECTORY", c::DESKTOPDIRECTORY},
    {"CSIDL_DRIVES", c::DRIVES},
    {"CSIDL_FAVORITES", c::FAVORITES},
    {"CSIDL_FONTS", c::FONTS},
    {"CSIDL_HISTORY", c::HISTORY},
    {"CSIDL_INTERNET", c::INTERNET},
    {"CSIDL_INTERNET_CACHE", c::INTERNET_CACHE},
    {"CSIDL_LOCAL_APPDATA", c::LOCAL_APPDATA},
    {"CSIDL_MYDOCUMENTS", c::MYDOCUMENTS},
    {"CSIDL_MYMUSIC", c::MYMUSIC},
    {"CSIDL_MYPICTURES", c::MYPICTURES},
    {"CSIDL_MYVIDEO", c::MYVIDEO},
    {"CSIDL_NETHOOD", c::NETHOOD},
    {"CSIDL_NETWORK", c::NETWORK},
    {"CSIDL_PERSONAL", c::PERSONAL},
    {"CSIDL_PRINTERS", c::PRINTERS},
    {"CSIDL_PRINTHOOD", c::PRINTHOOD},
    {"CSIDL_PROFILE", c::PROFILE},
    {"CSIDL_PROFILES", c::PROFILES},
    {"CSIDL_PROGRAM_FILES", c::PROGRAM_FILES},
    {"CSIDL_PROGRAM_FILES_COMMON", c::PROGRAM_FILES_COMMON},
    {"CSIDL_PROGRAMS", c::PROGRAMS},
    {"CSIDL_RECENT", c::RECENT},
    {"CSIDL_SENDTO", c::SENDTO},
    {"CSIDL_STARTMENU", c::STARTMENU},
    {"CSIDL_STARTUP", c::STARTUP},
    {"CSIDL_SYSTEM", c::SYSTEM},
    {"CSIDL_TEMPLATES", c::TEMPLATES},
    {"CSIDL_WINDOWS", c::WINDOWS},
};
// Keeps the table in step with the count of known names the header promises.
static_assert(std::size(kFolders) == 48);

// Position of the separator that splits folder and name, or npos when the text
// is to be taken whole (no "/" or one at the very start).
std::size_t splitPoint(const std::string& path) {
    // Example: "ab/c" splits at 2 into "ab/" and "c"; "/abc" has its slash at 0, so both parts
    // return the whole text.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash < 2) return std::string::npos;
    return slash;
}

}  // namespace

CSpecialFolders& CSpecialFolders::instance() {
    static CSpecialFolders folders;
    return folders;
}

int CSpecialFolders::folderNumber(const std::string& name) {
    // Linear scan with exact, case-sensitive comparison.
    for (const auto& f : kFolders)
        if (name == f.name) return f.number;
    return -1;
}

std::string CSpecialFolders::resolve(const std::string& text) const {
    // rfind from position 0 is a prefix test: only texts beginning with "CSIDL_" reach the table.
    if (text.rfind("CSIDL_", 0) != 0) return text;
    const int number = folderNumber(text);
    // An unknown name gives -1 and CSIDL_DESKTOP gives 0; both return the caller's text unchanged,
    // as does a folder the platform cannot supply.
    if (number <= 0) return text;
    auto path = platform::specialFolderPath(number);
    return path ? *path : text;
}

bool CSpecialFolders::exists(const std::string& path) const {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::int64_t CSpecialFolders::fileSize(const std::string& path) const {
    struct stat st {};
    // stat follows links, so a link reports its target's size; folders and missing paths give 0.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

bool CSpecialFolders::deleteFile(const std::string& path) const {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is unlinked rather than its target, and a
    // link to a folder is not refused.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        logLine(2, "CSpecialFolders::deleteFile - refusing to delete a folder: " + path);
        return false;
    }
    // A file without write permission is removed all the same: unlink needs only
    // the folder's permission, which is what clearing a read-only mark amounts to.
    if (::unlink(path.c_str()) != 0) {
        logLine(2, "CSpecialFolders::deleteFile - unable to delete " + path + ": " +
                       std::strerror(errno));
        return false;
    }
    return true;
}

void CSpecialFolders::createFolder(const std::string& path) const {
    std::string folder = path;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty() || exists(folder)) return;
    // Parents are made before the child: "/a/b/" becomes "/a/b", recurses on "/a" (slash at 0
    // stops the climb), makes "/a", then "/a/b". An existing folder ends the recursion early.
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash >= 2) createFolder(folder.substr(0, slash));
    ::mkdir(folder.c_str(), 0777);  // the umask decides; errors show up in exists()
}

std::string CSpecialFolders::fileNamePart(const std::string& path) {
    const std::size_t at = splitPoint(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string CSpecialFolders::folderPart(const std::string& path) {
    const std::size_t at = splitPoint(path);
    return at == std::string::npos ? path : path.substr(0, at + 1);
}

std::string CSpecialFolders::programFolder() const { return platform::programFolder(); }

std::string CSpecialFolders::dataFolder() const {
    // A set, non-empty LUMORA_DATA_DIR wins without any existence check; a missing trailing "/" is
    // added.
    if (const char* named = std::getenv("LUMORA_DATA_DIR"); named && *named) {
        std::string folder = named;
        if (folder.back() != '/') folder += '/';
        return folder;
    }
    const std::string program = programFolder();
    // <prefix>/bin/../share/lumora, written without the "..": it shows up in logs.
    std::string prefix = program.substr(0, program.size() - 1);
    const std::size_t slash = prefix.rfind('/');
    prefix = slash == std::string::npos ? program + ".." : prefix.substr(0, slash);
    const std::string installed = prefix + "/share/lumora/";
    // Only when LumLang.xml is present there is the installed folder used; otherwise the program
    // folder is returned.
    if (exists(installed + "LumLang.xml")) return installed;
    return program;
}
