// The HTTP status codes the launcher acts on, each named once.
#pragma once

#include <cstdint>

namespace halvoren::net::http_status {

inline constexpr std::uint16_t ok = 200;
inline constexpr std::uint16_t no_content = 204;
inline constexpr std::uint16_t partial_content = 206;
inline constexpr std::uint16_t bad_request = 400;
inline constexpr std::uint16_t unauthorized = 401;
inline constexpr std::uint16_t forbidden = 403;
inline constexpr std::uint16_t range_not_satisfiable = 416;
inline constexpr std::uint16_t not_implemented = 501;

}  // namespace halvoren::net::http_status
