/*
 * Forwards the rectangle's x and y to the host as the pointer position and reads nothing from the
 * stream.
 */
#include "engine/rfb/PointerPosDecoder.h"

#include "engine/rfb/RfbHost.h"

namespace rfb {

void PointerPosDecoder::Decode(int x, int y, int, int) {
    host::SetPointerPosition(x, y);
}

}  // namespace rfb
