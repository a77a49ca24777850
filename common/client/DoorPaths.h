#pragma once
// Where the doors are: sockets in the user's private runtime folder. Empty when
// that folder is missing or not safe to use.
#include <string>

namespace doors {

inline constexpr const char* kEngineSocket = "ravelo.sock";
inline constexpr const char* kControllerSocket = "holvan.sock";
inline constexpr const char* kEngineProgram = "ravelo";
inline constexpr const char* kControllerProgram = "holvan";

std::string engineDoorPath();
std::string controllerDoorPath();

// The graphical-session variables a started engine needs, and the only ones the
// controller passes on. The proxy settings are the user's way to reach the web
// service and the update host (libcurl reads them).
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PULSE_SERVER", "HOME", "http_proxy", "https_proxy",
    "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    // a Wayland desktop: the engine reaches its screen-sharing portal on the session bus
    "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"};
bool isSessionVariable(const std::string& name);

}  // namespace doors
