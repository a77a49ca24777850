#pragma once
// The engine door's methods as typed calls on one connection. Each returns the
// engine's HRESULT, or a connection result (doorhr) when no answer came; an
// answer whose outs cannot be read gives RPC_E_INVALID_DATA.
#include <cstdint>
#include <string>

#include "common/client/CDoorConnection.h"

namespace enginecalls {

std::int32_t postEngineCommand(CDoorConnection& c, std::int32_t command, std::int32_t p1,
                               std::int32_t p2, std::int32_t p3, std::int32_t p4,
                               const std::string& parameter);
std::int32_t postEngineAbortCommand(CDoorConnection& c, std::int32_t atype);
std::int32_t postConfigItem(CDoorConnection& c, const std::string& key, const std::string& value);
std::int32_t readConfigItem(CDoorConnection& c, const std::string& key, std::string& value);
std::int32_t postAdvise(CDoorConnection& c, const std::string& iid, const std::string& logpath);
std::int32_t getVideoSize(CDoorConnection& c, const std::string& file, std::int32_t& length,
                          std::int32_t& width, std::int32_t& height);
// In and out: the engine empties the text when it refuses the version.
std::int32_t checkVersion(CDoorConnection& c, std::string& versionNumber);
std::int32_t shutDownServer(CDoorConnection& c, std::int32_t reason);
// Makes this connection the engine's one event sink.
std::int32_t advise(CDoorConnection& c, std::uint32_t& cookie);
std::int32_t unadvise(CDoorConnection& c, std::uint32_t cookie);

}  // namespace enginecalls
