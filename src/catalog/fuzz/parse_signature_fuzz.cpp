// libFuzzer target: signature texts arrive from the network inside the catalog and its packages.
// Whatever the bytes, parsing must neither fault nor accept a record that breaks its own shape,
// and a parsed signature must go through a whole verification without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/release_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto signature = halvoren::parse_signature(text);
    if (!signature) {
        if (signature.error().message != "La firma no es válida.") {
            __builtin_trap();
        }
        return 0;
    }
    if (!signature->trusted_comment.starts_with("trusted comment: ")) {
        __builtin_trap();
    }

    // A key that matches the signature's id; its all-zero public key can verify nothing.
    halvoren::ReleasePublicKey key;
    key.key_id = signature->key_id;
    auto verifier = halvoren::SignatureVerifier::open(key, *signature);
    if (verifier.has_value() != signature->prehashed) {
        __builtin_trap();
    }
    if (verifier) {
        verifier->update(text);
        if (verifier->finish()) {
            __builtin_trap();
        }
    }
    return 0;
}
