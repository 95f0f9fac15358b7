// The one rule for an application identifier, shared by the catalog checks and the operation
// guard (whose lock file is named after it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace halvoren {

inline constexpr std::size_t MAX_APP_ID_LENGTH = 64;  // bytes

// 1 to MAX_APP_ID_LENGTH bytes, each "a"-"z", "0"-"9" or "-".
inline bool is_valid_app_id(std::string_view id) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    return !id.empty() && id.size() <= MAX_APP_ID_LENGTH && std::ranges::all_of(id, allowed);
}

}  // namespace halvoren
