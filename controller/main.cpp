// holvan: the Lumora controller. Started on demand by a client that finds no
// engine running; starts the engine program beside it in the caller's session
// and stops itself shortly afterwards.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/Version.h"
#include "common/folders/FileIO.h"
#include "controller/CControllerService.h"

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
        "usage: holvan [RegServer | UnregServer | RegServerPerUser | UnregServerPerUser | Service]\n"
        "       holvan --version | --help\n"
        "  (no argument)       serve the controller's door until stopped (it stops itself\n"
        "                      2 s after starting the engine, or after a minute unused)\n"
        "  RegServer, RegServerPerUser, Service\n"
        "                      write the systemd user unit and the registration file, exit\n"
        "  UnregServer, UnregServerPerUser\n"
        "                      remove them, exit\n");
}

std::string configHome() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x && x[0] == '/') return x;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.config";
}

std::string unitFilePath() { return configHome() + "/systemd/user/holvan.service"; }
std::string registrationFilePath() { return configHome() + "/lumora/holvan.registration"; }

std::string programPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("holvan") : p.string();
}

// A path as one word of a unit file's command line: quoted, with what systemd
// would expand (specifiers, variables) escaped.
std::string unitQuoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

bool writeRegistration(bool asService) {
    const std::string exe = programPath();
    if (exe.find('\n') != std::string::npos) {
        std::fprintf(stderr, "holvan: the program path holds a line break; not registered\n");
        return false;
    }
    const std::string unit =
        "[Unit]\n"
        "Description=Lumora controller (Holvan)\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" + unitQuoted(exe) + "\n";
    std::string reg =
        "Name=Holvan\n"
        "AppID={CF6F9341-6A60-42A6-BBBF-A2917501CEDF}\n"
        "CLSID={6798E41D-CBF0-4350-8FCD-FA3AC9EDB4F2}\n"
        "ProgID=Holvan.Controller.1\n"
        "VersionIndependentProgID=Holvan.Controller\n"
        "Description=Controller Class\n"
        "TypeLib={0AB5C1CA-B667-4207-9B2D-F760CA5B00CA}\n"
        "LocalServer32=" + exe + "\n"
        "Door=holvan.sock\n";
    if (asService) reg += "LocalService=Holvan\n";
    bool ok = true;
    for (const auto& [path, text] :
         {std::pair{unitFilePath(), unit}, std::pair{registrationFilePath(), reg}}) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (!fileio::writeFileAtomically(path, text, 0644)) {
            std::fprintf(stderr, "holvan: cannot write %s\n", path.c_str());
            ok = false;
        }
    }
    return ok;
}

bool removeRegistration() {
    bool ok = true;
    for (const std::string& path : {unitFilePath(), registrationFilePath()}) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            std::fprintf(stderr, "holvan: cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
            ok = false;
        }
    }
    return ok;
}

// ATL's "-" or "/" prefix and any case are accepted, as for the engine.
bool runVerb(const std::string& arg, int& exitCode) {
    std::string verb = arg;
    if (!verb.empty() && (verb[0] == '-' || verb[0] == '/')) verb.erase(0, 1);
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (verb == "regserver" || verb == "regserverperuser")
        exitCode = writeRegistration(false) ? 0 : 1;
    else if (verb == "service")
        exitCode = writeRegistration(true) ? 0 : 1;
    else if (verb == "unregserver" || verb == "unregserverperuser")
        exitCode = removeRegistration() ? 0 : 1;
    else
        return false;
    return true;
}

CControllerService* gService = nullptr;

extern "C" void onStopSignal(int) {
    if (gService) gService->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 2) {
            usage(stderr);
            return 2;
        }
        if (argc == 2) {
            const std::string arg = argv[1];
            if (arg == "--help" || arg == "-h") {
                usage(stdout);
                return 0;
            }
            if (arg == "--version") {
                std::printf("holvan %s\n", kVersionText);
                return 0;
            }
            int rc = 0;
            if (runVerb(arg, rc)) return rc;
            std::fprintf(stderr, "holvan: unknown argument \"%s\"\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        CControllerService service{CControllerService::Options{}};
        gService = &service;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        const int rc = service.run();
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        gService = nullptr;
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "holvan: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "holvan: unexpected error\n");
    }
    return 1;
}
