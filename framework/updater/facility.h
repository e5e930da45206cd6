// The self-update facility as the application registers it: the page
// commands (page_commands.h) wired to the app, and the settings check at
// build. The updater library itself stays windowless; only this part knows
// the application.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/facility.h"
#include "framework/updater/client.h"

namespace framework::updater {

// The context's updater settings (config.plugins["updater"]), or an empty
// object when there are none. Everything that reads them goes through here.
const nlohmann::json& settings(const Context& context);

// The update client for those settings and the package version, for the
// running executable.
std::expected<UpdateClient, std::string> clientFor(const Context& context);

// The facility "updater": validates the settings' endpoints when the
// application is built and registers the plugin:updater|* commands, run on
// the app's workers with the administrator prompt on the main thread.
Facility facility();

}  // namespace framework::updater
