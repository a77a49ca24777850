#pragma once
// One line of text rendered antialiased by FreeType, in the font fontconfig
// picks for a family name (its metric-compatible substitute when the family
// itself is not installed, as Liberation Sans stands in for Arial).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TextMask {
    int width = 0;
    int height = 0;
    // Coverage 0..255, width x height, rows top-down.
    std::vector<std::uint8_t> coverage;
    // The font file used; empty when none could be found.
    std::string fontFile;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The text at sizePoints on a 96 dpi screen, laid out as a GDI text drawn at a
// point: the mask's top row is that point, the baseline lies one ascent below it.
// An empty mask when no font, or nothing drawable, was found.
TextMask renderText(const std::string& family, double sizePoints, const std::string& text);

}  // namespace platform
