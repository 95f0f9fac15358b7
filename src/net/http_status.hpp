// The HTTP status codes the launcher acts on, each named once.
#pragma once

#include <cstdint>

namespace halvoren::net::http_status {

inline constexpr std::uint16_t OK = 200;
inline constexpr std::uint16_t NO_CONTENT = 204;
inline constexpr std::uint16_t PARTIAL_CONTENT = 206;
inline constexpr std::uint16_t BAD_REQUEST = 400;
inline constexpr std::uint16_t UNAUTHORIZED = 401;
inline constexpr std::uint16_t FORBIDDEN = 403;
inline constexpr std::uint16_t RANGE_NOT_SATISFIABLE = 416;
inline constexpr std::uint16_t NOT_IMPLEMENTED = 501;

}  // namespace halvoren::net::http_status
