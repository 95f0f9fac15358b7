#include "os/instance_channel.hpp"

namespace halvoren::os {

bool usable_instance_identifier(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace halvoren::os
