/*
 * Runs login and email_factor against a fake service, a fake credential store and a temporary
 * folder, then checks what was sent, what was replied and what stayed behind. A login passes the
 * local limits, asks the first endpoint and, after certain refusals, the second; a usable token
 * then goes to the store, the session and the settings, in that order. The fixture begins with
 * company 42 set in memory and no settings file, so an untouched state can be told from one that a
 * sign-in changed. Most tables share one fixture between their rows, so a row has to reset or
 * measure whatever an earlier row may have left.
 */
#include "auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/session_store.hpp"
#include "fake_credential_store.hpp"
#include "fake_service.hpp"
#include "json_helpers.hpp"
#include "os/environment.hpp"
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

constexpr std::string_view LOGIN = "/v1/auth/login";
// Asked only after the first endpoint refuses in a way that allows a second try, and then with the
// very same body.
constexpr std::string_view GLOBAL = "/v1/team/login-global";
constexpr std::string_view ENTER_BOTH = "Introduce tu email y tu contraseña.";
// Expected when the service accepts the request but its answer holds no usable token; the error
// then carries no status, although the answer itself was a 200.
constexpr std::string_view NO_SESSION = "El servidor no ha creado una sesión válida.";
constexpr std::string_view NOT_SAVED =
    "No se pudo guardar la sesión en el almacén seguro. Puedes iniciar sesión sin «Recordarme».";
constexpr std::string_view NOT_REMOVED =
    "No se pudo retirar la sesión anterior del almacén seguro.";

// The defaults pass both length limits and do not ask to be remembered, so a test spells out only
// the argument it is about.
LoginArgs credentials(std::string email = "ana@example.es", std::string password = "secreto",
                      bool remember = false) {
    LoginArgs args;
    args.email = std::move(email);
    args.password = std::move(password);
    args.remember = remember;
    return args;
}

class SignIn : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // state without checking it again.
    void SetUp() override {
        ASSERT_TRUE(state);
        // A company chosen before, which a sign-in clears.
        state->settings.with([](Settings& settings) { settings.company_id = 42; });
    }

    std::optional<std::string> session() { return state->session.copy(); }
    std::optional<std::uint64_t> company() { return state->settings.copy().company_id; }
    std::filesystem::path settings_file() const { return state->data_dir / SETTINGS_FILE; }

    // The token in the session entry, as the launcher would read it back.
    std::expected<std::string, StoreOutcome> stored() { return SessionEntry(store).read(); }

    // Nothing a failed or unfinished sign-in may change was changed.
    void expect_unchanged() {
        // The company is checked both in memory and through the absence of the file, because a
        // completed sign-in clears the first and writes the second. This holds only in tests that
        // have not signed in on this state before.
        EXPECT_EQ(session(), std::nullopt);
        EXPECT_EQ(company(), 42u);
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
    }

    FakeService service;
    FakeCredentialStore store;
    TestFolder folder;
    // Must stay below the three members its initialiser uses, since members are built in order of
    // declaration. It is also released before them.
    std::shared_ptr<State> state = testing::service_state(service.config(), store, folder.path());
};

