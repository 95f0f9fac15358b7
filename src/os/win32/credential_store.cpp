/*
 * Keeps secrets in the Windows Credential Manager as generic credentials, looked up by target
 * name. Names are converted to wide strings first, and one that cannot be converted ends the call
 * as a failure before the system is asked. The secrets themselves pass through as raw bytes,
 * unconverted. Reading and removing tell a missing entry from other errors, while writing reports
 * only success or failure.
 */
#include "os/credential_store.hpp"

#include <limits>
#include <memory>

#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

#include <wincred.h>

namespace halvoren::os {
namespace {

// Shown in the Credential Manager beside the entry; never read back.
constexpr wchar_t comment_text[] = L"Saved by the launcher";

// Wipes the blob of a credential that CredReadW returned, then frees it.
struct CredentialFree {
    void operator()(CREDENTIALW* credential) const {
        // SecureZeroMemory, since a compiler may drop a plain memset just before a free.
        if (credential->CredentialBlob != nullptr) {
            ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        }
        ::CredFree(credential);
    }
};

// Must run straight after the failed call, as a later API call may overwrite the thread's last
// error.
CredentialOutcome outcome_of_last_error() {
    return ::GetLastError() == ERROR_NOT_FOUND ? CredentialOutcome::no_entry
                                               : CredentialOutcome::failure;
}

class CredentialManagerStore final : public CredentialStore {
public:
    CredentialOutcome write(const std::string& target, const std::string& user_name,
                            std::string_view secret) override {
        auto wide_target = win32::to_wide(target);
        auto wide_user = win32::to_wide(user_name);
        // The blob size is a 32-bit field: without this check the cast below would turn 4294967297
        // bytes into 1.
        if (!wide_target || !wide_user || secret.size() > std::numeric_limits<DWORD>::max()) {
            return CredentialOutcome::failure;
        }
        // The structure wants a non-const pointer, so the constant text is copied into a local
        // that outlives the call.
        std::wstring comment = comment_text;
        CREDENTIALW credential{};
        credential.Flags = 0;
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = wide_target->data();
        credential.Comment = comment.data();
        credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
        // CredWriteW only reads the blob; the structure merely lacks the const.
        credential.CredentialBlob = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(secret.data()));
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        credential.AttributeCount = 0;
        credential.Attributes = nullptr;
        credential.TargetAlias = nullptr;
        credential.UserName = wide_user->data();
        // An entry with the same target name and type is replaced.
        return ::CredWriteW(&credential, 0) ? CredentialOutcome::success
                                            : CredentialOutcome::failure;
    }

    std::expected<std::string, CredentialOutcome> read(const std::string& target) override {
        const auto wide_target = win32::to_wide(target);
        if (!wide_target) {
            return std::unexpected(CredentialOutcome::failure);
        }
        CREDENTIALW* raw = nullptr;
        if (!::CredReadW(wide_target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            return std::unexpected(outcome_of_last_error());
        }
        const std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
        // An entry without bytes counts as found, with an empty secret, not as no_entry.
        if (credential->CredentialBlobSize == 0 || credential->CredentialBlob == nullptr) {
            return std::string();
        }
        // Copied by length, so zero bytes inside survive, and before the deleter wipes the blob.
        return std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                           credential->CredentialBlobSize);
    }

    CredentialOutcome remove(const std::string& target) override {
        const auto wide_target = win32::to_wide(target);
        if (!wide_target) {
            return CredentialOutcome::failure;
        }
        return ::CredDeleteW(wide_target->c_str(), CRED_TYPE_GENERIC, 0)
                   ? CredentialOutcome::success
                   : outcome_of_last_error();
    }
};

}  // namespace

CredentialStore& system_credential_store() {
    // Built on the first call and shared by every caller after it.
    static CredentialManagerStore store;
    return store;
}

}  // namespace halvoren::os
