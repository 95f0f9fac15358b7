#include "os/credential_store.hpp"

namespace halvoren::os {
namespace {

// Placeholder until the backend lands: every operation reports an unavailable store.
class UnavailableStore final : public CredentialStore {
public:
    CredentialOutcome write(const std::string&, const std::string&, std::string_view) override {
        return CredentialOutcome::failure;
    }
    std::expected<std::string, CredentialOutcome> read(const std::string&) override {
        return std::unexpected(CredentialOutcome::failure);
    }
    CredentialOutcome remove(const std::string&) override { return CredentialOutcome::failure; }
};

}  // namespace

CredentialStore& system_credential_store() {
    static UnavailableStore store;
    return store;
}

}  // namespace halvoren::os
