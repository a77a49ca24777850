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

#include "common/UserUnit.h"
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

// Passed to runVerb, which decides which arguments are registration verbs.
const userunit::Registration kRegistration{
    "holvan", "Holvan", "Lumora controller (Holvan)",
    "AppID={CF6F9341-6A60-42A6-BBBF-A2917501CEDF}\n"
    "CLSID={6798E41D-CBF0-4350-8FCD-FA3AC9EDB4F2}\n"
    "ProgID=Holvan.Controller.1\n"
    "VersionIndependentProgID=Holvan.Controller\n"
    "Description=Controller Class\n"
    "TypeLib={0AB5C1CA-B667-4207-9B2D-F760CA5B00CA}\n"};

// Read from the signal handler. It is set before the handlers are installed and cleared only after
// the defaults are back, so the handler never sees a destroyed service.
CControllerService* gService = nullptr;

// Does nothing but requestStop, which the service declares async-signal-safe.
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
            // A false return means arg is no verb runVerb knows; rc is its exit code otherwise.
            if (userunit::runVerb(arg, kRegistration, rc)) return rc;
            std::fprintf(stderr, "holvan: unknown argument \"%s\"\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        // Default options: the constructor fills in the door path and the engine program.
        CControllerService service{CControllerService::Options{}};
        gService = &service;
        // A signal interrupts poll; run retries on EINTR and then finds the stop event set.
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        // Ignoring SIGPIPE turns a send to a departed caller into an error from sendAll instead of
        // ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        const int rc = service.run();
        // Defaults are restored while service still exists, before gService is cleared.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        gService = nullptr;
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "holvan: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "holvan: unexpected error\n");
    }
    // Any exception escaping setup or serving ends the process with exit code 1.
    return 1;
}
