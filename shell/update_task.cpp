#include "update_task.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <pthread.h>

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

bool runWithStack(std::size_t bytes, std::function<void()> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  auto* owned = new std::function<void()>(std::move(job));
  ok = ok && pthread_create(
                 &thread, &attr,
                 [](void* arg) -> void* {
                   std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
                   (*run)();
                   return nullptr;
                 },
                 owned) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete owned;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

namespace {

void checkAndInstall(framework::AppHandle app) {
  const auto& context = app.context();
  static const nlohmann::json none = nlohmann::json::object();
  const auto& plugins = context.config.plugins;
  auto client = framework::updater::obtainClient(plugins.contains("updater") ? plugins.at("updater") : none,
                                      context.package.version, framework::updater::currentExecutablePath());
  if (!client) return;
  auto release = framework::updater::check(*client);
  if (!release || !*release) return;

  auto answer = app.ask(updateQuestion((*release)->versionText));
  if (!answer || !*answer) return;

  // The administrator prompt, when the bundle needs one, runs on the main thread.
  auto dispatch = [app](std::function<void()> job) { (void)app.runOnMain(std::move(job)); };
  auto installed =
      framework::updater::downloadAndInstall(**release, {}, {}, {.admin = framework::updater::systemAdminRunner(dispatch)});
  if (!installed) return;

  app.requestRelaunch();
  // The process ends once the event loop has; nothing is left for this thread to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void updateTask(framework::AppHandle app) {
  // The runtime's workers get the system's default stack, 512 KiB on macOS.
  (void)runWithStack(kUpdateStackBytes, [app] { checkAndInstall(app); });
}

}  // namespace quorvane
