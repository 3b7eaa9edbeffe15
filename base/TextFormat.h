#pragma once
// Fills the "%s" and "%d" places of the system's message texts, in order.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class FormatArg {
public:
    FormatArg(std::wstring_view text) : text_(text) {}
    FormatArg(const wchar_t* text) : text_(text) {}
    FormatArg(const std::wstring& text) : text_(text) {}
    FormatArg(int number) : text_(std::to_wstring(number)) {}
    FormatArg(unsigned number) : text_(std::to_wstring(number)) {}
    FormatArg(long number) : text_(std::to_wstring(number)) {}
    FormatArg(unsigned long number) : text_(std::to_wstring(number)) {}
    FormatArg(long long number) : text_(std::to_wstring(number)) {}
    FormatArg(unsigned long long number) : text_(std::to_wstring(number)) {}

    const std::wstring& text() const { return text_; }

private:
    std::wstring text_;
};

// "%s" and "%d" each take the next argument; "%%" is a percent sign. Places
// without an argument stay as they are.
std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args);
