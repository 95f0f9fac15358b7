// The system's store of secrets for this user: the Credential Manager on Windows, the Secret
// Service on Linux. One generic entry per target name, holding raw bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::os {

enum class CredentialOutcome {
    success,
    no_entry,  // the entry does not exist
    failure,   // anything else: no store for this logon, locked, another system error
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Creates or replaces the entry `target` holding `secret`, with `user_name` beside it where
    // the store has such a field (the Credential Manager has, the Secret Service has not).
    virtual CredentialOutcome write(const std::string& target, const std::string& user_name,
                                    std::string_view secret) = 0;
    // The bytes of the entry, or why there are none. The caller wipes them when done.
    virtual std::expected<std::string, CredentialOutcome> read(const std::string& target) = 0;
    virtual CredentialOutcome remove(const std::string& target) = 0;
};

// The store of this system.
CredentialStore& system_credential_store();

}  // namespace halvoren::os
