/*
 * Builds a RecordingDeps from each process-wide object's instance(), binding its references in the
 * struct's field order, so the brace list must follow any change to the fields.
 */
#include "engine/media/RecordingDeps.h"

#include "common/config/CConfig.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CStateMgr.h"
#include "engine/core/CUserStats.h"
#include "engine/core/CaptureGeometry.h"
#include "engine/rfb/RfbCursor.h"

RecordingDeps RecordingDeps::processWide() {
    return {CConfig::instance(),         CoutboundQueue::instance(), CStateMgr::instance(),
            CaptureGeometry::instance(), rfb::RfbCursor::instance(), CUserStats::instance(),
            CServerShared::instance()};
}
