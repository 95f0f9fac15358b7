/*
 * Stores and retrieves a session token through one credential-store entry, converting between
 * UTF-8 in memory and UTF-16LE in the store. A write first passes through encode_blob, so a token
 * that cannot be stored is refused before the store is called; a read fetches the blob and then
 * passes it through decode_blob. Store outcomes reach the caller unchanged, while a failed
 * conversion is reported as failure. Both directions wipe the blob once it has been used. An entry
 * keeps only a reference to the store, which must outlive it.
 */
#include "auth/session_store.hpp"

#include <cstdint>
#include <optional>

#include "product_config.hpp"
#include "support/secure_zero.hpp"
#include "support/utf8.hpp"

namespace halvoren {
namespace {

constexpr std::string_view STORE_UNAVAILABLE_MESSAGE =
    "El almacén seguro del sistema no está disponible. Desbloquéalo e inténtalo de nuevo.";
constexpr std::string_view SAVE_FAILED_MESSAGE =
    "No se pudo guardar la sesión en el almacén seguro. Puedes iniciar sesión sin «Recordarme».";

// Scalar values of well-formed UTF-8, one at a time.
class Utf8Reader {
public:
    explicit Utf8Reader(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }

    // Needs text that has passed utf8::is_valid and a reader that is not done(): neither the lead
    // byte nor the presence of the trailing bytes is checked here.
    char32_t next() {
        const auto lead = static_cast<unsigned char>(text_[at_++]);
        if (lead < 0x80) {
            return lead;
        }
        const int trailing = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // trailing bytes. For E2 82 AC, the lead gives 0x2, then 0x82, then 0x20AC.
        char32_t scalar = lead & (0x3Fu >> trailing);
        for (int i = 0; i < trailing; ++i) {
            scalar = (scalar << 6) | (static_cast<unsigned char>(text_[at_++]) & 0x3Fu);
        }
        return scalar;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Low byte first by arithmetic, so the blob is the same whatever the host's byte order.
void put_unit(std::string& out, char16_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// Must not be given a surrogate, which would come out as malformed UTF-8; decode_blob filters them
// first. 0xF1 takes the two-byte branch and becomes C3 B1.
void put_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// The UTF-16LE blob of `token`, or none when the token is not UTF-8 or does not fit the store.
// The blob is filled in place at its final size, so it leaves no earlier copy behind.
std::optional<std::string> encode_blob(std::string_view token) {
    if (!utf8::is_valid(token)) {
        return std::nullopt;
    }
    // A first pass counts code units, not scalars or bytes, because the limit applies to the
    // encoded size and the reserve below needs it exactly.
    std::size_t units = 0;
    for (Utf8Reader reader(token); !reader.done();) {
        units += reader.next() >= 0x10000 ? 2 : 1;
    }
    if (units * 2 > SESSION_BLOB_LIMIT) {
        return std::nullopt;
    }
    std::string blob;
    blob.reserve(units * 2);
    for (Utf8Reader reader(token); !reader.done();) {
        const char32_t scalar = reader.next();
        if (scalar >= 0x10000) {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
            // give 0xDE00.
            const char32_t offset = scalar - 0x10000;
            put_unit(blob, static_cast<char16_t>(0xD800 + (offset >> 10)));
            put_unit(blob, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            put_unit(blob, static_cast<char16_t>(scalar));
        }
    }
    return blob;
}

// The token held in a UTF-16LE blob, or none for an odd length or a broken surrogate pair.
std::optional<std::string> decode_blob(std::string_view blob) {
    if (blob.size() % 2 != 0) {
        return std::nullopt;
    }
    // The unsigned casts matter where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend and spoil the combined unit.
    const auto unit_at = [&](std::size_t index) {
        return static_cast<char16_t>(static_cast<unsigned char>(blob[2 * index]) |
                                     (static_cast<unsigned char>(blob[2 * index + 1]) << 8));
    };
    const std::size_t units = blob.size() / 2;
    std::string token;
    token.reserve(units * 3);  // the most UTF-8 a code unit can take, so no reallocation
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = unit_at(i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // A high surrogate in the last position gets NUL as its partner, which is outside the low
        // range, so it falls into the unpaired branch without reading past the end.
        const char16_t low = high && i + 1 < units ? unit_at(i + 1) : u'\0';
        if (high && low >= 0xDC00 && low <= 0xDFFF) {
            put_utf8(token, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00u));
            // The low half has been consumed; without this step the next round would take it for a
            // lone surrogate.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            secure_zero(token);  // an unpaired surrogate: what was decoded so far goes too
            return std::nullopt;
        } else {
            put_utf8(token, unit);
        }
    }
    return token;
}

}  // namespace

SessionEntry::SessionEntry(os::CredentialStore& store)
    : store_(store),
      target_(std::string(SESSION_ACCOUNT) + "." + std::string(product::identifier)) {}

StoreOutcome SessionEntry::write(std::string_view token) {
    std::optional<std::string> blob = encode_blob(token);
    if (!blob) {
        return StoreOutcome::failure;
    }
    const StoreOutcome outcome = store_.write(target_, std::string(SESSION_ACCOUNT), *blob);
    // Wiped before the outcome is returned, so a failed write leaves no blob in this buffer
    // either.
    secure_zero(*blob);
    return outcome;
}

// no_entry comes back as the error as well, so a caller can tell an absent session from an
// unreadable one. A blob that fails to decode stays in the store.
std::expected<std::string, StoreOutcome> SessionEntry::read() {
    auto blob = store_.read(target_);
    if (!blob) {
        return std::unexpected(blob.error());
    }
    std::optional<std::string> token = decode_blob(*blob);
    secure_zero(*blob);
    if (!token) {
        return std::unexpected(StoreOutcome::failure);
    }
    return std::move(*token);
}

StoreOutcome SessionEntry::remove() { return store_.remove(target_); }

std::expected<SessionEntry, StoreOutcome> session_entry(os::CredentialStore& store) {
    return SessionEntry(store);
}

Result<SessionEntry> open_session_entry(os::CredentialStore& store) {
    auto entry = session_entry(store);
    if (!entry) {
        return fail(STORE_UNAVAILABLE_MESSAGE);
    }
    return std::move(*entry);
}

CommandError session_save_error() { return command_error(SAVE_FAILED_MESSAGE); }

}  // namespace halvoren
