// Serialises the operations on one application: across processes by an exclusive lock on its
// file in release-locks, within the process by its entry in the map of running operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/app_id.hpp"
#include "core/command_error.hpp"
#include "os/file_lock.hpp"
#include "state/state.hpp"

namespace halvoren {

// Held by the running command; discarding it releases the operation on every path: the map
// entry goes first, then the file lock.
class OperationGuard {
public:
    OperationGuard(OperationGuard&&) noexcept = default;
    // Releases the operation this guard holds, then takes over the other's.
    OperationGuard& operator=(OperationGuard&& other) noexcept;
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    ~OperationGuard();

    const std::string& app_id() const { return app_id_; }

private:
    friend Result<std::pair<OperationGuard, std::shared_ptr<CancelFlag>>> acquire_operation(
        const std::shared_ptr<State>& state, std::string_view app_id);
    OperationGuard(std::string app_id, std::shared_ptr<State> state, os::FileLock lock);
    // Removes the map entry; the file lock goes when `lock_` is closed or replaced afterwards.
    void remove_entry() noexcept;

    // Members are destroyed in reverse order: after the destructor has removed the map entry,
    // `lock_` closes the lock file first, then the reference to the state goes.
    std::string app_id_;
    std::shared_ptr<State> state_;  // null once moved from
    os::FileLock lock_;
};

// Takes the application's guard and its fresh cancel flag, or fails with the reason.
Result<std::pair<OperationGuard, std::shared_ptr<CancelFlag>>> acquire_operation(
    const std::shared_ptr<State>& state, std::string_view app_id);

}  // namespace halvoren
