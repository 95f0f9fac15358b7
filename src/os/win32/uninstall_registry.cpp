#include "os/uninstall_registry.hpp"

#include <algorithm>
#include <vector>

#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

namespace halvoren::os {
namespace {

constexpr wchar_t uninstall_path[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The registry's own limit on a key name, in characters without the NUL.
constexpr DWORD LONGEST_KEY_NAME = 255;

// Read-only access in one view; subkeys are opened with the same flags, so in the same view.
REGSAM read_access(RegistryView view) {
    return KEY_READ | (view == RegistryView::bits_64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
}

class Win32Key final : public RegistryKey {
public:
    Win32Key(HKEY key, REGSAM access) : key_(key), access_(access) {
        // Room for the longest subkey name, with its NUL.
        DWORD longest = 0;
        if (::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            longest = LONGEST_KEY_NAME;
        }
        name_buffer_.resize(std::min(longest, LONGEST_KEY_NAME) + 1);
    }
    Win32Key(const Win32Key&) = delete;
    Win32Key& operator=(const Win32Key&) = delete;
    ~Win32Key() override { ::RegCloseKey(key_); }

    static std::unique_ptr<RegistryKey> open(HKEY parent, const wchar_t* name, REGSAM access) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(parent, name, 0, access, &key) != ERROR_SUCCESS) {
            return nullptr;
        }
        return std::make_unique<Win32Key>(key, access);
    }

    std::expected<std::string, SubkeyError> subkey_name(std::uint32_t index) override {
        LSTATUS status = enumerate(index);
        if (status == ERROR_MORE_DATA && name_buffer_.size() <= LONGEST_KEY_NAME) {
            // A longer name came in after the key was opened.
            name_buffer_.resize(LONGEST_KEY_NAME + 1);
            status = enumerate(index);
        }
        // A key deleted while it is read answers every index with the same error, so it counts as
        // having no more subkeys.
        if (status == ERROR_NO_MORE_ITEMS || status == ERROR_KEY_DELETED) {
            return std::unexpected(SubkeyError::no_more);
        }
        if (status != ERROR_SUCCESS) {
            return std::unexpected(SubkeyError::unreadable);
        }
        std::optional<std::string> name =
            win32::to_utf8(std::wstring_view(name_buffer_.data(), name_size_));
        if (!name) {
            return std::unexpected(SubkeyError::unreadable);
        }
        return std::move(*name);
    }

    std::unique_ptr<RegistryKey> open_subkey(std::string_view name) override {
        const std::optional<std::wstring> wide = win32::to_wide(name);
        if (!wide) {
            return nullptr;
        }
        return open(key_, wide->c_str(), access_);
    }

    std::optional<RegistryValue> read_value(std::string_view name) override {
        const std::optional<std::wstring> wide = win32::to_wide(name);
        if (!wide) {
            return std::nullopt;
        }
        // The first call asks for the type and size; the value may grow before the second, so
        // that one is repeated while it reports more data.
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status = ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type, nullptr, &size);
        std::string data;
        while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
            data.resize(size);
            status = ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &size);
            if (status == ERROR_SUCCESS) {
                data.resize(size);
                return RegistryValue{static_cast<RegistryType>(type), std::move(data)};
            }
        }
        return std::nullopt;
    }

private:
    LSTATUS enumerate(std::uint32_t index) {
        name_size_ = static_cast<DWORD>(name_buffer_.size());
        return ::RegEnumKeyExW(key_, index, name_buffer_.data(), &name_size_, nullptr, nullptr,
                               nullptr, nullptr);
    }

    HKEY key_;
    REGSAM access_;
    std::vector<wchar_t> name_buffer_;
    DWORD name_size_ = 0;
};

class Win32Registry final : public UninstallRegistry {
public:
    std::unique_ptr<RegistryKey> open_uninstall_key(RegistryHive hive, RegistryView view) override {
        const HKEY root =
            hive == RegistryHive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        return Win32Key::open(root, uninstall_path, read_access(view));
    }
};

}  // namespace

UninstallRegistry& system_uninstall_registry() {
    static Win32Registry registry;
    return registry;
}

}  // namespace halvoren::os