// A refused row must leave the request count as it was, while an accepted one must add exactly one
// request. The accepted rows sign in on the shared state, which does not hinder the rows after
// them.
TEST_F(SignIn, LimitsCountBytesAndRefuseBeforeSending) {
    service.on(std::string(LOGIN), json_response(200, {{"token", "t-1"}}));
    // Each ñ takes two bytes in UTF-8, so 130 letters make 260 bytes. A limit that counted
    // characters would let this through, as 130 is below 254.
    std::string enie_130;
    for (int i = 0; i < 130; ++i) {
        enie_130 += "ñ";
    }
    // These 11 bytes are part of the limit: 243 letters and the domain make 254. In the next row
    // 239 letters, the domain and five spaces make 255, which is refused although trimming would
    // leave 250.
    const std::string domain = "@example.es";
    const struct {
        const char* name;
        LoginArgs args;
        bool accepted;
    } cases[] = {
        {"e-mail of 254 bytes", credentials(std::string(254 - domain.size(), 'a') + domain), true},
        {"255 bytes, even if trimming would shorten them",
         credentials(std::string(250 - domain.size(), 'a') + domain + "     "), false},
        {"130 letters ñ are 260 bytes", credentials(enie_130), false},
        {"e-mail of spaces", credentials("   \t "), false},
        {"empty e-mail", credentials(""), false},
        {"password of 4096 bytes", credentials("ana@example.es", std::string(4096, 'p')), true},
        {"password of 4097 bytes", credentials("ana@example.es", std::string(4097, 'p')), false},
        {"empty password", credentials("ana@example.es", ""), false},
        {"password of spaces", credentials("ana@example.es", "   "), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service keeps the requests of all earlier rows, so each row compares against the
        // count at its own start.
        const std::size_t before = service.requests().size();
        const Result<json::Value> result = login(*state, c.args);
        if (c.accepted) {
            // The answer holds only a token, and a missing user is replied as null instead of
            // being left out.
            EXPECT_EQ(result, parse(R"({"user":null})")) << describe(result);
            ASSERT_EQ(service.requests().size(), before + 1);
            const json::Value body = parse(service.requests().back().body);
            // Matters most for the password of three spaces: it counts as filled in and reaches
            // the service untrimmed, whereas an e-mail of spaces is refused as empty.
            EXPECT_EQ(body["password"], c.args.password);
        } else {
            ASSERT_FALSE(result) << describe(result);
            EXPECT_EQ(result.error().message, ENTER_BOTH);
            // A status comes only from an answer of the service, and here none was asked.
            EXPECT_EQ(result.error().status, std::nullopt);
            EXPECT_EQ(service.requests().size(), before);
        }
    }
}

// Compares the raw text of the body, so the order of the keys, the nulls and the escaping are all
// held fixed, not just the values.
TEST_F(SignIn, SendsTheLoginBodyInKeyOrder) {
    service.on(std::string(LOGIN), json_response(200, {{"token", "t-1"}}));
    const std::string device_id = state->settings.copy().device_id;

    // Unicode white space around the e-mail goes; the password stays as typed.
    ASSERT_TRUE(login(*state, credentials("\u3000 ana@example.es\t\u00a0", " clave ")));
    // The second login fills every optional argument, so that each is seen once as null and once
    // as a value.
    LoginArgs answered = credentials();
    answered.captcha_token = "c-1";
    // An empty answer is still an answer: it must be sent as "", distinct from the null that
    // stands for an absent one.
    answered.captcha_answer = "";
    answered.second_factor_proof = "proof-1";
    ASSERT_TRUE(login(*state, answered));

    const std::vector<ServerRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // By the second request the session already holds t-1 from the first sign-in, and still no
    // authorization header may go with a login.
    for (const ServerRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, LOGIN);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_FALSE(request.headers.contains("authorization"));
    }
    EXPECT_EQ(requests[0].body,
              R"({"captchaAnswer":null,"captchaToken":null,"clientApp":"halvoren-launcher",)"
              R"("deviceId":")" +
                  device_id + R"(","deviceName":"Halvoren Launcher · )" +
                  std::string(os::system_name()) +
                  R"(","email":"ana@example.es",)"
                  R"("password":" clave ","secondFactorProof":null})");
    EXPECT_EQ(requests[1].body,
              R"({"captchaAnswer":"","captchaToken":"c-1","clientApp":"halvoren-launcher",)"
              R"("deviceId":")" +
                  device_id + R"(","deviceName":"Halvoren Launcher · )" +
                  std::string(os::system_name()) +
                  R"(","email":"ana@example.es",)"
                  R"("password":"secreto","secondFactorProof":"proof-1"})");
}

