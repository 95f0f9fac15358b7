/*
 * Exercises the guard against a real state and real lock files in a test folder. The tests follow
 * one operation from the id check through the file lock to the map entry, then back through
 * release, and look at both the map and the folder after a success or a refusal. Several release a
 * guard by ending its scope, by assigning an error over the result that holds it, or by letting a
 * temporary result expire, so where a result lives decides what is still locked.
 */
#include "manager/operation_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/builtin_catalog.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::read_test_file;
using testing::TestFolder;
using testing::write_test_file;

namespace fs = std::filesystem;

// Has to match the text `acquire_operation` returns for `LockError::busy` word for word.
const std::string busy =
    "Otro actualizador está trabajando con esta aplicación. Espera a que termine.";

// The refusal's message, or "acquired".
std::string outcome(const Result<std::pair<OperationGuard, std::shared_ptr<CancelFlag>>>& result) {
    return result ? "acquired" : result.error().message;
}

// GoogleTest builds a new fixture object for each test, so entries and lock files don't carry over
// from one to the next.
class OperationGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = init_state(
            product_launcher_config(), Services{}, [this] { return std::optional(root.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no test goes on to
        // use a null `state`.
        ASSERT_TRUE(made) << made.error().message;
        state = std::move(*made);
    }

    fs::path lock_file(const std::string& app_id) const {
        return state->locks_dir / (app_id + ".lock");
    }

    bool has_entry(const std::string& app_id) {
        return state->operations.with([&](auto& map) { return map.contains(app_id); });
    }

    // Declared before `state`, so the fixture lets go of its state reference before the folder
    // object is destroyed.
    TestFolder root;
    std::shared_ptr<State> state;
};

TEST(AppId, AcceptsOneToSixtyFourLowerCaseLettersDigitsAndHyphens) {
    EXPECT_TRUE(is_valid_app_id("ostrana"));
    EXPECT_TRUE(is_valid_app_id("a"));
    EXPECT_TRUE(is_valid_app_id("-"));
    EXPECT_TRUE(is_valid_app_id("abcdefghijklmnopqrstuvwxyz-0123456789"));
    // The upper bound is inclusive: 64 characters pass here, while 65 are among the refused ids of
    // the next test.
    EXPECT_TRUE(is_valid_app_id(std::string(64, 'z')));
}

TEST_F(OperationGuardTest, RefusesMalformedIdsBeforeTouchingAnyFile) {
    // The last id is given its length because a string built from the bare literal would stop at
    // the NUL and become "a", which is valid.
    const std::string refused[] = {
        "",
        std::string(65, 'a'),
        "Ostrana",
        "ostrana_2",
        "ostrana.exe",
        "../x",
        "a/b",
        "a\\b",
        "a b",
        "ñ",
        std::string("a\0b", 3),
    };
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_valid_app_id(id));
        const auto guard = acquire_operation(state, id);
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().message, "La aplicación no es válida.");
    }
    // Had one of the ids reached the lock step, its file would remain here, since releasing a
    // guard doesn't delete it.
    EXPECT_TRUE(fs::is_empty(state->locks_dir));
    EXPECT_TRUE(state->operations.copy().empty());
}

TEST_F(OperationGuardTest, TakesAFreshFlagAndReleasesTheEntryButKeepsTheFile) {
    {
        auto guard = acquire_operation(state, "ostrana");
        ASSERT_TRUE(guard) << guard.error().message;
        // Binds by reference, so the guard stays inside `guard` and is released when the block
        // ends.
        auto& [held, flag] = *guard;
        EXPECT_EQ(held.app_id(), "ostrana");
        EXPECT_FALSE(flag->load());
        // The map holds the same flag that the command got.
        EXPECT_EQ(state->operations.copy().at("ostrana"), flag);
        EXPECT_TRUE(fs::is_regular_file(lock_file("ostrana")));
        // Marks the first operation as cancelled, so the check on the second flag would fail if
        // the old flag were handed out again.
        flag->store(true);
    }
    EXPECT_FALSE(has_entry("ostrana"));
    EXPECT_TRUE(fs::is_regular_file(lock_file("ostrana")));
    EXPECT_EQ(fs::file_size(lock_file("ostrana")), 0u);

    // The lock file is free again, and a cancel of the earlier operation does not carry over.
    const auto again = acquire_operation(state, "ostrana");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->second->load());
}

TEST_F(OperationGuardTest, ALockFileLeftBehindIsReopenedAndNotTruncated) {
    // An existing file alone doesn't block an operation; what counts is whether a handle holds the
    // lock on it.
    write_test_file(lock_file("ostrana"), "left by an earlier run");
    const auto guard = acquire_operation(state, "ostrana");
    ASSERT_TRUE(guard) << guard.error().message;
    EXPECT_TRUE(has_entry("ostrana"));
    EXPECT_EQ(read_test_file(lock_file("ostrana")), "left by an earlier run");
}

