#pragma once
// Drawing into one rectangle of the back surface, in coordinates relative to
// that rectangle; Commit shows the rectangle in the front surface.
#include <cstdint>

namespace rfb {

class MemorySurface;
class RfbFramebuffer;

class DrawingObject {
public:
    DrawingObject(RfbFramebuffer& framebuffer, int x, int y, int width, int height);
    virtual ~DrawingObject() = default;

    // Each throws RfbException when the region leaves the rectangle.
    virtual void Fill(std::uint32_t colour, int x, int y, int w, int h);
    virtual void Blit(const MemorySurface& surface, int x, int y);
    virtual void PutPixels(const std::uint8_t* buffer, int w, int h, int x, int y);
    // Copies the rectangle from the back to the front surface under the framebuffer lock.
    virtual void Commit();

    int x() const { return x_; }
    int y() const { return y_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    void check(int x, int y, int w, int h) const;

    RfbFramebuffer& framebuffer_;
    int x_, y_, width_, height_;
};

}  // namespace rfb
