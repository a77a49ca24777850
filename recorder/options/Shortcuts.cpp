#include "recorder/options/Shortcuts.h"

#include <filesystem>

#include "common/folders/FileIO.h"

namespace shortcuts {

namespace {

// Exec= quoting of the desktop entry format: the program path may hold spaces.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool create(const std::string& folder, const std::string& program, const std::string& arguments,
            const std::string& workingFolder, const std::string& description) {
    if (folder.empty() || program.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string exec = quoted(program);
    if (!arguments.empty()) exec += " " + arguments;
    const std::string content = "[Desktop Entry]\nType=Application\nName=Lumora\nComment=" + description +
                                "\nExec=" + exec + "\nPath=" + workingFolder +
                                "\nIcon=lumora\nTerminal=false\nCategories=AudioVideo;Recorder;\n";
    const std::string path = (std::filesystem::path(folder) / kFileName).string();
    // A launcher on the desktop must be executable to be trusted by file managers.
    return fileio::writeFileAtomically(path, content, 0755);
}

bool remove(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    return std::filesystem::remove(std::filesystem::path(folder) / kFileName, ec);
}

}  // namespace shortcuts
