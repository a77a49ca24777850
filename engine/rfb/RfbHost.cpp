/*
 * Routes the RFB client's logging, messages, encoder commands and pointer updates to the engine's
 * process-wide logger, outbound queue, encoder queue and RfbCursor.
 */
#include "engine/rfb/RfbHost.h"

#include "common/EngineCodes.h"
#include "common/log/CLogger.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/rfb/RfbCursor.h"

namespace rfb::host {

void Log(int level, const std::string& text) {
    logLine(level, text);
}

// Level n counts as enabled when the logger's enabled set holds the digit n; outside 0 to 9 it
// never does.
bool LevelEnabled(int level) {
    return level >= 0 && level <= 9 &&
           CLogger::instance().enabledSet().find(static_cast<char>('0' + level)) != std::string::npos;
}

// The remaining three numeric fields are sent as 0.
void PostMessage(int code, int p2, const std::string& text) {
    CoutboundQueue::instance().post(codes::chan::Main, code, p2, 0, 0, 0, text);
}

// Both encoder commands are dropped without notice while CServerShared has no encoder queue.
void PostFrameReady(std::int32_t p1, std::int32_t p2) {
    if (CcmdQueue* encoder = CServerShared::instance().encoderQueue())
        encoder->push(codes::origin::Session, codes::icmd::FrameReady, p1, p2);
}

void StopEncoder() {
    if (CcmdQueue* encoder = CServerShared::instance().encoderQueue())
        encoder->push(codes::origin::Session, codes::icmd::Stop);
}

void SetPointerPosition(int x, int y) {
    RfbCursor::instance().SetCursorPosition(x, y);
}

void SetCursorShape(int hotX, int hotY, int width, int height, const std::uint8_t* pixels,
                    const std::uint8_t* mask) {
    RfbCursor::instance().SetCursorShape(hotX, hotY, width, height, pixels, mask);
}

}  // namespace rfb::host
