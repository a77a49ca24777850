/*
 * Builds both door paths under the runtime directory and checks names against the session-variable
 * list.
 */
#include "common/client/DoorPaths.h"

#include "platform/Folders.h"

namespace doors {

namespace {
std::string inRuntime(const char* name) {
    std::string dir = platform::runtimeDir();
    // With no runtime directory the result is empty, and callers treat that as being unable to
    // find the door.
    return dir.empty() ? std::string() : dir + "/" + name;
}
}  // namespace

std::string engineDoorPath() { return inRuntime(kEngineSocket); }
std::string controllerDoorPath() { return inRuntime(kControllerSocket); }

bool isSessionVariable(const std::string& name) {
    for (const char* v : kSessionVariables)
        if (name == v) return true;
    return false;
}

}  // namespace doors
