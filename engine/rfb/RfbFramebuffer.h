#pragma once
// The client's copy of the server's framebuffer: decoders draw into the back
// surface and commit each rectangle to the front surface, which the recording
// reads. The lock keeps a reader from seeing half a rectangle.
#include <memory>
#include <mutex>

#include "engine/rfb/DrawingObject.h"
#include "engine/rfb/MemorySurface.h"

namespace rfb {

class RfbFramebuffer {
public:
    // Largest side the client accepts; beyond the largest X screen.
    static constexpr int kMaxSide = 16384;
    // Largest area: two surfaces plus the scratch buffer of an 8K screen fit in
    // well under 1 GB, anything bigger is not a screen we can record.
    static constexpr long long kMaxPixels = 7680LL * 4320LL;

    // Throws RfbException for a size of 0 or beyond the limits.
    RfbFramebuffer(int width, int height, int bytesPerPixel = MemorySurface::kBytesPerPixel);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerPixel() const { return bytesPerPixel_; }
    bool contains(int x, int y, int w, int h) const { return front_.contains(x, y, w, h); }

    // Throws RfbException when the rectangle is not inside the framebuffer.
    std::unique_ptr<DrawingObject> CreateDrawingObject(int x, int y, int width, int height);
    // A copy of a region of the front surface; throws when it is not inside.
    std::unique_ptr<MemorySurface> CopyFromBackBuffer(int x, int y, int w, int h);

    MemorySurface& front() { return front_; }
    MemorySurface& back() { return back_; }
    std::mutex& mutex() { return mutex_; }

private:
    int width_;
    int height_;
    int bytesPerPixel_;
    MemorySurface front_;
    MemorySurface back_;
    std::mutex mutex_;
};

}  // namespace rfb
