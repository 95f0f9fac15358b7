#include "catalog/release_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "os/digest.hpp"
#include "product_config.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace halvoren {
namespace {

constexpr std::string_view NOT_CONFIGURED_MESSAGE =
    "La distribución firmada todavía no está configurada en esta edición del Launcher.";
constexpr std::string_view KEY_TEXT_INVALID_MESSAGE =
    "La clave pública de distribución no es válida.";
constexpr std::string_view KEY_INVALID_MESSAGE = "La clave pública no es válida.";
constexpr std::string_view SIGNATURE_INVALID_MESSAGE = "La firma no es válida.";

constexpr std::size_t KEY_RECORD_SIZE = 42;        // algorithm, key id, public key
constexpr std::size_t SIGNATURE_RECORD_SIZE = 74;  // algorithm, key id, signature
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

// Lines of a decoded key or signature file, one at a time: split at each LF, a CR right before
// an LF going with it. A last line without LF counts; an empty remainder after the last LF is
// not a line, and a CR at the very end (no LF after it) stays part of the last line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next() {
        if (rest_.empty()) {
            return std::nullopt;
        }
        const auto end = rest_.find('\n');
        if (end == std::string_view::npos) {
            return std::exchange(rest_, std::string_view{});
        }
        auto line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        return line;
    }

private:
    std::string_view rest_;
};

// Trims white space, then decodes the strict Base64 of a text that must hold UTF-8.
enum class TextDefect { empty, not_base64, not_utf8 };

std::expected<std::string, TextDefect> decode_text(std::string_view text) {
    const auto trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) {
        return std::unexpected(TextDefect::empty);
    }
    auto decoded = base64::decode(trimmed);
    if (!decoded) {
        return std::unexpected(TextDefect::not_base64);
    }
    if (!utf8::is_valid(*decoded)) {
        return std::unexpected(TextDefect::not_utf8);
    }
    return std::move(*decoded);
}

bool is_algorithm(std::string_view record) {
    return record[0] == 'E' && (record[1] == 'd' || record[1] == 'D');
}

template <std::size_t N>
std::array<unsigned char, N> bytes_at(std::string_view record, std::size_t offset) {
    std::array<unsigned char, N> bytes{};
    std::transform(record.begin() + static_cast<std::ptrdiff_t>(offset),
                   record.begin() + static_cast<std::ptrdiff_t>(offset + N), bytes.begin(),
                   [](char c) { return static_cast<unsigned char>(c); });
    return bytes;
}

// Decodes a Base64 line of a file that must give exactly `size` bytes.
std::optional<std::string> decode_line(std::optional<std::string_view> line, std::size_t size) {
    if (!line) {
        return std::nullopt;
    }
    auto bytes = base64::decode(*line);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

// libsodium's initialisation is thread-safe and idempotent; it only has to run before the first
// use of its primitives.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<ReleasePublicKey> load_release_public_key() {
    return load_release_public_key(product::RELEASE_PUBLIC_KEY);
}

Result<ReleasePublicKey> load_release_public_key(std::string_view key_text) {
    const auto file = decode_text(key_text);
    if (!file) {
        switch (file.error()) {
        case TextDefect::empty:
            return fail(NOT_CONFIGURED_MESSAGE);
        case TextDefect::not_base64:
            return fail(KEY_TEXT_INVALID_MESSAGE);
        case TextDefect::not_utf8:
            break;
        }
        return fail(KEY_INVALID_MESSAGE);
    }

    LineReader lines(*file);
    const auto comment = lines.next();
    const auto record = decode_line(lines.next(), KEY_RECORD_SIZE);
    if (!comment || !record || !is_algorithm(*record)) {
        return fail(KEY_INVALID_MESSAGE);
    }
    return ReleasePublicKey{
        .untrusted_comment = std::string(*comment),
        .algorithm = bytes_at<2>(*record, 0),
        .key_id = bytes_at<8>(*record, 2),
        .public_key = bytes_at<32>(*record, 10),
    };
}

Result<ReleaseSignature> parse_signature(std::string_view text) {
    const auto invalid = [] { return fail(SIGNATURE_INVALID_MESSAGE); };
    const auto file = decode_text(text);
    if (!file) {
        return invalid();
    }

    LineReader lines(*file);
    const auto comment = lines.next();
    const auto record = decode_line(lines.next(), SIGNATURE_RECORD_SIZE);
    const auto trusted_comment = lines.next();
    const auto global_signature = decode_line(lines.next(), crypto_sign_BYTES);
    if (!comment || !record || !is_algorithm(*record) || !trusted_comment ||
        !trusted_comment->starts_with(TRUSTED_COMMENT_PREFIX) || !global_signature) {
        return invalid();
    }
    return ReleaseSignature{
        .untrusted_comment = std::string(*comment),
        .key_id = bytes_at<8>(*record, 2),
        .data_signature = bytes_at<64>(*record, 10),
        .trusted_comment = std::string(*trusted_comment),
        .global_signature = bytes_at<64>(*global_signature, 0),
        .prehashed = (*record)[1] == 'D',
    };
}

struct SignatureVerifier::State {
    os::Blake2b512 digest;
    Ed25519PublicKey public_key;
    Ed25519Signature data_signature;
    Ed25519Signature global_signature;
    std::string trusted_text;  // the trusted comment after its prefix
    bool finished = false;
    bool failed = false;  // an update the library refused
};

std::expected<SignatureVerifier, VerifyRefusal> SignatureVerifier::open(
    const ReleasePublicKey& key, const ReleaseSignature& signature) {
    if (signature.key_id != key.key_id) {
        return std::unexpected(VerifyRefusal::key_mismatch);
    }
    if (!signature.prehashed) {
        return std::unexpected(VerifyRefusal::not_prehashed);
    }
    auto state = std::make_unique<State>();
    // A failed initialisation of either library lets no signature through: see `finish`.
    state->finished = !sodium_ready() || !state->digest.ready();
    state->public_key = key.public_key;
    state->data_signature = signature.data_signature;
    state->global_signature = signature.global_signature;
    // A signature that did not come from parse_signature may lack the prefix; its text is then
    // taken as empty and the global signature decides.
    if (signature.trusted_comment.starts_with(TRUSTED_COMMENT_PREFIX)) {
        state->trusted_text = signature.trusted_comment.substr(TRUSTED_COMMENT_PREFIX.size());
    }
    return SignatureVerifier(std::move(state));
}

SignatureVerifier::SignatureVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureVerifier::SignatureVerifier(SignatureVerifier&&) noexcept = default;
SignatureVerifier& SignatureVerifier::operator=(SignatureVerifier&&) noexcept = default;
SignatureVerifier::~SignatureVerifier() = default;

void SignatureVerifier::update(std::string_view bytes) {
    if (!state_ || state_->finished || bytes.empty()) {
        return;
    }
    // A failed update ends the digest: no signature can match it any more.
    if (!state_->digest.update(bytes)) state_->failed = true;
}

bool SignatureVerifier::finish() {
    if (!state_ || std::exchange(state_->finished, true)) {
        return false;
    }
    const std::optional<os::Blake2b512::Digest> digest = state_->digest.finish();
    if (state_->failed || !digest) return false;
    if (crypto_sign_verify_detached(state_->data_signature.data(), digest->data(), digest->size(),
                                    state_->public_key.data()) != 0) {
        return false;
    }
    std::string global_message(state_->data_signature.begin(), state_->data_signature.end());
    global_message += state_->trusted_text;
    return crypto_sign_verify_detached(
               state_->global_signature.data(),
               reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
               state_->public_key.data()) == 0;
}

}  // namespace halvoren