// Follows the whole path of a remembered sign-in: answer, store, session, settings. The token
// contains a ñ to show that text outside ASCII comes back from the store unchanged.
TEST_F(SignIn, RememberedSignInStoresThenHoldsThenClearsTheCompany) {
    // The order is seen from the service's side: when the answer leaves, nothing has changed yet.
    service.on(std::string(LOGIN), [&](const ServerRequest&) {
        // Checked inside the handler because, once login returns, the store and the session have
        // both been written and can no longer show that they waited for the answer.
        EXPECT_EQ(store.total_calls(), 0);
        EXPECT_EQ(session(), std::nullopt);
        return json_response(200, {{"token", "t-ñ-1"}, {"user", {{"name", "Ana"}}}});
    });
    const Result<json::Value> result = login(*state, credentials("ana@example.es", "pw", true));
    EXPECT_EQ(result, parse(R"({"user":{"name":"Ana"}})")) << describe(result);
    EXPECT_EQ(stored(), "t-ñ-1");
    EXPECT_EQ(session(), "t-ñ-1");
    EXPECT_EQ(company(), std::nullopt);
    // Reading the file back and comparing it with the settings in memory shows that the cleared
    // company reached both, and that the other settings were written along with it.
    const auto file = settings_from_json(parse(testing::read_test_file(settings_file())));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, state->settings.copy());
}

// Signing in without remember is not neutral towards the store: an entry left from an earlier
// session has to go, or the launcher would read back the old token.
TEST_F(SignIn, SignInWithoutRememberRemovesAnEarlierEntry) {
    service.on(std::string(LOGIN), json_response(200, {{"token", "t-2"}}));
    ASSERT_EQ(SessionEntry(store).write("old"), StoreOutcome::success);
    EXPECT_EQ(login(*state, credentials()), parse(R"({"user":null})"));
    // The read must report that there is no entry, which is a different outcome from a failure of
    // the store.
    EXPECT_EQ(stored(), std::unexpected(StoreOutcome::no_entry));
    EXPECT_EQ(session(), "t-2");

    // Nothing stored: no entry counts as done.
    state->session.with([](std::optional<std::string>& token) { token.reset(); });
    EXPECT_EQ(login(*state, credentials()), parse(R"({"user":null})"));
    // The session was emptied before this second login, so the value can only come from it and not
    // from the first.
    EXPECT_EQ(session(), "t-2");
    EXPECT_EQ(store.calls(CredentialOperation::write), 1);  // only the test's own
}

// The store is dealt with before the session and the settings, so a failure there can end the
// sign-in with nothing to undo.
TEST_F(SignIn, StoreFailuresEndTheSignInBeforeAnythingChanges) {
    const std::string too_long(1281, 't');  // 1,281 UTF-16 code units
    // A row without a failing operation scripts nothing: there the length of the token alone has
    // to make the write fail.
    const struct {
        const char* name;
        std::string token;
        bool remember;
        std::optional<CredentialOperation> failing;
        std::string_view message;
    } cases[] = {
        {"write refused", "t-3", true, CredentialOperation::write, NOT_SAVED},
        {"token too long to store", too_long, true, std::nullopt, NOT_SAVED},
        {"earlier entry cannot be removed", "t-3", false, CredentialOperation::remove, NOT_REMOVED},
    };
    // Serves all three rows. No row may replace or remove this entry, and each one checks that it
    // is still there.
    ASSERT_EQ(SessionEntry(store).write("old"), StoreOutcome::success);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.on(std::string(LOGIN), json_response(200, {{"token", c.token}}));
        if (c.failing) {
            // The operation fits the row's remember flag: with it the sign-in writes an entry,
            // without it the sign-in removes one.
            store.script(*c.failing, {StoreOutcome::failure});
        }
        const Result<json::Value> result =
            login(*state, credentials("ana@example.es", "pw", c.remember));
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().status, std::nullopt);
        // The service did hand out a token in every row, yet neither the session nor the company
        // may show any trace of it.
        expect_unchanged();
        EXPECT_EQ(stored(), "old");
    }
}

