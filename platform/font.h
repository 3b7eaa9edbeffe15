#pragma once
// Text drawing into 32-bit pictures.
#include <memory>
#include <string>
#include <string_view>

#include "platform/surface.h"

namespace platform {

class Font {
public:
    // The default face: the best sans-serif match that covers Chinese, at
    // pixel_size pixels, anti-aliased. Null when no font can be loaded.
    static std::unique_ptr<Font> CreateDefault(int pixel_size);
    virtual ~Font() = default;

    // Height of one line, and the distance from its top to the baseline.
    virtual int LineHeight() const = 0;
    virtual int Ascent() const = 0;
    virtual int TextWidth(std::wstring_view text) const = 0;

    // Draws text as one line, without line breaking, with its top-left corner
    // at x,y; the background shows through (transparent mode). Control
    // characters are drawn as whatever the font shows for them.
    virtual void DrawText(Surface& target, int x, int y, std::wstring_view text,
                          Pixel colour) const = 0;
};

}  // namespace platform
