// UTF-8 and UTF-16 text for the Win32 calls, which take and give UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::os::win32 {

// None when `text` is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);

// None when `text` is not valid UTF-16 (an unpaired surrogate, say).
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace halvoren::os::win32
