// Replaces a file through a staging copy: write it, flush it, then move it over the destination.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "os/files.hpp"

namespace halvoren::os {

// The step at which a staged write failed.
enum class StagedWriteStep { open, write, flush, replace };

// Writes `bytes` to `staging` (created or truncated), flushes and closes it, then moves it over
// `destination`. On failure the destination is untouched; a partial (write, flush) or complete
// (replace) staging file is left behind.
std::expected<void, StagedWriteStep> staged_write(const std::filesystem::path& staging,
                                                  const std::filesystem::path& destination,
                                                  std::string_view bytes,
                                                  FileOps& ops = system_file_ops());

}  // namespace halvoren::os
