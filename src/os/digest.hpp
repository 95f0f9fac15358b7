// Digests over a stream of bytes: SHA-256 by the system's cryptography (libcrypto on POSIX, with
// the processor's SHA instructions where it has them; the CNG primitives on Windows), and
// BLAKE2b-512 without a key (libcrypto on POSIX, about twice as fast as libsodium's portable
// code on the same processor; libsodium on Windows, whose system cryptography has no BLAKE2b).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace halvoren::os {

enum class DigestAlgorithm { sha256, blake2b512 };

template <DigestAlgorithm algorithm, std::size_t size>
class StreamDigest {
public:
    using Digest = std::array<unsigned char, size>;

    StreamDigest();
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // False when the digest could not be started; every later call then fails too.
    bool ready() const { return state_ != nullptr; }
    // Adds the next bytes; false on a failure of the library.
    bool update(std::string_view bytes);
    // The digest of everything added; none on a failure. Called once.
    std::optional<Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

using Sha256 = StreamDigest<DigestAlgorithm::sha256, 32>;
using Blake2b512 = StreamDigest<DigestAlgorithm::blake2b512, 64>;

}  // namespace halvoren::os
