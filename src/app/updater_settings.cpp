/*
 * Builds the self-update settings from the service's base address and public key, then turns them
 * into the ordered JSON stored under "updater". Signed versions are required and the Windows
 * install mode is passive, whatever the caller passes.
 */
#include "app/updater_settings.hpp"

namespace halvoren {

namespace {

// The double braces stay as they are: the self-update facility fills them in.
constexpr std::string_view UPDATE_ENDPOINT_PATH =
    "/v1/desktop/launcher/{{target}}/{{arch}}/{{current_version}}.json";

}  // namespace

UpdaterSettings make_updater_settings(const std::string& api_base, const std::string& pubkey) {
    // The base and the path are simply joined. The path brings its own leading slash, so api_base
    // should not end in one.
    return UpdaterSettings{
        .pubkey = pubkey,
        .endpoints = {api_base + std::string(UPDATE_ENDPOINT_PATH)},
        .require_signed_version = true,
        .windows_install_mode = "passive",
    };
}

json::OrderedValue updater_settings_json(const UpdaterSettings& settings) {
    json::OrderedValue endpoints = json::OrderedValue::array();
    for (const std::string& endpoint : settings.endpoints) {
        endpoints.push_back(endpoint);
    }
    json::OrderedValue windows = json::OrderedValue::object();
    windows["installMode"] = settings.windows_install_mode;

    // Keys are written in the order they are first assigned, so moving these lines changes the
    // resulting text.
    json::OrderedValue value = json::OrderedValue::object();
    value["pubkey"] = settings.pubkey;
    value["endpoints"] = std::move(endpoints);
    value["requireSignedVersion"] = settings.require_signed_version;
    value["windows"] = std::move(windows);
    return value;
}

}  // namespace halvoren
