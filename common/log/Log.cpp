#include "common/log/Log.h"

#include "common/log/CLogger.h"

void logLine(int level, std::string_view text) { CLogger::instance().log(level, text); }

void logLine(int level, std::u16string_view text) { CLogger::instance().log(level, text); }
