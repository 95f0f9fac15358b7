/*
 * Loads the signed-in user's profile and billing overview, restores a remembered session and signs
 * out. The session token lives in the shared state, with a copy in the system's credential store;
 * restoring moves it from store to memory before any request, and signing out clears memory first.
 * Failures of the user request end a profile load, while failures of the companies requests only
 * add a warning.
 */
#include "auth/account.hpp"

#include <utility>

#include "auth/api_client.hpp"
#include "auth/session_store.hpp"
#include "net/http_status.hpp"
#include "state/local_files.hpp"

namespace halvoren {

namespace {

bool has_status(const CommandError& error, std::uint16_t status) { return error.status == status; }

// Forgets a session the service has just refused, in memory and then in the store, but only while
// the state still holds the token that was refused: a sign-in that finished meanwhile keeps its
// session and its entry. Store failures are of no further use here.
void forget_refused_session(State& state, const std::string& refused) {
    // An empty optional also differs from the refused token, so a session already signed out
    // counts as not forgotten here and the store is left alone.
    const bool forgotten = state.session.with([&](std::optional<std::string>& held) {
        if (held != refused) {
            return false;
        }
        held.reset();
        return true;
    });
    if (!forgotten) {
        return;
    }
    if (auto entry = session_entry(*state.services.credential_store)) {
        static_cast<void>(entry->remove());
    }
}

// The user: the profile request, or after a refusal of it, the session check.
Result<json::Value> load_user(State& state) {
    // Only a 401 or 403 leads on to the session check. Other errors, such as a server failure, say
    // nothing about the session and go back as they are.
    Result<json::Value> user = authorized_request(state, "/v1/users/me");
    if (user) {
        return user;
    }
    if (!has_status(user.error(), net::http_status::UNAUTHORIZED) &&
        !has_status(user.error(), net::http_status::FORBIDDEN)) {
        return user;
    }
    // The exchange also reports which token it sent. That one, not whatever the state holds by
    // now, is what a 401 refuses.
    AuthorizedAnswer check = authorized_exchange(state, "/v1/team/session", json::Value::object());
    if (check.answer) {
        return response_data(*check.answer);
    }
    // Without a token nothing was sent, so nothing was refused by the service.
    if (has_status(check.answer.error(), net::http_status::UNAUTHORIZED) && check.sent_token) {
        forget_refused_session(state, *check.sent_token);
    }
    // The caller gets the check's error even after the session was forgotten. A 403 arrives here
    // too, but leaves the session in place.
    return check.answer;
}

// Takes the "companies" member out of the answer's data as it came, without checking its type.
// Data that is no object, or has no such member, gives an empty array.
json::Value companies_of(const json::Value& answer) {
    const json::Value data = response_data(answer);
    if (data.is_object()) {
        if (const auto companies = data.find("companies"); companies != data.end()) {
            return *companies;
        }
    }
    return json::Value::array();
}

}  // namespace

json::Value profile_to_json(const Profile& profile) {
    return json::Value{
        {"companies", profile.companies},
        {"user", profile.user},
        {"warning", profile.warning ? json::Value(*profile.warning) : json::Value(nullptr)},
    };
}

Result<Profile> load_profile(State& state) {
    // HALVOREN_TRY returns at once when the user cannot be loaded, so the companies are not
    // requested then.
    Profile profile{.user = HALVOREN_TRY(load_user(state)),
                    .companies = json::Value::array(),
                    .warning = std::nullopt};
    Result<json::Value> companies =
        authorized_request(state, "/v1/team/companies", json::Value::object());
    // Any failure of the first request leads to the second, whose result replaces it. If both
    // fail, the warning carries the second one's message.
    if (!companies) {
        companies =
            authorized_request(state, "/v1/enterprise-billing/companies", json::Value::object());
    }
    if (companies) {
        profile.companies = companies_of(*companies);
    } else {
        profile.warning = std::move(companies.error().message);
    }
    return profile;
}

Result<json::Value> restore_session(State& state) {
    const bool in_memory =
        state.session.with([](const std::optional<std::string>& held) { return held.has_value(); });
    if (!in_memory) {
        SessionEntry entry = HALVOREN_TRY(open_session_entry(*state.services.credential_store));
        std::expected<std::string, StoreOutcome> token = entry.read();
        // Having no entry is the ordinary signed-out case and a successful reply. Other outcomes
        // mean the store could not be read, which is reported so that the user can unlock it.
        if (!token) {
            if (token.error() == StoreOutcome::no_entry) {
                return json::Value{{"companies", json::Value::array()}, {"user", nullptr}};
            }
            return fail("Desbloquea el almacén seguro del sistema para recuperar tu sesión.");
        }
        // The token must be in memory before the profile is loaded, because account_profile works
        // with the session held there.
        state.session.with([&](std::optional<std::string>& held) { held = std::move(*token); });
    }
    return account_profile(state);
}

Result<json::Value> account_profile(State& state) {
    return profile_to_json(HALVOREN_TRY(load_profile(state)));
}

Result<json::Value> account_details(State& state, std::uint64_t company_id) {
    // Rejected before any request is sent.
    if (company_id == 0) {
        return fail("Selecciona una empresa autorizada.");
    }
    return response_data(HALVOREN_TRY(authorized_request(state, "/v1/enterprise-billing/overview",
                                                         json::Value{{"company_id", company_id}})));
}

Result<void> logout(State& state) {
    // Takes the token out and leaves the state signed out in one step. The local copy is what the
    // service is told with further down.
    const std::optional<std::string> token = state.session.with(
        [](std::optional<std::string>& held) { return std::exchange(held, std::nullopt); });

    // A store failure is kept for the end instead of returned here, so that the company is still
    // cleared and the service still told.
    std::optional<CommandError> pending;
    Result<SessionEntry> entry = open_session_entry(*state.services.credential_store);
    if (!entry) {
        pending = std::move(entry.error());
    } else if (entry->remove() == StoreOutcome::failure) {
        // Only an outright failure is reported; removing an entry that does not exist is no error
        // for signing out.
        pending = command_error(
            "La sesión se ha cerrado en memoria, pero el almacén seguro está bloqueado. "
            "Desbloquéalo y vuelve a cerrar sesión para eliminarla del sistema.");
    }

    // The company is cleared in memory before the write, so it stays cleared even when the file
    // cannot be written.
    const Result<void> written = state.settings.with([&](Settings& settings) {
        settings.company_id = std::nullopt;
        return write_settings_file(state.data_dir / SETTINGS_FILE, settings);
    });

    // The service is told even when settings.json could not be written: the user has signed out,
    // and the session must not stay valid there. Its answers change nothing here.
    if (token) {
        // Both addresses are tried whatever the first one answers. The token is passed explicitly
        // because the state no longer holds it.
        for (const std::string_view path : {"/v1/team/logout", "/v1/auth/logout"}) {
            static_cast<void>(api_request(state, ApiRequest{.token = token,
                                                            .body = json::Value::object(),
                                                            .method = ApiMethod::post,
                                                            .path = std::string(path)}));
        }
    }

    // When both went wrong, the settings error is the one returned and the store's message is
    // dropped.
    if (!written) {
        return written;
    }
    if (pending) {
        return std::unexpected(std::move(*pending));
    }
    return {};
}

}  // namespace halvoren
