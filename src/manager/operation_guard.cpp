/*
 * Takes two claims on an application before an operation may run: the file lock first, then an
 * entry in `state->operations` that shares the cancel flag with the caller. A refusal at either
 * step returns an error and keeps nothing that was taken on the way. The guard gives the claims
 * back in the opposite order, when destroyed or assigned over.
 */
#include "manager/operation_guard.hpp"

namespace halvoren {
namespace {}  // namespace

OperationGuard::OperationGuard(std::string app_id, std::shared_ptr<State> state, os::FileLock lock)
    : app_id_(std::move(app_id)), state_(std::move(state)), lock_(std::move(lock)) {}

void OperationGuard::remove_entry() noexcept {
    if (state_) {
        state_->operations.with([&](auto& operations) { operations.erase(app_id_); });
    }
}

OperationGuard::~OperationGuard() { remove_entry(); }

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
    // Without this test, self-assignment would erase the entry of an operation that is still
    // running.
    if (this != &other) {
        // Needs the old `state_` and `app_id_`, so it comes before both are overwritten.
        remove_entry();
        lock_ = std::move(other.lock_);
        state_ = std::move(other.state_);
        app_id_ = std::move(other.app_id_);
    }
    return *this;
}

Result<std::pair<OperationGuard, std::shared_ptr<CancelFlag>>> acquire_operation(
    const std::shared_ptr<State>& state, std::string_view app_id) {
    // The id becomes a file name, so it is checked before anything is opened.
    if (!is_valid_app_id(app_id)) {
        return fail("La aplicación no es válida.");
    }
    std::string id(app_id);
    auto lock = os::FileLock::acquire(state->locks_dir / (id + ".lock"));
    if (!lock) {
        switch (lock.error()) {
        case os::LockError::open_failed:
            break;
        case os::LockError::busy:
            return fail(
                "Otro actualizador está trabajando con esta aplicación. Espera a que termine.");
        }
        return fail("No se puede obtener el bloqueo de actualización.");
    }

    auto flag = std::make_shared<CancelFlag>(false);
    // `try_emplace` leaves an existing entry and its flag untouched and reports false.
    const bool inserted = state->operations.with(
        [&](auto& operations) { return operations.try_emplace(id, flag).second; });
    if (!inserted) {
        // `lock` closes on return, after the map lock has been let go.
        return fail("Esta aplicación ya tiene una operación en curso.");
    }
    return std::pair(OperationGuard(std::move(id), state, std::move(*lock)), std::move(flag));
}

}  // namespace halvoren
