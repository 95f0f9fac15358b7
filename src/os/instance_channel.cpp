#include "os/instance_channel.hpp"

#include "os/instance_line.hpp"

namespace halvoren::os {

bool usable_instance_identifier(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<bool> add_to_line(std::string& line, std::string_view piece, std::size_t limit) {
    const std::size_t end = piece.find('\n');
    line.append(piece.substr(0, end));
    if (line.size() > limit) {
        return std::nullopt;
    }
    return end != std::string_view::npos;
}

}  // namespace halvoren::os
