// Which release of an application this machine is offered, and the small conversions around that
// choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"
#include "core/command_error.hpp"
#include "support/semver.hpp"

namespace halvoren {

// The key of this build's packages in a release: the target's operating system and architecture.
// A constant of the product's target, whatever host the launcher runs on.
std::string platform_key();

// The highest release (compare_versions; an unparsable version lowest) that has a package for
// platform_key() and whose channel is "stable", or any channel when `channel` is exactly "beta".
// Of equal candidates the later in the catalog wins. None when nothing qualifies.
std::optional<Release> select_release(const std::vector<Release>& releases,
                                      std::string_view channel);

// The chosen release, or the user's message when there was none.
Result<Release> require_release(std::optional<Release> release);

// The package found under platform_key() (null when the release has none), or the user's message.
Result<Package> require_platform_package(const Package* package);

// The parsed release version, or the user's message when it did not parse.
Result<Version> require_release_version(std::optional<Version> version);

// The version to show for an installation found in the uninstall registry: the release's version
// when the registry text is the expected one (nativeVersion, else the release version), else the
// registry text when it is a version itself, else none.
std::optional<std::string> installed_version_label(std::string registry_version,
                                                   std::string_view release_version,
                                                   const Package& package);

// False for the retired applications the launcher never shows; exact comparison.
bool keep_app(std::string_view id);

}  // namespace halvoren
