// SHA-256 over a stream of bytes by the system's cryptography: libcrypto on POSIX (the
// processor's SHA instructions where it has them), the CNG primitives on Windows.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace halvoren::os {

class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the system could not start the digest; every later call then fails too.
    bool ready() const { return state_ != nullptr; }
    // Adds the next bytes; false on a failure of the system.
    bool update(std::string_view bytes);
    // The digest of everything added; none on a failure. Called once.
    std::optional<Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvoren::os