TEST_F(OperationGuardTest, ASecondAcquisitionStopsAtTheFileLock) {
    const auto first = acquire_operation(state, "ostrana");
    ASSERT_TRUE(first) << first.error().message;
    // Flags compare by pointer, so comparing this copy later would also reveal an entry whose flag
    // had been replaced.
    const auto map_before = state->operations.copy();

    const auto second = acquire_operation(state, "ostrana");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, busy);
    EXPECT_EQ(state->operations.copy(), map_before);
    EXPECT_FALSE(first->second->load());
}

TEST_F(OperationGuardTest, ALockHeldThroughAnotherHandleRefusesWithoutAnEntry) {
    // Locking the file directly leaves the map empty, as a lock held by another process would, so
    // the refusal can come from the file alone.
    auto other = os::FileLock::acquire(lock_file("ostrana"));
    ASSERT_TRUE(other);
    const auto refused = acquire_operation(state, "ostrana");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, busy);
    EXPECT_TRUE(state->operations.copy().empty());

    // Once the other handle lets go, the operation can start.
    { const auto released = std::move(*other); }
    // The temporary result dies at the end of this statement and gives the application up again.
    EXPECT_TRUE(acquire_operation(state, "ostrana"));
}

TEST_F(OperationGuardTest, AnEntryWithoutItsFileLockRefusesAndGivesTheFileLockBack) {
    // Only reachable when the map and the file disagree; the entry is left as it was.
    const auto existing = std::make_shared<CancelFlag>(false);
    // Plants an entry without its file lock, so the acquisition gets past the file and fails at
    // `try_emplace`.
    state->operations.with([&](auto& map) { map.emplace("ostrana", existing); });

    const auto refused = acquire_operation(state, "ostrana");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Esta aplicación ya tiene una operación en curso.");
    EXPECT_EQ(state->operations.copy().at("ostrana"), existing);
    // Succeeds because the early return destroyed the lock the refused call had already taken.
    EXPECT_TRUE(os::FileLock::acquire(lock_file("ostrana")));
}

TEST_F(OperationGuardTest, TwoApplicationsRunSideBySide) {
    auto first = acquire_operation(state, "ostrana");
    auto second = acquire_operation(state, "brisa-2");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->second, second->second);
    EXPECT_EQ(state->operations.copy().size(), 2u);
    EXPECT_TRUE(fs::exists(lock_file("ostrana")));
    EXPECT_TRUE(fs::exists(lock_file("brisa-2")));

    // Assigning an error destroys the pair in `first`, and with it the guard, while `second` keeps
    // its own claims.
    first = std::unexpected(command_error("done"));
    EXPECT_FALSE(has_entry("ostrana"));
    EXPECT_TRUE(has_entry("brisa-2"));
    EXPECT_TRUE(acquire_operation(state, "ostrana"));
}

TEST_F(OperationGuardTest, AMissingLocksFolderCannotBeLocked) {
    // With its parent folder gone the lock file can't be opened, which gives the general message
    // instead of the busy one, and the map is never reached.
    fs::remove(state->locks_dir);
    const auto guard = acquire_operation(state, "ostrana");
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message, "No se puede obtener el bloqueo de actualización.");
    EXPECT_TRUE(state->operations.copy().empty());
}

TEST_F(OperationGuardTest, AMovedGuardReleasesOnceAndOnlyWhenItsLastHolderGoes) {
    auto acquired = acquire_operation(state, "ostrana");
    ASSERT_TRUE(acquired);
    // The pair in `acquired` keeps a guard with a null `state_`, whose destructor must leave the
    // entry alone.
    std::optional<OperationGuard> moved(std::move(acquired->first));
    acquired = std::unexpected(command_error("moved from"));  // the moved-from guard goes
    EXPECT_TRUE(has_entry("ostrana"));
    // Busy rather than the running-operation message shows that the file lock moved along with the
    // entry.
    EXPECT_EQ(outcome(acquire_operation(state, "ostrana")), busy);

    // Assigning over a held guard releases what it held before taking the other's.
    auto other = acquire_operation(state, "brisa");
    ASSERT_TRUE(other);
    *moved = std::move(other->first);
    EXPECT_FALSE(has_entry("ostrana"));
    EXPECT_TRUE(has_entry("brisa"));
    EXPECT_EQ(moved->app_id(), "brisa");
    // Shows that the assignment freed the file lock of "ostrana" as well as its entry; the
    // temporary guard releases both again at once.
    ASSERT_TRUE(acquire_operation(state, "ostrana"));

    other = std::unexpected(command_error("moved from"));
    EXPECT_TRUE(has_entry("brisa"));
    // Destroys the last guard still holding "brisa". The map is then empty, as the temporary one
    // for "ostrana" has already gone.
    moved.reset();
    EXPECT_TRUE(state->operations.copy().empty());
    EXPECT_TRUE(acquire_operation(state, "brisa"));
}

}  // namespace
}  // namespace halvoren
