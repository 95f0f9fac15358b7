// Paths and the UTF-8 texts that name them (records, catalog texts, messages), the same on every
// host. POSIX paths are bytes and keep them; Windows paths are UTF-16, and the conversion is
// done here rather than by the standard library, whose std::filesystem::path(std::string) on
// Windows reads the text in the ANSI code page ("José" would name another folder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvoren {

// The path that UTF-8 `text` names. On Windows an ill-formed byte becomes U+FFFD, so the path
// names no file the text did not mean.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path`. On Windows an unpaired surrogate becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace halvoren
