#include "os/win32/wide.hpp"

#include <climits>

#include "os/win32/windows.hpp"

namespace halvoren::os::win32 {
namespace {

// Runs a conversion call twice: once for the size of the result, then for the result itself.
// `convert(in, in_size, out, out_size)` returns the size written (or needed), 0 on error.
template <class Out, class In, class Convert>
std::optional<Out> convert_text(std::basic_string_view<In> text, Convert convert) {
    if (text.empty()) {
        return Out();
    }
    if (text.size() > INT_MAX) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    const int needed = convert(text.data(), size, nullptr, 0);
    if (needed <= 0) {
        return std::nullopt;
    }
    Out result(static_cast<std::size_t>(needed), typename Out::value_type{});
    if (convert(text.data(), size, result.data(), needed) != needed) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view text) {
    // MB_ERR_INVALID_CHARS makes invalid input an error rather than U+FFFD.
    return convert_text<std::wstring>(
        text, [](const char* in, int in_size, wchar_t* out, int out_size) {
            return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, in_size, out, out_size);
        });
}

std::optional<std::string> to_utf8(std::wstring_view text) {
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate an error rather than U+FFFD.
    return convert_text<std::string>(
        text, [](const wchar_t* in, int in_size, char* out, int out_size) {
            return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in, in_size, out, out_size,
                                         nullptr, nullptr);
        });
}

}  // namespace halvoren::os::win32
