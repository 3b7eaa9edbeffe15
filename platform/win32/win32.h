#pragma once
// The one way into <windows.h> for the Win32 backends. It takes the wide
// (UTF-16) forms of the API and undoes the macros whose names the project's
// own functions use.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>
#include <windows.h>

#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef DrawText
#undef FindResource
#undef PostMessage
// Left over from 16-bit Windows, and ordinary words in portable code.
#undef near
#undef far

#include <memory>
#include <string>
#include <type_traits>

namespace platform::win32 {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};

// A kernel handle, closed when the object goes away.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Releases a COM interface when the object goes away.
struct ComReleaser {
    void operator()(IUnknown* object) const {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <typename Interface>
using ComPtr = std::unique_ptr<Interface, ComReleaser>;

// Initialises COM on this thread for the object's life.
class ComScope {
public:
    ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    // Also true when the thread had initialised COM in another mode: COM is
    // usable either way.
    bool ok() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

}  // namespace platform::win32
