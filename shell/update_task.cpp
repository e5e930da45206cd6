#include "update_task.h"

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "updater/client.h"
#include "updater/download.h"
#include "updater/install.h"

namespace quorvane {

framework::Question updateQuestion(const std::string& versionText) {
  return {.message = "Quorvane " + versionText +
                     " is available.\n\nWould you like to update now? The app will restart to apply it.",
          .title = "Update available",
          .kind = framework::Question::Kind::Info,
          .okLabel = "Update",
          .cancelLabel = "Later"};
}

void updateTask(framework::AppHandle app) {
  const auto& context = app.context();
  static const nlohmann::json none = nlohmann::json::object();
  const auto& plugins = context.config.plugins;
  auto client = updater::obtainClient(plugins.contains("updater") ? plugins.at("updater") : none,
                                      context.package.version, updater::currentExecutablePath());
  if (!client) return;
  auto release = updater::check(*client);
  if (!release || !*release) return;

  auto answer = app.ask(updateQuestion((*release)->versionText));
  if (!answer || !*answer) return;

  // The administrator prompt, when the bundle needs one, runs on the main thread.
  auto dispatch = [app](std::function<void()> job) { (void)app.runOnMain(std::move(job)); };
  auto installed =
      updater::downloadAndInstall(**release, {}, {}, {.admin = updater::systemAdminRunner(dispatch)});
  if (!installed) return;

  app.requestRelaunch();
  // The process ends once the event loop has; nothing is left for this thread to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quorvane
