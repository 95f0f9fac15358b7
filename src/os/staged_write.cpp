/*
 * Runs the steps strictly in order through the given FileOps and returns the first one that fails;
 * each path after a successful open closes the handle once.
 */
#include "os/staged_write.hpp"

namespace halvoren::os {

std::expected<void, StagedWriteStep> staged_write(const std::filesystem::path& staging,
                                                  const std::filesystem::path& destination,
                                                  std::string_view bytes, FileOps& ops) {
    const std::optional<FileHandle> file = ops.open_for_staging(staging);
    if (!file) {
        return std::unexpected(StagedWriteStep::open);
    }
    if (!write_all(ops, *file, bytes)) {
        ops.close(*file);
        return std::unexpected(StagedWriteStep::write);
    }
    if (!ops.flush(*file)) {
        ops.close(*file);
        return std::unexpected(StagedWriteStep::flush);
    }
    // Closed before the move, since Windows can refuse to rename a file that is still open.
    ops.close(*file);
    if (!ops.replace(staging, destination)) {
        return std::unexpected(StagedWriteStep::replace);
    }
    return {};
}

}  // namespace halvoren::os
