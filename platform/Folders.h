#pragma once
// Where things live on this desktop: XDG folders for the special-folder numbers,
// the per-user runtime folder, the running program's folder, thread numbers.
#include <optional>
#include <string>

namespace platform {

// Standard special-folder numbers (the values the stored paths and callers use).
namespace csidl {
constexpr int DESKTOP = 0x0000, INTERNET = 0x0001, PROGRAMS = 0x0002, CONTROLS = 0x0003,
    PRINTERS = 0x0004, PERSONAL = 0x0005, MYDOCUMENTS = 0x0005, FAVORITES = 0x0006,
    STARTUP = 0x0007, RECENT = 0x0008, SENDTO = 0x0009, BITBUCKET = 0x000a, STARTMENU = 0x000b,
    MYMUSIC = 0x000d, MYVIDEO = 0x000e, DESKTOPDIRECTORY = 0x0010, DRIVES = 0x0011,
    NETWORK = 0x0012, NETHOOD = 0x0013, FONTS = 0x0014, TEMPLATES = 0x0015,
    COMMON_STARTMENU = 0x0016, COMMON_PROGRAMS = 0x0017, COMMON_STARTUP = 0x0018,
    COMMON_DESKTOPDIRECTORY = 0x0019, APPDATA = 0x001a, PRINTHOOD = 0x001b,
    LOCAL_APPDATA = 0x001c, ALTSTARTUP = 0x001d, COMMON_ALTSTARTUP = 0x001e,
    COMMON_FAVORITES = 0x001f, INTERNET_CACHE = 0x0020, COOKIES = 0x0021, HISTORY = 0x0022,
    COMMON_APPDATA = 0x0023, WINDOWS = 0x0024, SYSTEM = 0x0025, PROGRAM_FILES = 0x0026,
    MYPICTURES = 0x0027, PROFILE = 0x0028, PROGRAM_FILES_COMMON = 0x002b,
    COMMON_TEMPLATES = 0x002d, COMMON_DOCUMENTS = 0x002e, COMMON_MUSIC = 0x0035,
    COMMON_PICTURES = 0x0036, COMMON_VIDEO = 0x0037, CDBURN_AREA = 0x003b, PROFILES = 0x003e;
}  // namespace csidl

// The folder for a special-folder number, or nothing when it has no meaning here
// or cannot be found. No folder is created.
std::optional<std::string> specialFolderPath(int csidl);

// $XDG_RUNTIME_DIR/lumora (mode 0700, created), or a private folder under /tmp
// when the session has no runtime folder.
std::string runtimeDir();

// Folder of the running program file, with a trailing "/".
std::string programFolder();

// Kernel thread id of the caller (what log lines print).
unsigned long currentThreadNumber();

}  // namespace platform
