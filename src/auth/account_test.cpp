/*
 * Exercises account_profile, load_profile, restore_session, account_details and logout against a
 * fake service and a fake credential store. A session can live in two places, the in-memory value
 * of the state and the entry in the store, and the tests set up one or both before the call. They
 * then compare the reply, the exact list of requests sent and what is left in both places. Tests
 * that walk a table of independent cases build a new service, store and folder per case, while the
 * others share the fixture and depend on the order of their steps.
 */
#include "auth/account.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/session_store.hpp"
#include "fake_credential_store.hpp"
#include "fake_service.hpp"
#include "json_helpers.hpp"
#include "state/local_files.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::describe;
using testing::parse;

using testing::CredentialOperation;
using testing::FakeCredentialStore;
using testing::FakeService;
using testing::json_response;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestFolder;

constexpr std::string_view ME = "/v1/users/me";
constexpr std::string_view CHECK = "/v1/team/session";
constexpr std::string_view COMPANIES = "/v1/team/companies";
constexpr std::string_view BILLING_COMPANIES = "/v1/enterprise-billing/companies";
constexpr std::string_view OVERVIEW = "/v1/enterprise-billing/overview";
constexpr std::string_view SIGN_IN_FIRST = "Inicia sesión para consultar tu cuenta.";
constexpr std::string_view STORE_LOCKED =
    "La sesión se ha cerrado en memoria, pero el almacén seguro está bloqueado. Desbloquéalo y "
    "vuelve a cerrar sesión para eliminarla del sistema.";

class Account : public ::testing::Test {
protected:
    // The 42 differs from the ids that AccountDetails passes, so a request body built from the
    // settings instead of the argument would fail its comparison there.
    void SetUp() override {
        ASSERT_TRUE(state);
        state->settings.with([](Settings& settings) { settings.company_id = 42; });
    }

    // Puts the token in memory and, unless `remembered` is false, in the store too. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    void sign_in(const std::string& token, bool remembered = true) {
        state->session.with([&](std::optional<std::string>& held) { held = token; });
        if (remembered) {
            ASSERT_EQ(SessionEntry(store).write(token), StoreOutcome::success);
        }
    }

    std::optional<std::string> session() { return state->session.copy(); }
    std::expected<std::string, StoreOutcome> stored() { return SessionEntry(store).read(); }
    std::filesystem::path settings_file() const { return state->data_dir / SETTINGS_FILE; }

    FakeService service;
    FakeCredentialStore store;
    TestFolder folder;
    // Must stay the last member: its initializer uses the service, the store and the folder, which
    // have to be constructed first. Members are destroyed in reverse, so the fixture also lets go
    // of the state before the things it was built on.
    std::shared_ptr<State> state = testing::service_state(service.config(), store, folder.path());
};

// Serves as the companies inside a `data` object, and once directly as `data`, where the profile
// must come out with an empty list instead.
const json::Value COMPANY_LIST = parse(R"([{"idcompany":7,"name":"Ostrana SL"}])");

