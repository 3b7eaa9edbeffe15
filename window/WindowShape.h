#pragma once
// The window's size and irregular outline, taken from the background picture.
#include <cstdint>
#include <vector>

#include "platform/surface.h"
#include "platform/window.h"
#include "window/Image.h"

// Marks everything around the background's decorated outline.
inline constexpr platform::Pixel kShapeKeyColour = platform::MakePixel(58, 58, 58);

// One byte per pixel, rows top to bottom: nonzero where the picture's pixel
// is not exactly the key colour.
std::vector<std::uint8_t> WindowOutline(const CImage& picture);

// Moves the window to 0,0 with the size of bitmap 155 and gives it that
// picture's outline, for drawing and for the mouse. Failures are shown in
// message boxes; the window then keeps its size and its rectangle.
void ApplyWindowShape(platform::Window& window);
