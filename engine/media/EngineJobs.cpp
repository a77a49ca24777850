#include "engine/media/EngineJobs.h"

#include <exception>
#include <string>

#include "common/log/Log.h"

void EngineJobs::testMicrophone(int device, int milliseconds, int volume) {
    try {
        micTest_.start(device, milliseconds, volume);
    } catch (const std::exception& e) {
        logLine(2, std::string("Unknown exception while testing mike: ") + e.what());
    } catch (...) {
        logLine(2, "Unknown exception while testing mike");
    }
}
