#pragma once
// Logging entry points every module calls. Never throws. They go to the process's
// CLogger (common/log/CLogger.h), which start() points at the day's file.
#include <string>
#include <string_view>

// Writes a line at the given level (the digit 0..9) if that level is enabled.
void logLine(int level, std::string_view text);
void logLine(int level, std::u16string_view text);
