/*
 * Runs write, read and remove round trips against the real store that system_credential_store()
 * returns. The fixture makes a fresh random target before each test body and removes it
 * afterwards, so the tests share the store but no entry. On Windows one more test reads an entry
 * back through the Win32 call, past the CredentialStore interface, to check the fields stored
 * around the secret.
 */
#include "os/credential_store.hpp"

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "os/random.hpp"

#ifdef _WIN32
#include "os/win32/windows.hpp"

#include <wincred.h>
#endif

namespace halvoren::os {

// Outcomes by name in test failure messages.
void PrintTo(CredentialOutcome outcome, std::ostream* out) {
    *out << (outcome == CredentialOutcome::success    ? "success"
             : outcome == CredentialOutcome::no_entry ? "no_entry"
                                                      : "failure");
}

namespace {

// These tests talk to the real store of this system, under target names of their own, so a
// developer's real session is never touched.
#ifdef _WIN32
constexpr const char* store_hint = "the Credential Manager refused the operation for this logon";
#else
// Streamed into the checks that touch the store first, so it is printed only when one of them
// fails and helps tell a missing setup from a wrong result.
constexpr const char* store_hint =
    "the Secret Service is not reachable, or its default collection is locked. Run the tests "
    "through scripts/test.sh, which starts a private session bus with an unlocked keyring; by "
    "hand: HOME=$(mktemp -d) && mkdir -p $HOME/.local/share/keyrings && dbus-run-session -- sh "
    "-c 'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
    "./build/debug/src/os_tests'";
#endif

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per run, so two runs at once or a leftover of a crashed run cannot interfere.
        std::array<std::byte, 6> random{};
        ASSERT_TRUE(fill_random(random));
        std::string suffix;
        for (const std::byte b : random) {
            // High half first, then the low one: the byte 0xA7 gives 10 and 7, so "a7", and the
            // six bytes give 12 digits.
            suffix += "0123456789abcdef"[static_cast<unsigned>(b) >> 4];
            suffix += "0123456789abcdef"[static_cast<unsigned>(b) & 15];
        }
        target_ = std::string("halvoren-os-test.") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + suffix;
    }

    // Runs after a failed assertion too. The outcome is ignored because a test may have removed
    // the entry already, which gives no_entry.
    void TearDown() override { store_.remove(target_); }

    CredentialStore& store_ = system_credential_store();
    std::string target_;
};

TEST_F(CredentialStoreTest, WritesReplacesAndRemovesAnEntry) {
    EXPECT_EQ(store_.read(target_), std::unexpected(CredentialOutcome::no_entry)) << store_hint;
    EXPECT_EQ(store_.remove(target_), CredentialOutcome::no_entry) << store_hint;

    ASSERT_EQ(store_.write(target_, "tester", "first secret"), CredentialOutcome::success)
        << store_hint;
    EXPECT_EQ(store_.read(target_), "first secret");

    // Shorter than the first secret, 6 bytes against 12, so a replacement that left the old tail
    // in place would show in the read.
    ASSERT_EQ(store_.write(target_, "tester", "second"), CredentialOutcome::success);
    EXPECT_EQ(store_.read(target_), "second");

    EXPECT_EQ(store_.remove(target_), CredentialOutcome::success);
    EXPECT_EQ(store_.read(target_), std::unexpected(CredentialOutcome::no_entry));
    EXPECT_EQ(store_.remove(target_), CredentialOutcome::no_entry);
}

TEST_F(CredentialStoreTest, OneEntryPerTargetWhateverTheUserName) {
    ASSERT_EQ(store_.write(target_, "first user", "old"), CredentialOutcome::success) << store_hint;
    ASSERT_EQ(store_.write(target_, "second user", "new"), CredentialOutcome::success);
    EXPECT_EQ(store_.read(target_), "new");

    // One removal must leave nothing: a store that kept an entry per user name would still have
    // the other one to return here.
    EXPECT_EQ(store_.remove(target_), CredentialOutcome::success);
    EXPECT_EQ(store_.read(target_), std::unexpected(CredentialOutcome::no_entry));
}

TEST_F(CredentialStoreTest, KeepsEveryByteValue) {
    std::string every_byte;
    for (int round = 0; round < 10; ++round) {  // 2,560 bytes, the Credential Manager's limit
        for (int value = 0; value < 256; ++value) {
            every_byte.push_back(static_cast<char>(value));
        }
    }
    // The lengths are given because a string built from the bare literal would end at its first
    // NUL. The sizes 6, 1 and 2,560 go through the same entry in turn, so each write after the
    // first is also a replacement.
    const std::string cases[] = {
        std::string("t\0k\0\xf1\0", 6),  // UTF-16LE "tkñ"
        std::string(1, '\0'),
        every_byte,
    };
    for (const std::string& secret : cases) {
        SCOPED_TRACE(secret.size());
        ASSERT_EQ(store_.write(target_, "tester", secret), CredentialOutcome::success)
            << store_hint;
        EXPECT_EQ(store_.read(target_), secret);
    }
}

TEST_F(CredentialStoreTest, EntriesAreKeptApartByTarget) {
    // The first target is a prefix of this one, so a store that matched names by their beginning
    // would mix the two up.
    const std::string other = target_ + ".other";
    ASSERT_EQ(store_.write(target_, "tester", "mine"), CredentialOutcome::success) << store_hint;
    ASSERT_EQ(store_.write(other, "tester", "theirs"), CredentialOutcome::success);

    EXPECT_EQ(store_.remove(other), CredentialOutcome::success);
    EXPECT_EQ(store_.read(target_), "mine");
    EXPECT_EQ(store_.read(other), std::unexpected(CredentialOutcome::no_entry));
    // TearDown knows only target_. This repeats the removal for the case where the one above
    // failed, since EXPECT_EQ lets the test go on.
    store_.remove(other);
}

#ifdef _WIN32
// The fields other programs see in the Credential Manager.
TEST_F(CredentialStoreTest, WritesAGenericEnterpriseCredential) {
    ASSERT_EQ(store_.write(target_, "tester", std::string("s\0k", 3)), CredentialOutcome::success)
        << store_hint;
    const std::wstring wide_target(target_.begin(), target_.end());  // ASCII
    CREDENTIALW* credential = nullptr;
    ASSERT_TRUE(::CredReadW(wide_target.c_str(), CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->Flags, 0u);
    EXPECT_EQ(std::wstring_view(credential->TargetName), wide_target);
    ASSERT_NE(credential->UserName, nullptr);
    EXPECT_EQ(std::wstring_view(credential->UserName), L"tester");
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(credential->AttributeCount, 0u);
    EXPECT_TRUE(credential->TargetAlias == nullptr || *credential->TargetAlias == L'\0');
    EXPECT_TRUE(credential->Comment != nullptr && *credential->Comment != L'\0');
    // The blob comes with a size, so the string is built from both; reading up to the first NUL
    // would give "s" instead of three bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                          credential->CredentialBlobSize),
              std::string("s\0k", 3));
    ::CredFree(credential);
}
#endif

}  // namespace
}  // namespace halvoren::os