// The first endpoint answers 200 throughout, so the shape of the body alone decides between a
// reply, a sign-in and an error.
TEST_F(SignIn, AnswerShapesOfTheFirstEndpoint) {
    // Carries a token of its own on purpose: a request for a second factor is looked at before the
    // token, so t-x must never become the session.
    const json::Value factor = parse(
        R"({"secondFactorRequired":true,"challenge":{"id":"ch-1","token":"ct"},"delivery":"email","token":"t-x"})");
    // The order of precedence shows in the rows with t-x, where a second factor or a reset wins
    // over the token beside it. Only a JSON true counts as such a request: with the text "true"
    // the answer is an ordinary sign-in with t-4.
    const struct {
        const char* name;
        ServerResponse answer;
        std::optional<json::Value> reply;  // none: "El servidor no ha creado una sesión válida."
        bool signed_in;
    } cases[] = {
        {"second factor, replied whole, its token ignored", json_response(200, factor), factor,
         false},
        {"reset without address", json_response(200, {{"passwordResetRequired", true}}),
         parse(R"({"passwordResetRequired":true,"resetUrl":null})"), false},
        {"reset with address",
         json_response(200, {{"passwordResetRequired", true},
                             {"resetUrl", "https://halvoren.com/reset?k=1"},
                             {"token", "t-x"}}),
         parse(R"({"passwordResetRequired":true,"resetUrl":"https://halvoren.com/reset?k=1"})"),
         false},
        {"second factor as text is no request",
         json_response(200, {{"secondFactorRequired", "true"}, {"token", "t-4"}}),
         parse(R"({"user":null})"), true},
        {"user passed on", json_response(200, {{"token", "t-4"}, {"user", {{"name", "Ana"}}}}),
         parse(R"({"user":{"name":"Ana"}})"), true},
        {"user of any value", json_response(200, {{"token", "t-4"}, {"user", 7}}),
         parse(R"({"user":7})"), true},
        {"token a number", json_response(200, {{"token", 5}}), std::nullopt, false},
        {"token empty", json_response(200, {{"token", ""}}), std::nullopt, false},
        {"token missing", json_response(200, {{"user", {{"name", "Ana"}}}}), std::nullopt, false},
        {"token in data only", json_response(200, {{"data", {{"token", "t-4"}}}}), std::nullopt,
         false},
        {"an array", ServerResponse::text(200, R"([{"token":"t-4"}])"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that sign in leave t-4 behind, which would spoil the check for an empty session in
        // the rows after them.
        state->session.with([](std::optional<std::string>& token) { token.reset(); });
        // Taken anew for each row, because stored() reads from the same store and so may add to
        // the count itself.
        const int store_calls = store.total_calls();
        service.on(std::string(LOGIN), c.answer);
        // With remember set, any sign-in would have to touch the store. An unchanged number of
        // calls therefore proves that the row stopped before that step.
        const Result<json::Value> result = login(*state, credentials("ana@example.es", "pw", true));
        if (c.reply) {
            EXPECT_EQ(result, *c.reply) << describe(result);
        } else {
            ASSERT_FALSE(result) << describe(result);
            // A 200 without a usable token fails at once. It is no refusal, so the second endpoint
            // is not tried, and a token found only inside "data" does not count here.
            EXPECT_EQ(result.error().message, NO_SESSION);
            EXPECT_EQ(result.error().status, std::nullopt);
        }
        if (c.signed_in) {
            EXPECT_EQ(session(), "t-4");
            EXPECT_EQ(stored(), "t-4");
        } else {
            EXPECT_EQ(session(), std::nullopt);
            EXPECT_EQ(store.total_calls(), store_calls);
        }
    }
    EXPECT_EQ(service.calls().size(), std::size(cases));  // never the second endpoint
}

// The second endpoint is asked only when the first refuses without a captcha member, and not after
// a 429, an "ok" of false or a lost connection. Whatever the second one answers is final,
// including its error message.
TEST_F(SignIn, RefusalWithoutCaptchaTriesTheSecondEndpoint) {
    const json::Value challenge = {{"token", "c-1"}, {"question", "¿3 + 4?"}};
    const json::Value factor = parse(R"({"secondFactorRequired":true,"challenge":{"id":"ch-2"}})");
    // The connection closes before any status line, so although the response is built with 200 the
    // caller sees no status at all.
    ServerResponse hung_up = ServerResponse::text(200, "");
    hung_up.close_before_head = true;
    const json::Value refused = {{"message", "Credenciales no válidas."}};

    // Here `second` is both the answer to give and the number of requests to expect: two when it
    // is set, one when it is not. In the first row a 401 leads to the second endpoint, whose data
    // holds access_token g-1, and g-1 becomes the session.
    const struct {
        const char* name;
        ServerResponse first;
        std::optional<ServerResponse> second;  // none: the second endpoint must not be asked
        std::optional<json::Value> reply;      // none: `message`, `status`, `captcha` expected
        std::string message{};
        std::optional<std::uint16_t> status{};
        // Tells an absent captcha from one that is present but null. A null still prevents the
        // second try and is handed on as a JSON null.
        std::optional<json::Value> captcha{};
        std::optional<std::string> session{};
    } cases[] = {
        {"token from the second endpoint",
         json_response(401, refused),
         json_response(200, {{"data", {{"access_token", "g-1"}, {"user", {{"name", "Ana"}}}}}}),
         parse(R"({"user":{"name":"Ana"}})"),
         "",
         {},
         {},
         "g-1"},
        {"second endpoint without data",
         json_response(401, refused),
         json_response(200, {{"access_token", "g-2"}}),
         parse(R"({"user":null})"),
         "",
         {},
         {},
         "g-2"},
        {"second factor from the second endpoint", json_response(401, refused),
         json_response(200, {{"data", factor}, {"ok", true}}), factor},
        {"reset from the second endpoint", json_response(401, refused),
         json_response(200, {{"data", {{"passwordResetRequired", true}, {"resetUrl", "u"}}}}),
         parse(R"({"passwordResetRequired":true,"resetUrl":"u"})")},
        {"second endpoint's token is access_token", json_response(401, refused),
         json_response(200, {{"data", {{"token", "g-3"}}}}), std::nullopt, std::string(NO_SESSION)},
        {"second endpoint refuses too", json_response(401, refused),
         json_response(403, {{"message", "Sin acceso de equipo."}}), std::nullopt,
         "Sin acceso de equipo.", 403},
        {"second endpoint asks for a captcha", json_response(401, refused),
         json_response(401, {{"message", "Reto."}, {"captcha", challenge}}), std::nullopt, "Reto.",
         401, challenge},
        {"captcha: no second try",
         json_response(401, {{"message", "Reto."}, {"captcha", challenge}}), std::nullopt,
         std::nullopt, "Reto.", 401, challenge},
        {"captcha null: no second try",
         ServerResponse::text(401, R"({"message":"Reto.","captcha":null})"), std::nullopt,
         std::nullopt, "Reto.", 401, json::Value(nullptr)},
        {"429: no second try", json_response(429, {{"message", "Demasiados intentos."}}),
         std::nullopt, std::nullopt, "Demasiados intentos.", 429},
        {"ok false: no second try",
         json_response(200, {{"ok", false}, {"message", "Cuenta bloqueada."}}), std::nullopt,
         std::nullopt, "Cuenta bloqueada.", 200},
        {"no answer: no second try", hung_up, std::nullopt, std::nullopt,
         "No se puede conectar con Halvoren. Comprueba tu conexión e inténtalo de nuevo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own service, store and folder, so that requests count from zero and no
        // answer for the second endpoint is left over from an earlier row.
        FakeService fresh;
        TestFolder data;
        FakeCredentialStore empty;
        const auto signing_in = testing::service_state(fresh.config(), empty, data.path());
        ASSERT_TRUE(signing_in);
        fresh.on(std::string(LOGIN), c.first);
        // Without this answer set, a wrongly sent second request still shows up in the request
        // count below.
        if (c.second) {
            fresh.on(std::string(GLOBAL), *c.second);
        }
        const Result<json::Value> result = login(*signing_in, credentials());
        if (c.reply) {
            EXPECT_EQ(result, *c.reply) << describe(result);
        } else {
            ASSERT_FALSE(result) << describe(result);
            // After two refusals this is the message of the second: "Sin acceso de equipo." with
            // 403, not the 401 that came first.
            EXPECT_EQ(result.error().message, c.message);
            EXPECT_EQ(result.error().status, c.status);
            EXPECT_EQ(result.error().captcha, c.captcha);
        }
        // Rows that name no session expect none, which covers second factors and resets as well as
        // errors.
        EXPECT_EQ(signing_in->session.copy(), c.session);

        const std::vector<ServerRequest> requests = fresh.requests();
        ASSERT_EQ(requests.size(), c.second ? 2u : 1u);
        if (c.second) {
            EXPECT_EQ(requests[1].target, GLOBAL);
            // The body must be passed on byte for byte, so the second endpoint sees the same
            // device, captcha and proof as the first.
            EXPECT_EQ(requests[1].body, requests[0].body);
            EXPECT_FALSE(requests[1].headers.contains("authorization"));
        }
    }
}

// Writing settings.json is the last step, and its failure does not undo the steps before it. The
// caller gets an error although the user is signed in.
TEST_F(SignIn, SettingsWriteFailureIsTheReplyButTheSessionStands) {
    service.on(std::string(LOGIN), json_response(200, {{"token", "t-5"}, {"user", "Ana"}}));
    // A folder where settings.json belongs: the file cannot be replaced.
    std::filesystem::create_directory(settings_file());
    Settings expected = state->settings.copy();
    expected.company_id = std::nullopt;
    // Calls the writer directly on the same path to learn the message that login should pass on,
    // instead of fixing its wording here. It also proves that the folder really blocks the write.
    const Result<void> writer = write_settings_file(settings_file(), expected);
    ASSERT_FALSE(writer);

    const Result<json::Value> result = login(*state, credentials("ana@example.es", "pw", true));
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().message, writer.error().message);
    EXPECT_EQ(session(), "t-5");
    EXPECT_EQ(stored(), "t-5");
    // The company is gone from memory even though the file could not be written.
    EXPECT_EQ(company(), std::nullopt);
}

// Nothing in the body or the answer is interpreted on the way through; only the action is checked,
// because it becomes part of the address.
TEST_F(SignIn, EmailFactorPassesTheBodyAndTheAnswerThrough) {
    service.on("/v1/auth/second-factor/verify",
               json_response(200, {{"ok", true}, {"proof", "proof-1"}}));
    service.on("/v1/auth/second-factor/resend",
               json_response(400, {{"message", "Espera un minuto."}}));

    const json::Value verify_body = parse(R"({"token":"ct","id":"ch-1","code":"123456"})");
    EXPECT_EQ(email_factor(*state, "verify", verify_body),
              parse(R"({"ok":true,"proof":"proof-1"})"));
    // A null body is still sent, as the text null, and an error of the service comes back with its
    // own message and status.
    const Result<json::Value> resent = email_factor(*state, "resend", json::Value(nullptr));
    ASSERT_FALSE(resent) << describe(resent);
    EXPECT_EQ(resent.error().message, "Espera un minuto.");
    EXPECT_EQ(resent.error().status, 400);
    EXPECT_TRUE(email_factor(*state, "verify", json::Value("texto")));

    // The action must match exactly: another case, a trailing space or an added path segment is
    // refused, although each begins with or resembles a valid one.
    for (const std::string_view action : {"Verify", "send", "", "verify ", "resend/x"}) {
        SCOPED_TRACE(action);
        const Result<json::Value> refused = email_factor(*state, action, verify_body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Operación de seguridad no válida.");
        EXPECT_EQ(refused.error().status, std::nullopt);
    }

    const std::vector<ServerRequest> requests = service.requests();
    // Two verify requests and one resend; the five refused actions sent nothing.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/second-factor/verify");
    // The members went in as token, id, code and arrive sorted by key, since the JSON value does
    // not keep the order they were written in.
    EXPECT_EQ(requests[0].body, R"({"code":"123456","id":"ch-1","token":"ct"})");
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
    EXPECT_EQ(requests[1].target, "/v1/auth/second-factor/resend");
    EXPECT_EQ(requests[1].body, "null");
    EXPECT_EQ(requests[2].body, R"("texto")");
    // A verified factor signs nobody in by itself. The proof only goes back to the caller, and a
    // later login can carry it as second_factor_proof.
    expect_unchanged();
}

}  // namespace
}  // namespace halvoren
