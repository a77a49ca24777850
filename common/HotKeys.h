#pragma once
// Hot-key evaluation: which engine message a released hot key asks for.

namespace codes {

struct HotKeySet {
    int zoomKey = 0;
    int pauseKey = 0;
    int zoomLockKey = 0;
    int annotationKey = 0;
};

// A stored hot key is the virtual-key code in the low byte and the modifier bits
// in the second byte. Returns the message code to send on the main channel, or 0.
int evaluateHotKey(int virtualKey, int modifiers, const HotKeySet& keys, bool annotating,
                   int detailedState);

}  // namespace codes
