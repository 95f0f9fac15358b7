#include "os/digest.hpp"

#include <algorithm>
#include <limits>

#include "os/win32/windows.hpp"

#include <bcrypt.h>

namespace halvoren::os {

// The system's SHA-256 provider and one hash object of it.
template <>
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

template <>
Sha256::StreamDigest() : state_(std::make_unique<State>()) {
    // Any negative status is a failure; the hash object's memory is the provider's.
    if (::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) <
            0 ||
        ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
        state_.reset();
    }
}

template <>
Sha256::~StreamDigest() = default;

template <>
bool Sha256::update(std::string_view bytes) {
    if (!state_) return false;
    constexpr std::size_t largest_piece = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, std::min(bytes.size(), largest_piece));
        // The input is only read, whatever the missing const of the declaration says.
        auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
        if (::BCryptHashData(state_->hash, input, static_cast<ULONG>(piece.size()), 0) < 0) {
            return false;
        }
        bytes.remove_prefix(piece.size());
    }
    return true;
}

template <>
std::optional<Sha256::Digest> Sha256::finish() {
    Digest digest{};
    if (!state_ ||
        ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace halvoren::os
