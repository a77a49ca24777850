#pragma once
// Hextile as RFB 3.3 defines it; the zlib tile variant of other viewers is refused.
#include "engine/rfb/HextileDecoder.h"

namespace rfb {

class StandardHextileDecoder : public HextileDecoder {
protected:
    void UnsupportedSubencoding(std::uint8_t subencoding) override;
};

}  // namespace rfb
