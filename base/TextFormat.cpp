/*
 * Fills the marks of a format with the arguments' texts, from left to right.
 */
#include "base/TextFormat.h"

std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args) {
    std::wstring out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            const wchar_t kind = format[i + 1];
            if (kind == L'%') {
                out.push_back(L'%');
                ++i;
                continue;
            }
            // Both letters take the next argument's text alike. Once none is left the mark stays
            // as written: "%s of %s" with only "3" gives "3 of %s". Surplus arguments are dropped.
            if ((kind == L's' || kind == L'd') && next != args.end()) {
                out += next->text();
                ++next;
                ++i;
                continue;
            }
        }
        out.push_back(format[i]);
    }
    return out;
}