TEST_F(Account, ProfileFromTheUserAndCompanyRequests) {
    // The user has a `data` member of its own. The expected profile holds the whole object, so
    // unwrapping this answer the way the session check's answer is unwrapped would leave only
    // {"x":1} and fail.
    const json::Value user = parse(R"({"name":"Ana","email":"ana@example.es","data":{"x":1}})");
    const ServerResponse companies = json_response(200, {{"data", {{"companies", COMPANY_LIST}}}});
    const ServerResponse refused = json_response(401, {{"message", "Sesión caducada."}});
    const ServerResponse forbidden = json_response(403, {{"message", "Prohibido."}});
    const ServerResponse broken = json_response(500, {{"message", "Fallo interno."}});
    const ServerResponse unavailable = json_response(503, {{"message", "En mantenimiento."}});

    // `calls` is the exact sequence of requests, so it also states which ones must not happen. A
    // 401 or 403 from the user request leads to the session check, while a 500 ends the call at
    // once. A failing company list never fails the profile: the billing list is tried next, and if
    // that fails as well its message, not the first one's, becomes the warning beside an empty
    // list.
    const struct {
        const char* name;
        std::map<std::string_view, ServerResponse> answers;
        std::vector<std::string> calls;
        std::optional<json::Value> profile;  // none: `message` and `status`
        std::string message{};
        std::optional<std::uint16_t> status{};
        // Set in one case alone, where the session check itself answers 401. A 401 from the user
        // request is not enough: with a 500 from the check after it, the session has to survive.
        bool forgotten = false;  // the session is gone from memory and store
    } cases[] = {
        {"user whole, companies from data",
         {{ME, json_response(200, user)}, {COMPANIES, companies}},
         {"GET /v1/users/me", "POST /v1/team/companies"},
         json::Value{{"companies", COMPANY_LIST}, {"user", user}, {"warning", nullptr}}},
        {"403, then the session check's data",
         {{ME, forbidden},
          {CHECK, json_response(200, {{"data", {{"name", "Ana"}}}})},
          {COMPANIES, companies}},
         {"GET /v1/users/me", "POST /v1/team/session", "POST /v1/team/companies"},
         json::Value{
             {"companies", COMPANY_LIST}, {"user", {{"name", "Ana"}}}, {"warning", nullptr}}},
        {"401, then the session check",
         {{ME, refused}, {CHECK, json_response(200, {{"name", "Ana"}})}, {COMPANIES, companies}},
         {"GET /v1/users/me", "POST /v1/team/session", "POST /v1/team/companies"},
         json::Value{
             {"companies", COMPANY_LIST}, {"user", {{"name", "Ana"}}}, {"warning", nullptr}}},
        {"500 is the reply, no session check",
         {{ME, broken}},
         {"GET /v1/users/me"},
         std::nullopt,
         "Fallo interno.",
         500},
        {"session check 401 forgets the session",
         {{ME, forbidden}, {CHECK, refused}},
         {"GET /v1/users/me", "POST /v1/team/session"},
         std::nullopt,
         "Sesión caducada.",
         401,
         true},
        {"session check 500 is the reply",
         {{ME, refused}, {CHECK, broken}},
         {"GET /v1/users/me", "POST /v1/team/session"},
         std::nullopt,
         "Fallo interno.",
         500},
        {"billing companies as the fallback",
         {{ME, json_response(200, user)}, {COMPANIES, broken}, {BILLING_COMPANIES, companies}},
         {"GET /v1/users/me", "POST /v1/team/companies", "POST /v1/enterprise-billing/companies"},
         json::Value{{"companies", COMPANY_LIST}, {"user", user}, {"warning", nullptr}}},
        {"both company lists fail",
         {{ME, json_response(200, user)}, {COMPANIES, broken}, {BILLING_COMPANIES, unavailable}},
         {"GET /v1/users/me", "POST /v1/team/companies", "POST /v1/enterprise-billing/companies"},
         json::Value{{"companies", json::Value::array()},
                     {"user", user},
                     {"warning", "En mantenimiento."}}},
        {"companies null passed on",
         {{ME, json_response(200, user)},
          {COMPANIES, ServerResponse::text(200, R"({"data":{"companies":null}})")}},
         {"GET /v1/users/me", "POST /v1/team/companies"},
         json::Value{{"companies", nullptr}, {"user", user}, {"warning", nullptr}}},
        {"companies without data member",
         {{ME, json_response(200, user)}, {COMPANIES, json_response(200, {{"companies", {1, 2}}})}},
         {"GET /v1/users/me", "POST /v1/team/companies"},
         json::Value{{"companies", {1, 2}}, {"user", user}, {"warning", nullptr}}},
        {"data that is no object gives no companies",
         {{ME, json_response(200, user)},
          {COMPANIES, json_response(200, {{"data", COMPANY_LIST}})}},
         {"GET /v1/users/me", "POST /v1/team/companies"},
         json::Value{{"companies", json::Value::array()}, {"user", user}, {"warning", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Local doubles instead of the fixture's, because calls() collects requests and the
        // registered answers would otherwise carry over from one case to the next.
        FakeService fresh;
        FakeCredentialStore entries;
        TestFolder data;
        const auto signed_in = testing::service_state(fresh.config(), entries, data.path());
        ASSERT_TRUE(signed_in);
        // The same token goes into memory and store, so that forgetting, or keeping, can be
        // checked in both places afterwards.
        signed_in->session.with([](std::optional<std::string>& held) { held = "tok-1"; });
        ASSERT_EQ(SessionEntry(entries).write("tok-1"), StoreOutcome::success);
        for (const auto& [path, answer] : c.answers) {
            fresh.on(std::string(path), answer);
        }

        const Result<json::Value> result = account_profile(*signed_in);
        if (c.profile) {
            // Comparing a Result with a value is false when it holds an error, so nothing is
            // dereferenced and the failure text still gets printed.
            EXPECT_EQ(result, *c.profile) << describe(result);
        } else {
            ASSERT_FALSE(result) << describe(result);
            EXPECT_EQ(result.error().message, c.message);
            EXPECT_EQ(result.error().status, c.status);
        }
        EXPECT_EQ(fresh.calls(), c.calls);
        for (const ServerRequest& request : fresh.requests()) {
            EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
            // The POSTs carry an empty JSON object. The body is what makes authorized_exchange
            // choose POST, so leaving it out would turn the request into a GET.
            EXPECT_EQ(request.body, request.method == "POST" ? "{}" : "");
        }
        // Both places are read again in either branch: a session dropped from memory but left in
        // the store would come back at the next restore.
        if (c.forgotten) {
            EXPECT_EQ(signed_in->session.copy(), std::nullopt);
            EXPECT_EQ(SessionEntry(entries).read(), std::unexpected(StoreOutcome::no_entry));
        } else {
            EXPECT_EQ(signed_in->session.copy(), "tok-1");
            EXPECT_EQ(SessionEntry(entries).read(), "tok-1");
        }
    }
}

// A 401 speaks only for the token that was sent. If another sign-in has replaced the session by
// the time the refusal arrives, clearing it would sign the user out of a good session.
TEST_F(Account, RefusedSessionReplacedMeanwhileIsKept) {
    sign_in("old");
    service.on(std::string(ME), json_response(401, {{"message", "Caducada."}}));
    // Runs while load_profile waits for the answer, which puts the replacement between sending
    // "old" and handling the refusal. The sent_token of an AuthorizedAnswer is what lets a caller
    // notice such a change.
    service.on(std::string(CHECK), [&](const ServerRequest&) {
        // A sign-in finishes while the check of the old session is under way.
        EXPECT_EQ(SessionEntry(store).write("new"), StoreOutcome::success);
        state->session.with([](std::optional<std::string>& held) { held = "new"; });
        return json_response(401, {{"message", "Caducada."}});
    });
    const Result<Profile> result = load_profile(*state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 401);
    EXPECT_EQ(session(), "new");
    EXPECT_EQ(stored(), "new");
    // Counts attempts rather than looking at the entry, so removing "new" and writing it back
    // would fail as well.
    EXPECT_EQ(store.calls(CredentialOperation::remove), 0);
}

TEST_F(Account, NoSessionSendsNothingAndKeepsTheRememberedEntry) {
    // The token is in the store only. account_profile goes by the session in memory, so this entry
    // must be neither used nor touched.
    ASSERT_EQ(SessionEntry(store).write("remembered"), StoreOutcome::success);
    const Result<json::Value> result = account_profile(*state);
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().message, SIGN_IN_FIRST);
    // This 401 is made locally, without a request. It must not be handled like a refusal by the
    // service, or the remembered entry would be deleted although nobody had rejected it.
    EXPECT_EQ(result.error().status, 401);
    EXPECT_EQ(result.error().captcha, std::nullopt);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(stored(), "remembered");
    EXPECT_EQ(store.calls(CredentialOperation::remove), 0);
}

// The three stages build on each other: the session loaded in the second stays in memory for the
// third, and the requests keep adding up.
TEST_F(Account, RestoreSessionFromMemoryOrStore) {
    const json::Value user = {{"name", "Ana"}};
    const json::Value profile = {{"companies", COMPANY_LIST}, {"user", user}, {"warning", nullptr}};
    service.on(std::string(ME), json_response(200, user));
    service.on(std::string(COMPANIES),
               json_response(200, {{"data", {{"companies", COMPANY_LIST}}}}));

    // Nothing anywhere: the small reply, without a warning member, and no request.
    EXPECT_EQ(restore_session(*state), parse(R"({"companies":[],"user":null})"));
    EXPECT_TRUE(service.requests().empty());

    // A remembered session, read and trusted until the service says otherwise.
    ASSERT_EQ(SessionEntry(store).write("stored-ñ"), StoreOutcome::success);
    EXPECT_EQ(restore_session(*state), profile);
    // The restored token is also kept in memory, so later authorized requests find it without
    // going to the store. The "ñ" shows that text beyond ASCII survives the way through the store
    // and into the header.
    EXPECT_EQ(session(), "stored-ñ");
    // One user request and one company request. The next restore therefore starts at index 2,
    // which is the index read at the end of this test.
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer stored-ñ");

    // A session in memory wins; the store is not read.
    const int reads = store.calls(CredentialOperation::read);
    state->session.with([](std::optional<std::string>& held) { held = "memory"; });
    EXPECT_EQ(restore_session(*state), profile);
    EXPECT_EQ(store.calls(CredentialOperation::read), reads);
    EXPECT_EQ(service.requests()[2].header("authorization"), "Bearer memory");
}

// An entry that cannot be read and an entry that cannot be decoded give the same reply. Neither
// may be mistaken for having no session, which would succeed with a null user.
TEST_F(Account, RestoreSessionStoreFailures) {
    // The name the session entry has in the store. The cases need it to plant raw bytes there,
    // since SessionEntry::write takes a token and could not leave a malformed entry.
    const std::string target =
        std::string(SESSION_ACCOUNT) + "." + std::string(product::identifier);
    // Stored tokens are read as 16-bit units. Three bytes cannot be divided into such units, and
    // the bytes 00 D8 form the little-endian unit D800, a high surrogate without its partner. That
    // string is given its length of 2 because it begins with a NUL, which would otherwise end it
    // at once.
    const struct {
        const char* name;
        bool scripted_failure;
        std::optional<std::string> blob;
    } cases[] = {
        {"read refused", true, std::nullopt},
        {"odd number of bytes", false, std::string("abc")},
        {"lone surrogate", false, std::string("\x00\xD8", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted_failure) {
            // Scripts a single outcome. The cases after this one have to reach their own blob, so
            // a lasting read failure would hide what they test.
            store.script(CredentialOperation::read, {StoreOutcome::failure});
        }
        if (c.blob) {
            store.put(target, *c.blob);
        }
        const Result<json::Value> result = restore_session(*state);
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error().message,
                  "Desbloquea el almacén seguro del sistema para recuperar tu sesión.");
        // No status, because the failure is local and the service took no part in it.
        EXPECT_EQ(result.error().status, std::nullopt);
        // Bytes that failed to decode must not end up as the session in memory, where the next
        // request would send them.
        EXPECT_EQ(session(), std::nullopt);
    }
    // Checked once after the loop, so it covers the three cases together.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Account, AccountDetails) {
    service.on(std::string(OVERVIEW),
               json_response(200, {{"ok", true}, {"data", {{"plan", "pro"}}}}));

    // There is no session yet either, so the message shows that the company id is checked before
    // the session.
    const Result<json::Value> zero = account_details(*state, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "Selecciona una empresa autorizada.");
    EXPECT_EQ(zero.error().status, std::nullopt);
    const Result<json::Value> signed_out = account_details(*state, 7);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message, SIGN_IN_FIRST);
    EXPECT_EQ(signed_out.error().status, 401);
    EXPECT_TRUE(service.requests().empty());

    // In memory only: account_details needs no entry in the store.
    sign_in("tok-1", false);
    EXPECT_EQ(account_details(*state, 0).error().message, "Selecciona una empresa autorizada.");
    EXPECT_TRUE(service.requests().empty());
    // The largest id has to reach the body digit for digit. Passing through a signed integer or a
    // double would change it. The reply is the `data` member alone, without the `ok` beside it.
    EXPECT_EQ(account_details(*state, UINT64_MAX), parse(R"({"plan":"pro"})"));
    service.on(std::string(OVERVIEW), json_response(200, {{"plan", "basic"}}));
    // An answer without a `data` member is returned whole, as response_data does.
    EXPECT_EQ(account_details(*state, 1), parse(R"({"plan":"basic"})"));
    service.on(std::string(OVERVIEW), json_response(403, {{"message", "Empresa no autorizada."}}));
    const Result<json::Value> refused = account_details(*state, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Empresa no autorizada.");
    EXPECT_EQ(refused.error().status, 403);

    const std::vector<ServerRequest> requests = service.requests();
    // One request each for the ids UINT64_MAX, 1 and 2. The two calls with id 0 and the one
    // without a session added none.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, OVERVIEW);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].body, R"({"company_id":18446744073709551615})");
    EXPECT_EQ(requests[1].body, R"({"company_id":1})");
}

// Logout ends the session on this machine whatever the service answers, so a hang-up or a 500
// still counts as success. Only local failures, in the settings file or the store, are reported.
TEST_F(Account, LogoutForgetsEverythingThenTellsTheService) {
    ServerResponse hung_up = ServerResponse::text(200, "");
    hung_up.close_before_head = true;
    // Both addresses are called in this order, and the second is called even when the first hangs
    // up or answers 500.
    const std::vector<std::string> both = {"POST /v1/team/logout", "POST /v1/auth/logout"};

    const struct {
        const char* name;
        std::optional<std::string> token;  // in memory, and remembered
        bool remove_fails = false;
        bool settings_unwritable = false;
        ServerResponse answer = json_response(200, {{"ok", true}});
        // With no value logout must succeed. An empty text stands for the message the settings
        // writer gives, which is known only once the case runs, and other text is compared as it
        // is.
        std::optional<std::string_view> reply{};  // none: null; "": the writer's message
        std::vector<std::string> calls{};
    } cases[] = {
        {"signed in", "tok-1", false, false, json_response(200, {{"ok", true}}), std::nullopt,
         both},
        {"no session at all",
         std::nullopt,
         false,
         false,
         json_response(200, {{"ok", true}}),
         std::nullopt,
         {}},
        {"service unreachable", "tok-1", false, false, hung_up, std::nullopt, both},
        {"service refuses", "tok-1", false, false, json_response(500, {{"message", "No."}}),
         std::nullopt, both},
        {"store locked", "tok-1", true, false, json_response(200, {{"ok", true}}), STORE_LOCKED,
         both},
        {"settings unwritable: still told", "tok-1", false, true,
         json_response(200, {{"ok", true}}), "", both},
        {"settings unwritable wins over the store", "tok-1", true, true,
         json_response(200, {{"ok", true}}), "", both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fresh;
        FakeCredentialStore entries;
        TestFolder data;
        const auto leaving = testing::service_state(fresh.config(), entries, data.path());
        ASSERT_TRUE(leaving);
        leaving->settings.with([](Settings& settings) { settings.company_id = 42; });
        if (c.token) {
            leaving->session.with([&](std::optional<std::string>& held) { held = c.token; });
            ASSERT_EQ(SessionEntry(entries).write(*c.token), StoreOutcome::success);
        }
        if (c.remove_fails) {
            // Makes the removal fail while reads still work, so the entry can be inspected
            // afterwards.
            entries.script(CredentialOperation::remove, {StoreOutcome::failure});
        }
        const std::filesystem::path file = leaving->data_dir / SETTINGS_FILE;
        std::string writer_message;
        if (c.settings_unwritable) {
            // A directory under the name of the settings file makes writing that file fail.
            std::filesystem::create_directory(file);
            // Calls the writer with the settings logout has to write, the company cleared, and
            // takes its message. The expected text then follows the writer and is not spelled out
            // here.
            Settings expected = leaving->settings.copy();
            expected.company_id = std::nullopt;
            writer_message = write_settings_file(file, expected).error().message;
        }
        fresh.on("/v1/team/logout", c.answer);
        fresh.on("/v1/auth/logout", c.answer);

        const Result<void> result = logout(*leaving);
        if (!c.reply) {
            EXPECT_TRUE(result) << describe(result);
        } else {
            ASSERT_FALSE(result);
            // When the store fails as well, the writer's message is still the one expected, so the
            // settings failure takes precedence.
            EXPECT_EQ(result.error().message, c.reply->empty() ? writer_message : *c.reply);
            EXPECT_EQ(result.error().status, std::nullopt);
        }
        // Memory is cleared in each case, the ones with a failing store or settings file included:
        // a local failure must not leave the user signed in.
        EXPECT_EQ(leaving->session.copy(), std::nullopt);
        EXPECT_EQ(leaving->settings.copy().company_id, std::nullopt);
        // In the unwritable cases the path is a directory, so there is no file to read back.
        if (!c.settings_unwritable) {
            const auto written = settings_from_json(parse(testing::read_test_file(file)));
            ASSERT_TRUE(written);
            EXPECT_EQ(written->company_id, std::nullopt);
        }
        if (c.token && !c.remove_fails) {
            EXPECT_EQ(SessionEntry(entries).read(), std::unexpected(StoreOutcome::no_entry));
        } else if (c.token) {
            // The failed removal leaves the token behind, which is why STORE_LOCKED asks the user
            // to unlock the store and sign out again.
            EXPECT_EQ(SessionEntry(entries).read(), *c.token);
        }
        EXPECT_EQ(fresh.calls(), c.calls);
        for (const ServerRequest& request : fresh.requests()) {
            // The session is gone from memory by the end, yet both requests must carry its token,
            // so logout has to hold on to a copy of its own.
            EXPECT_EQ(request.header("authorization"), "Bearer " + *c.token);
            EXPECT_EQ(request.body, "{}");
        }
    }
}

}  // namespace
}  // namespace halvoren
