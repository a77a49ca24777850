/*
 * Writes and removes the two files that register a program for the user: a systemd user unit that
 * starts the running executable, and a key=value registration file naming it and its door socket.
 * runVerb maps a command-line verb to one of these actions and an exit code.
 */
#include "common/UserUnit.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/folders/FileIO.h"

namespace userunit {

namespace {

std::string configHome() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored; without HOME the folder becomes /tmp/.config.
    if (x && x[0] == '/') return x;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.config";
}

std::string programPath(const std::string& fallback) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, the program's short name stands in the files.
    return ec ? fallback : p.string();
}

// A path as one word of a unit file's command line: quoted, with what systemd
// would expand (% and $ sequences) escaped.
std::string unitQuoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // E.g. /opt/a%b$c becomes "/opt/a%%b$$c", so systemd expands neither sign.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

bool writeRegistration(const Registration& r, bool asService) {
    const char* prog = r.program.c_str();
    const std::string exe = programPath(r.program);
    // A line break would split the ExecStart= and LocalServer32= lines, so nothing is written.
    if (exe.find('\n') != std::string::npos) {
        std::fprintf(stderr, "%s: the program path holds a line break; not registered\n", prog);
        return false;
    }
    const std::string unit =
        "[Unit]\n"
        "Description=" + r.unitDescription + "\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" + unitQuoted(exe) + "\n";
    std::string reg = "Name=" + r.name + "\n" + r.classLines + "LocalServer32=" + exe + "\n" +
                      "Door=" + r.program + ".sock\n";
    if (asService) reg += "LocalService=" + r.name + "\n";
    bool ok = true;
    // Both files are attempted even when the first fails; each is written atomically with mode
    // 0644, and a folder that could not be created shows up as a failed write.
    for (const auto& [path, text] : {std::pair{unitFilePath(r.program), unit},
                                     std::pair{registrationFilePath(r.program), reg}}) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (!fileio::writeFileAtomically(path, text, 0644)) {
            std::fprintf(stderr, "%s: cannot write %s\n", prog, path.c_str());
            ok = false;
        }
    }
    return ok;
}

bool removeRegistration(const std::string& program) {
    bool ok = true;
    for (const std::string& path : {unitFilePath(program), registrationFilePath(program)}) {
        std::error_code ec;
        // A file already gone is no error: remove with an error code sets it only on a real
        // failure.
        std::filesystem::remove(path, ec);
        if (ec) {
            std::fprintf(stderr, "%s: cannot remove %s: %s\n", program.c_str(), path.c_str(),
                         ec.message().c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

std::string unitFilePath(const std::string& program) {
    return configHome() + "/systemd/user/" + program + ".service";
}

std::string registrationFilePath(const std::string& program) {
    return configHome() + "/lumora/" + program + ".registration";
}

bool runVerb(const std::string& arg, const Registration& r, int& exitCode) {
    std::string verb = arg;
    // E.g. "/RegServer" and "-regserver" both become "regserver"; only one leading sign is
    // dropped.
    if (!verb.empty() && (verb[0] == '-' || verb[0] == '/')) verb.erase(0, 1);
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (verb == "regserver" || verb == "regserverperuser")
        exitCode = writeRegistration(r, false) ? 0 : 1;
    else if (verb == "service")
        exitCode = writeRegistration(r, true) ? 0 : 1;
    else if (verb == "unregserver" || verb == "unregserverperuser")
        exitCode = removeRegistration(r.program) ? 0 : 1;
    else
        return false;
    // exitCode is 0 when every file was handled, 1 otherwise, and left untouched when false is
    // returned.
    return true;
}

}  // namespace userunit
