/*
 * Fills the capture dependencies with the process's single instances of the settings, outbound
 * queue, queue registry and shared pointer.
 */
#include "engine/capture/CaptureDeps.h"

#include "common/config/CConfig.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/rfb/RfbCursor.h"

CaptureDeps CaptureDeps::processWide() {
    return {CConfig::instance(), CoutboundQueue::instance(), CServerShared::instance(), rfb::RfbCursor::instance()};
}
