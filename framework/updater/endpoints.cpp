#include "framework/updater/endpoints.h"

#include "framework/base/expected.h"
#include "framework/url/url.h"

namespace framework::updater {

std::expected<std::vector<std::string>, std::string> endpointList(const nlohmann::json& settings) {
  std::vector<std::string> out;
  if (settings.is_null()) return out;
  if (!settings.is_object()) return std::unexpected("the updater settings must be a JSON object");
  auto it = settings.find("endpoints");
  if (it == settings.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected("the updater `endpoints` setting must be an array of URLs");
  for (const auto& e : *it) {
    if (!e.is_string()) return std::unexpected("the updater `endpoints` setting must be an array of URLs");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<void, std::string> validateEndpoints(const nlohmann::json& settings) {
  for (const auto& endpoint : TRY(endpointList(settings))) {
    const auto url = TRY(withContext(parseUrl(endpoint), "invalid updater endpoint: "));
    if (url.scheme != "https") return std::unexpected(std::string(kInsecureEndpointMessage));
  }
  return {};
}

}  // namespace framework::updater
