// The composition root: the facilities, the setup hook that starts the
// runtime server and opens the window, and the exit hook that ends it.
#include "shell/run.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/context/app_context.h"
#include "framework/base/expected.h"
#include "framework/app.h"
#include "framework/dialog/dialog.h"
#include "framework/process/process.h"
#include "framework/startup.h"
#include "framework/updater/facility.h"
#include "shell/launch.h"
#include "framework/os/process.h"
#include "shell/supervisor.h"
#include "shell/update_task.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Start-up from the end of the readiness wait on; main thread only.
struct PendingStart {
  std::uint16_t port = 0;
  std::string token;
  pid_t server = 0;
  bool windowMade = false;
  std::optional<Readiness> readiness;
};

void finishStart(const framework::AppHandle& app, const PendingStart& start) {
  // The token goes only to a listener of the server's own: a server that has
  // gone, or another program on its port, ends start-up here.
  const std::string portText = std::to_string(start.port);
  const Readiness& readiness = *start.readiness;
  if (readiness.exited)
    framework::fatal("runtime server exited before it listened on port " + portText, describeStatus(*readiness.exited));
  const Holder holder = listenerHolder(start.port, start.server);
  if (holder == Holder::Other || (readiness.ready && holder == Holder::Nobody))
    framework::fatal("another program is listening on port " + portText,
                     "the runtime server does not hold it; the launch token was not sent");
  if (!readiness.ready) {
    std::string line = "[shell] server did not become ready on port " + portText + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Without its window the app is already on its way out.
  if (!app.showWindow("main", startUrl(start.port, start.token))) return;
  app.spawn([app] { updateTask(app); });
}

// The setup hook: launch values, the server, the readiness wait and the
// hidden main window.
std::expected<void, std::string> setup(framework::App& app) {
  auto env = processEnv();
  auto resourceDir = app.resourceDir();
  auto launch = resolveLaunch(env, resourceDir ? std::optional<fs::path>(*resourceDir) : std::nullopt);
  if (!launch) framework::fatal(launch.error());

  auto port = pickPort();
  if (!port) framework::fatal(port.error());
  const std::string token = makeToken();
  const fs::path data = dataFolder(app.appDataDir());

  auto spawned = spawnServer(launch->node, launch->script, launch->runtimeDir, framework::os::launchEnvironment(),
                             serverEnv(*launch, *port, token, data));
  if (!spawned) framework::fatal("failed to spawn desktop-runtime server", spawned.error());
  const pid_t server = spawned->child.pid;
  app.manage(std::make_shared<Sidecar>(spawned->child, std::move(spawned->stdin)));

  // The wait runs on a thread of its own so that the loop keeps running: the
  // web engine starts its processes meanwhile, for the hidden window made
  // below. Making that window runs the loop too (the engine's first script),
  // so the wait may end inside it: whichever of the two ends last goes on.
  auto start = std::make_shared<PendingStart>(PendingStart{.port = *port, .token = token, .server = server});
  std::thread waiter;
  try {
    waiter = std::thread([handle = app.handle(), start] {
      auto readiness =
          waitReady(start->port, std::chrono::seconds(30), std::chrono::milliseconds(200), watchChild(start->server));
      handle.runOnMainAsync([handle, start, readiness] {
        start->readiness = readiness;
        if (start->windowMade) finishStart(handle, *start);
      });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("unable to start the readiness wait: ") + e.what());
  }
  waiter.detach();

  // Hidden and blank until the wait is over: the page sees the start URL
  // only from finishStart.
  TRY(app.createWindow({.label = "main",
                        .url = "about:blank",
                        .title = "Quorvane",
                        .width = 820,
                        .height = 640,
                        .visible = false}));
  start->windowMade = true;
  if (start->readiness) finishStart(app.handle(), *start);
  return {};
}

// The exit hook: the server goes with the app.
void stop(const framework::AppHandle& app) {
  auto* sidecar = app.state<Sidecar>();
  if (!sidecar) return;
  std::lock_guard lock(sidecar->child.mutex);
  if (auto child = std::exchange(sidecar->child.value, std::nullopt)) ::kill(child->pid, SIGKILL);
}

}  // namespace

void run() {
  framework::Builder builder;
  builder.plugin(framework::updater::facility())
      .plugin(framework::process::facility())
      .plugin(framework::dialog::facility())
      .setup(setup);
  auto context = framework::buildContext([] { return makeContext(); });
  auto app = builder.build(std::move(context));
  if (!app) framework::fatal("error while building the desktop shell", app.error());
  app->run([](const framework::AppHandle& handle, framework::RunEvent event) {
    if (event == framework::RunEvent::Exit) stop(handle);
  });
}

}  // namespace quorvane
