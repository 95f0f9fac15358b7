// Read-only access to the uninstall keys of the Windows registry
// (Software\Microsoft\Windows\CurrentVersion\Uninstall), one hive and registry view at a time.
// Linux has no registry: its backend opens no key. Tests put an in-memory registry behind the
// same interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::os {

enum class RegistryHive { current_user, local_machine };

// Which of the two views a 64-bit system keeps of the machine's software keys.
enum class RegistryView { bits_64, bits_32 };

// Value types as the registry numbers them (REG_SZ and so on); any other number may occur.
enum class RegistryType : std::uint32_t {
    none = 0,
    string = 1,             // REG_SZ
    expandable_string = 2,  // REG_EXPAND_SZ
    binary = 3,             // REG_BINARY
    dword = 4,              // REG_DWORD
    multi_string = 7,       // REG_MULTI_SZ
    qword = 11,             // REG_QWORD
};

// A value as stored: its type and its data, byte for byte (text as UTF-16LE, with whatever NULs
// the writer stored).
struct RegistryValue {
    RegistryType type = RegistryType::none;
    std::string data;

    bool operator==(const RegistryValue&) const = default;
};

enum class SubkeyError {
    no_more,     // the index is past the last subkey, or the key was deleted meanwhile
    unreadable,  // this index failed (or its name is not valid UTF-16); later ones may not
};

// One open key; closed when destroyed.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // The UTF-8 name of the subkey at `index`, counting from 0.
    virtual std::expected<std::string, SubkeyError> subkey_name(std::uint32_t index) = 0;
    // The subkey `name` opened for reading in this key's view; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open_subkey(std::string_view name) = 0;
    // The value `name` (UTF-8); none when missing or unreadable.
    virtual std::optional<RegistryValue> read_value(std::string_view name) = 0;
};

class UninstallRegistry {
public:
    virtual ~UninstallRegistry() = default;
    // The uninstall key of `hive` in `view`, opened for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open_uninstall_key(RegistryHive hive,
                                                            RegistryView view) = 0;
};

// This system's registry.
UninstallRegistry& system_uninstall_registry();

// The text of a REG_SZ, REG_EXPAND_SZ (references stay unexpanded) or REG_MULTI_SZ value as
// UTF-8: ill-formed UTF-16 becomes U+FFFD, every NUL at the end goes (an odd last byte of 0 with
// them; any other odd last byte is ill-formed), and in REG_MULTI_SZ each remaining NUL becomes a
// line feed. None for a missing value or one of any other type.
std::optional<std::string> registry_text(const std::optional<RegistryValue>& value);

}  // namespace halvoren::os
