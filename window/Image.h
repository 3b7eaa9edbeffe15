#pragma once
// A picture in memory, as the window's drawing needs it: decoded from PNG or
// BMP bytes, with direct access to its pixels, drawn into a surface.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/surface.h"
#include "platform/window.h"

class CImage {
public:
    CImage() = default;
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;

    bool IsNull() const { return m_data.empty(); }
    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    int GetBPP() const { return m_nBPP; }
    // Bytes from one row to the next; negative when the rows are stored bottom-up.
    int GetPitch() const { return m_nPitch; }
    // Row y starts at GetBits() + y * GetPitch(); pixel x of a row at byte
    // x * GetBPP() / 8. At 32 bits the bytes are blue, green, red, alpha.
    std::uint8_t* GetBits() { return m_data.data() + m_nOrigin; }
    const std::uint8_t* GetBits() const { return m_data.data() + m_nOrigin; }
    std::uint8_t* GetPixelAddress(int x, int y) {
        return GetBits() + static_cast<std::ptrdiff_t>(y) * m_nPitch + x * (m_nBPP / 8);
    }
    const std::uint8_t* GetPixelAddress(int x, int y) const {
        return GetBits() + static_cast<std::ptrdiff_t>(y) * m_nPitch + x * (m_nBPP / 8);
    }
    // Set when the pixels carry alpha that drawing blends with.
    bool HasAlphaChannel() const { return m_bHasAlpha; }

    // Back to empty.
    void Destroy();

    // Decodes a PNG file into 32 bits per pixel with straight alpha; the alpha
    // flag is set when the file has transparency. False, leaving the image
    // empty, when the bytes do not decode.
    bool Load(std::span<const std::uint8_t> png);
    // Takes over a BMP file of 24 or 32 bits per pixel with its rows as stored.
    // A bitmap carries no alpha flag. False, leaving the image empty, when the
    // bytes are no such file.
    bool LoadBmp(std::span<const std::uint8_t> bmp);
    // The program's bitmap resource `id`; false when it is missing or does not decode.
    bool LoadFromResource(int id);
    // Takes over the first image of an icon file, a 32-bit bitmap with
    // straight alpha, and sets the alpha flag. False, leaving the image empty,
    // for anything else.
    bool LoadIco(std::span<const std::uint8_t> ico);

    // Draws the part `source` of the picture (same size, never scaled) with its
    // top-left corner at x,y, cut at the edges of both. With the alpha flag the
    // pixels are taken as premultiplied and blended: result = source +
    // destination x (255 - source alpha) / 255; otherwise they are copied.
    // An empty image draws nothing.
    void Draw(platform::Surface& target, int x, int y, platform::Rect source) const;

private:
    // Takes over a device-independent bitmap: its header at `header`, its
    // pixel rows at `pixels`. An icon's bitmap holds its mask below the colours,
    // so its header gives twice the height.
    bool TakeDib(std::span<const std::uint8_t> data, std::size_t header, std::size_t pixels,
                 bool icon);

    std::vector<std::uint8_t> m_data;
    std::size_t m_nOrigin = 0;  // where row 0 starts in m_data
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBPP = 0;
    int m_nPitch = 0;
    bool m_bHasAlpha = false;
};

// The program's icon resource `id` (a 32-bit icon file) as a picture with
// straight alpha; empty when it is missing or does not decode.
platform::Surface LoadIconResource(int id);
