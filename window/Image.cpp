/*
 * Turns PNG, BMP and icon bytes into one in-memory picture and draws it onto a surface. Each
 * loader first empties the image, so a failed load leaves it empty and Draw then does nothing. BMP
 * and icon data both pass through TakeDib, which checks the header and copies the rows in their
 * stored order; origin and pitch then tell where each row lies. Pixels are kept blue first, so the
 * drawing code reads red from the third byte.
 */
#include "window/Image.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/png_decoder.h"
#include "platform/resources.h"

namespace {

// Little-endian: the bytes 28 00 (hex) give 40. The index is not checked, so callers test the size
// of the data first.
std::uint32_t ReadU16(std::span<const std::uint8_t> data, std::size_t at) {
    return data[at] | (data[at + 1] << 8);
}

std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t at) {
    return ReadU16(data, at) | (ReadU16(data, at + 2) << 16);
}

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kUncompressed = 0;  // BI_RGB

constexpr std::size_t kIconDirectorySize = 6;
constexpr std::size_t kIconEntrySize = 16;

// The source is expected to be multiplied by its alpha already, so only the destination is scaled.
// With source 100, destination 200 and alpha 128 the result is 100 + 200 * 127 / 255 = 199. The
// cap keeps a source brighter than its alpha from wrapping round.
std::uint8_t Over(std::uint8_t source, std::uint8_t destination, std::uint8_t source_alpha) {
    return static_cast<std::uint8_t>(
        std::min(255, source + destination * (255 - source_alpha) / 255));
}

}  // namespace

void CImage::Destroy() {
    m_data.clear();
    m_data.shrink_to_fit();
    m_nOrigin = 0;
    m_nWidth = m_nHeight = m_nBPP = m_nPitch = 0;
    m_bHasAlpha = false;
}

bool CImage::Load(std::span<const std::uint8_t> png) {
    Destroy();
    platform::DecodedPng picture;
    if (!platform::DecodePng(png, &picture)) {
        return false;
    }
    m_data = std::move(picture.pixels);
    m_nWidth = picture.width;
    m_nHeight = picture.height;
    m_nBPP = 32;
    // Rows are taken as top first, so the pitch is positive and the origin stays at the 0 that
    // Destroy set.
    m_nPitch = m_nWidth * 4;
    m_bHasAlpha = picture.has_alpha;
    return true;
}

bool CImage::LoadBmp(std::span<const std::uint8_t> bmp) {
    Destroy();
    if (bmp.size() < kFileHeaderSize || bmp[0] != 'B' || bmp[1] != 'M') {
        return false;
    }
    // The pixel offset in a BMP file counts from the start of the file, not from the info header.
    return TakeDib(bmp, kFileHeaderSize, ReadU32(bmp, 10), false);
}

bool CImage::LoadFromResource(int id) {
    return LoadBmp(platform::FindResource(platform::kResourceBitmap, id));
}

bool CImage::LoadIco(std::span<const std::uint8_t> ico) {
    Destroy();
    if (ico.size() < kIconDirectorySize + kIconEntrySize || ReadU16(ico, 0) != 0 ||
        ReadU16(ico, 2) != 1 || ReadU16(ico, 4) == 0) {
        return false;
    }
    // Only the first picture in the icon's directory is used, whatever others follow it.
    const std::uint32_t size = ReadU32(ico, kIconDirectorySize + 8);
    const std::uint32_t offset = ReadU32(ico, kIconDirectorySize + 12);
    // The offset is tested first, so that the unsigned subtraction after it cannot wrap.
    if (offset > ico.size() || size > ico.size() - offset || size < kInfoHeaderSize) {
        return false;
    }
    const std::span<const std::uint8_t> dib = ico.subspan(offset, size);
    // An icon picture has no file header to name its pixel offset; at 32 bits without a palette
    // the pixels follow the info header directly, so the header's own size serves. TakeDib also
    // accepts 24 bits, hence the second test.
    if (!TakeDib(dib, 0, ReadU32(dib, 0), true) || m_nBPP != 32) {
        Destroy();
        return false;
    }
    // TakeDib clears this flag, so it is set afterwards; without it Draw would copy the pixels
    // instead of blending them.
    m_bHasAlpha = true;
    return true;
}

