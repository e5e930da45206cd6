#include "shell/update_task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "framework/os/thread.h"
#include "framework/updater/client.h"
#include "framework/updater/facility.h"
#include "framework/updater/download.h"
#include "framework/updater/install.h"
#include "framework/updater/leftovers.h"

namespace quorvane {

framework::Question updateQuestion(const std::string& versionText) {
  return {.message = "Quorvane " + versionText +
                     " is available.\n\nWould you like to update now? The app will restart to apply it.",
          .title = "Update available",
          .kind = framework::Question::Kind::Info,
          .okLabel = "Update",
          .cancelLabel = "Later"};
}

namespace {

// Every failure here ends the task without a word, by design: the update is
// a convenience that runs behind the user's work. Whatever goes wrong (no
// endpoint, no network, a bad manifest or signature, a refused or failed
// install), the running app is left exactly as it is and keeps working, and
// the check simply happens again at the next launch. Only a finished install
// changes anything, and then the app relaunches into the new version.
void checkAndInstall(framework::AppHandle app) {
  auto client = framework::updater::clientFor(app.context());
  if (!client) return;
  // What an install killed midway (a crash, a power cut) left beside the
  // bundle goes first, whether or not a release is found.
  (void)framework::updater::clearLeftovers(client->installedBundlePath);
  auto release = framework::updater::check(*client);
  if (!release || !*release) return;

  auto answer = app.ask(updateQuestion((*release)->versionText));
  if (!answer || !*answer) return;

  // The administrator prompt, when the bundle needs one, runs on the main thread.
  framework::updater::InstallOptions install;
  install.admin = framework::updater::systemAdminRunner(
      [app](std::function<void()> job) { (void)app.runOnMain(std::move(job)); });
  auto installed = framework::updater::downloadAndInstall(**release, {}, {}, install);
  if (!installed) return;

  app.requestRelaunch();
  // The process ends once the event loop has; nothing is left for this thread to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void updateTask(framework::AppHandle app) {
  // The runtime's workers get the system's default stack, 512 KiB on macOS.
  (void)framework::os::runOnThread(kUpdateStackBytes, [app] { checkAndInstall(app); });
}

}  // namespace quorvane
