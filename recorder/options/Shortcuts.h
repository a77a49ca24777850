#pragma once
// The recorder's launchers: the autostart entry (~/.config/autostart) and the
// desktop launcher, both freedesktop .desktop files named "Lumora.desktop".
#include <string>

namespace shortcuts {

inline constexpr const char* kFileName = "Lumora.desktop";

// Writes folder/Lumora.desktop starting program with arguments. Failures are
// silent (false): a launcher is a convenience.
bool create(const std::string& folder, const std::string& program, const std::string& arguments,
            const std::string& workingFolder, const std::string& description);
bool remove(const std::string& folder);

}  // namespace shortcuts
