/*
 * Starts the engine program as a detached process when a kick-start is requested.
 * engineEnvironment turns the session variables listed in doors::kSessionVariables into NAME=value
 * entries taken from the request. kickStartEngine adds an output file in the runtime folder and
 * the request's HOME as working folder, then launches. A count of consecutive launch failures is
 * shown in the messages written to standard error.
 */
#include "controller/CController.h"

#include <cstdio>
#include <cstring>

#include "common/client/DoorPaths.h"
#include "common/client/ProcessLaunch.h"
#include "idl/DoorProtocol.h"
#include "platform/Folders.h"

CController::CController(std::string engineProgram) : engineProgram_(std::move(engineProgram)) {
    // An empty program name falls back to the engine program in this program's own folder.
    if (engineProgram_.empty()) engineProgram_ = platform::programFolder() + doors::kEngineProgram;
}

std::vector<std::string> CController::engineEnvironment(const controller::KickStartArgs& args) {
    std::vector<std::string> env;
    // The result follows the order of kSessionVariables, not the request's; a variable missing
    // from the request is skipped.
    for (const char* wanted : doors::kSessionVariables) {
        for (const auto& [name, value] : args.environment) {
            if (name != wanted) continue;
            // A value that cannot be an environment entry is left out, not cut.
            if (value.find('\0') != std::string::npos) break;
            env.push_back(name + "=" + value);
            break;  // the first one counts
        }
    }
    return env;
}

std::int32_t CController::kickStartEngine(const controller::KickStartArgs& args) {
    launch::Detached what;
    what.program = engineProgram_;
    what.environment = engineEnvironment(args);
    // The engine's lines from before its log exists (and a crash's last words).
    if (const std::string folder = platform::runtimeDir(); !folder.empty())
        what.outputFile = folder + "/" + kEngineOutputFile;
    // Only an absolute HOME is used, and since the loop does not stop early, the last such entry
    // wins.
    for (const auto& [name, value] : args.environment) {
        if (name == "HOME" && !value.empty() && value.front() == '/') what.workingFolder = value;
    }
    pid_t pid = 0;
    if (int err = launch::startDetached(what, &pid)) {
        // The count runs across calls: two failures in a row print 1, then 2, and the next success
        // resets it to 0.
        ++failures_;
        std::fprintf(stderr, "holvan: cannot start %s: %s (%d failed in a row)\n",
                     engineProgram_.c_str(), std::strerror(err), failures_);
        return door::hr::CO_E_CREATEPROCESS_FAILURE_;
    }
    failures_ = 0;
    std::fprintf(stderr, "holvan: started %s (process %d)\n", engineProgram_.c_str(),
                 static_cast<int>(pid));
    return door::hr::S_OK_;
}
