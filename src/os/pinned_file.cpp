// The parts of a held file that are the same on every system; the backends open, read, remove
// and release it.
#include "os/pinned_file.hpp"

#include <utility>

namespace halvoren::os {

PinnedFile::PinnedFile(PinnedFile&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

PinnedFile::~PinnedFile() { release(); }

}  // namespace halvoren::os
