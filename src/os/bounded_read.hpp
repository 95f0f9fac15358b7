// The read loop behind read_file_bounded, shared by both backends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace halvoren::os {

// Reads through `read_chunk(buffer, size) -> std::optional<std::size_t>` (none on error, 0 at
// the end) until the end or `limit` + 1 bytes. The buffer grows with what was read, not with
// `limit`, so a large limit costs nothing on a small file.
template <class ReadChunk>
std::optional<std::string> read_bounded(std::size_t limit, ReadChunk read_chunk) {
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string content;
    while (content.size() < wanted) {
        const std::size_t used = content.size();
        const std::size_t asked = std::min(chunk, wanted - used);
        content.resize(used + asked);
        const std::optional<std::size_t> got = read_chunk(content.data() + used, asked);
        if (!got || *got > asked) {
            return std::nullopt;
        }
        content.resize(used + *got);
        if (*got == 0) {
            break;
        }
    }
    return content;
}

}  // namespace halvoren::os
