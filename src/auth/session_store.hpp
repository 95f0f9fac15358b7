// The remembered session: the token in one entry of the system's credential store, as UTF-16LE
// code units, so a session kept by one edition of the launcher is read by the other.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "os/credential_store.hpp"

namespace halvoren {

inline constexpr std::string_view SESSION_ACCOUNT = "ostrana-session-v1";
inline constexpr std::size_t SESSION_BLOB_LIMIT = 2'560;  // bytes, 1,280 UTF-16 code units

using StoreOutcome = os::CredentialOutcome;

// One operation on the session entry; opened for it and dropped after.
class SessionEntry {
public:
    explicit SessionEntry(os::CredentialStore& store);

    StoreOutcome write(std::string_view token);
    std::expected<std::string, StoreOutcome> read();
    StoreOutcome remove();

private:
    os::CredentialStore& store_;
    std::string target_;  // the account, ".", the application identifier
};

// Prepares the names; touches nothing in the store.
std::expected<SessionEntry, StoreOutcome> session_entry(os::CredentialStore& store);
// The same, with a failure as "El almacén seguro del sistema no está disponible. …".
Result<SessionEntry> open_session_entry(os::CredentialStore& store);
// "No se pudo guardar la sesión en el almacén seguro. Puedes iniciar sesión sin «Recordarme»."
CommandError session_save_error();

}  // namespace halvoren
