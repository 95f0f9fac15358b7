// The release signing key, signature texts in the minisign format, and the streaming verifier
// that checks data against them.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace halvoren {

using KeyId = std::array<unsigned char, 8>;
using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

struct ReleasePublicKey {
    std::string untrusted_comment;             // line 1 of the key file, never interpreted
    std::array<unsigned char, 2> algorithm{};  // "Ed" or "ED" as stored; either is accepted
    KeyId key_id{};
    Ed25519PublicKey public_key{};

    bool operator==(const ReleasePublicKey&) const = default;
};

// How line 3 of a signature file begins; the trusted comment's text follows.
inline constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";

struct ReleaseSignature {
    std::string untrusted_comment;  // line 1, never interpreted
    KeyId key_id{};
    Ed25519Signature data_signature{};
    std::string trusted_comment;  // the whole of line 3, TRUSTED_COMMENT_PREFIX included
    Ed25519Signature global_signature{};
    bool prehashed = false;  // "ED": signed over the BLAKE2b-512 digest; "Ed": over the data

    bool operator==(const ReleaseSignature&) const = default;
};

// Decodes the product's built-in release key anew on every call.
Result<ReleasePublicKey> load_release_public_key();

// Decodes `key_text`: Base64 of a minisign public-key file, white space around it ignored.
Result<ReleasePublicKey> load_release_public_key(std::string_view key_text);

// Decodes a signature text: Base64 of a minisign signature file, white space around it ignored.
// Every defect gives "La firma no es válida.".
Result<ReleaseSignature> parse_signature(std::string_view text);

// Why a verification cannot even start; each caller turns it into its own message.
enum class VerifyRefusal {
    key_mismatch,   // the signature names another key
    not_prehashed,  // a signature over the raw data, which is not admitted
};

// One verification: open it from the key and the signature, feed the data in order in any
// number of pieces, then finish it once. It keeps its own copy of what it needs, so the key and
// signature records may be dropped after `open`.
class SignatureVerifier {
public:
    static std::expected<SignatureVerifier, VerifyRefusal> open(const ReleasePublicKey& key,
                                                                const ReleaseSignature& signature);

    SignatureVerifier(SignatureVerifier&&) noexcept;
    SignatureVerifier& operator=(SignatureVerifier&&) noexcept;
    ~SignatureVerifier();

    void update(std::string_view bytes);

    // True only when the signature covers the BLAKE2b-512 digest of everything fed, and the
    // global signature covers that signature and the trusted comment. A verifier answers once:
    // after `finish`, further updates are ignored and `finish` answers false.
    [[nodiscard]] bool finish();

private:
    struct State;
    explicit SignatureVerifier(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace halvoren
