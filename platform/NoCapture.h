#pragma once
// Windows the recordings leave out: the recorder's own bars. X has no such flag,
// so the recorder puts a property on them and the screen sources paint over
// them what lies beneath (see NoCapturePainter.h). Free of X headers.
#include <string>

namespace platform {

// The property a left-out window carries (any type, any value).
constexpr const char* kNoCaptureProperty = "_LUMORA_NO_CAPTURE";

// Puts the property on the window with this X id (empty name: $DISPLAY). False
// when the display cannot be opened or the window does not exist.
bool markNoCapture(unsigned long window, const std::string& displayName = {});

}  // namespace platform