// `header` and `pixels` are offsets from the start of `data`. No member is written until every
// check has passed.
bool CImage::TakeDib(std::span<const std::uint8_t> data, std::size_t header, std::size_t pixels,
                     bool icon) {
    if (data.size() < header + kInfoHeaderSize || ReadU32(data, header) < kInfoHeaderSize) {
        return false;
    }
    const auto width = static_cast<std::int32_t>(ReadU32(data, header + 4));
    auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(ReadU32(data, header + 8)));
    const std::uint32_t planes = ReadU16(data, header + 12);
    const std::uint32_t bpp = ReadU16(data, header + 14);
    const std::uint32_t compression = ReadU32(data, header + 16);
    if (icon) {
        if (height <= 0 || height % 2 != 0) {
            return false;
        }
        // An icon's height counts the colour rows and the mask rows together: 64 means a picture
        // of 32 rows. The mask is not read.
        height /= 2;
    }
    const bool bottom_up = height > 0;
    const std::int64_t rows = std::abs(height);
    if (width <= 0 || rows == 0 || planes != 1 || (bpp != 24 && bpp != 32) ||
        compression != kUncompressed) {
        return false;
    }
    // Rows are padded to whole 32-bit words.
    const std::int64_t stride = (static_cast<std::int64_t>(width) * bpp + 31) / 32 * 4;
    // For example, 3 pixels of 24 bits are 72 bits, which (72 + 31) / 32 * 4 rounds up to a stride
    // of 12 bytes.
    if (pixels > data.size() || rows * stride > static_cast<std::int64_t>(data.size() - pixels)) {
        return false;
    }
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(pixels);
    m_data.assign(first, first + static_cast<std::ptrdiff_t>(rows * stride));
    m_nWidth = width;
    m_nHeight = static_cast<int>(rows);
    m_nBPP = static_cast<int>(bpp);
    // A positive height means the bottom row is stored first. With 3 rows of 12 bytes the top row
    // then starts at byte 24 and each next row lies 12 bytes earlier, so the pitch is -12.
    m_nPitch = static_cast<int>(bottom_up ? -stride : stride);
    m_nOrigin = bottom_up ? static_cast<std::size_t>((rows - 1) * stride) : 0;
    m_bHasAlpha = false;
    return true;
}

void CImage::Draw(platform::Surface& target, int x, int y, platform::Rect source) const {
    if (IsNull()) {
        return;
    }
    // Cut the source to the picture, then the destination to the target.
    const int left = std::max({0, source.x, source.x - x});
    const int top = std::max({0, source.y, source.y - y});
    // With x = 90 on a target 100 wide and a source starting at 0, columns stop at 10. Likewise x
    // = -5 makes `left` 5. When nothing overlaps, the loops do not run.
    const int right = std::min({m_nWidth, source.x + source.width, source.x + target.width - x});
    const int bottom =
        std::min({m_nHeight, source.y + source.height, source.y + target.height - y});
    const bool blend = m_bHasAlpha && m_nBPP == 32;
    for (int sy = top; sy < bottom; ++sy) {
        for (int sx = left; sx < right; ++sx) {
            const std::uint8_t* p = GetPixelAddress(sx, sy);
            platform::Pixel& d = target.At(x + sx - source.x, y + sy - source.y);
            if (blend) {
                d = platform::MakePixel(Over(p[2], platform::PixelRed(d), p[3]),
                                        Over(p[1], platform::PixelGreen(d), p[3]),
                                        Over(p[0], platform::PixelBlue(d), p[3]),
                                        Over(p[3], platform::PixelAlpha(d), p[3]));
            } else {
                // 24-bit pixels have no fourth byte and become opaque; a 32-bit picture without
                // the alpha flag has its fourth byte copied as it is.
                d = platform::MakePixel(p[2], p[1], p[0], m_nBPP == 32 ? p[3] : 255);
            }
        }
    }
}

// Gives an empty surface when the icon cannot be loaded. The fourth byte can be read without a
// test because LoadIco accepts only 32-bit pictures.
platform::Surface LoadIconResource(int id) {
    CImage image;
    if (!image.LoadIco(platform::FindResource(platform::kResourceIcon, id))) {
        return {};
    }
    platform::Surface icon(image.GetWidth(), image.GetHeight());
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            const std::uint8_t* p = image.GetPixelAddress(x, y);
            icon.At(x, y) = platform::MakePixel(p[2], p[1], p[0], p[3]);
        }
    }
    return icon;
}
