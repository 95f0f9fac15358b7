// For both backends of the instance channel: a line read from the pieces a stream delivers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::os {

// Adds `piece` to `line` up to its first line feed. True once the line feed has come, false
// while more is needed; none when the line has grown over `limit`.
std::optional<bool> add_to_line(std::string& line, std::string_view piece, std::size_t limit);

}  // namespace halvoren::os
