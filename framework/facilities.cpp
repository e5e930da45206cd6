#include "facilities.h"

#include "bridge/page_script.h"
#include "updater/endpoints.h"

namespace framework {

Facility selfUpdate() {
  return {"updater",
          [](const Context& context) -> std::expected<void, std::string> {
            const auto& plugins = context.config.plugins;
            static const nlohmann::json none = nlohmann::json::object();
            return updater::validateEndpoints(plugins.contains("updater") ? plugins.at("updater") : none);
          },
          {}};
}

Facility processControl() { return {"process", {}, {}}; }

// Routes the page's alert and confirm through the bridge's message command.
Facility nativeDialog() { return {"dialog", {}, std::string(bridge::dialogScript())}; }

}  // namespace framework
