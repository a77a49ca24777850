/*
 * Refuses every hextile subencoding the base decoder leaves to this hook: it logs at level 5, then
 * throws RfbException.
 */
#include "engine/rfb/StandardHextileDecoder.h"

#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbHost.h"

namespace rfb {

void StandardHextileDecoder::UnsupportedSubencoding(std::uint8_t) {
    host::Log(5, "HextileZlibRaw not supported yet.");
    throw RfbException("subencoding not supported in standard hextile");
}

}  // namespace rfb
