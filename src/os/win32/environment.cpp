/*
 * Reads environment variables and the command line through the wide Windows calls and hands them
 * on as UTF-8. Text that cannot be converted gives nullopt.
 */
#include "os/environment.hpp"

#include <utility>
#include <vector>

#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

#include <shellapi.h>

namespace halvoren::os {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::optional<std::wstring> wide_name = win32::to_wide(name);
    if (!wide_name) {
        return std::nullopt;
    }
    // The value may change between the two calls; the size is asked again until it fits.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        // Zero can mean unset or empty; the error cleared before the call tells them apart.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();  // set, and empty
        }
        // A length that fits excludes the terminator; one that does not includes it. For 300
        // characters the first pass gets 301 and resizes, the second gets 300 and fits.
        if (length < buffer.size()) {
            return win32::to_utf8(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(length);
    }
}

std::optional<std::vector<std::string>> program_arguments(int, char**) {
    int count = 0;
    wchar_t** const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> arguments(std::in_place);
    // Entry 0 is the program itself.
    for (int i = 1; i < count; ++i) {
        std::optional<std::string> text = win32::to_utf8(wide[i]);
        if (!text) {
            // One bad argument voids the whole list; leaving by break still frees the array.
            arguments.reset();
            break;
        }
        arguments->push_back(std::move(*text));
    }
    ::LocalFree(wide);
    return arguments;
}

std::string_view system_name() { return "windows"; }

}  // namespace halvoren::os
