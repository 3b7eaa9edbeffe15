/*
 * Gives the window the background picture's size and outline: ApplyWindowShape loads the bitmap,
 * and WindowOutline turns it into a byte mask that starts as all ones and gets 0 at each pixel of
 * the key colour.
 */
#include "window/WindowShape.h"

#include "platform/message_box.h"
#include "window/resource.h"

std::vector<std::uint8_t> WindowOutline(const CImage& picture) {
    const int width = picture.GetWidth();
    const int height = picture.GetHeight();
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(width) * height, 1);
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = picture.GetPixelAddress(x, y);
            // The colour bytes lie blue, green, red at 24 and 32 bits alike, hence the reversed
            // order; alpha plays no part.
            if (platform::MakePixel(p[2], p[1], p[0]) == kShapeKeyColour) {
                inside[static_cast<std::size_t>(y) * width + x] = 0;
            }
        }
    }
    return inside;
}

void ApplyWindowShape(platform::Window& window) {
    CImage picture;
    if (!picture.LoadFromResource(IDB_BACKGROUND)) {
        platform::ShowMessageBox(L"加载位图失败！", window.Handle());
        // With no bitmap there is nothing to read the outline from either.
        platform::ShowMessageBox(L"选进设备描述表失败！", window.Handle());
        return;
    }
    const int width = picture.GetWidth();
    const int height = picture.GetHeight();
    window.SetBounds({0, 0, width, height});
    window.SetShape(WindowOutline(picture), width, height);
}
