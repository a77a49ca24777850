#pragma once
// Argument and out layouts of the engine door's methods (idl/README.md lists
// them method by method). Both sides build and read the bytes here, so a layout
// is spelled once. Every decode throws ProtocolError on a short, long or
// malformed payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "idl/DoorProtocol.h"

namespace door {

// The event interface's identifier: what a client passes to PostAdvise.
inline constexpr const char* kEventsIid = "{AAA11B4D-BA23-4E2E-AC70-32E3CCD4DF08}";
// The only cookie Advise hands out (room for exactly one sink).
constexpr std::uint32_t kSinkCookie = 1;

// postEngineCommand
struct CommandArgs {
    std::int32_t command = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    std::string parameter;
};
// postConfigItem
struct ConfigItemArgs {
    std::string key, value;
};
// PostAdvise
struct AdviseArgs {
    std::string iid;
    std::string logpath;
};
// getVideoSize outs
struct VideoSize {
    std::int32_t length = 0, width = 0, height = 0;
};

std::vector<std::uint8_t> encodeArgs(const CommandArgs& a);
std::vector<std::uint8_t> encodeArgs(const ConfigItemArgs& a);
std::vector<std::uint8_t> encodeArgs(const AdviseArgs& a);
std::vector<std::uint8_t> encodeArgs(const VideoSize& a);
// One 32-bit integer: postEngineAbortCommand, shutDownServer, Unadvise, Advise's out.
std::vector<std::uint8_t> encodeInt(std::int32_t v);
// One text: readConfigItem, getVideoSize, checkVersion (and the text outs).
std::vector<std::uint8_t> encodeText(std::string_view s);

CommandArgs decodeCommandArgs(const std::vector<std::uint8_t>& b);
ConfigItemArgs decodeConfigItemArgs(const std::vector<std::uint8_t>& b);
AdviseArgs decodeAdviseArgs(const std::vector<std::uint8_t>& b);
VideoSize decodeVideoSize(const std::vector<std::uint8_t>& b);
std::int32_t decodeInt(const std::vector<std::uint8_t>& b);
std::string decodeText(const std::vector<std::uint8_t>& b);
// No arguments (Advise): anything present is an error.
void decodeNone(const std::vector<std::uint8_t>& b);

}  // namespace door
