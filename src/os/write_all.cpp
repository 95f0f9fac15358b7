/*
 * Repeats partial writes until every byte is taken or one fails.
 */
#include "os/files.hpp"

namespace halvoren::os {

bool write_all(FileOps& ops, FileHandle file, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::optional<std::size_t> taken = ops.write_some(file, bytes);
        // Zero taken could loop forever; more than offered would make remove_prefix undefined.
        if (!taken || *taken == 0 || *taken > bytes.size()) {
            return false;
        }
        bytes.remove_prefix(*taken);
    }
    return true;
}

}  // namespace halvoren::os
