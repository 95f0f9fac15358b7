#include "os/staged_write.hpp"

namespace halvoren::os {

std::expected<void, StagedWriteStep> staged_write(const std::filesystem::path& staging,
                                                  const std::filesystem::path& destination,
                                                  std::string_view bytes, FileOps& ops) {
    const std::optional<FileHandle> file = ops.open_for_staging(staging);
    if (!file) {
        return std::unexpected(StagedWriteStep::open);
    }
    while (!bytes.empty()) {
        const std::optional<std::size_t> taken = ops.write_some(*file, bytes);
        // A write that takes nothing would loop forever; one that claims more than it was given
        // is broken.
        if (!taken || *taken == 0 || *taken > bytes.size()) {
            ops.close(*file);
            return std::unexpected(StagedWriteStep::write);
        }
        bytes.remove_prefix(*taken);
    }
    if (!ops.flush(*file)) {
        ops.close(*file);
        return std::unexpected(StagedWriteStep::flush);
    }
    ops.close(*file);
    if (!ops.replace(staging, destination)) {
        return std::unexpected(StagedWriteStep::replace);
    }
    return {};
}

}  // namespace halvoren::os
