/*
 * Computes SHA-256 with OpenSSL over bytes fed in pieces: update may be called repeatedly, then
 * finish takes the digest. A failed setup drops the state, so both calls report failure instead of
 * using a null or uninitialised context.
 */
#include "os/sha256.hpp"

#include <openssl/evp.h>

namespace halvoren::os {

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        state_.reset();
    }
}

Sha256::~Sha256() = default;

bool Sha256::update(std::string_view bytes) {
    return state_ && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256::Digest> Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (!state_ || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace halvoren::os
