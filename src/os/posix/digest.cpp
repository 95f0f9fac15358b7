/*
 * Computes SHA-256 and BLAKE2b-512 digests piece by piece with OpenSSL. The constructor prepares a
 * context, update feeds it and finish takes the result out. A null state_ records that preparation
 * failed, and update and finish then report failure without calling OpenSSL.
 */
#include "os/digest.hpp"

#include <openssl/evp.h>

namespace halvoren::os {

template <DigestAlgorithm algorithm, std::size_t size>
struct StreamDigest<algorithm, size>::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* evp_of(DigestAlgorithm algorithm) {
    // Anything but sha256 selects BLAKE2b-512, so a further algorithm needs its own case here.
    return algorithm == DigestAlgorithm::sha256 ? EVP_sha256() : EVP_blake2b512();
}

}  // namespace

template <DigestAlgorithm algorithm, std::size_t size>
StreamDigest<algorithm, size>::StreamDigest() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, evp_of(algorithm), nullptr) != 1) {
        state_.reset();
    }
}

template <DigestAlgorithm algorithm, std::size_t size>
StreamDigest<algorithm, size>::~StreamDigest() = default;

template <DigestAlgorithm algorithm, std::size_t size>
bool StreamDigest<algorithm, size>::update(std::string_view bytes) {
    return state_ && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

template <DigestAlgorithm algorithm, std::size_t size>
auto StreamDigest<algorithm, size>::finish() -> std::optional<Digest> {
    Digest digest{};
    unsigned int length = 0;
    if (!state_ || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// The member templates are defined in this source file, so each pair used elsewhere must be
// instantiated here.
template class StreamDigest<DigestAlgorithm::sha256, 32>;
template class StreamDigest<DigestAlgorithm::blake2b512, 64>;

}  // namespace halvoren::os
