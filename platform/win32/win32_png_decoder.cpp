// PNG through the Windows Imaging Component.
#include "platform/win32/win32.h"

#include <wincodec.h>

#include "platform/png_decoder.h"

namespace platform {

namespace {

// Whether pictures of this pixel format can hold transparency.
bool FormatHasAlpha(IWICImagingFactory* factory, const WICPixelFormatGUID& format) {
    IWICComponentInfo* raw_info = nullptr;
    if (FAILED(factory->CreateComponentInfo(format, &raw_info))) {
        // A format that cannot be looked up counts as opaque; the picture itself still decodes.
        return false;
    }
    const win32::ComPtr<IWICComponentInfo> info(raw_info);
    IWICPixelFormatInfo2* raw_format = nullptr;
    if (FAILED(info->QueryInterface(IID_IWICPixelFormatInfo2,
                                    reinterpret_cast<void**>(&raw_format)))) {
        return false;
    }
    const win32::ComPtr<IWICPixelFormatInfo2> format_info(raw_format);
    BOOL transparency = FALSE;
    return SUCCEEDED(format_info->SupportsTransparency(&transparency)) && transparency;
}

}  // namespace

// Builds a chain in which each object feeds the next: memory stream, PNG decoder, first frame,
// format converter. Nothing is converted until CopyPixels pulls the pixels through. Each failure
// returns false before `picture` is touched, so the caller's old contents stay.
bool DecodePng(std::span<const std::uint8_t> png, DecodedPng* picture) {
    // Declared before the COM pointers, so it is destroyed after them: every interface is released
    // while COM is still initialised on this thread.
    const win32::ComScope com;
    // The stream takes its length as a 32-bit DWORD; a larger size would be cut by the cast below.
    if (!com.ok() || png.size() > 0xFFFFFFFF) {
        return false;
    }
    IWICImagingFactory* raw_factory = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&raw_factory)))) {
        return false;
    }
    const win32::ComPtr<IWICImagingFactory> factory(raw_factory);
    IWICStream* raw_stream = nullptr;
    if (FAILED(factory->CreateStream(&raw_stream))) {
        return false;
    }
    const win32::ComPtr<IWICStream> stream(raw_stream);
    // The stream reads the caller's bytes in place and makes no copy. They must outlive it, which
    // holds because all the objects here are gone on return. The const_cast only suits the
    // signature.
    if (FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                            static_cast<DWORD>(png.size())))) {
        return false;
    }
    IWICBitmapDecoder* raw_decoder = nullptr;
    if (FAILED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &raw_decoder))) {
        return false;
    }
    const win32::ComPtr<IWICBitmapDecoder> decoder(raw_decoder);
    if (FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand))) {
        return false;
    }
    IWICBitmapFrameDecode* raw_frame = nullptr;
    if (FAILED(decoder->GetFrame(0, &raw_frame))) {
        return false;
    }
    const win32::ComPtr<IWICBitmapFrameDecode> frame(raw_frame);
    // The frame's own format is kept for has_alpha. After conversion every picture is BGRA, which
    // has an alpha channel even when the PNG had none.
    WICPixelFormatGUID format{};
    UINT width = 0;
    UINT height = 0;
    if (FAILED(frame->GetPixelFormat(&format)) || FAILED(frame->GetSize(&width, &height))) {
        return false;
    }
    IWICFormatConverter* raw_converter = nullptr;
    if (FAILED(factory->CreateFormatConverter(&raw_converter))) {
        return false;
    }
    const win32::ComPtr<IWICFormatConverter> converter(raw_converter);
    // Straight (not premultiplied) alpha, bytes blue, green, red, alpha.
    if (FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom))) {
        return false;
    }
    // Rows are packed without padding: a picture 3 pixels wide has a stride of 12 bytes.
    const UINT stride = width * 4;
    // Widened before multiplying: where size_t has 64 bits, 40000 by 40000 pixels gives 6400000000
    // bytes, which the next test refuses instead of seeing a wrapped number.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
    if (pixels.size() > 0xFFFFFFFF ||
        FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()),
                                     pixels.data()))) {
        return false;
    }
    picture->width = static_cast<int>(width);
    picture->height = static_cast<int>(height);
    picture->has_alpha = FormatHasAlpha(factory.get(), format);
    picture->pixels = std::move(pixels);
    return true;
}

}  // namespace platform
