#pragma once
// Pieces shared by the screen-copy and mirror capture loops.
#include <atomic>
#include <string>

class CcmdQueue;
class CoutboundQueue;

namespace captureloop {

// The timer period in ms for a FrameRate setting; a value that is no positive
// rate gives defaultRate (logged when logInvalid). Never below 1.
int periodFor(const std::string& frameRate, int defaultRate, bool logInvalid);

// Call inside catch (...) of a loop named who: before a stop was asked for, the
// failure is logged, reported as a recorder error, the loop marked stopped and
// the encoder (its queue, when there is one) asked to stop, which ends the recording
// the normal way.
void reportLoopFailure(const std::string& who, std::atomic<bool>& stop, CcmdQueue* encoder,
                       CoutboundQueue& outbound);

}  // namespace captureloop
