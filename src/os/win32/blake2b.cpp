/*
 * Computes an unkeyed BLAKE2b digest with libsodium from bytes that arrive in pieces: the
 * constructor starts the hash, update() feeds it and finish() yields the digest.
 */
#include "os/digest.hpp"

#include <sodium.h>

namespace halvoren::os {

// The constructor asks for the maximum length and finish() passes the array's size; the two must
// agree.
static_assert(crypto_generichash_blake2b_BYTES_MAX == std::tuple_size_v<Blake2b512::Digest>);

template <>
struct Blake2b512::State {
    crypto_generichash_blake2b_state digest;
};

template <>
Blake2b512::StreamDigest() : state_(std::make_unique<State>()) {
    // sodium_init is thread-safe and may run any number of times.
    if (sodium_init() < 0 ||
        crypto_generichash_blake2b_init(&state_->digest, nullptr, 0,
                                        crypto_generichash_blake2b_BYTES_MAX) != 0) {
        // A null state_ marks the failed setup: update() then returns false and finish() nullopt.
        state_.reset();
    }
}

template <>
Blake2b512::~StreamDigest() = default;

template <>
bool Blake2b512::update(std::string_view bytes) {
    return state_ && crypto_generichash_blake2b_update(
                         &state_->digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size()) == 0;
}

template <>
std::optional<Blake2b512::Digest> Blake2b512::finish() {
    Digest digest{};
    if (!state_ ||
        crypto_generichash_blake2b_final(&state_->digest, digest.data(), digest.size()) != 0) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace halvoren::os
