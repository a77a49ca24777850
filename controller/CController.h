#pragma once
// The controller's one object: starts the engine program for a caller of our
// own user, in that caller's graphical session, detached from everything.
#include <cstdint>
#include <string>
#include <vector>

#include "common/client/ControllerMethods.h"

class CController {
public:
    // In the runtime folder: the engine's standard output and error.
    static constexpr const char* kEngineOutputFile = "ravelo.out";

    // engineProgram empty: "ravelo" in the controller's own folder.
    explicit CController(std::string engineProgram = {});

    // S_OK once the engine process runs, 0x80004402 when it could not be created.
    // Only the graphical-session variables of the request reach the engine; the
    // session number is not used (there is only the caller's session).
    std::int32_t kickStartEngine(const controller::KickStartArgs& args);

    // The environment the engine gets for these arguments ("NAME=value" each).
    static std::vector<std::string> engineEnvironment(const controller::KickStartArgs& args);

    const std::string& engineProgram() const { return engineProgram_; }
    int failureCount() const { return failures_; }

private:
    std::string engineProgram_;
    int failures_ = 0;  // consecutive failed starts
};
