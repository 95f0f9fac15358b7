// bench_signin: times sign-in and the profile after it against a service on the loopback HTTPS
// test server, for the connection figures in docs/benchmarks.md. A developer tool: never
// shipped, never a test.
//
//     bench_signin [--rounds N] [--profiles K]
//
// Each round builds a fresh state (so a fresh HTTP client), signs in (the first API call: a new
// connection and a full TLS handshake), then loads the profile K times (each load sends two API
// calls). Prints the medians over all rounds of the sign-in, of each profile load and of one API
// call after the first, in milliseconds, and the connections the server accepted per round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "auth/sign_in.hpp"
#include "catalog/builtin_catalog.hpp"
#include "fake_credential_store.hpp"
#include "https_server.hpp"
#include "product_config.hpp"
#include "state/state.hpp"
#include "support/json.hpp"
#include "test_folder.hpp"

namespace {

using namespace halvoren;
using testing::ServerRequest;
using testing::ServerResponse;

ServerResponse json_answer(const json::Value& body) {
    ServerResponse response = ServerResponse::text(200, json::write_compact(body).value_or(""));
    response.headers = {{"Content-Type", "application/json"}};
    return response;
}

ServerResponse service(const ServerRequest& request) {
    const json::Value user = {{"name", "Lucía Prueba"}, {"email", "prueba@halvoren.com"}};
    if (request.target == "/v1/auth/login") {
        return json_answer({{"token", std::string(64, 'a')}, {"user", user}});
    }
    if (request.target == "/v1/users/me") return json_answer(user);
    if (request.target == "/v1/team/companies") {
        return json_answer({{"data",
                             {{"companies",
                               {{{"idcompany", 7}, {"name", "Talleres Lucía"}},
                                {{"idcompany", 12}, {"name", "Estudio Norte"}}}}}}});
    }
    return ServerResponse::text(404, "{}");
}

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[(values.size() - 1) / 2];
}

template <class Work>
double timed(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return milliseconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    int profiles = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        int* target = name == "--rounds" ? &rounds : name == "--profiles" ? &profiles : nullptr;
        if (target == nullptr || (*target = std::atoi(argv[i + 1])) < 1) {
            std::cerr << "usage: bench_signin [--rounds N] [--profiles K]\n";
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << "usage: bench_signin [--rounds N] [--profiles K]\n";
        return 2;
    }

    testing::HttpsServer server(service);
    LauncherConfig config = product_launcher_config();
    config.network = net::TestHooks{testing::HttpsServer::test_ca_pem(), server.connect_to()};
    testing::FakeCredentialStore store;

    std::vector<double> sign_ins;
    std::vector<double> loads;
    std::size_t connections = 0;
    for (int round = 0; round < rounds; ++round) {
        testing::TestFolder folder;
        Services services;
        services.credential_store = &store;
        auto state = init_state(
            config, std::move(services), [&folder] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        if (!state) {
            std::cerr << "bench_signin: no state: " << state.error().message << '\n';
            return 1;
        }
        const std::size_t connections_before = server.connections();
        bool failed = false;
        sign_ins.push_back(timed([&] {
            LoginArgs args;
            args.email = "prueba@halvoren.com";
            args.password = "clave";
            failed |= !login(**state, args);
        }));
        for (int k = 0; k < profiles; ++k) {
            loads.push_back(timed([&] { failed |= !account_profile(**state); }));
        }
        if (failed) {
            std::cerr << "bench_signin: a call failed\n";
            return 1;
        }
        connections += server.connections() - connections_before;
    }

    std::printf("%d rounds of sign-in then %d profile loads (2 API calls each), loopback HTTPS\n",
                rounds, profiles);
    std::printf("  sign-in, the first call        %7.2f ms (median)\n", median(sign_ins));
    std::printf("  profile load                   %7.2f ms (median)\n", median(loads));
    std::printf("  one API call after the first   %7.2f ms (median)\n", median(loads) / 2);
    std::printf("  connections per round          %7.1f\n",
                static_cast<double>(connections) / rounds);
    return 0;
}
