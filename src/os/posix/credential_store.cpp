#include "os/credential_store.hpp"

#include <libsecret/secret.h>

namespace halvoren::os {
namespace {

// An entry is one item found by its "target" attribute alone, so that storing under a target
// replaces what was there (the service replaces an item whose attributes all match) whatever
// the user name. The Secret Service has no user-name field: the name is not kept. The schema
// name keeps these items apart from other programs' items.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema made{};
        made.name = "halvoren.Credential";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &value;
}

// Owns a GError and frees it on every path.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error_ != nullptr) {
            g_error_free(error_);
        }
    }
    GError** out() { return &error_; }
    bool set() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

class SecretServiceStore final : public CredentialStore {
public:
    CredentialOutcome write(const std::string& target, const std::string& /*user_name*/,
                            std::string_view secret) override {
        // The value keeps its own copy in memory that libsecret wipes when it frees it.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              "application/octet-stream");
        ErrorSlot error;
        const gboolean stored = secret_password_store_binary_sync(
            schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr, error.out(),
            "target", target.c_str(), nullptr);
        secret_value_unref(value);
        return stored && !error.set() ? CredentialOutcome::success : CredentialOutcome::failure;
    }

    std::expected<std::string, CredentialOutcome> read(const std::string& target) override {
        ErrorSlot error;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, error.out(),
                                                                "target", target.c_str(), nullptr);
        if (error.set()) {
            if (value != nullptr) {
                secret_value_unref(value);
            }
            return std::unexpected(CredentialOutcome::failure);
        }
        if (value == nullptr) {
            return std::unexpected(CredentialOutcome::no_entry);
        }
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        std::string secret;
        if (bytes != nullptr && size > 0) {
            secret.assign(bytes, size);
        }
        secret_value_unref(value);
        return secret;
    }

    CredentialOutcome remove(const std::string& target) override {
        ErrorSlot error;
        // False without an error: nothing matched.
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, error.out(),
                                                            "target", target.c_str(), nullptr);
        if (error.set()) {
            return CredentialOutcome::failure;
        }
        return removed ? CredentialOutcome::success : CredentialOutcome::no_entry;
    }
};

}  // namespace

CredentialStore& system_credential_store() {
    static SecretServiceStore store;
    return store;
}

}  // namespace halvoren::os
