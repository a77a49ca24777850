// Scaffolding: replaced by the real daily log.
#include "common/log/Log.h"

#include <cstdio>

#include "platform/Text.h"

void logLine(int level, std::string_view text) {
    std::fprintf(stderr, "%d %.*s\n", level, static_cast<int>(text.size()), text.data());
}

void logLine(int level, std::u16string_view text) { logLine(level, platform::utf16ToUtf8(text)); }
