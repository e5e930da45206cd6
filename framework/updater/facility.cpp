#include "framework/updater/facility.h"

#include "framework/os/process.h"
#include "framework/updater/endpoints.h"
#include "framework/updater/page_commands.h"

namespace framework::updater {

const nlohmann::json& settings(const Context& context) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const auto& plugins = context.config.plugins;
  return plugins.contains("updater") ? plugins.at("updater") : kNone;
}

std::expected<UpdateClient, std::string> clientFor(const Context& context) {
  auto exe = os::currentExe();
  return obtainClient(settings(context), context.package.version, exe ? std::optional(*exe) : std::nullopt);
}

Facility facility() {
  return {.name = "updater",
          .setup = [](const Context& context) { return validateEndpoints(settings(context)); },
          .pageScript = {},
          .commands = [](const FacilityHost& host) {
            addPageCommands(
                host.commands,
                {.client = [context = &host.context] { return clientFor(*context); },
                 .spawn = host.spawn,
                 // The administrator prompt belongs on the main thread; once the
                 // loop is gone it runs in place, since the runner waits for the
                 // job either way.
                 .admin = systemAdminRunner([runOnMain = host.runOnMain](std::function<void()> job) {
                   if (!runOnMain(job)) job();
                 })});
          }};
}

}  // namespace framework::updater
