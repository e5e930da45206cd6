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

// One runtime server from its start on; main thread only but for exited.
struct Server {
  std::uint16_t port = 0;
  std::string token;
  pid_t pid = 0;
  ExitWatch exited{};
  std::optional<Readiness> readiness{};  // once the wait is over
  bool serving = false;                // its start URL is in the window
};

// What a start and a restart share; main thread only.
struct Supervision {
  LaunchValues launch;
  fs::path data;
  bool windowMade = false;
  bool shown = false;  // the window has shown a server's page
  std::shared_ptr<Server> current{};
};

using Shared = std::shared_ptr<Supervision>;

void startServer(const framework::AppHandle& app, const Shared& sup);

// Says how the server ended and offers a new one.
void offerRestart(const framework::AppHandle& app, const Shared& sup, int status) {
  auto restart = app.ask({.message = stoppedMessage(status),
                          .title = app.context().config.productName,
                          .kind = framework::Question::Kind::Error,
                          .okLabel = "Restart",
                          .cancelLabel = "Quit"});
  if (!restart) return;  // the app is on its way out
  if (*restart)
    startServer(app, sup);
  else
    app.exit();
}

// Once the wait is over: from the loop, or at the end of setup when the
// wait ended first. A start that cannot show its server's page stops the
// app with its own message either way, so it is fatal here, not returned.
void finishStart(const framework::AppHandle& app, const Shared& sup, const std::shared_ptr<Server>& server) {
  // The token goes only to a listener of the server's own: a server that has
  // gone, or another program on its port, ends start-up here.
  const std::string portText = std::to_string(server->port);
  const Readiness& readiness = *server->readiness;
  if (auto exited = readiness.exited ? readiness.exited : server->exited()) {
    if (sup->shown) return offerRestart(app, sup, *exited);
    framework::fatal("runtime server exited before it listened on port " + portText, describeStatus(*exited));
  }
  // Unable to tell whose listener it is, the shell cannot hand it the token.
  const auto holder = listenerHolder(server->port, server->pid);
  if (!holder) framework::fatal("unable to tell which program listens on port " + portText, holder.error());
  if (*holder == Holder::Other || (readiness.ready && *holder == Holder::Nobody))
    framework::fatal("another program is listening on port " + portText,
                     "the runtime server does not hold it; the launch token was not sent");
  if (!readiness.ready) {
    std::string line = "[shell] server did not become ready on port " + portText + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Without its window the app is already on its way out.
  if (!app.showWindow("main", startUrl(server->port, server->token))) return;
  server->serving = true;
  if (std::exchange(sup->shown, true)) return;
  app.spawn([app] { updateTask(app); });
}

// A server that ends while its page is shown; a start still under way
// sees the end itself. Nothing comes once the event loop has ended, so the
// exit hook's kill never gets here.
void serverEnded(const framework::AppHandle& app, const Shared& sup, const std::shared_ptr<Server>& server,
                 int status) {
  if (server != sup->current || !server->serving) return;
  offerRestart(app, sup, status);
}

// New port, new token, the server, and its readiness wait on a thread of
// its own, so that the loop keeps running meanwhile. Failures are fatal
// here, not returned: a restart runs outside the setup hook, from a
// question's answer, where no caller could do anything with an error.
void startServer(const framework::AppHandle& app, const Shared& sup) {
  auto port = pickPort();
  if (!port) framework::fatal(port.error());
  auto server = std::make_shared<Server>(Server{.port = *port, .token = makeToken()});
  auto spawned = spawnServer(sup->launch.node, sup->launch.script, sup->launch.runtimeDir,
                             framework::os::launchEnvironment(), serverEnv(sup->launch, *port, server->token, sup->data));
  if (!spawned) framework::fatal("failed to spawn desktop-runtime server", spawned.error());
  server->pid = spawned->child.pid;
  auto exited = watchServer(spawned->keeper, std::move(spawned->ended), [app, sup, server](int status) {
    app.runOnMainAsync([app, sup, server, status] { serverEnded(app, sup, server, status); });
  });
  if (!exited) framework::fatal(exited.error());
  server->exited = *exited;
  spawned->child.exited = *exited;
  sup->current = server;

  // A restart replaces the ended server's handle and pipe.
  if (auto* sidecar = app.state<Sidecar>()) {
    std::scoped_lock lock(sidecar->child.mutex, sidecar->stdin.mutex);
    sidecar->child.value = spawned->child;
    sidecar->stdin.value = std::move(spawned->stdin);
  } else {
    app.manage(std::make_shared<Sidecar>(spawned->child, std::move(spawned->stdin)));
  }

  try {
    std::thread([app, sup, server] {
      auto readiness = waitReady(server->port, std::chrono::seconds(30), std::chrono::milliseconds(200), server->exited);
      app.runOnMainAsync([app, sup, server, readiness] {
        server->readiness = readiness;
        if (server == sup->current && sup->windowMade) finishStart(app, sup, server);
      });
    }).detach();
  } catch (const std::system_error& e) {
    framework::fatal("unable to start the readiness wait", e.what());
  }
}

// The setup hook: launch values, the server, the readiness wait and the
// hidden main window. Its own failures stop here, each with the message
// that names its step; only the window's error is the framework's, so that
// one goes back to the framework, which stops with "Failed to setup app: ".
// Nothing here is retried: without the server the app has nothing to show.
std::expected<void, std::string> setup(framework::App& app) {
  auto env = processEnv();
  auto resourceDir = app.resourceDir();
  auto launch = resolveLaunch(env, resourceDir ? std::optional<fs::path>(*resourceDir) : std::nullopt);
  if (!launch) framework::fatal(launch.error());
  auto data = dataFolder(app.appDataDir(), app.context().config.identifier);
  if (!data) framework::fatal("no private data folder", data.error());

  auto sup = std::make_shared<Supervision>(Supervision{.launch = *launch, .data = *data});
  // The web engine starts its processes for the hidden window made below
  // while the server starts. Making that window runs the loop too (the
  // engine's first script), so the wait may end inside it: whichever of the
  // two ends last goes on.
  startServer(app.handle(), sup);

  // Hidden and blank until the wait is over: the page sees the start URL
  // only from finishStart.
  TRY(app.createWindow({.label = "main",
                        .url = "about:blank",
                        .title = "Quorvane",
                        .width = 820,
                        .height = 640,
                        .visible = false}));
  sup->windowMade = true;
  if (sup->current->readiness) finishStart(app.handle(), sup, sup->current);
  return {};
}

// The exit hook: the server's process group goes with the app; its keeper
// then kills whatever else the server started.
void stop(const framework::AppHandle& app) {
  auto* sidecar = app.state<Sidecar>();
  if (!sidecar) return;
  std::lock_guard lock(sidecar->child.mutex);
  auto child = std::exchange(sidecar->child.value, std::nullopt);
  if (!child || (child->exited && child->exited())) return;
  ::kill(-child->pid, SIGKILL);
  ::kill(child->pid, SIGKILL);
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
  // Before the loop there is nothing to end in order: stop at once.
  if (!app) framework::fatal("error while building the desktop shell", app.error());
  app->run([](const framework::AppHandle& handle, framework::RunEvent event) {
    if (event == framework::RunEvent::Exit) stop(handle);
  });
}

}  // namespace quorvane
