// The update endpoints of the `updater` settings and their validation when
// the self-update facility is registered.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::updater {

inline constexpr std::string_view kInsecureEndpointMessage =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The `endpoints` list of the settings object, in order; absent means none.
std::expected<std::vector<std::string>, std::string> endpointList(const nlohmann::json& updaterSettings);

// Every endpoint must parse as a URL whose scheme is exactly "https".
std::expected<void, std::string> validateEndpoints(const nlohmann::json& updaterSettings);

}  // namespace framework::updater
