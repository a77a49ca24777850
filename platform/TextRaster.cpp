/*
 * Renders one line of text into an 8-bit coverage mask. fontconfig turns the family name into a
 * font file. A FreeType library and face then render the text, and each is freed by its own small
 * owner when renderText returns. A first pass stores each glyph bitmap at its pen position, which
 * also yields the mask's width. A second pass copies those bitmaps into the mask.
 */
#include "platform/TextRaster.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <memory>

namespace platform {

namespace {

// Screen text sizes are in points at the desktop's 96 dots per inch.
constexpr int kDpi = 96;

std::string fontFileFor(const std::string& family) {
    std::string file;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return file;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (pattern) {
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
            FcChar8* path = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
                file = reinterpret_cast<const char*>(path);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return file;
}

struct Library {
    FT_Library lib = nullptr;
    Library() {
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~Library() {
        if (lib) FT_Done_FreeType(lib);
    }
};

struct Face {
    FT_Face face = nullptr;
    ~Face() {
        if (face) FT_Done_Face(face);
    }
};

}  // namespace

TextMask renderText(const std::string& family, double sizePoints, const std::string& text) {
    TextMask mask;
    mask.fontFile = fontFileFor(family);
    // An empty fontFile means no font was found. Empty text or a non-positive size still reports
    // the font path, with a zero-sized mask.
    if (mask.fontFile.empty() || text.empty() || sizePoints <= 0) return mask;
    Library library;
    // Declared after the library, the face is destroyed first, before the library it came from, on
    // every return path.
    Face face;
    if (!library.lib || FT_New_Face(library.lib, mask.fontFile.c_str(), 0, &face.face) != 0) {
        mask.fontFile.clear();
        return mask;
    }
    // The size is in 26.6 fixed point: 12 points passes 768, which at 96 dpi is 16 pixels per em.
    if (FT_Set_Char_Size(face.face, 0, static_cast<FT_F26Dot6>(std::lround(sizePoints * 64)), kDpi, kDpi) != 0)
        return mask;
    const FT_Size_Metrics& m = face.face->size->metrics;
    // Adding 63 before the shift rounds 26.6 values up: an ascender of 900 (14.06 px) becomes 15.
    const int ascent = static_cast<int>((m.ascender + 63) >> 6);
    const int descent = static_cast<int>((-m.descender + 63) >> 6);
    mask.height = ascent + descent;

    // Two passes: the width, then the glyphs. Pen positions in 26.6 units.
    struct Placed {
        int left, top, width, rows, pitch;
        std::vector<std::uint8_t> pixels;
    };
    std::vector<Placed> glyphs;
    long pen = 0;
    int right = 0;
    for (unsigned char c : text) {
        if (FT_Load_Char(face.face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) continue;
        const FT_GlyphSlot g = face.face->glyph;
        Placed p{static_cast<int>((pen >> 6) + g->bitmap_left), ascent - g->bitmap_top,
                 static_cast<int>(g->bitmap.width), static_cast<int>(g->bitmap.rows), g->bitmap.pitch, {}};
        // A glyph with no bitmap, such as a space, or with a negative (bottom-up) pitch keeps no
        // pixels but still advances the pen.
        if (g->bitmap.buffer && p.pitch > 0)
            p.pixels.assign(g->bitmap.buffer, g->bitmap.buffer + static_cast<std::size_t>(p.pitch) * p.rows);
        right = std::max(right, p.left + p.width);
        pen += g->advance.x;
        glyphs.push_back(std::move(p));
    }
    // The width covers both the farthest ink and the rounded-up final pen position, so trailing
    // spaces still widen the mask.
    mask.width = std::max(right, static_cast<int>((pen + 63) >> 6));
    if (mask.width <= 0 || mask.height <= 0) return mask;
    mask.coverage.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);
    for (const Placed& p : glyphs) {
        if (p.pixels.empty()) continue;
        for (int y = 0; y < p.rows; ++y) {
            const int my = p.top + y;
            if (my < 0 || my >= mask.height) continue;
            for (int x = 0; x < p.width; ++x) {
                const int mx = p.left + x;
                if (mx < 0 || mx >= mask.width) continue;
                std::uint8_t& dst = mask.coverage[static_cast<std::size_t>(my) * mask.width + mx];
                // Overlapping glyphs keep the higher coverage rather than adding theirs, so a
                // value never passes 255.
                dst = std::max(dst, p.pixels[static_cast<std::size_t>(y) * p.pitch + x]);
            }
        }
    }
    return mask;
}

}  // namespace platform
