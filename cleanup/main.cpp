// zemtra: run by the package manager before Lumora is removed. Stops the controller
// and makes sure no recorder is still running, asking the user to close it.
// Exit code 0: go on with the removal; 1: the user cancelled.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cleanup/CCleanupTool.h"
#include "cleanup/Prompts.h"
#include "common/client/CDoorConnection.h"
#include "common/client/DoorPaths.h"
#include "idl/DoorProtocol.h"
#include "platform/XConnection.h"

namespace {

// The controller is asked to stop if it runs; it is never started for this.
void stopController() {
    const std::string path = doors::controllerDoorPath();
    if (path.empty()) return;
    int err = 0;
    auto conn = CDoorConnection::open(path, err);
    if (!conn) return;
    // A stopping controller answers at once; a hung one is not worth the wait.
    constexpr int kStopTimeoutMs = 2000;
    conn->call(static_cast<std::uint32_t>(door::ControllerMethod::StopService), {}, kStopTimeoutMs);
}

const char* const kHelp =
    "usage: zemtra\n"
    "Run before Lumora is removed: stops the controller (holvan) and checks that no\n"
    "recorder (dorvin) is running; if one is, asks on the desktop or the terminal to\n"
    "close it.\n"
    "Exit status: 0 no recorder runs any more, 1 the user chose Cancel.\n";

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        CCleanupTool::Deps deps;
        deps.stopController = stopController;
        deps.folders = recorderFolders();

        // A message box where there is a desktop, else the terminal.
        std::unique_ptr<QApplication> app;
        std::unique_ptr<IClosePrompt> prompt;
        if (platform::XConnection(std::string()).get() != nullptr) {
            app = std::make_unique<QApplication>(argc, argv);
            prompt = std::make_unique<CMessageBoxPrompt>();
        } else {
            prompt = std::make_unique<CTerminalPrompt>();
        }
        deps.prompt = prompt.get();
        return CCleanupTool(std::move(deps)).run();
    } catch (...) {
        return 0;
    }
}
