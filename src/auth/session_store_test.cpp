/*
 * Checks the session entry against a fake credential store that records calls, holds entries and
 * can be told to fail. The tests cover the exact stored bytes and the round trip, tokens refused
 * before any call, malformed blobs, store outcomes passed through, and opening without side
 * effects. Expected names and blobs are written out by hand rather than taken from the code under
 * test, so a change of stored format shows up as a failure.
 */
#include "auth/session_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_credential_store.hpp"
#include "product_config.hpp"

namespace halvoren {
namespace {

using testing::CredentialOperation;
using testing::FakeCredentialStore;

// The account is spelled out instead of using SESSION_ACCOUNT: changing that constant would leave
// existing entries unfound, and this makes the test notice.
const std::string session_target = "ostrana-session-v1." + std::string(product::identifier);

// Builds from a list with a known length, so the zero bytes that fill half of an ASCII blob are
// kept; a plain C string would end at the first one.
std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// Each call makes a fresh entry, so a value read back must have come from the store and not from
// the object that wrote it.
SessionEntry open(FakeCredentialStore& store) {
    auto entry = open_session_entry(store);
    EXPECT_TRUE(entry.has_value());
    return std::move(*entry);
}

// The last two cases sit exactly on the limit: 1,280 units are 2,560 bytes, reached either by
// 1,280 letters or by 1,278 letters plus a pair that counts as two.
TEST(SessionStore, StoresTheTokenAsUtf16LittleEndianAndReadsItBack) {
    const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, a surrogate pair in UTF-16
    const struct {
        const char* name;
        std::string token;
        std::string blob;
    } cases[] = {
        {"ascii", "tok", bytes({'t', 0, 'o', 0, 'k', 0})},
        {"n with tilde", "a\xc3\xb1", bytes({'a', 0, 0xF1, 0x00})},
        {"beyond the BMP", "x" + grin, bytes({'x', 0, 0x3D, 0xD8, 0x00, 0xDE})},
        {"three-byte UTF-8", "\xe2\x82\xac", bytes({0xAC, 0x20})},  // €
        {"NUL inside", std::string("a\0b", 3), bytes({'a', 0, 0, 0, 'b', 0})},
        {"1,280 code units", std::string(1'280, 'k'), repeat(bytes({'k', 0}), 1'280)},
        {"1,280 code units with a pair", std::string(1'278, 'k') + grin,
         repeat(bytes({'k', 0}), 1'278) + bytes({0x3D, 0xD8, 0x00, 0xDE})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentialStore store;
        ASSERT_EQ(open(store).write(c.token), StoreOutcome::success);

        const auto writes = store.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].target, session_target);
        EXPECT_EQ(writes[0].user_name, "ostrana-session-v1");
        EXPECT_EQ(writes[0].secret, c.blob);
        EXPECT_EQ(open(store).read(), c.token);
    }
}

// One unit over the limit in both long cases. The second has only 1,280 scalars, so counting
// scalars instead of code units would wrongly let it through.
TEST(SessionStore, RefusesATokenItCannotStoreWithoutCallingTheStore) {
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"1,281 code units", std::string(1'281, 'k')},
        {"1,281 code units with a pair", std::string(1'279, 'k') + "\xf0\x9f\x98\x80"},
        {"not UTF-8", "tok\xff"},
        {"a UTF-8 surrogate", "tok\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentialStore store;
        EXPECT_EQ(open(store).write(c.token), StoreOutcome::failure);
        // Zero calls shows that the refusal comes from the encoding step, and that an entry
        // already stored would not be touched.
        EXPECT_EQ(store.total_calls(), 0);
    }
}

// In the two-high-surrogates case the second and third units would form a valid pair, but the
// first has no partner, so the whole blob is rejected instead of being decoded in part.
TEST(SessionStore, ABlobThatIsNotUtf16IsAFailure) {
    const struct {
        const char* name;
        std::string blob;
    } cases[] = {
        {"odd length", bytes({'t', 0, 'o'})},
        {"high surrogate at the end", bytes({'t', 0, 0x3D, 0xD8})},
        {"high surrogate before a letter", bytes({0x3D, 0xD8, 't', 0})},
        {"two high surrogates", bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE})},
        {"low surrogate alone", bytes({0x00, 0xDE, 't', 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentialStore store;
        store.put(session_target, c.blob);
        EXPECT_EQ(open(store).read(), std::unexpected(StoreOutcome::failure));
        EXPECT_EQ(store.entry(session_target), c.blob);  // left as it was
    }
}

// The steps build on one store and their order matters. A scripted failure affects the next call
// of that operation only, which is why the same write succeeds when repeated.
TEST(SessionStore, PassesTheStoreOutcomesOn) {
    FakeCredentialStore store;
    EXPECT_EQ(open(store).read(), std::unexpected(StoreOutcome::no_entry));
    EXPECT_EQ(open(store).remove(), StoreOutcome::no_entry);

    store.script(CredentialOperation::write, {StoreOutcome::failure});
    EXPECT_EQ(open(store).write("tok"), StoreOutcome::failure);
    EXPECT_EQ(store.entry(session_target), std::nullopt);

    ASSERT_EQ(open(store).write("tok"), StoreOutcome::success);
    store.script(CredentialOperation::read, {StoreOutcome::failure});
    EXPECT_EQ(open(store).read(), std::unexpected(StoreOutcome::failure));
    store.script(CredentialOperation::remove, {StoreOutcome::failure});
    EXPECT_EQ(open(store).remove(), StoreOutcome::failure);

    // Success here also shows that the failed remove before it left the entry in place.
    EXPECT_EQ(open(store).remove(), StoreOutcome::success);
    EXPECT_EQ(store.entry(session_target), std::nullopt);
}

TEST(SessionStore, OpeningTouchesNothingAndTheSaveErrorHasItsMessage) {
    FakeCredentialStore store;
    ASSERT_TRUE(open_session_entry(store).has_value());
    EXPECT_EQ(store.total_calls(), 0);

    const CommandError error = session_save_error();
    EXPECT_EQ(error.message,
              "No se pudo guardar la sesión en el almacén seguro. Puedes iniciar sesión sin "
              "«Recordarme».");
    // The error arises on this machine, not from an answer of the service, so it has neither an
    // HTTP status nor a captcha.
    EXPECT_EQ(error.status, std::nullopt);
    EXPECT_EQ(error.captcha, std::nullopt);
}

}  // namespace
}  // namespace halvoren
