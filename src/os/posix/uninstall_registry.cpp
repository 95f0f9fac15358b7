#include "os/uninstall_registry.hpp"

namespace halvoren::os {
namespace {

// Linux has no registry, so there is never a key to open.
class NoRegistry final : public UninstallRegistry {
public:
    std::unique_ptr<RegistryKey> open_uninstall_key(RegistryHive, RegistryView) override {
        return nullptr;
    }
};

}  // namespace

UninstallRegistry& system_uninstall_registry() {
    static NoRegistry registry;
    return registry;
}

}  // namespace halvoren::os
