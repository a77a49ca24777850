#pragma once
// The registration verbs shared by the engine and the controller: a systemd user
// unit plus a registration file under the user's config folder.
#include <string>

namespace userunit {

struct Registration {
    std::string program;          // "holvan": file names, door, messages
    std::string name;             // "Holvan"
    std::string unitDescription;  // the unit's Description=
    std::string classLines;       // the registration file's AppID= .. TypeLib= lines
};

std::string unitFilePath(const std::string& program);
std::string registrationFilePath(const std::string& program);

// RegServer[PerUser] / Service write both files, UnregServer[PerUser] removes them
// ("-" or "/" prefix and any case accepted). False when arg is no such verb.
bool runVerb(const std::string& arg, const Registration& r, int& exitCode);

}  // namespace userunit
