#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "framework/app.h"
#include "framework/startup.h"
#include "text.h"
#include "update_task.h"

extern char** environ;

namespace quorvane {

namespace fs = std::filesystem;

namespace {

std::string systemError(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string pathText(const fs::path& p) { return lossyUtf8(p.native()); }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !validUtf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::expected<LaunchValues, std::string> resolveLaunch(const EnvLookup& env,
                                                       const std::optional<fs::path>& resourceDir) {
  const auto runtimeDir = env("RUNTIME_DIR");
  const std::optional<fs::path> resources =
      resourceDir ? std::optional<fs::path>(*resourceDir / "resources") : std::nullopt;
  auto inResources = [&](std::string_view rel, std::string_view suffix) {
    return pathText(*resources / (std::string(rel) + std::string(suffix)));
  };

  LaunchValues v;
  if (runtimeDir) {
    v.runtimeDir = *runtimeDir;
    v.script = "dist/server.mjs";
    v.node = env("NODE_BIN").value_or("node");
    v.whisper = env("WHISPER_BIN").value_or("whisper-cli");
    v.ffmpeg = env("FFMPEG_BIN").value_or("ffmpeg");
    if (auto t = env("TAPWELL_BIN"))
      v.tapwell = *t;
    else if (resources)
      v.tapwell = inResources("bin/tapwell", "");
    return v;
  }
  if (!resources) return std::unexpected("resource dir not found");
  v.runtimeDir = *resources / "runtime";
  v.script = "server.mjs";
  v.node = inResources("bin/node", exeSuffix);
  v.whisper = inResources("bin/whisper-cli", exeSuffix);
  v.ffmpeg = inResources("bin/ffmpeg", exeSuffix);
  v.tapwell = env("TAPWELL_BIN").value_or(inResources("bin/tapwell", ""));
  return v;
}

std::expected<std::uint16_t, std::string> pickPort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected("bind ephemeral port: " + systemError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("bind ephemeral port: " + systemError(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("failed to read the listener address: " + systemError(errno));
  return ntohs(addr.sin_port);
}

std::string makeToken() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

fs::path dataFolder(const std::expected<fs::path, std::string>& appDataDir) {
  if (appDataDir) return *appDataDir / "data";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "data";
}

std::vector<std::pair<std::string, std::string>> serverEnv(const LaunchValues& launch, std::uint16_t port,
                                                           const std::string& token, const fs::path& data) {
  return {
      {"PORT", std::to_string(port)},
      {"AUTH_TOKEN", token},
      {"APP_DATA", data.native()},
      {"WHISPER_BIN", launch.whisper},
      {"FFMPEG_BIN", launch.ffmpeg},
      {"TAPWELL_BIN", launch.tapwell},
      {"SHELL_MANAGED", "1"},
  };
}

std::expected<Spawned, std::string> spawnServer(const std::string& program, const std::string& argument,
                                                const fs::path& dir,
                                                const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : added) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : added) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string arg0 = program, arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(systemError(errno));
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Whatever the toolkit opened without close-on-exec stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(systemError(rc));
  return Spawned{Child{pid}, std::move(writeEnd)};
}

Readiness waitReady(std::uint16_t port, std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Readiness r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (;;) {
    if (Clock::now() - start >= timeout) return r;
    ++r.probes;
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0 && ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      r.ready = true;
      return r;
    }
    std::this_thread::sleep_for(interval);
  }
}

std::string startUrl(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

std::expected<void, std::string> setup(framework::App& app) {
  auto env = processEnv();
  auto resourceDir = app.resourceDir();
  auto launch = resolveLaunch(env, resourceDir ? std::optional<fs::path>(*resourceDir) : std::nullopt);
  if (!launch) framework::fatal(launch.error());

  auto port = pickPort();
  if (!port) framework::fatal(port.error());
  const std::string token = makeToken();
  const fs::path data = dataFolder(app.appDataDir());

  auto spawned = spawnServer(launch->node, launch->script, launch->runtimeDir, serverEnv(*launch, *port, token, data));
  if (!spawned) framework::fatal("failed to spawn desktop-runtime server", spawned.error());
  app.manage(std::make_shared<Sidecar>(spawned->child, std::move(spawned->stdin)));

  if (!waitReady(*port).ready) {
    std::string line = "[shell] server did not become ready on port " + std::to_string(*port) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  if (auto made = app.createWindow({.label = "main",
                                    .url = startUrl(*port, token),
                                    .title = "Quorvane",
                                    .width = 820,
                                    .height = 640});
      !made)
    return made;

  app.spawn([handle = app.handle()] { updateTask(handle); });
  return {};
}

void stop(const framework::AppHandle& app) {
  auto* sidecar = app.state<Sidecar>();
  if (!sidecar) return;
  std::lock_guard lock(sidecar->child.mutex);
  if (auto child = std::exchange(sidecar->child.value, std::nullopt)) ::kill(child->pid, SIGKILL);
}

}  // namespace quorvane
