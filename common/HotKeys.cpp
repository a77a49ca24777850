/*
 * Matches a released key against the four stored hot keys and picks the engine message to send.
 */
#include "common/HotKeys.h"

#include "common/EngineCodes.h"

namespace codes {

int evaluateHotKey(int virtualKey, int modifiers, const HotKeySet& keys, bool annotating,
                   int detailedState) {
    // E.g. key 0x5A with Ctrl (2) gives 0x025A; bits of a stored key above its low 16 are ignored.
    const int pressed = (virtualKey & 0xff) | ((modifiers & 0xff) << 8);
    auto is = [pressed](int stored) { return (stored & 0xffff) == pressed; };
    if (annotating) return is(keys.annotationKey) ? msg::EndAnnotating : 0;
    if (is(keys.zoomKey)) return msg::ToggleZoom;
    if (is(keys.zoomLockKey)) return msg::ToggleZoomLock;
    if (is(keys.pauseKey)) return detailedState == dstate::Paused ? msg::Resume : msg::Pause;
    if (is(keys.annotationKey)) return msg::StartAnnotating;
    return 0;
}

}  // namespace codes
